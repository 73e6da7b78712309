// The image read loop: one call of Read delivers one chunk of whole lines of one side
// of a page with its metadata record and boundary; the call that ends a page prepares
// the next one. Also the fill of short images and the JFIF header of JPEG images.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/FuncTrace.h"
#include "lld/engine/ChunkMetadata.h"
#include "lld/engine/PLXBrontelLLD.h"
#include "lld/engine/ScannerLLD.h"
#include "platform/os/base/Bstr.h"

namespace {

void FreeMeta(BSTR* meta) {
  if (*meta) plat::bstrFree(*meta);
  *meta = nullptr;
}

}  // namespace

bool CPLXBrontelLLD::ReadImageData(BYTE* buffer, DWORD requested, DWORD* delivered, bool* endOfImage, DWORD* width,
                                   DWORD* length, DWORD* pageValue) {
  const bool ok = m_BrontelScanner.ReadImageData(buffer, requested, delivered, endOfImage, width, length, pageValue);
  m_bEndOfPage = ok && *endOfImage;
  SignalWakeupTransaction();
  return ok;
}

const BYTE* CPLXBrontelLLD::GetLuminanceTable(DWORD* size) const {
  if (size) *size = 64;
  return m_preparation.LuminanceTable();
}

const BYTE* CPLXBrontelLLD::GetChrominanceTable(DWORD* size) const {
  if (size) *size = 64;
  return m_preparation.ChrominanceTable();
}

DWORD CPLXBrontelLLD::FillBlankLines(BYTE* buffer, DWORD length) {
  const WindowDescription& w = *m_Settings.GetWindowDescription();
  const DWORD j = BytesPerLine(w);
  const bool lineart = w.ImageComp == 0 || w.ImageComp == 1;
  // The background holds one line of each side; only what it holds is averaged.
  const DWORD perSide = m_pbyBackground ? m_dwBackgroundSize / 2 : 0;
  const DWORD count = std::min(j, perSide);
  BYTE fill = lineart ? 0x00 : 0xFF;  // white paper when no background was read
  if (count != 0) {
    const BYTE* line = m_pbyBackground + (m_scan.backSide ? perSide : 0);
    std::uint64_t sum = 0;
    for (DWORD i = 0; i < count; ++i) sum += lineart ? static_cast<unsigned>(__builtin_popcount(line[i])) : line[i];
    fill = lineart ? (sum > 4ull * count ? 0xFF : 0x00) : static_cast<BYTE>(sum / count);
  }
  std::memset(buffer, fill, length);
  return 0;
}

