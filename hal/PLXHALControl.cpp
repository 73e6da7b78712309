// The session object's control-code dispatcher: the service control codes checked and
// mapped onto the driver's codes, connect and disconnect, the client's named buffers
// and raster blocks, and the pass-through.
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/FuncTrace.h"
#include "hal/PLXHALScanner.h"
#include "hal/PLXHALScannerBase.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Activation.h"
#include "platform/plx/memmgr/RasterBlockLayout.h"
#include "platform/plx/plxhal/PLXHAL.h"

namespace {

// How a driver-bound code takes its arguments and answers.
enum Shape : unsigned {
  kNullHandle = 1u << 0,  // sent without the device handle
  kXmlIn = 1u << 1,       // strXMLIn goes to the driver
  kXmlOut = 1u << 2,      // the driver answers into strXMLOut
  kValueOut = 1u << 3,    // 4 value bytes of pvBufOut receive the driver's output
  kCheckedOut = 1u << 4,  // pvBufOut must be VT_I4 or VT_UI4 (else E_INVALIDARG)
  kDwordIn = 1u << 5,     // pvBufIn VT_UI4 (else E_FAIL), its 4 value bytes as input
  kQwordIn = 1u << 6,     // pvBufIn VT_I8 (else E_FAIL), its 8 value bytes as input
  kBytesIn = 1u << 7,     // pvBufIn a byte array (else E_FAIL)
  kLogRecord = 1u << 8,   // success line carries the Result record
  kLogBare = 1u << 9,     // success line is the bare name
  kLogValue = 1u << 10,   // success line carries the value
  kNoErrorLine = 1u << 11,
  kBusyTest = 1u << 12,
  kRecordToXmlOut = 1u << 13,  // on failure strXMLOut := a copy of the Result record
};

struct DriverCodeRow {
  DWORD lldCode;
  const char16_t* name;
  unsigned shape;
};

// Rows by service code; lldCode 0 marks the codes handled elsewhere.
const DriverCodeRow kRows[36] = {
    {LLD_CC_GET_SCANNERS, u"PLXHAL_CC_GET_SCANNERS", kNullHandle | kXmlOut},
    {0, u"PLXHAL_CC_RESERVED_01", 0},
    {0, u"PLXHAL_CC_RESERVED_02", 0},
    {LLD_CC_GET_STATUS, u"PLXHAL_CC_STATUS", kValueOut | kLogValue},
    {LLD_CC_GET_INFO, u"PLXHAL_CC_INFO", kXmlOut},
    {LLD_CC_POLL_SENSOR, u"PLXHAL_CC_POLL_SENSOR", kXmlIn | kValueOut | kCheckedOut | kLogValue | kRecordToXmlOut},
    {LLD_CC_GET_SUPPORTED, u"PLXHAL_CC_GET_SUPPORTED", kXmlOut},
    {LLD_CC_GET_CURRENT, u"PLXHAL_CC_GET_CURRENT", kXmlOut},
    {LLD_CC_SET_CURRENT, u"PLXHAL_CC_SET_CURRENT", kXmlIn | kXmlOut | kBusyTest},
    {LLD_CC_RESET_SETTINGS, u"PLXHAL_CC_RESET_SETTINGS", kXmlOut},
    {LLD_CC_RESET_HARDWARE, u"PLXHAL_CC_RESET_SETTINGS", kLogBare},
    {LLD_CC_CANCEL_OPERATION, u"PLXHAL_CC_CANCEL_OPERATION", kLogBare},
    {LLD_CC_GET_FIRMWARE_VERSION, u"PLXHAL_CC_GET_FIRMWARE_VERSION", kXmlOut},
    {LLD_CC_WRITE_FIRMWARE, u"PLXHAL_CC_WRITE_FIRMWARE", kXmlIn | kXmlOut},
    {0, u"PLXHAL_CC_CONNECT", 0},
    {0, u"PLXHAL_CC_DISCONNECT", 0},
    {0, u"PLXHAL_CC_ALLOCATE_RBLOCKS", 0},
    {0, u"PLXHAL_CC_RELEASE_RBLOCKS", 0},
    {LLD_CC_EXEC_CONTROL, u"PLXHAL_CC_CONTROL", kXmlIn | kXmlOut | kDwordIn | kNoErrorLine},
    {LLD_CC_RESET_SCANNER_COUNTER, u"PLXHAL_CC_RESET_SCANNER_COUNTER", kXmlIn | kXmlOut | kDwordIn},
    {0, u"PLXHAL_CC_ALLOCATEVBUFF", 0},
    {0, u"PLXHAL_CC_RELEASEVBUFF", 0},
    {LLD_CC_WRITE_DEFAULT_FIRMWARE, u"PLXHAL_CC_WRITE_FIRMWARE", kLogRecord},
    {LLD_CC_START_CALIBRATION, u"PLXHAL_CC_START_CALIBRATION", kXmlOut},
    {LLD_CC_GET_CALIBRATION_STATUS, u"PLXHAL_CC_GET_CALIBRATION_STATUS", kDwordIn | kXmlOut | kValueOut},
    {LLD_CC_START_CLEANING, u"PLXHAL_CC_START_CLEANING", kXmlOut},
    {LLD_CC_GET_CLEANING_STATUS, u"PLXHAL_CC_GET_CLEANING_STATUS", kDwordIn | kXmlOut | kValueOut},
    {LLD_CC_LCD_SPLASH, u"PLXHAL_CC_LCD_SPLASH", kLogRecord},
    {LLD_CC_SET_LCD_COLORS, u"PLXHAL_CC_SET_LCD_COLORS", kQwordIn | kLogRecord},
    {LLD_CC_WRITE_TO_LCD, u"PLXHAL_CC_WRITE_TO_LCD", kBytesIn | kLogRecord},
    {0, u"PLXHAL_CC_PASS_THROUGH", 0},
    {LLD_CC_POLL_BUTTON, u"PLXHAL_CC_POLL_BUTTON", kXmlIn | kValueOut | kCheckedOut | kLogValue},
    {LLD_CC_POLL_BUTTONS, u"PLXHAL_CC_POLL_BUTTONS", kXmlOut},
    {0, u"PLXHAL_CC_DISABLE_BUTTON_THREAD", 0},
    {0, u"PLXHAL_CC_ENABLE_BUTTON_THREAD", 0},
    {0, u"PLXHAL_CC_SET_PROCESS_ID", 0},
};

// A one-dimensional byte array with elements of one byte from index 0.
bool IsByteArray(const VARIANT* v) {
  if (v->vt != (VT_ARRAY | VT_UI1) || !v->parray) return false;
  const SAFEARRAY* a = v->parray;
  return a->cDims == 1 && a->cbElements == 1 && a->rgsabound[0].lLbound == 0;
}

// A VARIANT whose value field holds a pointer or a reference: 4 bytes written there
// would corrupt what the client owns.
bool HoldsReference(const VARIANT* v) {
  if (v->vt & (VT_ARRAY | VT_BYREF)) return true;
  switch (v->vt & VT_TYPEMASK) {
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
    case VT_VARIANT:
      return true;
    default:
      return false;
  }
}

std::u16string TextOf(BSTR s) { return s ? std::u16string(plat::bstrView(s)) : std::u16string(); }

// The most a client may ask the service to allocate for it: a pass-through answer (16 MiB,
// which holds the largest transfer the engine's 24-bit length can give and fits one reply
// frame), and the shared memory of raster blocks: 1 GiB of blocks, and with their records
// (one per block) no more than an eighth beyond it, so a tiny block size cannot multiply
// the mapping.
constexpr DWORD kMaxPassThroughBytes = 0x1000000;
constexpr LONG kMaxRasterBlockBytes = 0x40000000;
constexpr std::uint64_t kMaxRasterMappingBytes = kMaxRasterBlockBytes + kMaxRasterBlockBytes / 8;

}  // namespace

