// The in-process module object as a source module of the capture pipeline: configure
// with the scan settings, produce one page per call with its metadata, the named buffers
// shared with the service, the module's own control operation, and the panel's path.
#include <link.h>

#include <cstdint>
#include <cstring>
#include <filesystem>

#include "common/FuncTrace.h"
#include "common/Utilities.h"
#include "inproc/MetaContent.h"
#include "inproc/PLXHALScannerInProc.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Variant.h"
#include "platform/os/fs/Paths.h"

using namespace plat::plx;

namespace {

// Turns pipeline calls into control codes and reads for the scanner service. Configure sends the
// scan settings through SendHALControl, keeps the callback and creates the metadata buffer;
// Produce clears that buffer's header, gives both buffer names to raw_Read, hands what the read
// left to the payload and then asks the callback about a cancel. Without an earlier Configure,
// m_spMetaBuffer and m_spCallback are empty and Produce only reads the page. CreateMMFile and
// ReleaseMMFile wrap a name in a small XML request and take the same control path.
constexpr ULONGLONG kMetaBufferSize = 0x100000;
constexpr LONG kBoundaryPageEnded = 3;
constexpr LONG kBoundaryJobEnded = 6;

// Text placed inside an XML element: markup characters as entities, so that a name
// cannot change the request's structure.
std::u16string EscapeXmlText(std::u16string_view text) {
  // One pass over the input, so the ampersands of inserted entities are not escaped again: a&b
  // grows from 3 units to 7. Surrogate halves match no case and pass through unchanged.
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u'&':
        out += u"&amp;";
        break;
      case u'<':
        out += u"&lt;";
        break;
      case u'>':
        out += u"&gt;";
        break;
      case u'"':
        out += u"&quot;";
        break;
      case u'\'':
        out += u"&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The description of a failure result, as the system's message table words the common ones.
std::u16string ErrorDescription(HRESULT hr) {
  // HRESULT is signed and failure codes have the top bit set, so the value is compared as a DWORD
  // against the unsigned labels.
  switch (static_cast<DWORD>(hr)) {
    case 0x80004001u:
      return u"Not implemented";
    case 0x80004005u:
      return u"Unspecified error";
    case 0x8000FFFFu:
      return u"Catastrophic failure";
    case 0x80070057u:
      return u"The parameter is incorrect.";
    case 0x8007000Eu:
      return u"Not enough memory resources are available to complete this operation.";
    case 0x80004004u:
      return u"Operation aborted";
    case 0x80070005u:
      return u"Access is denied.";
    case 0x80070002u:
      return u"The system cannot find the file specified.";
    case 0x80070050u:
      return u"The file exists.";
    default:
      // Eight hex digits and the terminator need 9 of the 16 bytes. 0x80010108 gives "Unknown
      // error 0x80010108".
      return u"Unknown error 0x" + plat::toUtf16([&] {
               char b[16];
               std::snprintf(b, sizeof b, "%08X", static_cast<unsigned>(hr));
               return std::string(b);
             }());
  }
}

}  // namespace

std::u16string GetDirectoryPart(const std::u16string& path) {
  // Keeps the separator, so a file name can be appended directly: in C:\A\x.dll the last separator
  // is at 4 and the first 5 characters are returned.
  const std::size_t last = path.find_last_of(u"\\/");
  return last == std::u16string::npos ? std::u16string() : path.substr(0, last + 1);
}

std::u16string LoadedModulePath(std::u16string_view fileName) {
  // The module's own file (by the instance handle it was given), when it is the one named:
  // right also when several copies of it are loaded from different folders.
  const std::u16string own = GetModuleInstancePath();
  // Only the file name is compared, without regard to case; a path with no separator is compared
  // whole. An own path above 1024 units falls through to the search among the loaded libraries.
  const std::size_t slash = own.find_last_of(u"\\/");
  if (!own.empty() && own.size() <= 1024 &&
      plat::iequals(std::u16string_view(own).substr(slash == std::u16string::npos ? 0 : slash + 1), fileName))
    return own;
  const std::filesystem::path found = plat::loadedModulePath(plat::toUtf8(fileName));
  if (found.empty() || found.string().size() > 1024) return {};
  return plat::fs::toWindowsPath(found);
}

// Runs raw_Control with outputs that live only here. hr and the outputs are declared before the
// trace, which is given their addresses, so they are destroyed after it.
HRESULT CPLXHALScannerInProc::SendHALControl(LONG lControlCode, const std::u16string* strXMLIn) {
  HRESULT hr = S_OK;
  CComBSTR xmlIn;
  if (strXMLIn) xmlIn = std::u16string_view(*strXMLIn);
  BSTR xmlOut = nullptr;
  plat::com::Variant bufIn, bufOut;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"SendHALControl"));
  if (CFuncTrace* detail = DetailTrace(*this, trace)) {
    CFuncTrace::SetReturnHR(
        detail, &hr, u"lControlCode = [0x%08X], strXMLIn=%s, pstrXMLOut=[0x%08X], pvBufIn=[0x%08X], pvBufOut=[0x%08X]",
        static_cast<DWORD>(lControlCode), strXMLIn ? strXMLIn->c_str() : u"NULL", AddressWord(&xmlOut),
        AddressWord(&bufIn), AddressWord(&bufOut));
    CFuncTrace::AddParams(detail, u"*pstrXMLOut=[0x%08X]", &xmlOut, ParamDword);
  }
  // An exception ends here as E_UNEXPECTED (0x8000FFFF, logged as "Catastrophic failure"), so
  // callers only have a result code to check.
  try {
    hr = raw_Control(lControlCode, xmlIn.m_str, &xmlOut, &bufIn, &bufOut);
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  // Reached for failures that raw_Control returned as well as for exceptions.
  if (FAILED(hr))
    ErrorLine(u"SendHALControl Exception caught. Error = 0x%08X, Description: %s", static_cast<DWORD>(hr),
              ErrorDescription(hr));
  // The answer string belongs to this method, as its callers have no output for it; its text is
  // logged before it is freed.
  if (xmlOut) {
    WarnLine(u"SendHALControl losing orphaned XML output: %s", xmlOut);
    plat::bstrFree(xmlOut);
    // The detail trace was given this variable's address, so it must not go on holding a freed
    // string.
    xmlOut = nullptr;
  }
  return hr;
}

