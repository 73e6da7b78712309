// The Brontel family's settings model: device data in the description and the
// conversion of the current settings into window descriptors, tables and matrices.
#include "lld/settings/ScannerSettings_BR.h"

#include <cstring>
#include <memory>
#include <string>

#include "common/FuncTrace.h"
#include "common/Utilities.h"
#include "lld/settings/DeviceDataCache.h"

namespace {

// A failed conversion step; its message has been logged.
struct ConversionFailed {};

// Stops at the first zero byte or after the given count, so a fixed-size device field that fills
// its whole array needs no terminator. The cast to unsigned char keeps bytes from 0x80 up from
// being sign-extended: 0xE9 becomes U+00E9, not U+FFE9.
std::u16string BytesText(const char* bytes, std::size_t most) {
  std::u16string text;
  for (std::size_t i = 0; i < most && bytes[i] != 0; ++i) text.push_back(static_cast<unsigned char>(bytes[i]));
  return text;
}

}  // namespace

// Everything one document source converts to. ConvertXmlToSettings fills one of these per source
// and copies it into the members only after all conversions succeeded, so a failure halfway cannot
// leave a window of one request beside the tables of another. The zeroed window matters: parts
// that find nothing to set leave their fields at 0.
struct CScannerSettings_BR::SourceResult {
  std::u16string id;
  WindowDescription window = {};
  BYTE gamma[3 * kGammaTableBytes] = {};
  WORD matrix[9] = {};
  DWORD overScanTop = 0;
  DWORD overScanBottom = 0;
};

CScannerSettings_BR::CScannerSettings_BR() { SetLogObject2(GetModuleLogHolder()); }

CScannerSettings_BR::~CScannerSettings_BR() = default;

// Both records must look filled in: a zero product qualifier or a zero day of manufacture counts
// as no data. One lock covers both reads, so they belong to the same moment.
bool CScannerSettings_BR::IsScannerDataValid() {
  std::lock_guard<std::mutex> lock(g_CachedDataLock);
  return g_CachedInquiry.ProductQualifier != 0 && g_CachedNVMData.BornDay != 0;
}

// Changes only the process-wide cached record. The description shows the new time once ApplyNvData
// has run again.
void CScannerSettings_BR::SetPowerSavingTime(WORD minutes) {
  std::lock_guard<std::mutex> lock(g_CachedDataLock);
  g_CachedNVMData.PowerSavingTime = minutes;
}

void CScannerSettings_BR::SetPowerOffTime(WORD minutes) {
  std::lock_guard<std::mutex> lock(g_CachedDataLock);
  g_CachedNVMData.PowerOffTime = minutes;
}

// Shading table types 0x80 and 0x81 mean one-byte gamma entries, and every other type means
// two-byte entries. FoldToneIntoGamma takes its step through the tables from this answer.
bool CScannerSettings_BR::IsGamma16Bit() {
  const BYTE type = CachedInquiry().ASICShadingTableType;
  return type != 0x80 && type != 0x81;
}

// The pointer leads into this object, so the next successful ConvertXmlToSettings overwrites what
// it shows. That call also clears m_bUseSecondSource, so whoever wants the second source's window
// must choose it again after each conversion.
WindowDescription* CScannerSettings_BR::GetWindowDescription() {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CScannerSettings_BR::GetWindowDescription"));
  return m_bUseSecondSource ? &m_SecondWindow : &m_MainWindow;
}

std::u16string CScannerSettings_BR::GetDefaultFirmwareVersion() const { return m_strDefaultFirmwareVersion; }

