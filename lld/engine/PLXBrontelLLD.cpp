// The engine-family scanner object: open, lock, unlock and close with the per-device
// semaphore, the cross-driver lock and the buttons thread, status, and the engine
// class's version of the cross-driver lock.
#include "lld/engine/PLXBrontelLLD.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>

#include "common/FuncTrace.h"
#include "common/PanelServices.h"
#include "common/Utilities.h"
#include "lld/protocol/CommandBlocks.h"
#include "lld/settings/DeviceDataCache.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"

std::atomic<bool> g_bOldLLDEventHeld{false};

namespace {

// The devices (by path) whose engine this process has cancelled a leftover scan of.
struct SettledDevices {
  std::mutex lock;
  std::set<std::u16string> paths;
};
SettledDevices& Settled() {
  static SettledDevices settled;
  return settled;
}

// Inquiry byte 149: bits 0x01 and 0x04 tell that the engine switches itself off.
static_assert(offsetof(BrontelInq, AbilityEx9) == 149);

// Characters of a fixed field up to its first zero byte, widened.
std::u16string FieldText(const char* field, std::size_t size) {
  std::u16string out;
  for (std::size_t i = 0; i < size && field[i] != 0; ++i) out += static_cast<char16_t>(static_cast<BYTE>(field[i]));
  return out;
}

}  // namespace

CPLXBrontelLLD::CPLXBrontelLLD(const std::u16string& devicePath) : CPLXBaseLLD(devicePath) {
  SetLogObject2(GetModuleLogHolder());
}

CPLXBrontelLLD::~CPLXBrontelLLD() {
  if (m_ulStatus != LLD_STATUS_CLOSED) CloseScanner();
}

std::u16string CPLXBrontelLLD::GetLastErrorString(DWORD code) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"GetLastErrorString"));
  if (CFuncTrace* detail = DetailTrace(*this, trace)) detail->Trace(u"ErrorCode = 0x%X", code);
  return CBrontelInterface::GetErrorText(code);
}

bool CPLXBrontelLLD::ReadImageData(BYTE* buffer, DWORD requested, DWORD* delivered) {
  m_bEndOfPage = false;
  DWORD width = 0;
  DWORD length = 0;
  DWORD pageValue = 0;
  const bool ok =
      m_BrontelScanner.ReadImageData(buffer, requested, delivered, &m_bEndOfPage, &width, &length, &pageValue);
  SignalWakeupTransaction();
  return ok;
}

ULONG CPLXBrontelLLD::GetStatus() {
  // While locked the engine is asked whether it is ready; the answer is not stored.
  if (m_ulStatus != LLD_STATUS_LOCKED) return m_ulStatus;
  m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
  if (m_BrontelScanner.TestUnitReady()) return LLD_STATUS_LOCKED;
  const DWORD err = m_BrontelScanner.GetLastError();
  if (err == 7) return LLD_STATUS_LOCKED;
  if (err == LLD_ERR_LAMP_WARMING_UP) return LLD_STATUS_WARMING_UP;
  return LLD_STATUS_OPEN;
}

