// The library's two exports, Control and Read: the control-code word checks, the
// dispatch to the device list and the scanner objects, and the result records.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/Diagnostics.h"
#include "common/FuncTrace.h"
#include "lld/LLDInterface.h"
#include "lld/engine/DeviceList.h"
#include "lld/engine/PLXBaseLLD.h"
#include "lld/engine/ResultRecord.h"
#include "lld/engine/ScannerLLD.h"
#include "platform/os/base/Bstr.h"

namespace {

// Serves as the library's outer boundary: each call is checked, the handle's scanner object is
// marked in use, the work is passed on, and the outcome becomes a BOOL plus an error string.
// Control goes through DispatchControl, which picks the device list or the scanner object by the
// bits of the code word, and Read goes through DispatchRead. Both keep the object pointer in a
// local that HandleRelease watches, so the mark taken by LockScannerClass is given back on each
// way out. The two exports catch all exceptions, so none crosses the C interface.
DWORD CheckFlags(DWORD code, BSTR strXMLIn, BSTR* pstrXMLOut, const void* pIn, std::size_t stSizeIn, void* pOut,
                 std::size_t* pstSizeOut) {
  if ((code & LLD_CC_XML_IN) && !strXMLIn) return LLD_ERR_INVALID_PARAMETER;
  if ((code & LLD_CC_XML_OUT) && !pstrXMLOut) return LLD_ERR_INVALID_PARAMETER;
  if ((code & LLD_CC_BUFFER_IN) && (!pIn || stSizeIn == 0)) return LLD_ERR_INVALID_PARAMETER;
  // On entry *pstSizeOut is the capacity of pOut. Only zero is refused here; an operation that
  // needs more tests it itself, as the open does with its 8 bytes.
  if ((code & LLD_CC_BUFFER_OUT) && (!pOut || !pstSizeOut || *pstSizeOut == 0)) return LLD_ERR_INVALID_PARAMETER;
  return 0;
}

// The open's first steps: diagnostics run from the first open, and the export layer's
// logging resolves its flags afresh in the sink that now runs.
DWORD OpenScannerCode(BSTR strXMLIn, std::size_t* pstSizeOut, void* pOut, CScannerLLD** ppLLD) {
  StartDiagnostics(u"Merrowind", u"FL5180");
  ApiLog().SetLogObject2(GetModuleLogHolder());
  // The handle record is 8 bytes in either process width, so a smaller buffer is refused before a
  // device is touched.
  if (*pstSizeOut < 8) {
    *pstSizeOut = 0;
    return LLD_ERR_INVALID_PARAMETER;
  }
  // OpenDevice copies sizeof(handle) bytes but reports 8. In a 32-bit process that is 4 bytes, and
  // this clearing makes the other 4 zero.
  std::memset(pOut, 0, 8);
  *pstSizeOut = 0;
  // The size is already 0 here, so a failed open reports no output; OpenDevice sets it to 8 only
  // on success.
  return OpenDevice(strXMLIn, pstSizeOut, ppLLD, pOut);
}

// Gives the handle's in-use mark back when the call leaves, also when an exception
// leaves it; a close that destroyed the object has set the pointer to null.
class HandleRelease {
 public:
  explicit HandleRelease(CScannerLLD*& pLLD) : m_pLLD(pLLD) {}
  ~HandleRelease() {
    if (m_pLLD) UnlockScannerClass(m_pLLD);
  }
  HandleRelease(const HandleRelease&) = delete;
  HandleRelease& operator=(const HandleRelease&) = delete;

