// The settings model: reset from the built-in description, the current settings,
// item paths, changing the settings with a client's XML, gamma and matrix texts.
#include "lld/settings/PLXScannerSettingsBase.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "common/FuncTrace.h"
#include "common/Utilities.h"
#include "lld/settings/DeviceDataCache.h"
#include "lld/settings/DeviceDescription.h"
#include "platform/os/msxml/Node.h"
#include "platform/os/registry/Key.h"

namespace {

constexpr const char16_t* kDocumentSources = u"//Item[@Name=\"DocumentSource\"]";

// Saves a store's cursor and frees the saved position when it leaves scope.
class SavedPosition {
 public:
  explicit SavedPosition(XmlStoreRoot* store) : m_store(store), m_pos(store->SavePosition()) {}
  ~SavedPosition() { m_store->FreePosition(m_pos); }
  SavedPosition(const SavedPosition&) = delete;
  SavedPosition& operator=(const SavedPosition&) = delete;
  // The saved position is not used up by a restore, so one object can bring the cursor back
  // several times, as LongestFrame does.
  void Restore() { m_store->RestorePosition(m_pos); }
  bool Valid() const { return m_pos != nullptr; }

 private:
  // Borrowed: the store must outlive this object, whose destructor still calls it.
  XmlStoreRoot* m_store;
  XmlStorePosition* m_pos;
};

// A missing attribute matches no value, not even an empty one. The comparison is case-sensitive,
// so "True" is not "true".
bool AttributeIs(MSXML6StoreBSTR* store, const char16_t* name, std::u16string_view value) {
  CComBSTR text;
  return store->GetAttribute(name, std::addressof(text)) && text.view() == value;
}

bool HasAttribute(MSXML6StoreBSTR* store, const char16_t* name) {
  CComBSTR text;
  return store->GetAttribute(name, std::addressof(text));
}

// An ID as an XPath literal: in double quotes as the paths are written, or in the form
// xpathLiteral gives when the ID itself holds a double quote.
std::u16string IdLiteral(std::u16string_view id) {
  // An XPath 1.0 literal has no escape for its own quote character, so an ID such as a"b cannot
  // simply be put in double quotes.
  if (id.find(u'"') == std::u16string_view::npos) return u"\"" + std::u16string(id) + u"\"";
  return plat::xml::xpathLiteral(id);
}

// Runs body on each node the path selects, in document order. body may move the
// cursor and select again; the walk resumes from the saved selection.
template <class F>
DWORD ForEachSelected(MSXML6StoreBSTR* store, const char16_t* xpath, F&& body) {
  // A path that selects nothing counts as success: a request without a certain kind of element is
  // not an error.
  if (!store->SeekRootNode() || !store->SetContext(xpath)) return SETTINGS_OK;
  for (;;) {
    // Saved anew for each node, before body runs, because GoToNextSelected must go on from this
    // node and its selection and not from wherever body left the cursor.
    SavedPosition here(store);
    const DWORD result = body();
    // The first result other than SETTINGS_OK ends the walk and is passed on, with the cursor left
    // where body put it.
    if (result != SETTINGS_OK) return result;
    here.Restore();
    if (!store->GoToNextSelected()) return SETTINGS_OK;
  }
}

// A decimal number in millionths, truncated toward zero; out-of-range and non-numeric
// texts are held to the 64-bit range (0 for text that is no number).
std::int64_t Millionths(const char16_t* text) {
  // Whole millionths let range and step tests use exact integer remainders, which binary fractions
  // such as 0.1 would spoil. "2.5" becomes 2500000.
  const double value = CPLXScannerSettingsBase::ParseDoubleC(text) * 1000000.0;
  if (!std::isfinite(value)) return 0;
  // Converting a double outside the 64-bit range to an integer is undefined, so large values are
  // cut off before the cast.
  if (value >= 9.0e18) return static_cast<std::int64_t>(9.0e18);
  if (value <= -9.0e18) return static_cast<std::int64_t>(-9.0e18);
  return static_cast<std::int64_t>(value);
}

// Counts the decimals needed to write the value without trailing zeros. For 250000 (0.25) four
// zeros are stripped, which leaves 6 - 4 = 2 places.
int DecimalPlaces(std::int64_t millionths) {
  std::int64_t part = millionths % 1000000;
  if (part < 0) part = -part;
  // Has to return before the loop below, which would never end on zero.
  if (part == 0) return 0;
  int zeros = 0;
  while (part % 10 == 0) {
    part /= 10;
    ++zeros;
  }
  return 6 - zeros;
}

// Cleans a table text as the parser reads it: CR and LF become spaces, runs of spaces one.
std::u16string CleanTableText(const char16_t* text) {
  // With one space between tokens, each token lies at a fixed distance from the one before, and
  // the parsers index by that. Leading blanks shrink to one space but do not vanish, so a table
  // text has to start with its first token. Tabs are kept as they are. The text must not be null.
  std::u16string out;
  bool lastSpace = false;
  for (const char16_t* p = text; *p != 0; ++p) {
    char16_t ch = *p;
    if (ch == u'\r' || ch == u'\n') ch = u' ';
    if (ch == u' ' && lastSpace) continue;
    lastSpace = ch == u' ';
    out.push_back(ch);
  }
  return out;
}

// Reads "0x" and exactly digits upper- or lower-case hexadecimal digits at text[at].
std::optional<unsigned> ReadHexToken(const std::u16string& text, std::size_t at, int digits) {
  // The prefix is matched with a lower-case x only; "0X" is refused.
  if (at + 2 > text.size() || text[at] != u'0' || text[at + 1] != u'x') return std::nullopt;
  unsigned value = 0;
  int read = 0;
  // Reading stops after the given number of digits or at the first character that is not
  // hexadecimal. "0x7" followed by a space therefore gives 7, while "0x" with no digit gives no
  // value.
  for (std::size_t i = at + 2; i < text.size() && read < digits; ++i, ++read) {
    const char16_t ch = text[i];
    unsigned d;
    if (ch >= u'0' && ch <= u'9')
      d = ch - u'0';
    else if (ch >= u'A' && ch <= u'F')
      d = ch - u'A' + 10;
    else if (ch >= u'a' && ch <= u'f')
      d = ch - u'a' + 10;
    else
      break;
    value = value * 16 + d;
  }
  if (read == 0) return std::nullopt;
  return value;
}

// A text as the parsers take it: never null.
const char16_t* TextOrEmpty(const CComBSTR& text) {
  // The result points into the given string, so that string must stay alive while the pointer is
  // in use.
  return text.view().empty() ? u"" : static_cast<const char16_t*>(text);
}

// The text of the store's node; empty when it has none.
CComBSTR NodeText(MSXML6StoreBSTR* store) {
  CComBSTR text;
  store->GetNodeText(std::addressof(text));
  return text;
}

// The first child of the store's node that has the attribute `has` gets `set`="true".
void MarkFirstChildWith(MSXML6StoreBSTR* store, const char16_t* has, const char16_t* set) {
  // Only the presence of the attribute counts, not its value. The cursor ends on the marked child,
  // and without such a child nothing is set.
  if (!store->GoToFirstChild()) return;
  do {
    if (HasAttribute(store, has)) {
      store->SetAttribute(set, u"true");
      return;
    }
  } while (store->GoToNextSibling());
}

// The text of a range value corrected into [min, max] and onto the step (all in
// millionths): whole numbers where step and minimum are whole, else decimals.
std::u16string CorrectedRangeText(std::int64_t v, std::int64_t min, std::int64_t max, std::int64_t s) {
  // Off-step values go down to the step below, counted from the minimum and not from zero: with
  // minimum 50, maximum 600 and step 25, 130 becomes 50 + 25 * 3 = 125. The division is reached
  // only for a value inside the range, and ApplyRange passes such a value only when the step is
  // above zero.
  const std::int64_t corrected = v < min ? min : v > max ? max : min + s * ((v - min) / s);
  if (s % 1000000 == 0 && min % 1000000 == 0) return FormatStringC(u"%d", static_cast<int>(corrected / 1000000));
  // Uses the finer precision of step and minimum. With step 0.25 and minimum 0, a value of 1.4 is
  // corrected to 1.25 and written with the built format "%#.2f" as "1.25".
  const int places = std::max({DecimalPlaces(s), DecimalPlaces(min), 1});
  const std::u16string spec = FormatStringC(u"%%#.%df", places);
  return FormatStringC(spec.c_str(), static_cast<double>(corrected) / 1000000.0);
}

// A value of the limits node under the store's cursor; none when the node has none.
std::optional<std::int64_t> LimitValue(MSXML6StoreBSTR* limits, const char16_t* name) {
  CComBSTR value;
  // Asks for the text first, because the default of GetValueInt could not tell a missing limit
  // from one that is 0.
  if (!limits->GetValue(name, std::addressof(value))) return std::nullopt;
  return limits->GetValueInt(name, 0);
}

// The longest frame the limits under the store's cursor allow at the resolution; none
// when they give no long length of any kind.
std::optional<std::int64_t> LongestFrame(MSXML6StoreBSTR* limits, std::int64_t resolution) {
  const auto longLength = LimitValue(limits, u"LongLength");
  const auto longLengthLines = LimitValue(limits, u"LongLengthLines");
  const auto longLengthAtDpi = LimitValue(limits, u"LongLengthAtDPI");
  if (longLengthLines && resolution != 0) {
    // Converts a number of scan lines into thousandths of an inch: 60000 lines at 300 dpi give
    // 60000 * 1000 / 300 = 200000, or 200 inches, and at 600 dpi half of that. A smaller
    // LongLength still caps the result. Resolution 0 skips this branch, which would divide by it.
    std::optional<std::int64_t> maxLength = *longLengthLines * 1000 / resolution;
    if (longLength && *longLength < *maxLength) maxLength = longLength;
    return maxLength;
  }
  if (longLengthAtDpi && resolution != 0) {
    // Below the threshold resolution of the scan mode (one image source or two) the
    // plain long length holds.
    int setSources = 0;
    SavedPosition at(limits);
    // The cursor is on the Limits node, so ".." is the element that holds both the limits and the
    // image sources. Two or more set sources select the duplex threshold below.
    if (limits->SetContext(u"../ImageSources/List/Item[@IsSet=\"true\"]")) {
      do ++setSources;
      while (limits->GoToNextSelected());
    }
    // Back to Limits, since the next path is relative to it and the selection above may have moved
    // the cursor to an image source.
    at.Restore();
    limits->SetContext(u"LongLengthAtDPI");
    const std::int64_t threshold =
        limits->GetAttributeInt(setSources > 1 ? u"DuplexResolution" : u"SimplexResolution", 0);
    at.Restore();
    // With a threshold of 300, a frame at 200 dpi gets LongLength, or LongLengthAtDPI when there
    // is no LongLength; a frame at 300 dpi or more gets LongLengthAtDPI.
    return resolution < threshold ? (longLength ? longLength : longLengthAtDpi) : longLengthAtDpi;
  }
  return longLength ? longLength : longLengthAtDpi ? longLengthAtDpi : longLengthLines;
}

}  // namespace

