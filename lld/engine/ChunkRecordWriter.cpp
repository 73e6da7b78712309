// The per-chunk metadata record: the library's template (XML resource 120) filled
// from the chunk's window, the job's counts and the current settings.
#include "lld/engine/ChunkRecordWriter.h"

#include <memory>
#include <string>
#include <vector>

#include "common/FuncTrace.h"
#include "common/MSXML6StoreBSTR.h"
#include "common/XmlRecordLayout.h"
#include "lld/engine/ChunkMetadata.h"
#include "lld/engine/PLXBaseLLD.h"
#include "lld/protocol/CommandBlocks.h"
#include "lld/settings/DeviceDataCache.h"
#include "lld/settings/DeviceDescription.h"
#include "lld/settings/ModuleResources.h"
#include "lld/settings/ScannerSettings_BR.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Text.h"
#include "platform/os/msxml/Node.h"

namespace {

constexpr char16_t kMetaDataTemplate[] =
    u"<Result>\n"
    u"  <Address>\n"
    u"    <Page>1</Page>\n"
    u"    <Image>1</Image>\n"
    u"    <Side>Front</Side>\n"
    u"    <ScanMode>Simplex</ScanMode>\n"
    u"    <OverScan>Off</OverScan>\n"
    u"    <LineOffset>0</LineOffset>\n"
    u"    <NumberOfLines>100</NumberOfLines>\n"
    u"    <DocumentSource>ADF</DocumentSource>\n"
    u"    <ImageSource>Front1</ImageSource>\n"
    u"    <ImageSourceFrontSide></ImageSourceFrontSide>\n"
    u"    <ImageSourceBackSide></ImageSourceBackSide>\n"
    u"    <Stream>Mono1</Stream>\n"
    u"    <StreamFrontSide></StreamFrontSide>\n"
    u"    <StreamBackSide></StreamBackSide>\n"
    u"    <LinesPerSide>16</LinesPerSide>\n"
    u"    <SideOrder>0</SideOrder>\n"
    u"    <ImageFromTheStream>1</ImageFromTheStream>\n"
    u"    <ScannerInterface>USB</ScannerInterface>\n"
    u"    <USB_VID>3E8B</USB_VID>\n"
    u"    <USB_PID>5A17</USB_PID>\n"
    u"    <USB_MI>00</USB_MI>\n"
    u"  </Address>\n"
    u"  <Format>\n"
    u"    <Pixels>BGR</Pixels>\n"
    u"    <Interleave>Pixel</Interleave>\n"
    u"    <Alignment>1</Alignment>\n"
    u"    <Compression>None</Compression>\n"
    u"    <LineOrder>TopDown</LineOrder>\n"
    u"    <PixelOrder>LeftRight</PixelOrder>\n"
    u"    <PixelGender>BlackIsZero</PixelGender>\n"
    u"    <BitOrder>MSBFirst</BitOrder>\n"
    u"    <BytesPerLine>5100</BytesPerLine>\n"
    u"    <BitsPerPixel>24</BitsPerPixel>\n"
    u"  </Format>\n"
    u"  <ImageDimensions>\n"
    u"    <Top>0</Top>\n"
    u"    <Left>0</Left>\n"
    u"    <Width>1700</Width>\n"
    u"    <Length>2200</Length>\n"
    u"  </ImageDimensions>\n"
    u"  <Resolutions>\n"
    u"    <X>200</X>\n"
    u"    <Y>200</Y>\n"
    u"  </Resolutions>\n"
    u"  <EstimateLength>2200</EstimateLength>\n"
    u"  <EstimateImageSize>11220000</EstimateImageSize>\n"
    u"  <ImageSize>11220000</ImageSize>\n"
    u"  <GammaApplied>0</GammaApplied>\n"
    u"</Result>\n";

const std::vector<BYTE> g_templateBytes = MakeXmlResource(kMetaDataTemplate);
const ModuleResource g_template(u"XML", IDR_XML_METADATA_TEMPLATE, g_templateBytes.data(), g_templateBytes.size());

struct MetaFailure {};

constexpr const char16_t* kTemplateParseFailure = u"GenerateMetaData failed because ParseXML(strMetaData) failed";

// The text of the ID test that follows a step of an item path, e.g. the "ADF" of
// ".../DocumentSources/List/Item[@ID="ADF"]/...": empty when missing or unclosed.
bool IdOfStep(const std::u16string& path, const std::u16string& step, bool* stepFound, std::u16string* id) {
  *stepFound = false;
  const std::size_t at = path.find(step + u"/List/Item[@ID=");
  if (at == std::u16string::npos) return false;
  *stepFound = true;
  const std::size_t open = path.find(u'"', at);
  if (open == std::u16string::npos) return false;
  const std::size_t close = path.find(u'"', open + 1);
  if (close == std::u16string::npos || close == open + 1) return false;
  *id = path.substr(open + 1, close - open - 1);
  return true;
}

}  // namespace

