// The device list and handle locking, the handle-less queries, and the library's
// start-up and teardown.
#include "lld/engine/DeviceList.h"

#include <cstdint>
#include <cstring>
#include <list>
#include <new>

#include "common/Diagnostics.h"
#include "common/FuncTrace.h"
#include "common/Utilities.h"
#include "lld/LLDInterface.h"
#include "lld/engine/PLXBaseLLD.h"
#include "lld/engine/ScannerLLD.h"
#include "lld/protocol/ScannerEnum.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Format.h"
#include "platform/os/kernelobjects/CriticalSection.h"
#include "platform/os/kernelobjects/SyncObjects.h"

namespace {

// One open scanner object. Its handle is a number of its own, not the object's
// address: a handle names one open, and a later object at the same address is
// another open with another handle.
struct DeviceEntry {
  std::uintptr_t handle;
  CScannerLLD* pLLD;
  BYTE inUse;
};

// The list and its lock live from load to unload; the holder's destructor is the
// unload teardown.
class DeviceListHolder {
 public:
  ~DeviceListHolder() {
    CloseAllDevices();
    // The sink thread runs this library's code: it must end before the library's
    // code is unmapped, also when an open failed and no close followed.
    StopDiagnostics();
  }
  std::list<DeviceEntry> devices;
  std::uintptr_t lastHandle = 0;
  plat::CriticalSection lock;

  // The next handle: a counter that skips 0 and the handles still open. It comes
  // round only after 2^64 opens (2^32 in a 32-bit process).
  std::uintptr_t NewHandleLocked() {
    for (;;) {
      const std::uintptr_t value = ++lastHandle;
      if (value == 0) continue;
      bool open = false;
      for (const DeviceEntry& e : devices) open = open || e.handle == value;
      if (!open) return value;
    }
  }
};

DeviceListHolder& Holder() {
  static DeviceListHolder holder;
  return holder;
}

// The maker's namespace base; only the paths after it are fixed.
constexpr const char16_t* kNamespaceBase = u"http://www.merrowind.com";
constexpr const char16_t* kNamespacePaths[] = {u"/xmlschemas/1.0/Scanner", u"/xmlschemas/1.0/PLXTypes",
                                               u"/xmlschemas/1.0/Transform", u"/xmlschemas/1.0/Document"};
constexpr DWORD kSchemaResources[] = {126, 121, 123, 125};

}  // namespace

CLLDApiLog& ApiLog() {
  static CLLDApiLog log;
  return log;
}

DWORD LockScannerClass(const void* pvDevHandle, CScannerLLD** ppLLD) {
  CLLDApiLog& log = ApiLog();
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(log, u"LockScannerClass"));
  if (CFuncTrace* detail = DetailTrace(log, trace))
    CFuncTrace::SetReturnDWORD(detail, &result, u"pvDevHandle = 0x%X, pLLD = 0x%X",
                               reinterpret_cast<std::uintptr_t>(pvDevHandle),
                               reinterpret_cast<std::uintptr_t>(ppLLD ? *ppLLD : nullptr));
  if (ppLLD) *ppLLD = nullptr;
  if (!pvDevHandle) {
    log.ErrorLine(u"LockScannerClass failed because pvDevHandle or  g_lst_Devices is empty= NULL");
    return result = LLD_ERR_INVALID_HANDLE;
  }
  DeviceListHolder& h = Holder();
  plat::CriticalSectionGuard guard(h.lock);
  for (DeviceEntry& e : h.devices) {
    if (e.handle != reinterpret_cast<std::uintptr_t>(pvDevHandle)) continue;
    if (e.inUse) {
      log.ErrorLine(u"LockScannerClass failed because device is used by other program");
      return result = LLD_ERR_SCANNER_IN_USE;
    }
    e.inUse = 1;
    if (ppLLD) *ppLLD = e.pLLD;
    return result = 0;
  }
  return result = LLD_ERR_INVALID_HANDLE;
}

DWORD UnlockScannerClass(CScannerLLD* pLLD) {
  CLLDApiLog& log = ApiLog();
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(log, u"UnlockScannerClass"));
  if (CFuncTrace* detail = DetailTrace(log, trace))
    CFuncTrace::SetReturnDWORD(detail, &result, u"pLLD = 0x%X", reinterpret_cast<std::uintptr_t>(pLLD));
  DeviceListHolder& h = Holder();
  plat::CriticalSectionGuard guard(h.lock);
  for (DeviceEntry& e : h.devices) {
    if (e.pLLD == pLLD) {
      e.inUse = 0;
      return result = 0;
    }
  }
  log.ErrorLine(u"UnlockScannerClass failed because pLLD is not in the g_lst_Devices");
  return result = LLD_ERR_INVALID_HANDLE;
}

