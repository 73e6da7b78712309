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
#include "platform/msxml/Node.h"
#include "platform/registry/Key.h"

namespace {

constexpr const char16_t* kDocumentSources = u"//Item[@Name=\"DocumentSource\"]";

// Saves a store's cursor and frees the saved position when it leaves scope.
class SavedPosition {
 public:
  explicit SavedPosition(XmlStoreRoot* store) : m_store(store), m_pos(store->SavePosition()) {}
  ~SavedPosition() { m_store->FreePosition(m_pos); }
  SavedPosition(const SavedPosition&) = delete;
  SavedPosition& operator=(const SavedPosition&) = delete;
  void Restore() { m_store->RestorePosition(m_pos); }
  bool Valid() const { return m_pos != nullptr; }

 private:
  XmlStoreRoot* m_store;
  XmlStorePosition* m_pos;
};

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
  if (id.find(u'"') == std::u16string_view::npos) return u"\"" + std::u16string(id) + u"\"";
  return plat::xml::xpathLiteral(id);
}

// Runs body on each node the path selects, in document order. body may move the
// cursor and select again; the walk resumes from the saved selection.
template <class F>
DWORD ForEachSelected(MSXML6StoreBSTR* store, const char16_t* xpath, F&& body) {
  if (!store->SeekRootNode() || !store->SetContext(xpath)) return SETTINGS_OK;
  for (;;) {
    SavedPosition here(store);
    const DWORD result = body();
    if (result != SETTINGS_OK) return result;
    here.Restore();
    if (!store->GoToNextSelected()) return SETTINGS_OK;
  }
}

// A decimal number in millionths, truncated toward zero; out-of-range and non-numeric
// texts are held to the 64-bit range (0 for text that is no number).
std::int64_t Millionths(const char16_t* text) {
  const double value = CPLXScannerSettingsBase::ParseDoubleC(text) * 1000000.0;
  if (!std::isfinite(value)) return 0;
  if (value >= 9.0e18) return static_cast<std::int64_t>(9.0e18);
  if (value <= -9.0e18) return static_cast<std::int64_t>(-9.0e18);
  return static_cast<std::int64_t>(value);
}

int DecimalPlaces(std::int64_t millionths) {
  std::int64_t part = millionths % 1000000;
  if (part < 0) part = -part;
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
  if (at + 2 > text.size() || text[at] != u'0' || text[at + 1] != u'x') return std::nullopt;
  unsigned value = 0;
  int read = 0;
  for (std::size_t i = at + 2; i < text.size() && read < digits; ++i, ++read) {
    const char16_t ch = text[i];
    unsigned d;
    if (ch >= u'0' && ch <= u'9') d = ch - u'0';
    else if (ch >= u'A' && ch <= u'F') d = ch - u'A' + 10;
    else if (ch >= u'a' && ch <= u'f') d = ch - u'a' + 10;
    else break;
    value = value * 16 + d;
  }
  if (read == 0) return std::nullopt;
  return value;
}

}  // namespace

CPLXScannerSettingsBase::CPLXScannerSettingsBase() { SetLogObject2(GetModuleLogHolder()); }

CPLXScannerSettingsBase::~CPLXScannerSettingsBase() { m_Supported.Close(); }

bool CPLXScannerSettingsBase::Init(BrontelInq inquiry, BrontelNVMData nvm, std::u16string twainDSVersion,
                                   std::u16string driverVersion, IScannerSettingsOwner* scanner) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXScannerSettingsBase::Init"));
  bool result = false;
  if (trace.get() && (_getDataFlag() & 4) && GetLogObject()) {
    CFuncTrace::SetReturnBool(trace.get(), &result, u"BrontelInq.ProductQualifier = 0x%X,  BrontelNVMData.BornDay = %d",
                              inquiry.ProductQualifier, nvm.BornDay);
  }
  m_pScanner = scanner;
  m_strTWAINDSVersion = std::move(twainDSVersion);
  m_strDriverVersion = std::move(driverVersion);
  {
    std::lock_guard<std::mutex> lock(g_CachedDataLock);
    g_CachedInquiry = inquiry;
    g_CachedNVMData = nvm;
  }
  if (!Reset()) {
    if (LogsErrors()) _LogFmtError(u"Init failed because Reset() failed");
    return result;
  }
  g_bCachedDataValid = true;
  result = true;
  return result;
}