CPLXScannerSettingsBase::CPLXScannerSettingsBase() { SetLogObject2(GetModuleLogHolder()); }

CPLXScannerSettingsBase::~CPLXScannerSettingsBase() { m_Supported.Close(); }

bool CPLXScannerSettingsBase::Init(BrontelInq inquiry, BrontelNVMData nvm, std::u16string twainDSVersion,
                                   std::u16string driverVersion, IScannerSettingsOwner* scanner) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXScannerSettingsBase::Init"));
  bool result = false;
  if (CFuncTrace* detail = DetailTrace(*this, trace)) {
    CFuncTrace::SetReturnBool(detail, &result, u"BrontelInq.ProductQualifier = 0x%X,  BrontelNVMData.BornDay = %d",
                              inquiry.ProductQualifier, nvm.BornDay);
  }
  m_pScanner = scanner;
  m_strTWAINDSVersion = std::move(twainDSVersion);
  m_strDriverVersion = std::move(driverVersion);
  {
    // The lock covers only the two assignments. std::mutex is not recursive, so holding it across
    // Reset would deadlock as soon as anything below took the same lock, as CachedNVMData does.
    std::lock_guard<std::mutex> lock(g_CachedDataLock);
    g_CachedInquiry = inquiry;
    g_CachedNVMData = nvm;
  }
  if (!Reset()) {
    ErrorLine(u"Init failed because Reset() failed");
    return result;
  }
  // Raised only after Reset has succeeded; on failure the cached records are already replaced but
  // the flag keeps its former value.
  g_bCachedDataValid = true;
  result = true;
  return result;
}

// Rebuilds m_Supported from the built-in description, which discards the changes that SetCurrent
// had made to it. It then takes away disabled document sources, notes whether feeder and flatbed
// are both there, applies the NVRAM data and derives the current settings. SetCurrent also falls
// back to it when the changed settings do not parse.
bool CPLXScannerSettingsBase::Reset() {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXScannerSettingsBase::Reset"));
  bool result = false;
  CFuncTrace::SetReturnBool(trace.get(), &result, nullptr);
  CComBSTR xml;
  if (!LoadXmlResource(IDR_XML_SUPPORTED_SETTINGS, std::addressof(xml))) {
    ErrorLine(u"Reset failed because CPLXBaseLLD::GetXMLfromResources(IDR_XML_SUPPORTED_SETTINGS) failed");
    return result;
  }
  m_Supported.Close();
  m_Supported.Initialize();
  m_bAdfAndFlatbed = false;
  if (!m_Supported.ParseXML(xml)) {
    ErrorLine(u"Reset failed because cannot parse IDR_XML_SUPPORTED_SETTINGS - %s", xml.view());
    return result;
  }

  // Document sources the registry takes away: 0x8000 the feeder, 0x4000 the other one.
  const DWORD mask = GetDisableButtonsMask();
  int sources = 0;
  ForEachSelected(&m_Supported, kDocumentSources, [&] {
    ++sources;
    return SETTINGS_OK;
  });
  // Sources are removed only when there are at least two, and then just one, so a registry value
  // cannot leave the scanner without a source.
  if (mask != 0 && sources > 1) {
    bool removed = false;
    auto removeFirst = [&](const char16_t* xpath) {
      // Starts from the root each time, so a removal does not depend on where the previous search
      // or removal left the cursor.
      if (!m_Supported.SeekRootNode() || !m_Supported.SetContext(xpath)) return false;
      return m_Supported.RemoveNode();
    };
    // Bit 0x8000 takes precedence: with 0xC000 the feeder goes and the other source stays. With
    // 0x4000 alone the flatbed goes, or the tray when no flatbed was removed.
    if (mask & 0x8000) {
      removed = removeFirst(u"//Item[@Name=\"DocumentSource\"][@Type=\"ADF\"]");
    } else {
      removed = removeFirst(u"//Item[@Name=\"DocumentSource\"][@Type=\"Flatbed\"]") ||
                removeFirst(u"//Item[@Name=\"DocumentSource\"][@Type=\"Tray\"]");
    }
    if (removed) {
      // Once a source is gone the fixed multi-source mode is no longer offered, so the
      // single-source mode becomes both current and default.
      removeFirst(u"//DocumentSourceModes//Value[.=\"FixedMultiSource\"]");
      if (m_Supported.SeekRootNode() && m_Supported.SetContext(u"//DocumentSourceModes//Value[.=\"SingleSource\"]")) {
        m_Supported.SetAttribute(u"IsCurrent", u"true");
        m_Supported.SetAttribute(u"IsDefault", u"true");
      }
    }
  }

  // ADF and flatbed (or transparency unit) as the first two sources, in either order.
  auto kind = [](const CComBSTR& type) {
    // The kinds are separate bits, so two sources combine to 3 only when one is a feeder and the
    // other a flatbed or transparency unit. Two feeders give 1, and a lone source gives at most 2.
    if (type.view() == u"ADF") return 1;
    if (type.view() == u"Flatbed" || type.view() == u"Transparency") return 2;
    return 0;
  };
  bool typesRead = false;
  int kinds = 0;
  if (m_Supported.SeekRootNode() && m_Supported.SetContext(kDocumentSources)) {
    CComBSTR first;
    typesRead = m_Supported.GetAttribute(u"Type", std::addressof(first));
    kinds = kind(first);
    // Having a single source is no error; a first or second source without a Type attribute is,
    // and makes Reset fail below.
    if (typesRead && m_Supported.GoToNextSelected()) {
      CComBSTR second;
      typesRead = m_Supported.GetAttribute(u"Type", std::addressof(second));
      kinds |= kind(second);
    }
  }
  if (!typesRead) {
    ErrorLine(u"Reset failed because cannot parse IDR_XML_SUPPORTED_SETTINGS - %s", xml.view());
    return result;
  }
  m_bAdfAndFlatbed = kinds == 3;

  if (!ApplyNvData()) {
    ErrorLine(u"Reset failed because ApplyNvData() failed");
    return result;
  }
  // Comes last because it copies m_Supported as it stands, and so must see the source removal
  // above.
  result = UpdateCurrent();
  if (!result) ErrorLine(u"Reset failed because UpdateCurrent() failed");
  return result;
}