DWORD CPLXBrontelLLD::Read(BYTE* pbyBufferOut, std::size_t* pstActualSizeOut, BSTR* pstrMetaOut, DWORD* pdwBoundary) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"Read"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    detail->Trace(u"pbyBufferOut = 0x%X, pstActualSizeOut = 0x%X, pstrMetaOut = 0x%X, pdwBoundary = 0x%X",
                  reinterpret_cast<std::uintptr_t>(pbyBufferOut), reinterpret_cast<std::uintptr_t>(pstActualSizeOut),
                  reinterpret_cast<std::uintptr_t>(pstrMetaOut), reinterpret_cast<std::uintptr_t>(pdwBoundary));
  CFuncTrace::AddParams(trace.get(), u"*pbyBufferOut = %d", pbyBufferOut, ParamU8, u"*pstActualSizeOut = %d",
                        pstActualSizeOut, ParamU64, u"*pstrMetaOut = \r\n%s\r\n", pstrMetaOut, ParamTextPtr,
                        u"*pdwBoundary = %d", pdwBoundary, ParamDword);
  *pstrMetaOut = nullptr;
  if (m_ulStatus < LLD_STATUS_LOCKED) {
    ErrorLine(u"Read failed because m_ulStatus is %d", static_cast<int>(m_ulStatus));
    return result = LLD_ERR_WRONG_SEQUENCE;
  }
  // A job whose scan the engine has started: a failure must give the unit back even
  // before the first engine read.
  bool scanStarted = m_ulScanState != READ_BOUNDARY_JOB_END;
  try {
    if (m_ulScanState == READ_BOUNDARY_JOB_END) {
      StartJob();
      scanStarted = true;
    }
    RaiseDeferredError();

    const WindowDescription& w = *m_Settings.GetWindowDescription();
    const bool jpeg = w.CompressType != 0;
    const bool twoSided = (w.SetCapEx1 & 0x10) && (!m_bLineInterleavedDuplex || jpeg);
    const DWORD l = WindowLines(w);
    const ReadCall call{w,        BytesPerLine(w), twoSided ? l / 2 : l, jpeg,        (w.Reserved2[0] & 0x01) != 0,
                        twoSided, pbyBufferOut,    pstActualSizeOut,     pstrMetaOut, pdwBoundary};
    StartImage(call);
    if (jpeg && m_scan.bytes() == 0) {
      SendJpegHeader(call);
      return result;
    }
    const DWORD size = ChunkSize(call);
    const std::u16string sourceID = m_Settings.GetCurrentSourceID();
    if (call.fillShort && m_scan.fillPending && !jpeg) {
      DeliverFillChunk(call, size, sourceID);
    } else {
      DeliverEngineChunk(call, size, sourceID);
    }
  } catch (const LLDError& e) {
    result = e.code;
    FreeMeta(pstrMetaOut);
    m_ulScanState = READ_BOUNDARY_JOB_END;
    m_ulJobPages = 0;
    *pstActualSizeOut = 0;
    if (m_ulStatus > LLD_STATUS_LOCKED || scanStarted) {
      m_BrontelScanner.SetCommandTimeout(m_dwReleaseTimeout);
      m_BrontelScanner.ReleaseUnit(0);
    }
    m_ulStatus = result == LLD_ERR_LAMP_WARMING_UP ? LLD_STATUS_WARMING_UP : LLD_STATUS_LOCKED;
    *pdwBoundary = READ_BOUNDARY_JOB_END;
  }
  return result;
}

void CPLXBrontelLLD::StartJob() {
  m_scan.reset();
  if (const DWORD prepared = PrepareScan(); prepared != 0) {
    ErrorLine(u"Read failed because PrepareScan() failed");
    throw LLDError{prepared};
  }
}

// An error of the next page's preparation, held back for the call that starts the page.
void CPLXBrontelLLD::RaiseDeferredError() {
  if (m_ulScanState != READ_BOUNDARY_MORE_DATA && m_ulScanState != READ_BOUNDARY_SIDE_END && m_scan.hasDeferredError) {
    m_scan.hasDeferredError = false;
    throw LLDError{m_scan.deferredError};
  }
}

void CPLXBrontelLLD::StartImage(const ReadCall& call) {
  const bool newPage = m_ulScanState != READ_BOUNDARY_MORE_DATA && m_ulScanState != READ_BOUNDARY_SIDE_END;
  if (!call.jpeg && (newPage || (m_ulScanState == READ_BOUNDARY_SIDE_END && m_scan.backSide))) {
    if (m_ulScanState == READ_BOUNDARY_PAGE_END) m_scan.clearCounts();
    if (!(m_bAlternateSides && m_scan.frontChunks != m_scan.backChunks && !m_bLineInterleavedDuplex))
      m_scan.clearCounts();
  }
  // A JPEG page starts with its first side, and each side's stream starts with its
  // header. The engine sends the two sides of a page in turns, so the back's header
  // goes out just before the back's first data, whether or not the front has ended.
  if (call.jpeg && newPage) {
    m_scan.clearCounts();
    m_scan.frontEnded = false;
    m_scan.backEnded = false;
  }
  if (newPage && (call.jpeg || m_ulScanState == READ_BOUNDARY_JOB_END))
    m_scan.backSide = (call.w.SetCapEx1 & 0x08) != 0;
}

