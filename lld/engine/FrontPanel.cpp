// The scanner object's front panel: the button polls that hand out the presses the
// buttons thread recorded, and the sensor and indicator operations.
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "common/FuncTrace.h"
#include "common/MSXML6StoreBSTR.h"
#include "common/Utilities.h"
#include "lld/engine/PLXBrontelLLD.h"
#include "lld/protocol/CommandBlocks.h"
#include "lld/settings/DeviceDataCache.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"

namespace {

// The number after "Button" in a button item's ID; false when the ID has another form.
bool ButtonIndexOf(std::u16string_view id, int* index) {
  // The comparison is case-sensitive, so "button3" is refused.
  constexpr std::u16string_view prefix = u"Button";
  if (id.substr(0, prefix.size()) != prefix) return false;
  std::string digits;
  for (char16_t c : id.substr(prefix.size())) {
    // Stopping at the first non-ASCII character keeps the narrowing honest: U+0131 cast to char
    // would become 0x31, the digit 1.
    if (c > 0x7F) break;
    digits += static_cast<char>(c);
  }
  const char* first = digits.c_str();
  const char* last = first + digits.size();
  // std::from_chars does not accept a leading plus sign, so it is stepped over: "Button+3" gives
  // 3.
  if (first != last && *first == '+') ++first;
  // Text after the number is ignored, so "Button12x" gives 12. No digits or a number too large for
  // int gives false. A minus sign is accepted, so "Button-1" succeeds with -1 and the caller must
  // check the range.
  return std::from_chars(first, last, *index).ec == std::errc();
}

}  // namespace

bool CPLXBrontelLLD::HasButtons() { return (CachedInquiry().AbilityEx2 & brontel_cdb::ability::Buttons) != 0; }

// Loads the supported-settings XML into the caller's store, ready for SetContext with an item's
// XPath. Attach takes over the string, which is freed on return. The operation name only prefixes
// the log lines; both failures give LLD_ERR_FAILURE.
DWORD CPLXBrontelLLD::LoadSupported(MSXML6StoreBSTR& store, const char16_t* operation) {
  CComBSTR supported;
  supported.Attach(m_Settings.GetSupported());
  if (!supported) {
    ErrorLine(u"%s failed because GetSupported failed", operation);
    return LLD_ERR_FAILURE;
  }
  if (!store.Initialize() || !store.ParseXML(supported.m_str)) {
    ErrorLine(u"%s failed because ParseXML failed", operation);
    return LLD_ERR_FAILURE;
  }
  return 0;
}

// Reports all recorded presses in one XML text, while PollButton asks for a single button.
// *pstrOut is written only at the end, so an early failure leaves it untouched.
DWORD CPLXBrontelLLD::PollButtons(BSTR* pstrOut) {
  // Declared before the trace holder because the trace is given its address and must not outlive
  // it. Failures use "return result = ..." so that this variable holds the code being returned.
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"PollButtons"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (m_ulStatus != LLD_STATUS_LOCKED) {
    ErrorLine(u"PollButton failed because m_ulStatus is %d", static_cast<int>(m_ulStatus));
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  const BYTE ability = CachedInquiry().AbilityEx2;
  if (!(ability & brontel_cdb::ability::Buttons)) {
    ErrorLine(u"PollButton failed because AbilityEx2 is %d", static_cast<int>(ability));
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  {
    // The description only has to exist here; its text is not read, and the block frees it before
    // the report is built.
    CComBSTR supported;
    supported.Attach(m_Settings.GetSupported());
    if (!supported) {
      ErrorLine(u"PollButton failed because GetSupported failed");
      return result = LLD_ERR_FAILURE;
    }
  }
  std::u16string text = u"<Buttons>\r\n";
  // Taken once before the loop, so the whole report comes from one set of presses.
  const CButtonPoller::Presses presses = m_buttons.TakePresses();
  for (std::size_t i = 0; i < presses.size(); ++i) {
    // Zero means no press and gives no element; 1 is written as Short and any other value as Long.
    // Presses of 0, 1, 2 give Button 1 Short and Button 2 Long. With no presses the call still
    // succeeds, with an empty Buttons element.
    if (presses[i] == 0) continue;
    const std::u16string index = plat::toUtf16(std::to_string(i));
    text += u"<Button ID=\"" + index + u"\">\r\n";
    text += u"<Event>";
    text += presses[i] == 1 ? u"Short" : u"Long";
    text += u"</Event>\r\n";
    // The path has the form PollButton takes: for index 3 it selects the item whose ID is
    // "Button3". Of the three closing brackets, the first ends the XPath predicate and the other
    // two belong to the CDATA end.
    text += u"<XPath><![CDATA[/Scanner/Buttons/List/Item[@ID=\"Button" + index + u"\"]]]></XPath>\r\n";
    text += u"</Button>\r\n";
  }
  text += u"</Buttons>";
  *pstrOut = plat::bstrAlloc(text);
  if (!*pstrOut) result = LLD_ERR_OUT_OF_MEMORY;
  return result;
}

// The common start of PollButton and PollSensor. The result is the caller's own variable, since
// the trace keeps its address beyond this call. The state is zeroed before the status check, so a
// failed poll reads as 0; pulState must not be null. On false, the caller returns the result
// already set.
bool CPLXBrontelLLD::OpenPoll(const CFuncTraceHolder& trace, DWORD& result, const char16_t* operation,
                              const char16_t* itemName, DWORD* pulState, BSTR item) {
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    detail->Trace(u"pulState = 0x%X, %s = %s", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pulState)),
                  itemName, plat::bstrView(item));
  *pulState = 0;
  if (m_ulStatus != LLD_STATUS_LOCKED) {
    ErrorLine(u"%s failed because m_ulStatus is %d", operation, static_cast<int>(m_ulStatus));
    result = LLD_ERR_WRONG_SEQUENCE;
    return false;
  }
  return true;
}