DWORD CPLXScannerSettingsBase::GetDisableButtonsMask() {
  namespace reg = plat::registry;
  reg::Key key;
  // The 32-bit view is requested explicitly, so a 32-bit and a 64-bit process read the same key.
  if (reg::Key::open(reg::Hive::LocalMachine, u"Software\\Merrowind\\" + m_strModel,
                     reg::KEY_READ | reg::KEY_WOW64_32KEY, key) != 0) {
    // No key means that nothing is disabled; a key without a readable value below has the same
    // effect.
    return 0;
  }
  DWORD value = 0;
  if (key.getDword(u"DisableButtons", value) != 0) value = 0;
  // Only the two bits that Reset tests are passed on, so other bits cannot trigger a removal
  // there: 0x8001 becomes 0x8000.
  return value & 0xC000;
}

bool CPLXScannerSettingsBase::UpdateCurrent() {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXScannerSettingsBase::UpdateCurrent"));
  bool result = false;
  CFuncTrace::SetReturnBool(trace.get(), &result, nullptr);
  if (!IsScannerDataValid()) return result;
  // Works on a second document made from the XML text, because the pruning below deletes nodes
  // that m_Supported must keep offering.
  CComBSTR supported;
  MSXML6StoreBSTR current;
  if (!m_Supported.GetXML(std::addressof(supported)) || !current.Initialize() || !current.ParseXML(supported) ||
      !current.SeekRootNode()) {
    ErrorLine(u"UpdateCurrent failed because the supported settings cannot be copied");
    return result;
  }
  if (!RemoveNonCurrentItems(&current)) return result;
  // Searches again from the root after each removal until no Limits node is left. A removal that
  // fails returns at once, since the same node would otherwise be found forever.
  while (current.SeekRootNode() && current.SetContext(u"//Limits")) {
    if (!current.RemoveNode()) return result;
  }
  CComBSTR xml;
  if (!current.GetXML(std::addressof(xml)) || !ConvertXmlToSettings(xml)) {
    ErrorLine(u"UpdateCurrent failed because ConvertXmlToSettings failed");
    return result;
  }
  // Replaced only after the conversion has succeeded, so a failure leaves the previous text of the
  // current settings in place.
  m_bstrCurrent = std::move(xml);
  result = true;
  return result;
}

BSTR CPLXScannerSettingsBase::GetSupported() {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXScannerSettingsBase::GetSupported"));
  if (!IsScannerDataValid()) return nullptr;
  CComBSTR xml;
  if (!m_Supported.GetXML(std::addressof(xml))) return nullptr;
  // Ownership of the string passes to the caller, who has to free it. The earlier exits return
  // null.
  return xml.Detach();
}

std::u16string CPLXScannerSettingsBase::GetCurrentSourceID() const {
  return m_bUseSecondSource ? m_strSecondSourceID : m_strMainSourceID;
}

// Climbs from the current node to the document and puts each step in front of the path, then
// returns the cursor to its start. An element with an ID gets a predicate, as in Item[@ID="Tray"];
// one without gets its bare name. Such a path can therefore match several siblings, which
// MarkRequestedEnumValue uses to go through all values of an enum.
CComBSTR CPLXScannerSettingsBase::BuildItemXPath(MSXML6StoreBSTR* store) {
  SavedPosition start(store);
  std::u16string path;
  for (;;) {
    CComBSTR name;
    if (!store->GetCurrentNodeName(std::addressof(name)) || name.view() == u"#document") break;
    std::u16string step = u"/" + std::u16string(name.view());
    CComBSTR id;
    if (store->GetAttribute(u"ID", std::addressof(id))) step += u"[@ID=" + IdLiteral(id.view()) + u"]";
    path.insert(0, step);
    if (!store->SeekParent()) break;
  }
  start.Restore();
  return CComBSTR(std::u16string_view{path});
}

bool CPLXScannerSettingsBase::RemoveModuleItems(MSXML6StoreBSTR* store) {
  SavedPosition start(store);
  bool result = true;
  // The path starts at the document root, so matching elements are removed from the whole document
  // wherever the cursor stands.
  if (store->SetContext(u"/.//*[@ModuleID]")) {
    do {
      if (!store->RemoveNode()) {
        result = false;
        break;
      }
    } while (store->GoToNextSelected());
  }
  start.Restore();
  return result;
}

// Prunes the element under the cursor, depth first. Lists and enums keep only items that are
// current, set or marked for setup, and they are removed when nothing remains. Other children are
// pruned by recursion and removed when that empties them, which is reported upward through
// emptied. On success the cursor is back on the element; after a failure its place is not defined,
// and UpdateCurrent then drops the document.
bool CPLXScannerSettingsBase::RemoveNonCurrentItems(MSXML6StoreBSTR* store, bool* emptied) {
  if (emptied) *emptied = false;
  SavedPosition element(store);
  // An element that had no children from the start is not reported as emptied, so leaf elements
  // such as a plain value survive.
  if (!store->GoToFirstChild()) return true;
  for (;;) {
    CComBSTR name;
    if (!store->GetCurrentNodeName(std::addressof(name))) {
      ErrorLine(u"RemoveNonCurrentItems failed because GetCurrentNodeName(%s)", name.view());
      return false;
    }
    bool removedChild = false;
    if (name.view() == u"List" || name.view() == u"Enum") {
      SavedPosition list(store);
      bool listEmpty = !store->GoToFirstChild();
      while (!listEmpty) {
        if (AttributeIs(store, u"IsCurrent", u"true") || AttributeIs(store, u"Usage", u"Setup") ||
            AttributeIs(store, u"IsSet", u"true")) {
          SavedPosition item(store);
          // Called without the emptied flag: a kept item stays even if everything inside it was
          // pruned.
          if (!RemoveNonCurrentItems(store)) return false;
          item.Restore();
          if (!store->GoToNextSibling()) break;
        } else {
          // RemoveNode is expected to leave the cursor on the parent, so the scan starts over at
          // the first remaining item. For values A, B, C with B current, A goes, B is kept, C
          // goes, and B is visited once more without effect.
          if (!store->RemoveNode()) return false;
          listEmpty = !store->GoToFirstChild();
        }
      }
      list.Restore();
      // Also true for a list that held no items to begin with, so empty lists do not reach the
      // current settings.
      if (listEmpty) {
        if (!store->RemoveNode()) return false;
        removedChild = true;
      }
    } else {
      SavedPosition child(store);
      bool childEmptied = false;
      if (!RemoveNonCurrentItems(store, &childEmptied)) return false;
      child.Restore();
      if (childEmptied) {
        if (!store->RemoveNode()) return false;
        removedChild = true;
      }
    }
    if (removedChild) {
      // The cursor stands on the element again: start its visit anew.
      if (!store->GoToFirstChild()) {
        if (emptied) *emptied = true;
        return true;
      }
      // Starting over revisits children that are already pruned, which changes nothing. The loop
      // still ends, because each new start follows the removal of a child.
      continue;
    }
    if (!store->GoToNextSibling()) break;
  }
  element.Restore();
  return true;
}

