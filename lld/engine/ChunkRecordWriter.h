// CChunkRecordWriter: the metadata record of each delivered chunk, written from the
// library's template (XML resource 120), the chunk's window, the job's counts and the
// current settings, which it parses once per change and reads once per source and side.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/LogClient.h"
#include "common/MSXML6StoreBSTR.h"
#include "common/XmlRecordLayout.h"
#include "lld/engine/ScanJobState.h"
#include "lld/protocol/EngineRecords.h"
#include "platform/os/base/Types.h"

class CScannerSettings_BR;

// One delivered chunk as its record describes it.
struct ChunkDescription {
  const WindowDescription& window;
  DWORD lines;  // the chunk's lines and bytes
  DWORD bytes;
  bool endOfImage;
  const std::u16string& sourceID;
  DWORD reportedWidth;  // the engine's size of a JPEG image
  DWORD reportedLength;
};

// How an engine that sends both sides of a page line-interleaved in one stream groups the
// sides' lines, as the records of its chunks tell it.
struct InterleavedSides {
  bool sideOrderInfo = false;  // the records give the side order and the lines of a side per group
  DWORD lineGranularity = 1;   // lines of one side in a group
};

class CChunkRecordWriter {
 public:
  // log: the scanner object whose feature the failure lines go under; settings: the
  // scanner object's settings model, whose current settings the records describe.
  CChunkRecordWriter(CLogClient& log, CScannerSettings_BR& settings);
  ~CChunkRecordWriter();
  CChunkRecordWriter(const CChunkRecordWriter&) = delete;
  CChunkRecordWriter& operator=(const CChunkRecordWriter&) = delete;

  // The record of a chunk into *record; false, with *record null, after logging
  // "GenerateMetaData failed because ..." when a step fails. scan: the job's counts, this
  // chunk included; mediaFlag: the sheet was taken from the feeder path.
  bool Write(const ChunkDescription& chunk, const ScanJobState& scan, bool mediaFlag, BSTR* record);
  // The one record of a chunk that carries lines of both sides, line-interleaved (side
  // "Both"); the front's counts in scan hold the chunk. Otherwise as Write.
  bool WriteInterleaved(const ChunkDescription& chunk, const ScanJobState& scan, bool mediaFlag,
                        const InterleavedSides& sides, BSTR* record);

 private:
  // The steps of Write, in their order; a failing one logs and throws.
  struct MetaDataRecord;
  struct StreamSettings;
  struct SideIds;
  bool WriteRecord(MetaDataRecord& rec, BSTR* record);
  void OpenMetaStores(MetaDataRecord& rec);
  void SetEstimatedSize(MetaDataRecord& rec);
  void SetChunkAddress(MetaDataRecord& rec);
  void SetSide(MetaDataRecord& rec);
  void SetBothSides(MetaDataRecord& rec);
  // What the current settings say of the chunk's stream, read by the steps below once
  // per change of the settings and per source and side.
  const StreamSettings& SideStreamSettings(MetaDataRecord& rec);
  // The current settings' cursor to the set stream of the side's set image source; ids,
  // when given, receive the IDs of the items on the way.
  void SeekSideStream(MetaDataRecord& rec, std::u16string_view side, SideIds* ids = nullptr);
  void ReadStreamIds(MetaDataRecord& rec, StreamSettings& s);
  void ReadPixelFormat(MetaDataRecord& rec, StreamSettings& s);
  void ReadCompression(MetaDataRecord& rec, StreamSettings& s);
  void ReadOrders(MetaDataRecord& rec, StreamSettings& s);
  void ReadBitDepth(MetaDataRecord& rec, StreamSettings& s);
  void ReadFrameOrigin(MetaDataRecord& rec, StreamSettings& s);
  void ReadGammaApplied(MetaDataRecord& rec, StreamSettings& s);
  void SetStreamIds(MetaDataRecord& rec);
  void SetBothSidesStreamIds(MetaDataRecord& rec);
  void SetImageInStream(MetaDataRecord& rec);
  void SetPixelFormat(MetaDataRecord& rec);
  void SetImageSizeAndCompression(MetaDataRecord& rec);
  void SetLineAndPixelOrder(MetaDataRecord& rec);
  void SetBitDepthAndWidth(MetaDataRecord& rec);
  void SetFrameOrigin(MetaDataRecord& rec);
  void AddressJpegInBytes(MetaDataRecord& rec);
  void MarkGammaApplied(MetaDataRecord& rec);

  CLogClient& m_log;
  CScannerSettings_BR& m_settings;
  // The current settings as the records read them, and the text they were parsed from:
  // a job's chunks all read the same settings, which are parsed again only when they
  // change.
  MSXML6StoreBSTR m_metaCurrent;
  std::u16string m_metaCurrentText;
  bool m_metaCurrentParsed = false;
  std::vector<std::shared_ptr<const StreamSettings>> m_streamSettings;  // of m_metaCurrent
  // The record template last parsed, the steps of the record being made, and the pieces
  // of the template that the records of a job are written from.
  std::u16string m_metaTemplateParsed;
  XmlRecordSteps m_metaSteps;
  XmlRecordLayout m_metaLayout;
};
