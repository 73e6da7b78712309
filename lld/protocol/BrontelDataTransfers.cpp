// Typed SEND(10) and READ(10) transfers of the engine: tables, settings and
// firmware to the device; image data, status and stored records from it; and
// the end of a page told by the sense of a failed image read.
#include <algorithm>
#include <cstring>

#include "common/FuncTrace.h"
#include "common/Utilities.h"
#include "lld/protocol/BrontelInterface.h"
#include "lld/protocol/CommandBlocks.h"

namespace {

// Copies exactly count bytes and looks for no terminator, so it suits fixed-width fields; a zero
// byte inside the field stays in the result. The step through unsigned char keeps high bytes
// positive: 0xE9 becomes U+00E9, where a signed char would be widened to 0xFFE9.
std::u16string asciiText(const char* text, std::size_t count) {
  std::u16string out;
  for (std::size_t i = 0; i < count; ++i) out += static_cast<char16_t>(static_cast<unsigned char>(text[i]));
  return out;
}

// Writes the high byte first whatever the host's own byte order: 0x1234 becomes 12 34. The caller
// provides two writable bytes at out.
void putBigEndian16(BYTE* out, WORD value) {
  out[0] = static_cast<BYTE>(value >> 8);
  out[1] = static_cast<BYTE>(value);
}

}  // namespace

// Wraps Read for answers of a known size and turns a short answer into a failure. The null check
// here also serves the typed reads that pass their pointer on unchecked, such as ReadLampStatus
// and ReadButtonStatus. When it returns false the record may still hold part of an answer, so its
// content counts only on true.
bool CBrontelInterface::ReadRecord(BYTE dataType, void* record, DWORD size) {
  if (!record) {
    m_dwLastError = ENGINE_ERR_BAD_PARAMETER;
    return false;
  }
  // The error code of a failed transfer is already set by the transport and is left as it is.
  if (!Read(dataType, record, size)) return false;
  // A record is only whole when every byte of it arrived.
  if (m_dwLastTransferCount < size) {
    // The command itself succeeded, so no error code is set yet. With 8 bytes asked for and 5
    // received, the caller gets false and a communication error.
    m_dwLastError = ENGINE_ERR_COMMUNICATION;
    ErrorLine(u"Calling GetLastError(): %s", GetErrorText(m_dwLastError));
    return false;
  }
  return true;
}

// Expects the record in host byte order, which is why SendNVRAM calls it before its swap and
// ReadNVRAM after its swap. The text is gathered in one string and handed to the log in a single
// call.
void CBrontelInterface::DumpNVRAM(const BrontelNVMData& r) {
  // Leaves before any formatting, so the dump costs nothing while data logging is off.
  if (!LogsData()) return;
  std::u16string t;
  auto number = [&t](const char16_t* label, DWORD value) { t += FormatStringC(u"%s: %d\n", label, value); };
  auto hex = [&t](const char16_t* label, DWORD value) { t += FormatStringC(u"%s: 0x%02X\n", label, value); };
  auto text = [&t](const char16_t* label, const char* value, std::size_t n) {
    t += std::u16string(label) + u": " + asciiText(value, n) + u"\n";
  };
  number(u"ADF Duplex Mode Scan Count", r.ADFDuplexModeScanCount);
  number(u"Pad Scan Count", r.PadScanCount);
  number(u"ADF Single Mode Scan Count", r.ADFSingleModeScanCount);
  number(u"ADF Duplex Mode Scan Count", r.ADFDuplexModeScanCount);
  number(u"Fletbed Scan Count", r.FlatbedScanCount);
  number(u"Leading Edge Fletbed", r.LeadingEdgeFlatbed);
  number(u"Side Edge Fletbed", r.SideEdgeFlatbed);
  number(u"Leading Edge ADF Front Page", r.LeadingEdgeADFFrontPage);
  number(u"Side Edge ADF Front Page", r.SideEdgeADFFrontPage);
  number(u"Leading Edge ADF Rear Page", r.LeadingEdgeADFRearPage);
  number(u"Side Edge ADF Rear Page", r.SideEdgeADFRearPage);
  number(u"Born Month", r.BornMonth);
  number(u"Born Day", r.BornDay);
  number(u"Born Year", r.BornYear);
  number(u"First Scan Month", r.FirstScanMonth);
  number(u"First Scan Day", r.FirstScanDay);
  number(u"First Scan Year", r.FirstScanYear);
  number(u"Vertical Magnification", r.VerticalMagnification);
  number(u"Horizontal Magnification", r.HorizontalMagnification);
  hex(u"CCD Type", r.CCDType);
  hex(u"Scan Speed", r.ScanSpeed);
  // The size comes from the field itself, since asciiText does not stop at a terminator.
  text(u"SN", r.SN, sizeof r.SN);
  number(u"Power Saving Time", r.PowerSavingTime);
  number(u"Auto Feed", r.AutoFeed);
  number(u"Roller Count", r.RollerCount);
  number(u"Multifeed Count", r.MultifeedCount);
  number(u"Jam Count", r.JamCount);
  text(u"Identify Info", r.IdentifyInfo, sizeof r.IdentifyInfo);
  text(u"Formal Name", r.FormalName, sizeof r.FormalName);
  DumpText(t);
}