DWORD CPLXBrontelLLD::OpenScanner() {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"OpenScanner"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  m_scan.reset();
  if (m_ulStatus != LLD_STATUS_CLOSED) {
    ErrorLine(u"OpenScanner failed because scanner is already open");
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  result = CreateNamedSemaphore(m_strObjectPrefix);
  if (result != 0) return result;

  // Holding the device makes the open exclusive. A device held by another object can
  // still be opened shared when this process has its data cached: nothing then goes
  // to the device.
  bool exclusive = true;
  result = ReserveNamedSemaphore(m_dwTimeout);
  if (result == LLD_ERR_SCANNER_IN_USE) {
    if (!g_bCachedDataValid.load()) return result;
    exclusive = false;
    result = 0;
  } else if (result != 0) {
    UnLoadOldLLDSyncObject();
    return result;
  }
  if (LoadOldLLDSyncObject()) {
    UnlockOldLLDSyncObject();
    if (exclusive && !LockOldLLDSyncObject(m_dwTimeout)) {
      ReleaseNamedSemaphore();
      if (!g_bCachedDataValid.load()) {
        ErrorLine(u"OpenScanner failed to reserve the OldLLDNamedMutex");
        CloseNamedSemaphore();
        UnLoadOldLLDSyncObject();
        return result = LLD_ERR_SCANNER_IN_USE;
      }
      exclusive = false;
    }
  }

  if (!m_buttons.CreateEvents()) result = LLD_ERR_OUT_OF_MEMORY;
  m_ScannerDevice.SetUniqueName(m_strDevicePath);
  if (result == 0) {
    // Shared: the engine is not tested or asked; the cached identity stands in.
    const BrontelInq cachedInquiry = exclusive ? BrontelInq{} : CachedInquiry();
    if (!m_ScannerDevice.Open(exclusive)) {
      ErrorLine(u"OpenScanner failed because m_ScannerDevice.Open() failed");
      result = LLD_ERR_CANNOT_CONNECT;
    } else if (!m_BrontelScanner.SetDevice(&m_ScannerDevice, exclusive ? nullptr : &cachedInquiry,
                                           exclusive ? m_dwOpenTimeout : 0)) {
      ErrorLine(u"OpenScanner failed because m_BrontelScanner.SetDevice() failed");
      result = LLD_ERR_CANNOT_CONNECT;
    } else {
      result = GetScannerCfg(exclusive);
      if (result != 0)
        ErrorLine(u"OpenScanner failed because GetScannerCfg() failed with error %d", static_cast<int>(result));
      if (result == 0 && exclusive) CancelLeftoverScan();
    }
  }
  // An open does not keep the device.
  if (exclusive) {
    ReleaseNamedSemaphore();
    UnlockOldLLDSyncObject();
  }

  if (result == 0) {
    OpenNamedEvent(m_strObjectPrefix + u"WakeupTransaction");
    SignalWakeupTransaction();
    m_ulStatus = LLD_STATUS_OPEN;
    return result;
  }
  if (m_ScannerDevice.IsOpen()) m_ScannerDevice.Close();
  CloseNamedSemaphore();
  UnLoadOldLLDSyncObject();
  m_buttons.CloseEvents();
  return result;
}

// A process that ended in the middle of a job (the service killed) leaves the engine
// with its page still running, and the engine refuses the next job's window while it
// runs (a command sequence error, "Bad Parameter"). A driver freshly loaded cannot know:
// the first exclusive open of the device in this process cancels what may still run, as
// the ended process's unlock would have (RELEASE UNIT with control 1). Nobody holds the
// scanner during an exclusive open, so no live job is touched. A failure is logged and
// the next exclusive open tries again.
void CPLXBrontelLLD::CancelLeftoverScan() {
  SettledDevices& settled = Settled();
  {
    std::lock_guard guard(settled.lock);
    if (settled.paths.count(m_strDevicePath)) return;
  }
  m_BrontelScanner.SetCommandTimeout(m_dwReleaseTimeout);
  const bool released = m_BrontelScanner.ReleaseUnit(1);
  m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
  if (!released) {
    ErrorLine(u"OpenScanner could not cancel a scan left running: ReleaseUnit(1) failed with %d",
              static_cast<int>(m_BrontelScanner.GetLastError()));
    return;
  }
  std::lock_guard guard(settled.lock);
  settled.paths.insert(m_strDevicePath);
}

DWORD CPLXBrontelLLD::GetScannerCfg(bool exclusive) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"GetScannerCfg"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  BrontelInq inquiry{};
  BrontelNVMData nvm{};
  if (exclusive) {
    m_BrontelScanner.SetCommandTimeout(m_dwShortTimeout);
    if (!m_BrontelScanner.Inquiry(&inquiry) && inquiry.ProductQualifier != 6) {
      ErrorLine(u"GetScannerCfg failed because BrontelInq.ProductQualifier=%d",
                static_cast<int>(inquiry.ProductQualifier));
      return result = m_BrontelScanner.GetLastError();
    }
    // Only a record read whole goes into the description and the process's cache.
    if (!m_BrontelScanner.ReadNVRAM(&nvm)) {
      ErrorLine(u"GetScannerCfg failed because BrontelNVMData.BornDay=%d", static_cast<int>(nvm.BornDay));
      return result = m_BrontelScanner.GetLastError();
    }
    m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
    CorrectPowerTimes(inquiry, nvm);
  } else {
    inquiry = CachedInquiry();
    nvm = CachedNVMData();
  }

  m_Settings.m_bCanUpdateFirmware = IsFirmwareUpdatable();
  if (!m_Settings.Init(inquiry, nvm, m_strTWAINDSVersion, m_strDriverVersion, this)) {
    ErrorLine(u"GetScannerCfg failed because Init() failed");
    return result = LLD_ERR_FAILURE;
  }
  m_Settings.m_dwLineGranularity = m_dwLineGranularity;
  m_strSerialNumber = FieldText(nvm.SN, sizeof(nvm.SN));
  m_strFirmwareVersion = FieldText(inquiry.ProductReversion, sizeof(inquiry.ProductReversion));
  return result;
}

