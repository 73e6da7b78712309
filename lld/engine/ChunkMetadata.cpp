// The per-chunk metadata record of the scanner object: the record of a chunk, written
// by its chunk-record writer.
#include "lld/engine/ChunkMetadata.h"

#include <cstdint>
#include <string>
#include <utility>

#include "common/FuncTrace.h"
#include "lld/engine/PLXBrontelLLD.h"

// Builds the metadata record of one chunk by packing the arguments into a ChunkDescription and
// handing it to m_records with the job state m_scan and the media flag. A window with bit 0x10 of
// SetCapEx1 set, CompressType 0 and m_bLineInterleavedDuplex on takes the interleaved route, where
// one chunk carries lines of both sides; other windows get a one-sided record.
bool CPLXBrontelLLD::GenerateMetaData(const WindowDescription& window, DWORD dwLines, DWORD dwBytes, bool bEndOfImage,
                                      BSTR* pstrMetaData, std::u16string sourceID, DWORD reportedWidth,
                                      DWORD reportedLength, DWORD pageValue) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"GenerateMetaData"));
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    detail->Trace(u"dwLines = %d, bEndOfImage = %d, pstrMetaData = 0x%X", static_cast<int>(dwLines),
                  static_cast<int>(bEndOfImage), reinterpret_cast<std::uintptr_t>(pstrMetaData));
  CFuncTrace::AddParams(trace.get(), u"*pstrMetaData = \r\n%s", pstrMetaData, ParamTextPtr);
  const bool twoSided = (window.SetCapEx1 & 0x10) != 0;
  if (twoSided && m_bLineInterleavedDuplex && window.CompressType == 0)
    return GenerateInterleavedMetaData(window, dwLines, dwBytes, bEndOfImage, pstrMetaData, std::move(sourceID),
                                       reportedWidth, reportedLength, pageValue);
  const ChunkDescription chunk{window, dwLines, dwBytes, bEndOfImage, sourceID, reportedWidth, reportedLength};
  return m_records.Write(chunk, m_scan, m_bMediaFlag, pstrMetaData);
}

// Differs from the one-sided route in also passing m_bSideOrderInfo and m_dwLineGranularity, which
// let the writer state the side order and lines per side. The last parameter is unnamed because
// nothing here uses it.
bool CPLXBrontelLLD::GenerateInterleavedMetaData(const WindowDescription& window, DWORD dwLines, DWORD dwBytes,
                                                 bool bEndOfImage, BSTR* pstrMetaData, std::u16string sourceID,
                                                 DWORD reportedWidth, DWORD reportedLength, DWORD /*pageValue*/) {
  const ChunkDescription chunk{window, dwLines, dwBytes, bEndOfImage, sourceID, reportedWidth, reportedLength};
  return m_records.WriteInterleaved(chunk, m_scan, m_bMediaFlag, {m_bSideOrderInfo, m_dwLineGranularity}, pstrMetaData);
}