// Each table must hold at least count bytes. The three go out as separate commands that share one
// data type and differ in the qualifier: 0 for red, 1 for green, 2 for blue.
bool CBrontelInterface::SendGammaTables(const BYTE* red, const BYTE* green, const BYTE* blue, WORD count) {
  InfoLine(u"SendGammaTables Entered.");
  bool result = false;
  if (!red || !green || !blue) {
    m_dwLastError = ENGINE_ERR_BAD_PARAMETER;
  } else {
    if (LogsData()) {
      DumpText(u"\nGamma Red: " + FormatByteArray(red, count) + u"\nGamma Green: " + FormatByteArray(green, count) +
               u"\nGamma Blue: " + FormatByteArray(blue, count) + u"\n\n");
    }
    const BYTE gamma = brontel_cdb::send::GammaTable;
    // The chain stops at the first refused table, so the later ones are not sent and the error
    // code left behind belongs to the one that failed. Tables sent before it are not taken back.
    result = Send(gamma, 0, red, count) && Send(gamma, 1, green, count) && Send(gamma, 2, blue, count);
  }
  InfoLine(u"SendGammaTables Exit. [%s]", BoolText(result));
  return result;
}

// The nine words are taken in host order and sent as 18 bytes, high byte first. Since the array is
// overwritten with the wire form even if the transfer then fails, a caller must fill it again
// before a second call.
bool CBrontelInterface::SendMatrix(WORD* matrix) {
  InfoLine(u"SendMatrix Entered.");
  bool result = false;
  if (!matrix) {
    m_dwLastError = ENGINE_ERR_BAD_PARAMETER;
  } else {
    if (!(m_InquiryData.AbilityEx3 & brontel_cdb::ability::ColourMatrix)) InfoLine(u"SendMatrix Not Supported");
    BYTE wire[18];
    for (int i = 0; i < 9; ++i) putBigEndian16(wire + 2 * i, matrix[i]);
    std::memcpy(matrix, wire, sizeof wire);  // the caller's array stays in wire order
    if (LogsData()) DumpText(u"\nmatrix 3x3: " + FormatByteArray(wire, 18) + u"\n\n");
    result = Send(brontel_cdb::send::ColourMatrix, brontel_cdb::kMatrixQualifier, wire, sizeof wire);
  }
  InfoLine(u"SendMatrix Exit. [%s]", BoolText(result));
  return result;
}

bool CBrontelInterface::SendNVRAM(BrontelNVMData* record, WORD qualifier) {
  InfoLine(u"SendNVRAM Entered.");
  bool result = false;
  if (!record) {
    m_dwLastError = ENGINE_ERR_BAD_PARAMETER;
  } else {
    // Has to come before the swap, or the log would show the multi-byte counters with their bytes
    // reversed.
    DumpNVRAM(*record);
    // Works in place and is not undone after the transfer, whatever its result. A caller that goes
    // on using the record has to convert it back first; ReadNVRAM uses the same function for the
    // wire-to-host direction.
    SwapNVMData(*record);  // the caller's record stays in wire order
    result = Send(brontel_cdb::send::Nvram, qualifier, record, sizeof *record);
  }
  InfoLine(u"SendNVRAM Exit. [%s]", BoolText(result));
  return result;
}