HRESULT CPLXHALScannerBase::raw_Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) {
  HRESULT hr = E_NOTIMPL;
  try {
    CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALScannerBase::raw_Control"));
    if (CFuncTrace* detail = DetailTrace(*this, trace))
      CFuncTrace::SetReturnHR(
          detail, &hr, u"lCC = 0x%08X, strXMLIn = \"%s\", strXMLOut = 0x%08X, pvBufIn = 0x%08X, pvBufOut = 0x%08X", lCC,
          TextOf(strXMLIn), static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(strXMLOut)),
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pvBufIn)),
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pvBufOut)));
    if (!strXMLOut || !pvBufIn || !pvBufOut) return hr = E_FAIL;
    if (lCC < 0) return hr = E_NOTIMPL;
    const DWORD word = static_cast<DWORD>(lCC);
    const BYTE cc = static_cast<BYTE>(word & 0xFF);
    DataLine(u"STANDARD CONTROL CODE: CC: 0x%02X, Flags: 0x%02X, Value: 0x%04X", cc, (word >> 24) & 0xFF,
             (word >> 8) & 0xFFFF);
    hr = S_OK;
    switch (cc) {
      case PLXHAL_CC_RESERVED_01:
      case PLXHAL_CC_RESERVED_02:
        return hr;
      case PLXHAL_CC_CONNECT:
        return hr = Connect();
      case PLXHAL_CC_DISCONNECT:
        return hr = Disconnect();
      case PLXHAL_CC_ALLOCATE_RBLOCKS:
        return hr = AllocateRasterBlocks(strXMLIn, strXMLOut);
      case PLXHAL_CC_RELEASE_RBLOCKS:
        m_spRasterBlocks.reset();
        m_strRasterBlocksName.clear();
        return hr = S_OK;
      case PLXHAL_CC_ALLOCATEVBUFF:
        return hr = AllocateVBuffer(strXMLIn);
      case PLXHAL_CC_RELEASEVBUFF:
        return hr = ReleaseVBuffer(strXMLIn);
      case PLXHAL_CC_PASS_THROUGH:
        return hr = PassThrough(strXMLIn, strXMLOut, pvBufIn, pvBufOut);
      case PLXHAL_CC_DISABLE_BUTTON_THREAD:
        if (pvBufIn->vt != VT_UI4) {
          ErrorLine(u"PLXHAL_CC_DISABLE_BUTTON_THREAD Failed: incorrect type for Process Id");
          return hr = E_FAIL;
        }
        if (m_pParent) m_pParent->DisableButtonThread(static_cast<CPLXHALScanner*>(this), OwnerIdFor(pvBufIn->ulVal));
        return hr = S_OK;
      case PLXHAL_CC_ENABLE_BUTTON_THREAD:
        if (m_pParent) m_pParent->EnableButtonThread(static_cast<CPLXHALScanner*>(this));
        return hr = S_OK;
      case PLXHAL_CC_SET_PROCESS_ID:
        if (pvBufIn->vt != VT_UI4) {
          ErrorLine(u"PLXHAL_CC_SET_PROCESS_ID Failed: incorrect type for Process Id");
          return hr = E_FAIL;
        }
        m_dwProcessId.store(OwnerIdFor(pvBufIn->ulVal));
        return hr = S_OK;
      default:
        if (cc > PLXHAL_CC_SET_PROCESS_ID) return hr = S_OK;
        return hr = DriverCode(cc, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
    }
  } catch (...) {
    return hr = E_FAIL;
  }
}