void CPLXBrontelLLD::CorrectPowerTimes(const BrontelInq& inquiry, BrontelNVMData& nvm) {
  const BYTE found = GetPowerTimeoutLimits(FieldText(inquiry.ProductReversion, sizeof(inquiry.ProductReversion)));
  const bool sleepRange = (found & 2) != 0;
  const bool offRange = (found & 1) != 0;
  // A sleep time outside the range is set to the nearest limit.
  if (sleepRange) {
    const WORD sleep = nvm.PowerSavingTime;
    WORD target = sleep;
    if (sleep > g_wSleepTimeoutMax.load()) {
      target = g_wSleepTimeoutMax.load();
    } else if (sleep < g_wSleepTimeoutMin.load()) {
      target = g_wSleepTimeoutMin.load();
    }
    if (target != sleep && SendPowerSavingTime(target)) nvm.PowerSavingTime = target;
  }
  if (!IsPowerOffSupported(inquiry)) return;
  const WORD off = nvm.PowerOffTime;
  if (IsPowerOffDisabled()) {
    if (off != 0 && SendPowerOffTime(0)) nvm.PowerOffTime = 0;
    return;
  }
  if (!offRange) return;
  WORD target = std::clamp(off, g_wOffTimeoutMin.load(), std::max(g_wOffTimeoutMin.load(), g_wOffTimeoutMax.load()));
  // The scanner goes to sleep before it switches itself off.
  if (target != 0 && sleepRange && target < nvm.PowerSavingTime) target = nvm.PowerSavingTime;
  if (target != off && SendPowerOffTime(target)) nvm.PowerOffTime = target;
}

bool CPLXBrontelLLD::SendPowerSavingTime(WORD minutes) {
  m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
  return m_BrontelScanner.SendPowerSavingTime(minutes);
}

bool CPLXBrontelLLD::SendPowerOffTime(WORD minutes) {
  m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
  return m_BrontelScanner.SendPowerOffTime(minutes);
}

bool CPLXBrontelLLD::IsPowerOffSupported(const BrontelInq& inquiry) {
  return (inquiry.AbilityEx9 & brontel_cdb::ability::PowerOffTime) == brontel_cdb::ability::PowerOffTime;
}

void CPLXBrontelLLD::OnApplyNvData(MSXML6StoreBSTR* /*supported*/) {}