// What the steps of Write share: the chunk being described, the record being filled,
// the current settings, and what one step finds for a later one. A failing step logs its
// line and throws MetaFailure.
struct CChunkRecordWriter::MetaDataRecord {
  CLogClient& log;
  const ChunkDescription& chunk;
  bool twoSided;
  const ScanJobState& scan;           // the job's counts, this chunk included
  bool mediaFlag;                     // the sheet was taken from the feeder path
  MSXML6StoreBSTR& current;           // the current settings (the object's, kept between chunks)
  XmlRecordSteps& steps;              // what the record does to the template (the object's, reused)
  const InterleavedSides* bothSides;  // the chunk carries lines of both sides; null: of one side
  CComBSTR templateText{};            // the library's record template
  DWORD bytesPerLine = 0;
  const char16_t* sideName = nullptr;  // the side whose stream the record describes
  DWORD sideLines = 0;                 // that side's counts, this chunk included
  DWORD sideBytes = 0;
  bool jpegTransfer = false;
  const StreamSettings* stream = nullptr;  // what the current settings say of the side's stream

  [[noreturn]] void Fail(const char16_t* message) {
    log.ErrorLine(message);
    throw MetaFailure{};
  }
  void Check(bool ok, const char16_t* message) {
    if (!ok) Fail(message);
  }
  // Moves the current settings' cursor along the path; the failure line names `logged`.
  void Move(const std::u16string& path, const std::u16string& logged) {
    if (!current.SetContext(path.c_str())) {
      log.ErrorLine(u"GenerateMetaData failed because SetContext(%s) failed", logged.c_str());
      throw MetaFailure{};
    }
  }
  // The current value of an enum of the stream's format.
  std::u16string FormatValue(const char16_t* item) {
    const std::u16string xpath = std::u16string(item) + u"/Enum/Value[@IsCurrent=\"true\"]";
    CComBSTR text;
    if (!current.GetValue(xpath.c_str(), std::addressof(text))) {
      log.ErrorLine(u"GenerateMetaData failed because GetString(%s) failed", xpath.c_str());
      throw MetaFailure{};
    }
    return std::u16string(text.view());
  }
};

// What a record takes from the current settings for the stream of one document source
// and side. Every chunk of a job reads the same: it is read once per change of the
// settings and per source and side.
struct CChunkRecordWriter::StreamSettings {
  std::u16string sourceID;
  std::u16string sideName;
  std::u16string documentSource, imageSource, stream;  // the IDs on the stream's path
  std::u16string pixels;
  std::u16string interleave;  // read only for more than one channel
  int alignment = 0;
  std::u16string compression;
  bool jpegTransfer = false;
  std::u16string lineOrder, pixelOrder, pixelGender, bitOrder;
  int bitDepth = 0;
  long long frameLeft = 0;  // 1/1000 inch
  long long frameTop = 0;
  bool gammaApplied = false;
};

// The ID attributes of the items on the way to a side's stream.
struct CChunkRecordWriter::SideIds {
  std::u16string documentSource, imageSource, stream;
};

CChunkRecordWriter::CChunkRecordWriter(CLogClient& log, CScannerSettings_BR& settings)
    : m_log(log), m_settings(settings) {}

