// Tokens made from the machine's user kind.
#include "platform/os/libraries/advapi32/AccessToken.h"

#include <algorithm>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Process.h"

namespace plat::advapi32 {

// Builds a token's contents from the account and user kind at the moment of the call and answers
// group and membership queries from them. An opened token shares its contents as const, so its
// groups stay as they were, while checkTokenMembership builds new contents at each call and so
// follows a changed kind. Refused calls set the last error and return false.
struct AccessToken::Contents {
  DWORD access = 0;
  Sid user;
  std::vector<TokenGroup> groups;
};

namespace {

constexpr DWORD kBuiltinDomain = 32;
constexpr DWORD kAdministratorsRid = 544;
constexpr DWORD kUsersRid = 545;
constexpr DWORD kInteractiveRid = 4;
constexpr DWORD kAuthenticatedUsersRid = 11;

// The attributes of a group the log-on enabled.
constexpr DWORD kEnabledGroup = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

// Dereferences the built SID without a test, so the list must form a valid one; {32, 544} gives
// S-1-5-32-544.
Sid ntSid(std::initializer_list<DWORD> subAuthorities) { return *Sid::build(kNtSidAuthority, subAuthorities); }

std::vector<TokenGroup> groupsOf(UserKind kind) {
  std::vector<TokenGroup> groups{{*Sid::fromBytes(everyoneSid()), kEnabledGroup}};
  // An elevated administrator's alias entry has attributes 0x0F, a plain administrator's only
  // 0x10, without the enabled bit. A standard user gets no entry.
  if (kind == UserKind::ElevatedAdministrator)
    groups.push_back({administratorsAliasSid(), kEnabledGroup | SE_GROUP_OWNER});
  else if (kind == UserKind::Administrator)
    groups.push_back({administratorsAliasSid(), SE_GROUP_USE_FOR_DENY_ONLY});
  groups.push_back({usersAliasSid(), kEnabledGroup});
  groups.push_back({ntSid({kInteractiveRid}), kEnabledGroup});
  groups.push_back({ntSid({kAuthenticatedUsersRid}), kEnabledGroup});
  return groups;
}

std::shared_ptr<const AccessToken::Contents> processToken(DWORD access) {
  auto token = std::make_shared<AccessToken::Contents>();
  token->access = access;
  token->user = *Sid::fromBytes(currentUserSid());
  token->groups = groupsOf(userKind());
  return token;
}

// The account matches whatever the attributes; a group needs the enabled bit and no deny-only bit,
// so 0x0F passes and 0x10 does not.
bool isMemberOf(const AccessToken::Contents& token, const Sid& sid) {
  if (sid == token.user) return true;
  return std::any_of(token.groups.begin(), token.groups.end(), [&](const TokenGroup& g) {
    return g.sid == sid && (g.attributes & SE_GROUP_ENABLED) && !(g.attributes & SE_GROUP_USE_FOR_DENY_ONLY);
  });
}

}  // namespace

Sid administratorsAliasSid() { return ntSid({kBuiltinDomain, kAdministratorsRid}); }
Sid usersAliasSid() { return ntSid({kBuiltinDomain, kUsersRid}); }

bool AccessToken::groups(std::vector<TokenGroup>& out) const {
  if (!m_token) {
    setLastError(win_error::InvalidHandle);
    return false;
  }
  // Tests the rights recorded at opening, where openProcessToken grants whatever was asked.
  if (!(m_token->access & TOKEN_QUERY)) {
    setLastError(win_error::AccessDenied);
    return false;
  }
  out = m_token->groups;
  return true;
}

bool openProcessToken(DWORD desiredAccess, AccessToken& token) {
  token = AccessToken(processToken(desiredAccess));
  return true;
}

bool openThreadToken(DWORD, bool, AccessToken& token) {
  // Drops a token the caller still held, so that failure leaves it empty.
  token.close();
  setLastError(token_error::NoToken);
  return false;
}

bool checkTokenMembership(const AccessToken* token, const Sid& sid, bool& isMember) {
  // Fails for both kinds of token object, and only the error tells an empty one from an open one.
  // isMember is left untouched on failure.
  if (token) {
    setLastError(token->m_token ? token_error::NoImpersonationToken : win_error::InvalidHandle);
    return false;
  }
  if (sid.empty()) {
    setLastError(win_error::InvalidParameter);
    return false;
  }
  isMember = isMemberOf(*processToken(TOKEN_QUERY), sid);
  return true;
}

}  // namespace plat::advapi32