void CPLXScannerSettingsBase::GetGammaTable(BYTE** red, BYTE** green, BYTE** blue, WORD* size) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXScannerSettingsBase::GetGammaTable"));
  if (CFuncTrace* detail = DetailTrace(*this, trace)) {
    detail->Trace(u"ppbyRed = 0x%X, ppbyGreen = 0x%X, ppbyBlue = 0x%X, pwSize = 0x%X", red, green, blue, size);
  }
  // The pointers handed out lead into this object's own buffer, so they are valid only while it
  // lives, and a later change of the tables shows through them.
  BYTE* tables = m_bUseSecondSource ? m_SecondGamma : m_MainGamma;
  if (red) *red = tables;
  // The colours are always kGammaTableBytes apart, also in 8-bit mode, where only the first 256
  // bytes of each table count. A caller must therefore use the three pointers and not step by the
  // returned size.
  if (green) *green = tables + kGammaTableBytes;
  if (blue) *blue = tables + 2 * kGammaTableBytes;
  if (size) *size = IsGamma16Bit() ? 512 : 256;
}

void CPLXScannerSettingsBase::GetMartix(WORD* matrix) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXScannerSettingsBase::GetMartix"));
  // The buffer must have room for the whole member array; a null pointer copies nothing.
  if (matrix) std::memcpy(matrix, m_bUseSecondSource ? m_SecondMatrix : m_MainMatrix, sizeof(m_MainMatrix));
}

bool CPLXScannerSettingsBase::ParseGamma(const char16_t* text, BYTE* destination) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXScannerSettingsBase::ParseGamma"));
  if (CFuncTrace* detail = DetailTrace(*this, trace)) detail->Trace(u"pbyData = 0x%X", destination);
  if (destination == nullptr) {
    ErrorLine(u"ParseGamma failed because of invalid pbyData");
    return false;
  }
  const std::u16string clean = CleanTableText(text ? text : u"");
  // 256 tokens of four characters such as "0xFF", with 255 single spaces between them, make 256 *
  // 4 + 255 = 1279 characters. Longer texts pass, and what follows the last token is ignored.
  if (clean.size() < 1279) {
    ErrorLine(u"ParseGamma failed because of wrong string length");
    return false;
  }
  const bool wide = IsGamma16Bit();
  // Filled aside and copied only when all 256 values have been read, so a bad text leaves the
  // destination untouched.
  BYTE table[kGammaTableBytes] = {};
  for (unsigned i = 0; i < 256; ++i) {
    // A token and its space take five characters, so value 255 starts at 1275 and ends with the
    // last required character.
    const std::optional<unsigned> value = ReadHexToken(clean, 5 * i, 2);
    if (!value) {
      ErrorLine(u"ParseGamma failed because of bad value");
      return false;
    }
    if (wide) {
      // The 8-bit value becomes the high byte of a little-endian word: 0x80 is stored as 00 80,
      // which reads as 0x8000.
      table[2 * i] = 0x00;
      table[2 * i + 1] = static_cast<BYTE>(*value);
    } else {
      table[i] = static_cast<BYTE>(*value);
    }
  }
  // Copies the full table size in both modes, so the destination needs kGammaTableBytes bytes even
  // for 8-bit tables, whose remainder is zero.
  std::memcpy(destination, table, sizeof(table));
  if (CFuncTrace* detail = DetailTrace(*this, trace)) {
    detail->Trace(u"*pbyData = %d ...%s", destination[0], FormatByteArray(destination, 10));
  }
  return true;
}

bool CPLXScannerSettingsBase::ParseMatrix(const char16_t* text, WORD* destination) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXScannerSettingsBase::ParseMatrix"));
  if (CFuncTrace* detail = DetailTrace(*this, trace)) detail->Trace(u"pMatrix = 0x%X", destination);
  if (destination == nullptr) {
    ErrorLine(u"ParseMatrix failed because of invalid pMatrix");
    return false;
  }
  const std::u16string clean = CleanTableText(text ? text : u"");
  // Nine tokens of five characters such as "0x400" and eight spaces make 9 * 5 + 8 = 53.
  if (clean.size() < 53) {
    ErrorLine(u"ParseMatrix failed because of wrong string length");
    return false;
  }
  WORD matrix[9] = {};
  for (unsigned i = 0; i < 9; ++i) {
    // The stride is six characters, so the last value starts at 48. Three digits give at most
    // 0xFFF, which fits a WORD.
    const std::optional<unsigned> value = ReadHexToken(clean, 6 * i, 3);
    if (!value) {
      ErrorLine(u"ParseMatrix failed because of bad value");
      return false;
    }
    matrix[i] = static_cast<WORD>(*value);
  }
  std::memcpy(destination, matrix, sizeof(matrix));
  if (CFuncTrace* detail = DetailTrace(*this, trace)) detail->Trace(u"*pMatrix = %d ...", destination[0]);
  return true;
}

BYTE CPLXScannerSettingsBase::ApplyGammaCurve(BYTE level, BYTE brightness, BYTE contrast, double gamma) {
  double v = level / 255.0;
  // 128 is neutral for brightness and contrast. The range runs from -1 at 0 to 127/128 at 255 and
  // so never reaches 1, which keeps the division by 1 - dc below from dividing by zero.
  const double db = (brightness - 128) / 128.0;
  const double dc = (contrast - 128) / 128.0;
  // Darkening scales the level toward 0, brightening moves it toward 1, and neither can leave the
  // range 0 to 1. A level of 0.5 becomes 0.25 at brightness 64 and 0.75 at 192.
  if (db < 0)
    v = v * (1 + db);
  else
    v = v + (1 - v) * db;
  // Contrast works on the distance to the nearer end, so that the curve is symmetric about the
  // middle; the upper half is mirrored back after the power.
  double h = v > 0.5 ? 1 - v : v;
  if (h < 0) h = 0;
  // At contrast 192 the exponent is 2: a level of 0.75 gives h = 0.25, then 0.5 * 0.5 / 2 = 0.125,
  // mirrored back to 0.875. Contrast 0 gives exponent 0, which turns each level into 0.5.
  const double exponent = dc < 0 ? dc + 1 : 1 / (1 - dc);
  h = std::pow(2 * h, exponent) / 2;
  if (v > 0.5) h = 1 - h;
  // gamma must not be 0. With gamma 2, h = 0.25 gives 0.5 * 255 = 127.5, which the cast below cuts
  // to 127.
  const double out = std::pow(h, 1 / gamma) * 255;
  // Written as a negation so that a result that is not a number also ends here and never reaches
  // the cast.
  if (!(out > 0)) return 0;
  if (out >= 255) return 255;
  return static_cast<BYTE>(out);
}

double CPLXScannerSettingsBase::ParseDoubleC(const char16_t* text) {
  if (text == nullptr) return 0;
  // from_chars reads with a point as the separator whatever the process locale says.
  std::string narrow;
  const char16_t* p = text;
  while (*p == u' ' || *p == u'\t' || *p == u'\r' || *p == u'\n') ++p;
  // from_chars accepts a leading minus but no plus, so the plus is skipped by hand.
  if (*p == u'+') ++p;
  // Copies at most 64 characters and stops at the first one outside ASCII, because from_chars
  // takes narrow text.
  for (; *p != 0 && *p < 0x80 && narrow.size() < 64; ++p) narrow.push_back(static_cast<char>(*p));
  double value = 0;
  const auto [end, error] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
  (void)end;
  // Text after the number is ignored, so "12.5 mm" gives 12.5. No number at all, or one out of
  // range for a double, gives 0.
  return error == std::errc() ? value : 0;
}