void CPLXBrontelLLD::SendJpegHeader(const ReadCall& call) {
  const WindowDescription& w = call.w;
  const DWORD j = call.bytesPerLine;
  const DWORD h = JFIFHeaderSize(w.ImageComp, w.CompressArg);
  if ((*call.size & 0xFFFFFFFFu) < h) {
    ErrorLine(u"Read failed because Actual size is less then header size.");
    throw LLDError{LLD_ERR_FAILURE};
  }
  // The image's size: the whole line (all bytes of the pixel count) and the lines
  // of one side, which is what the engine codes for each side.
  BuildJFIFHeader(call.buffer, w.CompressArg, w.ImageComp == 5 ? 24 : 8,
                  static_cast<WORD>(std::min<DWORD>(w.ImageComp == 5 ? j / 3 : j, 0xFFFF)),
                  static_cast<WORD>(std::min<DWORD>(call.perSideLines, 0xFFFF)), w.XRes, w.YRes,
                  GetLuminanceTable(nullptr), GetChrominanceTable(nullptr));
  *call.size = h;
  // The header is the first part of the side's stream: the data after it starts at
  // its end.
  m_scan.bytes() += h;
  DescribeChunk(call, j ? h / j : 0, h, false, m_Settings.GetCurrentSourceID(), 0, 0, 0);
  m_ulScanState = READ_BOUNDARY_MORE_DATA;
  *call.boundary = static_cast<DWORD>(m_ulScanState);
}

DWORD CPLXBrontelLLD::ChunkSize(const ReadCall& call) {
  const DWORD j = call.bytesPerLine;
  DWORD f = static_cast<DWORD>(*call.size & 0xFFFFFFFFu);
  f = std::min(f, call.w.ImageComp > 2 ? m_dwMaxColorChunk : m_dwMaxChunk);
  if (f < j || j == 0) {
    ErrorLine(u"Read failed because buffer size(%d) is less then 1 line", static_cast<int>(f));
    throw LLDError{LLD_ERR_INVALID_PARAMETER};
  }
  if (!call.jpeg) {
    // Two-sided chunks are whole pairs of lines: fewer than two lines would make no
    // progress at all.
    if (call.twoSided && f < 2 * j) {
      ErrorLine(u"Read failed because buffer size(%d) is less then 2 lines", static_cast<int>(f));
      throw LLDError{LLD_ERR_INVALID_PARAMETER};
    }
    f = call.twoSided ? f / (2 * j) * (2 * j) : f / j * j;
    if (f / j + m_scan.lines() > call.perSideLines)
      f = (call.perSideLines - std::min<DWORD>(m_scan.lines(), call.perSideLines)) * j;
  }
  return f;
}

// A fill chunk of a short image.
void CPLXBrontelLLD::DeliverFillChunk(const ReadCall& call, DWORD size, const std::u16string& sourceID) {
  const DWORD j = call.bytesPerLine;
  DWORD f = size;
  if (call.twoSided && m_bLineInterleavedDuplex) {
    const DWORD m = m_dwLineGranularity * j * 2;
    if (f > m) f = f / m * m;
  }
  FillBlankLines(call.buffer, f);
  m_scan.bytes() += f;
  m_scan.lines() += f / j;
  m_scan.chunks() += 1;
  const bool complete = m_scan.lines() >= call.perSideLines;
  if (complete) {
    m_scan.fillPending = false;
    m_ulScanState = m_scan.stateAfterFill;
  } else {
    m_ulScanState = READ_BOUNDARY_MORE_DATA;
  }
  *call.boundary = static_cast<DWORD>(m_ulScanState);
  *call.size = f;
  DescribeChunk(call, f / j, f, complete, sourceID, 0, 0, 0);
  if (complete && (!call.twoSided || m_scan.backSide)) m_scan.nextPage();
  if (complete && call.twoSided && m_bAlternateSides) m_scan.backSide = !m_scan.backSide;
}

