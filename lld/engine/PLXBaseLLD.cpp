// The base scanner object: registry identity, versions, the two engine-independent
// control codes, the power time-out limits and the per-device named objects.
#include "lld/engine/PLXBaseLLD.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/FuncTrace.h"
#include "common/MSXML6StoreBSTR.h"
#include "common/PanelServices.h"
#include "common/Utilities.h"
#include "lld/settings/ModuleResources.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/registry/Key.h"

namespace reg = plat::registry;

// The number is loaded anew at each use (GetPowerTimeoutLimits does so with this one), so a value
// stored later takes effect at the next load. Being atomic, it may be stored while another thread
// reads it.
std::atomic<DWORD> g_dwSupportedSettingsResource{110};
std::atomic<DWORD> g_dwMetaDataTemplateResource{120};
std::atomic<DWORD> g_dwMasterFirmwareResource{129};
std::atomic<DWORD> g_dwSlaveFirmwareResource{130};

namespace {

// The system locale's geographical location. The stand-in machine keeps it as the
// decimal text of HKLM "SYSTEM\CurrentControlSet\Control\Nls\Geo" "Nation"; 244 when
// it cannot be read.
int SystemGeoId() {
  reg::Key key;
  if (reg::Key::open(reg::Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Geo", reg::KEY_READ, key) !=
      win_error::Success)
    return 244;
  std::u16string text;
  if (key.getString(u"Nation", text) != win_error::Success || text.empty()) return 244;
  int value = 0;
  for (char16_t c : text) {
    // The bound is tested before the multiplication: a value of at most 100000 grows to at most
    // 1000009, so a long digit string cannot overflow the int. "244" runs through 2, 24 and 244; a
    // sign or a blank anywhere gives the fallback.
    if (c < u'0' || c > u'9' || value > 100000) return 244;
    value = value * 10 + (c - u'0');
  }
  return value;
}

// This library's file name as the system's library search finds it.
std::u16string ModuleFileName() {
  const std::u16string full = GetModuleInstancePath();
  const std::size_t slash = full.find_last_of(u"\\/");
  return slash == std::u16string::npos ? full : full.substr(slash + 1);
}

}  // namespace

const void* LLDModuleHandle() { return GetModuleInstance(); }

// The lookups compare devicePath with the registry's text, and a value that is not found leaves
// its string empty. Later calls build on these strings: the model names the key of the sleep
// override, the friendly name names the wake-up event. Neither named object is opened here.
CPLXBaseLLD::CPLXBaseLLD(const std::u16string& devicePath) : m_strDevicePath(devicePath) {
  SetLogObject2(GetModuleLogHolder());
  // This build is 64-bit: the data source of this processor's width is named by
  // TWAIN_64_PATH, as on an AMD64 system.
  const char16_t* dsValue = sizeof(void*) == 8 ? u"TWAIN_64_PATH" : u"TWAIN_DS_PATH";
  const std::u16string dsPath = GetDeviceKeyValue(devicePath, dsValue);
  if (!dsPath.empty()) m_strTWAINDSVersion = GetFileVersionString(dsPath);
  m_strFriendlyName = GetDeviceKeyValue(devicePath, u"FriendlyName");
  m_strHALModel = GetDeviceKeyValue(devicePath, u"HAL_MODEL");
  const std::u16string own = ModuleFileName();
  if (!own.empty()) m_strDriverVersion = GetFileVersionString(own);
}

CPLXBaseLLD::~CPLXBaseLLD() {
  // The background buffer is owned here and goes back through std::free, so whoever fills it must
  // allocate with the malloc family, not with new.
  std::free(m_pbyBackground);
  m_pbyBackground = nullptr;
  plat::bstrFree(m_bstrLastMeta);
  m_bstrLastMeta = nullptr;
  m_hSemaphore.close();
  m_hWakeupEvent.close();
}

DWORD CPLXBaseLLD::DoControlCode(DWORD dwControlCode, BSTR /*strXMLIn*/, BSTR* pstrXMLOut, const void* /*pIn*/,
                                 std::size_t /*stSizeIn*/, void* pOut, std::size_t* pstSizeOut) {
  switch (dwControlCode) {
    case LLD_CC_GET_FIRMWARE_VERSION:
      return GetFirmwareVersion(pstrXMLOut);
    case LLD_CC_GET_BACKGROUND_DATA: {
      if (!pstSizeOut) return LLD_ERR_INVALID_PARAMETER;
      // The size travels through a local copy that is written back on failure too. A caller that
      // offers 1000 bytes where 4096 are needed gets an error and 4096 in *pstSizeOut, and can
      // repeat the call with a larger buffer.
      std::size_t size = *pstSizeOut;
      const DWORD result = GetBackgroundData(pOut, size, pstrXMLOut);
      *pstSizeOut = size;
      return result;
    }
    default:
      return LLD_ERR_NOT_IMPLEMENTED;
  }
}

DWORD CPLXBaseLLD::Read(BYTE*, std::size_t*, BSTR*, DWORD*) { return LLD_ERR_NOT_IMPLEMENTED; }

// The base version reports success without touching the buffer or the count, so a caller must not
// take the count as set by it.
bool CPLXBaseLLD::ReadImageData(BYTE*, DWORD, DWORD*) { return true; }

DWORD CPLXBaseLLD::GetFirmwareVersion(BSTR* pstrOut) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"GetFirmwareVersion"));
  // The trace holds the address of result, which is why the early exits assign result before they
  // return.
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    CFuncTrace::SetReturnDWORD(detail, &result, u"pstrOut = 0x%X", reinterpret_cast<std::uintptr_t>(pstrOut));
  if (!pstrOut) return result = LLD_ERR_INVALID_PARAMETER;
  CFuncTrace::AddParams(trace.get(), u"*pstrOut = \r\n%s", pstrOut, ParamTextPtr);
  *pstrOut = plat::bstrAlloc(m_strFirmwareVersion);
  if (!*pstrOut) result = LLD_ERR_OUT_OF_MEMORY;
  return result;
}