// Writes the cached device records and the identity strings into every HardwareSettings element of
// m_Supported. A failed required value returns false at once: values written before it stay in the
// store, and the owner's hook at the end is not called.
bool CScannerSettings_BR::ApplyNvData() {
  // Works on copies of the records, so a power time changed by another call during the pass cannot
  // give mixed values.
  const BrontelNVMData nvm = CachedNVMData();
  const BrontelInq inquiry = CachedInquiry();
  const bool logs = LogsFeature(LogEntryError);
  MSXML6StoreBSTR& store = m_Supported;
  if (store.SeekRootNode() && store.SetContext(u"//HardwareSettings")) {
    do {
      // The relative paths below are meant from this element, so any helper that moves the cursor
      // must come back here. Every way out of the loop body goes through done(), which frees the
      // position exactly once; back() must not be called after it.
      XmlStorePosition* hardware = store.SavePosition();
      auto back = [&] { store.RestorePosition(hardware); };
      auto done = [&](bool value) {
        store.FreePosition(hardware);
        return value;
      };
      // A description without the element simply gets no limits, which is no error. The cursor is
      // put back in both cases, because the relative paths that follow start from the hardware
      // element.
      auto limits = [&](const char16_t* path, WORD min, WORD max, WORD def) {
        if (store.SetContext(path)) {
          store.SetAttributeInt(u"Minimum", min);
          store.SetAttributeInt(u"Maximum", max);
          store.SetAttributeInt(u"Default", def);
        }
        back();
      };
      limits(u"SleepTimeout/Range/Value", g_wSleepTimeoutMin, g_wSleepTimeoutMax, g_wSleepTimeoutDefault);
      // A sleep time that cannot be stored ends the whole pass, while the off time below is only
      // logged when it fails and the pass goes on.
      if (!store.SetInt(u"SleepTimeout/Range/Value", nvm.PowerSavingTime)) {
        if (logs) _LogFmtError(u"ApplyNvData failed to set PowerSavingTime = %d", nvm.PowerSavingTime);
        return done(false);
      }
      limits(u"OffTimeout/Range/Value", g_wOffTimeoutMin, g_wOffTimeoutMax, g_wOffTimeoutDefault);
      if (!store.SetInt(u"OffTimeout/Range/Value", nvm.PowerOffTime) && logs) {
        _LogFmtError(u"ApplyNvData failed to set PowerOffTime = %d", nvm.PowerOffTime);
      }

      struct Counter {
        const char16_t* element;
        DWORD value;
        const char16_t* message;
        bool fatal;
      };
      // The flag at the end of each row tells whether a failed write ends the pass; only the
      // flatbed count may fail without that. ADFCount is the sum of both feeder modes: 1200
      // simplex and 300 duplex scans give 1500.
      const Counter counters[] = {
          {u"PadScanCount", nvm.PadScanCount, u"ApplyNvData failed to set PadScanCount = %d", true},
          {u"SeparationRollerScanCount", nvm.PadScanCount, u"ApplyNvData failed to set SeparationRollerScanCount = %d",
           true},
          {u"RollerScanCount", nvm.RollerCount, u"ApplyNvData failed to set RollerCount = %d", true},
          {u"ADFCount", nvm.ADFSingleModeScanCount + nvm.ADFDuplexModeScanCount,
           u"ApplyNvData failed to set ADFSingleModeScanCount = %d", true},
          {u"ADFSimplexCount", nvm.ADFSingleModeScanCount, u"ApplyNvData failed to set ADFSingleModeScanCount = %d",
           true},
          {u"ADFDuplexCount", nvm.ADFDuplexModeScanCount, u"ApplyNvData failed to set ADFDuplexModeScanCount = %d",
           true},
          {u"ADFMultifeedCount", nvm.MultifeedCount, u"ApplyNvData failed to set MultifeedCount = %d", true},
          {u"ADFJamCount", nvm.JamCount, u"ApplyNvData failed to set JamCount = %d", true},
          {u"FlatbedScanCount", nvm.FlatbedScanCount, u"ApplyNvData failed to set FlatbedScanCount = %d", false},
      };
      // A counter is written only where the description already has its element with a value other
      // than -1. A model can therefore leave a counter out, or switch it off with -1, and this
      // loop will not bring it back.
      for (const Counter& counter : counters) {
        CComBSTR present;
        if (!store.GetValue(counter.element, std::addressof(present)) || store.GetValueInt(counter.element, 0) == -1)
          continue;
        if (!store.SetInt(counter.element, static_cast<int>(counter.value))) {
          if (logs) _LogFmtError(counter.message, counter.value);
          if (counter.fatal) return done(false);
        }
      }

      auto setText = [&](const char16_t* element, const std::u16string& value, const char16_t* message) {
        if (store.SetString(element, value.c_str())) return true;
        if (logs && message) _LogFmtError(message, value);
        return false;
      };
      const std::u16string serial = BytesText(nvm.SN, sizeof(nvm.SN));
      const std::u16string firmware = BytesText(inquiry.ProductReversion, sizeof(inquiry.ProductReversion));
      // Dates are zero-padded with single spaces between the parts: year 2019, month 3, day 7
      // gives "2019 03 07".
      const std::u16string born = FormatStringC(u"%4.4d %2.2d %2.2d", nvm.BornYear, nvm.BornMonth, nvm.BornDay);
      const std::u16string firstScan =
          FormatStringC(u"%4.4d %2.2d %2.2d", nvm.FirstScanYear, nvm.FirstScanMonth, nvm.FirstScanDay);
      // The chain stops at the first value that cannot be stored, so later ones are not tried.
      // ModelID is the one value here that fails without a message of its own.
      if (!setText(u"ProductName", m_strProductName, u"ApplyNvData failed to set ProductName = %s") ||
          !setText(u"VendorName", m_strVendorName, u"ApplyNvData failed to set VendorName = %s") ||
          !store.SetInt(u"ModelID", static_cast<int>(m_dwProductID))) {
        return done(false);
      }
      if (!store.SetInt(u"VendorID", static_cast<int>(m_dwVendorID))) {
        if (logs) _LogFmtError(u"ApplyNvData failed to set VendorID = %i", m_dwVendorID);
        return done(false);
      }
      if (!setText(u"ScannerModel", m_strModel, u"ApplyNvData failed to set ModelName = %s") ||
          !setText(u"SerialNumber", serial, u"ApplyNvData failed to set SerialNumber = %s") ||
          !setText(u"FirmwareVersion", firmware, u"ApplyNvData failed to set FirmwareVersion = %s") ||
          !setText(u"DriverVersion", m_strDriverVersion, u"ApplyNvData failed to set DriverVersion = %s") ||
          !setText(u"TWAINDSVersion", m_strTWAINDSVersion, u"ApplyNvData failed to set TWAINDSVersion = %s") ||
          !setText(u"DateOfManufacture", born, u"ApplyNvData failed to set DateOfManufacture = %s") ||
          !setText(u"DateOfFirstScan", firstScan, u"ApplyNvData failed to set DateOfFirstScan = %s")) {
        return done(false);
      }
      CComBSTR defaultFirmware;
      // This value goes the other way, from the description into the member that
      // GetDefaultFirmwareVersion returns. A description without it gives an empty string, and
      // with several HardwareSettings elements the last one wins.
      m_strDefaultFirmwareVersion = store.GetValue(u"DefaultFirmwareVersion", std::addressof(defaultFirmware))
                                        ? std::u16string(defaultFirmware.view())
                                        : u"";
      // The result is ignored on purpose of the flow: a failure here neither ends the pass nor is
      // logged.
      store.SetInt(u"CanUpdateFirmware", m_bCanUpdateFirmware ? 1 : 0);
      // The cursor has to return to the hardware element before done() frees the saved position,
      // since the position cannot be used afterwards.
      back();
      done(true);
    } while (store.GoToNextSelected());
  }
  // Runs after all the writes above, so the owner can replace any of them. It is also called when
  // the description has no HardwareSettings element at all.
  if (m_pScanner) m_pScanner->OnApplyNvData(&m_Supported);
  return true;
}