HRESULT CPLXHALScannerBase::DriverCode(BYTE cc, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) {
  const DriverCodeRow& row = kRows[cc];
  const unsigned shape = row.shape;
  if (!IsLoaded()) return E_FAIL;
  if ((shape & kCheckedOut) && pvBufOut->vt != VT_I4 && pvBufOut->vt != VT_UI4) return E_INVALIDARG;
  // The value codes without a type test of their own still never write over a
  // reference the client put there.
  if ((shape & kValueOut) && HoldsReference(pvBufOut)) return E_INVALIDARG;
  if ((shape & kDwordIn) && pvBufIn->vt != VT_UI4) return E_FAIL;
  if ((shape & kQwordIn) && pvBufIn->vt != VT_I8) return E_FAIL;
  if ((shape & kBytesIn) && !IsByteArray(pvBufIn)) return E_FAIL;

  if (cc == PLXHAL_CC_STATUS && !m_bConnected.load()) {
    pvBufOut->ulVal = 0;
    ErrorLine(u"PLXHAL_CC_STATUS: Scanner is not opened");
    return E_FAIL;
  }

  const void* in = nullptr;
  std::size_t inSize = 0;
  DWORD dwordIn = 0;
  LONGLONG qwordIn = 0;
  if (shape & kDwordIn) {
    dwordIn = pvBufIn->ulVal;
    in = &dwordIn;
    inSize = sizeof dwordIn;
  } else if (shape & kQwordIn) {
    qwordIn = pvBufIn->llVal;
    in = &qwordIn;
    inSize = sizeof qwordIn;
  } else if (shape & kBytesIn) {
    in = pvBufIn->parray->pvData;
    inSize = pvBufIn->parray->rgsabound[0].cElements;
  }
  DWORD value = 0;
  std::size_t valueSize = sizeof value;
  LLDText error;
  const BOOL ok =
      CallControl((shape & kNullHandle) ? nullptr : m_hDevice, row.lldCode, (shape & kXmlIn) ? strXMLIn : nullptr,
                  (shape & kXmlOut) ? strXMLOut : nullptr, in, inSize, (shape & kValueOut) ? &value : nullptr,
                  (shape & kValueOut) ? &valueSize : nullptr, &error.text);
  if (ok) {
    if (shape & kValueOut) pvBufOut->ulVal = value;
    if (LogsData()) {
      if (shape & kLogBare)
        _LogDataFmtInfo(u"%s", row.name);
      else if (shape & kLogValue)
        _LogDataFmtInfo(u"%s: \"%d\"", row.name, static_cast<int>(value));
      else if (shape & kLogRecord)
        _LogDataFmtInfo(u"%s: \"%s\"", row.name, error.orNull());
      else
        _LogDataFmtInfo(u"%s: \"%s\"", row.name, TextOf(*strXMLOut));
    }
    return S_OK;
  }
  HRESULT hr = PLXHAL_LLD_FAILED;
  if ((shape & kBusyTest) && IsBusyRecord(error.text)) hr = ERROR_BUSY;
  if (!(shape & kNoErrorLine)) ErrorLine(u"%s Failed: \"%s\"", row.name, error.orNull());
  if ((shape & kRecordToXmlOut) && error.text) {
    if (BSTR copy = plat::bstrAlloc(plat::bstrView(error.text))) *strXMLOut = copy;
  }
  return hr;
}

