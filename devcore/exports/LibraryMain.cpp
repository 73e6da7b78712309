// The library's entry point: loading the library makes the process's platform object and
// debug log, unloading deletes the scanner object (a running job is stopped) and them.
#include <cstdint>

#include "devcore/os/AccessCtrl.h"
#include "devcore/os/DebugLog.h"
#include "devcore/os/Platform.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/transport/AspiObject.h"
#include "devcore/transport/ScsiObject.h"
#include "devcore/transport/UsbKQ4100.h"
#include "devcore/transport/UsbKQ8100.h"
#include "devcore/transport/UsbObject.h"
#include "platform/os/base/Process.h"

namespace {

// The unload work, made at load after the objects it deletes.
struct LibraryDetach {
  ~LibraryDetach() {
    DebugPrint(pDebugLog, 1, "DLL_DETACH, CurProcess = %d, ScannerInst=0x%08x", plat::currentProcessId(),
               static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(CScanner::ScannerObject())));
    CScanner::DeleteScannerObject();
    DestroyPlatformObject();
    DebugPrint(pDebugLog, 1, "DLL_DETACH out");
    DeleteDebugLogObject();
  }
};

__attribute__((constructor)) void LibraryAttach() {
  GetPlatformObject();
  CreateDebugLogObject();
  DebugPrint(pDebugLog, 1, "DLL_ATTACH, CurProcess=%d", plat::currentProcessId());
  // Statics are destroyed in the reverse order of their making: what the unload step
  // touches when it releases a bound scanner (and ends its job) is made before it.
  CUSBobject::PrepareClassState();
  CUSB_KQ4100::PrepareClassState();
  CUSB_KQ8100::PrepareClassState();
  CSCSIobject::PrepareClassState();
  CASPIobject::PrepareClassState();
  CurrentObjectName();
  PrepareStageProgress();
  static LibraryDetach detach;
}

}  // namespace