void CPLXBrontelLLD::DeliverEngineChunk(const ReadCall& call, DWORD size, const std::u16string& sourceID) {
  const DWORD j = call.bytesPerLine;
  bool end = m_bEndFlagPreset;
  DWORD width = 0;
  DWORD length = 0;
  DWORD pageValue = 0;
  m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
  m_ulStatus = LLD_STATUS_SCANNING;
  DWORD n = 0;
  if (!ReadImageData(call.buffer, call.jpeg ? size - 2 : size, &n, &end, &width, &length, &pageValue)) {
    ErrorLine(u"Read failed because ReadImageData() failed");
    throw LLDError{m_BrontelScanner.GetLastError()};
  }
  *call.size = n;
  // Raw sides are equally long: in alternation the back ends with the chunk after the
  // front's end. JPEG streams differ in length and end only with the engine's report.
  if (!call.jpeg && m_scan.frontEnded && call.twoSided && m_scan.backSide && !end) end = m_bAlternateSides;
  m_scan.bytes() += n;
  m_scan.lines() += n / j;
  m_scan.chunks() += 1;
  if (!call.jpeg && m_scan.lines() >= call.perSideLines) end = true;
  const bool engineEnded = end;
  bool pageEnded = false;
  if (end) {
    pageEnded = EndImage(call, n);
  } else {
    m_ulScanState = READ_BOUNDARY_MORE_DATA;
  }

  // A short image is filled up to the window's length by the following calls.
  if (end && !call.jpeg && call.fillShort && m_scan.lines() < call.perSideLines) {
    m_scan.stateAfterFill = m_ulScanState;
    m_ulScanState = READ_BOUNDARY_MORE_DATA;
    m_scan.fillPending = true;
    end = false;
  }

  // The chunk's record, kept for the background-data request. The record counts every
  // byte of the chunk, the end marker of a JPEG image included.
  DescribeChunk(call, n / j, static_cast<DWORD>(*call.size), end, sourceID, width, length, pageValue);
  if (m_bstrLastMeta) plat::bstrFree(m_bstrLastMeta);
  m_bstrLastMeta = plat::bstrAlloc(plat::bstrView(*call.meta));

  AdvanceSide(call, end, engineEnded, pageEnded);
  *call.boundary = static_cast<DWORD>(m_ulScanState);
}

bool CPLXBrontelLLD::EndImage(const ReadCall& call, DWORD delivered) {
  if (call.jpeg) {
    call.buffer[delivered] = 0xFF;
    call.buffer[delivered + 1] = 0xD9;
    m_scan.bytes() += 2;  // the side's stream, header included
    *call.size += 2;
  }
  // A JPEG side that ends while the other side's stream still runs: the front
  // reports its end (2); a back that ends first is followed by more of the front (1).
  const bool otherSideRuns = call.jpeg && call.twoSided && !(m_scan.backSide ? m_scan.frontEnded : m_scan.backEnded);
  if (otherSideRuns) {
    (m_scan.backSide ? m_scan.backEnded : m_scan.frontEnded) = true;
    m_ulScanState = m_scan.backSide ? READ_BOUNDARY_MORE_DATA : READ_BOUNDARY_SIDE_END;
    return false;
  }
  if (!call.jpeg && call.twoSided && !m_scan.backSide) {
    m_ulScanState = READ_BOUNDARY_SIDE_END;
    return false;
  }
  m_scan.frontEnded = false;
  m_scan.backEnded = false;
  m_scan.feederImagePending = m_bMediaFlag;
  m_ulScanState = READ_BOUNDARY_PAGE_END;
  EndPage(call.w);
  return true;
}