CChunkRecordWriter::~CChunkRecordWriter() = default;

bool CChunkRecordWriter::Write(const ChunkDescription& chunk, const ScanJobState& scan, bool mediaFlag, BSTR* record) {
  const bool twoSided = (chunk.window.SetCapEx1 & 0x10) != 0;
  MetaDataRecord rec{m_log, chunk, twoSided, scan, mediaFlag, m_metaCurrent, m_metaSteps, nullptr};
  return WriteRecord(rec, record);
}

bool CChunkRecordWriter::WriteInterleaved(const ChunkDescription& chunk, const ScanJobState& scan, bool mediaFlag,
                                          const InterleavedSides& sides, BSTR* record) {
  MetaDataRecord rec{m_log, chunk, true, scan, mediaFlag, m_metaCurrent, m_metaSteps, &sides};
  return WriteRecord(rec, record);
}

bool CChunkRecordWriter::WriteRecord(MetaDataRecord& rec, BSTR* record) {
  *record = nullptr;
  m_metaSteps.clear();
  try {
    OpenMetaStores(rec);
    SetEstimatedSize(rec);
    SetChunkAddress(rec);
    rec.stream = &SideStreamSettings(rec);
    SetStreamIds(rec);
    SetImageInStream(rec);
    SetPixelFormat(rec);
    SetImageSizeAndCompression(rec);
    SetLineAndPixelOrder(rec);
    SetBitDepthAndWidth(rec);
    SetFrameOrigin(rec);
    if (rec.jpegTransfer) AddressJpegInBytes(rec);
    MarkGammaApplied(rec);
    CComBSTR xml;
    const char16_t* failure = nullptr;
    if (!m_metaLayout.write(rec.templateText.view(), rec.steps, kTemplateParseFailure,
                            u"GenerateMetaData failed because GetXML() failed", std::addressof(xml), &failure))
      rec.Fail(failure);
    *record = xml.Detach();
    return true;
  } catch (const MetaFailure&) {
    return false;
  }
}

// The library's record template, and the current settings to fill it from.
void CChunkRecordWriter::OpenMetaStores(MetaDataRecord& rec) {
  rec.Check(
      CPLXBaseLLD::GetXMLfromResources(LLDModuleHandle(), &rec.templateText.m_str, g_dwMetaDataTemplateResource.load()),
      u"GenerateMetaData failed because GetXMLfromResources() failed");
  // A template is parsed when it is new: one that parsed before parses again.
  if (!plat::sameText(m_metaTemplateParsed, rec.templateText.view())) {
    MSXML6StoreBSTR parsed;
    const bool ok = parsed.Initialize() && parsed.ParseXML(rec.templateText) && parsed.SeekRootNode();
    parsed.Close();
    rec.Check(ok, kTemplateParseFailure);
    m_metaTemplateParsed.assign(rec.templateText.view());
  }
  if (!m_settings.m_bstrCurrent.m_str) rec.Fail(u"GenerateMetaData failed because GetCurrent() failed");
  const std::u16string_view currentText = m_settings.m_bstrCurrent.view();
  if (!m_metaCurrentParsed || !plat::sameText(m_metaCurrentText, currentText)) {
    m_metaCurrentParsed = false;
    m_streamSettings.clear();
    m_metaCurrentText.assign(currentText);
    const CComBSTR text(currentText);
    rec.current.Close();
    rec.Check(rec.current.Initialize() && rec.current.ParseXML(text),
              u"GenerateMetaData failed because ParseXML(strCurrenSet) failed");
    m_metaCurrentParsed = true;
  }
  rec.Check(rec.current.SeekRootNode(), u"GenerateMetaData failed because ParseXML(strCurrenSet) failed");
}

// The size of the image the window asks for, of one side.
void CChunkRecordWriter::SetEstimatedSize(MetaDataRecord& rec) {
  rec.bytesPerLine = BytesPerLine(rec.chunk.window);
  const DWORD l = WindowLines(rec.chunk.window);
  const DWORD e = rec.twoSided ? l / 2 : l;
  rec.steps.value(u"EstimateLength", static_cast<int>(e),
                  u"GenerateMetaData failed because SetInt(EstimateLength) failed");
  rec.steps.value(u"EstimateImageSize", static_cast<int>(e * rec.bytesPerLine),
                  u"GenerateMetaData failed because SetInt(EstimateImageSize) failed");
}