// What the parts of SetCurrent share: the copy of the supported settings they change, the
// client's request, and whether a value had to be corrected on the way.
struct CPLXScannerSettingsBase::SettingsChange {
  // All changes go into this copy, and m_Supported is replaced only in AdoptSettingsChange, so a
  // request refused halfway leaves the supported settings as they were.
  MSXML6StoreBSTR copy;
  MSXML6StoreBSTR request;
  DWORD adjusted = SETTINGS_OK;  // SETTINGS_ERR_VALUE_ADJUSTED once a value was corrected
  bool logs = false;             // whether error lines are written, asked once per call
};

// The limits of a frame's document source, in thousandths of an inch.
struct CPLXScannerSettingsBase::FrameLimits {
  std::int64_t width;
  std::int64_t maxLength;
  std::int64_t minWidth;
  std::int64_t minLength;
};

// Applies a client's XML to a copy of the supported settings and adopts the copy at the end.
// Elements that the copy lacks are skipped, and unsuitable values are mostly corrected and
// remembered in change.adjusted. Other problems, such as a missing range value or a table that
// cannot be parsed, end the call with their code before anything is adopted.
// SETTINGS_ERR_VALUE_ADJUSTED therefore means that the settings were taken over, though not
// exactly as asked.
DWORD CPLXScannerSettingsBase::SetCurrent(BSTR settings) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXScannerSettingsBase::SetCurrent"));
  DWORD result = SETTINGS_OK;
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  SettingsChange change;
  change.logs = LogsFeature(LogEntryError);
  if ((result = OpenSettingsChange(settings, change)) != SETTINGS_OK) return result;
  // The request's elements, kind by kind in this order, each applied to its counterpart.
  struct ElementKind {
    const char16_t* xpath;
    DWORD (CPLXScannerSettingsBase::*apply)(SettingsChange&);
  };
  // The order matters: the limits of a frame depend on the current resolution and the set image
  // sources in the copy, so enums and lists have to be applied before frames.
  static constexpr ElementKind kElementKinds[] = {
      {u"//Enum", &CPLXScannerSettingsBase::ApplyEnum},
      {u"//List", &CPLXScannerSettingsBase::ApplyList},
      {u"//Range", &CPLXScannerSettingsBase::ApplyRange},
      {u"//Frame", &CPLXScannerSettingsBase::ApplyFrame},
      {u"//Gamma/EightBit", &CPLXScannerSettingsBase::ApplyGammaTables},
      {u"//Matrix/TwelveBitMatrix", &CPLXScannerSettingsBase::ApplyMatrix},
      {u"//PrinterEscString", &CPLXScannerSettingsBase::ApplyPrinterString},
      {u"//KaldenStreamRequestOption", &CPLXScannerSettingsBase::ReplaceStreamRequestOption},
  };
  for (const ElementKind& kind : kElementKinds) {
    // body runs with the request's cursor on the element, and an apply method may move it, since
    // ForEachSelected restores it.
    result = ForEachSelected(&change.request, kind.xpath, [&]() { return (this->*kind.apply)(change); });
    if (result != SETTINGS_OK) return result;
  }
  // Runs after the ranges, so it reads time-outs that ApplyRange has already brought within their
  // limits.
  if ((result = ApplyPowerTimes(change)) != SETTINGS_OK) return result;
  TurnBackEjectToFront(change);
  return result = AdoptSettingsChange(change);
}

// Logs a failure of SetCurrent and gives its code back.
DWORD CPLXScannerSettingsBase::FailSetCurrent(const SettingsChange& change, DWORD code, const char16_t* format,
                                              std::u16string_view text) {
  // The format must have room for one text argument; the messages with a path or a value use it.
  if (change.logs) _LogFmtError(format, text);
  return code;
}

// The copy's node at the request node's path; false (after the skip line) when there is none.
bool CPLXScannerSettingsBase::FindCounterpart(SettingsChange& change, const CComBSTR& path) {
  // The path is absolute, so it is looked up from the root. A setting that this scanner does not
  // offer is thereby ignored and not treated as an error.
  if (change.copy.SeekRootNode() && change.copy.SetContext(path)) return true;
  InfoLine(u"SetCurrent skipping %s", path.view());
  return false;
}

// The copy of the supported settings (without module items) and the parsed request.
DWORD CPLXScannerSettingsBase::OpenSettingsChange(BSTR settings, SettingsChange& change) {
  CComBSTR supported;
  MSXML6StoreBSTR& copy = change.copy;
  if (!m_Supported.GetXML(std::addressof(supported)) || !copy.Initialize() || !copy.ParseXML(supported) ||
      !copy.SeekRootNode()) {
    if (change.logs) _LogFmtError(u"SetCurrent cannot parse strXML");
    return SETTINGS_ERR_FAILURE;
  }
  // What is removed here is also gone from m_Supported once the copy is adopted.
  RemoveModuleItems(&copy);
  MSXML6StoreBSTR& request = change.request;
  // A null request is treated like XML that cannot be parsed.
  if (settings == nullptr || !request.Initialize() || !request.ParseXML(settings) || !request.SeekRootNode()) {
    if (change.logs) _LogFmtError(u"SetCurrent cannot parse strSettings");
    return SETTINGS_ERR_INVALID_XML;
  }
  return SETTINGS_OK;
}

// An enum: the request's current value becomes the copy's, or the default when the
// request names none that the copy offers.
DWORD CPLXScannerSettingsBase::ApplyEnum(SettingsChange& change) {
  MSXML6StoreBSTR& copy = change.copy;
  const CComBSTR path = BuildItemXPath(&change.request);
  if (!FindCounterpart(change, path)) return SETTINGS_OK;
  const CComBSTR copyPath = BuildItemXPath(&copy);
  // Remembers the Enum node itself, because the searches below move the cursor and the fallback to
  // the default has to begin at the parent of the values.
  SavedPosition copyEnum(&copy);
  if (!copy.GoToFirstChild()) {
    return FailSetCurrent(change, SETTINGS_ERR_FAILURE, u"SetCurrent failed because of bad Supported settings XML - %s",
                          copyPath.view());
  }
  do {
    // All marks go first, so that no more than one value is current afterwards, whichever one the
    // request names.
    copy.RemoveAttribute(u"IsCurrent");
  } while (copy.GoToNextSibling());
  if (!change.request.GoToFirstChild()) {
    return FailSetCurrent(change, SETTINGS_ERR_INVALID_XML, u"SetCurrent failed because of bad Enum (no items)- %s",
                          path.view());
  }
  bool madeCurrent = false;
  if (const DWORD marked = MarkRequestedEnumValue(change, &madeCurrent); marked != SETTINGS_OK) return marked;
  // Reached when the request marks no value as current or only one whose text the copy does not
  // offer. The default takes its place and the call goes on.
  if (!madeCurrent) {
    if (change.logs) _LogFmtError(u"SetCurrent failed because of bad Enum (no current value)- %s", copyPath.view());
    copyEnum.Restore();
    MarkFirstChildWith(&copy, u"IsDefault", u"IsCurrent");
    change.adjusted = SETTINGS_ERR_VALUE_ADJUSTED;
  }
  return SETTINGS_OK;
}

