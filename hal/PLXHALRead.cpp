// Image transfer: the client's raster blocks filled from the driver chunk by chunk up to
// the session level asked for, every chunk described from its metadata record, and the
// metadata buffer (the call's "Operation" document and the background data) written
// for the client.
#include <cstring>
#include <vector>

#include "common/FuncTrace.h"
#include "hal/PLXHALScannerBase.h"
#include "platform/os/com/Activation.h"
#include "platform/os/kernelobjects/FileMapping.h"
#include "platform/plx/plxhal/PLXHAL.h"

using namespace plat::plx;
using plat::com::ComPtr;

namespace {

// A file's contents were changed from outside so that its view no longer holds it.
constexpr DWORD kErrorFileInvalid = 1006;

struct TextMap {
  const char16_t* text;
  LONG value;
};

LONG MapText(const std::u16string& text, std::initializer_list<TextMap> map, LONG otherwise) {
  for (const TextMap& m : map)
    if (text == m.text) return m.value;
  return otherwise;
}

}  // namespace

// The memory manager's objects of a call, from class objects kept for the session: a
// class is looked up in the registry once, not for every object of every call. A class
// whose class object cannot be had is activated as before, and not kept.
HRESULT CPLXHALScannerBase::CreateTransferObject(REFCLSID clsid, REFIID iid, void** out) {
  for (const auto& [kept, factory] : m_transferClasses)
    if (kept == clsid) return factory->CreateInstance(nullptr, iid, out);
  ComPtr<IClassFactory> factory;
  if (SUCCEEDED(plat::com::getClassObject(clsid, plat::com::CLSCTX_ALL, IID_IClassFactory, factory.putVoid())) &&
      factory) {
    m_transferClasses.emplace_back(clsid, factory);
    return factory->CreateInstance(nullptr, iid, out);
  }
  return plat::com::createInstance(clsid, nullptr, plat::com::CLSCTX_ALL, iid, out);
}