DWORD CPLXBrontelLLD::LockScanner(const void* pIn, std::size_t stSizeIn) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"LockScanner"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (m_ulStatus != LLD_STATUS_OPEN) {
    ErrorLine(u"LockScanner failed because m_ulStatus=%d", static_cast<int>(m_ulStatus));
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  if (!pIn || stSizeIn < 4) return result = LLD_ERR_INVALID_PARAMETER;
  DWORD wait = 0;
  std::memcpy(&wait, pIn, 4);
  result = ReserveNamedSemaphore(wait);
  if (result != 0) return result;
  if (LoadOldLLDSyncObject()) {
    UnlockOldLLDSyncObject();
    if (!LockOldLLDSyncObject(wait)) {
      ErrorLine(u"LockScanner failed because reserving LockOldLLDSyncObject() failed");
      ReleaseNamedSemaphore();
      return result = LLD_ERR_SCANNER_IN_USE;
    }
  }
  if (HasButtons()) {
    result = m_buttons.Start();
    if (result != 0) {
      ReleaseNamedSemaphore();
      UnlockOldLLDSyncObject();
      return result;
    }
  }
  m_preparation.ForgetWindow();
  m_ulJobPages = 0;
  m_ulScanState = READ_BOUNDARY_JOB_END;
  m_ulStatus = LLD_STATUS_LOCKED;
  return result;
}

DWORD CPLXBrontelLLD::UnlockScanner() {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"UnlockScanner"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (m_ulStatus < LLD_STATUS_LOCKED) {
    ErrorLine(u"UnlockScanner failed because is not locked");
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  CancelOperation();
  if (HasButtons()) result = m_buttons.Stop(true);
  ReleaseNamedSemaphore();
  UnlockOldLLDSyncObject();
  m_ulStatus = LLD_STATUS_OPEN;
  return result;
}

DWORD CPLXBrontelLLD::CloseScanner() {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CloseScanner"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (m_ulStatus == LLD_STATUS_CLOSED) {
    ErrorLine(u"CloseScanner failed because scanner is not open");
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  if (m_ulStatus >= LLD_STATUS_LOCKED) UnlockScanner();
  // A thread still known here (a failed lock leaves none) is asked to end first.
  if (m_buttons.HasThread()) m_buttons.Stop(false);
  if (m_ScannerDevice.IsOpen()) m_ScannerDevice.Close();
  m_buttons.CloseEvents();
  CloseNamedSemaphore();
  UnLoadOldLLDSyncObject();
  m_ulStatus = LLD_STATUS_CLOSED;
  return result;
}

DWORD CPLXBrontelLLD::MediaCheck(BYTE* status, BYTE checkType) {
  return m_BrontelScanner.MediaCheck(status, checkType) ? 0 : m_BrontelScanner.GetLastError();
}

bool CPLXBrontelLLD::LoadOldLLDSyncObject() {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"LoadOldLLDSyncObject"));
  if (m_hOldLLDEvent) return true;
  std::u16string name = m_strCtrlMutexSuffix;
  for (char16_t c : m_strDevicePath) {
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) name += c;
  }
  // A local-namespace object of this session; open to every account (the stand-in
  // has no access lists).
  m_hOldLLDEvent = plat::Event::create(false, true, name);
  if (!m_hOldLLDEvent && plat::lastError() == win_error::AccessDenied) m_hOldLLDEvent = plat::Event::open(name);
  return m_hOldLLDEvent.valid();
}

bool CPLXBrontelLLD::UnLoadOldLLDSyncObject() {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"UnLoadOldLLDSyncObject"));
  m_hOldLLDEvent.close();
  return true;
}

bool CPLXBrontelLLD::LockOldLLDSyncObject(DWORD waitMilliseconds) {
  if (!m_hOldLLDEvent) return false;
  if (WaitWithMessagePump(m_hOldLLDEvent, waitMilliseconds) == plat::WaitObject0) {
    g_bOldLLDEventHeld = true;
    return true;
  }
  return false;
}

bool CPLXBrontelLLD::UnlockOldLLDSyncObject() {
  if (!m_hOldLLDEvent || !g_bOldLLDEventHeld.load()) return false;
  g_bOldLLDEventHeld = false;
  m_hOldLLDEvent.set();
  return true;
}
