// A scanner as the programs that show its settings find it: a device key of the imaging
// device class with the values that name its service and its modules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/os/base/Types.h"

namespace plat::qthost {

struct ImagingDevice {
  std::u16string keyName;       // the device key's name under the class key ("0000")
  std::u16string friendlyName;  // FriendlyName ("" when absent)
  std::u16string halClsid;      // HAL_CLSID: the device's service instance
  std::u16string inprocClsid;   // INPROC_CLSID: the in-process module's class
  std::u16string configUi;      // CONFIG_UI: the property-page library ("" when absent)
};

// What a device key must hold to be taken.
enum class DeviceNeeds {
  ServiceAndModule,              // HAL_CLSID and INPROC_CLSID
  ServiceModuleAndPropertyPages  // and CONFIG_UI
};

// The first device key, in the order the class key lists them, that holds what is needed
// (and, with a wanted friendly name, carries that name); none when there is no such key.
// A registry that cannot be read gives none with its error in *error (Success otherwise;
// without error the failure reads as no device).
std::optional<ImagingDevice> findImagingDevice(DeviceNeeds needs, std::u16string_view wantedFriendlyName = {},
                                               DWORD* error = nullptr);

// The words of a registry failure findImagingDevice reported, for a user.
std::string registryFailureWords(DWORD error);

}  // namespace plat::qthost
