// Records of chunks that carry lines of both sides (an engine that interleaves them; this
// model's flags never choose it): current settings of a feeder source with a front and a
// back image source, a two-sided window, and the text of a record as a builder writes it;
// and the driver's record writer driven directly for one chunk. Used by the driver's tests
// of the record and by the service's tests of its transfer.
#pragma once

#include <string>

#include "common/LogClient.h"
#include "common/Utilities.h"
#include "lld/engine/ChunkRecordWriter.h"
#include "lld/engine/ScanJobState.h"
#include "lld/protocol/EngineRecords.h"
#include "lld/settings/ScannerSettings_BR.h"
#include "platform/os/base/Bstr.h"

namespace lldtest {

// One stream item of a side: the set colour stream with a gray one before it that is not
// set.
inline std::u16string InterleavedStreams(const std::u16string& grayId, const std::u16string& colourId, bool jpeg) {
  const auto current = [](const char16_t* item, const char16_t* value) {
    return std::u16string(u"<") + item + u"><Enum><Value>Other</Value><Value IsCurrent=\"true\">" + value +
           u"</Value></Enum></" + item + u">";
  };
  return u"<Streams><List><Item Name=\"Stream\" ID=\"" + grayId +
         u"\" Type=\"Gray\" BitDepth=\"8\"><Format/></Item><Item Name=\"Stream\" ID=\"" + colourId +
         u"\" Type=\"Color\" BitDepth=\"24\" IsSet=\"true\"><Format>" + current(u"Pixels", u"RGB") +
         current(u"Interleaves", u"Line") + u"<Alignments><Range><Value>1</Value></Range></Alignments>" +
         current(u"Compressions", u"None") + (jpeg ? current(u"JPEGTransfer", u"On") : u"") +
         current(u"LineOrders", u"TopDown") + current(u"PixelOrders", u"LeftRight") +
         current(u"PixelGenders", u"BlackIsZero") + current(u"BitOrders", u"MSBFirst") +
         u"</Format><Frame><Top>100</Top><Left>500</Left><Width>8500</Width><Length>11000</Length></Frame>"
         u"</Item></List></Streams>";
}

// Current settings of the feeder "ADF" with the set image sources Front1 (stream Color1)
// and Back1 (stream Color2); jpeg: the streams are sent as JPEG.
inline std::u16string InterleavedSettings(bool jpeg) {
  return u"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"ADF\" Type=\"ADF\" IsSet=\"true\">"
         u"<ImageSources><List>"
         u"<Item Name=\"ImageSource\" ID=\"Front1\" Type=\"Front\" IsSet=\"true\">" +
         InterleavedStreams(u"Gray1", u"Color1", jpeg) +
         u"</Item><Item Name=\"ImageSource\" ID=\"Back1\" Type=\"Back\" IsSet=\"true\">" +
         InterleavedStreams(u"Gray2", u"Color2", jpeg) +
         u"</Item></List></ImageSources></Item></List></DocumentSources></Scanner>";
}

// A two-sided raw window of the given bytes per line and lines (both sides) at 300 dpi.
inline WindowDescription InterleavedWindow(DWORD bytesPerLine, DWORD lines) {
  WindowDescription w{};
  w.XRes = 300;
  w.YRes = 300;
  w.ImageComp = 5;
  w.SetCapEx1 = 0x10;
  w.PixelNum = static_cast<WORD>(bytesPerLine & 0xFFFF);
  w.HiBytePixelNum = static_cast<BYTE>(bytesPerLine >> 16);
  w.LineNum = static_cast<WORD>(lines & 0xFFFF);
  w.HiByteLineNum = static_cast<BYTE>(lines >> 16);
  return w;
}

// The text of the record that write(BSTR*) makes; "" when it fails. Records are written
// from a template among the library's resources, which a module handle names: a program
// without one stands in.
template <class Write>
std::u16string RecordText(Write write) {
  static const int moduleMarker = 0;
  const void* const module = GetModuleInstance();
  if (!module) SetModuleInstance(&moduleMarker);
  BSTR record = nullptr;
  const bool ok = write(&record);
  SetModuleInstance(module);
  const std::u16string text = ok && record ? std::u16string(plat::bstrView(record)) : u"";
  plat::bstrFree(record);
  return text;
}

// The scanner object's share in its records: its log client, its settings model holding
// the current settings, and the writer over them.
class InterleavedRecordMaker : public CLogClient {
 public:
  explicit InterleavedRecordMaker(bool jpeg) { m_settings.m_bstrCurrent = CComBSTR(InterleavedSettings(jpeg)); }
  const char16_t* LogFeatureLiteral() const override { return u"PLX Brontel LLD"; }
  CScannerSettings_BR& Settings() { return m_settings; }

  // The record of one chunk; "" when the writer fails.
  std::u16string Make(const WindowDescription& window, const ScanJobState& scan, DWORD lines, DWORD bytes,
                      bool endOfImage, const InterleavedSides& sides, DWORD reportedWidth = 0,
                      DWORD reportedLength = 0) {
    const std::u16string sourceID = u"ADF";
    const ChunkDescription chunk{window, lines, bytes, endOfImage, sourceID, reportedWidth, reportedLength};
    return RecordText([&](BSTR* record) { return m_writer.WriteInterleaved(chunk, scan, false, sides, record); });
  }

 private:
  CScannerSettings_BR m_settings;
  CChunkRecordWriter m_writer{*this, m_settings};
};

}  // namespace lldtest
