// The kind of the machine's interactive user, which the security token of every process
// reflects: a machine setting, the REG_SZ value "UserKind" of the machine settings key
// HKLM\SYSTEM\StandInMachine, read at every query so that a change takes effect at once.
// Without the setting, or with a text that names no kind, the user is an elevated
// administrator when the process's effective user id is 0 (the host's superuser) and a
// standard user otherwise.
#pragma once

#include <optional>
#include <string_view>

#include "platform/os/base/Types.h"

namespace plat::advapi32 {

inline constexpr char16_t kUserKindValue[] = u"UserKind";

enum class UserKind {
  ElevatedAdministrator,  // a member of the Administrators alias, the group enabled
  Administrator,          // in the alias, but under user account control: the group is deny-only
  StandardUser,           // not in the alias
};

// "ElevatedAdministrator", "Administrator", "StandardUser", without regard to case;
// nothing for any other text.
std::optional<UserKind> parseUserKind(std::u16string_view text);
std::u16string_view userKindText(UserKind kind);

// The kind the setting names; nothing when it is missing or names no kind.
std::optional<UserKind> userKindSetting();
// The kind in effect: the setting, else the default above.
UserKind userKind();
// Stores the kind, or removes the setting (back to the default) for nothing. Returns a
// registry result.
DWORD setUserKind(std::optional<UserKind> kind);

}  // namespace plat::advapi32