HRESULT CPLXHALScannerBase::Connect() {
  if (!IsLoaded()) return E_FAIL;
  {
    plat::CriticalSectionGuard scan(ScanLock());
    if (ScanInProgress()) return ERROR_BUSY;
  }
  // A connected object gives its handle back (unlocked, then closed) before it opens
  // another: the driver would keep the first open, and locked, for ever, and the
  // connected flag speaks only for the new open, whatever it gives.
  if (m_bConnected.load() || m_bLocked) Disconnect();
  InfoLine(u"Attempting to connect to scanner: %s", m_strSymbolicName);
  CComBSTR path(m_strSymbolicName);
  LLDText error;
  void* handle = nullptr;
  std::size_t size = sizeof handle;
  const BOOL ok =
      CallControl(nullptr, LLD_CC_OPEN_SCANNER, path.m_str, nullptr, nullptr, 0, &handle, &size, &error.text);
  m_bConnected.store(ok);
  if (ok) {
    m_hDevice = handle;
    return S_OK;
  }
  const HRESULT hr = IsBusyRecord(error.text) ? ERROR_BUSY : E_FAIL;
  ErrorLine(u"Failed connecting to scanner: %s", m_strSymbolicName);
  return hr;
}

HRESULT CPLXHALScannerBase::Disconnect() {
  HRESULT hr = S_OK;
  if (m_bLocked) {
    m_bLocked = 0;
    {
      plat::CriticalSectionGuard scan(ScanLock());
      if (ScanOwner() != 0 && ScanOwner() == m_dwProcessId.load()) ScanInProgress() = false;
    }
    InfoLine(u"Attempting to close the scanner: %s", m_strSymbolicName);
    LLDText error;
    if (!ReservationCall(LLD_CC_UNLOCK_SCANNER, nullptr, 0, &error.text)) ErrorLine(u"Failed to unlock scanner");
  }
  if (m_bConnected.load()) {
    m_bConnected.store(0);
    InfoLine(u"Attempting to close the scanner: %s", m_strSymbolicName);
    plat::CriticalSectionGuard guard(m_csObject);
    LLDText error;
    if (!ReservationCall(LLD_CC_CLOSE_SCANNER, nullptr, 0, &error.text)) {
      hr = E_FAIL;
      ErrorLine(u"Failed to disconnect scanner");
    }
    m_hDevice = nullptr;
  }
  return hr;
}

