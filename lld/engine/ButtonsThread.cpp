// The scanner object's front panel: the buttons thread that keeps an interrupt read
// pending while the object is locked and records each button report, the button
// polls that hand the recorded presses out, and the sensor and indicator operations.
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "common/FuncTrace.h"
#include "common/MSXML6StoreBSTR.h"
#include "common/Utilities.h"
#include "lld/settings/DeviceDataCache.h"
#include "lld/engine/PLXBrontelLLD.h"
#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/usbscan/DeviceFile.h"

namespace usb = plat::usbscan;

// Button presses travel from the device to the caller through this table: ButtonsThread passes
// each completed read to StoreButtonReport, which fills entries, and PollButtons or PollButton
// reads and zeroes them, both sides holding m_csButtons. StartButtonsThread and StopButtonsThread
// bracket the thread's life with a start event, an end event and a result code. The sensor and
// indicator calls bypass the table and ask m_BrontelScanner, after looking up the item's
// attributes in the supported-settings XML. Polls and indicator calls are refused unless
// m_ulStatus is LLD_STATUS_LOCKED.
BYTE g_ButtonTable[16] = {};

namespace {

// Byte 0 of a button report: valid, long press, number of indices that follow.
constexpr BYTE kReportValid = 0x80;
// The bit covers the whole report, so the indices of one report share the same press length.
constexpr BYTE kReportLong = 0x40;
// Four bits allow at most 15 indices, which together with byte 0 exactly fill the 16-byte report.
constexpr BYTE kReportCountMask = 0x0F;

// The number after "Button" in a button item's ID; false when the ID has another form.
bool ButtonIndexOf(std::u16string_view id, int* index) {
  constexpr std::u16string_view prefix = u"Button";
  if (id.substr(0, prefix.size()) != prefix) return false;
  std::string digits;
  for (char16_t c : id.substr(prefix.size())) {
    // A character beyond ASCII ends the copy, because the narrowing cast could turn it into a
    // digit: U+0133 would become 0x33, the character 3.
    if (c > 0x7F) break;
    digits += static_cast<char>(c);
  }
  const char* first = digits.c_str();
  const char* last = first + digits.size();
  // std::from_chars accepts a minus sign but no plus, so a leading plus is skipped here and
  // "Button+4" gives 4.
  if (first != last && *first == '+') ++first;
  // Parsing stops at the first non-digit without complaint: "Button12" gives 12 and "Button3x"
  // gives 3. "Button" alone or a number too large for int returns false. "Button-1" succeeds with
  // -1, so the caller has to check the range.
  return std::from_chars(first, last, *index).ec == std::errc();
}

}  // namespace

// Tests the same ability bit that PollButtons and PollButton require before they touch the table.
bool CPLXBrontelLLD::HasButtons() { return (CachedInquiry().AbilityEx2 & 0x04) != 0; }

// Fetches the supported-settings XML and parses it into the caller's store, ready for SetContext.
// The operation name only prefixes the log lines, so that a failure is reported under the public
// call that needed the XML.
DWORD CPLXBrontelLLD::LoadSupported(MSXML6StoreBSTR& store, const char16_t* operation) {
  CComBSTR supported;
  // Attach takes over the string that GetSupported returned without copying it, and the CComBSTR
  // frees it on every return path.
  supported.Attach(m_Settings.GetSupported());
  if (!supported) {
    LogFailure(u"%s failed because GetSupported failed", operation);
    return LLD_ERR_FAILURE;
  }
  if (!store.Initialize() || !store.ParseXML(supported.m_str)) {
    LogFailure(u"%s failed because ParseXML failed", operation);
    return LLD_ERR_FAILURE;
  }
  return 0;
}

// A report replaces what the button table held. Only the indices that arrived count: a
// report shorter than its count claims leaves the previous report's bytes behind it.
void CPLXBrontelLLD::StoreButtonReport(const BYTE (&report)[16], DWORD bytes) {
  // Without byte 0 there are no flags to read, so an empty transfer leaves the table as it was.
  if (bytes < 1) return;
  plat::CriticalSectionGuard guard(m_csButtons);
  // Clearing comes before the valid bit is tested, so the table holds the presses of the latest
  // report and does not accumulate them over several.
  std::memset(g_ButtonTable, 0, sizeof g_ButtonTable);
  if (report[0] & kReportValid) {
    const unsigned count = report[0] & kReportCountMask;
    // The index stops at the smallest of the claimed count, the bytes received and the buffer
    // size. For bytes 0x82, 3, 5 with three bytes received, entries 3 and 5 become 1; with two
    // received, only entry 3 does.
    for (unsigned i = 1; i <= count && i < bytes && i < sizeof report; ++i) {
      // Index bytes come from the device and can be up to 255, so those of 16 and above are
      // skipped. An entry is 1 for a short press and 2 for a long one: 0xC1, 7 sets entry 7 to 2.
      if (report[i] < sizeof g_ButtonTable) g_ButtonTable[report[i]] = (report[0] & kReportLong) ? 2 : 1;
    }
  }
}

