// Registration and installation: the command-line switches, the AppID and class keys
// of the instance (per machine or per user), the Windows service, and the hand-off
// values written into the device's key.
#include <cstdio>
#include <vector>

#include "common/FuncTrace.h"
#include "hal/ComSecurity.h"
#include "hal/InstanceTable.h"
#include "hal/ServiceModule.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Security.h"
#include "platform/os/registry/Key.h"
#include "platform/os/registry/Transaction.h"
#include "platform/os/services/ServiceManager.h"

namespace reg = plat::registry;
namespace svc = plat::services;

namespace {

// The classes tree that the registration scripts write: HKLM's or HKCU's.
reg::Hive ScriptHive(bool bPerUser) { return bPerUser ? reg::Hive::CurrentUser : reg::Hive::LocalMachine; }

// Ends in a backslash so that key names can be appended; where the key itself is needed as a
// parent, the last character is cut off.
constexpr std::u16string_view kClasses = u"Software\\Classes\\";

// Zero becomes S_OK, so results can be passed through without a test; error 5, for example,
// becomes 0x80070005.
HRESULT FromRegistry(DWORD err) { return HRESULT_FROM_WIN32(err); }

// The empty value name stands for the key's default value. A missing key is created on the way.
HRESULT SetKeyDefault(reg::Hive hive, const std::u16string& path, std::u16string_view value) {
  reg::Key key;
  DWORD err = reg::Key::create(hive, path, reg::KEY_WRITE, key);
  if (err == 0) err = key.setString(u"", value);
  return FromRegistry(err);
}

// A parent or a tree that does not exist counts as removed, so a removal can be repeated and
// RegisterServer can clear the class before its first registration.
HRESULT DeleteTreeIfPresent(reg::Hive hive, const std::u16string& parent, const std::u16string& name) {
  reg::Key key;
  const DWORD open = reg::Key::open(hive, parent, reg::KEY_ALL_ACCESS, key);
  if (open == win_error::FileNotFound) return S_OK;
  if (open != 0) return FromRegistry(open);
  const DWORD err = key.deleteTree(name);
  return err == win_error::FileNotFound ? S_OK : FromRegistry(err);
}

}  // namespace

void CPLXHALServiceModuleT::ShowMessage(const char16_t* pszText) {
  // No desktop to show a message box on: the caption and text go to standard error.
  std::fprintf(stderr, "%s: %s\n", plat::toUtf8(m_szServiceName).c_str(), plat::toUtf8(pszText).c_str());
}

// Answers false when a switch was carried out, with its result in *pnRetCode, and true when the
// program should run. Switches are compared without regard to case, and unknown ones are passed
// over.
bool CPLXHALServiceModuleT::ParseCommandLine(const std::u16string& strCommandLine, HRESULT* pnRetCode) {
  std::vector<std::u16string> switches;
  std::size_t i = 0;
  while (i < strCommandLine.size()) {
    while (i < strCommandLine.size() && (strCommandLine[i] == u' ' || strCommandLine[i] == u'\t')) ++i;
    const std::size_t begin = i;
    while (i < strCommandLine.size() && strCommandLine[i] != u' ' && strCommandLine[i] != u'\t') ++i;
    // A lone '-' or '/' is no switch. The mark is cut off: for "/RegServer" begin is 0 and i is
    // 10, which leaves the nine characters "RegServer". Words without a mark are ignored.
    if (i > begin + 1 && (strCommandLine[begin] == u'-' || strCommandLine[begin] == u'/'))
      switches.push_back(strCommandLine.substr(begin + 1, i - begin - 1));
  }

  HRESULT hr = S_OK;
  for (const std::u16string& s : switches) {
    if (plat::iequals(s, u"UnregServerPerUser") || plat::iequals(s, u"UnregServer")) {
      // Must come before the calls below, which choose HKCU or HKLM by this flag.
      SetPerUserRegistration(plat::iequals(s, u"UnregServerPerUser"));
      // The classes go first and the AppID they refer to last, the reverse of registration. If the
      // classes cannot be removed, the AppID stays.
      hr = UnregisterServer(TRUE, nullptr);
      if (SUCCEEDED(hr)) hr = UnregisterAppId();
      *pnRetCode = hr;
      return false;
    }
    if (plat::iequals(s, u"RegServerPerUser") || plat::iequals(s, u"RegServer")) {
      SetPerUserRegistration(plat::iequals(s, u"RegServerPerUser"));
      hr = RegisterAppId(false);
      if (SUCCEEDED(hr)) hr = RegisterServer(TRUE, nullptr);
      *pnRetCode = hr;
      return false;
    }
  }
  // A second pass, so that Service counts only when no register or unregister switch is given:
  // "-Service -RegServer" registers without the service. This branch leaves the per-user flag as
  // it is.
  for (const std::u16string& s : switches) {
    if (plat::iequals(s, u"Service")) {
      hr = RegisterAppId(true);
      if (SUCCEEDED(hr)) hr = RegisterServer(TRUE, nullptr);
      *pnRetCode = hr;
      return false;
    }
  }
  *pnRetCode = S_OK;
  return true;  // no switch: the program runs
}