bool CPLXHALScannerBase::CopyMetaToRasterBlock(MSXML6StoreSTL* pStore, IRasterBlockDescriptor* d, bool bFirstChunk) {
  struct TextField {
    const char16_t* path;
    const char16_t* name;
    HRESULT (IRasterBlockDescriptor::*put)(LONG);
    std::initializer_list<TextMap> map;
    LONG otherwise;
  };
  // clang-format off
  const TextField texts[] = {
      {u"/Result/Format/Compression", u"Compression", &IRasterBlockDescriptor::put_Compression,
       {{u"None", 0}, {u"JPG", 1}, {u"Group4", 2}}, -1},
      {u"/Result/Format/Pixels", u"Pixels", &IRasterBlockDescriptor::put_Pixels,
       {{u"RGB", 0}, {u"BGR", 1}, {u"SingleChannel", 2}}, -1},
      {u"/Result/Format/Interleave", u"Interleave", &IRasterBlockDescriptor::put_Interleave,
       {{u"Pixel", 0}, {u"Line", 1}}, 2},
      {u"/Result/Format/LineOrder", u"LineOrder", &IRasterBlockDescriptor::put_LineOrder,
       {{u"TopDown", 0}, {u"BottomUp", 1}}, -1},
      {u"/Result/Format/PixelOrder", u"PixelOrder", &IRasterBlockDescriptor::put_PixelOrder,
       {{u"LeftRight", 0}, {u"RightLeft", 1}}, -1},
      {u"/Result/Format/PixelGender", u"PixelGender", &IRasterBlockDescriptor::put_PixelGender,
       {{u"BlackIsZero", 0}, {u"WhiteIsZero", 1}}, -1},
      {u"/Result/Format/BitOrder", u"BitOrder", &IRasterBlockDescriptor::put_BitOrder,
       {{u"MSBFirst", 0}, {u"LSBFirst", 1}}, -1},
      {u"/Result/Address/Side", u"Side", &IRasterBlockDescriptor::put_Side,
       {{u"Front", 0}, {u"Back", 1}, {u"Both", 2}}, -1},
  };
  // clang-format on
  for (const TextField& f : texts) {
    std::u16string value;
    if (!pStore->GetValue(f.path, &value)) {
      ErrorLine(u"CopyMetaToRasterBlock failed to read %s", f.name);
      return false;
    }
    (d->*f.put)(MapText(value, f.map, f.otherwise));
  }
  struct NumberField {
    const char16_t* path;
    int fallback;
    HRESULT (IRasterBlockDescriptor::*put)(LONG);
  };
  const NumberField numbers[] = {
      {u"/Result/Address/LinesPerSide", 0, &IRasterBlockDescriptor::put_LinesPerSide},
      {u"/Result/Address/SideOrder", 0, &IRasterBlockDescriptor::put_SideOrder},
      {u"/Result/Format/Alignment", -1, &IRasterBlockDescriptor::put_Alignment},
      {u"/Result/Format/BytesPerLine", -1, &IRasterBlockDescriptor::put_BytesPerLine},
      {u"/Result/Address/Page", -1, &IRasterBlockDescriptor::put_Page},
      {u"/Result/Address/Image", -1, &IRasterBlockDescriptor::put_Image},
      {u"/Result/ImageDimensions/Left", 0, &IRasterBlockDescriptor::put_Left},
      {u"/Result/ImageDimensions/Top", 0, &IRasterBlockDescriptor::put_Top},
      {u"/Result/ImageDimensions/Width", 0, &IRasterBlockDescriptor::put_Width},
      {u"/Result/ImageDimensions/Length", 0, &IRasterBlockDescriptor::put_Length},
      {u"/Result/Resolutions/X", 0, &IRasterBlockDescriptor::put_XResolution},
      {u"/Result/Resolutions/Y", 0, &IRasterBlockDescriptor::put_YResolution},
      {u"/Result/Format/BitsPerPixel", -1, &IRasterBlockDescriptor::put_BitsPerPixel},
  };
  for (const NumberField& f : numbers) (d->*f.put)(pStore->GetValueInt(f.path, f.fallback));
  if (bFirstChunk) {
    d->put_LineOffset(pStore->GetValueInt(u"/Result/Address/LineOffset", -1));
    d->put_NumberOfLines(pStore->GetValueInt(u"/Result/Address/NumberOfLines", -1));
  } else {
    LONG lines = 0;
    d->get_NumberOfLines(&lines);
    d->put_NumberOfLines(lines + pStore->GetValueInt(u"/Result/Address/NumberOfLines", -1));
  }
  return true;
}

void CPLXHALScannerBase::AppendFailureRecord(BSTR strRecord, IRasterBlocks* pBlocks) {
  if (!strRecord) return;
  const std::u16string text(plat::bstrView(strRecord));
  if (!m_pResultStore->ParseXML(text.c_str()) || !m_pResultStore->SeekRootNode()) return;
  m_pOperationStore->AppendNodeCopy(m_pResultStore.get());
  m_pOperationStore->SetContext(u"..");
  ComPtr<IRasterBlockDescriptor> current;
  LONG code = m_pResultStore->GetValueInt(u"/Result/ErrorCode", 1);
  if (pBlocks && SUCCEEDED(pBlocks->QueryInterface(IID_IRasterBlockDescriptor, current.putVoid())) && current) {
    current->put_ErrorCode(code);
    current->get_ErrorCode(&code);
  }
  std::u16string description;
  m_pResultStore->GetValue(u"/Result/Description", &description);
  ErrorLine(u"raw_Read failed to read from the LLD: Error=0x%08X Description=%s", static_cast<unsigned>(code),
            description);
}