// Parses the current settings, converts one or two set document sources into local results and
// publishes them together at the end. On failure the windows, tables and matrices keep their
// earlier contents, but m_bUseSecondSource is already cleared, and so is m_bHasSecondSource once a
// source has been found.
bool CScannerSettings_BR::ConvertXmlToSettings(BSTR current) {
  m_bUseSecondSource = false;
  const bool logs = LogsFeature(LogEntryError);
  MSXML6StoreBSTR store;
  if (!store.Initialize()) {
    if (logs) _LogFmtError(u"ConvertXmlToSettings failed because MSXML6StoreBSTR.Initialize() failed");
    return false;
  }
  // The null test must come first, because the text is handed to the parser as it is.
  if (current == nullptr || !store.ParseXML(current)) {
    if (logs) _LogFmtError(u"ConvertXmlToSettings failed to parse strCurrentSettings");
    return false;
  }
  // Selects all the sources marked as set, in document order. The first match becomes the cursor,
  // and GoToNextSelected below moves to the second; further matches are not looked at.
  if (!store.SeekRootNode() || !store.SetContext(u"//Item[@Name=\"DocumentSource\"][@IsSet=\"true\"]")) {
    if (logs) _LogFmtError(u"ConvertXmlToSettings cannot find current DocumentSource");
    return false;
  }
  m_bHasSecondSource = false;
  XmlStorePosition* first = store.SavePosition();
  XmlStorePosition* second = nullptr;
  bool ok = true;
  if (store.GoToNextSelected()) {
    second = store.SavePosition();
    CComBSTR type;
    if (!store.GetAttribute(u"Type", std::addressof(type))) {
      if (logs) _LogFmtError(u"ConvertXmlToSettings cannot find DocumentSource type");
      ok = false;
    } else if (type.view() == u"Feeder") {
      std::swap(first, second);
    }
  }
  SourceResult main, other;
  // Converts the source at a saved position. The restore is needed for each source, because the
  // reading parts seek from the root and leave the cursor elsewhere.
  auto convert = [&](XmlStorePosition* at, SourceResult* out) {
    store.RestorePosition(at);
    CComBSTR id;
    if (!store.GetAttribute(u"ID", std::addressof(id))) {
      if (logs) _LogFmtError(u"ConvertXmlToSettings cannot find second image source type");
      return false;
    }
    out->id = std::u16string(id.view());
    // These two fields do not depend on the XML, so they are set before the parts run; the parts
    // then fill in the rest of the zeroed window.
    out->window.VendorSP = 0xFF;
    out->window.VSPLength = m_byVSPLength;
    // Fail throws from deep inside the parts, and this is where it ends. Catching it here, and not
    // further out, lets the code below free the saved positions after a failure too.
    try {
      ConvertXmlToSettingsForSource(&store, out);
    } catch (const ConversionFailed&) {
      return false;
    }
    return true;
  };
  // The second source is converted only when there is one and the first succeeded. Nothing has
  // been published yet at this point.
  ok = ok && convert(first, &main) && (second == nullptr || convert(second, &other));
  store.FreePosition(first);
  store.FreePosition(second);
  if (!ok) return false;
  // With a single source the second window, tables and ID keep whatever an earlier conversion left
  // there, so readers must look at m_bHasSecondSource before using them.
  if (second != nullptr) {
    m_SecondWindow = other.window;
    std::memcpy(m_SecondGamma, other.gamma, sizeof(m_SecondGamma));
    std::memcpy(m_SecondMatrix, other.matrix, sizeof(m_SecondMatrix));
    m_strSecondSourceID = other.id;
    m_nSecondOverScanTop = other.overScanTop;
    m_nSecondOverScanBottom = other.overScanBottom;
    m_bHasSecondSource = true;
  }
  m_MainWindow = main.window;
  std::memcpy(m_MainGamma, main.gamma, sizeof(m_MainGamma));
  std::memcpy(m_MainMatrix, main.matrix, sizeof(m_MainMatrix));
  m_strMainSourceID = main.id;
  m_nMainOverScanTop = main.overScanTop;
  m_nMainOverScanBottom = main.overScanBottom;
  return true;
}

// What the parts of the conversion of one document source share: the store on the current
// settings, the item paths they read under, and what one part finds for a later one.
struct CScannerSettings_BR::SourceReader {
  // The settings object whose log Fail writes to; the nested struct has no access to it otherwise.
  CScannerSettings_BR& owner;
  MSXML6StoreBSTR* store;
  // Belongs to ConvertXmlToSettings, which throws the contents away when the conversion fails.
  SourceResult* out;
  bool logs;
  BrontelInq inquiry;
  std::u16string source;         // the document source's item path
  std::u16string imageSource{};  // the image source whose stream is converted
  std::u16string stream{};       // the current stream's item path
  bool flatbed = false;
  bool adf = false;
  bool fixedLength = false;  // length detection is off
  bool duplex = false;       // two image sources are set
  bool color = false;
  bool gray = false;
  bool vertical = false;  // overscan above and below the frame
  DWORD width = 0;        // the frame's width and length with overscan, thousandths of an inch
  DWORD length = 0;
  // These five are read by ReadToneValues and used only by FoldToneIntoGamma, which turns them
  // into changed gamma tables.
  int brightness = 0;
  int contrast = 0;
  double gamma = 0;
  BYTE whiteLevel = 0;
  BYTE blackLevel = 0;

