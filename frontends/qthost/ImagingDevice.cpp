// Walks the imaging class key's device keys.
#include "frontends/qthost/ImagingDevice.h"

#include "platform/os/base/Types.h"
#include "platform/os/registry/Key.h"

namespace plat::qthost {

namespace {

namespace reg = plat::registry;
constexpr char16_t kImagingClassKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

std::optional<ImagingDevice> readDevice(const reg::Key& classKey, const std::u16string& name, DeviceNeeds needs) {
  reg::Key key;
  if (classKey.openSubKey(name, reg::KEY_READ, key) != 0) return std::nullopt;
  ImagingDevice d;
  d.keyName = name;
  key.getString(u"FriendlyName", d.friendlyName);
  if (key.getString(u"HAL_CLSID", d.halClsid) != 0 || key.getString(u"INPROC_CLSID", d.inprocClsid) != 0)
    return std::nullopt;
  const bool hasPages = key.getString(u"CONFIG_UI", d.configUi) == 0 && !d.configUi.empty();
  if (needs == DeviceNeeds::ServiceModuleAndPropertyPages && !hasPages) return std::nullopt;
  return d;
}

}  // namespace

std::optional<ImagingDevice> findImagingDevice(DeviceNeeds needs, std::u16string_view wantedFriendlyName) {
  reg::Key classKey;
  if (reg::Key::open(reg::Hive::LocalMachine, kImagingClassKey, reg::KEY_READ, classKey) != 0) return std::nullopt;
  for (DWORD i = 0;; ++i) {
    std::u16string name;
    // The end of the list, or a class key that can no longer be read.
    if (classKey.enumKey(i, name) != win_error::Success) return std::nullopt;
    std::optional<ImagingDevice> device = readDevice(classKey, name, needs);
    if (device && (wantedFriendlyName.empty() || device->friendlyName == wantedFriendlyName)) return device;
  }
}

}  // namespace plat::qthost