// Where the chunk belongs: page, image, side, its lines within the side, scan mode,
// overscan, and the line's bytes and resolutions.
void CChunkRecordWriter::SetChunkAddress(MetaDataRecord& rec) {
  rec.steps.value(u"Address/Page", static_cast<int>(rec.scan.pageNumber),
                  u"GenerateMetaData failed because SetInt(Page) failed");
  rec.steps.value(u"Address/Image", static_cast<int>(rec.scan.imageNumber),
                  u"GenerateMetaData failed because SetInt(Image) failed");
  if (rec.bothSides) {
    SetBothSides(rec);
  } else {
    SetSide(rec);
  }
  rec.steps.value(u"Address/LineOffset", static_cast<int>(rec.sideLines - rec.chunk.lines),
                  u"GenerateMetaData failed because SetInt(LineOffset) failed");
  rec.steps.value(u"Address/NumberOfLines", static_cast<int>(rec.chunk.lines),
                  u"GenerateMetaData failed because SetInt(NumberOfLines) failed");
  rec.steps.value(u"Address/ScanMode", rec.twoSided ? u"Duplex" : u"Simplex",
                  u"GenerateMetaData failed because SetString(ScanMode) failed");
  // A record of both sides tells of overscan whatever the feeder bit says.
  const DWORD top = m_settings.m_bUseSecondSource ? m_settings.m_nSecondOverScanTop : m_settings.m_nMainOverScanTop;
  const bool overScan = (CachedInquiry().AbilityEx5 & brontel_cdb::ability::TruncationLengths) && top != 0 &&
                        (rec.bothSides || (rec.chunk.window.ADF & 0x80));
  rec.steps.value(u"Address/OverScan", overScan ? u"On" : u"Off",
                  u"GenerateMetaData failed because SetString(OverScan) failed");
  rec.steps.value(u"Format/BytesPerLine", static_cast<int>(rec.bytesPerLine),
                  u"GenerateMetaData failed because SetInt(BytesPerLine) failed");
  rec.steps.value(u"Resolutions/X", rec.chunk.window.XRes,
                  u"GenerateMetaData failed because SetInt(Resolutions/X) failed");
  rec.steps.value(u"Resolutions/Y", rec.chunk.window.YRes,
                  u"GenerateMetaData failed because SetInt(Resolutions/Y) failed");
}

// The side of a chunk of one side (a sheet taken from the feeder path comes out with its
// sides swapped) and that side's counts.
void CChunkRecordWriter::SetSide(MetaDataRecord& rec) {
  const bool turned = rec.scan.pageNumber == 1 && rec.mediaFlag && rec.twoSided && !m_settings.m_bAdfAndFlatbed;
  const bool back = turned ? !rec.scan.backSide : rec.scan.backSide;
  rec.sideName = back ? u"Back" : u"Front";
  rec.steps.value(u"Address/Side", rec.sideName, u"GenerateMetaData failed because SetString(Side) failed");
  rec.sideLines = back ? rec.scan.backLines : rec.scan.frontLines;
  rec.sideBytes = back ? rec.scan.backBytes : rec.scan.frontBytes;
}

// A chunk of both sides: counted with the front, its format the front stream's; with side
// order information, which side leads the page's groups (the front on odd pages) and the
// lines of a side in a group.
void CChunkRecordWriter::SetBothSides(MetaDataRecord& rec) {
  rec.sideName = u"Front";
  rec.steps.value(u"Address/Side", u"Both", u"GenerateMetaData failed because SetString(Side) failed");
  if (rec.bothSides->sideOrderInfo) {
    rec.steps.value(u"Address/SideOrder", rec.scan.pageNumber % 2 == 1 ? 0 : 1,
                    u"GenerateMetaData failed because SetInt(SideOrder) failed");
    rec.steps.value(u"Address/LinesPerSide", static_cast<int>(rec.bothSides->lineGranularity),
                    u"GenerateMetaData failed because SetInt(LinesPerSide) failed");
  }
  rec.sideLines = rec.scan.frontLines;
  rec.sideBytes = rec.scan.frontBytes;
}