bool CBrontelInterface::SendFlashRAM(const BYTE* image, DWORD count) {
  InfoLine(u"SendFlashRAM Entered.");
  bool result = false;
  if (!image) {
    m_dwLastError = ENGINE_ERR_BAD_PARAMETER;
  } else {
    if (LogsData()) {
      // The formatter takes an int, so the length is capped for the log: a count of 0x80000000
      // would otherwise turn negative. The transfer below still gets the full count.
      DumpText(FormatStringC(u"\ndtq: 0x%04X\n", 2) + u"Flash RAM: " +
               FormatByteArray(image, static_cast<int>(std::min<DWORD>(count, 0x7FFFFFFF))) + u"\n\n");
    }
    result = Send(brontel_cdb::send::FlashRam, brontel_cdb::kFlashQualifier, image, count);
  }
  InfoLine(u"SendFlashRAM Exit. [%s]", BoolText(result));
  return result;
}

// The length travels as two 16-bit words with the low word first, each word high byte first:
// 0x00012345 becomes 23 45 00 01, not 00 01 23 45. Head and tail differ only in the data type.
bool CBrontelInterface::SendTruncLen(bool head, DWORD length) {
  InfoLine(u"SendTruncLen Entered.");
  const WORD low = static_cast<WORD>(length);
  const WORD high = static_cast<WORD>(length >> 16);
  BYTE wire[4];
  putBigEndian16(wire, low);
  putBigEndian16(wire + 2, high);
  if (LogsData()) {
    DumpText(FormatStringC(u"\nTrunk %s\n", head ? u"Head" : u"Tail") + FormatStringC(u"Length: %d\n", low) +
             FormatStringC(u"Hort Length: %d\n\n", high));
  }
  const BYTE dataType = head ? brontel_cdb::send::TruncationHead : brontel_cdb::send::TruncationTail;
  // Because the low word leads, the two-byte form is simply the first half of the same buffer. It
  // carries the low 16 bits alone, so 0x2345 goes out as 23 45.
  const bool result = Send(dataType, brontel_cdb::kTruncationQualifier, wire, UsesLongSense() ? 2 : 4);
  InfoLine(u"SendTruncLen Exit. [%s]", BoolText(result));
  return result;
}

bool CBrontelInterface::LampControl(bool on) {
  InfoLine(u"LampControl Entered.");
  // Reduces the flag to one byte of exactly 0 or 1, which is the whole payload.
  const BYTE value = on ? 1 : 0;
  DataLine(u"\nLamp: %d", value);
  const bool result = Send(brontel_cdb::send::Lamp, 0, &value, 1);
  InfoLine(u"LampControl Exit. [%s]", BoolText(result));
  return result;
}

// Sends the time as two bytes, high byte first: 300 becomes 01 2C. No range is checked here, so
// any WORD goes to the device as given.
bool CBrontelInterface::SendPowerSavingTime(WORD minutes) {
  InfoLine(u"SendPowerSavingTime Entered.");
  BYTE wire[2];
  putBigEndian16(wire, minutes);
  DataLine(u"\nTime: %d", minutes);
  const bool result = Send(brontel_cdb::send::PowerSavingTime, 0, wire, 2);
  InfoLine(u"SendPowerSavingTime Exit. [%s]", BoolText(result));
  return result;
}

bool CBrontelInterface::SendPowerOffTime(WORD minutes) {
  InfoLine(u"SendPowerOffTime Entered.");
  BYTE wire[2];
  putBigEndian16(wire, minutes);
  DataLine(u"\nTime: %d", minutes);
  // The payload has the same form as that of SendPowerSavingTime; the data type alone tells the
  // device which timer is meant.
  const bool result = Send(brontel_cdb::send::PowerOffTime, 0, wire, 2);
  InfoLine(u"SendPowerOffTime Exit. [%s]", BoolText(result));
  return result;
}

bool CBrontelInterface::SendLEDNum(BYTE number) {
  InfoLine(u"SendLEDNum Entered.");
  // The record has a fixed size of eight bytes: the number comes first and the rest is sent as
  // zero.
  const BYTE record[8] = {number, 0, 0, 0, 0, 0, 0, 0};
  DataLine(u"\nLED Num: %d", number);
  const bool result = Send(brontel_cdb::send::LedNumber, brontel_cdb::kRecordQualifier, record, sizeof record);
  InfoLine(u"SendLEDNum Exit. [%s]", BoolText(result));
  return result;
}