bool CPLXScannerSettingsBase::Reset() {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXScannerSettingsBase::Reset"));
  bool result = false;
  CFuncTrace::SetReturnBool(trace.get(), &result, nullptr);
  CComBSTR xml;
  if (!LoadXmlResource(IDR_XML_SUPPORTED_SETTINGS, std::addressof(xml))) {
    if (LogsErrors()) _LogFmtError(u"Reset failed because CPLXBaseLLD::GetXMLfromResources(IDR_XML_SUPPORTED_SETTINGS) failed");
    return result;
  }
  m_Supported.Close();
  m_Supported.Initialize();
  m_bAdfAndFlatbed = false;
  if (!m_Supported.ParseXML(xml)) {
    if (LogsErrors()) _LogFmtError(u"Reset failed because cannot parse IDR_XML_SUPPORTED_SETTINGS - %s", xml.view());
    return result;
  }

  // Document sources the registry takes away: 0x8000 the feeder, 0x4000 the other one.
  const DWORD mask = GetDisableButtonsMask();
  int sources = 0;
  ForEachSelected(&m_Supported, kDocumentSources, [&] {
    ++sources;
    return SETTINGS_OK;
  });
  if (mask != 0 && sources > 1) {
    bool removed = false;
    auto removeFirst = [&](const char16_t* xpath) {
      if (!m_Supported.SeekRootNode() || !m_Supported.SetContext(xpath)) return false;
      return m_Supported.RemoveNode();
    };
    if (mask & 0x8000) {
      removed = removeFirst(u"//Item[@Name=\"DocumentSource\"][@Type=\"ADF\"]");
    } else {
      removed = removeFirst(u"//Item[@Name=\"DocumentSource\"][@Type=\"Flatbed\"]") ||
                removeFirst(u"//Item[@Name=\"DocumentSource\"][@Type=\"Tray\"]");
    }
    if (removed) {
      removeFirst(u"//DocumentSourceModes//Value[.=\"FixedMultiSource\"]");
      if (m_Supported.SeekRootNode() && m_Supported.SetContext(u"//DocumentSourceModes//Value[.=\"SingleSource\"]")) {
        m_Supported.SetAttribute(u"IsCurrent", u"true");
        m_Supported.SetAttribute(u"IsDefault", u"true");
      }
    }
  }

  // ADF and flatbed (or transparency unit) as the first two sources, in either order.
  auto kind = [](const CComBSTR& type) {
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
    if (typesRead && m_Supported.GoToNextSelected()) {
      CComBSTR second;
      typesRead = m_Supported.GetAttribute(u"Type", std::addressof(second));
      kinds |= kind(second);
    }
  }
  if (!typesRead) {
    if (LogsErrors()) _LogFmtError(u"Reset failed because cannot parse IDR_XML_SUPPORTED_SETTINGS - %s", xml.view());
    return result;
  }
  m_bAdfAndFlatbed = kinds == 3;

  if (!ApplyNvData()) {
    if (LogsErrors()) _LogFmtError(u"Reset failed because ApplyNvData() failed");
    return result;
  }
  result = UpdateCurrent();
  if (!result && LogsErrors()) _LogFmtError(u"Reset failed because UpdateCurrent() failed");
  return result;
}

DWORD CPLXScannerSettingsBase::GetDisableButtonsMask() {
  namespace reg = plat::registry;
  reg::Key key;
  if (reg::Key::open(reg::Hive::LocalMachine, u"Software\\Merrowind\\" + m_strModel,
                     reg::KEY_READ | reg::KEY_WOW64_32KEY, key) != 0) {
    return 0;
  }
  DWORD value = 0;
  if (key.getDword(u"DisableButtons", value) != 0) value = 0;
  return value & 0xC000;
}

bool CPLXScannerSettingsBase::UpdateCurrent() {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXScannerSettingsBase::UpdateCurrent"));
  bool result = false;
  CFuncTrace::SetReturnBool(trace.get(), &result, nullptr);
  if (!IsScannerDataValid()) return result;
  CComBSTR supported;
  MSXML6StoreBSTR current;
  if (!m_Supported.GetXML(std::addressof(supported)) || !current.Initialize() || !current.ParseXML(supported) ||
      !current.SeekRootNode()) {
    if (LogsErrors()) _LogFmtError(u"UpdateCurrent failed because the supported settings cannot be copied");
    return result;
  }
  if (!RemoveNonCurrentItems(&current)) return result;
  while (current.SeekRootNode() && current.SetContext(u"//Limits")) {
    if (!current.RemoveNode()) return result;
  }
  CComBSTR xml;
  if (!current.GetXML(std::addressof(xml)) || !ConvertXmlToSettings(xml)) {
    if (LogsErrors()) _LogFmtError(u"UpdateCurrent failed because ConvertXmlToSettings failed");
    return result;
  }
  m_bstrCurrent = std::move(xml);
  result = true;
  return result;
}

BSTR CPLXScannerSettingsBase::GetSupported() {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXScannerSettingsBase::GetSupported"));
  if (!IsScannerDataValid()) return nullptr;
  CComBSTR xml;
  if (!m_Supported.GetXML(std::addressof(xml))) return nullptr;
  return xml.Detach();
}

std::u16string CPLXScannerSettingsBase::GetCurrentSourceID() const {
  return m_bUseSecondSource ? m_strSecondSourceID : m_strMainSourceID;
}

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