// The current settings' cursor to the stream of the side's image source.
void CChunkRecordWriter::SeekSideStream(MetaDataRecord& rec, std::u16string_view side, SideIds* ids) {
  const auto keepId = [&](std::u16string SideIds::*field) {
    CComBSTR text;
    if (ids && rec.current.GetAttribute(u"ID", std::addressof(text))) (ids->*field).assign(text.view());
  };
  rec.Check(rec.current.SeekRootNode(), u"GenerateMetaData failed because SeekRootNode() failed");
  const std::u16string sourcePath =
      u"//Item[@Name=\"DocumentSource\"][@ID=" + plat::xml::xpathLiteral(rec.chunk.sourceID) + u"]";
  rec.Move(sourcePath, sourcePath);
  keepId(&SideIds::documentSource);
  const std::u16string imagePath = u".//Item[@Name=\"ImageSource\"][@IsSet=\"true\"]";
  rec.Move(u".//Item[@Name=\"ImageSource\"][@Type=\"" + std::u16string(side) + u"\"][@IsSet=\"true\"]", imagePath);
  keepId(&SideIds::imageSource);
  const std::u16string streamPath = u".//Item[@Name=\"Stream\"][@IsSet=\"true\"]";
  rec.Move(streamPath, streamPath);
  keepId(&SideIds::stream);
}

// The settings of the chunk's source and side: kept, or read from the current settings.
const CChunkRecordWriter::StreamSettings& CChunkRecordWriter::SideStreamSettings(MetaDataRecord& rec) {
  for (const auto& kept : m_streamSettings)
    if (kept->sourceID == rec.chunk.sourceID && kept->sideName == rec.sideName) return *kept;
  auto read = std::make_shared<StreamSettings>();
  read->sourceID = rec.chunk.sourceID;
  read->sideName = rec.sideName;
  SeekSideStream(rec, rec.sideName);
  ReadStreamIds(rec, *read);
  ReadPixelFormat(rec, *read);
  ReadCompression(rec, *read);
  ReadOrders(rec, *read);
  ReadBitDepth(rec, *read);
  ReadFrameOrigin(rec, *read);
  ReadGammaApplied(rec, *read);
  m_streamSettings.push_back(std::move(read));
  return *m_streamSettings.back();
}

// The IDs of document source, image source and stream, read from the stream's path.
void CChunkRecordWriter::ReadStreamIds(MetaDataRecord& rec, StreamSettings& s) {
  const CComBSTR itemPath = m_settings.BuildItemXPath(&rec.current);
  const std::u16string path(itemPath.view());
  struct IdStep {
    const char16_t* step;
    const char16_t* missing;
    const char16_t* noId;
    std::u16string* id;
  };
  const IdStep steps[] = {
      {u"DocumentSources", u"GenerateMetaData failed because strTemp.find(DocumentSources) failed",
       u"GenerateMetaData failed because strTemp.find(DocumentSources ID) failed", &s.documentSource},
      {u"ImageSources", u"GenerateMetaData failed because strTemp.find(ImageSources) failed",
       u"GenerateMetaData failed because strTemp.find(ImageSources ID) failed", &s.imageSource},
      {u"Streams", u"GenerateMetaData failed because strTemp.find(Streams) failed",
       u"GenerateMetaData failed because strTemp.find(Streams ID) failed", &s.stream},
  };
  for (const IdStep& step : steps) {
    bool found = false;
    const bool ok = IdOfStep(path, step.step, &found, step.id);
    rec.Check(found, step.missing);
    rec.Check(ok, step.noId);
  }
}