DWORD OpenDevice(BSTR strDevicePath, std::size_t* pstSizeOut, CScannerLLD** ppLLD, void* pOut) {
  *ppLLD = nullptr;
  const std::u16string path(plat::bstrView(strDevicePath));
  if (!IsScannerOnline(path)) return LLD_ERR_CANNOT_CONNECT;
  CScannerLLD* pLLD = new (std::nothrow) CScannerLLD(path);
  if (!pLLD) return LLD_ERR_OUT_OF_MEMORY;
  const DWORD result = pLLD->OpenScanner();
  if (result != 0) {
    delete pLLD;
    return result;
  }
  const void* handle = nullptr;
  {
    DeviceListHolder& h = Holder();
    plat::CriticalSectionGuard guard(h.lock);
    const std::uintptr_t value = h.NewHandleLocked();
    h.devices.push_back(DeviceEntry{value, pLLD, 0});
    handle = reinterpret_cast<const void*>(value);
  }
  std::memcpy(pOut, &handle, sizeof(handle));
  *pstSizeOut = 8;
  *ppLLD = pLLD;
  return 0;
}

DWORD CloseDevice(CScannerLLD** ppLLD) {
  DeviceListHolder& h = Holder();
  bool empty = false;
  {
    plat::CriticalSectionGuard guard(h.lock);
    auto it = h.devices.begin();
    while (it != h.devices.end() && it->pLLD != *ppLLD) ++it;
    if (it == h.devices.end()) return LLD_ERR_INVALID_HANDLE;
    CScannerLLD* pLLD = it->pLLD;
    pLLD->CloseScanner();
    delete pLLD;
    h.devices.erase(it);
    *ppLLD = nullptr;
    empty = h.devices.empty();
  }
  if (empty) StopDiagnostics();
  return 0;
}

void CloseAllDevices() {
  DeviceListHolder& h = Holder();
  plat::CriticalSectionGuard guard(h.lock);
  // The objects are closed (device, semaphore and cross-driver lock given back) but
  // not destroyed: a library being unloaded does not wait for their parts.
  for (DeviceEntry& e : h.devices) e.pLLD->CloseScanner();
  h.devices.clear();
}

bool EnumerateScanners(std::vector<std::u16string>& paths) {
  CScannerEnum scanners;
  scanners.m_dwVendorId = CScannerLLD::kVendorID;
  scanners.m_dwProductId = CScannerLLD::kProductID;
  const bool found = scanners.FindScanners();
  paths = scanners.m_lstDevices;
  return found;
}

void BuildDeviceListXML(BSTR* pstrXMLOut) {
  std::vector<std::u16string> paths;
  EnumerateScanners(paths);
  std::u16string xml = u"<DeviceList ScannerModel=\"FL5180\">\r\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    xml += u"\t<DeviceID ID=\"" + plat::format(u"%d", static_cast<int>(i)) + u"\"><![CDATA[" + paths[i] +
           u"]]></DeviceID>\r\n";
  }
  xml += u"</DeviceList>";
  *pstrXMLOut = plat::bstrAlloc(xml);
}

void GetNamespaceList(BSTR* pstrXMLOut) {
  std::u16string xml = u"<NamespaceList>";
  for (const char16_t* path : kNamespacePaths) {
    xml += u"         <Namespace>";
    xml += kNamespaceBase;
    xml += path;
    xml += u"</Namespace>";
  }
  xml += u"       </NamespaceList>";
  *pstrXMLOut = plat::bstrAlloc(xml);
}

DWORD GetSchema(BSTR strXMLIn, BSTR* pstrXMLOut) {
  const std::u16string_view wanted = plat::bstrView(strXMLIn);
  for (std::size_t i = 0; i < std::size(kNamespacePaths); ++i) {
    if (wanted == std::u16string(kNamespaceBase) + kNamespacePaths[i]) {
      if (CPLXBaseLLD::GetXMLfromResources(LLDModuleHandle(), pstrXMLOut, kSchemaResources[i])) return 0;
      return LLD_ERR_FAILURE;
    }
  }
  return LLD_ERR_INVALID_PARAMETER;
}

std::u16string OnlineEventName(const std::u16string& devicePath) {
  const std::u16string upper = ToUpperCopy(devicePath);
  const std::size_t vid = upper.find(u"VID_");
  if (vid == std::u16string::npos) return {};
  const std::size_t guid = upper.find(u"#{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}");
  if (guid == std::u16string::npos || guid < vid) return {};
  std::u16string middle = upper.substr(vid, guid - vid);
  ReplaceChar(middle, u'&', u'_');
  return u"Global\\PLX_" + middle + u"_ON";
}

bool IsScannerOnline(const std::u16string& devicePath) {
  const std::u16string name = OnlineEventName(devicePath);
  if (name.empty()) return false;
  plat::Event online = plat::Event::open(name);
  if (!online) return false;
  // The event is manual-reset: a zero wait only tests it.
  const bool set = plat::wait(online, 0).status == plat::WaitStatus::Signalled;
  online.close();
  return set;
}

namespace {

// The library's start-up when it is loaded: the list exists and the search path is set.
struct LibraryStart {
  LibraryStart() {
    // The log holder and the diagnostics state first, so that they outlive the list's
    // teardown, which stops diagnostics.
    GetModuleLogHolder();
    DiagnosticsModuleLock();
    Holder();
    ApiLog();
    // This record lies inside the library: its address is the library's instance handle.
    SetModuleInstance(this);
    InitModulePaths(u"Merrowind2010");
  }
};
const LibraryStart g_start;

}  // namespace