HRESULT CPLXHALServiceModuleT::RegisterAppId(bool bService) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALServiceModuleT::RegisterAppId"));
  HRESULT hr = S_OK;
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    CFuncTrace::SetReturnHR(detail, &hr, u"bool bService = %d", static_cast<int>(bService));

  // An installed service is removed in both modes, so registering with bService false also turns a
  // service back into a plain local server. The result is assigned to hr on return because the
  // trace holds its address.
  if (!Uninstall()) return hr = E_FAIL;

  // Script 101: the AppID and the program's AppID entry.
  const reg::Hive hive = ScriptHive(m_bPerUserRegistration);
  const std::u16string appIdRoot = std::u16string(kClasses) + u"AppID\\";
  {
    // The commit is reached only after both entries are written; a failure returns before it.
    reg::Transaction transaction;
    hr = SetKeyDefault(hive, appIdRoot + m_strAppId, m_strServiceName);
    if (SUCCEEDED(hr)) {
      reg::Key exe;
      // COM finds the AppID of a program through this entry named after its file, so the name has
      // to match the executable's.
      DWORD err = reg::Key::create(hive, appIdRoot + m_strServiceName + u".EXE", reg::KEY_WRITE, exe);
      if (err == 0) err = exe.setString(u"AppID", m_strAppId);
      hr = FromRegistry(err);
    }
    if (FAILED(hr)) return hr;
    if (DWORD err = transaction.commit(); err != 0) return hr = FromRegistry(err);
  }

  // The values the program writes itself go to the machine's AppID.
  reg::Key appIds;
  // This key lies in HKLM even for a per-user registration, which therefore also fails without
  // write access there.
  DWORD err =
      reg::Key::create(reg::Hive::LocalMachine, appIdRoot.substr(0, appIdRoot.size() - 1), reg::KEY_WRITE, appIds);
  reg::Key appId;
  if (err == 0) err = appIds.createSubKey(m_strAppId, reg::KEY_WRITE | reg::KEY_QUERY_VALUE, appId);
  if (err != 0) return hr = FromRegistry(err);
  // While this value exists COM starts the class through the service, so it has to go when
  // registering without one. Its absence is normal and the result is not looked at.
  appId.deleteValue(u"LocalService");
  if (!bService) return hr = S_OK;
  appId.setString(u"LocalService", m_strServiceName);

  // Launch: execute, local execute and local activation for Everyone; access: execute
  // and local execute. No remote rights.
  const std::vector<BYTE> launch = hal::MakeEveryoneDescriptor(
      plat::com::COM_RIGHTS_EXECUTE | plat::com::COM_RIGHTS_EXECUTE_LOCAL | plat::com::COM_RIGHTS_ACTIVATE_LOCAL);
  const std::vector<BYTE> access =
      hal::MakeEveryoneDescriptor(plat::com::COM_RIGHTS_EXECUTE | plat::com::COM_RIGHTS_EXECUTE_LOCAL);
  // Tested before the old permissions are deleted, so that a descriptor that could not be built
  // leaves them in place.
  if (launch.empty() || access.empty()) return hr = S_FALSE;
  appId.deleteValue(u"LaunchPermission");
  appId.deleteValue(u"AccessPermission");
  err = appId.setBinary(u"LaunchPermission", launch);
  if (err == 0) err = appId.setBinary(u"AccessPermission", access);
  if (err != 0) return hr = FromRegistry(err);

  // The service is created last, once the AppID with its permissions is complete.
  return hr = Install() ? S_OK : E_FAIL;
}