  // Logs the message and ends the conversion.
  [[noreturn]] void Fail(const char16_t* message) {
    // Never returns, so callers can go on as if the value had been found. It may be called only
    // beneath the handler in ConvertXmlToSettings.
    if (logs) owner._LogFmtError(message);
    throw ConversionFailed{};
  }
  // Text of the first node at the path; false when there is none.
  bool Text(const std::u16string& xpath, CComBSTR* value) {
    // Starting from the root makes a read independent of where the last one left the cursor. The
    // price is that the cursor no longer stands on the source, stream or frame after any Text,
    // Number or Required call.
    store->SeekRootNode();
    return store->GetValue(xpath.c_str(), value);
  }
  // The fallback is returned when the node is absent. Callers pick one outside the valid range,
  // such as -1 for a frame edge, to turn absence into a failure, or a real default, such as 255
  // for the white level.
  int Number(const std::u16string& xpath, int missing) {
    CComBSTR value;
    if (!Text(xpath, std::addressof(value))) return missing;
    store->SeekRootNode();
    return store->GetValueInt(xpath.c_str(), missing);
  }
  // Tests for the node first, because a plain Number call could not tell a missing node from one
  // holding the fallback value.
  int Required(const std::u16string& xpath, const char16_t* message) {
    CComBSTR value;
    if (!Text(xpath, std::addressof(value))) Fail(message);
    return Number(xpath, 0);
  }
};

// Needs the cursor on the document source on entry. The order of the parts is fixed by what they
// hand on: ReadSourceKind comes first because it reads an attribute under that cursor, the
// stream's path is needed by all parts after ReadStream, and ReadBitDepthReduction comes last
// because it changes ImageComp, which ReadInvert and ReadToneValues test for 0.
void CScannerSettings_BR::ConvertXmlToSettingsForSource(MSXML6StoreBSTR* store, SourceResult* out) {
  const bool logs = LogsFeature(LogEntryError);
  const BrontelInq inquiry = CachedInquiry();
  // The braces fill the fields in the order of their declaration, so a field added among the first
  // six must be added here as well.
  SourceReader r{*this, store, out, logs, inquiry, std::u16string(BuildItemXPath(store).view())};
  ReadSourceKind(r);
  ReadDoubleFeedSensor(r);
  ReadPaperHandling(r);
  ReadImageSources(r);
  ReadStream(r);
  ReadResolution(r);
  ReadFrame(r);
  ReadGammaAndMatrix(r);
  ReadJpegTransfer(r);
  FillShortPages(r);
  ReadInvert(r);
  ReadToneValues(r);
  ReadFilter(r);
  SetLineAndPixelCounts(r);
  FoldToneIntoGamma(r);
  ReadBitDepthReduction(r);
}

// The kind of source, and its operating mode: continuous feeding or one page a job.
void CScannerSettings_BR::ReadSourceKind(SourceReader& r) {
  WindowDescription& desc = r.out->window;
  CComBSTR type;
  // Read at the cursor and not through a path, so it has to happen before the first Text call
  // moves the cursor away.
  if (!r.store->GetAttribute(u"Type", std::addressof(type)))
    r.Fail(u"ConvertXmlToSettings cannot find second image source type");
  r.flatbed = type.view() == u"Flatbed";
  r.adf = type.view() == u"ADF";
  CComBSTR mode;
  if (!r.Text(r.source + u"/OperatingModes/Enum/Value[@IsCurrent=\"true\"]", std::addressof(mode))) {
    r.Fail(u"ConvertXmlToSettings cannot find current Operation mode for main source");
  }
  // A page count of 0 goes with the continuous bit 0x80; any other mode scans one page a job.
  if (mode.view() == u"Continuous") {
    desc.PagesPerJob = 0;
    desc.SetCapEx1 |= 0x80;
  } else {
    desc.PagesPerJob = 1;
  }
}

// The double-feed sensor's sensitivity, state and action, when the source has one.
void CScannerSettings_BR::ReadDoubleFeedSensor(SourceReader& r) {
  WindowDescription& desc = r.out->window;
  const std::u16string dfd = r.source + u"/Sensors/List/Item[@Type=\"DFD\"]";
  r.store->SeekRootNode();
  // Without a sensor the sensor fields stay 0 from the zeroed window.
  if (!r.store->SetContext(dfd.c_str())) return;
  const int sensitivity = r.Number(dfd + u"/Sensitivities/Range/Value", 1);
  if (sensitivity < 0 || sensitivity > 2) r.Fail(u"ConvertXmlToSettings cannot find DFD sensitivity");
  // Sensitivity 0, 1 and 2 become 0x80, 0x00 and 0x7F. A missing value was read as 1 and so gives
  // the middle level 0x00.
  desc.MFDlevel = sensitivity == 0 ? 0x80 : sensitivity == 1 ? 0x00 : 0x7F;
  CComBSTR enabled, action;
  if (!r.Text(dfd + u"/IsEnabled", std::addressof(enabled))) r.Fail(u"ConvertXmlToSettings cannot find DFD state");
  desc.MFDenable = enabled.view() == u"On" ? 0x10 : 0;
  if (!r.Text(dfd + u"/Action", std::addressof(action))) r.Fail(u"ConvertXmlToSettings cannot find DFD action mode");
  // The action is encoded even when the sensor is off. StopAndContinue adds 0x08 to the enable
  // byte, Stop adds nothing, and any other text sets 0x40 in SetCapEx1. That byte must be changed
  // with an OR, since ReadSourceKind may already have set 0x80 in it.
  if (action.view() == u"StopAndContinue")
    desc.MFDenable |= 0x08;
  else if (action.view() != u"Stop")
    desc.SetCapEx1 |= 0x40;
}