HRESULT CPLXHALScannerBase::AllocateRasterBlocks(BSTR strXMLIn, BSTR* strXMLOut) {
  using namespace plat::plx;
  m_spRasterBlocks.reset();
  m_strRasterBlocksName.clear();
  HRESULT hr = plat::com::createInstance(CLSID_RasterBlocks, nullptr, plat::com::CLSCTX_ALL, IID_IRasterBlocks,
                                         m_spRasterBlocks.putVoid());
  if (FAILED(hr)) return hr;
  MSXML6StoreSTL request;
  const std::u16string text = TextOf(strXMLIn);
  if (!strXMLIn || !request.ParseXML(text.c_str()) || !request.SeekRootNode()) {
    ErrorLine(u"PLXHAL_CC_ALLOCATE_RBLOCKS problem with strXMLIn");
    return E_INVALIDARG;
  }
  const int memSize = request.GetValueInt(u"/Allocate/MemSize", -1);
  const int blockSize = request.GetValueInt(u"/Allocate/BlockSize", -1);
  if (memSize == -1 || blockSize == -1) return S_OK;
  // A block size of zero or below would divide by it: refused.
  if (blockSize <= 0) {
    ErrorLine(u"PLXHAL_CC_ALLOCATE_RBLOCKS problem with strXMLIn");
    return E_INVALIDARG;
  }
  // The service makes this memory for the client: no more than the limit.
  if (memSize > kMaxRasterBlockBytes) {
    ErrorLine(u"PLXHAL_CC_ALLOCATE_RBLOCKS refused MemSize %d beyond the limit of %d bytes", memSize,
              kMaxRasterBlockBytes);
    return E_INVALIDARG;
  }
  const LONG blockCount = memSize / blockSize;
  std::uint64_t mappingBytes = 0;
  if (blockCount > 0 && (!plat::plx::planLayout(static_cast<std::uint64_t>(blockSize),
                                                static_cast<std::uint32_t>(blockCount), mappingBytes) ||
                         mappingBytes > kMaxRasterMappingBytes)) {
    ErrorLine(u"PLXHAL_CC_ALLOCATE_RBLOCKS refused %d blocks of %d bytes: with their records beyond the limit",
              blockCount, blockSize);
    return E_INVALIDARG;
  }
  hr = m_spRasterBlocks->Allocate(blockSize, blockCount);
  if (hr != S_OK) return hr;
  plat::com::ComPtr<IVBufferInfo> info;
  hr = m_spRasterBlocks->GetVBuffer(IID_IVBufferInfo, info.putVoid());
  if (FAILED(hr) || !info) {
    const DWORD err = plat::lastError();
    ErrorLine(u"PLXHAL_CC_ALLOCATE_RBLOCKS failed to extract VBuffer name");
    return err ? static_cast<HRESULT>(0x80070000u | (err & 0xFFFF)) : E_FAIL;
  }
  CComBSTR name;
  hr = info->get_Name(&name.m_str);
  if (FAILED(hr)) return hr;
  m_strRasterBlocksName = TextOf(name.m_str);
  const std::u16string answer = u"<Buffer><Name>" + m_strRasterBlocksName + u"</Name></Buffer>";
  *strXMLOut = plat::bstrAlloc(answer);
  return *strXMLOut ? S_OK : E_OUTOFMEMORY;
}

HRESULT CPLXHALScannerBase::AllocateVBuffer(BSTR strXMLIn) {
  HRESULT hr = E_INVALIDARG;
  MSXML6StoreSTL request;
  const std::u16string text = TextOf(strXMLIn);
  std::u16string name;
  if (strXMLIn && request.ParseXML(text.c_str()) && request.SeekRootNode() &&
      request.GetValue(u"/Parameters/MMFName", &name) && request.GetValueInt(u"/Parameters/ReqSize", -1) != -1) {
    if (m_mapMMFiles.count(name)) {
      hr = HRESULT_FROM_WIN32(80);
      ErrorLine(u"PLXHAL_CC_ALLOCATEVBUFF VBuffer already exists: \"%s\"", name);
    } else if (!IsClientsBuffer(name)) {
      // Only buffers the calling client made are opened for it.
      hr = E_ACCESSDENIED;
      ErrorLine(u"PLXHAL_CC_ALLOCATEVBUFF Failed to create VBuffer: \"%s\", Result=0x%08X", name,
                static_cast<unsigned>(hr));
    } else {
      plat::FileMapping mapping = plat::FileMapping::open(name);
      if (mapping) {
        m_mapMMFiles.emplace(name, std::move(mapping));
        hr = S_OK;
      } else {
        const DWORD err = plat::lastError();
        hr = err ? HRESULT_FROM_WIN32(err) : E_OUTOFMEMORY;
        ErrorLine(u"PLXHAL_CC_ALLOCATEVBUFF Failed to create VBuffer: \"%s\", Result=0x%08X", name,
                  static_cast<unsigned>(hr));
      }
    }
  }
  if (hr == E_INVALIDARG)
    ErrorLine(u"PLXHAL_CC_ALLOCATEVBUFF Unable to parse XMLIn: \"%s\"", strXMLIn ? text : std::u16string(u"NULL"));
  return hr;
}