// What one call of raw_Read works with once its request is accepted: the client's buffers
// held for the call, the transfer objects, the driver's last boundary and record, the
// block being filled and the background data. The operation and result stores are
// closed when it ends.
struct CPLXHALScannerBase::ReadTransfer {
  ReadTransfer(CPLXHALScannerBase* self, LLDReadFunction read, bool withMeta, const std::u16string& rasterName,
               const std::u16string& metaName)
      : read(read),
        withMeta(withMeta),
        rasterHeld(plat::FileMapping::open(rasterName)),
        metaHeld(withMeta ? plat::FileMapping::open(metaName) : plat::FileMapping()),
        closeStores{self} {}

  const LLDReadFunction read;
  const bool withMeta;
  // Held for the call: a buffer that its client shrinks under the service's views
  // reads as zeros here and fails the call at its end.
  const plat::FileMapping rasterHeld;
  const plat::FileMapping metaHeld;
  ComPtr<IVBuffer> raster, meta;
  ComPtr<IRasterBlocks> blocks;
  ComPtr<IRasterBlockDescriptor> blockDescriptor, descriptor;
  struct StoresClosed {
    CPLXHALScannerBase* self;
    ~StoresClosed() {
      self->m_pOperationStore->Close();
      self->m_pResultStore->Close();
    }
  } closeStores;
  ULONGLONG blockSize = 0;
  DWORD boundary = 0xFFFFFFFFu;
  std::vector<BYTE> background;
  bool backgroundFetched = false;
  LLDText record;
  // The block being filled.
  ULONGLONG freeBytes = 0;
  ULONGLONG used = 0;
  bool first = true;
};

HRESULT CPLXHALScannerBase::raw_Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) {
  HRESULT hr = E_FAIL;
  try {
    const std::u16string rasterName = strMMRasterName ? std::u16string(plat::bstrView(strMMRasterName)) : u"";
    const std::u16string metaName = strMMMetaData ? std::u16string(plat::bstrView(strMMMetaData)) : u"";
    CFuncTraceHolder trace(BeginFuncTrace(*this, u"raw_Read"));
    if (CFuncTrace* detail = DetailTrace(*this, trace))
      CFuncTrace::SetReturnHR(detail, &hr, u"strMMRasterName = %s, strMMMetaData = %s, lSessionBoundary = 0x%08X",
                              rasterName, metaName, lSessionBoundary);
    m_pOperationStore->Close();
    m_pOperationStore->Initialize();
    m_pOperationStore->AddElement(u"Operation");
    m_pOperationStore->SetContext(u"/Operation");

    const bool withMeta = !strMMMetaData || metaName != u"None";
    LLDReadFunction read = nullptr;
    if (!CheckReadRequest(rasterName, metaName, withMeta, lSessionBoundary, &read, hr)) {
      HoldMetaBuffer(nullptr, metaName, hr);
      return hr;
    }
    ReadTransfer t(this, read, withMeta, rasterName, metaName);
    if (!OpenTransfer(t, strMMRasterName, strMMMetaData, hr)) {
      HoldMetaBuffer(nullptr, metaName, hr);
      return hr;
    }
    FillBlocks(t, lSessionBoundary, hr);
    if (withMeta) WriteMetaBuffer(t, hr);
    if (hr == S_FALSE) hr = S_OK;
    if (!t.rasterHeld.intact() || (withMeta && !t.metaHeld.intact())) {
      hr = HRESULT_FROM_WIN32(kErrorFileInvalid);
      ErrorLine(u"raw_Read failed: the client shrank its buffer \"%s\" during the call",
                t.rasterHeld.intact() ? metaName : rasterName);
    }
    HoldMetaBuffer(&t, metaName, hr);
    return hr;
  } catch (...) {
    return hr = E_FAIL;
  }
}

// Keeps the metadata buffer of a call that went through (t) for the next call of the job;
// lets it go once the job has ended or a call failed.
void CPLXHALScannerBase::HoldMetaBuffer(const ReadTransfer* t, const std::u16string& metaName, HRESULT hr) {
  if (t && t->withMeta && hr == S_OK && t->boundary != 6) {
    if (m_heldMetaName != metaName) {
      m_heldMetaBuffer = t->metaHeld;
      m_heldMetaName = metaName;
    }
    return;
  }
  m_heldMetaBuffer.close();
  m_heldMetaName.clear();
}