 private:
  // A reference, not a copy: the guard is built while the pointer is still null and must see what
  // the lock, the open or the close stores there later.
  CScannerLLD*& m_pLLD;
};

BOOL DispatchControl(const void* pvDevHandle, DWORD dwControlCode, BSTR strXMLIn, BSTR* pstrXMLOut, const void* pIn,
                     std::size_t stSizeIn, void* pOut, std::size_t* pstSizeOut, BSTR* pstrError) {
  // Without a place for the error string the call fails at once, before a mark is taken.
  if (!pstrError) return 0;
  CLLDApiLog& log = ApiLog();
  CScannerLLD* pLLD = nullptr;
  const HandleRelease release(pLLD);
  DWORD result = 0;
  // The lock comes before the flag checks, so a bad handle is reported ahead of a bad parameter. A
  // refused lock leaves pLLD null, so the release cannot clear a mark that another call holds.
  if (dwControlCode & LLD_CC_DEVICE) result = LockScannerClass(pvDevHandle, &pLLD);
  if (result == 0) result = CheckFlags(dwControlCode, strXMLIn, pstrXMLOut, pIn, stSizeIn, pOut, pstSizeOut);

  // pstrXMLOut is tested again because CheckFlags does not run when the lock failed. If the
  // resource cannot be loaded either, the first error code stands.
  if (result != 0 && dwControlCode == LLD_CC_GET_SUPPORTED && pstrXMLOut) {
    // The description as stored answers even without a usable handle.
    if (CPLXBaseLLD::GetXMLfromResources(LLDModuleHandle(), pstrXMLOut, g_dwSupportedSettingsResource.load())) {
      result = 0;
    } else {
      log.ErrorLine(u"default GetSupportedSettings GetXMLfromResources(IDR_XML_SUPPORTED_SETTINGS) failed");
    }
  } else if (result == 0) {
    if (dwControlCode & LLD_CC_DEVICE) {
      // A close destroys the object and nulls pLLD, so neither the error text below nor the
      // release touches freed memory.
      if (dwControlCode == LLD_CC_CLOSE_SCANNER) {
        result = CloseDevice(&pLLD);
      } else {
        result = pLLD->DoControlCode(dwControlCode, strXMLIn, pstrXMLOut, pIn, stSizeIn, pOut, pstSizeOut);
      }
    } else {
      // Codes without the device bit run with no handle locked. A case added here must carry the
      // flag bit of each pointer it uses, since CheckFlags tests only those.
      switch (dwControlCode) {
        case LLD_CC_GET_SCANNERS:
          BuildDeviceListXML(pstrXMLOut);
          break;
        case LLD_CC_GET_NAMESPACES:
          GetNamespaceList(pstrXMLOut);
          break;
        case LLD_CC_OPEN_SCANNER:
          result = OpenScannerCode(strXMLIn, pstSizeOut, pOut, &pLLD);
          break;
        case LLD_CC_GET_SCHEMA:
          result = GetSchema(strXMLIn, pstrXMLOut);
          break;
        default:
          result = LLD_ERR_NOT_IMPLEMENTED;
          break;
      }
    }
  }
  *pstrError = GetLastError(result, pLLD);
  return result == 0;
}

BOOL DispatchRead(const void* pvDevHandle, BYTE* pbyBufferOut, std::size_t* pstActualSizeOut, BSTR* pstrMetaOut,
                  DWORD* pdwBoundary) {
  CLLDApiLog& log = ApiLog();
  CScannerLLD* pLLD = nullptr;
  const HandleRelease release(pLLD);
  DWORD result = 0;
  if (!pvDevHandle) {
    result = LLD_ERR_INVALID_HANDLE;
    log.ErrorLine(u"Read failed because pvDevHandle = NULL");
  } else if (!pbyBufferOut) {
    result = LLD_ERR_INVALID_PARAMETER;
    log.ErrorLine(u"Read failed because pbyBufferOut = NULL");
  } else if (!pstActualSizeOut) {
    result = LLD_ERR_INVALID_PARAMETER;
    log.ErrorLine(u"Read failed because pstActualSizeOut = NULL");
  } else if (*pstActualSizeOut == 0) {
    result = LLD_ERR_INVALID_PARAMETER;
    log.ErrorLine(u"Read failed because bufSize = 0");
  } else if (!pstrMetaOut) {
    log.ErrorLine(u"Read failed because pstrMetaOut = NULL");
    return 0;
  } else if (!pdwBoundary) {
    result = LLD_ERR_INVALID_PARAMETER;
    log.ErrorLine(u"Read failed because pdwBoundary = NULL");
  } else {
    result = LockScannerClass(pvDevHandle, &pLLD);
    if (result != 0) {
      log.ErrorLine(u"Read failed because pLLD = NULL");
    } else {
      result = pLLD->Read(pbyBufferOut, pstActualSizeOut, pstrMetaOut, pdwBoundary);
    }
  }
  // The pointer is tested again because an earlier check, such as a null handle, may have failed
  // before pstrMetaOut was looked at.
  if (result != 0 && pstrMetaOut) {
    *pstrMetaOut = GetLastError(result, pLLD);
    log.ErrorLine(u"Read failed with err = %d, error string = %s", static_cast<int>(result),
                  plat::bstrView(*pstrMetaOut));
  }
  return result == 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL Control(const void* pvDevHandle, DWORD dwControlCode,
                                                               BSTR strXMLIn, BSTR* pstrXMLOut, const void* pIn,
                                                               std::size_t stSizeIn, void* pOut,
                                                               std::size_t* pstSizeOut, BSTR* pstrError) {
  try {
    if (dwControlCode == LLD_CC_RESET_HARDWARE) {
      // Refused here: the scanner object's hardware reset is not reachable from outside.
      if (pstrError) *pstrError = GetLastError(LLD_ERR_NOT_IMPLEMENTED, nullptr);
      return 0;
    }
    return DispatchControl(pvDevHandle, dwControlCode, strXMLIn, pstrXMLOut, pIn, stSizeIn, pOut, pstSizeOut,
                           pstrError);
  } catch (...) {
    // Unwinding has already run HandleRelease, so the object is no longer held by this call and
    // the text is made without it.
    if (pstrError) *pstrError = GetLastError(LLD_ERR_FAILURE, nullptr);
    return 0;
  }
}

extern "C" __attribute__((visibility("default"))) BOOL Read(const void* pvDevHandle, BYTE* pbyBufferOut,
                                                            std::size_t* pstActualSizeOut, BSTR* pstrMetaOut,
                                                            DWORD* pdwBoundary) {
  try {
    // The trace is set up inside the try, so an exception thrown by the logging also becomes a
    // failed Read.
    CLLDApiLog& log = ApiLog();
    CFuncTraceHolder trace(BeginFuncTrace(log, u"Read"));
    if (CFuncTrace* detail = DetailTrace(log, trace))
      detail->Trace(
          u"pvDevHandle = 0x%X, pbyBufferOut = 0x%X, pstActualSizeOut = 0x%X, pstrMetaOut = 0x%X, "
          u"pdwBoundary = 0x%X",
          reinterpret_cast<std::uintptr_t>(pvDevHandle), reinterpret_cast<std::uintptr_t>(pbyBufferOut),
          reinterpret_cast<std::uintptr_t>(pstActualSizeOut), reinterpret_cast<std::uintptr_t>(pstrMetaOut),
          reinterpret_cast<std::uintptr_t>(pdwBoundary));
    CFuncTrace::AddParams(trace.get(), u"*pstActualSizeOut = %d", pstActualSizeOut, ParamU64,
                          u"*pstrMetaOut = \r\n%s\r\n", pstrMetaOut, ParamTextPtr, u"*pdwBoundary = %d", pdwBoundary,
                          ParamDword);
    return DispatchRead(pvDevHandle, pbyBufferOut, pstActualSizeOut, pstrMetaOut, pdwBoundary);
  } catch (...) {
    if (pstrMetaOut) *pstrMetaOut = GetLastError(LLD_ERR_FAILURE, nullptr);
    return 0;
  }
}

// The exports keep the signatures their callers bind them with.
static_assert(std::is_same_v<decltype(&Control), LLDControlFunction>);
static_assert(std::is_same_v<decltype(&Read), LLDReadFunction>);
