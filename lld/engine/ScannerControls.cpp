// The scanner object's control codes: the dispatch with the reopen after a removal and
// the WakeupTransaction event, the information and settings strings, settings changes
// with the power times they send, hardware reset, cancel, session-state changes,
// counter resets, the device controls (load, eject, lamp) and firmware writing.
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/FuncTrace.h"
#include "common/MSXML6StoreBSTR.h"
#include "common/Utilities.h"
#include "lld/engine/PLXBrontelLLD.h"
#include "lld/settings/DeviceDataCache.h"
#include "lld/settings/ModuleResources.h"
#include "platform/os/base/Text.h"

namespace {

// Counters of the NVRAM record by the names of the information XML.
struct CounterField {
  // Compared with the name of the node that the caller's path selects in the information XML.
  const char16_t* name;
  // Byte position in the record at which ResetScannerCounter overwrites four bytes.
  std::size_t offset;
};
// The names have to match the elements that GetScannerInfoString writes, because
// ResetScannerCounter searches that text for them.
constexpr CounterField kCounters[] = {
    {u"PadScanCount", offsetof(BrontelNVMData, PadScanCount)},
    {u"ADFSimplexCount", offsetof(BrontelNVMData, ADFSingleModeScanCount)},
    {u"ADFDuplexCount", offsetof(BrontelNVMData, ADFDuplexModeScanCount)},
    {u"FlatbedScanCount", offsetof(BrontelNVMData, FlatbedScanCount)},
    {u"RollerScanCount", offsetof(BrontelNVMData, RollerCount)},
    {u"ADFMultifeedCount", offsetof(BrontelNVMData, MultifeedCount)},
    {u"ADFJamCount", offsetof(BrontelNVMData, JamCount)},
};
// Pins the record's layout: a shifted field would make a counter reset overwrite its neighbours.
// 73 and 81 are not multiples of 4, which is why the counters are written with memcpy.
static_assert(offsetof(BrontelNVMData, RollerCount) == 73 && offsetof(BrontelNVMData, JamCount) == 81);

std::u16string Dec(long long value) { return plat::toUtf16(std::to_string(value)); }

// Replaces the whole cached record under its lock; the record passed in must be in host order,
// since the information string and the comparisons use it as it stands.
void StoreCachedNVMData(const BrontelNVMData& record) {
  std::lock_guard lock(g_CachedDataLock);
  g_CachedNVMData = record;
}

// Keeps the low 32 bits, enough for a %X in a trace line; the result must not be turned back into
// a pointer on a 64-bit build.
unsigned PointerText(const void* p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)); }

// The arguments of a control code as its handler takes them.
struct ControlCall {
  // The first four fields are the caller's arguments, passed on unchecked; each handler tests what
  // it needs.
  BSTR xmlIn;
  BSTR* xmlOut;
  const void* in;
  std::size_t inSize;
  void* out = nullptr;  // the caller's buffer, for the codes with no rule of their own
  std::size_t* outSize = nullptr;
  DWORD answer = 0;  // the 4-byte answer of a FourByteAnswer code
};

// What a code needs of its arguments before its handler runs.
enum class ArgumentRule {
  None,            // the handler checks what it uses
  FourByteAnswer,  // an output buffer of at least 4 bytes (else 0x8005); it receives the answer
};

// A control code of this object: its argument rule, its handler, and whether it signals
// the WakeupTransaction event afterwards (whatever its result).
struct ControlCodeRow {
  DWORD code;
  ArgumentRule rule;
  bool wakesUp;
  // A plain function pointer, so the lambdas in the table cannot capture anything and take all
  // they need from the two arguments.
  DWORD (*handler)(CPLXBrontelLLD& scanner, ControlCall& call);
};

// Short names for the rows below.
using S = CPLXBrontelLLD;
using C = ControlCall;
constexpr ArgumentRule kNone = ArgumentRule::None;
constexpr ArgumentRule kFourBytes = ArgumentRule::FourByteAnswer;