// Refuses a call without the lock, with an unknown session level, without a driver to
// read from, or with a buffer that the calling client did not make.
bool CPLXHALScannerBase::CheckReadRequest(const std::u16string& rasterName, const std::u16string& metaName,
                                          bool withMeta, LONG lSessionBoundary, LLDReadFunction* read, HRESULT& hr) {
  if (!m_bLocked) {
    ErrorLine(u"raw_Read HAL is not locked");
    hr = PLXHAL_E_LOCK_REQUIRED;
    return false;
  }
  if (lSessionBoundary < 1 || lSessionBoundary > 6) {
    ErrorLine(u"raw_Read Unknown session level 0x%08X", lSessionBoundary);
    hr = PLXHAL_E_SESSION_LEVEL;
    return false;
  }
  *read = m_pfnRead.load();
  if (!*read) {
    hr = E_FAIL;
    return false;
  }
  // The service writes only into buffers that the calling client made.
  if (!IsClientsBuffer(rasterName) || (withMeta && !IsClientsBuffer(metaName))) {
    ErrorLine(u"raw_Read refused a buffer the client did not create: %s",
              IsClientsBuffer(rasterName) ? metaName : rasterName);
    hr = E_ACCESSDENIED;
    return false;
  }
  return true;
}

// The client's raster and metadata buffers, the raster blocks on the raster buffer at
// their first block, and the scan marked as in progress.
bool CPLXHALScannerBase::OpenTransfer(ReadTransfer& t, BSTR strMMRasterName, BSTR strMMMetaData, HRESULT& hr) {
  hr = CreateTransferObject(CLSID_VBuffer, IID_IVBuffer, t.raster.putVoid());
  if (FAILED(hr)) {
    ErrorLine(u"raw_Read failed to create VBuffer");
    return false;
  }
  if (FAILED(hr = t.raster->Open(strMMRasterName))) return false;
  hr = CreateTransferObject(CLSID_VBuffer, IID_IVBuffer, t.meta.putVoid());
  if (FAILED(hr)) {
    ErrorLine(u"raw_Read failed to create Meta VBuffer");
    return false;
  }
  if (t.withMeta && FAILED(hr = t.meta->Open(strMMMetaData))) return false;
  hr = CreateTransferObject(CLSID_RasterBlocks, IID_IRasterBlocks, t.blocks.putVoid());
  if (FAILED(hr)) {
    ErrorLine(u"raw_Read failed to create RasterBlocks");
    return false;
  }
  {
    plat::CriticalSectionGuard scan(ScanLock());
    ScanInProgress() = true;
    ScanOwner() = m_dwProcessId.load();
  }
  if (FAILED(hr = t.blocks->Attach(t.raster.get()))) return false;
  if (FAILED(hr = t.blocks->QueryInterface(IID_IRasterBlockDescriptor, t.blockDescriptor.putVoid()))) return false;
  hr = t.blocks->FirstBlock();
  if (hr != S_OK) return false;
  return !FAILED(hr = t.blocks->get_BlockSize(&t.blockSize));
}

// Blocks filled one after the other until one ends at the session level or a step fails.
void CPLXHALScannerBase::FillBlocks(ReadTransfer& t, LONG lSessionBoundary, HRESULT& hr) {
  for (;;) {
    FillBlock(t, hr);
    if (hr != S_OK || static_cast<LONG>(t.boundary) >= lSessionBoundary) break;
    hr = t.blocks->NextBlock();
    if (hr != S_OK) break;
  }
}

// One block: a chunk, and more only while chunks of both sides still fit.
void CPLXHALScannerBase::FillBlock(ReadTransfer& t, HRESULT& hr) {
  t.freeBytes = t.blockSize;
  t.used = 0;
  t.first = true;
  if (FAILED(hr = t.blocks->put_UsedBytes(0))) return;
  bool again = true;
  while (again) again = TransferChunk(t, hr);
}