// Length detection (used for short pages later) and the feeder's paperweight.
void CScannerSettings_BR::ReadPaperHandling(SourceReader& r) {
  WindowDescription& desc = r.out->window;
  CComBSTR lengthDetection;
  // True only when the setting exists and says Off; a source without the setting counts as
  // detecting the length.
  r.fixedLength =
      r.Text(r.source + u"//LengthDetection/Enum/Value[@IsCurrent=\"true\"]", std::addressof(lengthDetection)) &&
      lengthDetection.view() == u"Off";
  CComBSTR paperweight;
  // Depends on r.adf from ReadSourceKind: other sources get the bit cleared whatever their
  // settings say.
  if (r.adf && r.Text(r.source + u"//Paperweight/Enum/Value[@IsCurrent=\"true\"]", std::addressof(paperweight)) &&
      paperweight.view() == u"On") {
    desc.Reserved2[3] |= 0x08;
  } else {
    desc.Reserved2[3] &= static_cast<BYTE>(~0x08);
  }
}

// The image sources: two make a duplex scan, whose stream is the front's.
void CScannerSettings_BR::ReadImageSources(SourceReader& r) {
  MSXML6StoreBSTR* store = r.store;
  store->SeekRootNode();
  if (!store->SetContext((r.source + u"//Item[@Name=\"ImageSource\"][@IsSet=\"true\"]").c_str())) {
    r.Fail(u"ConvertXmlToSettings cannot find current image source");
  }
  r.imageSource = std::u16string(BuildItemXPath(store).view());
  CComBSTR mainType;
  const bool hasMainType = store->GetAttribute(u"Type", std::addressof(mainType));
  // The stream is taken from the source that is not the back, in whichever order the two stand.
  // With Front then Back the first path is kept; with Back then Front the second replaces it.
  if (store->GoToNextSelected()) {
    r.duplex = true;
    CComBSTR secondType;
    if (!store->GetAttribute(u"Type", std::addressof(secondType)))
      r.Fail(u"ConvertXmlToSettings cannot find second image source type");
    if (secondType.view() != u"Back") {
      r.imageSource = std::u16string(BuildItemXPath(store).view());
      if (!store->GetAttribute(u"Type", std::addressof(mainType)))
        r.Fail(u"ConvertXmlToSettings cannot find main image source type");
    } else if (!hasMainType) {
      r.Fail(u"ConvertXmlToSettings cannot find main image source type");
    }
  } else if (!hasMainType) {
    r.Fail(u"ConvertXmlToSettings cannot find main image source type");
  }
  // Bit 0x10 asks for both sides and 0x08 for the back alone; a front-only scan sets neither.
  // Duplex must be tested first, because mainType may still matter only for a single side.
  if (r.duplex)
    r.out->window.SetCapEx1 |= 0x10;
  else if (mainType.view() == u"Back")
    r.out->window.SetCapEx1 |= 0x08;
}

// The current stream and its bit depth: colour, gray or black and white.
void CScannerSettings_BR::ReadStream(SourceReader& r) {
  WindowDescription& desc = r.out->window;
  r.store->SeekRootNode();
  if (!r.store->SetContext((r.imageSource + u"//Item[@Name=\"Stream\"][@IsSet=\"true\"]").c_str())) {
    r.Fail(u"ConvertXmlToSettings cannot find current stream");
  }
  r.stream = std::u16string(BuildItemXPath(r.store).view());
  const int bitDepth = r.store->GetAttributeInt(u"BitDepth", 0);
  // A missing attribute and a depth of 0 fail alike. Beyond that, 24 is colour, 8 is gray and any
  // other depth is treated as black and white.
  if (bitDepth == 0) r.Fail(u"ConvertXmlToSettings cannot find current bit depth");
  r.color = bitDepth == 24;
  r.gray = bitDepth == 8;
  // Black and white starts with 0 here, and ReadBitDepthReduction may raise it to 1 later.
  desc.ImageComp = r.color ? 5 : r.gray ? 2 : 0;
  desc.BitsPerChannel = (r.color || r.gray) ? 8 : 1;
  desc.HalftoneNum = (r.color || r.gray) ? m_wHalftoneNum : 0;
}

// The resolution, the same across and along the page.
void CScannerSettings_BR::ReadResolution(SourceReader& r) {
  const int resolution = r.Number(r.stream + u"//Resolutions/Enum/Value[@IsCurrent=\"true\"]", 0);
  // A missing resolution was read as 0, so this test catches it together with zero and negative
  // values.
  if (resolution < 1) r.Fail(u"ConvertXmlToSettings cannot find current resolution");
  r.out->window.XRes = static_cast<WORD>(resolution);
  r.out->window.YRes = static_cast<WORD>(resolution);
}

