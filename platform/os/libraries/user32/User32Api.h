// The entry points of the window-system library "user32.dll" that callers bind by name:
// registering and unregistering device-interface notifications.
#pragma once

#include "platform/os/services/ServiceDispatcher.h"

// Registers the recipient (a service status handle with plat::services::DEVICE_NOTIFY_SERVICE_HANDLE) for
// the device-interface events of the filter's class (a DEV_BROADCAST_DEVICEINTERFACE_W
// record). Null with the thread's last error on failure (87 for another recipient kind or
// filter record, 13 for an unknown class).
using RegisterDeviceNotificationWFn = plat::services::HDEVNOTIFY (*)(void* recipient, const void* filter, DWORD flags);
// Ends a registration; nonzero on success, 0 with last error 6 for a null handle.
using UnregisterDeviceNotificationFn = int (*)(plat::services::HDEVNOTIFY handle);