// Marks current in the copy the value that the request's values (from its cursor on)
// name current; a second current value is dropped as a correction.
DWORD CPLXScannerSettingsBase::MarkRequestedEnumValue(SettingsChange& change, bool* madeCurrent) {
  MSXML6StoreBSTR& copy = change.copy;
  MSXML6StoreBSTR& request = change.request;
  do {
    // In a do-while loop, continue jumps to the condition, so this moves on to the next sibling.
    if (!AttributeIs(&request, u"IsCurrent", u"true")) continue;
    const CComBSTR valuePath = BuildItemXPath(&request);
    if (*madeCurrent) {
      if (change.logs)
        _LogFmtError(u"SetCurrent failed because of bad Enum (more then one current value)- %s", valuePath.view());
      change.adjusted = SETTINGS_ERR_VALUE_ADJUSTED;
      // The first value that matched stays current; the remaining values are not looked at.
      break;
    }
    // Values without an ID share one path, so this selects all of them and the loop below compares
    // their texts. An element name unknown to the copy is an error, whereas an unknown text only
    // leads to the default.
    if (!copy.SeekRootNode() || !copy.SetContext(valuePath)) {
      return FailSetCurrent(change, SETTINGS_ERR_INVALID_XML, u"SetCurrent failed because of bad Enum (bad tag)- %s",
                            valuePath.view());
    }
    CComBSTR wanted;
    if (!request.GetNodeText(std::addressof(wanted))) {
      return FailSetCurrent(change, SETTINGS_ERR_INVALID_XML, u"SetCurrent failed because of bad Enum (bad value)- %s",
                            valuePath.view());
    }
    do {
      CComBSTR offered;
      if (!copy.GetNodeText(std::addressof(offered))) {
        return FailSetCurrent(change, SETTINGS_ERR_FAILURE, u"SetCurrent failed because bad Supported settings XML- %s",
                              valuePath.view());
      }
      if (offered.view() == wanted.view()) {
        if (!copy.SetAttribute(u"IsCurrent", u"true")) {
          return FailSetCurrent(change, SETTINGS_ERR_FAILURE,
                                u"SetCurrent failed because bad Supported settings XML- %s", valuePath.view());
        }
        *madeCurrent = true;
        break;
      }
    } while (copy.GoToNextSelected());
  } while (request.GoToNextSibling());
  return SETTINGS_OK;
}

// A list with items: the request's set items are set in the copy (the default item when
// it sets none), and a selected source or stream is selected there too.
DWORD CPLXScannerSettingsBase::ApplyList(SettingsChange& change) {
  MSXML6StoreBSTR& copy = change.copy;
  MSXML6StoreBSTR& request = change.request;
  SavedPosition requestList(&request);
  // Only a look for items: a list that is empty in the request leaves the copy's set and selected
  // marks alone.
  if (!request.GoToFirstChild()) return SETTINGS_OK;
  requestList.Restore();
  const CComBSTR path = BuildItemXPath(&request);
  if (!FindCounterpart(change, path)) return SETTINGS_OK;
  SavedPosition copyList(&copy);
  if (!copy.GoToFirstChild()) return SETTINGS_OK;
  do {
    // Marks of earlier calls are cleared, so the request has to name each item that is to be set,
    // not only the changes.
    copy.RemoveAttribute(u"IsSet");
    copy.RemoveAttribute(u"IsSelected");
  } while (copy.GoToNextSibling());
  // The cursor was put back on the list so that its path could be built; this enters the items
  // again.
  request.GoToFirstChild();
  bool anySet = false;
  do {
    if (const DWORD item = ApplyListItem(change, &anySet); item != SETTINGS_OK) return item;
  } while (request.GoToNextSibling());
  // If the request sets nothing, the first item with IsSetByDefault is set. This is not reported
  // as an adjusted value.
  if (!anySet) {
    copyList.Restore();
    MarkFirstChildWith(&copy, u"IsSetByDefault", u"IsSet");
  }
  return SETTINGS_OK;
}

// The request's item under the cursor: a set item must be in the copy and have an ID.
DWORD CPLXScannerSettingsBase::ApplyListItem(SettingsChange& change, bool* anySet) {
  MSXML6StoreBSTR& copy = change.copy;
  MSXML6StoreBSTR& request = change.request;
  CComBSTR name;
  request.GetAttribute(u"Name", std::addressof(name));
  const bool isSet = AttributeIs(&request, u"IsSet", u"true");
  // A selection counts only for these three kinds of item; on others the attribute is ignored.
  const bool selected = AttributeIs(&request, u"IsSelected", u"true") &&
                        (name.view() == u"Stream" || name.view() == u"ImageSource" || name.view() == u"DocumentSource");
  if (!isSet && !selected) return SETTINGS_OK;
  const CComBSTR itemPath = BuildItemXPath(&request);
  const bool found = copy.SeekRootNode() && copy.SetContext(itemPath);
  if (isSet) {
    // A set item that the copy lacks is refused, while an item that is merely selected is passed
    // over.
    if (!found) {
      return FailSetCurrent(change, SETTINGS_ERR_INVALID_XML, u"SetCurrent failed because of bad List (bad tag)- %s",
                            itemPath.view());
    }
    // Without an ID the path would be a bare element name and could match the first item of the
    // list instead of the one meant.
    if (!HasAttribute(&request, u"ID")) {
      return FailSetCurrent(change, SETTINGS_ERR_INVALID_XML, u"SetCurrent failed because of bad List (no ID)- %s",
                            itemPath.view());
    }
    copy.SetAttribute(u"IsSet", u"true");
    *anySet = true;
  }
  if (selected && found) copy.SetAttribute(u"IsSelected", u"true");
  return SETTINGS_OK;
}

// A range: the request's value, corrected to the copy's limits and step when off them.
DWORD CPLXScannerSettingsBase::ApplyRange(SettingsChange& change) {
  MSXML6StoreBSTR& copy = change.copy;
  const CComBSTR path = BuildItemXPath(&change.request);
  if (!FindCounterpart(change, path)) return SETTINGS_OK;
  // Moves from the Range to its Value child, which carries the limits as attributes; the new text
  // is written to the same node at the end.
  if (!copy.SetContext(u"Value")) {
    return FailSetCurrent(change, SETTINGS_ERR_FAILURE, u"SetCurrent failed because of bad Supported settings XML - %s",
                          path.view());
  }
  CComBSTR lo, hi, stepText;
  if (!copy.GetAttribute(u"Minimum", std::addressof(lo))) {
    return FailSetCurrent(change, SETTINGS_ERR_FAILURE,
                          u"SetCurrent failed because of bad Supported settings XML(Min) - %s", path.view());
  }
  if (!copy.GetAttribute(u"Maximum", std::addressof(hi))) {
    return FailSetCurrent(change, SETTINGS_ERR_FAILURE,
                          u"SetCurrent failed because of bad Supported settings XML(Max) - %s", path.view());
  }
  if (!copy.GetAttribute(u"Step", std::addressof(stepText))) {
    return FailSetCurrent(change, SETTINGS_ERR_FAILURE,
                          u"SetCurrent failed because of bad Supported settings XML(Step) - %s", path.view());
  }
  CComBSTR text;
  if (!change.request.SetContext(u"Value") || !change.request.GetNodeText(std::addressof(text))) {
    return FailSetCurrent(change, SETTINGS_ERR_INVALID_XML, u"SetCurrent failed because of bad Range (no value)- %s",
                          path.view());
  }
  // Empty or non-numeric text reads as 0 and is then tested and corrected like any other value.
  const std::int64_t v = Millionths(TextOrEmpty(text));
  const std::int64_t min = Millionths(lo), max = Millionths(hi), s = Millionths(stepText);
  // A step that reads as 0 or less accepts every value inside the range.
  const bool onStep = s <= 0 || (v - min) % s == 0;
  // A value that fits is stored in the client's own spelling; only a corrected one is formatted
  // anew.
  std::u16string newText(text.view());
  if (v < min || v > max || !onStep) {
    if (change.logs) _LogFmtError(u"SetCurrent failed because of bad Range (value out of range)- %s", path.view());
    change.adjusted = SETTINGS_ERR_VALUE_ADJUSTED;
    newText = CorrectedRangeText(v, min, max, s);
  }
  if (!copy.SetNodeText(newText.c_str())) {
    return FailSetCurrent(change, SETTINGS_ERR_FAILURE, u"SetCurrent failed because SetString failed- %s", path.view());
  }
  return SETTINGS_OK;
}

// A frame: its edges, held to the limits of its document source, and its OverScan marks.
DWORD CPLXScannerSettingsBase::ApplyFrame(SettingsChange& change) {
  const CComBSTR path = BuildItemXPath(&change.request);
  if (!FindCounterpart(change, path)) return SETTINGS_OK;
  FrameLimits limits{};
  if (const DWORD read = ReadFrameLimits(change, path, &limits); read != SETTINGS_OK) return read;
  if (!change.copy.SeekRootNode() || !change.copy.SetContext(path)) {
    return FailSetCurrent(change, SETTINGS_ERR_FAILURE, u"SetCurrent failed because of bad Supported settings - %s",
                          path.view());
  }
  if (const DWORD written = WriteFrameEdges(change, path, limits); written != SETTINGS_OK) return written;
  return CopyFrameOverScan(change, path);
}