// The callback is taken before the arguments are checked, so a call refused with E_INVALIDARG has
// already replaced it. A failure in the settings does not stop the buffer from being created.
HRESULT CPLXHALScannerInProc::Configure(IUnknown* /*host*/, IUnknown* modPrecursor, IUnknown* /*modSuccessor*/,
                                        IUnknown* callback, BSTR strSettings) {
  HRESULT hr = S_OK;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"Configure"));
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    CFuncTrace::SetReturnHR(detail, &hr, u"modPrecursor = 0x%08X, strSettings = 0x%08X", AddressWord(modPrecursor),
                            AddressWord(strSettings));
  // The same pointer is not queried again. A null callback, or one without the interface, leaves
  // none, and Produce then skips its cancel question.
  if (callback != static_cast<IUnknown*>(m_spCallback.get())) {
    plat::com::ComPtr<IPLXModuleCallback> next;
    if (callback && FAILED(callback->QueryInterface(IID_IPLXModuleCallback, next.putVoid()))) next = nullptr;
    m_spCallback = std::move(next);
  }
  if (modPrecursor) {
    ErrorLine(u"Source module with a Precursor is not a valid configuration");
    return hr = E_INVALIDARG;
  }
  if (!strSettings) {
    ErrorLine(u"No configuration information provided");
    return hr = E_INVALIDARG;
  }
  const std::u16string settings(plat::bstrView(strSettings));
  const HRESULT settingsResult = SendHALControl(PLXHAL_CC_SET_CURRENT, &settings);
  // Compared with S_OK and not with FAILED, so a success code such as S_FALSE counts as a failure
  // too and is returned below.
  if (settingsResult != S_OK) ErrorLine(u"Failed setting current HAL Configuration");

  HRESULT bufferResult = S_OK;
  // A buffer from an earlier Configure is kept. The member is set only after Allocate succeeds, so
  // a failed attempt leaves it empty and the next Configure tries again.
  if (!m_spMetaBuffer) {
    plat::com::ComPtr<IVBuffer> buffer;
    bufferResult =
        plat::com::createInstance(CLSID_VBuffer, nullptr, plat::com::CLSCTX_ALL, IID_IVBuffer, buffer.putVoid());
    if (FAILED(bufferResult) || !buffer) {
      ErrorLine(u"Problem creating Meta Data Buffer");
      // A success code without an object must not reach the caller as success.
      if (SUCCEEDED(bufferResult)) bufferResult = E_NOINTERFACE;
    } else {
      CComBSTR prefix(u"Meta");
      bufferResult = buffer->Allocate(kMetaBufferSize, prefix.m_str);
      if (FAILED(bufferResult)) {
        ErrorLine(u"Problem allocating buffer");
      } else {
        m_spMetaBuffer = std::move(buffer);
      }
    }
  }
  // The settings' result takes precedence; the buffer's failure is returned only when the settings
  // were accepted.
  return hr = settingsResult != S_OK ? settingsResult : bufferResult;
}

