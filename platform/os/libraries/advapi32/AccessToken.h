// Security tokens of the machine's processes: opening the process's token (no thread
// impersonates, so a thread has none), reading its groups, and whether the calling
// thread's effective token is a member of a group. A token carries the machine's user
// kind (UserKind.h) as it was when the token was opened, as a Windows token keeps the
// groups of its log-on: the account (S-1-22-1-<uid>), then Everyone, the Administrators
// alias (administrators only), Users, Interactive and Authenticated Users. Failures set
// the thread's last error.
#pragma once

#include <memory>
#include <vector>

#include "platform/os/base/Sid.h"
#include "platform/os/base/Types.h"
#include "platform/os/libraries/advapi32/UserKind.h"

namespace plat::advapi32 {

// Access rights to a token.
inline constexpr DWORD TOKEN_QUERY = 0x0008;

// Attributes of a token's groups.
inline constexpr DWORD SE_GROUP_MANDATORY = 0x00000001;
inline constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
inline constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
inline constexpr DWORD SE_GROUP_OWNER = 0x00000008;
inline constexpr DWORD SE_GROUP_USE_FOR_DENY_ONLY = 0x00000010;

// Win32 values the token functions report beyond those in Types.h.
namespace token_error {
inline constexpr DWORD NoToken = 1008;
inline constexpr DWORD NoImpersonationToken = 1309;
}  // namespace token_error

// Well-known groups.
Sid administratorsAliasSid();  // S-1-5-32-544, BUILTIN\Administrators
Sid usersAliasSid();           // S-1-5-32-545, BUILTIN\Users

struct TokenGroup {
  Sid sid;
  DWORD attributes = 0;
  bool operator==(const TokenGroup&) const = default;
};

// An open token; copies refer to the same token, which is closed when the last goes.
class AccessToken {
 public:
  AccessToken() = default;
  explicit operator bool() const { return m_token != nullptr; }
  void close() { m_token.reset(); }

  // The token's groups (TokenGroups), in the order above. False with the last error 6
  // for no token, 5 for a token opened without TOKEN_QUERY.
  bool groups(std::vector<TokenGroup>& out) const;

  struct Contents;

 private:
  explicit AccessToken(std::shared_ptr<const Contents> token) : m_token(std::move(token)) {}
  std::shared_ptr<const Contents> m_token;
  friend bool openProcessToken(DWORD desiredAccess, AccessToken& token);
  friend bool checkTokenMembership(const AccessToken* token, const Sid& sid, bool& isMember);
};

// OpenProcessToken for the calling process: its primary token, with the rights asked.
bool openProcessToken(DWORD desiredAccess, AccessToken& token);

// OpenThreadToken for the calling thread: no thread of the machine impersonates, so this
// always fails with NoToken (1008), token left empty.
bool openThreadToken(DWORD desiredAccess, bool openAsSelf, AccessToken& token);

// CheckTokenMembership. With no token (null) it checks the calling thread's effective
// token, which is the process's token with the user kind in effect now. A token given must
// be an impersonation token, which openProcessToken never gives: NoImpersonationToken
// (1309). An empty SID is InvalidParameter (87). On success isMember says whether the SID
// is the token's account or one of its groups that is enabled and not deny-only, so an
// administrator under user account control is no member of the Administrators alias.
bool checkTokenMembership(const AccessToken* token, const Sid& sid, bool& isMember);

}  // namespace plat::advapi32