// The limits of the frame's document source; the copy's cursor stays on the frame.
DWORD CPLXScannerSettingsBase::ReadFrameLimits(SettingsChange& change, const CComBSTR& path, FrameLimits* limits) {
  MSXML6StoreBSTR& copy = change.copy;
  SavedPosition copyFrame(&copy);
  // Read from the copy, where ApplyEnum has already put the requested resolution. Without a
  // current value it is 0, and LongestFrame then does no calculation by resolution.
  const std::int64_t resolution = copy.GetValueInt(u"../Resolutions/Enum/Value[@IsCurrent=\"true\"]", 0);
  // Finds the nearest enclosing ImageSources and takes the Limits beside it, so each frame is held
  // to its own document source.
  if (!copy.SetContext(u"ancestor::ImageSources[1]/../Limits")) {
    return FailSetCurrent(change, SETTINGS_ERR_FAILURE, u"SetCurrent failed because of bad Supported settings XML - %s",
                          path.view());
  }
  const auto width = LimitValue(&copy, u"Width");
  if (!width) {
    return FailSetCurrent(change, SETTINGS_ERR_FAILURE,
                          u"SetCurrent failed because of bad Supported settings(Frame.Width) - %s", path.view());
  }
  // Any long length takes precedence over the ordinary Length, which serves only when LongestFrame
  // finds none.
  std::optional<std::int64_t> maxLength = LongestFrame(&copy, resolution);
  if (!maxLength) maxLength = LimitValue(&copy, u"Length");
  if (!maxLength) {
    return FailSetCurrent(change, SETTINGS_ERR_FAILURE,
                          u"SetCurrent failed because of bad Supported settings(Frame.Length) - %s", path.view());
  }
  const auto minWidth = LimitValue(&copy, u"MinWidth");
  if (!minWidth) {
    return FailSetCurrent(change, SETTINGS_ERR_FAILURE,
                          u"SetCurrent failed because of bad Supported settings(Frame.MinWidth) - %s", path.view());
  }
  const auto minLength = LimitValue(&copy, u"MinLength");
  if (!minLength) {
    return FailSetCurrent(change, SETTINGS_ERR_FAILURE,
                          u"SetCurrent failed because of bad Supported settings(Frame.MinLength) - %s", path.view());
  }
  copyFrame.Restore();
  *limits = FrameLimits{*width, *maxLength, *minWidth, *minLength};
  return SETTINGS_OK;
}

// The request's four edges into the copy's frame, each corrected when outside the limits.
DWORD CPLXScannerSettingsBase::WriteFrameEdges(SettingsChange& change, const CComBSTR& path,
                                               const FrameLimits& limits) {
  const std::int64_t W = limits.width, maxLen = limits.maxLength, minW = limits.minWidth, minL = limits.minLength;
  auto edge = [&](const char16_t* name) -> std::int64_t {
    // A missing edge reads as -1, which is below the limits, so it is corrected like a bad value:
    // Top and Left to 0, Length and Width to their minimum.
    CComBSTR value;
    return change.request.GetValue(name, std::addressof(value)) ? change.request.GetValueInt(name, -1) : -1;
  };
  auto correct = [&](const char16_t* message) {
    if (change.logs) _LogFmtError(message, path.view());
    change.adjusted = SETTINGS_ERR_VALUE_ADJUSTED;
  };
  auto write = [&](const char16_t* name, std::int64_t value, const char16_t* message) {
    if (change.copy.SetInt(name, static_cast<int>(value))) return SETTINGS_OK;
    return FailSetCurrent(change, SETTINGS_ERR_FAILURE, message, path.view());
  };
  std::int64_t top = edge(u"Top");
  // Leaves room for the shortest frame: with a maximum length of 14000 and a minimum of 1000, Top
  // may be at most 13000. Top is settled before Length because the check of Length uses the
  // corrected value.
  if (top < 0 || top > maxLen - minL) {
    correct(u"SetCurrent failed because of bad Frame.Top value - %s");
    top = 0;
  }
  if (const DWORD r = write(u"Top", top, u"SetCurrent failed to set Frame.Top - %s"); r != SETTINGS_OK) return r;
  std::int64_t left = edge(u"Left");
  if (left < 0 || left > W - minW) {
    correct(u"SetCurrent failed because of bad Frame.Left value - %s");
    left = 0;
  }
  if (const DWORD r = write(u"Left", left, u"SetCurrent failed to set Frame.Left - %s"); r != SETTINGS_OK) return r;
  std::int64_t length = edge(u"Length");
  if (length < minL || top + length > maxLen) {
    correct(u"SetCurrent failed because of bad Frame.Length value - %s");
    // A frame that runs over the end is cut there: Top 4000 and Length 12000 against a maximum of
    // 14000 give 10000. Otherwise the length was too short and becomes the minimum.
    length = top + length > maxLen ? maxLen - top : minL;
  }
  if (const DWORD r = write(u"Length", length, u"SetCurrent failed to set Frame.Length - %s"); r != SETTINGS_OK)
    return r;
  std::int64_t frameWidth = edge(u"Width");
  if (frameWidth < minW || left + frameWidth > W) {
    correct(u"SetCurrent failed because of bad Frame.Width value - %s");
    // Same rule across the page: Left 500 and Width 8500 on a width of 8500 give 8000.
    frameWidth = left + frameWidth > W ? W - left : minW;
  }
  return write(u"Width", frameWidth, u"SetCurrent failed to set Frame.Width - %s");
}

// The OverScan marks of the request's frame, read from the frame alone.
DWORD CPLXScannerSettingsBase::CopyFrameOverScan(SettingsChange& change, const CComBSTR& path) {
  MSXML6StoreBSTR& copy = change.copy;
  CComBSTR frameXml;
  MSXML6StoreBSTR frame;
  // The frame becomes a document of its own, so the edge names are looked up directly under it and
  // the request's cursor is not moved to them.
  if (!change.request.GetNodeXML(std::addressof(frameXml)) || !frame.Initialize() || !frame.ParseXML(frameXml)) {
    return FailSetCurrent(change, SETTINGS_ERR_INVALID_XML, u"SetCurrent cannot parse strSettings", path.view());
  }
  for (const char16_t* name : {u"Top", u"Left", u"Width", u"Length"}) {
    if (!frame.SeekRootNode() || !frame.SetContext(name)) continue;
    CComBSTR overScan;
    if (!frame.GetAttribute(u"OverScan", std::addressof(overScan))) continue;
    const std::u16string_view value = overScan.view();
    // Other values are passed over without a correction being reported; an empty one is accepted
    // and stored as "Off".
    if (value != u"Off" && value != u"On" && value != u"Auto" && !value.empty()) continue;
    SavedPosition at(&copy);
    if (copy.SetContext(name)) copy.SetAttribute(u"OverScan", value.empty() ? u"Off" : overScan.operator BSTR());
    // Back to the frame, because the next edge name is looked up relative to it.
    at.Restore();
  }
  return SETTINGS_OK;
}

