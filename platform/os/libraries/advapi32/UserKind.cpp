// The user kind setting among the machine settings.
#include "platform/os/libraries/advapi32/UserKind.h"

#include <string>

#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"

namespace plat::advapi32 {

namespace {

// Translates between user kinds and their setting texts through one table, so a text that
// setUserKind stores for a listed kind parses back to the same kind. userKind reads the setting
// through userKindSetting and falls back to the effective user id only when that yields nothing.
constexpr struct {
  UserKind kind;
  std::u16string_view text;
} kKindTexts[] = {
    {UserKind::ElevatedAdministrator, u"ElevatedAdministrator"},
    {UserKind::Administrator, u"Administrator"},
    {UserKind::StandardUser, u"StandardUser"},
};

}  // namespace

std::optional<UserKind> parseUserKind(std::u16string_view text) {
  for (const auto& k : kKindTexts)
    if (iequals(text, k.text)) return k.kind;
  return std::nullopt;
}

std::u16string_view userKindText(UserKind kind) {
  for (const auto& k : kKindTexts)
    if (k.kind == kind) return k.text;
  // Reached only for a value outside the table.
  return {};
}

std::optional<UserKind> userKindSetting() {
  const auto text = kernel32::machineSettingText(kUserKindValue);
  // A missing setting and an unknown text look the same to the caller.
  return text ? parseUserKind(*text) : std::nullopt;
}

UserKind userKind() {
  if (const auto setting = userKindSetting()) return *setting;
  return currentUserId() == 0 ? UserKind::ElevatedAdministrator : UserKind::StandardUser;
}

DWORD setUserKind(std::optional<UserKind> kind) {
  return kernel32::setMachineSettingText(kUserKindValue,
                                         kind ? std::optional(std::u16string(userKindText(*kind))) : std::nullopt);
}

}  // namespace plat::advapi32