bool CPLXScannerSettingsBase::RemoveNonCurrentItems(MSXML6StoreBSTR* store, bool* emptied) {
  if (emptied) *emptied = false;
  SavedPosition element(store);
  if (!store->GoToFirstChild()) return true;
  for (;;) {
    CComBSTR name;
    if (!store->GetCurrentNodeName(std::addressof(name))) {
      if (LogsErrors()) _LogFmtError(u"RemoveNonCurrentItems failed because GetCurrentNodeName(%s)", name.view());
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
          if (!RemoveNonCurrentItems(store)) return false;
          item.Restore();
          if (!store->GoToNextSibling()) break;
        } else {
          if (!store->RemoveNode()) return false;
          listEmpty = !store->GoToFirstChild();
        }
      }
      list.Restore();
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
      continue;
    }
    if (!store->GoToNextSibling()) break;
  }
  element.Restore();
  return true;
}

void CPLXScannerSettingsBase::GetGammaTable(BYTE** red, BYTE** green, BYTE** blue, WORD* size) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXScannerSettingsBase::GetGammaTable"));
  if (trace.get() && (_getDataFlag() & 4) && GetLogObject()) {
    trace.get()->Trace(u"ppbyRed = 0x%X, ppbyGreen = 0x%X, ppbyBlue = 0x%X, pwSize = 0x%X", red, green, blue, size);
  }
  BYTE* tables = m_bUseSecondSource ? m_SecondGamma : m_MainGamma;
  if (red) *red = tables;
  if (green) *green = tables + kGammaTableBytes;
  if (blue) *blue = tables + 2 * kGammaTableBytes;
  if (size) *size = IsGamma16Bit() ? 512 : 256;
}

void CPLXScannerSettingsBase::GetMartix(WORD* matrix) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXScannerSettingsBase::GetMartix"));
  if (matrix) std::memcpy(matrix, m_bUseSecondSource ? m_SecondMatrix : m_MainMatrix, sizeof(m_MainMatrix));
}

bool CPLXScannerSettingsBase::ParseGamma(const char16_t* text, BYTE* destination) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXScannerSettingsBase::ParseGamma"));
  if (trace.get() && (_getDataFlag() & 4) && GetLogObject()) trace.get()->Trace(u"pbyData = 0x%X", destination);
  if (destination == nullptr) {
    if (LogsErrors()) _LogFmtError(u"ParseGamma failed because of invalid pbyData");
    return false;
  }
  const std::u16string clean = CleanTableText(text ? text : u"");
  if (clean.size() < 1279) {
    if (LogsErrors()) _LogFmtError(u"ParseGamma failed because of wrong string length");
    return false;
  }
  const bool wide = IsGamma16Bit();
  BYTE table[kGammaTableBytes] = {};
  for (unsigned i = 0; i < 256; ++i) {
    const std::optional<unsigned> value = ReadHexToken(clean, 5 * i, 2);
    if (!value) {
      if (LogsErrors()) _LogFmtError(u"ParseGamma failed because of bad value");
      return false;
    }
    if (wide) {
      table[2 * i] = 0x00;
      table[2 * i + 1] = static_cast<BYTE>(*value);
    } else {
      table[i] = static_cast<BYTE>(*value);
    }
  }
  std::memcpy(destination, table, sizeof(table));
  if (trace.get() && (_getDataFlag() & 4) && GetLogObject()) {
    trace.get()->Trace(u"*pbyData = %d ...%s", destination[0], FormatByteArray(destination, 10));
  }
  return true;
}

bool CPLXScannerSettingsBase::ParseMatrix(const char16_t* text, WORD* destination) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXScannerSettingsBase::ParseMatrix"));
  if (trace.get() && (_getDataFlag() & 4) && GetLogObject()) trace.get()->Trace(u"pMatrix = 0x%X", destination);
  if (destination == nullptr) {
    if (LogsErrors()) _LogFmtError(u"ParseMatrix failed because of invalid pMatrix");
    return false;
  }
  const std::u16string clean = CleanTableText(text ? text : u"");
  if (clean.size() < 53) {
    if (LogsErrors()) _LogFmtError(u"ParseMatrix failed because of wrong string length");
    return false;
  }
  WORD matrix[9] = {};
  for (unsigned i = 0; i < 9; ++i) {
    const std::optional<unsigned> value = ReadHexToken(clean, 6 * i, 3);
    if (!value) {
      if (LogsErrors()) _LogFmtError(u"ParseMatrix failed because of bad value");
      return false;
    }
    matrix[i] = static_cast<WORD>(*value);
  }
  std::memcpy(destination, matrix, sizeof(matrix));
  if (trace.get() && (_getDataFlag() & 4) && GetLogObject()) trace.get()->Trace(u"*pMatrix = %d ...", destination[0]);
  return true;
}