// The stream's pixel format: channels, their interleave and the line alignment.
void CChunkRecordWriter::ReadPixelFormat(MetaDataRecord& rec, StreamSettings& s) {
  rec.Check(rec.current.SetContext(u"Format"), u"GenerateMetaData failed because SetContext(Format) failed");
  s.pixels = rec.FormatValue(u"Pixels");
  if (s.pixels != u"SingleChannel") s.interleave = rec.FormatValue(u"Interleaves");
  CComBSTR text;
  const char16_t* xpath = u"Alignments/Range/Value";
  s.alignment = rec.current.GetValue(xpath, std::addressof(text))
                    ? static_cast<int>(CPLXScannerSettingsBase::ParseDoubleC(std::u16string(text.view()).c_str()))
                    : 0;
  if (s.alignment < 1) {
    rec.log.ErrorLine(u"GenerateMetaData failed because GetInt(%s) failed", xpath);
    throw MetaFailure{};
  }
}

// The stream's compression (it must have one) and whether it is sent as JPEG.
void CChunkRecordWriter::ReadCompression(MetaDataRecord& rec, StreamSettings& s) {
  s.compression = rec.FormatValue(u"Compressions");
  CComBSTR jpegText;
  s.jpegTransfer = rec.current.GetValue(u"JPEGTransfer/Enum/Value[@IsCurrent=\"true\"]", std::addressof(jpegText)) &&
                   jpegText.view() == u"On";
}

// Line and pixel order, pixel gender and bit order as the settings give them.
void CChunkRecordWriter::ReadOrders(MetaDataRecord& rec, StreamSettings& s) {
  s.lineOrder = rec.FormatValue(u"LineOrders");
  s.pixelOrder = rec.FormatValue(u"PixelOrders");
  s.pixelGender = rec.FormatValue(u"PixelGenders");
  s.bitOrder = rec.FormatValue(u"BitOrders");
}

// The stream's bit depth.
void CChunkRecordWriter::ReadBitDepth(MetaDataRecord& rec, StreamSettings& s) {
  rec.Check(rec.current.SeekParent(), u"GenerateMetaData failed because SeekParent() failed");
  s.bitDepth = rec.current.GetAttributeInt(u"BitDepth", -1);
  // A depth of 0 would give no width: the stream is not one this driver can describe.
  rec.Check(s.bitDepth > 0, u"GenerateMetaData failed because GetAttributeInt(kBITDEPTH) failed");
}

// The frame's left and top edges.
void CChunkRecordWriter::ReadFrameOrigin(MetaDataRecord& rec, StreamSettings& s) {
  auto frame = [&](const char16_t* xpath) {
    CComBSTR text;
    if (!rec.current.GetValue(xpath, std::addressof(text)) || text.view().empty()) {
      rec.log.ErrorLine(u"GenerateMetaData failed because GetInt(%s) failed", xpath);
      throw MetaFailure{};
    }
    return static_cast<long long>(CPLXScannerSettingsBase::ParseDoubleC(std::u16string(text.view()).c_str()));
  };
  s.frameLeft = frame(u"Frame/Left");
  s.frameTop = frame(u"Frame/Top");
}

// Whether the settings' own gamma tables are applied to the image.
void CChunkRecordWriter::ReadGammaApplied(MetaDataRecord& rec, StreamSettings& s) {
  rec.Check(rec.current.SeekRootNode(), u"GenerateMetaData failed because SeekRootNode() failed");
  s.gammaApplied = rec.current.SetContext(u"./UseVRSGammaTable/Enum/Value[.='On'][@IsCurrent='true']");
}

// The IDs of document source, image source and stream.
void CChunkRecordWriter::SetStreamIds(MetaDataRecord& rec) {
  if (rec.bothSides) {
    SetBothSidesStreamIds(rec);
    return;
  }
  const StreamSettings& s = *rec.stream;
  rec.steps.value(u"Address/DocumentSource", s.documentSource.c_str(),
                  u"GenerateMetaData failed because SetString(DocumentSource) failed");
  rec.steps.value(u"Address/ImageSource", s.imageSource.c_str(),
                  u"GenerateMetaData failed because SetString(ImageSource) failed");
  rec.steps.value(u"Address/Stream", s.stream.c_str(), u"GenerateMetaData failed because SetString(Stream) failed");
}

