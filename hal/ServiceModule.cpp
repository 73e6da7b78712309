// The service module's construction and its instance configuration: the identity
// taken from the program's own file name and the values read from the device's key.
#include "hal/ServiceModule.h"

#include <algorithm>
#include <cstring>

#include "common/FuncTrace.h"
#include "common/Utilities.h"
#include "hal/InstanceTable.h"
#include "platform/os/base/Format.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Time.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/registry/Key.h"

namespace reg = plat::registry;
namespace svc = plat::services;

// The link from the context-free system callbacks to the module. It is atomic because those
// callbacks run on other threads than the one that constructs the module.
std::atomic<CPLXHALServiceModuleT*> CPLXHALServiceModuleT::s_pInstance{nullptr};

// Sets a default name and a stopped state, so the status is valid before any handler exists.
// LoadInstanceConfiguration can replace the name, and RegisterHandlers widens the accepted
// controls.
CServiceModuleBase::CServiceModuleBase() {
  std::fill(std::begin(m_szServiceName), std::end(m_szServiceName), u'\0');
  const std::u16string_view name = u"FL5180HV";  // string resource 100
  std::copy(name.begin(), name.end(), m_szServiceName);
  m_status.dwServiceType = svc::SERVICE_WIN32_OWN_PROCESS;
  m_status.dwCurrentState = svc::SERVICE_STOPPED;
  m_status.dwControlsAccepted = svc::SERVICE_ACCEPT_STOP;
}

// Records the state even without a status handle, as in console mode. The whole structure is sent,
// so exit code, checkpoint and wait hint must be set beforehand.
void CServiceModuleBase::SetServiceStatus(DWORD dwState) {
  std::lock_guard guard(m_statusLock);
  m_status.dwCurrentState = dwState;
  if (m_hServiceStatus) svc::setServiceStatus(m_hServiceStatus, &m_status);
}

// Returns a copy taken under the lock, so callers never hold a reference to changing data.
svc::SERVICE_STATUS CServiceModuleBase::ServiceStatus() {
  std::lock_guard guard(m_statusLock);
  return m_status;
}

CPLXHALServiceModuleT::CPLXHALServiceModuleT() {
  // The log object is attached before the first trace of this constructor is begun.
  SetLogObject2(GetModuleLogHolder());
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALServiceModuleT::CTOR"));
  s_pInstance.store(this);
}

CPLXHALServiceModuleT::~CPLXHALServiceModuleT() {
  try {
    CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALServiceModuleT::~CTOR"));
  } catch (...) {
  }
  // Clears the pointer if it still names this object; a module constructed later keeps its place.
  // The exchange needs a variable it can overwrite on failure, hence the copy of this.
  CPLXHALServiceModuleT* self = this;
  s_pInstance.compare_exchange_strong(self, nullptr);
}

CPLXHALServiceModuleT* CPLXHALServiceModuleT::Instance() { return s_pInstance.load(); }

CPLXHALFL5180ServiceModule::CPLXHALFL5180ServiceModule() {
  // The main thread is a single-threaded apartment from here on.
  m_bInitialized = SUCCEEDED(plat::com::initializeApartment(plat::com::COINIT_APARTMENTTHREADED));
}

void CPLXHALServiceModuleT::Lock() {
  m_nLockCount.fetch_add(1);
  m_lastActivity.store(plat::tickCount64());
}

// Balances one Lock. The new stamp makes the 5000 ms idle period of RunMessageLoop count from the
// last release.
void CPLXHALServiceModuleT::Unlock() {
  m_nLockCount.fetch_sub(1);
  m_lastActivity.store(plat::tickCount64());
}

int CPLXHALServiceModuleT::LoadInstanceConfiguration() {
  // Any address inside the program is its instance handle.
  static const char programMarker = 0;
  SetModuleInstance(&programMarker);
  InitModulePaths(u"Merrowind2010");
  const std::filesystem::path program = plat::mainExecutablePath();
  if (program.empty()) return -1;
  // The overload looks for backslashes, so the path is converted to Windows form first.
  return LoadInstanceConfiguration(plat::fs::toWindowsPath(program));
}

