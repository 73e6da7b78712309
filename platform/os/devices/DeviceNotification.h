// Device-interface notifications (RegisterDeviceNotification): a listener
// hears of the arrival and removal of the interfaces of one class. Plugging and
// unplugging bump a generation counter in the registry and set the named event
// of every registered listener; each listener compares what is present with
// what it saw before.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/os/base/Guid.h"

namespace plat::devices {

enum class DeviceChange { Arrival, Removal };

class DeviceNotification {
 public:
  using Callback = std::function<void(DeviceChange change, const std::u16string& interfacePath)>;

  // Starts listening; the callback runs on a thread of the listener's own, one
  // call at a time. Interfaces present at registration are not reported. Null
  // on failure (lastError set).
  static std::unique_ptr<DeviceNotification> registerFor(const GUID& interfaceClass, Callback callback);
  // UnregisterDeviceNotification: no callback runs after the destructor returns.
  ~DeviceNotification();

  DeviceNotification(const DeviceNotification&) = delete;
  DeviceNotification& operator=(const DeviceNotification&) = delete;

  struct State;

 private:
  explicit DeviceNotification(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

// Sets the events of the listeners registered in this machine (the plug and
// unplug calls do it themselves).
void notifyListeners();

}  // namespace plat::devices