// One chunk into the block with its record; whether another one goes into the block.
bool CPLXHALScannerBase::TransferChunk(ReadTransfer& t, HRESULT& hr) {
  std::size_t size = 0;
  if (!ReadDriverChunk(t, &size, hr) || !RecordChunk(t, size, hr)) return false;
  LONG side = -1;
  if (!CommitChunk(t, &side, hr)) return false;
  FetchBackground(t, hr);
  return t.boundary == 1 && side == 2 && t.freeBytes != 0;
}

// The driver's chunk into the block's free space; size is its length.
bool CPLXHALScannerBase::ReadDriverChunk(ReadTransfer& t, std::size_t* size, HRESULT& hr) {
  void* p = nullptr;
  const HRESULT mapped = t.freeBytes ? t.blocks->Map(t.blockSize - t.freeBytes, t.freeBytes, &p) : E_INVALIDARG;
  if (FAILED(mapped) || !p) {
    hr = E_OUTOFMEMORY;
    ErrorLine(u"raw_Read failed to map the current RasterBlock");
    return false;
  }
  *size = static_cast<std::size_t>(t.freeBytes);
  t.record.reset();
  BOOL ok = FALSE;
  {
    // The driver takes one call per handle at a time: a session event for this
    // object waits for the chunk and reaches the driver between chunks.
    plat::CriticalSectionGuard guard(m_csObject);
    ok = t.read(m_hDevice, static_cast<BYTE*>(p), size, &t.record.text, &t.boundary);
  }
  if (!ok) {
    hr = E_FAIL;
    AppendFailureRecord(t.record.text, t.blocks.get());
    t.blocks->Commit(static_cast<LONG>(t.boundary));
    t.blocks->Unmap(p);
    return false;
  }
  t.blocks->Unmap(p);
  if (*size > t.freeBytes) {
    // More than the block could take was reported: nothing of it is trusted.
    hr = E_FAIL;
    ErrorLine(u"raw_Read failed to read from the LLD: Error=0x%08X Description=%s", 0x8005u,
              std::u16string(u"chunk larger than the block's free space"));
    return false;
  }
  return true;
}

// The chunk counted into the block, its record added to the operation record and
// copied into the chunk's descriptor.
bool CPLXHALScannerBase::RecordChunk(ReadTransfer& t, std::size_t size, HRESULT& hr) {
  hr = S_OK;
  t.used += size;
  if (FAILED(hr = t.blocks->put_UsedBytes(t.used))) return false;
  const std::u16string text = t.record.text ? std::u16string(plat::bstrView(t.record.text)) : u"";
  if (!t.record.text || !m_pResultStore->ParseXML(text.c_str()) || !m_pResultStore->SeekRootNode()) {
    hr = E_FAIL;
    ErrorLine(u"raw_Read failed to parse LLD meta data");
    return false;
  }
  m_pOperationStore->AppendNodeCopy(m_pResultStore.get());
  m_pOperationStore->SetContext(u"..");
  t.record.reset();
  if (!t.descriptor) {
    hr = CreateTransferObject(CLSID_RasterBlockDescriptor, IID_IRasterBlockDescriptor, t.descriptor.putVoid());
    if (FAILED(hr)) {
      ErrorLine(u"raw_Read failed to create RasterBlock Descriptor");
      return false;
    }
  }
  if (!CopyMetaToRasterBlock(m_pResultStore.get(), t.descriptor.get(), t.first)) {
    hr = E_FAIL;
    ErrorLine(u"raw_Read failed to copy the meta data to a RasterBlock Descriptor");
    return false;
  }
  t.first = false;
  t.freeBytes -= size;
  return true;
}