// Needs m_spMetaBuffer to be set. A failing Unmap counts as a failure to clear, and Produce then
// reads without the buffer.
HRESULT CPLXHALScannerInProc::ClearMetadataHeader() {
  void* p = nullptr;
  HRESULT hr = m_spMetaBuffer->Map(0, sizeof(MetaBufferHeader), &p);
  if (FAILED(hr)) return hr;
  std::memset(p, 0, sizeof(MetaBufferHeader));
  return m_spMetaBuffer->Unmap(p);
}

// Needs m_spMetaBuffer to be set. After a successful Map there is no return before Unmap, so each
// failing payload call still releases the view.
HRESULT CPLXHALScannerInProc::HandOnMetadata(IRasterBlocks* blocks, IRasterBlockDescriptor* descriptor) {
  ULONGLONG size = 0;
  HRESULT hr = m_spMetaBuffer->get_Size(&size);
  if (FAILED(hr)) return hr;
  void* p = nullptr;
  hr = m_spMetaBuffer->Map(0, size, &p);
  if (FAILED(hr)) return hr;
  MetaContent content;
  // An invalid header is logged but leaves hr a success, so the page itself is not lost over its
  // metadata.
  if (!ReadMetaContent(static_cast<const BYTE*>(p), size, content)) {
    ErrorLine(u"Meta Data Buffer header is invalid; no meta data handed to the payload");
  } else if (content.written) {
    // The descriptor is optional: a payload without it gets no text but still gets the extra data.
    // A failure to set the text skips the extra data.
    if (descriptor) {
      CComBSTR text(content.text);
      hr = descriptor->put_MetadataText(text.m_str);
    }
    if (SUCCEEDED(hr) && content.dataLength != 0) {
      switch (content.dataKind) {
        case 0:
          hr = blocks->SetExtraData1(content.data, content.dataLength);
          break;
        case 1:
          hr = blocks->SetExtraData2(content.data, content.dataLength);
          break;
        case 2: {
          // Kind 2 fills both slots from one block, and an odd byte goes to the second: 101 bytes
          // become 50 and 51.
          const std::uint64_t first = content.dataLength / 2;
          hr = blocks->SetExtraData1(content.data, first);
          if (SUCCEEDED(hr)) hr = blocks->SetExtraData2(content.data + first, content.dataLength - first);
          break;
        }
        // Data of another kind is dropped without an error.
        default:
          break;
      }
    }
  }
  const HRESULT unmapped = m_spMetaBuffer->Unmap(p);
  // The first failure wins; the Unmap result counts only when the payload took everything.
  return FAILED(hr) ? hr : unmapped;
}