HRESULT CPLXHALScannerBase::ReleaseVBuffer(BSTR strXMLIn) {
  HRESULT hr = E_INVALIDARG;
  MSXML6StoreSTL request;
  const std::u16string text = TextOf(strXMLIn);
  std::u16string name;
  if (strXMLIn && request.ParseXML(text.c_str()) && request.SeekRootNode() &&
      request.GetValue(u"/Parameters/MMFName", &name)) {
    auto it = m_mapMMFiles.find(name);
    if (it == m_mapMMFiles.end()) {
      hr = HRESULT_FROM_WIN32(2);
      ErrorLine(u"PLXHAL_CC_RELEASEVBUFF VBuffer not found: \"%s\"", name);
    } else {
      plat::FileMapping mapping = std::move(it->second);
      m_mapMMFiles.erase(it);
      if (!mapping) {
        WarnLine(u"PLXHAL_CC_RELEASEVBUFF NULL VBuffer found: \"%s\"", name);
      }
      mapping.close();
      hr = S_OK;
    }
  }
  if (hr == E_INVALIDARG)
    ErrorLine(u"PLXHAL_CC_RELEASEVBUFF Unable to parse XMLIn: \"%s\"", strXMLIn ? text : std::u16string(u"NULL"));
  return hr;
}

HRESULT CPLXHALScannerBase::PassThrough(BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) {
  if (!IsLoaded() || !IsByteArray(pvBufIn)) return E_FAIL;
  unsigned words[3] = {0, 0, 0};
  const std::string narrow = plat::toUtf8(TextOf(strXMLIn));
  if (std::sscanf(narrow.c_str(), "0x%08X 0x%08X 0x%08X ", &words[0], &words[1], &words[2]) < 3)
    return PLXHAL_LLD_FAILED;
  SAFEARRAY* out = nullptr;
  if (words[0] == 1 && words[2] > kMaxPassThroughBytes) {
    // The service would allocate what the client names: refused beyond the limit.
    ErrorLine(u"PLXHAL_CC_PASS_THROUGH Failed: output size 0x%08X beyond the limit of 0x%08X bytes", words[2],
              kMaxPassThroughBytes);
    return E_INVALIDARG;
  }
  if (words[0] == 1) {
    out = plat::com::safeArrayCreateVector(VT_UI1, 0, words[2]);
    if (!out) return E_OUTOFMEMORY;
  }
  std::size_t outSize = out ? words[2] : 0;
  LLDText error;
  const BOOL ok =
      CallControl(m_hDevice, LLD_CC_PASS_THROUGH, strXMLIn, strXMLOut, pvBufIn->parray->pvData,
                  pvBufIn->parray->rgsabound[0].cElements, out ? out->pvData : nullptr, &outSize, &error.text);
  if (!ok) {
    if (out) plat::com::safeArrayDestroy(out);
    ErrorLine(u"PLXHAL_CC_PASS_THROUGH Failed: \"%s\"", error.orNull());
    return PLXHAL_LLD_FAILED;
  }
  if (out) {
    // Trimmed to what came back (never grown beyond what was made).
    if (outSize < out->rgsabound[0].cElements) out->rgsabound[0].cElements = static_cast<ULONG>(outSize);
    plat::com::variantClear(pvBufOut);
    pvBufOut->vt = VT_ARRAY | VT_UI1;
    pvBufOut->parray = out;
  }
  DataLine(u"PLXHAL_CC_PASS_THROUGH: \"%s\"", error.orNull());
  return S_OK;
}
