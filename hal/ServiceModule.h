// The service module: the one object of the program, holding the instance
// configuration taken from the program's own file name and the device key, the
// registration, the service main with its handlers and message loop, the device-online
// event, and the client list of scanner session objects.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/LogClient.h"
#include "hal/HALScannerParent.h"
#include "platform/os/base/Module.h"
#include "platform/os/com/Unknown.h"
#include "platform/os/kernelobjects/CriticalSection.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/registry/Key.h"
#include "platform/os/services/ServiceDispatcher.h"

class CPLXHALScanner;

// What the platform's service-module base keeps: the service name, the status handle
// and record, the service-mode flag.
class CServiceModuleBase {
 public:
  CServiceModuleBase();
  virtual ~CServiceModuleBase() = default;

  // Publishes the state with the other fields of the record as they stand.
  void SetServiceStatus(DWORD dwState);
  plat::services::SERVICE_STATUS ServiceStatus();

  char16_t m_szServiceName[256];
  plat::services::SERVICE_STATUS_HANDLE m_hServiceStatus = nullptr;
  bool m_bService = true;
  DWORD m_dwThreadID = 0;
  bool m_bInitialized = false;  // the main thread's apartment was entered

 protected:
  std::mutex m_statusLock;
  plat::services::SERVICE_STATUS m_status;
};

class CPLXHALServiceModuleT : public CServiceModuleBase, public IHALScannerParent, public CLogClient {
 public:
  CPLXHALServiceModuleT();
  ~CPLXHALServiceModuleT() override;
  CPLXHALServiceModuleT(const CPLXHALServiceModuleT&) = delete;
  CPLXHALServiceModuleT& operator=(const CPLXHALServiceModuleT&) = delete;

  const char16_t* LogFeatureLiteral() const override { return u"HAL Service Module"; }

  // The module object that the static entry points (control handler, console
  // handler, service main) and the COM classes reach.
  static CPLXHALServiceModuleT* Instance();

  // Instance configuration. The path is the program's own, as a Windows path.
  int LoadInstanceConfiguration();
  int LoadInstanceConfiguration(const std::u16string& strProgramPath);
  HRESULT ReadDeviceKeyValue(const char16_t* pszValueName, std::u16string& strTarget);
  // One string value of an open key: REG_SZ or REG_EXPAND_SZ (unexpanded), at most 520
  // bytes, an even size ending in a zero; size 0 is "". The target is left alone on failure.
  static HRESULT ReadStringValue(const plat::registry::Key& key, const char16_t* pszValueName,
                                 std::u16string& strTarget);

  // Command line and registration.
  bool ParseCommandLine(const std::u16string& strCommandLine, HRESULT* pnRetCode);
  HRESULT RegisterAppId(bool bService);
  HRESULT UnregisterAppId();
  BOOL Install();
  void ShowMessage(const char16_t* pszText);
  BOOL Uninstall();
  BOOL IsInstalled();
  HRESULT RegisterServer(BOOL bRegTypeLib, const CLSID* pCLSID);
  HRESULT UnregisterServer(BOOL bUnRegTypeLib, const CLSID* pCLSID);
  HRESULT SetCLSID();
  void SetPerUserRegistration(bool bPerUser) { m_bPerUserRegistration = bPerUser; }

  // Service main, handlers and message loop.
  int Start(int nShowCmd);
  void ServiceMain(DWORD dwArgc, char16_t** lpszArgv);
  BOOL RegisterHandlers();
  plat::services::HDEVNOTIFY RegisterDeviceNotification(void* hRecipient, void* NotificationFilter, DWORD Flags);
  BOOL UnregisterDeviceNotification(plat::services::HDEVNOTIFY Handle);
  DWORD HandlerEx(DWORD dwOpcode, DWORD dwEventType, void* lpEventData, void* lpContext);
  BOOL ConsoleHandlerRoutine(DWORD dwCtrlType);
  HRESULT InitializeSecurity();
  HRESULT Run(int nShowCmd);
  void RunMessageLoop();
  void LogEvent(const std::u16string& strText);

  // Device-online event.
  void CreateDeviceOnlineEvent();
  BOOL IsOnLine();
  static std::u16string DeviceOnlineEventName(const std::u16string& strSymbolicName);

  // Client list.
  void ReleaseScanner() override {}
  void RemoveOrphanedScanners() override;
  void DisableButtonThread(CPLXHALScanner* pScanner, DWORD dwProcessId) override;
  void EnableButtonThread(CPLXHALScanner* pScanner) override;
  virtual void NotifyAllLLDs(DWORD dwEventType);
  void AddScanner(CPLXHALScanner* pScanner);
  // Makes (or with null, drops) the button poller.
  void SetButtonPoller(std::shared_ptr<CPLXHALScanner> spPoller);
  void RemoveScanner(CPLXHALScanner* pScanner);

  // Objects served to clients and class-factory locks, for the end of a local server.
  void Lock();
  void Unlock();
  LONG GetLockCount() const { return m_nLockCount.load(); }

  // Members of the instance configuration and the module's state.
  std::list<CPLXHALScanner*> m_lstScanners;
  plat::CriticalSection m_csScanners;
  int m_nInstance = -1;
  CLSID m_clsidInstance{};
  std::u16string m_strKeyNumber;
  std::u16string m_strSymbolicName;
  std::u16string m_strDeviceInstanceID;
  std::u16string m_strModulePath;
  std::u16string m_strServiceName;
  std::u16string m_strAppId;
  std::u16string m_strClsid;
  std::u16string m_strInstance;
  std::u16string m_strTlbId;
  std::u16string m_strShortName;
  std::u16string m_strCategoryId;
  std::u16string m_strDeviceKey;
  std::u16string m_strLLDName;
  std::u16string m_strFirmwareUpdater;
  std::u16string m_strFriendlyName;
  BOOL m_bStiEsc = 0;
  plat::services::HDEVNOTIFY m_hDevNotify = nullptr;
  plat::Event m_hStopEvent;
  std::atomic<DWORD> m_dwLoopThreadId{0};
  plat::Event m_hDeviceOnline;
  std::list<CPLXHALScanner*> m_lstButtonDisablers;
  std::map<CPLXHALScanner*, DWORD> m_mapButtonDisablers;
  plat::CriticalSection m_csButtonDisablers;
  CPLXHALScanner* m_pButtonPoller = nullptr;

 protected:
  // The registry tree the registration scripts write to: the machine's classes, or
  // the current user's with the per-user switches.
  bool m_bPerUserRegistration = false;
  std::u16string m_strProgramPath;  // the running program, as a Windows path
  bool m_bComInitialized = false;
  // The device-online handle is used by the control handler while the service main may
  // be closing it; the lock is held only around the handle itself.
  std::mutex m_handlesLock;
  // Owns the poller (m_pButtonPoller names it): a caller on another thread holds a copy
  // for the length of its call, so the stop never deletes it under that call.
  std::shared_ptr<CPLXHALScanner> ButtonPoller();
  std::mutex m_pollerLock;
  std::shared_ptr<CPLXHALScanner> m_spButtonPoller;
  plat::Module m_advapi32;
  plat::Module m_user32;
  std::atomic<LONG> m_nLockCount{0};
  std::atomic<std::uint64_t> m_lastActivity{0};
  DWORD m_dwRegisterCookie = 0;

  static std::atomic<CPLXHALServiceModuleT*> s_pInstance;
};

// The program's one module object.
class CPLXHALFL5180ServiceModule : public CPLXHALServiceModuleT {
 public:
  CPLXHALFL5180ServiceModule();
};