DWORD CPLXBrontelLLD::PollButton(DWORD* pulState, BSTR strButton) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"PollButton"));
  if (!OpenPoll(trace, result, u"PollButton", u"strButton", pulState, strButton)) return result;
  const BYTE ability = CachedInquiry().AbilityEx2;
  if (!(ability & brontel_cdb::ability::Buttons)) {
    ErrorLine(u"PollButton failed because AbilityEx2 is %d", static_cast<int>(ability));
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  MSXML6StoreBSTR store;
  result = LoadSupported(store, u"PollButton");
  if (result != 0) return result;
  // strButton is an XPath into the supported settings, so only a button that the description lists
  // can be polled.
  if (!store.SetContext(strButton)) {
    ErrorLine(u"PollButton failed because SetContext failed - %s", plat::bstrView(strButton));
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  CComBSTR id;
  if (!store.GetAttribute(u"ID", std::addressof(id))) {
    ErrorLine(u"PollButton failed to GetAttribute ID");
    return result = LLD_ERR_FAILURE;
  }
  int index = 0;
  if (!ButtonIndexOf(id.view(), &index)) {
    ErrorLine(u"PollButton failed because of bad format of strN - %s", id.view());
    return result = LLD_ERR_FAILURE;
  }
  // This must precede the cast to std::size_t, which would turn -1 into a huge index. "Button16"
  // ends here with LLD_ERR_INVALID_XML_VALUE, while an ID of another form has already given
  // LLD_ERR_FAILURE.
  if (index < 0 || index > 15) {
    ErrorLine(u"PollButton failed because of bad button index - %d", index);
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  *pulState = m_buttons.TakePress(static_cast<std::size_t>(index));
  if (CFuncTrace* detail = DetailTrace(*this, trace)) detail->Trace(u"*pulState = %d", static_cast<int>(*pulState));
  return result;
}

// Finds the sensor item by its XPath, requires its Usage to be Poll, then asks the device in the
// way its Type calls for: MediaCheck for Media, TestUnitReady for Cover. Other types are refused.
DWORD CPLXBrontelLLD::PollSensor(DWORD* pulState, BSTR strSensor) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"PollSensor"));
  if (!OpenPoll(trace, result, u"PollSensor", u"strSensor", pulState, strSensor)) return result;
  CComBSTR supported;
  supported.Attach(m_Settings.GetSupported());
  if (!supported) {
    ErrorLine(u"PollSensor failed because GetSupported failed");
    return result = LLD_ERR_FAILURE;
  }
  // Adds a general log line after the specific one and sets the result through the captured
  // reference, so the trace sees it too.
  const auto unrecognised = [&] {
    ErrorLine(u"PollSensor failed because of unrecognized sensor type or bad XPath");
    return result = LLD_ERR_INVALID_XML_VALUE;
  };
  MSXML6StoreBSTR store;
  // Not done through LoadSupported, which returns LLD_ERR_FAILURE: here a parse failure ends as
  // LLD_ERR_INVALID_XML_VALUE.
  if (!store.Initialize() || !store.ParseXML(supported.m_str)) {
    ErrorLine(u"PollSensor failed because ParseXML failed");
    return unrecognised();
  }
  if (!store.SetContext(strSensor)) {
    ErrorLine(u"PollSensor failed because SetContext failed - %s", plat::bstrView(strSensor));
    return unrecognised();
  }
  CComBSTR usage;
  if (!store.GetAttribute(u"Usage", std::addressof(usage)) || usage.view() != u"Poll") {
    ErrorLine(u"PollSensor failed because GetAttribute \"Usage\" failed");
    return unrecognised();
  }
  CComBSTR type;
  if (!store.GetAttribute(u"Type", std::addressof(type))) {
    ErrorLine(u"PollSensor failed because GetAttribute \"Type\" failed");
    return unrecognised();
  }

  if (type.view() == u"Media") {
    // Up from the item through its list and the Sensors element to the document source.
    const auto unsupportedSource = [&] {
      ErrorLine(u"PollSensor failed because of unsupported document source");
      return result = LLD_ERR_INVALID_XML_VALUE;
    };
    static const char16_t* const kSeekFailures[] = {u"PollSensor failed because SeekParent_0 failed",
                                                    u"PollSensor failed because SeekParent_1 failed",
                                                    u"PollSensor failed because SeekParent_2 failed"};
    // One step up per message, so the log tells which level was missing. The order of the messages
    // is the order of the climb.
    for (const char16_t* failure : kSeekFailures) {
      if (!store.SeekParent()) {
        ErrorLine(failure);
        return unsupportedSource();
      }
    }
    CComBSTR source;
    // After the climb this Type belongs to the document source, no longer to the sensor item.
    if (!store.GetAttribute(u"Type", std::addressof(source))) {
      ErrorLine(u"PollSensor failed because GetAttribute \"Type\" failed");
      return unsupportedSource();
    }
    const bool adf = source.view() == u"ADF";
    if (!adf && source.view() != u"Feeder") return unsupportedSource();
    // The indicator operations set the short timeout on the same scanner object, so the timeout is
    // set again before the command.
    m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
    BYTE media = 0;
    result = MediaCheck(&media, 0);
    if (result != 0) {
      ErrorLine(u"PollSensor failed because MediaCheck failed with %d", static_cast<int>(result));
      return result;
    }
    // Bit 0 must be set, and bits 4 and 5 must match the source: 0x00 for the ADF, 0x20 for the
    // Feeder. A media byte of 0x01 gives 1 for the ADF and 0 for the Feeder, 0x21 the reverse, and
    // 0x11 gives 0 for both. With bit 0 clear the state stays 0.
    if (media & 0x01) *pulState = (media & 0x30) == (adf ? 0x00 : 0x20) ? 1 : 0;
    return result;
  }
  if (type.view() == u"Cover") {
    m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
    // A ready unit leaves the state at 0. Error 4 is an answer, not a failure: the call succeeds
    // with state 1. Other errors are returned with the state still 0.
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

// Reads the number shown by a Segment indicator as a 4-byte value. *pstActualSizeOut is the
// capacity on entry and 4 on success; a failed device read sets it to 0, and earlier failures
// leave it as it was.
DWORD CPLXBrontelLLD::GetIndicator(void* pOut, std::size_t* pstActualSizeOut, BSTR strIndicator) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"GetIndicator"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    detail->Trace(u"pOut = 0x%X, pstActualSizeOut = 0x%X, strIndicator = %s",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pOut)),
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pstActualSizeOut)),
                  plat::bstrView(strIndicator));
  if (m_ulStatus != LLD_STATUS_LOCKED) {
    ErrorLine(u"GetIndicator failed because m_ulStatus is %d", static_cast<int>(m_ulStatus));
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  MSXML6StoreBSTR store;
  result = LoadSupported(store, u"GetIndicator");
  if (result != 0) return result;
  if (!store.SetContext(strIndicator)) {
    ErrorLine(u"GetIndicator failed because SetContext failed - %s", plat::bstrView(strIndicator));
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  CComBSTR type;
  if (!store.GetAttribute(u"Type", std::addressof(type))) {
    ErrorLine(u"GetIndicator failed to GetAttribute Type");
    return result = LLD_ERR_FAILURE;
  }
  if (type.view() != u"Segment" && type.view() != u"LED") {
    ErrorLine(u"GetIndicator failed because of unsupported Type = %s", type.view());
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  if (*pstActualSizeOut < 4) {
    ErrorLine(u"GetIndicator failed because *pstActualSizeOut = %d", static_cast<int>(*pstActualSizeOut));
    return result = LLD_ERR_INVALID_PARAMETER;
  }
  // LED passes the first type test but is refused here, after the size check. An LED item with a
  // 2-byte buffer therefore gives LLD_ERR_INVALID_PARAMETER, and with 4 bytes
  // LLD_ERR_INVALID_XML_VALUE.
  if (type.view() == u"LED") {
    ErrorLine(u"GetIndicator failed because of unsupported Type = %s", type.view());
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  m_BrontelScanner.SetCommandTimeout(m_dwShortTimeout);
  ButtonStatus status{};
  if (!m_BrontelScanner.ReadButtonStatus(&status)) {
    ErrorLine(u"GetIndicator failed because ReadButtonStatus failed");
    *pstActualSizeOut = 0;
    return result = m_BrontelScanner.GetLastError();
  }
  // Widened to a DWORD first, so that the copy below always has four bytes to take; memcpy also
  // spares pOut any alignment demand.
  const DWORD value = status.FuncNum;
  std::memcpy(pOut, &value, 4);
  *pstActualSizeOut = 4;
  if (CFuncTrace* detail = DetailTrace(*this, trace)) {
    detail->Trace(u"*pOut = %d", static_cast<int>(value));
    detail->Trace(u"*pstActualSizeOut = %d", 4);
  }
  return result;
}

// Sends a number to a Segment indicator. The buffer size and the value are checked before the XML
// is loaded, so a bad value is reported ahead of a bad XPath.
DWORD CPLXBrontelLLD::SetIndicator(const void* pIn, std::size_t stSizeIn, BSTR strIndicator) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"SetIndicator"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    detail->Trace(u"pIn = 0x%X, stSizeIn = %d, strIndicator = %s",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pIn)), static_cast<int>(stSizeIn),
                  plat::bstrView(strIndicator));
  if (m_ulStatus != LLD_STATUS_LOCKED) {
    ErrorLine(u"SetIndicator failed because m_ulStatus is %d", static_cast<int>(m_ulStatus));
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  // The value is read only from a buffer that holds one.
  if (stSizeIn < 4) {
    ErrorLine(u"SetIndicator failed because *stSizeIn = %d", static_cast<int>(stSizeIn));
    return result = LLD_ERR_INVALID_PARAMETER;
  }
  DWORD value = 0;
  std::memcpy(&value, pIn, 4);
  if (value > m_dwMaxIndicator) {
    ErrorLine(u"SetIndicator failed because *pIn = %d", static_cast<int>(value));
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  MSXML6StoreBSTR store;
  result = LoadSupported(store, u"SetIndicator");
  if (result != 0) return result;
  if (!store.SetContext(strIndicator)) {
    ErrorLine(u"SetIndicator failed because SetContext failed - %s", plat::bstrView(strIndicator));
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  CComBSTR type;
  // A missing Type is LLD_ERR_INVALID_XML_VALUE here, whereas GetIndicator returns LLD_ERR_FAILURE
  // for it.
  if (!store.GetAttribute(u"Type", std::addressof(type))) {
    ErrorLine(u"SetIndicator failed to GetAttribute Type");
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  if (type.view() != u"Segment") {
    ErrorLine(u"SetIndicator failed because of unsupported Type = %s", type.view());
    return result = LLD_ERR_INVALID_XML_VALUE;
  }
  m_BrontelScanner.SetCommandTimeout(m_dwShortTimeout);
  // The cast keeps only the low 8 bits, so 300 would go out as 44. The check against
  // m_dwMaxIndicator is the only bound, so that limit must stay at 255 or below.
  if (!m_BrontelScanner.SendLEDNum(static_cast<BYTE>(value))) {
    ErrorLine(u"SetIndicator failed because SendLEDNum failed");
    return result = m_BrontelScanner.GetLastError();
  }
  return result;
}