// A record of both sides names the document source and, in place of one image source and
// stream, the set image source and stream of each side.
void CChunkRecordWriter::SetBothSidesStreamIds(MetaDataRecord& rec) {
  SideIds front;
  SideIds back;
  SeekSideStream(rec, u"Front", &front);
  SeekSideStream(rec, u"Back", &back);
  rec.steps.value(u"Address/DocumentSource", front.documentSource,
                  u"GenerateMetaData failed because SetString(DocumentSource) failed");
  rec.steps.value(u"Address/ImageSource", u"", u"GenerateMetaData failed because SetString(ImageSource) failed");
  rec.steps.value(u"Address/Stream", u"", u"GenerateMetaData failed because SetString(Stream) failed");
  rec.steps.value(u"Address/ImageSourceFrontSide", front.imageSource,
                  u"GenerateMetaData failed because SetString(ImageSourceFrontSide) failed");
  rec.steps.value(u"Address/ImageSourceBackSide", back.imageSource,
                  u"GenerateMetaData failed because SetString(ImageSourceBackSide) failed");
  rec.steps.value(u"Address/StreamFrontSide", front.stream,
                  u"GenerateMetaData failed because SetString(StreamFrontSide) failed");
  rec.steps.value(u"Address/StreamBackSide", back.stream,
                  u"GenerateMetaData failed because SetString(StreamBackSide) failed");
}

// The image's number within its source's stream of images: the feeder counts its own.
void CChunkRecordWriter::SetImageInStream(MetaDataRecord& rec) {
  int inStream = static_cast<int>(rec.scan.pageNumber);
  if (rec.chunk.sourceID == u"ADF") inStream -= static_cast<int>(rec.scan.feederImages);
  rec.steps.value(u"Address/ImageFromTheStream", inStream,
                  u"GenerateMetaData failed because SetInt(ImageInTheStream) failed");
}

// The stream's pixel format: channels, their interleave and the line alignment.
void CChunkRecordWriter::SetPixelFormat(MetaDataRecord& rec) {
  const StreamSettings& s = *rec.stream;
  rec.steps.value(u"Format/Pixels", s.pixels.c_str(), u"GenerateMetaData failed because SetString(Pixels) failed");
  if (s.pixels != u"SingleChannel") {
    rec.steps.value(u"Format/Interleave", s.interleave.c_str(),
                    u"GenerateMetaData failed because SetString(Interleave) failed");
  }
  rec.steps.value(u"Format/Alignment", s.alignment, u"GenerateMetaData failed because SetInt(Alignment) failed");
}

// The image's length and size (known at its end) and its compression. A record of both
// sides gives the length of one side (half the lines counted), leaves the size at its
// end as the template has it, and names the stream's compression itself.
void CChunkRecordWriter::SetImageSizeAndCompression(MetaDataRecord& rec) {
  rec.jpegTransfer = rec.stream->jpegTransfer;
  const DWORD sideLines = rec.bothSides ? rec.sideLines / 2 : rec.sideLines;
  const DWORD lines = rec.jpegTransfer ? rec.chunk.reportedLength : sideLines;
  const int length = rec.chunk.endOfImage ? static_cast<int>(lines) : 0;
  rec.steps.value(u"ImageDimensions/Length", length, u"GenerateMetaData failed because SetInt(Length) failed");
  if (!rec.bothSides || !rec.chunk.endOfImage) {
    const int imageSize = rec.chunk.endOfImage ? static_cast<int>(rec.sideBytes) : 0;
    rec.steps.value(u"ImageSize", imageSize, u"GenerateMetaData failed because SetInt(ImageSize) failed");
  }
  const std::u16string compression =
      rec.bothSides ? rec.stream->compression : std::u16string(rec.jpegTransfer ? u"JPG" : u"None");
  rec.steps.value(u"Format/Compression", compression, u"GenerateMetaData failed because SetString(Compression) failed");
}