DWORD CPLXBaseLLD::GetBackgroundData(void* pOut, std::size_t& size, BSTR* pstrXMLOut) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"GetBackgroundData"));
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    CFuncTrace::SetReturnDWORD(detail, &result, u"pOut = 0x%X, *pstOutBuffSize = %d",
                               reinterpret_cast<std::uintptr_t>(pOut), static_cast<int>(size));
  // Both parts must exist: the background line data and the record of the last engine chunk.
  // DeliverEngineChunk replaces that record with each chunk; JPEG headers and fill chunks leave it
  // as it was.
  if (!m_bstrLastMeta || !m_pbyBackground || m_dwBackgroundSize == 0) {
    ErrorLine(u"GetBackgroundData failed because no scanned data has been delivered yet");
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  if (size < m_dwBackgroundSize) {
    size = m_dwBackgroundSize;
    ErrorLine(u"GetBackgroundData failed because the buffer is too small, %d bytes are needed",
              static_cast<int>(m_dwBackgroundSize));
    return result = LLD_ERR_INVALID_PARAMETER;
  }
  // Set before the pointer checks, so a call with a null pOut still learns the size although it
  // returns an error.
  size = m_dwBackgroundSize;
  if (!pOut) return result = LLD_ERR_INVALID_PARAMETER;
  // The metadata comes back through pstrXMLOut; without it the call cannot deliver.
  if (!pstrXMLOut) return result = LLD_ERR_INVALID_PARAMETER;
  std::memcpy(pOut, m_pbyBackground, m_dwBackgroundSize);
  *pstrXMLOut = plat::bstrAlloc(plat::bstrView(m_bstrLastMeta));
  if (!*pstrXMLOut) result = LLD_ERR_OUT_OF_MEMORY;
  return result;
}