// Takes no length, so the caller must provide at least 128 readable bytes; exactly that many are
// copied and sent.
bool CBrontelInterface::SendJPEGQuantizationTables(const BYTE* tables) {
  InfoLine(u"SendJPEGQuantizationTables Entered.");
  bool result = false;
  if (!tables) {
    m_dwLastError = ENGINE_ERR_BAD_PARAMETER;
  } else {
    BYTE copy[128];
    std::memcpy(copy, tables, sizeof copy);
    result = Send(brontel_cdb::send::JpegQuantizationTables, brontel_cdb::kRecordQualifier, copy, sizeof copy);
  }
  InfoLine(u"SendJPEGQuantizationTables Exit. [%s]", BoolText(result));
  return result;
}

// Reads one piece of a page and tells a normal piece, the end of the page and a failure apart.
// *endOfPage is both input and output: on entry it selects how the sense's count is read, on
// return it reports the end of the page. After any other failed read only *delivered is written,
// as 0, and *endOfPage keeps its input value, so the return value must be checked first.
bool CBrontelInterface::ReadImageData(BYTE* buffer, DWORD requested, DWORD* delivered, bool* endOfPage, DWORD* width,
                                      DWORD* length, DWORD* pageValue) {
  InfoLine(u"ReadImageData Entered.");
  bool result = false;
  if (!buffer || !delivered || !endOfPage) {
    m_dwLastError = ENGINE_ERR_BAD_PARAMETER;
    InfoLine(u"ReadImageData Exit. [%s]", BoolText(result));
    return false;
  }
  // Saved before the read because the same variable is overwritten with the answer below.
  const bool countsMissing = *endOfPage;
  if (Read(brontel_cdb::read::ImageData, buffer, requested)) {
    // A short transfer is no failure; what counts is what arrived.
    *delivered = m_dwLastTransferCount;
    *endOfPage = false;
    // A read that completes without any bytes also ends here, with *delivered at 0 and no end of
    // page. Zero bytes alone therefore do not mean that the page is over.
    result = true;
  } else {
    *delivered = 0;
    // This sense belongs to the read that just failed: the transport clears the cache when a
    // command starts and fills it on a check condition. A read that broke off in a phase leaves it
    // zeroed and cannot match an earlier page's end.
    const SenseData& s = m_SenseCache;
    // The code pair 80/04 must come together with either sense key 3 or the 0x20 bit of the key
    // byte; the pair alone is not enough.
    const bool endOfPageSense = ((s.SenseKey & 0x0F) == 3 || (s.SenseKey & 0x20)) && s.ASC == 0x80 && s.ASCQ == 0x04;
    if (endOfPageSense) {
      const DWORD info = s.InfoBytes;
      // With 1000 bytes requested and 200 in the sense, the count is 800 if the sense tells the
      // missing bytes and 200 if it tells the delivered ones. Values above the request are caught
      // first, which also keeps the subtraction from wrapping below zero. If the data phase moved
      // only 150 bytes, the limit below makes it 150.
      DWORD count = info > requested ? requested : (countsMissing ? requested - info : info);
      // Never more than this read's data phase really brought in.
      count = std::min(count, m_dwLastTransferCount);
      *delivered = count;
      *endOfPage = true;
      // The three page values are optional and are written only at the end of a page; after a
      // normal piece they keep what the caller put there.
      if (width) *width = SenseEopWidth(s);
      if (length) *length = SenseEopLength(s);
      if (pageValue) *pageValue = s.EopPageValue;
      // The end of a page counts as success although the command failed. The last error still
      // holds the code mapped from the sense, so callers should go by the return value and
      // *endOfPage.
      result = true;
    }
  }
  InfoLine(u"ReadImageData Exit. [%s]", BoolText(result));
  return result;
}

bool CBrontelInterface::ReadLampStatus(BYTE* status) {
  InfoLine(u"ReadLampStatus Entered.");
  const bool result = ReadRecord(brontel_cdb::read::LampStatus, status, 1);
  // Depends on the pointer, not on the result, so after a failed read this line shows whatever the
  // byte held.
  if (status) DataLine(u"Lamp Status: 0x%02X", *status);
  InfoLine(u"ReadLampStatus Exit. [%s]", BoolText(result));
  return result;
}