// Derives the instance from the last two underscores. "C:\p\Hal_0007_2.exe" gives service name
// "Hal_0007_2", key number "0007" and instance 2. It returns -1 when the path or its pattern
// doesn't fit, with fields set up to that point left in place.
int CPLXHALServiceModuleT::LoadInstanceConfiguration(const std::u16string& strProgramPath) {
  const std::u16string& path = strProgramPath;
  m_strProgramPath = path;
  if (path.empty() || path.size() >= 260) return -1;

  const std::size_t slash = path.rfind(u'\\');
  if (slash != std::u16string::npos) {
    const std::u16string file = path.substr(slash + 1);
    const std::size_t dot = file.rfind(u'.');
    if (dot != std::u16string::npos) {
      m_strServiceName = file.substr(0, dot);
      // Clearing the array first removes the rest of a longer earlier name and leaves zeros behind
      // the new one.
      std::fill(std::begin(m_szServiceName), std::end(m_szServiceName), u'\0');
      std::copy_n(m_strServiceName.begin(), std::min<std::size_t>(m_strServiceName.size(), 255), m_szServiceName);
    }
  }

  const std::size_t last = path.rfind(u'_');
  // Rejecting 0 also protects the next search, where last - 1 would wrap to the largest size.
  if (last == std::u16string::npos || last == 0) return -1;
  const std::size_t previous = path.rfind(u'_', last - 1);
  if (previous == std::u16string::npos) return -1;

  // The first four characters between the underscores are used. With fewer, m_strDeviceKey is not
  // set here, and while it is empty ReadDeviceKeyValue fails.
  if (last - previous - 1 >= 4) {
    m_strKeyNumber = path.substr(previous + 1, 4);
    m_strDeviceKey =
        std::u16string(u"SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}") + u"\\" +
        m_strKeyNumber;
    m_strModulePath = path;
  }

  if (last + 1 >= path.size()) return -1;
  // A single digit counts, so "_12.exe" selects instance 1. The range test keeps the table index
  // within 0 to 9.
  const char16_t digit = path[last + 1];
  if (digit < u'0' || digit > u'9') return -1;

  m_nInstance = digit - u'0';
  m_clsidInstance = hal::kInstanceTable[m_nInstance].clsid;
  m_strClsid = plat::guidToString(m_clsidInstance);
  m_strAppId = plat::guidToString(hal::kInstanceTable[m_nInstance].appId);

  m_strInstance = plat::format(u"%i", m_nInstance);
  m_strShortName = u"FL5180";
  m_strLLDName = u"FL5180V.dll";
  m_strTlbId = plat::guidToString(hal::LIBID_PLXHALFL5180ServiceLib);
  m_strCategoryId = plat::guidToString(hal::CATID_PLXHALScanners);

  // These values are optional: a failed read leaves its field as it was. An empty friendly name is
  // tried again by RunMessageLoop.
  ReadDeviceKeyValue(u"FIRMWARE_UPDATER", m_strFirmwareUpdater);
  ReadDeviceKeyValue(u"FriendlyName", m_strFriendlyName);
  // Only this instance's class gets a class object (Run registers m_clsidInstance alone).
  ReadDeviceKeyValue(u"SymbolicName", m_strSymbolicName);
  ReadDeviceKeyValue(u"DeviceInstanceID", m_strDeviceInstanceID);

  m_dwLoopThreadId.store(0);
  // Created before Start, so that the control handler has an event to set and the loop one to wait
  // on.
  m_hStopEvent = plat::Event::create(false, false);
  return 0;
}

HRESULT CPLXHALServiceModuleT::ReadDeviceKeyValue(const char16_t* pszValueName, std::u16string& strTarget) {
  if (m_strDeviceKey.empty()) return E_FAIL;
  reg::Key key;
  if (reg::Key::open(reg::Hive::LocalMachine, m_strDeviceKey, reg::KEY_READ, key) != 0) return E_FAIL;
  return ReadStringValue(key, pszValueName, strTarget);
}

// Accepts well-formed string data alone and writes strTarget on success only, so callers keep
// their old value after E_FAIL.
HRESULT CPLXHALServiceModuleT::ReadStringValue(const reg::Key& key, const char16_t* pszValueName,
                                               std::u16string& strTarget) {
  // Room for 260 UTF-16 units, the terminator included.
  BYTE buffer[520];
  DWORD size = sizeof buffer;
  DWORD type = 0;
  if (key.queryValue(pszValueName, &type, buffer, &size) != 0) return E_FAIL;
  if (type != reg::REG_SZ && type != reg::REG_EXPAND_SZ) return E_FAIL;
  // A value without data counts as an empty string, and text.back() below must not see an empty
  // text.
  if (size == 0) {
    strTarget.clear();
    return S_OK;
  }
  if (size % 2 != 0) return E_FAIL;
  std::u16string text(size / 2, u'\0');
  std::memcpy(text.data(), buffer, size);
  // Data must end in a null. The text is then cut at its first null: 8 bytes holding A, B, null,
  // null become "AB".
  if (text.back() != u'\0') return E_FAIL;
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  strTarget = std::move(text);
  return S_OK;
}
