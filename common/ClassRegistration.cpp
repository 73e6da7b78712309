// Registration script steps over the registry.
#include "common/ClassRegistration.h"

namespace reg = plat::registry;

namespace {

// Ends in a backslash so that a relative key path can be appended directly.
constexpr std::u16string_view kClasses = u"Software\\Classes\\";

HRESULT FromRegistry(DWORD err) { return err == 0 ? S_OK : HRESULT_FROM_WIN32(err); }

}  // namespace

HRESULT WriteScriptKey(reg::Hive hive, const ScriptKey& k) {
  reg::Key key;
  DWORD err = reg::Key::create(hive, std::u16string(kClasses) + k.path, reg::KEY_WRITE, key);
  // The empty name is the key's default value; with a null defaultValue the key is still created
  // and its default left unwritten.
  if (err == 0 && k.defaultValue) err = key.setString(u"", k.defaultValue);
  // The first failure skips the remaining values and becomes the result; values already written
  // stay.
  for (const auto& [name, value] : k.values)
    if (err == 0) err = key.setString(name, value);
  return FromRegistry(err);
}

HRESULT DeleteClassesTree(reg::Hive hive, const std::u16string& parent, const std::u16string& name) {
  reg::Key key;
  std::u16string path = std::u16string(kClasses) + parent;
  // An empty parent means the classes root itself, opened as "Software\Classes" without its
  // closing backslash.
  if (path.back() == u'\\') path.pop_back();
  const DWORD open = reg::Key::open(hive, path, reg::KEY_ALL_ACCESS, key);
  if (open == win_error::FileNotFound) return S_OK;
  if (open != 0) return FromRegistry(open);
  const DWORD err = key.deleteTree(name);
  return err == win_error::FileNotFound ? S_OK : FromRegistry(err);
}

SystemLocaleScope::SystemLocaleScope() : m_system(newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr))) {
  if (m_system) m_previous = uselocale(m_system);
}

SystemLocaleScope::~SystemLocaleScope() {
  if (!m_system) return;
  // The earlier locale goes back first, because a locale must not be freed while the thread still
  // uses it.
  uselocale(m_previous);
  freelocale(m_system);
}
