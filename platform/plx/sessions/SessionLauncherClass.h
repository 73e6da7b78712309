// The session launcher as a COM class: the service creates it in the console session
// and starts and ends the firmware updater through it (over SessionLauncher.h).
#pragma once

#include <string_view>

#include "platform/os/com/ClassFactory.h"
#include "platform/os/com/Dispatch.h"

namespace plat::plx {

inline constexpr CLSID CLSID_PLXSessionLauncher = plat::guidConstant("8B1E40C2-5D7A-4F39-A2C6-3E91D05B7A30");
inline constexpr IID IID_IPLXSessionLauncher = plat::guidConstant("8B1E40C2-5D7A-4F39-A2C6-3E91D05B7A31");

class IPLXSessionLauncher : public IDispatch {
 public:
  // Starts the program the command line names with its arguments (no shell).
  // *result := S_OK or the launcher's failure; *processId := its id (0 on failure).
  // flags must be 0 (E_INVALIDARG otherwise). The call itself answers S_OK unless a
  // pointer is null (E_POINTER).
  virtual HRESULT Launch(BSTR commandLine, LONG flags, LONG* result, LONG* processId) = 0;  // 7
  // Ends a process this launcher started whose program file name matches (see
  // SessionLauncher::terminate for the answers).
  virtual HRESULT Terminate(BSTR programFileName, LONG flags, LONG processId) = 0;  // 8

 protected:
  ~IPLXSessionLauncher() = default;
};

// The class object of CLSID_PLXSessionLauncher (to register, or to serve
// DllGetClassObject); CLASS_E_CLASSNOTAVAILABLE for another class.
HRESULT getSessionLauncherClassObject(REFCLSID clsid, REFIID iid, void** object);
// Launchers, class objects and server locks alive in this process (DllCanUnloadNow).
// The processes launched are kept by SessionLauncher, beyond the objects that
// launched them.
long sessionLauncherObjectsAlive();

// Writes the class under HKCR\CLSID with InprocServer32 = libraryPath and threading
// model "Both": activation by class id, and binding a session moniker of the class,
// load that library into the caller, so a service's launchers run in the service.
HRESULT registerSessionLauncherClass(std::u16string_view libraryPath);
HRESULT unregisterSessionLauncherClass();

}  // namespace plat::plx
