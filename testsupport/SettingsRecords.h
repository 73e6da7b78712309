// What a settings model is built from in tests: the scanner's names and ids, and an
// inquiry and an NVRAM record of a Feedlark 5180 with its counters, dates, serial number
// and power times.
#pragma once

#include <cstring>

#include "lld/protocol/EngineRecords.h"
#include "lld/settings/DeviceDataCache.h"
#include "lld/settings/PLXScannerSettingsBase.h"

namespace lldtest {

inline BrontelInq TestInquiry() {
  BrontelInq inquiry = {};
  inquiry.ProductQualifier = 6;
  std::memcpy(inquiry.ProductReversion, "1.23", 4);
  inquiry.ADFMaxWidth = 2550;
  inquiry.HalftoneNum = 4;
  inquiry.ASICShadingTableType = 0x80;
  return inquiry;
}

inline BrontelNVMData TestNVM() {
  BrontelNVMData nvm = {};
  nvm.PadScanCount = 11;
  nvm.ADFSingleModeScanCount = 22;
  nvm.ADFDuplexModeScanCount = 33;
  nvm.FlatbedScanCount = 44;
  nvm.RollerCount = 55;
  nvm.MultifeedCount = 66;
  nvm.JamCount = 77;
  nvm.BornYear = 2011;
  nvm.BornMonth = 3;
  nvm.BornDay = 9;
  nvm.FirstScanYear = 2012;
  nvm.FirstScanMonth = 10;
  nvm.FirstScanDay = 1;
  std::memcpy(nvm.SN, "FL5180ABC0001\0ZZZ", 17);
  nvm.PowerSavingTime = 20;
  nvm.PowerOffTime = 120;
  return nvm;
}

// The scanner's names and ids on a settings model, and the power times' limits the
// driver reads from the description.
inline void PrepareSettings(CPLXScannerSettingsBase& settings) {
  settings.m_strProductName = u"Orbek Feedlark 5180";
  settings.m_strVendorName = u"Orbek Incorporated";
  settings.m_strModel = u"FL5180";
  settings.m_dwProductID = 0x5A17;
  settings.m_dwVendorID = 0x3E8B;
  g_wSleepTimeoutMin = 1;
  g_wSleepTimeoutMax = 240;
  g_wSleepTimeoutDefault = 15;
  g_wOffTimeoutMin = 0;
  g_wOffTimeoutMax = 4320;
  g_wOffTimeoutDefault = 0;
}

}  // namespace lldtest