// Returns the read's result unless a later step fails or the host cancels, which replace it.
HRESULT CPLXHALScannerInProc::Produce(IUnknown* plData) {
  HRESULT hr = S_OK;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"Produce"));
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    CFuncTrace::SetReturnHR(detail, &hr, u"plData = 0x%08X", AddressWord(plData));
  plat::com::ComPtr<IRasterBlocks> blocks;
  plat::com::ComPtr<IRasterBlockDescriptor> descriptor;
  // A null plData leaves blocks empty and is refused by the same check as an object without
  // IRasterBlocks.
  if (plData) {
    if (FAILED(plData->QueryInterface(IID_IRasterBlocks, blocks.putVoid()))) blocks = nullptr;
    if (FAILED(plData->QueryInterface(IID_IRasterBlockDescriptor, descriptor.putVoid()))) descriptor = nullptr;
  }
  if (!blocks) {
    ErrorLine(u"The Payload is invalid");
    return hr = E_INVALIDARG;
  }
  plat::com::ComPtr<IVBuffer> payloadBuffer;
  if (FAILED(blocks->GetVBuffer(IID_IVBuffer, payloadBuffer.putVoid())) || !payloadBuffer) {
    ErrorLine(u"The Payload contains an invalid virtual buffer");
    return hr = E_INVALIDARG;
  }
  CComBSTR rasterName;
  if (FAILED(payloadBuffer->get_Name(&rasterName))) rasterName.Empty();
  // This name goes to the read when there is no metadata buffer, its header could not be cleared
  // or it has no name; metaUsed then stays false and nothing is handed on.
  CComBSTR metaName(u"None");
  bool metaUsed = false;
  if (m_spMetaBuffer) {
    // A read that writes no metadata must not hand on the metadata of an earlier one:
    // the header is cleared first. When that fails, the page is still read (the read's
    // result stays Produce's result), but without the metadata buffer.
    const HRESULT cleared = ClearMetadataHeader();
    if (FAILED(cleared)) {
      ErrorLine(u"Couldn't clear the Meta Data Buffer header. Error = 0x%08X", static_cast<DWORD>(cleared));
    } else {
      CComBSTR name;
      if (SUCCEEDED(m_spMetaBuffer->get_Name(&name)) && name.m_str) {
        metaName = std::move(name);
        metaUsed = true;
      }
    }
  }

  // A failed read does not return at once: metadata already written is still handed on and the
  // host's cancel is still honoured.
  hr = raw_Read(rasterName.m_str, metaName.m_str, kBoundaryPageEnded);

  if (metaUsed) {
    const HRESULT handed = HandOnMetadata(blocks.get(), descriptor.get());
    if (FAILED(handed)) return hr = handed;
  }
  if (m_spCallback) {
    VARIANT_BOOL cancel = VARIANT_FALSE;
    const HRESULT asked = m_spCallback->get_CancelWanted(&cancel);
    if (FAILED(asked)) return hr = asked;
    if (cancel != VARIANT_FALSE) {
      // The result is ignored, so the payload is committed as job ended and E_ABORT returned even
      // when the service refuses the cancel.
      SendHALControl(PLXHAL_CC_CANCEL_OPERATION, nullptr);
      const HRESULT committed = blocks->Commit(kBoundaryJobEnded);
      if (FAILED(committed)) return hr = committed;
      return hr = E_ABORT;
    }
  }
  return hr;
}

// Asks for a named buffer by control code. The size goes out as decimal text without a range
// check, so 4096 is sent as "4096" and a negative value keeps its sign.
HRESULT CPLXHALScannerInProc::CreateMMFile(BSTR strName, LONG lReqSize) {
  HRESULT hr = S_OK;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CreateMMFile"));
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    CFuncTrace::SetReturnHR(detail, &hr, u"strName = %s, lReqSize = %d", strName ? strName : u"NULL",
                            static_cast<int>(lReqSize));
  const std::u16string xml = u"<Parameters><MMFName>" + EscapeXmlText(plat::bstrView(strName)) +
                             u"</MMFName><ReqSize>" + plat::toUtf16(std::to_string(lReqSize)) +
                             u"</ReqSize></Parameters>";
  return hr = SendHALControl(PLXHAL_CC_ALLOCATEVBUFF, &xml);
}

HRESULT CPLXHALScannerInProc::ReleaseMMFile(BSTR strName) {
  HRESULT hr = S_OK;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"ReleaseMMFile"));
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    CFuncTrace::SetReturnHR(detail, &hr, u"strName = %s", strName ? strName : u"NULL");
  // The name is escaped as in CreateMMFile, so both requests carry the same text for the same
  // buffer.
  const std::u16string xml =
      u"<Parameters><MMFName>" + EscapeXmlText(plat::bstrView(strName)) + u"</MMFName></Parameters>";
  return hr = SendHALControl(PLXHAL_CC_RELEASEVBUFF, &xml);
}

// Joins this module's folder and the panel's file name without checking that the panel exists. The
// caller owns the returned string.
HRESULT CPLXHALScannerInProc::raw_DLLPath(BSTR* strDLLPath) {
  HRESULT hr = S_OK;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"raw_DLLPath"));
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    CFuncTrace::SetReturnHR(detail, &hr, u"strDLLPath = 0x%08X", AddressWord(strDLLPath));
  if (!strDLLPath) return hr = E_FAIL;
  const std::u16string self = LoadedModulePath(m_strModuleName);
  if (self.empty()) return hr = S_OK;  // the path is not known: nothing written
  BSTR path = plat::bstrAlloc(GetDirectoryPart(self) + m_strPanelName);
  if (!path) return hr = E_OUTOFMEMORY;
  *strDLLPath = path;
  return hr;
}
