// The FL5180 scanner class and its cross-driver lock.
#include "lld/engine/ScannerLLD.h"

#include <cstdint>
#include <cstring>

#include "common/FuncTrace.h"
#include "common/Utilities.h"
#include "lld/protocol/EngineRecords.h"
#include "platform/os/base/LastError.h"

CScannerLLD::CScannerLLD(const std::u16string& devicePath) : CPLXBrontelLLD(devicePath) {
  SetLogObject2(GetModuleLogHolder());
  m_strObjectPrefix = u"Global\\FL5180LLD_";
  m_strCtrlMutexSuffix = u"_CtrlMutex";
  m_Settings.m_strProductName = kProductName;
  m_Settings.m_strVendorName = kVendorName;
  m_Settings.m_strModel = kModel;
  m_Settings.m_dwProductID = kProductID;
  m_Settings.m_dwVendorID = kVendorID;
  m_Settings.m_dwOverScanWidth = kOverScanWidth;
  m_Settings.m_dwOverScanTop = kOverScanTop;
  m_Settings.m_dwOverScanBottom = kOverScanBottom;
  m_Settings.m_byVSPLength = kVSPLength;
  m_Settings.m_wHalftoneNum = kHalftoneNum;
  g_dwSupportedSettingsResource = 110;
  g_dwMetaDataTemplateResource = 120;
  g_dwMasterFirmwareResource = 129;
  g_dwSlaveFirmwareResource = 0;
  m_dwTimeout = 30000;
  m_dwReleaseTimeout = 30000;
  m_bWindow71 = true;
  m_bWindow66 = false;
  m_bLineInterleavedDuplex = false;
  m_bSideOrderInfo = false;
  m_dwLineGranularity = 16;
  m_dwOpenTimeout = 20000;
}

CScannerLLD::~CScannerLLD() {
  // Close while this class's lock operations still run, so the mutex is given back.
  if (m_ulStatus != LLD_STATUS_CLOSED) CloseScanner();
}

DWORD CScannerLLD::OpenScanner() { return CPLXBrontelLLD::OpenScanner(); }

DWORD CScannerLLD::MediaCheck(BYTE* status, BYTE checkType) {
  AccessoriesStatus accessories{};
  if (!m_BrontelScanner.ReadAccessoriesStatus(&accessories)) return m_BrontelScanner.GetLastError();
  if (accessories.EOPStatus == 0) return 75;  // the ADF cable is not plugged in
  return CPLXBrontelLLD::MediaCheck(status, checkType);
}

bool CScannerLLD::SendPowerSavingTime(WORD minutes) {
  m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
  BrontelNVMData record{};
  if (!m_BrontelScanner.ReadNVRAM(&record)) return false;
  const WORD stored = record.PowerSavingTime;
  record.PowerSavingTime = minutes;
  if (!m_BrontelScanner.SendNVRAM(&record, 0)) return false;
  // The engine's running value follows. When it refuses the time, the record gets
  // its old time back, so the device keeps the time the driver reports; the
  // refusal stays the last error.
  if (m_BrontelScanner.SendPowerSavingTime(minutes)) return true;
  const DWORD refusal = m_BrontelScanner.GetLastError();
  record.PowerSavingTime = stored;
  m_BrontelScanner.SendNVRAM(&record, 0);
  m_BrontelScanner.SetLastError(refusal);
  return false;
}

std::u16string CScannerLLD::CtrlMutexName(const std::u16string& devicePath, const std::u16string& suffix) {
  return u"Global\\" + (devicePath.size() > 4 ? devicePath.substr(4) : std::u16string()) + suffix;
}

bool CScannerLLD::LoadOldLLDSyncObject() {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"LoadOldLLDSyncObject"));
  if (!CPLXBrontelLLD::LoadOldLLDSyncObject()) return false;
  if (m_hOldLLDMutex) return true;
  const std::u16string name = CtrlMutexName(m_strDevicePath, m_strCtrlMutexSuffix);
  // Created or opened, never owned at creation; open to every account (the stand-in
  // has no access lists), as the device-core library's processes must share it.
  m_hOldLLDMutex = plat::Mutex::create(false, name);
  if (!m_hOldLLDMutex && plat::lastError() == win_error::AccessDenied) m_hOldLLDMutex = plat::Mutex::open(name);
  if (!m_hOldLLDMutex) {
    CPLXBrontelLLD::UnLoadOldLLDSyncObject();
    return false;
  }
  return true;
}

bool CScannerLLD::UnLoadOldLLDSyncObject() {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"UnLoadOldLLDSyncObject"));
  // A held mutex is given back before its handle goes.
  if (m_hOldLLDMutex && m_bOldLLDMutexHeld) m_hOldLLDMutex.release();
  m_bOldLLDMutexHeld = false;
  m_hOldLLDMutex.close();
  return CPLXBrontelLLD::UnLoadOldLLDSyncObject();
}

bool CScannerLLD::LockOldLLDSyncObject(DWORD waitMilliseconds) {
  if (!m_hOldLLDMutex) return false;
  if (m_bOldLLDMutexHeld) return true;
  // A mutex its holder left without releasing counts as taken: the wait owns it.
  const DWORD waited = WaitWithMessagePump(m_hOldLLDMutex, waitMilliseconds);
  if (waited == plat::WaitObject0 || waited == plat::WaitAbandoned0) {
    m_bOldLLDMutexHeld = true;
    return true;
  }
  if (m_hOldLLDEvent && g_bOldLLDEventHeld.load()) {
    g_bOldLLDEventHeld = false;
    m_hOldLLDEvent.set();
  }
  return false;
}

bool CScannerLLD::UnlockOldLLDSyncObject() {
  if (m_hOldLLDMutex && m_bOldLLDMutexHeld) {
    m_hOldLLDMutex.release();
    m_bOldLLDMutexHeld = false;
    return true;
  }
  return false;
}

bool CScannerLLD::CheckFirmwareID(const BYTE* /*master*/, DWORD /*masterSize*/, const BYTE* /*slave*/,
                                  DWORD /*slaveSize*/) {
  return false;
}

DWORD CScannerLLD::MakeFirmwareDescriptor(const BYTE* image, DWORD size, BYTE* descriptor, DWORD* descriptorSize) {
  if (!image || !descriptor || !descriptorSize || *descriptorSize < 10) return 15;
  std::uint32_t sum = 0;
  for (DWORD i = 0; i < size; ++i) sum += image[i];
  const BYTE record[4] = {static_cast<BYTE>(sum), static_cast<BYTE>(sum >> 8), static_cast<BYTE>(sum >> 16),
                          static_cast<BYTE>(sum >> 24)};
  std::memcpy(descriptor, record, sizeof record);
  *descriptorSize = sizeof record;
  return 0;
}
