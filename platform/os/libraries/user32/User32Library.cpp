// "user32.dll": the device-notification functions a service binds by name, over the
// service control manager stand-in of this process.
#include "platform/os/libraries/user32/User32Api.h"

#define USER32_EXPORT extern "C" __attribute__((visibility("default")))

USER32_EXPORT plat::services::HDEVNOTIFY RegisterDeviceNotificationW(void* recipient, const void* filter, DWORD flags) {
  return plat::services::registerDeviceNotification(recipient, filter, flags);
}

USER32_EXPORT int UnregisterDeviceNotification(plat::services::HDEVNOTIFY handle) {
  return plat::services::unregisterDeviceNotification(handle) ? 1 : 0;
}

// Checked against the callers' binding types.
[[maybe_unused]] static constexpr RegisterDeviceNotificationWFn kRegisterDeviceNotificationW =
    &RegisterDeviceNotificationW;
[[maybe_unused]] static constexpr UnregisterDeviceNotificationFn kUnregisterDeviceNotification =
    &UnregisterDeviceNotification;