// Thread procedure that issues one overlapped read at a time and waits for its completion or the
// end event. Its outcome goes into m_dwButtonsThreadResult, because the return value is 0 on every
// path. The start event is set on every way out, so StartButtonsThread does not sit out its
// timeout when the thread fails early.
DWORD CPLXBrontelLLD::ButtonsThread() {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"ButtonsThread"));
  m_dwButtonsThreadResult = 0;
  usb::Overlapped overlapped(plat::Event::create(true, false));
  if (!overlapped.hEvent) {
    LogFailure(u"ButtonsThread failed because CreateEvent() failed");
    // The result is stored before the start event is set, since StartButtonsThread reads it as
    // soon as that event wakes it.
    m_dwButtonsThreadResult = LLD_ERR_OUT_OF_MEMORY;
    m_hThreadStartEvent.set();
    return 0;
  }
  const auto openDevice = [this] {
    return usb::DeviceFile::open(m_strDevicePath, usb::FILE_FLAG_OVERLAPPED | usb::FILE_ATTRIBUTE_SYSTEM);
  };
  // A failed open skips the loop below and falls through to the final set of the start event, with
  // LLD_ERR_CANNOT_CONNECT as the result.
  usb::DeviceFile device = openDevice();
  if (!device) {
    LogFailure(u"ButtonsThread failed because CreateFile() failed");
    m_dwButtonsThreadResult = LLD_ERR_CANNOT_CONNECT;
  }

  BYTE report[16];
  while (device) {
    DWORD returned = 0;
    // The call either completes at once or fails with IoPending; both lead to the wait below.
    // Other errors mean that no read is outstanding.
    if (!device.ioControl(usb::IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, report, sizeof report, &returned,
                          &overlapped)) {
      const DWORD error = plat::lastError();
      if (error != win_error::IoPending) {
        // This provisional failure code stands if the thread leaves the loop here, and is replaced
        // by 0 once a later read is accepted.
        m_dwButtonsThreadResult = 1;
        device.close();
        // Only a refused or disconnected device is worth reopening; after another error the thread
        // ends with result 1.
        if (error != win_error::AccessDenied && error != win_error::DeviceNotConnected) break;
        LogFailure(u"ButtonsThread failed because DeviceIoControl() failed with %d", static_cast<int>(error));
        // The device went away or was taken: one handle more. A short pause that ends
        // on the end event keeps a device that keeps refusing from spinning this thread.
        if (plat::wait(m_hThreadEndEvent, 50).acquired()) break;
        device = openDevice();
        if (!device) {
          LogFailure(u"ButtonsThread failed because CreateFile() failed ");
          m_dwButtonsThreadResult = LLD_ERR_CANNOT_CONNECT;
        }
        // Goes back to the loop condition, which issues a new read on the reopened device or ends
        // the loop if the open failed.
        continue;
      }
    }
    // A read is pending (or already done): the lock may go on.
    m_dwButtonsThreadResult = 0;
    // Setting the event again on later passes is harmless, as StartButtonsThread waits for it only
    // once.
    m_hThreadStartEvent.set();
    const plat::WaitResult woken = plat::waitAny({m_hThreadEndEvent, overlapped.hEvent}, plat::Infinite);
    // Index 1 is the completed read. The end event at index 0 and a failed wait both lead to the
    // shutdown below.
    if (woken.status != plat::WaitStatus::Signalled || woken.index != 1) {
      device.cancelIo();
      // A report that arrived together with the end request was taken from the device
      // already: keep it for the next poll instead of dropping the press.
      DWORD bytes = 0;
      // Passing true waits until the cancelled read has really finished. The report buffer and the
      // overlapped structure live on this thread's stack, so returning earlier would let the
      // driver write into a dead frame.
      if (device.overlappedResult(overlapped, &bytes, true)) StoreButtonReport(report, bytes);
      device.close();
      break;
    }
    DWORD bytes = 0;
    // The event has already signalled completion, so the result is fetched without waiting.
    if (device.overlappedResult(overlapped, &bytes, false)) {
      StoreButtonReport(report, bytes);
    } else if (plat::lastError() != win_error::DeviceNotConnected && plat::wait(m_hThreadEndEvent, 50).acquired()) {
      // A read that failed at once is not reissued at full speed; the next request
      // after an unplug finds the handle dead and reopens it at once.
      device.close();
      break;
    }
    // The event still shows the read just handled, so it is cleared before the next request uses
    // it.
    overlapped.hEvent.reset();
  }
  // A lock still waiting for the first pending read stops waiting.
  m_hThreadStartEvent.set();
  return 0;
}