// A code missing from this table goes to CPLXBaseLLD. The lookup takes the first match, so a
// second row for the same code would have no effect. A kFourBytes handler must put its result in
// c.answer, as c.out is null for it.
constexpr ControlCodeRow kControlCodes[] = {
    {LLD_CC_LOCK_SCANNER, kNone, false, [](S& s, C& c) { return s.LockScanner(c.in, c.inSize); }},
    {LLD_CC_UNLOCK_SCANNER, kNone, false, [](S& s, C&) { return s.UnlockScanner(); }},
    {LLD_CC_GET_STATUS, kFourBytes, false,
     [](S& s, C& c) {
       // GetStatus returns the status itself rather than a result code, so it becomes the answer
       // and the call reports success.
       c.answer = s.GetStatus();
       return DWORD{0};
     }},
    {LLD_CC_GET_INFO, kNone, true, [](S& s, C& c) { return s.GetScannerInfoString(c.xmlOut); }},
    {LLD_CC_POLL_SENSOR, kFourBytes, true, [](S& s, C& c) { return s.PollSensor(&c.answer, c.xmlIn); }},
    {LLD_CC_GET_SUPPORTED, kNone, false, [](S& s, C& c) { return s.GetScannerSupportedString(c.xmlOut); }},
    {LLD_CC_GET_CURRENT, kNone, false, [](S& s, C& c) { return s.GetScannerCurrentString(c.xmlOut); }},
    {LLD_CC_SET_CURRENT, kNone, false, [](S& s, C& c) { return s.SetScannerCurrentString(c.xmlIn); }},
    {LLD_CC_RESET_SETTINGS, kNone, false, [](S& s, C& c) { return s.ResetCurrentSettings(c.xmlOut); }},
    {LLD_CC_RESET_HARDWARE, kNone, true, [](S& s, C&) { return s.ResetHardware(); }},
    {LLD_CC_CANCEL_OPERATION, kNone, true, [](S& s, C&) { return s.CancelOperation(); }},
    {LLD_CC_WRITE_FIRMWARE, kNone, true, [](S& s, C& c) { return s.WriteFirmware(c.in, c.inSize, c.xmlIn); }},
    {LLD_CC_POLL_BUTTON, kFourBytes, false, [](S& s, C& c) { return s.PollButton(&c.answer, c.xmlIn); }},
    {LLD_CC_GET_INDICATOR, kNone, true, [](S& s, C& c) { return s.GetIndicator(c.out, c.outSize, c.xmlIn); }},
    {LLD_CC_SET_INDICATOR, kNone, true, [](S& s, C& c) { return s.SetIndicator(c.in, c.inSize, c.xmlIn); }},
    {LLD_CC_EXEC_CONTROL, kNone, true, [](S& s, C& c) { return s.ExecControl(c.in, c.inSize, c.xmlIn); }},
    {LLD_CC_RESET_SCANNER_COUNTER, kNone, true,
     [](S& s, C& c) { return s.ResetScannerCounter(c.in, c.inSize, c.xmlIn); }},
    {LLD_CC_SESSION_STATE_CHANGED, kNone, false, [](S& s, C& c) { return s.SessionStateChanged(c.in, c.inSize); }},
    {LLD_CC_POLL_BUTTONS, kNone, false, [](S& s, C& c) { return s.PollButtons(c.xmlOut); }},
    {LLD_CC_WRITE_DEFAULT_FIRMWARE, kNone, true, [](S& s, C&) { return s.WriteDefaultFirmware(); }},
};

// The row of a code this object handles; none for the codes the base object handles.
const ControlCodeRow* FindControlCode(DWORD code) {
  // The pointer returned refers to the static table, so it stays valid after the call.
  for (const ControlCodeRow& row : kControlCodes)
    if (row.code == code) return &row;
  return nullptr;
}

}  // namespace

// Reopens the device file if needed, finds the row for the code, checks the arguments by the row's
// rule, runs the handler and then signals the event if the row asks for it. Codes without a row
// leave early for the base object and skip the last steps.
DWORD CPLXBrontelLLD::DoControlCode(DWORD dwControlCode, BSTR strXMLIn, BSTR* pstrXMLOut, const void* pIn,
                                    std::size_t stSizeIn, void* pOut, std::size_t* pstSizeOut) {
  DWORD result = LLD_ERR_NOT_IMPLEMENTED;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"DoControlCode"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    detail->Trace(u"dwControlCode = %d", static_cast<int>(dwControlCode));

  // After a removal the device file was closed; the next device call opens it again.
  // Only a handle that holds the device drains its pipes: while this one is only
  // open, what waits in them may be another owner's.
  if ((dwControlCode & LLD_CC_DEVICE) && dwControlCode != LLD_CC_SESSION_STATE_CHANGED && !m_ScannerDevice.IsOpen() &&
      m_ulStatus != LLD_STATUS_CLOSED) {
    // The session-state code is kept out of this, as its handler is the one that closes the file
    // after a removal.
    m_ScannerDevice.Open(m_ulStatus >= LLD_STATUS_LOCKED);
  }

  const ControlCodeRow* row = FindControlCode(dwControlCode);
  if (!row)
    return result = CPLXBaseLLD::DoControlCode(dwControlCode, strXMLIn, pstrXMLOut, pIn, stSizeIn, pOut, pstSizeOut);
  // out and outSize stay null at first, so a handler under the four-byte rule cannot write to the
  // caller's buffer directly.
  ControlCall call{strXMLIn, pstrXMLOut, pIn, stSizeIn};
  if (row->rule == ArgumentRule::FourByteAnswer) {
    // The answer goes into the caller's 4 bytes, and counts only when the code succeeded.
    if (!pstSizeOut || !pOut || *pstSizeOut < 4) {
      // Assigned rather than returned, so that the event below is still signalled for a row that
      // wants it, even though the handler did not run.
      result = LLD_ERR_INVALID_PARAMETER;
    } else {
      result = row->handler(*this, call);
      // The bytes are copied even after a failure, but the size is then set to 0 to tell the
      // caller not to use them.
      std::memcpy(pOut, &call.answer, 4);
      *pstSizeOut = result == 0 ? 4 : 0;
    }
  } else {
    call.out = pOut;
    call.outSize = pstSizeOut;
    result = row->handler(*this, call);
  }
  if (row->wakesUp) SignalWakeupTransaction();
  return result;
}