HRESULT CPLXHALServiceModuleT::UnregisterAppId() {
  // The service goes before its registry entries; if it cannot be removed, the entries stay.
  if (!Uninstall()) return E_FAIL;
  reg::Key appId;
  DWORD err = reg::Key::open(reg::Hive::LocalMachine, std::u16string(kClasses) + u"AppID\\" + m_strAppId,
                             reg::KEY_WRITE, appId);
  // Machine-wide, a failed open ends the removal. Per user it is passed over, because the keys to
  // delete lie in HKCU.
  if (err == 0) {
    appId.deleteValue(u"LocalService");
    // Closed before the same key is deleted as a tree below.
    appId.close();
  } else if (!m_bPerUserRegistration) {
    return FromRegistry(err);
  }
  // Script 101 removed: the AppID and the program's AppID entry.
  const reg::Hive hive = ScriptHive(m_bPerUserRegistration);
  const std::u16string appIdRoot = std::u16string(kClasses) + u"AppID";
  HRESULT hr = DeleteTreeIfPresent(hive, appIdRoot, m_strAppId);
  if (SUCCEEDED(hr)) hr = DeleteTreeIfPresent(hive, appIdRoot, m_strServiceName + u".EXE");
  return hr;
}

// FALSE also stands for a service manager or service that could not be opened. Only connect and
// query rights are asked for, so no administrator rights are needed just to ask.
BOOL CPLXHALServiceModuleT::IsInstalled() {
  svc::ServiceControlManager scm;
  if (svc::ServiceControlManager::open(svc::SC_MANAGER_CONNECT, scm) != 0) return FALSE;
  svc::Service service;
  return scm.openService(m_szServiceName, svc::SERVICE_QUERY_CONFIG, service) == 0;
}

BOOL CPLXHALServiceModuleT::Install() {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALServiceModuleT::Install"));
  DWORD rc = 0;
  if (CFuncTrace* detail = DetailTrace(*this, trace)) CFuncTrace::SetReturnDWORD(detail, &rc, u"void");
  // An existing service counts as success and keeps its configuration; RegisterAppId removes it
  // beforehand, so that a new one is made.
  if (IsInstalled()) return rc = TRUE;

  const std::u16string& path = m_strProgramPath;
  // An empty path or one of 260 characters or more is refused before the service manager is
  // opened.
  if (path.empty() || path.size() >= 260) return rc = FALSE;

  svc::ServiceControlManager scm;
  if (svc::ServiceControlManager::open(svc::SC_MANAGER_ALL_ACCESS, scm) != 0) {
    ShowMessage(u"Could not open Service Manager");
    return rc = FALSE;
  }
  svc::ServiceConfig config;
  config.name = m_szServiceName;
  config.displayName = m_szServiceName;
  config.serviceType = svc::SERVICE_WIN32_OWN_PROCESS;
  config.startType = svc::SERVICE_AUTO_START;
  config.errorControl = svc::SERVICE_ERROR_NORMAL;
  // Without the quotes Windows could end the program's name at a blank: C:\Program Files\x.exe
  // might be tried as C:\Program.exe first.
  config.imagePath = u"\"" + path + u"\"";
  // COM needs the RPC service, so Windows has to start that one first.
  config.dependencies = {u"RPCSS"};
  config.account = u"LocalSystem";
  svc::Service service;
  // This enters the service in the manager's database; nothing here starts it.
  if (scm.createService(config, svc::SERVICE_ALL_ACCESS, service) != 0) {
    ShowMessage(u"Could not start service");
    return rc = FALSE;
  }
  return rc = TRUE;
}

