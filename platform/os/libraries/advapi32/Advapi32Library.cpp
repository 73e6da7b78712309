// "ADVAPI32.DLL": the service functions a service binds by name, over the service
// control manager stand-in of this process.
#include "platform/os/libraries/advapi32/Advapi32Api.h"

#define ADVAPI32_EXPORT extern "C" __attribute__((visibility("default")))

ADVAPI32_EXPORT plat::services::SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(
    const char16_t* serviceName, plat::services::LPHANDLER_FUNCTION_EX handler, void* context) {
  return plat::services::registerServiceCtrlHandlerEx(serviceName, handler, context);
}

// Checked against the callers' binding type.
[[maybe_unused]] static constexpr RegisterServiceCtrlHandlerExWFn kRegisterServiceCtrlHandlerExW =
    &RegisterServiceCtrlHandlerExW;