// Starts the thread and returns 0 once a first read was accepted. Each failure path releases the
// named semaphore and then the old LLD sync object, so after a nonzero return the caller must not
// release them again.
DWORD CPLXBrontelLLD::StartButtonsThread() {
  m_hButtonsThread = plat::Thread::start([this] { return ButtonsThread(); });
  if (!m_hButtonsThread) {
    LogFailure(u"LockScanner failed because CreateThread failed with %d", static_cast<int>(plat::lastError()));
    ReleaseNamedSemaphore();
    UnlockOldLLDSyncObject();
    return LLD_ERR_OUT_OF_MEMORY;
  }
  const DWORD waited = WaitWithMessagePump(m_hThreadStartEvent, m_dwButtonsThreadTimeout);
  // A wait that did not succeed counts as a hang only while the thread is still running; if it has
  // already ended, its stored result below decides.
  if (waited != plat::WaitObject0 && m_hButtonsThread.running()) {
    LogFailure(u"LockScanner failed because button thread is not responding for %dmS",
               static_cast<int>(m_dwButtonsThreadTimeout));
    StopButtonsThread(false);
    ReleaseNamedSemaphore();
    UnlockOldLLDSyncObject();
    return LLD_ERR_FAILURE;
  }
  // Copied to a local so that the value logged and returned is the one seen when the start event
  // fired.
  const DWORD threadResult = m_dwButtonsThreadResult.load();
  if (threadResult != 0) {
    StopButtonsThread(false);
    LogFailure(u"LockScanner failed because button thread failed with %d", static_cast<int>(threadResult));
    ReleaseNamedSemaphore();
    UnlockOldLLDSyncObject();
    return threadResult;
  }
  return 0;
}

// Asks the thread to end and joins it. LLD_ERR_FAILURE means that it was late, not that it still
// runs: the join has finished before the return. The unlocking flag only decides whether lateness
// is logged, since a failed lock logs its own reason.
DWORD CPLXBrontelLLD::StopButtonsThread(bool unlocking) {
  DWORD result = 0;
  if (m_hButtonsThread) {
    m_hThreadEndEvent.set();
    // This bounded wait only detects lateness; the join below has no time limit.
    if (WaitWithMessagePump(m_hButtonsThread, m_dwButtonsThreadTimeout) != plat::WaitObject0 &&
        m_hButtonsThread.running()) {
      if (unlocking)
        LogFailure(u"UnlockScanner failed because button thread was terminated after %dmS",
                   static_cast<int>(m_dwButtonsThreadTimeout));
      result = LLD_ERR_FAILURE;
    }
    // Every wait of the thread ends on the end event, so it ends by itself; it is
    // waited for, never killed.
    m_hButtonsThread.join();
    m_hButtonsThread.close();
  }
  // A thread that had already ended by itself never consumed the request. Left set, the event
  // would stop the next thread at its first wait.
  m_hThreadEndEvent.reset();
  return result;
}