// Fills the global time-out limits and returns which ranges the settings description held: bit 0
// for off, bit 1 for sleep, so 3 for both. If the resource cannot be loaded it returns 0 at once,
// and the registry override and the final clamping are skipped as well.
BYTE CPLXBaseLLD::GetPowerTimeoutLimits(const std::u16string& /*firmwareRevision*/) {
  CComBSTR description;
  if (!GetXMLfromResources(LLDModuleHandle(), &description.m_str, g_dwSupportedSettingsResource.load())) return 0;

  BYTE flags = 0;
  MSXML6StoreBSTR store;
  if (store.Initialize() && store.ParseXML(description.m_str) && store.SeekRootNode()) {
    if (store.SetContext(u"//HardwareSettings/OffTimeout/Range/Value")) {
      const int geo = SystemGeoId();
      // 244 is also what SystemGeoId returns when the location cannot be read, so an unknown
      // location allows zero. The location alone decides minimum and default; only the maximum
      // comes from the description.
      const bool zeroAllowed = geo == 39 || geo == 166 || geo == 244;
      g_wOffTimeoutMin = static_cast<WORD>(zeroAllowed ? 0 : 30);
      g_wOffTimeoutDefault = static_cast<WORD>(zeroAllowed ? 0 : 240);
      g_wOffTimeoutMax = static_cast<WORD>(store.GetAttributeInt(u"Maximum", 4320));
      // Moves the context back to the root before the next range is looked up.
      store.SeekRootNode();
      flags |= 1;
    }
    if (store.SetContext(u"//HardwareSettings/SleepTimeout/Range/Value")) {
      g_wSleepTimeoutMin = static_cast<WORD>(store.GetAttributeInt(u"Minimum", 0));
      g_wSleepTimeoutMax = static_cast<WORD>(store.GetAttributeInt(u"Maximum", 240));
      g_wSleepTimeoutDefault = static_cast<WORD>(store.GetAttributeInt(u"Default", 15));
      flags |= 2;
    }
    store.Close();
  }

  // A machine-wide override of the sleep range for the model.
  reg::Key key;
  const std::u16string path = u"Software\\Merrowind\\" + m_strHALModel + u"\\SleepTime\\";
  // KEY_WOW64_32KEY selects the 32-bit registry view, so a 64-bit process sees the same override
  // as a 32-bit one.
  if (reg::Key::open(reg::Hive::LocalMachine, path, reg::KEY_QUERY_VALUE | reg::KEY_WOW64_32KEY, key) ==
      win_error::Success) {
    DWORD maximum = 0;
    DWORD minimum = 0;
    // A missing maximum counts as 0, so a minimum of 5 alone is ignored by the test below. Without
    // a minimum the override is ignored altogether. The bits in flags do not report an override.
    if (key.getDword(u"Max", maximum) != win_error::Success) maximum = 0;
    const bool haveMin = key.getDword(u"Min", minimum) == win_error::Success;
    key.close();
    if (haveMin && minimum <= maximum) {
      g_wSleepTimeoutMin = static_cast<WORD>(minimum);
      g_wSleepTimeoutMax = static_cast<WORD>(maximum);
    }
  }
  // An override may leave the default outside the new range. With a default of 15, a range of 20
  // to 60 moves it to 20 and a range of 1 to 10 moves it to 10.
  if (g_wSleepTimeoutDefault.load() < g_wSleepTimeoutMin.load()) g_wSleepTimeoutDefault = g_wSleepTimeoutMin.load();
  if (g_wSleepTimeoutDefault.load() > g_wSleepTimeoutMax.load()) g_wSleepTimeoutDefault = g_wSleepTimeoutMax.load();
  return flags;
}

std::u16string CPLXBaseLLD::GetDeviceKeyValue(const std::u16string& devicePath, const char16_t* valueName) {
  std::u16string answer;
  reg::Key classKey;
  if (reg::Key::open(reg::Hive::LocalMachine, kImagingClassKey, reg::KEY_READ, classKey) != win_error::Success)
    return answer;
  // Walks the subkeys by index until the enumeration fails, which is also how the end of the list
  // shows. The first subkey whose SymbolicName equals the path ends the search, even if the wanted
  // value is absent; the answer is then empty.
  for (DWORD index = 0;; ++index) {
    std::u16string name;
    if (classKey.enumKey(index, name) != win_error::Success || name.size() > 255) break;
    reg::Key subKey;
    if (classKey.openSubKey(name, reg::KEY_READ, subKey) != win_error::Success) break;
    std::u16string symbolic;
    // The values are read with the bounds the system's buffers have (1024 bytes).
    if (subKey.getString(u"SymbolicName", symbolic) == win_error::Success && symbolic.size() < 512 &&
        symbolic == devicePath) {
      std::u16string value;
      if (subKey.getString(valueName, value) == win_error::Success && value.size() < 512) answer = value;
      break;
    }
  }
  return answer;
}

// Only this library's own handle is accepted. On success the caller owns the string and must free
// it; on failure *pstrOut is left untouched.
bool CPLXBaseLLD::GetXMLfromResources(const void* hModule, BSTR* pstrOut, DWORD resourceNumber) {
  if (!pstrOut || !hModule || hModule != LLDModuleHandle()) return false;
  CComBSTR text;
  if (!LoadXmlResource(resourceNumber, std::addressof(text))) return false;
  *pstrOut = text.Detach();
  return true;
}

// Takes the text between the first two '#' after "pid_": "usb#vid_1&pid_2#A7#{x}" gives "A7".
// Without a closing '#' the rest of the path is taken. The search is case-sensitive.
std::u16string CPLXBaseLLD::InstancePartOf(const std::u16string& devicePath) {
  const std::size_t pid = devicePath.find(u"pid_");
  // A path without "pid_" (no interface path of the system has none) gives an empty
  // part: such paths share the object named by the prefix alone.
  if (pid == std::u16string::npos) return {};
  const std::size_t hash = devicePath.find(u'#', pid);
  if (hash == std::u16string::npos) return {};
  const std::size_t end = devicePath.find(u'#', hash + 1);
  return devicePath.substr(hash + 1, end == std::u16string::npos ? std::u16string::npos : end - hash - 1);
}