BOOL CPLXHALServiceModuleT::Uninstall() {
  // No service to remove is a success, so that callers need not ask first.
  if (!IsInstalled()) return TRUE;
  svc::ServiceControlManager scm;
  if (svc::ServiceControlManager::open(svc::SC_MANAGER_ALL_ACCESS, scm) != 0) {
    ShowMessage(u"Could not open Service Manager");
    return FALSE;
  }
  svc::Service service;
  if (scm.openService(m_szServiceName, svc::SERVICE_STOP | svc::SERVICE_DELETE | svc::SERVICE_QUERY_STATUS, service) !=
      0) {
    ShowMessage(u"Could not open service");
    return FALSE;
  }
  svc::SERVICE_STATUS status;
  const DWORD err = service.control(svc::SERVICE_CONTROL_STOP, status);
  // A service that is not running, or is already stopping, is no error. Any other failure is only
  // reported, and the deletion is still tried.
  if (err != 0 && err != svc::ERROR_SERVICE_NOT_ACTIVE &&
      !(err == svc::ERROR_SERVICE_CANNOT_ACCEPT_CTRL && status.dwCurrentState == svc::SERVICE_STOP_PENDING))
    ShowMessage(u"Could not stop service");
  // Windows marks the service for deletion; it disappears once it has stopped and the open handles
  // to it are closed.
  if (service.deleteService() != 0) {
    ShowMessage(u"Could not delete service");
    return FALSE;
  }
  return TRUE;
}

HRESULT CPLXHALServiceModuleT::RegisterServer(BOOL bRegTypeLib, const CLSID* pCLSID) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALServiceModuleT::RegisterServer"));
  HRESULT hr = S_OK;
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    CFuncTrace::SetReturnHR(detail, &hr, u"BOOL bRegTypeLib = %d, const CLSID* pCLSID = 0x%08X", bRegTypeLib,
                            static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(pCLSID)));

  // Script 102 for every entry of the object map; each writes this instance's class.
  const reg::Hive hive = ScriptHive(m_bPerUserRegistration);
  const std::u16string root(kClasses);
  // With short name ABC and instance 3 this gives PLXHALABCService.PLXHALABC_3, and the versioned
  // name ends in .1. UnregisterServer builds the same names and must be changed together with
  // this.
  const std::u16string progId = u"PLXHAL" + m_strShortName + u"Service.PLXHAL" + m_strShortName + u"_" + m_strInstance;
  const std::u16string versioned = progId + u".1";
  const std::u16string classText = u"PLXHAL" + m_strShortName + u"_" + m_strInstance + u" Class";
  for (const hal::InstanceIdentity& entry : hal::kInstanceTable) {
    // A null pCLSID takes every entry. One that is not in the table writes no class keys, but
    // SetCLSID below still runs.
    if (pCLSID && *pCLSID != entry.clsid) continue;
    // Each entry has its own transaction. In the chain below a step runs only if those before it
    // succeeded, so hr keeps the first failure and the commit is not reached.
    reg::Transaction transaction;
    hr = SetKeyDefault(hive, root + versioned, classText);
    if (SUCCEEDED(hr)) hr = SetKeyDefault(hive, root + versioned + u"\\CLSID", m_strClsid);
    if (SUCCEEDED(hr)) hr = SetKeyDefault(hive, root + progId, classText);
    if (SUCCEEDED(hr)) hr = SetKeyDefault(hive, root + progId + u"\\CLSID", m_strClsid);
    if (SUCCEEDED(hr)) hr = SetKeyDefault(hive, root + progId + u"\\CurVer", versioned);
    // Clears what an earlier registration left under the class id. It has to stand before the
    // first write to clsidKey, or it would delete the new values.
    if (SUCCEEDED(hr)) hr = DeleteTreeIfPresent(hive, root + u"CLSID", m_strClsid);
    const std::u16string clsidKey = root + u"CLSID\\" + m_strClsid;
    if (SUCCEEDED(hr)) hr = SetKeyDefault(hive, clsidKey, classText);
    if (SUCCEEDED(hr)) {
      // AppID is a named value, which SetKeyDefault cannot write. It ties the class to the AppID,
      // and so to that key's LocalService and permissions.
      reg::Key key;
      DWORD err = reg::Key::open(hive, clsidKey, reg::KEY_WRITE, key);
      if (err == 0) err = key.setString(u"AppID", m_strAppId);
      hr = FromRegistry(err);
    }
    if (SUCCEEDED(hr)) hr = SetKeyDefault(hive, clsidKey + u"\\ProgID", versioned);
    if (SUCCEEDED(hr)) hr = SetKeyDefault(hive, clsidKey + u"\\VersionIndependentProgID", progId);
    // The program that COM starts for this class when no service is named in the AppID.
    if (SUCCEEDED(hr)) hr = SetKeyDefault(hive, clsidKey + u"\\LocalServer32", m_strModulePath);
    if (SUCCEEDED(hr)) hr = SetKeyDefault(hive, clsidKey + u"\\TypeLib", m_strTlbId);
    if (SUCCEEDED(hr)) {
      reg::Key key;
      // The key carries no value: its presence alone puts the class in the category.
      hr = FromRegistry(
          reg::Key::create(hive, clsidKey + u"\\Implemented Categories\\" + m_strCategoryId, reg::KEY_WRITE, key));
    }
    if (FAILED(hr)) return hr;
    if (DWORD err = transaction.commit(); err != 0) return hr = FromRegistry(err);
  }
  // The type library is not registered.
  return hr = SetCLSID();
}