BYTE CPLXScannerSettingsBase::ApplyGammaCurve(BYTE level, BYTE brightness, BYTE contrast, double gamma) {
  double v = level / 255.0;
  const double db = (brightness - 128) / 128.0;
  const double dc = (contrast - 128) / 128.0;
  if (db < 0) v = v * (1 + db);
  else v = v + (1 - v) * db;
  double h = v > 0.5 ? 1 - v : v;
  if (h < 0) h = 0;
  const double exponent = dc < 0 ? dc + 1 : 1 / (1 - dc);
  h = std::pow(2 * h, exponent) / 2;
  if (v > 0.5) h = 1 - h;
  const double out = std::pow(h, 1 / gamma) * 255;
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
  if (*p == u'+') ++p;
  for (; *p != 0 && *p < 0x80 && narrow.size() < 64; ++p) narrow.push_back(static_cast<char>(*p));
  double value = 0;
  const auto [end, error] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
  (void)end;
  return error == std::errc() ? value : 0;
}

DWORD CPLXScannerSettingsBase::SetCurrent(BSTR settings) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXScannerSettingsBase::SetCurrent"));
  DWORD result = SETTINGS_OK;
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  const bool logs = LogsErrors();
  auto fail = [&](DWORD code, const char16_t* format, std::u16string_view text) {
    if (logs) _LogFmtError(format, text);
    result = code;
    return code;
  };
  auto skip = [&](const CComBSTR& path) {
    if ((_getFeatureFlag() & LogEntryInfo) && GetLogObject()) _LogFmtInfo(u"SetCurrent skipping %s", path.view());
  };

  // 1. The copy of the supported settings and the request.
  CComBSTR supported;
  MSXML6StoreBSTR copy;
  if (!m_Supported.GetXML(std::addressof(supported)) || !copy.Initialize() || !copy.ParseXML(supported) || !copy.SeekRootNode()) {
    if (logs) _LogFmtError(u"SetCurrent cannot parse strXML");
    return result = SETTINGS_ERR_FAILURE;
  }
  RemoveModuleItems(&copy);
  MSXML6StoreBSTR request;
  if (settings == nullptr || !request.Initialize() || !request.ParseXML(settings) || !request.SeekRootNode()) {
    if (logs) _LogFmtError(u"SetCurrent cannot parse strSettings");
    return result = SETTINGS_ERR_INVALID_XML;
  }
  DWORD adjusted = SETTINGS_OK;
  // The copy's node at the request node's path; false (after the skip line) when none.
  auto counterpart = [&](const CComBSTR& path) {
    if (copy.SeekRootNode() && copy.SetContext(path)) return true;
    skip(path);
    return false;
  };

  // 2. Enums.
  DWORD step = ForEachSelected(&request, u"//Enum", [&]() -> DWORD {
    const CComBSTR path = BuildItemXPath(&request);
    if (!counterpart(path)) return SETTINGS_OK;
    const CComBSTR copyPath = BuildItemXPath(&copy);
    SavedPosition copyEnum(&copy);
    if (!copy.GoToFirstChild()) {
      return fail(SETTINGS_ERR_FAILURE, u"SetCurrent failed because of bad Supported settings XML - %s", copyPath.view());
    }
    do {
      copy.RemoveAttribute(u"IsCurrent");
    } while (copy.GoToNextSibling());
    if (!request.GoToFirstChild()) {
      return fail(SETTINGS_ERR_INVALID_XML, u"SetCurrent failed because of bad Enum (no items)- %s", path.view());
    }
    bool madeCurrent = false;
    do {
      if (!AttributeIs(&request, u"IsCurrent", u"true")) continue;
      const CComBSTR valuePath = BuildItemXPath(&request);
      if (madeCurrent) {
        if (logs) _LogFmtError(u"SetCurrent failed because of bad Enum (more then one current value)- %s", valuePath.view());
        adjusted = SETTINGS_ERR_VALUE_ADJUSTED;
        break;
      }
      if (!copy.SeekRootNode() || !copy.SetContext(valuePath)) {
        return fail(SETTINGS_ERR_INVALID_XML, u"SetCurrent failed because of bad Enum (bad tag)- %s", valuePath.view());
      }
      CComBSTR wanted;
      if (!request.GetNodeText(std::addressof(wanted))) {
        return fail(SETTINGS_ERR_INVALID_XML, u"SetCurrent failed because of bad Enum (bad value)- %s", valuePath.view());
      }
      do {
        CComBSTR offered;
        if (!copy.GetNodeText(std::addressof(offered))) {
          return fail(SETTINGS_ERR_FAILURE, u"SetCurrent failed because bad Supported settings XML- %s", valuePath.view());
        }
        if (offered.view() == wanted.view()) {
          if (!copy.SetAttribute(u"IsCurrent", u"true")) {
            return fail(SETTINGS_ERR_FAILURE, u"SetCurrent failed because bad Supported settings XML- %s", valuePath.view());
          }
          madeCurrent = true;
          break;
        }
      } while (copy.GoToNextSelected());
    } while (request.GoToNextSibling());
    if (!madeCurrent) {
      if (logs) _LogFmtError(u"SetCurrent failed because of bad Enum (no current value)- %s", copyPath.view());
      copyEnum.Restore();
      if (copy.GoToFirstChild()) {
        do {
          if (HasAttribute(&copy, u"IsDefault")) {
            copy.SetAttribute(u"IsCurrent", u"true");
            break;
          }
        } while (copy.GoToNextSibling());
      }
      adjusted = SETTINGS_ERR_VALUE_ADJUSTED;
    }
    return SETTINGS_OK;
  });
  if (step != SETTINGS_OK) return step;

  // 3. Lists.
  step = ForEachSelected(&request, u"//List", [&]() -> DWORD {
    SavedPosition requestList(&request);
    if (!request.GoToFirstChild()) return SETTINGS_OK;
    requestList.Restore();
    const CComBSTR path = BuildItemXPath(&request);
    if (!counterpart(path)) return SETTINGS_OK;
    SavedPosition copyList(&copy);
    if (!copy.GoToFirstChild()) return SETTINGS_OK;
    do {
      copy.RemoveAttribute(u"IsSet");
      copy.RemoveAttribute(u"IsSelected");
    } while (copy.GoToNextSibling());
    request.GoToFirstChild();
    bool anySet = false;
    do {
      CComBSTR name;
      request.GetAttribute(u"Name", std::addressof(name));
      const bool isSet = AttributeIs(&request, u"IsSet", u"true");
      const bool selected = AttributeIs(&request, u"IsSelected", u"true") &&
                            (name.view() == u"Stream" || name.view() == u"ImageSource" || name.view() == u"DocumentSource");
      if (!isSet && !selected) continue;
      const CComBSTR itemPath = BuildItemXPath(&request);
      const bool found = copy.SeekRootNode() && copy.SetContext(itemPath);
      if (isSet) {
        if (!found) return fail(SETTINGS_ERR_INVALID_XML, u"SetCurrent failed because of bad List (bad tag)- %s", itemPath.view());
        if (!HasAttribute(&request, u"ID")) {
          return fail(SETTINGS_ERR_INVALID_XML, u"SetCurrent failed because of bad List (no ID)- %s", itemPath.view());
        }
        copy.SetAttribute(u"IsSet", u"true");
        anySet = true;
      }
      if (selected && found) copy.SetAttribute(u"IsSelected", u"true");
    } while (request.GoToNextSibling());
    if (!anySet) {
      copyList.Restore();
      if (copy.GoToFirstChild()) {
        do {
          if (HasAttribute(&copy, u"IsSetByDefault")) {
            copy.SetAttribute(u"IsSet", u"true");
            break;
          }
        } while (copy.GoToNextSibling());
      }
    }
    return SETTINGS_OK;
  });
  if (step != SETTINGS_OK) return step;

  // 4. Ranges.
  step = ForEachSelected(&request, u"//Range", [&]() -> DWORD {
    const CComBSTR path = BuildItemXPath(&request);
    if (!counterpart(path)) return SETTINGS_OK;
    if (!copy.SetContext(u"Value")) {
      return fail(SETTINGS_ERR_FAILURE, u"SetCurrent failed because of bad Supported settings XML - %s", path.view());
    }
    CComBSTR lo, hi, stepText;
    if (!copy.GetAttribute(u"Minimum", std::addressof(lo))) {
      return fail(SETTINGS_ERR_FAILURE, u"SetCurrent failed because of bad Supported settings XML(Min) - %s", path.view());
    }
    if (!copy.GetAttribute(u"Maximum", std::addressof(hi))) {
      return fail(SETTINGS_ERR_FAILURE, u"SetCurrent failed because of bad Supported settings XML(Max) - %s", path.view());
    }
    if (!copy.GetAttribute(u"Step", std::addressof(stepText))) {
      return fail(SETTINGS_ERR_FAILURE, u"SetCurrent failed because of bad Supported settings XML(Step) - %s", path.view());
    }
    CComBSTR text;
    if (!request.SetContext(u"Value") || !request.GetNodeText(std::addressof(text))) {
      return fail(SETTINGS_ERR_INVALID_XML, u"SetCurrent failed because of bad Range (no value)- %s", path.view());
    }
    const std::int64_t v = Millionths(text.view().empty() ? u"" : static_cast<const char16_t*>(text));
    const std::int64_t min = Millionths(lo), max = Millionths(hi), s = Millionths(stepText);
    // A step that reads as 0 or less accepts every value inside the range.
    const bool onStep = s <= 0 || (v - min) % s == 0;
    std::u16string newText(text.view());
    if (v < min || v > max || !onStep) {
      if (logs) _LogFmtError(u"SetCurrent failed because of bad Range (value out of range)- %s", path.view());
      adjusted = SETTINGS_ERR_VALUE_ADJUSTED;
      const std::int64_t corrected = v < min ? min : v > max ? max : min + s * ((v - min) / s);
      if (s % 1000000 == 0 && min % 1000000 == 0) {
        newText = FormatStringC(u"%d", static_cast<int>(corrected / 1000000));
      } else {
        const int places = std::max({DecimalPlaces(s), DecimalPlaces(min), 1});
        const std::u16string spec = FormatStringC(u"%%#.%df", places);
        newText = FormatStringC(spec.c_str(), static_cast<double>(corrected) / 1000000.0);
      }
    }
    if (!copy.SetNodeText(newText.c_str())) {
      return fail(SETTINGS_ERR_FAILURE, u"SetCurrent failed because SetString failed- %s", path.view());
    }
    return SETTINGS_OK;
  });
  if (step != SETTINGS_OK) return step;

  // 5. Frames, checked against the limits of their document source.
  step = ForEachSelected(&request, u"//Frame", [&]() -> DWORD {
    const CComBSTR path = BuildItemXPath(&request);
    if (!counterpart(path)) return SETTINGS_OK;
    SavedPosition copyFrame(&copy);
    const std::int64_t resolution = copy.GetValueInt(u"../Resolutions/Enum/Value[@IsCurrent=\"true\"]", 0);
    if (!copy.SetContext(u"ancestor::ImageSources[1]/../Limits")) {
      return fail(SETTINGS_ERR_FAILURE, u"SetCurrent failed because of bad Supported settings XML - %s", path.view());
    }
    auto limit = [&](const char16_t* name) -> std::optional<std::int64_t> {
      CComBSTR value;
      if (!copy.GetValue(name, std::addressof(value))) return std::nullopt;
      return copy.GetValueInt(name, 0);
    };
    const auto width = limit(u"Width");
    if (!width) return fail(SETTINGS_ERR_FAILURE, u"SetCurrent failed because of bad Supported settings(Frame.Width) - %s", path.view());
    const auto longLength = limit(u"LongLength");
    const auto longLengthLines = limit(u"LongLengthLines");
    const auto longLengthAtDpi = limit(u"LongLengthAtDPI");
    std::optional<std::int64_t> maxLength;
    if (longLengthLines && resolution != 0) {
      maxLength = *longLengthLines * 1000 / resolution;
      if (longLength && *longLength < *maxLength) maxLength = longLength;
    } else if (longLengthAtDpi && resolution != 0) {
      int setSources = 0;
      SavedPosition limits(&copy);
      if (copy.SetContext(u"../ImageSources/List/Item[@IsSet=\"true\"]")) {
        do ++setSources; while (copy.GoToNextSelected());
      }
      limits.Restore();
      copy.SetContext(u"LongLengthAtDPI");
      const std::int64_t threshold = copy.GetAttributeInt(setSources > 1 ? u"DuplexResolution" : u"SimplexResolution", 0);
      limits.Restore();
      maxLength = resolution < threshold ? (longLength ? longLength : longLengthAtDpi) : longLengthAtDpi;
    } else {
      maxLength = longLength ? longLength : longLengthAtDpi ? longLengthAtDpi : longLengthLines;
    }
    if (!maxLength) maxLength = limit(u"Length");
    if (!maxLength) return fail(SETTINGS_ERR_FAILURE, u"SetCurrent failed because of bad Supported settings(Frame.Length) - %s", path.view());
    const auto minWidth = limit(u"MinWidth");
    if (!minWidth) return fail(SETTINGS_ERR_FAILURE, u"SetCurrent failed because of bad Supported settings(Frame.MinWidth) - %s", path.view());
    const auto minLength = limit(u"MinLength");
    if (!minLength) return fail(SETTINGS_ERR_FAILURE, u"SetCurrent failed because of bad Supported settings(Frame.MinLength) - %s", path.view());
    copyFrame.Restore();
    if (!copy.SeekRootNode() || !copy.SetContext(path)) {
      return fail(SETTINGS_ERR_FAILURE, u"SetCurrent failed because of bad Supported settings - %s", path.view());
    }
    const std::int64_t W = *width, maxLen = *maxLength, minW = *minWidth, minL = *minLength;
    auto edge = [&](const char16_t* name) -> std::int64_t {
      CComBSTR value;
      return request.GetValue(name, std::addressof(value)) ? request.GetValueInt(name, -1) : -1;
    };
    auto correct = [&](const char16_t* message) {
      if (logs) _LogFmtError(message, path.view());
      adjusted = SETTINGS_ERR_VALUE_ADJUSTED;
    };
    auto write = [&](const char16_t* name, std::int64_t value, const char16_t* message) {
      if (copy.SetInt(name, static_cast<int>(value))) return true;
      fail(SETTINGS_ERR_FAILURE, message, path.view());
      return false;
    };
    std::int64_t top = edge(u"Top");
    if (top < 0 || top > maxLen - minL) {
      correct(u"SetCurrent failed because of bad Frame.Top value - %s");
      top = 0;
    }
    if (!write(u"Top", top, u"SetCurrent failed to set Frame.Top - %s")) return result;
    std::int64_t left = edge(u"Left");
    if (left < 0 || left > W - minW) {
      correct(u"SetCurrent failed because of bad Frame.Left value - %s");
      left = 0;
    }
    if (!write(u"Left", left, u"SetCurrent failed to set Frame.Left - %s")) return result;
    std::int64_t length = edge(u"Length");
    if (length < minL || top + length > maxLen) {
      correct(u"SetCurrent failed because of bad Frame.Length value - %s");
      length = top + length > maxLen ? maxLen - top : minL;
    }
    if (!write(u"Length", length, u"SetCurrent failed to set Frame.Length - %s")) return result;
    std::int64_t frameWidth = edge(u"Width");
    if (frameWidth < minW || left + frameWidth > W) {
      correct(u"SetCurrent failed because of bad Frame.Width value - %s");
      frameWidth = left + frameWidth > W ? W - left : minW;
    }
    if (!write(u"Width", frameWidth, u"SetCurrent failed to set Frame.Width - %s")) return result;

    // The OverScan marks of the request's frame, read from the frame alone.
    CComBSTR frameXml;
    MSXML6StoreBSTR frame;
    if (!request.GetNodeXML(std::addressof(frameXml)) || !frame.Initialize() || !frame.ParseXML(frameXml)) {
      return fail(SETTINGS_ERR_INVALID_XML, u"SetCurrent cannot parse strSettings", path.view());
    }
    for (const char16_t* name : {u"Top", u"Left", u"Width", u"Length"}) {
      if (!frame.SeekRootNode() || !frame.SetContext(name)) continue;
      CComBSTR overScan;
      if (!frame.GetAttribute(u"OverScan", std::addressof(overScan))) continue;
      const std::u16string_view value = overScan.view();
      if (value != u"Off" && value != u"On" && value != u"Auto" && !value.empty()) continue;
      SavedPosition at(&copy);
      if (copy.SetContext(name)) copy.SetAttribute(u"OverScan", value.empty() ? u"Off" : overScan.operator BSTR());
      at.Restore();
    }
    return SETTINGS_OK;
  });
  if (step != SETTINGS_OK) return step;

  // 6. Gamma tables.
  step = ForEachSelected(&request, u"//Gamma/EightBit", [&]() -> DWORD {
    const CComBSTR path = BuildItemXPath(&request);
    if (!counterpart(path)) return SETTINGS_OK;
    struct Table {
      const char16_t* name;
      const char16_t* parseMessage;
      const char16_t* setMessage;
    };
    static constexpr Table kTables[] = {
        {u"Red", u"SetCurrent failed to parse Red Gamma table - %s", u"SetCurrent failed to set Red Gamma table - %s"},
        {u"Green", u"SetCurrent failed to parse Green Gamma table - %s", u"SetCurrent failed to set Green Gamma table - %s"},
        {u"Blue", u"SetCurrent failed to parse Blue Gamma table - %s", u"SetCurrent failed to set Blue Gamma table - %s"},
        {u"Gray", u"SetCurrent failed to parse Gray Gamma table - %s", u"SetCurrent failed to set Gray Gamma table - %s"},
    };
    for (const Table& table : kTables) {
      CComBSTR text;
      if (!request.GetValue(table.name, std::addressof(text))) continue;
      BYTE parsed[kGammaTableBytes];
      if (!ParseGamma(text.view().empty() ? u"" : static_cast<const char16_t*>(text), parsed)) {
        return fail(SETTINGS_ERR_INVALID_XML_VALUE, table.parseMessage, text.view());
      }
      if (!copy.SetString(table.name, text.view().empty() ? u"" : static_cast<const char16_t*>(text))) {
        return fail(SETTINGS_ERR_FAILURE, table.setMessage, text.view());
      }
    }
    return SETTINGS_OK;
  });
  if (step != SETTINGS_OK) return step;

  // 7. Colour matrices.
  step = ForEachSelected(&request, u"//Matrix/TwelveBitMatrix", [&]() -> DWORD {
    const CComBSTR path = BuildItemXPath(&request);
    if (!counterpart(path)) return SETTINGS_OK;
    CComBSTR text;
    request.GetNodeText(std::addressof(text));
    WORD parsed[9];
    const char16_t* value = text.view().empty() ? u"" : static_cast<const char16_t*>(text);
    if (!ParseMatrix(value, parsed)) return fail(SETTINGS_ERR_INVALID_XML_VALUE, u"SetCurrent failed to parse 3x3 Matrix - %s", text.view());
    if (!copy.SetNodeText(value)) return fail(SETTINGS_ERR_FAILURE, u"SetCurrent failed to set 3x3 Matrix - %s", text.view());
    return SETTINGS_OK;
  });
  if (step != SETTINGS_OK) return step;

  // 8. Printer strings.
  step = ForEachSelected(&request, u"//PrinterEscString", [&]() -> DWORD {
    const CComBSTR path = BuildItemXPath(&request);
    if (!counterpart(path)) return SETTINGS_OK;
    CComBSTR text;
    request.GetNodeText(std::addressof(text));
    if (!copy.SetNodeText(text.view().empty() ? u"" : static_cast<const char16_t*>(text))) {
      return fail(SETTINGS_ERR_FAILURE, u"SetCurrent failed to PrinterEscString - %s", path.view());
    }
    return SETTINGS_OK;
  });
  if (step != SETTINGS_OK) return step;

  // 9. Stream request options: the client's element replaces the supported one whole.
  step = ForEachSelected(&request, u"//KaldenStreamRequestOption", [&]() -> DWORD {
    const CComBSTR path = BuildItemXPath(&request);
    if (!copy.SeekRootNode() || !copy.SetContext(path)) return SETTINGS_OK;
    if (copy.RemoveNode()) copy.AppendNodeCopy(&request);
    return SETTINGS_OK;
  });
  if (step != SETTINGS_OK) return step;

  // 10. Power times go to the cached NVRAM data.
  copy.SeekRootNode();
  CComBSTR sleepText;
  if (!copy.GetValue(u"//SleepTimeout/Range/Value", std::addressof(sleepText))) {
    if (logs) _LogFmtError(u"SetCurrent failed because cannot find Timeout node in Supported settings");
    return result = SETTINGS_ERR_FAILURE;
  }
  const int sleep = copy.GetValueInt(u"//SleepTimeout/Range/Value", -1);
  if (sleep < 0) {
    if (logs) _LogFmtError(u"SetCurrent failed because cannot find Timeout value in Supported settings");
    return result = SETTINGS_ERR_FAILURE;
  }
  int off = -1;
  CComBSTR offText;
  if (copy.GetValue(u"//OffTimeout/Range/Value", std::addressof(offText))) {
    off = copy.GetValueInt(u"//OffTimeout/Range/Value", -1);
    if (off < 0) {
      if (logs) _LogFmtError(u"SetCurrent failed because cannot find Timeout value in Supported settings");
      return result = SETTINGS_ERR_FAILURE;
    }
  }
  SetPowerSavingTime(static_cast<WORD>(sleep));
  if (off >= 0) SetPowerOffTime(static_cast<WORD>(off > 0 && off < sleep ? sleep : off));

  // 11. A "Back" eject request is turned to the front on a tray source.
  if (request.SeekRootNode() && request.SetContext(u"//Item[@Name=\"DocumentSource\"][@IsSet=\"true\"]")) {
    SavedPosition first(&request);
    if (request.GoToNextSelected()) {
      CComBSTR secondType;
      const bool hasType = request.GetAttribute(u"Type", std::addressof(secondType));
      if (hasType) {
        if (secondType.view() != u"Feeder") first.Restore();
        CComBSTR eject;
        if (request.GetValue(u"EjectDirection/Enum/Value[@IsCurrent=\"true\"]", std::addressof(eject)) && eject.view() == u"Back" &&
            copy.SeekRootNode() &&
            copy.SetContext(u"//Item[@Name=\"DocumentSource\"][@ID=\"Tray\"]/EjectDirection/Enum") &&
            copy.GoToFirstChild()) {
          for (int i = 0; i < 2; ++i) {
            CComBSTR value;
            copy.GetNodeText(std::addressof(value));
            if (value.view() == u"Front") copy.SetAttribute(u"IsCurrent", u"true");
            if (value.view() == u"Back") copy.RemoveAttribute(u"IsCurrent");
            if (!copy.GoToNextSibling()) break;
          }
          adjusted = SETTINGS_ERR_VALUE_ADJUSTED;
        }
      }
    }
  }

  // 12. The copy becomes the supported settings.
  CComBSTR newSettings;
  copy.GetXML(std::addressof(newSettings));
  m_Supported.Close();
  m_Supported.Initialize();
  if (!m_Supported.ParseXML(newSettings)) {
    if (logs) _LogFmtError(u"SetCurrent failed to parse new settings - %s", newSettings.view());
    Reset();
    return result = SETTINGS_ERR_FAILURE;
  }
  if (!UpdateCurrent()) {
    if (logs) _LogFmtError(u"SetCurrent failed because UpdateCurrent() failed");
    return result = SETTINGS_ERR_FAILURE;
  }
  result = adjusted;
  return result;
}