// Reads the device's NVRAM record when the scanner can be locked, otherwise uses the cached one,
// and writes it with the settings' names and versions as XML. The caller receives a new BSTR, or
// null together with an error code.
DWORD CPLXBrontelLLD::GetScannerInfoString(BSTR* pstrOut) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"GetScannerInfoString"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  *pstrOut = nullptr;
  if (m_ulStatus == LLD_STATUS_CLOSED) {
    ErrorLine(u"GetScannerInfoString failed because m_ulStatus is %d", static_cast<int>(m_ulStatus));
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  bool temporaryLock = false;
  if (m_ulStatus == LLD_STATUS_OPEN) {
    // A wait of 0 is passed and a failed lock is not an error: the status then stays short of
    // locked and the cached record is used.
    const DWORD noWait = 0;
    // Remembers that this call took the lock, so that a lock the caller already held is not
    // released below.
    temporaryLock = LockScanner(&noWait, sizeof noWait) == 0;
  }
  BrontelNVMData nvm{};
  // Cleared before the attempt, because ResetScannerCounter reads the flag afterwards and must not
  // mistake an earlier read for this one.
  m_bNVMReadWhole = false;
  if (m_ulStatus == LLD_STATUS_LOCKED) {
    m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
    // Only a record read whole replaces the cached one; a partly read record is no
    // answer at all.
    if (m_BrontelScanner.ReadNVRAM(&nvm)) {
      StoreCachedNVMData(nvm);
      m_bNVMReadWhole = true;
    } else {
      if (temporaryLock) UnlockScanner();
      ErrorLine(u"GetScannerCfg failed because BrontelNVMData.BornDay=%d", static_cast<int>(nvm.BornDay));
      return result = m_BrontelScanner.GetLastError();
    }
  } else {
    // Held elsewhere, warming up or transferring: what this process last read.
    nvm = CachedNVMData();
  }
  // The record is in a local copy by now, so the text is built without holding the device.
  if (temporaryLock) UnlockScanner();

  const BrontelInq inquiry = CachedInquiry();
  // Names and versions stand in CDATA sections, so characters such as & or < in them do not break
  // the XML that ResetScannerCounter parses again.
  std::u16string x = u"<PLXScanner>\r\n\t<ProductName><![CDATA[";
  x += m_Settings.m_strProductName;
  x += u"]]></ProductName>\r\n\t<VendorName><![CDATA[";
  x += m_Settings.m_strVendorName;
  x += u"]]></VendorName>\r\n\t<ModelID><![CDATA[";
  // Pads to at least four hexadecimal digits: 0x4A7 is written as 04A7.
  x += FormatStringC(u"%.4X", m_Settings.m_dwProductID);
  x += u"]]></ModelID>\r\n\t<VendorID><![CDATA[";
  x += FormatStringC(u"%.4X", m_Settings.m_dwVendorID);
  x += u"]]></VendorID>\r\n\t<ScannerModel><![CDATA[";
  x += m_Settings.m_strModel;
  x += u"]]></ScannerModel>\r\n\t<SerialNumber><![CDATA[";
  x += m_strSerialNumber;
  x += u"]]></SerialNumber>\r\n\t<FirmwareVersion><![CDATA[";
  x += m_strFirmwareVersion;
  x += u"]]></FirmwareVersion>\r\n\t<DriverVersion><![CDATA[";
  x += m_strDriverVersion;
  x += u"]]></DriverVersion>\r\n\t<TWAINDSVersion><![CDATA[";
  x += m_strTWAINDSVersion;
  x += u"]]></TWAINDSVersion>\r\n\t<DateOfManufacture><![CDATA[";
  // Year, month and day are zero-padded and separated by blanks, so month 3 is written as 03.
  x += FormatStringC(u"%4.4d %2.2d %2.2d", static_cast<int>(nvm.BornYear), static_cast<int>(nvm.BornMonth),
                     static_cast<int>(nvm.BornDay));
  x += u"]]></DateOfManufacture>\r\n\t<DateOfFirstScan><![CDATA[";
  x += FormatStringC(u"%4.4d %2.2d %2.2d", static_cast<int>(nvm.FirstScanYear), static_cast<int>(nvm.FirstScanMonth),
                     static_cast<int>(nvm.FirstScanDay));
  x += u"]]></DateOfFirstScan>\r\n\t<PowerSaveTimeout>";
  x += Dec(nvm.PowerSavingTime);
  x += u"</PowerSaveTimeout>\r\n\t";
  // The element is left out altogether when the inquiry data shows no support for the power-off
  // time.
  if (IsPowerOffSupported(inquiry)) {
    x += u"<PowerOffTimeout>";
    x += Dec(nvm.PowerOffTime);
    x += u"</PowerOffTimeout>\r\n\t";
  }
  x += u"<PadScanCount>";
  // Counters are written as signed numbers, so one with its top bit set would appear negative.
  x += Dec(static_cast<int>(nvm.PadScanCount));
  x += u"</PadScanCount>\r\n\t<RollerScanCount>";
  x += Dec(static_cast<int>(nvm.RollerCount));
  x += u"</RollerScanCount>\r\n\t<ADFSimplexCount>";
  x += Dec(static_cast<int>(nvm.ADFSingleModeScanCount));
  x += u"</ADFSimplexCount>\r\n\t<ADFDuplexCount>";
  x += Dec(static_cast<int>(nvm.ADFDuplexModeScanCount));
  x += u"</ADFDuplexCount>\r\n\t<ADFMultifeedCount>";
  x += Dec(static_cast<int>(nvm.MultifeedCount));
  x += u"</ADFMultifeedCount>\r\n\t<ADFJamCount>";
  x += Dec(static_cast<int>(nvm.JamCount));
  x += u"</ADFJamCount>\r\n\t<FlatbedScanCount>";
  x += Dec(static_cast<int>(nvm.FlatbedScanCount));
  x += u"</FlatbedScanCount>\r\n\t<CanUpdateFirmware>";
  x += m_Settings.m_bCanUpdateFirmware ? u"1" : u"0";
  x += u"</CanUpdateFirmware>\r\n\t<DefaultFirmwareVersion>";
  x += m_Settings.GetDefaultFirmwareVersion();
  x += u"</DefaultFirmwareVersion>\r\n</PLXScanner>\r\n";
  *pstrOut = plat::bstrAlloc(x);
  if (!*pstrOut) result = LLD_ERR_OUT_OF_MEMORY;
  return result;
}