// The frame with its overscan, held to the feeder's width (centred on the feeder).
void CScannerSettings_BR::ReadFrame(SourceReader& r) {
  WindowDescription& desc = r.out->window;
  const std::u16string frame = r.stream + u"/Frame";
  r.store->SeekRootNode();
  if (!r.store->SetContext(frame.c_str())) r.Fail(u"ConvertXmlToSettings cannot find Frame");
  // Must run before the width and length are worked out, as it also sets r.vertical and the
  // source's overscan lines used below.
  const bool horizontal = ReadOverScan(r, frame);
  const int left = r.Number(frame + u"/Left", -1);
  if (left < 0) r.Fail(u"ConvertXmlToSettings cannot find Frame.Left");
  // Turns thousandths of an inch into units of 1/1200 inch: a left edge of 250 becomes 300. A
  // missing edge was read as -1 and has already failed, so the cast to unsigned sees no negative
  // number.
  desc.XStart = static_cast<DWORD>(left) * 12 / 10;
  const int top = r.Number(frame + u"/Top", -1);
  if (top < 0) r.Fail(u"ConvertXmlToSettings cannot find Frame.Top");
  desc.YStart = static_cast<DWORD>(top) * 12 / 10;
  const int widthValue = r.Number(frame + u"/Width", 0);
  if (widthValue < 1) r.Fail(u"ConvertXmlToSettings cannot find Frame.Width");
  r.width = static_cast<DWORD>(widthValue);
  // The overscan applies to each side, hence twice: a width of 8500 with the default 500 becomes
  // 9500.
  if (horizontal) r.width += 2 * m_dwOverScanWidth;
  // ADFMaxWidth counts 1/300 inch, so 40/12 gives thousandths: 2592 becomes 8640. A frame of 9500
  // is then cut to 8640 and starts at 0.
  const DWORD maxWidth = static_cast<DWORD>(r.inquiry.ADFMaxWidth) * 40 / 12;
  if (r.width > maxWidth) {
    r.width = maxWidth;
    desc.XStart = 0;
  }
  desc.Width = r.width * 12 / 10;
  // Only a frame starting at 0 is centred. ADFMaxWidth times 4 is the feeder's width in 1/1200
  // inch: with 2592 and a frame of 4000, the start is (10368 - 4800) / 2 = 2784. The width limit
  // above has to come first, or this unsigned subtraction could wrap.
  if (r.adf && desc.XStart == 0) desc.XStart = (static_cast<DWORD>(r.inquiry.ADFMaxWidth) * 4 - desc.Width) / 2;
  const int lengthValue = r.Number(frame + u"/Length", 0);
  if (lengthValue < 1) r.Fail(u"ConvertXmlToSettings cannot find Frame.Length");
  r.length = static_cast<DWORD>(lengthValue);
  // Overscan is held in lines at 600 dots per inch, so 10/6 turns it into thousandths: the default
  // 400 + 200 lines add 1000.
  if (r.vertical) r.length += (r.out->overScanTop + r.out->overScanBottom) * 10 / 6;
  desc.Length = r.length * 12 / 10;
}

// The frame edges' OverScan marks: the overscan above and below the frame (kept with the
// source) and whether there is overscan across it.
bool CScannerSettings_BR::ReadOverScan(SourceReader& r, const std::u16string& frame) {
  // A missing edge or attribute gives an empty string, which the tests below take as no overscan.
  auto overScan = [&](const char16_t* edge) {
    CComBSTR value;
    r.store->SeekRootNode();
    if (!r.store->SetContext((frame + u"/" + edge).c_str()) ||
        !r.store->GetAttribute(u"OverScan", std::addressof(value)))
      return std::u16string();
    return std::u16string(value.view());
  };
  const std::u16string osTop = overScan(u"Top"), osLeft = overScan(u"Left"), osWidth = overScan(u"Width"),
                       osLength = overScan(u"Length");
  // Auto on any single edge switches overscan on in both directions, whereas On counts only for
  // its own: Top and Length for above and below, Left and Width for across.
  const bool anyAuto = osTop == u"Auto" || osLeft == u"Auto" || osWidth == u"Auto" || osLength == u"Auto";
  const bool horizontal = osLeft == u"On" || osWidth == u"On" || anyAuto;
  r.vertical = osTop == u"On" || osLength == u"On" || anyAuto;
  r.out->overScanTop = r.vertical ? m_dwOverScanTop : 0;
  r.out->overScanBottom = r.vertical ? m_dwOverScanBottom : 0;
  return horizontal;
}

// The gamma tables (gray for all three channels unless colour) and the colour matrix.
void CScannerSettings_BR::ReadGammaAndMatrix(SourceReader& r) {
  struct Table {
    const char16_t* name;
    const char16_t* missing;
    const char16_t* bad;
  };
  static constexpr Table kRed{u"Red", u"ConvertXmlToSettings cannot find red gamma table",
                              u"ConvertXmlToSettings failed to parse red gamma table"};
  static constexpr Table kGreen{u"Green", u"ConvertXmlToSettings cannot find green gamma table",
                                u"ConvertXmlToSettings failed to parse green gamma table"};
  static constexpr Table kBlue{u"Blue", u"ConvertXmlToSettings cannot find blue gamma table",
                               u"ConvertXmlToSettings failed to parse blue gamma table"};
  static constexpr Table kGray{u"Gray", u"ConvertXmlToSettings cannot find gray gamma table",
                               u"ConvertXmlToSettings failed to parse gray gamma table"};
  // Gray and black and white load the same table three times, so all three channels are filled
  // whatever the stream's depth.
  const Table* tables[3] = {&kGray, &kGray, &kGray};
  if (r.color) {
    tables[0] = &kRed;
    tables[1] = &kGreen;
    tables[2] = &kBlue;
  }
  for (int i = 0; i < 3; ++i) {
    CComBSTR table;
    if (!r.Text(r.stream + u"//Gamma/EightBit/" + tables[i]->name, std::addressof(table))) r.Fail(tables[i]->missing);
    // An empty BSTR may be a null pointer, so the parser gets an empty literal in its place.
    // Channel i starts at i times 512 bytes: 0, 512 and 1024.
    if (!ParseGamma(table.view().empty() ? u"" : static_cast<const char16_t*>(table),
                    r.out->gamma + i * kGammaTableBytes)) {
      r.Fail(tables[i]->bad);
    }
  }
  CComBSTR matrix;
  if (!r.Text(r.stream + u"//Matrix/TwelveBitMatrix", std::addressof(matrix)))
    r.Fail(u"ConvertXmlToSettings failed to find 3x3 matrix");
  if (!ParseMatrix(matrix.view().empty() ? u"" : static_cast<const char16_t*>(matrix), r.out->matrix)) {
    r.Fail(u"ConvertXmlToSettings failed to parse 3x3 matrix");
  }
}

