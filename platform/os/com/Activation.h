// Activation: creating objects of registered classes in process (the library named by
// InprocServer32, its DllGetClassObject) or in a local server (a class object that a
// running server registered; a server that is not running is started and waited for),
// and the class objects a server process registers for others.
//
// Local servers: registerClassObject with CLSCTX_LOCAL_SERVER listens on the Unix
// socket <machine root>/com/{CLSID}.sock. An activation from another process connects
// there; when nothing listens it starts the server, under an activation lock
// (<root>/com/{CLSID}.lock) so that concurrent activations start it once:
//   - the class's AppID has LocalService: that service is started through the service
//     control manager (the service starter, below);
//   - else LocalServer32: that program is spawned with its arguments and "-Embedding"
//     (an argument list, no shell),
// and the activation waits for the class object (30 s by default).
//
// Accounts: the com folder and the activation locks are the machine owner's; the class
// sockets may be called by every account. A client trusts a class socket only when the
// kernel says its server runs as the machine's owner or the superuser; any other peer is
// closed before a request is sent and the activation answers E_ACCESSDENIED. Another
// account gets E_ACCESSDENIED too when it registers a local-server class object (it may
// not publish in the folder) or needs a server started (it may not take the lock).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/os/com/Unknown.h"

namespace plat::com {

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER;

inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;
inline constexpr DWORD REGCLS_MULTI_SEPARATE = 2;
inline constexpr DWORD REGCLS_SUSPENDED = 4;

// Exports of an in-process server library, bound by name.
using DllGetClassObjectFunction = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
using DllCanUnloadNowFunction = HRESULT (*)();
using DllRegisterServerFunction = HRESULT (*)();

// CoCreateInstance. The calling thread must be in an apartment (CO_E_NOTINITIALIZED).
// First a class object registered in this process (used directly from its own
// apartment; from another apartment through its socket, so the calls run on the
// registering apartment), then the in-process library, then a local server. Results: REGDB_E_CLASSNOTREG (nothing
// registered for the contexts asked), CO_E_DLLNOTFOUND / CO_E_ERRORINDLL (library missing, or without
// DllGetClassObject), CO_E_SERVER_EXEC_FAILURE (the server could not be started or did
// not register in time), E_ACCESSDENIED (see Accounts above), E_NOINTERFACE (no
// proxy/stub for iid), and what the class factory answers.
HRESULT createInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID iid, void** object);
// CoGetClassObject (in process, or a class object registered in this process).
HRESULT getClassObject(REFCLSID clsid, DWORD clsctx, REFIID iid, void** object);

// CoRegisterClassObject: the class object serves activations of clsid; for
// CLSCTX_LOCAL_SERVER also other processes. Calls from other processes run on the
// calling thread's apartment. CO_E_NOTINITIALIZED outside an apartment. A later
// registration of the same class takes over the socket of an earlier one. E_ACCESSDENIED
// for an account that may not publish class objects of this machine.
HRESULT registerClassObject(REFCLSID clsid, IUnknown* classObject, DWORD clsctx, DWORD flags, DWORD* cookie);
// CoRevokeClassObject: new activations no longer reach it; objects already handed out
// keep working. CO_E_OBJNOTREG for an unknown cookie.
HRESULT revokeClassObject(DWORD cookie);

// CoFreeUnusedLibraries: unloads the in-process libraries whose DllCanUnloadNow says S_OK.
void freeUnusedLibraries();

// How long a local-server activation waits for the started server's class object.
void setLocalServerStartTimeout(DWORD milliseconds);

// Starts a service by name for activation (S_OK when it runs or was started). The
// default asks the service control manager stand-in; tests may put their own.
using ServiceStarter = std::function<HRESULT(std::u16string_view serviceName)>;
void setServiceStarter(ServiceStarter starter);

// <machine root>/com/{CLSID}.sock
std::filesystem::path classObjectSocketPath(REFCLSID clsid);

}  // namespace plat::com