// Line and pixel order (reversed for a sheet taken from the feeder path), pixel gender
// and bit order.
void CChunkRecordWriter::SetLineAndPixelOrder(MetaDataRecord& rec) {
  const StreamSettings& s = *rec.stream;
  const bool reversed = rec.scan.pageNumber == 1 && rec.mediaFlag && !m_settings.m_bAdfAndFlatbed;
  auto swapped = [&](const std::u16string& v, const char16_t* a, const char16_t* b) {
    if (!reversed) return v;
    if (v == a) return std::u16string(b);
    if (v == b) return std::u16string(a);
    return v;
  };
  rec.steps.value(u"Format/LineOrder", swapped(s.lineOrder, u"TopDown", u"BottomUp").c_str(),
                  u"GenerateMetaData failed because SetString(LineOrder) failed");
  rec.steps.value(u"Format/PixelOrder", swapped(s.pixelOrder, u"LeftRight", u"RightLeft").c_str(),
                  u"GenerateMetaData failed because SetString(PixelOrder) failed");
  rec.steps.value(u"Format/PixelGender", s.pixelGender.c_str(),
                  u"GenerateMetaData failed because SetString(PixelGender) failed");
  rec.steps.value(u"Format/BitOrder", s.bitOrder.c_str(),
                  u"GenerateMetaData failed because SetString(BitOrder) failed");
}

// The stream's bit depth, and the image's width in pixels.
void CChunkRecordWriter::SetBitDepthAndWidth(MetaDataRecord& rec) {
  const int bitDepth = rec.stream->bitDepth;
  rec.steps.value(u"Format/BitsPerPixel", bitDepth, u"GenerateMetaData failed because SetInt(BitsPerPixel) failed");
  const int width =
      rec.jpegTransfer ? static_cast<int>(rec.chunk.reportedWidth) : static_cast<int>(rec.bytesPerLine * 8 / bitDepth);
  rec.steps.value(u"ImageDimensions/Width", width, u"GenerateMetaData failed because SetInt(Width) failed");
}

// The frame's left and top edges in pixels and lines.
void CChunkRecordWriter::SetFrameOrigin(MetaDataRecord& rec) {
  const long long left = rec.stream->frameLeft * rec.chunk.window.XRes / 1000;
  const long long frameTop = rec.stream->frameTop * rec.chunk.window.YRes / 1000;
  rec.steps.value(u"ImageDimensions/Left", static_cast<int>(left),
                  u"GenerateMetaData failed because SetInt(Left) failed");
  rec.steps.value(u"ImageDimensions/Top", static_cast<int>(frameTop),
                  u"GenerateMetaData failed because SetInt(Top) failed");
}

// JPEG data is addressed in bytes: the line counts give way to byte offset and count.
void CChunkRecordWriter::AddressJpegInBytes(MetaDataRecord& rec) {
  const int offset = static_cast<int>(rec.sideBytes - rec.chunk.bytes);
  const char16_t* moved = u"GenerateMetaData failed because SetInt(LineOffset) failed";
  rec.steps.context(u"/Result/Address/NumberOfLines", moved);
  rec.steps.remove(moved);
  rec.steps.context(u"/Result/Format/BytesPerLine", moved);
  rec.steps.remove(moved);
  rec.steps.context(u"/Result/Address", moved);
  rec.steps.value(u"LineOffset", offset, u"GenerateMetaData failed because SetInt(LineOffset) failed");
  rec.steps.value(u"ByteOffset", offset, u"GenerateMetaData failed because SetInt(ByteOffset) failed");
  rec.steps.value(u"NumberOfBytes", static_cast<int>(rec.chunk.bytes),
                  u"GenerateMetaData failed because SetInt(ByteOffset) failed");
}

// Whether the settings' own gamma tables were applied to the image.
void CChunkRecordWriter::MarkGammaApplied(MetaDataRecord& rec) {
  if (rec.stream->gammaApplied) {
    rec.steps.context(u"/Result/GammaApplied", u"GenerateMetaData failed because SetContext GammaApplied failed  ");
    rec.steps.nodeText(u"1", u"GenerateMetaData failed because SetContext GammaApplied failed  ");
  }
}