void CPLXBrontelLLD::EndPage(const WindowDescription& w) {
  // The page's data is complete and in the caller's buffer: a failure from here
  // on goes out with the next call, never in place of this chunk.
  DWORD pageError = 0;
  m_BrontelScanner.SetCommandTimeout(m_dwReleaseTimeout);
  if (!m_BrontelScanner.ReleaseUnit(0)) {
    ErrorLine(u"Read failed because ReleaseUnit() failed");
    pageError = m_BrontelScanner.GetLastError();
  }
  if (pageError == 0) {
    ++m_ulJobPages;
    BYTE media = 1;
    if (w.ADF & 0x80) {
      m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
      const DWORD check = MediaCheck(&media, 0);
      if (check == 75) {
        media = 0;  // no cable to the feeder: as the preparation takes it, an empty feeder
      } else if (check != 0) {
        ErrorLine(u"PrepareScan failed because MediaCheck() failed");
        pageError = check;
      }
    }
    if (pageError == 0) {
      if (!(media & 0x01)) m_ulJobPages = 0;
      if (m_scan.pageNumber == 1 && m_Settings.m_bHasSecondSource && !m_Settings.m_bAdfAndFlatbed)
        m_Settings.m_bUseSecondSource = true;
      if (w.PagesPerJob != 0) {
        m_ulScanState = READ_BOUNDARY_JOB_END;
        m_ulStatus = LLD_STATUS_LOCKED;
      } else {
        const DWORD prepared = PrepareScan();
        m_ulScanState = READ_BOUNDARY_PAGE_END;
        if (prepared == 7) {
          m_ulScanState = READ_BOUNDARY_JOB_END;
          m_ulStatus = LLD_STATUS_LOCKED;
        } else if (prepared != 0) {
          if (prepared != 10) ErrorLine(u"Read failed because PrepareScan() failed");
          pageError = prepared;
        }
      }
    }
  }
  if (pageError != 0) {
    m_ulScanState = READ_BOUNDARY_PAGE_END;
    m_scan.hasDeferredError = true;
    m_scan.deferredError = pageError;
  }
}

void CPLXBrontelLLD::DescribeChunk(const ReadCall& call, DWORD lines, DWORD bytes, bool endOfImage,
                                   const std::u16string& sourceID, DWORD width, DWORD length, DWORD pageValue) {
  if (!GenerateMetaData(call.w, lines, bytes, endOfImage, call.meta, sourceID, width, length, pageValue)) {
    ErrorLine(u"Read failed because GenerateMetaData() failed");
    throw LLDError{LLD_ERR_FAILURE};
  }
}

// The page number and the side of the next chunk.
void CPLXBrontelLLD::AdvanceSide(const ReadCall& call, bool end, bool engineEnded, bool pageEnded) {
  if (call.jpeg) {
    // The page moves on when both sides' streams have ended; until then the sides
    // take turns as the engine serves them, one side alone once the other has ended.
    if (pageEnded) {
      m_scan.nextPage();
    } else if (call.twoSided && !(m_scan.backSide ? m_scan.frontEnded : m_scan.backEnded)) {
      m_scan.backSide = !m_scan.backSide;
    }
    return;
  }
  if (end && (!call.twoSided || m_scan.backSide)) m_scan.nextPage();
  if (engineEnded && call.twoSided && !m_scan.backSide) m_scan.frontEnded = true;
  if (call.twoSided && m_bAlternateSides && !m_scan.fillPending) {
    m_scan.backSide = !m_scan.backSide;
  } else if (call.twoSided && !m_bAlternateSides && end) {
    m_scan.backSide = !m_scan.backSide;
  }
}

DWORD CScannerLLD::Read(BYTE* pbyBufferOut, std::size_t* pstActualSizeOut, BSTR* pstrMetaOut, DWORD* pdwBoundary) {
  const std::size_t size = *pstActualSizeOut & 0xFFFFFFFFu;
  DWORD result = ReadOnce(pbyBufferOut, pstActualSizeOut, pstrMetaOut, pdwBoundary);
  if (result == 0 && *pstActualSizeOut == 0 && *pdwBoundary == READ_BOUNDARY_MORE_DATA) {
    FreeMeta(pstrMetaOut);
    *pstActualSizeOut = size;
    result = ReadOnce(pbyBufferOut, pstActualSizeOut, pstrMetaOut, pdwBoundary);
  }
  return result;
}

DWORD CScannerLLD::ReadOnce(BYTE* pbyBufferOut, std::size_t* pstActualSizeOut, BSTR* pstrMetaOut, DWORD* pdwBoundary) {
  m_dwMaxColorChunk = 0x80000;
  m_dwMaxChunk = 0x20000;
  const WindowDescription& w = *m_Settings.GetWindowDescription();
  const DWORD j = BytesPerLine(w);
  if (w.BitsPerChannel == 1 && j != 0) m_dwMaxChunk = ((0x20000 / j) / 16) * 16 * j;
  if (w.SetCapEx1 & 0x10) m_dwMaxColorChunk = m_dwMaxChunk = 32 * j;
  return CPLXBrontelLLD::Read(pbyBufferOut, pstActualSizeOut, pstrMetaOut, pdwBoundary);
}