// The block's descriptor from the chunk's, and the block committed at the chunk's
// boundary; side is the chunk's side.
bool CPLXHALScannerBase::CommitChunk(ReadTransfer& t, LONG* side, HRESULT& hr) {
  t.descriptor->get_Side(side);
  if (*side == 2) {
    // Room for a chunk of both sides: 2 x lines x BytesPerLine (without overflow).
    const long long lines = m_pResultStore->GetValueInt(u"/Result/Address/LinesPerSide", 16);
    LONG bytesPerLine = 0;
    t.descriptor->get_BytesPerLine(&bytesPerLine);
    const long long needed = 2 * lines * static_cast<long long>(bytesPerLine);
    if (needed > 0 && t.freeBytes < static_cast<ULONGLONG>(needed)) t.freeBytes = 0;
  }
  t.descriptor->put_Boundary(static_cast<LONG>(t.boundary));
  hr = t.blockDescriptor->CopyFrom(t.descriptor.get());
  if (hr != S_OK) {
    ErrorLine(u"raw_Read failed to copy the RasterBlock Descriptor");
    return false;
  }
  return !FAILED(hr = t.blocks->Commit(static_cast<LONG>(t.boundary)));
}

// The background data, fetched once a call with the first chunk of the stream's first image.
void CPLXHALScannerBase::FetchBackground(ReadTransfer& t, HRESULT& hr) {
  LONG lineOffset = -1;
  t.descriptor->get_LineOffset(&lineOffset);
  if (t.backgroundFetched || lineOffset != 0 ||
      m_pResultStore->GetValueInt(u"/Result/Address/ImageFromTheStream", 1) != 1)
    return;
  t.backgroundFetched = true;
  // Under the object lock as the chunks are.
  plat::CriticalSectionGuard guard(m_csObject);
  LLDText sizeText, sizeError;
  std::size_t bgSize = 0;
  CallControl(m_hDevice, LLD_CC_GET_BACKGROUND_DATA, nullptr, &sizeText.text, nullptr, 0, nullptr, &bgSize,
              &sizeError.text);
  if (bgSize == 0) {
    hr = E_FAIL;
    AppendFailureRecord(sizeError.text, t.blocks.get());
    return;
  }
  t.background.assign(bgSize, 0);
  LLDText dataText, dataError;
  if (!CallControl(m_hDevice, LLD_CC_GET_BACKGROUND_DATA, nullptr, &dataText.text, nullptr, 0, t.background.data(),
                   &bgSize, &dataError.text)) {
    hr = E_FAIL;
    t.background.clear();
    AppendFailureRecord(dataError.text, t.blocks.get());
  } else if (bgSize < t.background.size()) {
    t.background.resize(bgSize);
  }
}

// The metadata buffer: its header, the operation record's text (UTF-16, ending in a
// zero) and the background data.
void CPLXHALScannerBase::WriteMetaBuffer(ReadTransfer& t, HRESULT& hr) {
  std::u16string xml;
  if (!m_pOperationStore->GetXML(&xml)) return;
  MetaBufferHeader header{};
  header.TextOffset = sizeof header;
  header.TextLength = 2 * static_cast<ULONGLONG>(xml.size()) + 2;
  header.DataOffset = header.TextOffset + header.TextLength;
  header.DataLength = t.background.size();
  header.DataKind = 2;
  const ULONGLONG total = header.DataOffset + header.DataLength;
  void* p = nullptr;
  const HRESULT mapped = t.meta->Map(0, total, &p);
  if (FAILED(mapped) || !p) {
    hr = FAILED(mapped) ? mapped : E_OUTOFMEMORY;
    return;
  }
  auto* out = static_cast<BYTE*>(p);
  std::memcpy(out, &header, sizeof header);
  for (std::size_t i = 0; i < xml.size(); ++i) {
    out[header.TextOffset + 2 * i] = static_cast<BYTE>(xml[i] & 0xFF);
    out[header.TextOffset + 2 * i + 1] = static_cast<BYTE>(xml[i] >> 8);
  }
  out[header.DataOffset - 2] = 0;
  out[header.DataOffset - 1] = 0;
  if (!t.background.empty()) std::memcpy(out + header.DataOffset, t.background.data(), t.background.size());
  t.meta->Unmap(p);
}