// Has no status test, since the text comes from the settings and needs no device.
DWORD CPLXBrontelLLD::GetScannerSupportedString(BSTR* pstrOut) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"GetScannerSupportedString"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  *pstrOut = m_Settings.GetSupported();
  if (!*pstrOut) {
    ErrorLine(u"GetScannerSupportedString failed because m_Settings.GetSupported failed");
    result = LLD_ERR_FAILURE;
  }
  return result;
}

// Hands out a copy, so the caller can free it without touching the settings' own string. Like the
// supported string, it is available in any status.
DWORD CPLXBrontelLLD::GetScannerCurrentString(BSTR* pstrOut) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"GetScannerCurrentString"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  *pstrOut = m_Settings.m_bstrCurrent.Copy();
  if (!*pstrOut) {
    ErrorLine(u"GetScannerCurrentString failed because m_Settings.GetCurrent failed");
    result = LLD_ERR_FAILURE;
  }
  return result;
}

// Restores the settings and returns the new current string. If only the final copy fails, an error
// is returned although the reset has already taken effect.
DWORD CPLXBrontelLLD::ResetCurrentSettings(BSTR* pstrOut) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"ResetCurrentSettings"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  *pstrOut = nullptr;
  if (m_ulStatus != LLD_STATUS_OPEN && m_ulStatus != LLD_STATUS_LOCKED) {
    ErrorLine(u"ResetCurrentSettings failed because m_ulStatus is %d", static_cast<int>(m_ulStatus));
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  if (!m_Settings.Reset()) {
    ErrorLine(u"ResetCurrentSettings failed m_Settings.Reset() failed");
    return result = LLD_ERR_FAILURE;
  }
  *pstrOut = m_Settings.m_bstrCurrent.Copy();
  if (!*pstrOut) {
    ErrorLine(u"ResetCurrentSettings failed m_Settings.GetCurrent() failed");
    result = LLD_ERR_FAILURE;
  }
  return result;
}

// Applies the XML to the settings first, then sends the sleep and off times to the device if they
// changed. When the device cannot be locked or refuses a time, the cached record and the settings
// text are put back and the error is returned.
DWORD CPLXBrontelLLD::SetScannerCurrentString(BSTR strXMLIn) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"SetScannerCurrentString"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (m_ulStatus != LLD_STATUS_OPEN && m_ulStatus != LLD_STATUS_LOCKED) {
    ErrorLine(u"SetScannerCurrentString failed because m_ulStatus is %d", static_cast<int>(m_ulStatus));
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  const std::u16string_view request = plat::bstrView(strXMLIn);
  // A plain text search is enough here: a match only leads to comparing the records before and
  // after, and it is that comparison which decides whether anything is sent.
  const bool powerValues = request.find(u"SleepTimeout") != std::u16string_view::npos ||
                           request.find(u"OffTimeout") != std::u16string_view::npos;
  // Both copies have to be taken before SetCurrent, which can change the cached record as well as
  // the current string; restore needs the old ones.
  const BrontelNVMData savedNVM = CachedNVMData();
  const CComBSTR savedCurrent = m_Settings.m_bstrCurrent;

  result = m_Settings.SetCurrent(strXMLIn);
  if (result != 0) {
    ErrorLine(u"SetScannerCurrentString failed because m_Settings.SetCurrent failed with %d", static_cast<int>(result));
    return result;
  }
  // Without a power value in the request the device is not involved, and the wake-up event is not
  // signalled either.
  if (!powerValues) return result;

  const BrontelNVMData newNVM = CachedNVMData();
  const bool sleepChanged = savedNVM.PowerSavingTime != newNVM.PowerSavingTime;
  // On a model without a power-off time a difference is ignored, so that command is not sent to
  // it.
  const bool offChanged = IsPowerOffSupported(CachedInquiry()) && savedNVM.PowerOffTime != newNVM.PowerOffTime;
  if (sleepChanged || offChanged) {
    // Back to what the device keeps when it did not take a new time.
    const auto restore = [&] {
      // The record and the settings text go back together, so that later reads of either show the
      // same old times.
      StoreCachedNVMData(savedNVM);
      m_Settings.SetCurrent(savedCurrent.m_str);
    };
    bool temporaryLock = false;
    if (m_ulStatus == LLD_STATUS_OPEN) {
      // Passes a longer wait than GetScannerInfoString does, because here a failed lock makes the
      // whole request fail.
      const DWORD wait = 1500;
      result = LockScanner(&wait, sizeof wait);
      temporaryLock = result == 0;
    }
    if (sleepChanged) {
      // If the lock failed, result is already set and nothing is sent; both kinds of failure then
      // share the restore below.
      if (result == 0 && !SendPowerSavingTime(newNVM.PowerSavingTime)) result = m_BrontelScanner.GetLastError();
      if (result != 0) {
        restore();
        ErrorLine(u"SetScannerCurrentString failed because SendPowerSavingTime failed with %d",
                  static_cast<int>(result));
      }
    } else if (result != 0) {
      // The device was not to be had: the new off time did not reach it.
      restore();
    }
    // The off time is sent only after the lock and any sleep time have succeeded, so one failure
    // does not lead to a second command.
    if (result == 0 && offChanged && !SendPowerOffTime(newNVM.PowerOffTime)) {
      result = m_BrontelScanner.GetLastError();
      restore();
      ErrorLine(u"SetScannerCurrentString failed because SendPowerOffTime failed with %d", static_cast<int>(result));
    }
    // Releases only the lock taken above; a scanner the caller had locked stays locked.
    if (temporaryLock) UnlockScanner();
  }
  // Reached by each accepted request that names a power value, whether the value changed or not
  // and whether sending it worked.
  SignalWakeupTransaction();
  return result;
}