// --- JFIF header ---

namespace {

constexpr BYTE kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                              41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                              30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

constexpr BYTE kDcLuminanceBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr BYTE kDcChrominanceBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr BYTE kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr BYTE kAcLuminanceBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr BYTE kAcLuminanceValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr BYTE kAcChrominanceBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr BYTE kAcChrominanceValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

class HeaderWriter {
 public:
  explicit HeaderWriter(BYTE* out) : m_out(out) {}
  void byte(BYTE b) { m_out[m_pos++] = b; }
  void word(WORD w) {
    byte(static_cast<BYTE>(w >> 8));
    byte(static_cast<BYTE>(w));
  }
  void bytes(const BYTE* b, std::size_t n) {
    std::memcpy(m_out + m_pos, b, n);
    m_pos += n;
  }
  void quant(BYTE id, const BYTE* table) {
    word(0xFFDB);
    word(67);
    byte(id);
    for (BYTE k : kZigzag) byte(table[k]);
  }
  void huffman(BYTE classAndId, const BYTE* bits, const BYTE* values, std::size_t count) {
    word(0xFFC4);
    word(static_cast<WORD>(2 + 1 + 16 + count));
    byte(classAndId);
    bytes(bits, 16);
    bytes(values, count);
  }

 private:
  BYTE* m_out;
  std::size_t m_pos = 0;
};

}  // namespace

DWORD CPLXBrontelLLD::JFIFHeaderSize(BYTE imageComp, BYTE samplingCode) {
  const bool subsampled = samplingCode >= 1 && samplingCode <= 3;
  if (imageComp == 5) return subsampled ? 623 : 613;
  return subsampled ? 332 : 328;
}

bool CPLXBrontelLLD::BuildJFIFHeader(BYTE* buffer, BYTE samplingCode, BYTE bitsPerPixel, WORD width, WORD height,
                                     WORD xDensity, WORD yDensity, const BYTE* luminance, const BYTE* chrominance) {
  if (!buffer) return false;
  const bool colour = bitsPerPixel == 24;
  const bool subsampled = samplingCode >= 1 && samplingCode <= 3;
  HeaderWriter h(buffer);
  h.word(0xFFD8);
  static constexpr BYTE kApp0[] = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x00, 0x01};
  h.bytes(kApp0, sizeof kApp0);
  h.word(xDensity);
  h.word(yDensity);
  h.byte(0);
  h.byte(0);
  h.quant(0, luminance);
  if (colour) h.quant(1, chrominance);
  h.word(0xFFC0);
  const bool threeComponents = colour && subsampled;
  h.word(threeComponents ? 17 : 11);
  h.byte(8);
  h.word(height);
  h.word(width);
  if (threeComponents) {
    static constexpr BYTE kLuminanceSampling[4] = {0, 0x22, 0x21, 0x11};
    const BYTE components[] = {3, 1, kLuminanceSampling[samplingCode], 0, 2, 0x11, 1, 3, 0x11, 1};
    h.bytes(components, sizeof components);
  } else {
    static constexpr BYTE kOne[] = {1, 1, 0x11, 0};
    h.bytes(kOne, sizeof kOne);
  }
  h.huffman(0x00, kDcLuminanceBits, kDcValues, sizeof kDcValues);
  h.huffman(0x10, kAcLuminanceBits, kAcLuminanceValues, sizeof kAcLuminanceValues);
  if (colour) {
    h.huffman(0x01, kDcChrominanceBits, kDcValues, sizeof kDcValues);
    h.huffman(0x11, kAcChrominanceBits, kAcChrominanceValues, sizeof kAcChrominanceValues);
  }
  if (subsampled) {
    static constexpr BYTE kSos[] = {0xFF, 0xDA, 0x00, 0x0C, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0x00, 0x3F, 0x00};
    h.bytes(kSos, sizeof kSos);
  } else {
    static constexpr BYTE kSos[] = {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0x00, 0x3F, 0x00};
    h.bytes(kSos, sizeof kSos);
  }
  return true;
}