// Returns all recorded presses as one XML text and clears them, so each press is reported once.
// With no presses the result is an empty Buttons element and still a success.
DWORD CPLXBrontelLLD::PollButtons(BSTR* pstrOut) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"PollButtons"));
  // The trace is given the address of result, which is why the failure paths assign it in the
  // return statement instead of returning the code alone.
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (m_ulStatus != LLD_STATUS_LOCKED) {
    LogFailure(u"PollButton failed because m_ulStatus is %d", static_cast<int>(m_ulStatus));
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  const BYTE ability = CachedInquiry().AbilityEx2;
  if (!(ability & 0x04)) {
    LogFailure(u"PollButton failed because AbilityEx2 is %d", static_cast<int>(ability));
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  {
    CComBSTR supported;
    supported.Attach(m_Settings.GetSupported());
    if (!supported) {
      LogFailure(u"PollButton failed because GetSupported failed");
      return result = LLD_ERR_FAILURE;
    }
  }
  std::u16string text = u"<Buttons>\r\n";
  {
    // One lock spans reading and clearing, so a report arriving meanwhile cannot be wiped before
    // it has been seen.
    plat::CriticalSectionGuard guard(m_csButtons);
    for (int i = 0; i < 16; ++i) {
      // An entry 3 holding 2 becomes a Button with ID 3, the event Long and an XPath to the item
      // whose ID is Button3.
      if (g_ButtonTable[i] == 0) continue;
      const std::u16string index = plat::toUtf16(std::to_string(i));
      text += u"<Button ID=\"" + index + u"\">\r\n";
      text += u"<Event>";
      text += g_ButtonTable[i] == 1 ? u"Short" : u"Long";
      text += u"</Event>\r\n";
      text += u"<XPath><![CDATA[/Scanner/Buttons/List/Item[@ID=\"Button" + index + u"\"]]]></XPath>\r\n";
      text += u"</Button>\r\n";
      g_ButtonTable[i] = 0;
    }
  }
  text += u"</Buttons>";
  *pstrOut = plat::bstrAlloc(text);
  if (!*pstrOut) result = LLD_ERR_OUT_OF_MEMORY;
  return result;
}

// Resolves the XPath in strButton to an item of the supported settings, turns its ID into a table
// index and takes that single entry. The state is 0 for no press, 1 for short and 2 for long;
// other buttons keep their entries.
DWORD CPLXBrontelLLD::PollButton(DWORD* pulState, BSTR strButton) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"PollButton"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (trace.get() && (_getDataFlag() & 4) && GetLogObject())
    trace.get()->Trace(u"pulState = 0x%X, strButton = %s", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pulState)),
                       plat::bstrView(strButton));
  *pulState = 0;
  if (m_ulStatus != LLD_STATUS_LOCKED) {
    LogFailure(u"PollButton failed because m_ulStatus is %d", static_cast<int>(m_ulStatus));
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  const BYTE ability = CachedInquiry().AbilityEx2;
  if (!(ability & 0x04)) {
    LogFailure(u"PollButton failed because AbilityEx2 is %d", static_cast<int>(ability));
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  MSXML6StoreBSTR store;
  result = LoadSupported(store, u"PollButton");
  if (result != 0) return result;
  if (!store.SetContext(strButton)) {
    LogFailure(u"PollButton failed because SetContext failed - %s", plat::bstrView(strButton));
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  CComBSTR id;
  if (!store.GetAttribute(u"ID", std::addressof(id))) {
    LogFailure(u"PollButton failed to GetAttribute ID");
    return result = LLD_ERR_FAILURE;
  }
  int index = 0;
  if (!ButtonIndexOf(id.view(), &index)) {
    LogFailure(u"PollButton failed because of bad format of strN - %s", id.view());
    return result = LLD_ERR_FAILURE;
  }
  // The ID parser lets through values such as -1 or 16, which would fall outside the 16 entries.
  if (index < 0 || index > 15) {
    LogFailure(u"PollButton failed because of bad button index - %d", index);
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  {
    plat::CriticalSectionGuard guard(m_csButtons);
    *pulState = g_ButtonTable[index];
    // Cleared under the same lock as the read, so a second poll returns 0 until a new report sets
    // the entry.
    g_ButtonTable[index] = 0;
  }
  if (trace.get() && (_getDataFlag() & 4) && GetLogObject())
    trace.get()->Trace(u"*pulState = %d", static_cast<int>(*pulState));
  return result;
}

// Looks up the sensor item, then asks the scanner according to its Type: Media goes through
// MediaCheck and Cover through TestUnitReady. The state stays 0 unless the sensor is found active.
DWORD CPLXBrontelLLD::PollSensor(DWORD* pulState, BSTR strSensor) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"PollSensor"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (trace.get() && (_getDataFlag() & 4) && GetLogObject())
    trace.get()->Trace(u"pulState = 0x%X, strSensor = %s", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pulState)),
                       plat::bstrView(strSensor));
  *pulState = 0;
  if (m_ulStatus != LLD_STATUS_LOCKED) {
    LogFailure(u"PollSensor failed because m_ulStatus is %d", static_cast<int>(m_ulStatus));
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  CComBSTR supported;
  supported.Attach(m_Settings.GetSupported());
  if (!supported) {
    LogFailure(u"PollSensor failed because GetSupported failed");
    return result = LLD_ERR_FAILURE;
  }
  // Shared exit for lookup failures: the caller logs the specific cause, and this adds the general
  // line and the common error code.
  const auto unrecognised = [&] {
    LogFailure(u"PollSensor failed because of unrecognized sensor type or bad XPath");
    return result = LLD_ERR_INVALID_XML_VALUE;
  };
  MSXML6StoreBSTR store;
  if (!store.Initialize() || !store.ParseXML(supported.m_str)) {
    LogFailure(u"PollSensor failed because ParseXML failed");
    return unrecognised();
  }
  if (!store.SetContext(strSensor)) {
    LogFailure(u"PollSensor failed because SetContext failed - %s", plat::bstrView(strSensor));
    return unrecognised();
  }
  CComBSTR usage;
  // Items whose Usage is anything but Poll are refused, even if their Type is known.
  if (!store.GetAttribute(u"Usage", std::addressof(usage)) || usage.view() != u"Poll") {
    LogFailure(u"PollSensor failed because GetAttribute \"Usage\" failed");
    return unrecognised();
  }
  CComBSTR type;
  if (!store.GetAttribute(u"Type", std::addressof(type))) {
    LogFailure(u"PollSensor failed because GetAttribute \"Type\" failed");
    return unrecognised();
  }

  if (type.view() == u"Media") {
    // Up from the item through its list and the Sensors element to the document source.
    const auto unsupportedSource = [&] {
      LogFailure(u"PollSensor failed because of unsupported document source");
      return result = LLD_ERR_INVALID_XML_VALUE;
    };
    static const char16_t* const kSeekFailures[] = {u"PollSensor failed because SeekParent_0 failed",
                                                    u"PollSensor failed because SeekParent_1 failed",
                                                    u"PollSensor failed because SeekParent_2 failed"};
    // Each of the three levels has its own log line, so a failure shows how far up the climb got.
    for (const char16_t* failure : kSeekFailures) {
      if (!store.SeekParent()) {
        LogFailure(failure);
        return unsupportedSource();
      }
    }
    CComBSTR source;
    if (!store.GetAttribute(u"Type", std::addressof(source))) {
      LogFailure(u"PollSensor failed because GetAttribute \"Type\" failed");
      return unsupportedSource();
    }
    const bool adf = source.view() == u"ADF";
    if (!adf && source.view() != u"Feeder") return unsupportedSource();
    m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
    BYTE media = 0;
    result = MediaCheck(&media, 0);
    if (result != 0) {
      LogFailure(u"PollSensor failed because MediaCheck failed with %d", static_cast<int>(result));
      return result;
    }
    // Bit 0x01 must be set, and then bits 0x30 must match the source: 0x00 for ADF, 0x20 for
    // Feeder. A value of 0x21 gives 1 for Feeder and 0 for ADF, while 0x20 gives 0 for both.
    if (media & 0x01) *pulState = (media & 0x30) == (adf ? 0x00 : 0x20) ? 1 : 0;
    return result;
  }
  if (type.view() == u"Cover") {
    m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
    // A ready unit leaves the state at 0. Error 4 is an answer rather than a failure, so the call
    // still succeeds; other errors are returned as they are.
    if (!m_BrontelScanner.TestUnitReady()) {
      const DWORD error = m_BrontelScanner.GetLastError();
      if (error == 4) {
        *pulState = 1;  // the ADF cover is open
      } else {
        result = error;
      }
    }
    return result;
  }
  return unrecognised();
}

// Reads the number shown by a Segment indicator into pOut. The size argument works both ways: the
// buffer's capacity on entry, and 4 on success or 0 when the device read fails.
DWORD CPLXBrontelLLD::GetIndicator(void* pOut, std::size_t* pstActualSizeOut, BSTR strIndicator) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"GetIndicator"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (trace.get() && (_getDataFlag() & 4) && GetLogObject())
    trace.get()->Trace(u"pOut = 0x%X, pstActualSizeOut = 0x%X, strIndicator = %s",
                       static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pOut)),
                       static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pstActualSizeOut)),
                       plat::bstrView(strIndicator));
  if (m_ulStatus != LLD_STATUS_LOCKED) {
    LogFailure(u"GetIndicator failed because m_ulStatus is %d", static_cast<int>(m_ulStatus));
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  MSXML6StoreBSTR store;
  result = LoadSupported(store, u"GetIndicator");
  if (result != 0) return result;
  if (!store.SetContext(strIndicator)) {
    LogFailure(u"GetIndicator failed because SetContext failed - %s", plat::bstrView(strIndicator));
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  CComBSTR type;
  if (!store.GetAttribute(u"Type", std::addressof(type))) {
    LogFailure(u"GetIndicator failed to GetAttribute Type");
    return result = LLD_ERR_FAILURE;
  }
  if (type.view() != u"Segment" && type.view() != u"LED") {
    LogFailure(u"GetIndicator failed because of unsupported Type = %s", type.view());
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  if (*pstActualSizeOut < 4) {
    LogFailure(u"GetIndicator failed because *pstActualSizeOut = %d", static_cast<int>(*pstActualSizeOut));
    return result = LLD_ERR_INVALID_PARAMETER;
  }
  // LED passes the first type test but is refused here, after the size check, so an LED item with
  // a short buffer yields LLD_ERR_INVALID_PARAMETER instead.
  if (type.view() == u"LED") {
    LogFailure(u"GetIndicator failed because of unsupported Type = %s", type.view());
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  m_BrontelScanner.SetCommandTimeout(m_dwShortTimeout);
  ButtonStatus status{};
  if (!m_BrontelScanner.ReadButtonStatus(&status)) {
    LogFailure(u"GetIndicator failed because ReadButtonStatus failed");
    *pstActualSizeOut = 0;
    return result = m_BrontelScanner.GetLastError();
  }
  const DWORD value = status.FuncNum;
  // Copied bytewise because pOut is untyped and need not be aligned for a DWORD.
  std::memcpy(pOut, &value, 4);
  *pstActualSizeOut = 4;
  if (trace.get() && (_getDataFlag() & 4) && GetLogObject()) {
    trace.get()->Trace(u"*pOut = %d", static_cast<int>(value));
    trace.get()->Trace(u"*pstActualSizeOut = %d", 4);
  }
  return result;
}

// Shows a number on a Segment indicator. State, size and range are checked before the XML is
// loaded, so a bad value is refused without parsing anything.
DWORD CPLXBrontelLLD::SetIndicator(const void* pIn, std::size_t stSizeIn, BSTR strIndicator) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"SetIndicator"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (trace.get() && (_getDataFlag() & 4) && GetLogObject())
    trace.get()->Trace(u"pIn = 0x%X, stSizeIn = %d, strIndicator = %s",
                       static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pIn)), static_cast<int>(stSizeIn),
                       plat::bstrView(strIndicator));
  if (m_ulStatus != LLD_STATUS_LOCKED) {
    LogFailure(u"SetIndicator failed because m_ulStatus is %d", static_cast<int>(m_ulStatus));
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  // The value is read only from a buffer that holds one.
  if (stSizeIn < 4) {
    LogFailure(u"SetIndicator failed because *stSizeIn = %d", static_cast<int>(stSizeIn));
    return result = LLD_ERR_INVALID_PARAMETER;
  }
  DWORD value = 0;
  std::memcpy(&value, pIn, 4);
  // The value is narrowed to a byte when sent, so m_dwMaxIndicator must not exceed 255: 256 would
  // go out as 0.
  if (value > m_dwMaxIndicator) {
    LogFailure(u"SetIndicator failed because *pIn = %d", static_cast<int>(value));
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  MSXML6StoreBSTR store;
  result = LoadSupported(store, u"SetIndicator");
  if (result != 0) return result;
  if (!store.SetContext(strIndicator)) {
    LogFailure(u"SetIndicator failed because SetContext failed - %s", plat::bstrView(strIndicator));
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  CComBSTR type;
  if (!store.GetAttribute(u"Type", std::addressof(type))) {
    LogFailure(u"SetIndicator failed to GetAttribute Type");
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  // Unlike GetIndicator, one test covers LED and unknown types alike.
  if (type.view() != u"Segment") {
    LogFailure(u"SetIndicator failed because of unsupported Type = %s", type.view());
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  m_BrontelScanner.SetCommandTimeout(m_dwShortTimeout);
  if (!m_BrontelScanner.SendLEDNum(static_cast<BYTE>(value))) {
    LogFailure(u"SetIndicator failed because SendLEDNum failed");
    return result = m_BrontelScanner.GetLastError();
  }
  return result;
}
