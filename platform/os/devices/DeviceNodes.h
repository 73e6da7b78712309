// The machine's USB device nodes: plugging a (simulated) device in creates or
// revives its node, its imaging interface path and its driver key; unplugging
// marks it absent and keeps both keys, as the system keeps a known device's
// keys. The state lives in the registry:
//
//   HKLM\SYSTEM\CurrentControlSet\Enum\USB\VID_vvvv&PID_pppp\<instance>
//     "ClassGUID"        {6bdd1fc6-810f-11d0-bec7-08002be2092f}
//     "Driver"           {6bdd1fc6-810f-11d0-bec7-08002be2092f}\NNNN
//     "Present"          DWORD 1 while plugged in, 0 after unplugging
//     "SymbolicName"     the device interface path
//     "SimulatorSocket"  the Unix socket of the process serving the device
//     "SerialNumber"     the device's serial number (may be empty)
//     "PlugCount"        DWORD, times plugged in
//     "HardwareID"       REG_MULTI_SZ, optional: the hardware identifiers (else made from
//                        the vendor and product: USB\VID_vvvv&PID_pppp&REV_0100, USB\VID_vvvv&PID_pppp)
//     "Device Parameters"\"SymbolicName"  \??\USB#VID_vvvv&PID_pppp#<instance>#{a5dcbf10-6530-11d2-901f-00c04fb951ed}
//   HKLM\SYSTEM\CurrentControlSet\Control\Class\{6bdd1fc6-...}\NNNN   the driver key
//     "SymbolicName"     the device interface path
//     "DeviceInstanceID" USB\VID_vvvv&PID_pppp\<instance>
//     (the installation adds "FriendlyName", "HAL_MODEL", "TWAIN_DS_PATH", ...)
//   HKLM\SYSTEM\CurrentControlSet\Control\DeviceClasses\{6bdd1fc6-...}
//     "Generation"       DWORD, counts plug and unplug changes
//     "Listeners"\<event name>  the named events of device-notification listeners
//
// The interface path is \\?\usb#vid_vvvv&pid_pppp#<instance>#{6bdd1fc6-...},
// all in lower case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/base/Types.h"

namespace plat::devices {

struct DeviceNode {
  WORD vendorId = 0;
  WORD productId = 0;
  std::u16string instance;                  // e.g. 5&1a2b3c4d&0&1
  std::u16string instanceId;                // USB\VID_3E8B&PID_5A17\5&1a2b3c4d&0&1
  std::u16string interfacePath;             // \\?\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&1#{6bdd1fc6-...}
  std::u16string driverKey;                 // HKLM path of the driver key
  std::u16string driver;                    // the "Driver" value: {6bdd1fc6-...}\NNNN
  std::u16string nodeKey;                   // HKLM path of the node's key under Enum\USB
  std::vector<std::u16string> hardwareIds;  // the device's hardware identifiers, most specific first
  std::u16string serialNumber;
  std::string socketPath;  // UTF-8 file path
  bool present = false;
  DWORD plugCount = 0;  // times plugged in
};

struct PlugRequest {
  WORD vendorId = 0x3E8B;
  WORD productId = 0x5A17;
  std::u16string instance;  // empty: a new one, "5&1a2b3c4d&0&<n>"
  std::u16string serialNumber;
  std::string socketPath;
};

// The interface path of a device, in lower case.
std::u16string interfacePathOf(WORD vendorId, WORD productId, std::u16string_view instance);

// The instance a device of that serial number gets: its known node's, else a
// new "5&1a2b3c4d&0&<n>".
std::u16string instanceFor(WORD vendorId, WORD productId, std::u16string_view serialNumber);

// Creates or revives the node and marks it present; a node already present
// gets the new socket path. Notifies the listeners. Registry error values.
DWORD plugDevice(const PlugRequest& request, DeviceNode* node = nullptr);
// Marks the node absent (its keys stay). The device is named by its interface
// path or its instance (without regard to case). 2 when there is no such node.
DWORD unplugDevice(std::u16string_view pathOrInstance);

// Every known USB node, present or not, in enumeration order. A registry that cannot be
// read gives no list but its error in *error (Success otherwise; without error the failure
// reads as no devices).
std::vector<DeviceNode> listDevices(DWORD* error = nullptr);
// The node with that interface path or instance, present or not.
std::optional<DeviceNode> findDevice(std::u16string_view pathOrInstance);

// The serving socket of the present device with that interface path (without regard to
// case), or empty: the node listDevices would match, found through the one key the path
// names rather than by listing every node, since a device file is opened per command.
std::string socketOfPresentDevice(std::u16string_view interfacePath);

}  // namespace plat::devices