bool CBrontelInterface::ReadCalibrationFormat(CalibrationFormat* format) {
  InfoLine(u"ReadCalibrationFormat Entered.");
  bool result = false;
  if (!format) {
    m_dwLastError = ENGINE_ERR_BAD_PARAMETER;
  } else {
    result = ReadRecord(brontel_cdb::read::CalibrationFormat, format, sizeof *format);
    // Converts the multi-byte fields to host order in place, so it must run before the dump. The
    // fields are meaningful to the caller only if the method returns true.
    SwapCalibrationFormat(*format);
    if (LogsData()) {
      const CalibrationFormat& f = *format;
      std::u16string t = FormatStringC(u"\nPixel Per Line = %d\n", f.PixelPerLine);
      t += FormatStringC(u"Bytes Per Channel = %d\n", f.BytesPerChannel);
      t += FormatStringC(u"lineCount = %d\n", f.lineCount);
      // clang-format off
      const std::pair<const char16_t*, DWORD> rest[] = {
          {u"Flag", f.Flag}, {u"Ability1", f.Ability1}, {u"R Gain", f.RGain}, {u"G Gain", f.GGain},
          {u"B Gain", f.BGain}, {u"R Shading", f.RShading}, {u"G Shading", f.GShading}, {u"B Shading", f.BShading},
          {u"R DarkShading", f.RDarkShading}, {u"G DarkShading", f.GDarkShading},
          {u"B DarkShading", f.BDarkShading}, {u"True Gray Gain", f.TrueGrayGain},
          {u"True Gray ShadingTarget", f.TrueGrayShadingTarget}, {u"True Gray DarkShading", f.TrueGrayDarkShading},
      };
      // clang-format on
      for (const auto& [label, value] : rest) t += FormatStringC(u"%s = 0x%02X\n", label, value);
      DumpText(t + u"\n");
    }
  }
  InfoLine(u"ReadCalibrationFormat Exit. [%s]", BoolText(result));
  return result;
}

bool CBrontelInterface::ReadAccessoriesStatus(AccessoriesStatus* status) {
  InfoLine(u"ReadAccessoriesStatus Entered.");
  const bool result = ReadRecord(brontel_cdb::read::AccessoriesStatus, status, sizeof(AccessoriesStatus));
  if (status && LogsData()) {
    DumpText(FormatStringC(u"\nEOP Status: 0x%02X\n", status->EOPStatus) +
             FormatStringC(u"SOP Status: 0x%02X\n", status->SOPStatus) +
             FormatStringC(u"pos Status: 0x%02X\n\n", status->posStatus));
  }
  InfoLine(u"ReadAccessoriesStatus Exit. [%s]", BoolText(result));
  return result;
}

bool CBrontelInterface::ReadNVRAM(BrontelNVMData* record) {
  InfoLine(u"ReadNVRAM Entered.");
  bool result = false;
  if (!record) {
    m_dwLastError = ENGINE_ERR_BAD_PARAMETER;
  } else {
    result = ReadRecord(brontel_cdb::read::Nvram, record, sizeof *record);
    // The reverse order of SendNVRAM: the record arrives in wire order and must be converted
    // before it is dumped. On success the caller gets it in host order.
    SwapNVMData(*record);
    DumpNVRAM(*record);
  }
  InfoLine(u"ReadNVRAM Exit. [%s]", BoolText(result));
  return result;
}

bool CBrontelInterface::ReadBackgroundRaster(BYTE* buffer, DWORD length) {
  InfoLine(u"ReadBackgroundRaster Entered.");
  // The buffer must hold length bytes, and all of them must arrive for the result to be true.
  const bool result = ReadRecord(brontel_cdb::read::BackgroundRaster, buffer, length);
  // Logs no more than what arrived: with 1000 bytes asked for and 600 received, the method returns
  // false and the dump shows 600.
  if (buffer && LogsData()) {
    DumpText(u"\nBackground Raster: " +
             FormatByteArray(buffer, static_cast<int>(std::min<DWORD>(m_dwLastTransferCount, length))) + u"\n");
  }
  InfoLine(u"ReadBackgroundRaster Exit. [%s]", BoolText(result));
  return result;
}

bool CBrontelInterface::ReadButtonStatus(ButtonStatus* status) {
  InfoLine(u"ReadButtonStatus Entered.");
  // A null status is refused inside ReadRecord, and sizeof takes the type, so the pointer is not
  // followed before the check below.
  const bool result = ReadRecord(brontel_cdb::read::ButtonStatus, status, sizeof(ButtonStatus));
  if (status && LogsData()) {
    DumpText(FormatStringC(u"\nStatus: 0x%02X", status->Status) + u"Index: " + FormatByteArray(status->Index, 5) +
             u"\n" + FormatStringC(u"Func Num: 0x%02X\n\n", status->FuncNum));
  }
  InfoLine(u"ReadButtonStatus Exit. [%s]", BoolText(result));
  return result;
}
