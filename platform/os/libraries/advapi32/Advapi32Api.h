// The entry points of the services library "ADVAPI32.DLL" that callers bind by name:
// the control-handler registration of a service process.
#pragma once

#include "platform/os/services/ServiceDispatcher.h"

// Registers the service's control handler (see plat::services::registerServiceCtrlHandlerEx);
// the result is the service status handle, null with the thread's last error on failure
// (1063 outside a dispatcher, 1060 for another service's name).
using RegisterServiceCtrlHandlerExWFn = plat::services::SERVICE_STATUS_HANDLE (*)(
    const char16_t* serviceName, plat::services::LPHANDLER_FUNCTION_EX handler, void* context);