// JPEG transfer of colour and gray images: its quality from the compression ratio and
// the chroma subsampling of colour.
void CScannerSettings_BR::ReadJpegTransfer(SourceReader& r) {
  WindowDescription& desc = r.out->window;
  const std::u16string& stream = r.stream;
  CComBSTR jpegText;
  const bool jpeg = r.Text(stream + u"//JPEGTransfer/Enum/Value[@IsCurrent=\"true\"]", std::addressof(jpegText)) &&
                    jpegText.view() == u"On";
  desc.CompressArg = 0;
  desc.CompressType = 0;
  if (jpeg && (r.color || r.gray)) {
    const int ratio = r.Required(stream + u"//CompressionRatio/Range/Value",
                                 u"ConvertXmlToSettings failed to find current CompressionRatio value");
    // The ratio is first wrapped to 0..255, also when negative, then scaled and held to 1..92. So
    // 50 gives 34, 0 gives 1, and everything from 136 up gives 92.
    int quality = (ratio % 256 + 256) % 256 * 68 / 100;
    if (quality < 1) quality = 1;
    if (quality > 92) quality = 92;
    desc.CompressType = 2;
    desc.JPEGQuality = static_cast<BYTE>(quality);
    if (r.color) {
      const int subsampling = r.Required(stream + u"//CompressionSubSamping/Enum/Value[@IsCurrent=\"true\"]",
                                         u"ConvertXmlToSettings failed to find current CompressionRatio value");
      // Subsampling 1 becomes 3, 2 stays 2 and any other value becomes 1. Gray images keep the 0
      // set above.
      desc.CompressArg = subsampling == 1 ? 3 : subsampling == 2 ? 2 : 1;
    }
  } else if (jpeg) {
    // Black and white is sent uncompressed even with JPEG transfer on, but the ratio must still be
    // present or the conversion fails.
    r.Required(stream + u"//CompressionRatio/Range/Value",
               u"ConvertXmlToSettings failed to find current CompressionRatio value");
  }
}

// A fixed page length fills short pages.
void CScannerSettings_BR::FillShortPages(SourceReader& r) {
  WindowDescription& desc = r.out->window;
  desc.Reserved2[0] = 0;
  // Relies on three earlier parts: the length detection, the vertical overscan and the compression
  // type. JPEG asks for the filling through type 3 in place of 2, other transfers through the
  // reserved byte. With vertical overscan nothing is filled.
  if (r.fixedLength && !r.vertical) {
    if (desc.CompressType == 2)
      desc.CompressType = 3;
    else
      desc.Reserved2[0] = 1;
  }
}

// Inverted black and white.
void CScannerSettings_BR::ReadInvert(SourceReader& r) {
  CComBSTR invert;
  if (!r.Text(r.stream + u"//Invert/Enum/Value[@IsCurrent=\"true\"]", std::addressof(invert))) {
    r.Fail(u"ConvertXmlToSettings failed to find current Invert value");
  }
  r.out->window.RIF = 3;
  // At this point ImageComp is 0 for every black and white stream. Were the bit depth reduction
  // read earlier, error-diffused and halftoned pages would lose their inversion.
  if (invert.view() == u"On" && r.out->window.ImageComp == 0) r.out->window.RIF |= 0x80;
}

// The tone values: the engine's own stay neutral, the curve's are kept for the tables.
void CScannerSettings_BR::ReadToneValues(SourceReader& r) {
  WindowDescription& desc = r.out->window;
  const std::u16string& stream = r.stream;
  r.brightness =
      r.Required(stream + u"//Brightness/Range/Value", u"ConvertXmlToSettings failed to find current Brightness value");
  r.contrast =
      r.Required(stream + u"//Contrast/Range/Value", u"ConvertXmlToSettings failed to find current Contrast value");
  desc.Brightness = 128;
  desc.Contrast = 128;
  CComBSTR gammaText;
  if (!r.Text(stream + u"//GammaCorrection/Range/Value", std::addressof(gammaText)))
    r.Fail(u"ConvertXmlToSettings failed to find current Gamma value");
  r.gamma = ParseDoubleC(gammaText.view().empty() ? u"" : static_cast<const char16_t*>(gammaText));
  // The fallbacks 255 and 0 switch the clipping in FoldToneIntoGamma off, since no level lies
  // above 255 or below 0.
  r.whiteLevel = static_cast<BYTE>(r.Number(stream + u"//WhiteLevel/Range/Value", 255));
  r.blackLevel = static_cast<BYTE>(r.Number(stream + u"//BlackLevel/Range/Value", 0));
  desc.RExposure = static_cast<WORD>(r.Required(stream + u"//Exposure/Red/Range/Value",
                                                u"ConvertXmlToSettings failed to find current Exposure Red value"));
  desc.GExposure = static_cast<WORD>(r.Required(stream + u"//Exposure/Green/Range/Value",
                                                u"ConvertXmlToSettings failed to find current Exposure Green value"));
  desc.BExposure = static_cast<WORD>(r.Required(stream + u"//Exposure/Blue/Range/Value",
                                                u"ConvertXmlToSettings failed to find current Exposure Blue value"));
  desc.Highlight = static_cast<BYTE>(
      r.Required(stream + u"//Highlight/Range/Value", u"ConvertXmlToSettings failed to find current Highlight value"));
  desc.Shadow = static_cast<BYTE>(
      r.Required(stream + u"//Shadow/Range/Value", u"ConvertXmlToSettings failed to find current Shadow value"));
  desc.Threshold = 128;
  // Also covers streams that turn out to be diffused or halftoned later, so the threshold must be
  // present for them too. A threshold of 0 is raised to 1.
  if (desc.ImageComp == 0) {
    const int threshold =
        r.Required(stream + u"//Threshold/Range/Value", u"ConvertXmlToSettings failed to find current Threshold value");
    desc.Threshold = static_cast<BYTE>(threshold == 0 ? 1 : threshold);
  }
}

