// The process-wide list of opened scanner objects behind the exports, the per-handle
// in-use mark, open and close of handles, and the handle-less queries (device list,
// namespaces, schemas).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/LogClient.h"
#include "platform/os/base/Types.h"

class CScannerLLD;

// The export layer's logging object ("FL5180 LLD API").
class CLLDApiLog : public CLogClient {
 public:
  CLLDApiLog() { SetLogObject2(GetModuleLogHolder()); }
  const char16_t* LogFeatureLiteral() const override { return u"FL5180 LLD API"; }
};
CLLDApiLog& ApiLog();

// Marks the handle's entry in use and hands out its object: 0, 0x8003 (null or not
// listed) or 0x8008 (another call is using it).
DWORD LockScannerClass(const void* pvDevHandle, CScannerLLD** ppLLD);
// Clears the mark: 0 or 0x8003.
DWORD UnlockScannerClass(CScannerLLD* pLLD);

DWORD OpenDevice(BSTR strDevicePath, std::size_t* pstSizeOut, CScannerLLD** ppLLD, void* pOut);
DWORD CloseDevice(CScannerLLD** ppLLD);
void CloseAllDevices();

void BuildDeviceListXML(BSTR* pstrXMLOut);
void GetNamespaceList(BSTR* pstrXMLOut);
DWORD GetSchema(BSTR strXMLIn, BSTR* pstrXMLOut);

bool EnumerateScanners(std::vector<std::u16string>& paths);
bool IsScannerOnline(const std::u16string& devicePath);
// The device-online event's name for a path ("" when the path has none).
std::u16string OnlineEventName(const std::u16string& devicePath);