// Drops the first '#' only: "Scanner #2" becomes "Scanner 2", and a further '#' stays.
std::u16string CPLXBaseLLD::FriendlyNamePart(const std::u16string& friendlyName) {
  const std::size_t hash = friendlyName.find(u'#');
  if (hash == std::u16string::npos) return friendlyName;
  return friendlyName.substr(0, hash) + friendlyName.substr(hash + 1);
}

DWORD CPLXBaseLLD::CreateNamedSemaphore(const std::u16string& prefix) {
  m_strSerialNumber = InstancePartOf(m_strDevicePath);
  const std::u16string name = prefix + m_strSerialNumber;
  // Made with the null access list on the system, so that every account may open it.
  // The stand-in machine has no access lists: its named objects are the machine owner's,
  // and another account is refused with 5.
  m_hSemaphore = plat::Semaphore::open(name);
  if (!m_hSemaphore) {
    // Read straight after the open, before another call can replace it. Only a missing object
    // leads to creation; other errors end in failure.
    const DWORD err = plat::lastError();
    if (err == win_error::FileNotFound || err == win_error::PathNotFound) {
      // One count of at most one makes the semaphore a lock with a single holder across processes.
      // If another process made the object after the open above failed, creation can be refused,
      // and opening is tried once more.
      m_hSemaphore = plat::Semaphore::create(1, 1, name);
      if (!m_hSemaphore && plat::lastError() == win_error::AccessDenied) m_hSemaphore = plat::Semaphore::open(name);
    }
  }
  if (!m_hSemaphore) {
    ErrorLine(u"OpenScanner failed to create named semaphore - %s", name);
    return LLD_ERR_OUT_OF_MEMORY;
  }
  return 0;
}

DWORD CPLXBaseLLD::ReserveNamedSemaphore(DWORD waitMilliseconds) {
  if (!m_hSemaphore) {
    // Opened again after a busy wait closed it: the device's own serial number, taken
    // at the open, stays.
    const std::u16string serial = m_strSerialNumber;
    // CreateNamedSemaphore overwrites m_strSerialNumber with the part taken from the path, hence
    // the copy saved before and put back after, even when the creation failed.
    const DWORD created = CreateNamedSemaphore(m_strObjectPrefix);
    if (!serial.empty()) m_strSerialNumber = serial;
    if (created != 0) return created;
  }
  const DWORD waited = WaitWithMessagePump(m_hSemaphore, waitMilliseconds);
  if (waited == plat::WaitObject0) return 0;
  // Taken before close, which may change the last error. Closing on a failed wait makes a later
  // ReleaseNamedSemaphore do nothing, so it cannot give back a count that another holder has.
  const DWORD err = plat::lastError();
  m_hSemaphore.close();
  if (waited == plat::WaitTimeoutCode) {
    ErrorLine(u"OpenScanner failed to reserve the semaphore because is in use");
    return LLD_ERR_SCANNER_IN_USE;
  }
  ErrorLine(u"OpenScanner failed to reserve semaphore. GetLastError()=0x%X", err);
  return LLD_ERR_OUT_OF_MEMORY;
}

// Pairs with a ReserveNamedSemaphore that returned 0.
void CPLXBaseLLD::ReleaseNamedSemaphore() {
  if (m_hSemaphore) m_hSemaphore.release(1);
}

// Opens first and creates only if the object is missing, in the same steps as
// CreateNamedSemaphore. The name depends on the friendly name read by the constructor.
DWORD CPLXBaseLLD::OpenNamedEvent(const std::u16string& text) {
  const std::u16string name = text + FriendlyNamePart(m_strFriendlyName);
  // A null access list on the system (see CreateNamedSemaphore).
  m_hWakeupEvent = plat::Event::open(name);
  if (!m_hWakeupEvent) {
    const DWORD err = plat::lastError();
    if (err == win_error::FileNotFound || err == win_error::PathNotFound) {
      m_hWakeupEvent = plat::Event::create(false, false, name);
      if (!m_hWakeupEvent && plat::lastError() == win_error::AccessDenied) m_hWakeupEvent = plat::Event::open(name);
    }
  }
  if (!m_hWakeupEvent) {
    ErrorLine(u"OpenNamedEvent failed to create named event - %s", name);
    return LLD_ERR_OUT_OF_MEMORY;
  }
  return 0;
}

// Called after each engine read, where the result is ignored: a device without an open event still
// delivers its image.
DWORD CPLXBaseLLD::SignalWakeupTransaction() {
  if (!m_hWakeupEvent) return LLD_ERR_OUT_OF_MEMORY;
  return m_hWakeupEvent.set() ? 0 : 1;
}
