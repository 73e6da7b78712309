// Walks the imaging class key's device keys.
#include "frontends/qthost/ImagingDevice.h"

#include "platform/os/base/Types.h"
#include "platform/os/registry/Database.h"
#include "platform/os/registry/Key.h"

namespace plat::qthost {

namespace {

namespace reg = plat::registry;
constexpr char16_t kImagingClassKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

// The first failure of the registry itself (a database damaged or not readable); a key or
// value that is not there, or of another type, is none.
class RegistryFailure {
 public:
  // Whether e is no success, noting it when it is the registry's own failure.
  bool failed(DWORD e) {
    if ((e == reg::RegistryCorrupt || e == reg::RegistryIoFailed) && !m_error) m_error = e;
    return e != win_error::Success;
  }
  DWORD error() const { return m_error; }

 private:
  DWORD m_error = win_error::Success;
};

std::optional<ImagingDevice> readDevice(const reg::Key& classKey, const std::u16string& name, DeviceNeeds needs,
                                        RegistryFailure& registry) {
  reg::Key key;
  if (registry.failed(classKey.openSubKey(name, reg::KEY_READ, key))) return std::nullopt;
  ImagingDevice d;
  d.keyName = name;
  registry.failed(key.getString(u"FriendlyName", d.friendlyName));
  if (registry.failed(key.getString(u"HAL_CLSID", d.halClsid)) ||
      registry.failed(key.getString(u"INPROC_CLSID", d.inprocClsid)))
    return std::nullopt;
  const bool hasPages = !registry.failed(key.getString(u"CONFIG_UI", d.configUi)) && !d.configUi.empty();
  if (needs == DeviceNeeds::ServiceModuleAndPropertyPages && !hasPages) return std::nullopt;
  return d;
}

std::optional<ImagingDevice> findIn(DeviceNeeds needs, std::u16string_view wantedFriendlyName,
                                    RegistryFailure& registry) {
  reg::Key classKey;
  if (registry.failed(reg::Key::open(reg::Hive::LocalMachine, kImagingClassKey, reg::KEY_READ, classKey)))
    return std::nullopt;
  for (DWORD i = 0;; ++i) {
    std::u16string name;
    // The end of the list, or a class key that can no longer be read.
    if (registry.failed(classKey.enumKey(i, name))) return std::nullopt;
    std::optional<ImagingDevice> device = readDevice(classKey, name, needs, registry);
    if (device && (wantedFriendlyName.empty() || device->friendlyName == wantedFriendlyName)) return device;
  }
}

}  // namespace

std::optional<ImagingDevice> findImagingDevice(DeviceNeeds needs, std::u16string_view wantedFriendlyName,
                                               DWORD* error) {
  RegistryFailure registry;
  std::optional<ImagingDevice> device = findIn(needs, wantedFriendlyName, registry);
  if (error) *error = registry.error();
  if (registry.error()) return std::nullopt;
  return device;
}

std::string registryFailureWords(DWORD error) { return reg::failureWords(error, "no scanner can be found"); }

}  // namespace plat::qthost