// Needs the locked status exactly, so it is refused both for a scanner that is merely open and for
// one that is scanning.
DWORD CPLXBrontelLLD::ResetHardware() {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"ResetHardware"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (m_ulStatus != LLD_STATUS_LOCKED) {
    ErrorLine(u"ResetHardware failed because m_ulStatus is %d", static_cast<int>(m_ulStatus));
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
  if (!m_BrontelScanner.ResetUnit()) {
    result = m_BrontelScanner.GetLastError();
    ErrorLine(u"ResetHardware failed because m_BrontelScanner.ResetUnit() failed with %d", static_cast<int>(result));
  }
  return result;
}

// Ends a running scan. Called at any other time it logs that there is nothing to do and reports
// success, so callers need not check the status first.
DWORD CPLXBrontelLLD::CancelOperation() {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CancelOperation"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (m_ulStatus != LLD_STATUS_SCANNING) {
    InfoLine(u"Cancel operation no work to do, m_ulStatus is %d", static_cast<int>(m_ulStatus));
    return result;
  }
  // The status is put back before the release command, so even if that fails the object is locked
  // rather than scanning, and the next preparation starts a new job.
  m_ulStatus = LLD_STATUS_LOCKED;
  m_ulScanState = READ_BOUNDARY_JOB_END;
  m_BrontelScanner.SetCommandTimeout(m_dwReleaseTimeout);
  if (!m_BrontelScanner.ReleaseUnit(1)) {
    result = m_BrontelScanner.GetLastError();
    ErrorLine(u"CancelOperation failed because m_BrontelScanner.ReleaseUnit(1) failed with %d",
              static_cast<int>(result));
  }
  return result;
}

DWORD CPLXBrontelLLD::SessionStateChanged(const void* pIn, std::size_t stSizeIn) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"SessionStateChanged"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    detail->Trace(u"pIn = 0x%X, stSizeIn = %d", PointerText(pIn), static_cast<int>(stSizeIn));
  // The event code is read only from a buffer that holds one.
  if (stSizeIn < 4) return result = LLD_ERR_INVALID_PARAMETER;
  DWORD event = 0;
  // Copied with memcpy because the caller's buffer need not be aligned for a DWORD.
  std::memcpy(&event, pIn, 4);
  // The device was removed: its file is dead. The next device call opens it again.
  if (event == 0x8004 && m_ScannerDevice.IsOpen()) m_ScannerDevice.Close();
  // Other events are accepted and ignored. The status is not changed by a removal, which is how
  // DoControlCode can tell a lost device file from a closed scanner.
  return result;
}

