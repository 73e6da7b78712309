// The class registration keys under HKEY_CLASSES_ROOT that activation reads, and
// small writers for them. The system's registration code writes its own keys with the
// registry directly; these writers serve tests and the machine tool.
//
//   CLSID\{clsid}                      default: class name; value AppID = "{appid}"
//   CLSID\{clsid}\InprocServer32       default: library path; value ThreadingModel
//   CLSID\{clsid}\LocalServer32        default: command line of the server program
//   CLSID\{clsid}\ProgID, VersionIndependentProgID, TypeLib, Implemented Categories\{cat}
//   AppID\{appid}                      value LocalService = service name
//   <ProgID>\CLSID                     default: "{clsid}"; <ProgID>\CurVer default: versioned ProgID
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/com/Unknown.h"

namespace plat::com {

struct InprocServerEntry {
  std::u16string path;            // as registered (a Windows or host path)
  std::u16string threadingModel;  // "" when the value is absent (that is, the main STA)
};

std::u16string clsidKeyPath(REFCLSID clsid);  // "CLSID\{...}"

std::optional<InprocServerEntry> findInprocServer(REFCLSID clsid);
std::optional<std::u16string> findLocalServerCommandLine(REFCLSID clsid);
std::optional<GUID> findAppId(REFCLSID clsid);
// AppID\{appid} LocalService.
std::optional<std::u16string> findLocalService(const GUID& appId);
// <progId>\CLSID, following CurVer once when the ProgID has no CLSID of its own.
std::optional<GUID> findClsidOfProgId(std::u16string_view progId);

// Writers. Results are HRESULTs of the registry's Win32 errors.
HRESULT registerInprocServer(REFCLSID clsid, std::u16string_view path, std::u16string_view threadingModel);
HRESULT registerLocalServer(REFCLSID clsid, std::u16string_view commandLine, const GUID* appId = nullptr);
HRESULT registerAppIdService(const GUID& appId, std::u16string_view serviceName);
// Removes CLSID\{clsid} with everything below it.
HRESULT unregisterClass(REFCLSID clsid);

}  // namespace plat::com