// The colour filter, and the source bits of the ADF byte.
void CScannerSettings_BR::ReadFilter(SourceReader& r) {
  WindowDescription& desc = r.out->window;
  CComBSTR filter;
  // The filter must be present even for colour, where its value is then not used.
  if (!r.Text(r.stream + u"//Filters/Enum/Value[@IsCurrent=\"true\"]", std::addressof(filter)))
    r.Fail(u"ConvertXmlToSettings failed to find current Filter value");
  desc.ADF = r.flatbed ? 0x40 : 0xC0;
  // The source bits and the filter bits share one byte: a gray feeder scan with the green filter
  // gives 0xC0 | 0x10 = 0xD0. Gray and black and white without a named filter get 0x30.
  if (r.color)
    desc.ADF |= 0x20;
  else if (filter.view() == u"Red")
    desc.ADF |= 0x08;
  else if (filter.view() == u"Green")
    desc.ADF |= 0x10;
  else if (filter.view() == u"Blue")
    desc.ADF |= 0x18;
  else
    desc.ADF |= 0x30;
}

// The bytes of a line (pixels rounded up to the engine's bound) and the lines of the window.
void CScannerSettings_BR::SetLineAndPixelCounts(SourceReader& r) {
  WindowDescription& desc = r.out->window;
  // Starts from r.width in thousandths of an inch, not from desc.Width, which is in 1/1200 inch. A
  // width of 8500 at 300 dots per inch gives 2550 pixels.
  DWORD pixels = r.width * desc.XRes / 1000;
  const DWORD bound = r.color  ? r.inquiry.ColorPixelBound
                      : r.gray ? r.inquiry.GrayPixelBound
                               : r.inquiry.LineartPixelBound;
  // Bounds of 0 and 1 skip the rounding, which also keeps 0 out of the division. With a bound of
  // 16, 2550 pixels become 2560: 7680 bytes a line in colour, 2560 in gray and 320 in black and
  // white.
  if (bound > 1) pixels = (pixels + bound - 1) / bound * bound;
  const DWORD bytesPerLine = r.color ? pixels * 3 : r.gray ? pixels : (pixels + 7) / 8;
  DWORD lines = (r.duplex ? 2 : 1) * r.length * desc.YRes / 1000;
  // A duplex scan counts the lines of both sides, and the rounding unit is doubled so that each
  // side gets a whole number of granules. A length of 11000 at 300 dots per inch gives 6600 lines;
  // a granularity of 8 makes the unit 16 and the result 6608.
  if (r.duplex && m_dwLineGranularity > 1) {
    const DWORD unit = 2 * m_dwLineGranularity;
    lines = (lines + unit - 1) / unit * unit;
  }
  // Both counts are split into a low word and a high byte, 24 bits in all: 70000 lines (0x11170)
  // become 0x1170 and 0x01.
  desc.PixelNum = static_cast<WORD>(bytesPerLine & 0xFFFF);
  desc.HiBytePixelNum = static_cast<BYTE>((bytesPerLine >> 16) & 0xFF);
  desc.LineNum = static_cast<WORD>(lines & 0xFFFF);
  desc.HiByteLineNum = static_cast<BYTE>((lines >> 16) & 0xFF);
  desc.BackgroundLines = 0;
}

// Brightness, contrast, gamma, black and white level folded into the tables. A two-byte
// entry is 0x00 then its level: only the level byte takes the curve.
void CScannerSettings_BR::FoldToneIntoGamma(SourceReader& r) {
  SourceResult* out = r.out;
  const std::size_t step = IsGamma16Bit() ? 2 : 1;
  // With two-byte entries the loop starts at 1 and takes every second byte; with one-byte entries
  // it takes them all. It runs over the three channels in one go.
  for (std::size_t i = step - 1; i < sizeof out->gamma; i += step) {
    BYTE value =
        ApplyGammaCurve(out->gamma[i], static_cast<BYTE>(r.brightness), static_cast<BYTE>(r.contrast), r.gamma);
    // Clipping works on the result of the curve and does not stretch what lies between. With a
    // black level of 10 and a white level of 240, 9 becomes 0 and 241 becomes 255, while 10 and
    // 240 stay.
    if (value < r.blackLevel) value = 0;
    if (value > r.whiteLevel) value = 255;
    out->gamma[i] = value;
  }
}

// How black and white is reduced from gray: threshold, error diffusion or a halftone.
void CScannerSettings_BR::ReadBitDepthReduction(SourceReader& r) {
  if (r.color || r.gray) return;
  WindowDescription& desc = r.out->window;
  CComBSTR reduction;
  if (!r.Text(r.stream + u"//BitDepthReductions/Enum/Value[@IsCurrent=\"true\"]", std::addressof(reduction))) {
    r.Fail(u"ConvertXmlToSettings failed to find current Bitdepth reduction value");
  }
  const std::u16string_view value = reduction.view();
  // A plain threshold needs nothing more: ImageComp and HalftoneNum are still 0 from ReadStream.
  if (value == u"Threshold") {
  } else if (value == u"ErrorDiffusion") {
    desc.ImageComp = 1;
    // Valid patterns run from 0 to the device's count less one, so the count itself cannot be
    // mistaken for a pattern.
    desc.HalftoneNum = r.inquiry.HalftoneNum;
  } else if (value.substr(0, 8) == u"Halftone") {
    // The number follows the word directly: "Halftone3" selects pattern 3. Text that is no number,
    // or none at all, reads as 0 and selects pattern 0.
    const std::u16string number16(value.substr(8));
    const int pattern = static_cast<int>(ParseDoubleC(number16.c_str()));
    if (pattern >= r.inquiry.HalftoneNum || pattern < 0) {
      if (r.logs) _LogFmtError(u"ConvertXmlToSettings failed because of bad HalftoneNum=%d", pattern);
      throw ConversionFailed{};
    }
    desc.ImageComp = 1;
    desc.HalftoneNum = static_cast<WORD>(pattern);
  } else {
    r.Fail(u"ConvertXmlToSettings failed because of unsupported Bitdepth reduction");
  }
}