HRESULT CPLXHALServiceModuleT::UnregisterServer(BOOL bUnRegTypeLib, const CLSID* pCLSID) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALServiceModuleT::UnregisterServer"));
  HRESULT hr = S_OK;
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    CFuncTrace::SetReturnHR(detail, &hr, u"BOOL bUnRegTypeLib = %d, const CLSID* pCLSID = 0x%08X", bUnRegTypeLib,
                            static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(pCLSID)));
  const reg::Hive hive = ScriptHive(m_bPerUserRegistration);
  const std::u16string root(kClasses);
  const std::u16string progId = u"PLXHAL" + m_strShortName + u"Service.PLXHAL" + m_strShortName + u"_" + m_strInstance;
  for (const hal::InstanceIdentity& entry : hal::kInstanceTable) {
    if (pCLSID && *pCLSID != entry.clsid) continue;
    // DeleteTreeIfPresent wants the parent key and the child's name apart, so the backslash is cut
    // off: Software\Classes and the ProgID.
    hr = DeleteTreeIfPresent(hive, root.substr(0, root.size() - 1), progId + u".1");
    if (SUCCEEDED(hr)) hr = DeleteTreeIfPresent(hive, root.substr(0, root.size() - 1), progId);
    if (SUCCEEDED(hr)) hr = DeleteTreeIfPresent(hive, root + u"CLSID", m_strClsid);
    // With a null pCLSID the later passes name the same keys, find them gone and succeed. The
    // values that SetCLSID wrote into the device's key are not removed here.
    if (FAILED(hr)) return hr;
  }
  return hr;
}

HRESULT CPLXHALServiceModuleT::SetCLSID() {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALScannerServiceModule::SetCLSID"));
  HRESULT hr = S_OK;
  if (CFuncTrace* detail = DetailTrace(*this, trace)) CFuncTrace::SetReturnHR(detail, &hr, u"void");
  // RegisterServer calls this after its commits, so a failure here is reported although the class
  // keys are already in place.
  if (m_strDeviceKey.empty()) return hr = E_FAIL;
  reg::Key key;
  // The device's key is opened, not created: it has to exist already. It lies in HKLM for a
  // per-user registration too.
  if (reg::Key::open(reg::Hive::LocalMachine, m_strDeviceKey,
                     reg::KEY_QUERY_VALUE | reg::KEY_CREATE_SUB_KEY | reg::KEY_SET_VALUE, key) != 0)
    return hr = E_FAIL;
  // The class id of this instance, in contrast to the in-process class id below, which is the same
  // for all instances.
  key.setString(u"HAL_CLSID", plat::guidToString(m_clsidInstance));
  key.setString(u"INPROC_CLSID", plat::guidToString(hal::CLSID_PLXHALFL5180InProc));
  key.setString(u"CONFIG_UI", u"FL5180QV.dll");
  key.setString(u"WIA_DRIVER", u"FL5180WIAT.DLL");
  key.setString(u"WIA_UI", u"FL5180WUI.DLL");
  key.setString(u"FIRMWARE_UPDATER", u"PLXFWUpd.exe");
  key.setString(u"COLOR_QA", u"ColorQA.xml");
  key.setDword(u"STI_ESC", m_bStiEsc ? 1 : 0);
  key.setString(u"IMAGE_PROCESSING", u"OEM1");
  return hr = S_OK;
}