// Sets one counter of the device to zero by reading the whole record, changing four bytes and
// sending it back. strCounter is a path into the information XML, and the name of the node it
// selects picks the row of kCounters.
DWORD CPLXBrontelLLD::ResetScannerCounter(const void* pIn, std::size_t stSizeIn, BSTR strCounter) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"ResetScannerCounter"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    detail->Trace(u"pIn = 0x%X, stSizeIn = 0x%X, strCounter = %s", PointerText(pIn), static_cast<unsigned>(stSizeIn),
                  plat::bstrView(strCounter));
  if (m_ulStatus != LLD_STATUS_LOCKED) {
    ErrorLine(u"ResetScannerCounter failed because m_ulStatus is %d", static_cast<int>(m_ulStatus));
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  // The value is read only from a buffer that holds one.
  if (stSizeIn < 4) {
    ErrorLine(u"ResetScannerCounter failed because stSizeIn = %d", static_cast<int>(stSizeIn));
    return result = LLD_ERR_INVALID_PARAMETER;
  }
  DWORD value = 0;
  std::memcpy(&value, pIn, 4);
  // Only zero is accepted, since this call can reset a counter but not set it to a chosen number.
  if (value != 0) {
    ErrorLine(u"ResetScannerCounter failed because *pIn = %d", static_cast<int>(value));
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  CComBSTR info;
  // The status is locked here, so this reads the record from the device and refreshes the cache
  // that is copied further down. info takes over the returned string and frees it.
  result = GetScannerInfoString(&info.m_str);
  if (result != 0) {
    ErrorLine(u"ResetScannerCounter failed because GetScannerInfoString failed");
    return result;
  }
  // Only a record read whole goes back to the device.
  if (!m_bNVMReadWhole) {
    ErrorLine(u"ResetScannerCounter failed because GetScannerInfoString failed");
    // Falls back to a general failure when the engine reports no error, so the caller does not
    // receive 0 for a reset that did not happen.
    return result = m_BrontelScanner.GetLastError() != 0 ? m_BrontelScanner.GetLastError() : LLD_ERR_FAILURE;
  }
  MSXML6StoreBSTR store;
  if (!store.Initialize() || !store.ParseXML(info.m_str)) {
    ErrorLine(u"ResetScannerCounter failed because ParseXML failed");
    return result = LLD_ERR_FAILURE;
  }
  if (!store.SetContext(strCounter)) {
    ErrorLine(u"ResetScannerCounter failed because SetContext failed - %s", plat::bstrView(strCounter));
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  CComBSTR name;
  // std::addressof gets the real address of the object even where the class overloads the &
  // operator, as ATL's CComBSTR does.
  if (!store.GetCurrentNodeName(std::addressof(name))) {
    ErrorLine(u"ResetScannerCounter failed because GetCurrentNodeName failed - %s", plat::bstrView(strCounter));
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  // Starts from the record just read, so every field but the chosen counter goes back with the
  // value the device had.
  BrontelNVMData record = CachedNVMData();
  bool known = false;
  for (const CounterField& counter : kCounters) {
    if (name.view() == counter.name) {
      // value is zero at this point. The copy goes byte by byte because the offset may be odd, as
      // 73 is for RollerCount.
      std::memcpy(reinterpret_cast<BYTE*>(&record) + counter.offset, &value, 4);
      known = true;
      break;
    }
  }
  if (!known) {
    ErrorLine(u"ResetScannerCounter failed because of unsupported counter - %s", name.view());
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
  BrontelNVMData wire = record;  // the send turns its record to wire order
  if (!m_BrontelScanner.SendNVRAM(&wire, 18)) {
    ErrorLine(u"ResetScannerCounter failed because SendNVRAM failed");
    return result = m_BrontelScanner.GetLastError();
  }
  // The cache receives the host-order record, not wire, and only once the device has accepted it.
  StoreCachedNVMData(record);
  return result;
}

// Carries out a device control named by a path into the supported-settings XML. The selected node
// must have the Name "Control", and its Type chooses the action. The four input bytes are required
// for each type, though only Lamp reads them.
DWORD CPLXBrontelLLD::ExecControl(const void* pIn, std::size_t stSizeIn, BSTR strControl) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"ExecControl"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    detail->Trace(u"pIn = 0x%X, stSizeIn = 0x%X, strControl = %s", PointerText(pIn), static_cast<unsigned>(stSizeIn),
                  plat::bstrView(strControl));
  if (m_ulStatus != LLD_STATUS_LOCKED) {
    ErrorLine(u"ExecControl failed because m_ulStatus is %d", static_cast<int>(m_ulStatus));
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  if (stSizeIn < 4) {
    ErrorLine(u"ExecControl failed because stSizeIn = %d", static_cast<int>(stSizeIn));
    return result = LLD_ERR_INVALID_PARAMETER;
  }
  MSXML6StoreBSTR store;
  // The path is resolved against the supported settings, so a control that the model's XML does
  // not list is refused before any command is sent.
  result = LoadSupported(store, u"ExecControl");
  if (result != 0) return result;
  if (!store.SetContext(strControl)) {
    ErrorLine(u"ExecControl failed because SetContext failed - %s", plat::bstrView(strControl));
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  CComBSTR name;
  if (!store.GetAttribute(u"Name", std::addressof(name))) {
    ErrorLine(u"ExecControl failed because GetAttribute Name");
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  if (name.view() != u"Control") {
    ErrorLine(u"ExecControl failed because of unsupported function - %s", name.view());
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  CComBSTR type;
  if (!store.GetAttribute(u"Type", std::addressof(type))) {
    ErrorLine(u"ExecControl failed because GetAttribute \"Type\" failed");
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
  if (type.view() == u"Load" || type.view() == u"Eject") {
    BYTE media = 0;
    // Load and Eject both begin with this check, so a feeder that cannot report its status stops
    // either of them.
    result = MediaCheck(&media, 0);
    if (result != 0) {
      ErrorLine(u"ExecControl failed because MediaCheck failed with %d", static_cast<int>(result));
      return result;
    }
    // Loading needs documents in the feeder (bit 0 of the ADF status).
    if (type.view() == u"Load" && !(media & 0x01)) {
      ErrorLine(u"ExecControl failed because no documents are in the feeder");
      return result = ENGINE_ERR_NO_DOCUMENT;
    }
    // Unlike Load, Eject goes ahead whether or not the status shows paper.
    if (type.view() == u"Eject" && !m_BrontelScanner.ObjectPosition()) {
      result = m_BrontelScanner.GetLastError();
      ErrorLine(u"ExecControl failed because ObjectPosition failed with %d", static_cast<int>(result));
      return result;
    }
    return result;
  }
  if (type.view() == u"Lamp") {
    DWORD value = 0;
    // Any nonzero value switches the lamp on, and zero switches it off.
    std::memcpy(&value, pIn, 4);
    if (!m_BrontelScanner.LampControl(value != 0)) {
      ErrorLine(u"ExecControl failed because LampControl() failed");
      return result = m_BrontelScanner.GetLastError();
    }
    return result;
  }
  ErrorLine(u"ExecControl failed because of unsupported control");
  return result = LLD_ERR_INVALID_XML_VALUE;
}

// --- Firmware ---

DWORD CPLXBrontelLLD::WriteFirmware(const void* pIn, std::size_t stSizeIn, BSTR strFirmware) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"WriteFirmware"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    detail->Trace(u"pIn = 0x%X, stSizeIn = %d, strFirmware = %s", PointerText(pIn), static_cast<int>(stSizeIn),
                  plat::bstrView(strFirmware));
  if (m_ulStatus != LLD_STATUS_LOCKED) {
    ErrorLine(u"WriteFirmware failed because m_ulStatus is %d", static_cast<int>(m_ulStatus));
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  MSXML6StoreBSTR store;
  if (!store.Initialize() || !store.ParseXML(strFirmware)) {
    ErrorLine(u"WriteFirmware failed because ParseXML failed");
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  // Logs the reason, sets the traced result and returns the same code, so each check can leave in
  // one statement.
  const auto refuse = [&](const char16_t* why) {
    ErrorLine(why);
    return result = LLD_ERR_INVALID_XML_VALUE;
  };
  if (!store.SetContext(u"/Firmware/Master"))
    return refuse(u"WriteFirmware failed because SetContext(/Firmware/Master)");
  // The default of -1 makes a missing Size fail the next test just like one that is too small.
  const long long masterSize = store.GetAttributeInt(u"Size", -1);
  // More than 32 bytes covers all that is read from the image head later: CheckFirmwareID needs 8
  // + 15 = 23 for the master and 8 + 14 = 22 for the slave.
  if (masterSize <= 32) return refuse(u"WriteFirmware failed because GetAttribute(Master/Size)");
  const long long masterOffset = store.GetAttributeInt(u"Offset", -1);
  if (masterOffset < 0) return refuse(u"WriteFirmware failed because GetAttribute(Master/Offset)");
  long long slaveSize = 0;
  long long slaveOffset = 0;
  // The slave image is demanded only when a slave firmware resource is registered. Otherwise size
  // and offset stay 0, and a Slave node in the XML is not looked at.
  if (g_dwSlaveFirmwareResource.load() != 0) {
    // The context stands on the Master node after the lookup above, so it goes back to the root
    // before the next path.
    store.SeekRootNode();
    if (!store.SetContext(u"/Firmware/Slave"))
      return refuse(u"WriteFirmware failed because SetContext(/Firmware/Slave)");
    slaveSize = store.GetAttributeInt(u"Size", -1);
    if (slaveSize <= 32) return refuse(u"WriteFirmware failed because GetAttribute(Slave/Size)");
    slaveOffset = store.GetAttributeInt(u"Offset", -1);
    if (slaveOffset < 0) return refuse(u"WriteFirmware failed because GetAttribute(Slave/Offset)");
  }
  // The images fill the buffer exactly, side by side, one of them at its start, and
  // neither reaches past its end.
  const long long total = static_cast<long long>(stSizeIn);
  const bool overlap = (masterOffset < slaveOffset && slaveOffset < masterOffset + masterSize) ||
                       (slaveOffset < masterOffset && masterOffset < slaveOffset + slaveSize);
  // For example, a master of 1000 bytes at 0 and a slave of 500 at 1000 fit a buffer of 1500. With
  // the slave at 900 the request is refused, as 900 lies before the master's end at 1000.
  if (masterSize + slaveSize != total || overlap || (masterOffset != 0 && slaveOffset != 0) ||
      masterOffset + masterSize > total || slaveOffset + slaveSize > total) {
    return refuse(u"WriteFirmware failed because, buffer location check failed");
  }
  const BYTE* buffer = static_cast<const BYTE*>(pIn);
  const BYTE* master = buffer + masterOffset;
  // A null pointer tells the two calls below that there is no slave image.
  const BYTE* slave = slaveSize != 0 ? buffer + slaveOffset : nullptr;
  if (!CheckFirmwareID(master, static_cast<DWORD>(masterSize), slave, static_cast<DWORD>(slaveSize)))
    return result = LLD_ERR_INVALID_XML_VALUE;
  return result = SendFirmwareImages(master, static_cast<DWORD>(masterSize), slave, static_cast<DWORD>(slaveSize));
}

// Compares the heads of the images: the first 6 bytes must be the same in master and slave, and
// from byte 8 each must carry its own identifying text. A swapped pair is refused by the second
// test.
bool CPLXBrontelLLD::CheckFirmwareID(const BYTE* master, DWORD masterSize, const BYTE* slave, DWORD slaveSize) {
  constexpr char kMaster[] = "master firmware";
  constexpr char kSlave[] = "slave firmware";
  if (slave && slaveSize != 0) {
    if (masterSize < 6 || slaveSize < 6 || std::memcmp(master, slave, 6) != 0) {
      ErrorLine(u"WriteFirmware failed because, master and slave buffers have different IDs");
      return false;
    }
  }
  // The size is tested before the comparison so that memcmp does not read past a short image;
  // sizeof counts the terminating zero, hence the - 1.
  if (masterSize < 8 + sizeof kMaster - 1 || std::memcmp(master + 8, kMaster, sizeof kMaster - 1) != 0) {
    ErrorLine(u"WriteFirmware failed because, master buffers has bad ID");
    return false;
  }
  if (!slave || slaveSize == 0) return true;
  if (slaveSize < 8 + sizeof kSlave - 1 || std::memcmp(slave + 8, kSlave, sizeof kSlave - 1) != 0) {
    ErrorLine(u"WriteFirmware failed because, slave buffers has bad ID");
    return false;
  }
  return true;
}

// Builds the 10 bytes that follow an image to the device: the sum of its bytes, lowest byte first,
// then its first 6 bytes. descriptorSize gives the room on entry and holds 10 on success. Missing
// arguments, too little room or an image under 6 bytes return 15.
DWORD CPLXBrontelLLD::MakeFirmwareDescriptor(const BYTE* image, DWORD size, BYTE* descriptor, DWORD* descriptorSize) {
  if (!image || !descriptor || !descriptorSize || *descriptorSize < 10 || size < 6) return 15;
  std::uint32_t sum = 0;
  // The sum wraps at 32 bits. 300 bytes of 0xFF add up to 76500, or 0x12AD4, which is stored as D4
  // 2A 01 00.
  for (DWORD i = 0; i < size; ++i) sum += image[i];
  // Shifting the bytes out one at a time makes the stored order independent of the host's byte
  // order.
  const BYTE record[10] = {static_cast<BYTE>(sum),
                           static_cast<BYTE>(sum >> 8),
                           static_cast<BYTE>(sum >> 16),
                           static_cast<BYTE>(sum >> 24),
                           image[0],
                           image[1],
                           image[2],
                           image[3],
                           image[4],
                           image[5]};
  std::memcpy(descriptor, record, sizeof record);
  *descriptorSize = sizeof record;
  return 0;
}

// Sends each image followed by its descriptor, master before slave. Both descriptors are built
// before the first send, so an image that cannot be described is refused while the flash is still
// untouched.
DWORD CPLXBrontelLLD::SendFirmwareImages(const BYTE* master, DWORD masterSize, const BYTE* slave, DWORD slaveSize) {
  BYTE masterDescriptor[100];
  DWORD masterDescriptorSize = sizeof masterDescriptor;
  DWORD result = MakeFirmwareDescriptor(master, masterSize, masterDescriptor, &masterDescriptorSize);
  if (result != 0) return result;
  BYTE slaveDescriptor[100];
  DWORD slaveDescriptorSize = sizeof slaveDescriptor;
  if (slave) {
    result = MakeFirmwareDescriptor(slave, slaveSize, slaveDescriptor, &slaveDescriptorSize);
    if (result != 0) return result;
  }
  // Flash commands get their own time-out, which applies to all the sends in the loop.
  m_BrontelScanner.SetCommandTimeout(m_dwFlashTimeout);
  struct Step {
    const BYTE* data;
    DWORD size;
    // A format with one %d, filled with the engine's error code.
    const char16_t* failure;
  };
  const Step steps[] = {
      {master, masterSize, u"WriteFirmware failed because SendFlashRAM(MasterBuffer) failed with %d"},
      {masterDescriptor, masterDescriptorSize,
       u"WriteFirmware failed because SendFlashRAM(MasterBuffer2) failed with %d"},
      {slave, slaveSize, u"WriteFirmware failed because SendFlashRAM(SlaveBuffer) failed with %d"},
      {slaveDescriptor, slaveDescriptorSize, u"WriteFirmware failed because SendFlashRAM(SlaveBuffer2) failed with %d"},
  };
  // Without a slave the loop stops after two steps, so the slave rows, whose descriptor was not
  // filled, are not used.
  for (std::size_t i = 0; i < (slave ? 4u : 2u); ++i) {
    if (!m_BrontelScanner.SendFlashRAM(steps[i].data, steps[i].size)) {
      result = m_BrontelScanner.GetLastError();
      ErrorLine(steps[i].failure, static_cast<int>(result));
      // Leaves the loop rather than the function, so the normal time-out is set again below.
      // Pieces already sent are not undone.
      break;
    }
  }
  m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
  return result;
}

// Writes the firmware carried as resources in the module. It reports not implemented when the
// settings forbid updates or an expected image is missing, and succeeds without sending anything
// when the device already has that version.
DWORD CPLXBrontelLLD::WriteDefaultFirmware() {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"WriteDefaultFirmware"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (!m_Settings.m_bCanUpdateFirmware) return result = LLD_ERR_NOT_IMPLEMENTED;
  // Tests only for equality, so a device with a newer version than the default is written as well.
  if (m_Settings.GetDefaultFirmwareVersion() == m_strFirmwareVersion) return result;
  const void* master = nullptr;
  std::size_t masterSize = 0;
  const void* slave = nullptr;
  std::size_t slaveSize = 0;
  const DWORD slaveId = g_dwSlaveFirmwareResource.load();
  const bool haveMaster = FindModuleResource(u"BINARY", g_dwMasterFirmwareResource.load(), &master, &masterSize);
  // A resource number of 0 means there is no slave image: the lookup is skipped, slave stays null
  // and only the master is sent.
  const bool haveSlave = slaveId == 0 || FindModuleResource(u"BINARY", slaveId, &slave, &slaveSize);
  // Without the images the library was built to carry nothing can be written.
  if (!haveMaster || !haveSlave) return result = LLD_ERR_NOT_IMPLEMENTED;
  return result = SendFirmwareImages(static_cast<const BYTE*>(master), static_cast<DWORD>(masterSize),
                                     static_cast<const BYTE*>(slave), static_cast<DWORD>(slaveSize));
}