// The gamma tables of the request that parse.
DWORD CPLXScannerSettingsBase::ApplyGammaTables(SettingsChange& change) {
  const CComBSTR path = BuildItemXPath(&change.request);
  if (!FindCounterpart(change, path)) return SETTINGS_OK;
  struct Table {
    const char16_t* name;
    const char16_t* parseMessage;
    const char16_t* setMessage;
  };
  static constexpr Table kTables[] = {
      {u"Red", u"SetCurrent failed to parse Red Gamma table - %s", u"SetCurrent failed to set Red Gamma table - %s"},
      {u"Green", u"SetCurrent failed to parse Green Gamma table - %s",
       u"SetCurrent failed to set Green Gamma table - %s"},
      {u"Blue", u"SetCurrent failed to parse Blue Gamma table - %s", u"SetCurrent failed to set Blue Gamma table - %s"},
      {u"Gray", u"SetCurrent failed to parse Gray Gamma table - %s", u"SetCurrent failed to set Gray Gamma table - %s"},
  };
  for (const Table& table : kTables) {
    CComBSTR text;
    // A table that the request leaves out keeps the copy's text.
    if (!change.request.GetValue(table.name, std::addressof(text))) continue;
    BYTE parsed[kGammaTableBytes];
    // The parse only checks the text: the bytes are dropped and the text itself goes into the
    // copy. A bad table ends the call, since there is no nearest valid value to correct it to.
    if (!ParseGamma(TextOrEmpty(text), parsed)) {
      return FailSetCurrent(change, SETTINGS_ERR_INVALID_XML_VALUE, table.parseMessage, text.view());
    }
    if (!change.copy.SetString(table.name, TextOrEmpty(text))) {
      return FailSetCurrent(change, SETTINGS_ERR_FAILURE, table.setMessage, text.view());
    }
  }
  return SETTINGS_OK;
}

// A colour matrix of the request that parses.
DWORD CPLXScannerSettingsBase::ApplyMatrix(SettingsChange& change) {
  const CComBSTR path = BuildItemXPath(&change.request);
  if (!FindCounterpart(change, path)) return SETTINGS_OK;
  const CComBSTR text = NodeText(&change.request);
  WORD parsed[9];
  // Points into text, which therefore has to live until SetNodeText has been called.
  const char16_t* value = TextOrEmpty(text);
  if (!ParseMatrix(value, parsed)) {
    return FailSetCurrent(change, SETTINGS_ERR_INVALID_XML_VALUE, u"SetCurrent failed to parse 3x3 Matrix - %s",
                          text.view());
  }
  if (!change.copy.SetNodeText(value)) {
    return FailSetCurrent(change, SETTINGS_ERR_FAILURE, u"SetCurrent failed to set 3x3 Matrix - %s", text.view());
  }
  return SETTINGS_OK;
}

// A printer string of the request, taken as it is.
DWORD CPLXScannerSettingsBase::ApplyPrinterString(SettingsChange& change) {
  const CComBSTR path = BuildItemXPath(&change.request);
  if (!FindCounterpart(change, path)) return SETTINGS_OK;
  // The temporary string from NodeText lives until the end of the whole condition, so the pointer
  // stays valid during the call.
  if (!change.copy.SetNodeText(TextOrEmpty(NodeText(&change.request)))) {
    return FailSetCurrent(change, SETTINGS_ERR_FAILURE, u"SetCurrent failed to PrinterEscString - %s", path.view());
  }
  return SETTINGS_OK;
}

// A stream request option: the client's element replaces the supported one whole.
DWORD CPLXScannerSettingsBase::ReplaceStreamRequestOption(SettingsChange& change) {
  const CComBSTR path = BuildItemXPath(&change.request);
  if (!change.copy.SeekRootNode() || !change.copy.SetContext(path)) return SETTINGS_OK;
  // After the removal the cursor is expected on the parent, so the client's element is added there
  // as a child. If the removal fails nothing is added, which avoids a duplicate.
  if (change.copy.RemoveNode()) change.copy.AppendNodeCopy(&change.request);
  return SETTINGS_OK;
}

// The copy's power times go to the cached NVRAM data.
DWORD CPLXScannerSettingsBase::ApplyPowerTimes(SettingsChange& change) {
  MSXML6StoreBSTR& copy = change.copy;
  copy.SeekRootNode();
  CComBSTR sleepText;
  // Checks that the node exists before its number is read. The sleep time is required, while a
  // scanner without an off time is accepted below.
  if (!copy.GetValue(u"//SleepTimeout/Range/Value", std::addressof(sleepText))) {
    if (change.logs) _LogFmtError(u"SetCurrent failed because cannot find Timeout node in Supported settings");
    return SETTINGS_ERR_FAILURE;
  }
  const int sleep = copy.GetValueInt(u"//SleepTimeout/Range/Value", -1);
  if (sleep < 0) {
    if (change.logs) _LogFmtError(u"SetCurrent failed because cannot find Timeout value in Supported settings");
    return SETTINGS_ERR_FAILURE;
  }
  // Stays -1 when the description has no off time, and SetPowerOffTime is then not called.
  int off = -1;
  CComBSTR offText;
  if (copy.GetValue(u"//OffTimeout/Range/Value", std::addressof(offText))) {
    off = copy.GetValueInt(u"//OffTimeout/Range/Value", -1);
    if (off < 0) {
      if (change.logs) _LogFmtError(u"SetCurrent failed because cannot find Timeout value in Supported settings");
      return SETTINGS_ERR_FAILURE;
    }
  }
  // Nothing is set until both values have been read and checked, so a bad off time does not leave
  // the sleep time changed on its own.
  SetPowerSavingTime(static_cast<WORD>(sleep));
  // An off time above 0 may not be shorter than the sleep time: sleep 15 with off 10 gives 15,
  // while 240 stays. Off 0 is passed on as 0 and not raised.
  if (off >= 0) SetPowerOffTime(static_cast<WORD>(off > 0 && off < sleep ? sleep : off));
  return SETTINGS_OK;
}

// A "Back" eject request is turned to the front on a tray source.
void CPLXScannerSettingsBase::TurnBackEjectToFront(SettingsChange& change) {
  MSXML6StoreBSTR& copy = change.copy;
  MSXML6StoreBSTR& request = change.request;
  if (!request.SeekRootNode() || !request.SetContext(u"//Item[@Name=\"DocumentSource\"][@IsSet=\"true\"]")) return;
  SavedPosition first(&request);
  // Applies only when the request sets at least two document sources; with one, the eject
  // direction stays as requested.
  if (!request.GoToNextSelected()) return;
  CComBSTR secondType;
  if (!request.GetAttribute(u"Type", std::addressof(secondType))) return;
  // The direction is read from the second source when that is the feeder, and otherwise from the
  // first.
  if (secondType.view() != u"Feeder") first.Restore();
  CComBSTR eject;
  if (request.GetValue(u"EjectDirection/Enum/Value[@IsCurrent=\"true\"]", std::addressof(eject)) &&
      eject.view() == u"Back" && copy.SeekRootNode() &&
      copy.SetContext(u"//Item[@Name=\"DocumentSource\"][@ID=\"Tray\"]/EjectDirection/Enum") && copy.GoToFirstChild()) {
    // Looks at the first two values of the tray's enum and moves the current mark from "Back" to
    // "Front", whichever comes first.
    for (int i = 0; i < 2; ++i) {
      CComBSTR value;
      copy.GetNodeText(std::addressof(value));
      if (value.view() == u"Front") copy.SetAttribute(u"IsCurrent", u"true");
      if (value.view() == u"Back") copy.RemoveAttribute(u"IsCurrent");
      if (!copy.GoToNextSibling()) break;
    }
    change.adjusted = SETTINGS_ERR_VALUE_ADJUSTED;
  }
}

// The copy becomes the supported settings, and the current settings follow.
DWORD CPLXScannerSettingsBase::AdoptSettingsChange(SettingsChange& change) {
  CComBSTR newSettings;
  change.copy.GetXML(std::addressof(newSettings));
  m_Supported.Close();
  m_Supported.Initialize();
  if (!m_Supported.ParseXML(newSettings)) {
    if (change.logs) _LogFmtError(u"SetCurrent failed to parse new settings - %s", newSettings.view());
    // The old document is already closed at this point, so the built-in description is loaded
    // again to leave usable settings behind.
    Reset();
    return SETTINGS_ERR_FAILURE;
  }
  if (!UpdateCurrent()) {
    if (change.logs) _LogFmtError(u"SetCurrent failed because UpdateCurrent() failed");
    return SETTINGS_ERR_FAILURE;
  }
  // SETTINGS_OK, or SETTINGS_ERR_VALUE_ADJUSTED when a value was corrected; the new settings are
  // in force in both cases.
  return change.adjusted;
}
