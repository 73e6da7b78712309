// Parsing of hive names at the start of a key path.
#include "KeyPath.h"

#include "platform/os/base/Text.h"

namespace plat::registry {

// The text before the first backslash must equal a short or long name as a whole, so
// HKLMX\Software yields nothing.
std::optional<KeyPath> parseKeyPath(std::u16string_view text) {
  struct Name {
    const char16_t* shortName;
    const char16_t* longName;
    Hive hive;
  } names[] = {
      {u"HKLM", u"HKEY_LOCAL_MACHINE", Hive::LocalMachine},
      {u"HKCU", u"HKEY_CURRENT_USER", Hive::CurrentUser},
      {u"HKCR", u"HKEY_CLASSES_ROOT", Hive::ClassesRoot},
      {u"HKU", u"HKEY_USERS", Hive::Users},
  };
  // With no backslash, find returns npos and substr then takes the whole text as the head.
  const auto slash = text.find(u'\\');
  const auto head = text.substr(0, slash);
  for (const auto& n : names) {
    if (iequals(head, n.shortName) || iequals(head, n.longName))
      return KeyPath{n.hive,
                     slash == std::u16string_view::npos ? std::u16string() : std::u16string(text.substr(slash + 1))};
  }
  return std::nullopt;
}

std::u16string hiveName(Hive hive) {
  switch (hive) {
    case Hive::LocalMachine:
      return u"HKEY_LOCAL_MACHINE";
    case Hive::CurrentUser:
      return u"HKEY_CURRENT_USER";
    case Hive::ClassesRoot:
      return u"HKEY_CLASSES_ROOT";
    case Hive::Users:
      return u"HKEY_USERS";
  }
  return u"";
}

}  // namespace plat::registry
