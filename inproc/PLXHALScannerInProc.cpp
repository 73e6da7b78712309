// The in-process module object's service side: lock and unlock under the lock guard,
// reads and control codes forwarded to the connected service, the scanner list and the
// connect code answered here.
#include "inproc/PLXHALScannerInProc.h"

#include <cstdint>

#include "common/FuncTrace.h"
#include "common/LogInterface.h"
#include "common/MSXML6StoreSTL.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Guid.h"
#include "platform/os/base/Process.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Variant.h"

namespace {

// Narrows the view from both ends and copies only what remains; text made of blanks alone gives an
// empty string. Blanks inside the text stay.
std::u16string TrimBlanks(std::u16string_view text) {
  const auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::u16string(text);
}

// The scanner list's separator between its elements.
const std::u16string kListGap(31, u' ');

}  // namespace

// The array reference accepts exactly ten identities, matching the fixed loops here and in
// GetScannerList. The log object is set before the trace starts, since the trace is given this
// object to work with.
CPLXHALScannerInProc::CPLXHALScannerInProc(std::u16string model, const std::u16string (&classIds)[10],
                                           std::u16string moduleName, std::u16string panelName)
    : m_strModel(std::move(model)), m_strModuleName(std::move(moduleName)), m_strPanelName(std::move(panelName)) {
  SetLogObject2(GetModuleLogHolder());
  for (int i = 0; i < 10; ++i) m_strClassIds[i] = classIds[i];
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"ctor<FL5180IP>"));
}

CPLXHALScannerInProc::~CPLXHALScannerInProc() {
  InfoLine(u"~ctor(FL5180IP)");
  // The service learns of the loss of its client by itself: no unlock or disconnect.
}

// Hands out a counted reference taken under the guard. Callers then use the service with the guard
// released, and their reference keeps it alive for the whole call. Null until Connect has stored a
// service.
plat::com::ComPtr<IPLXHAL> CPLXHALScannerInProc::Service() {
  std::lock_guard guard(m_serviceGuard);
  return m_spService;
}

// Runs one service call and turns an exception into E_UNEXPECTED, so none reaches the COM caller.
// Returned failures and exceptions are logged with the same line; the result is otherwise passed
// on unchanged.
template <class Call>
HRESULT CPLXHALScannerInProc::CallService(const char16_t* caller, const char16_t* method, Call&& call) {
  HRESULT hr;
  try {
    hr = call();
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  if (FAILED(hr))
    ErrorLine(u"CPLXHALScannerInProc::%s HAL Service threw exception 0x%08X on %s", caller, static_cast<DWORD>(hr),
              method);
  return hr;
}

HRESULT CPLXHALScannerInProc::raw_LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) {
  InfoLine(u"LockScanner Entered");
  DataLine(u"LockScanner Params: PID = 0x%08X, DWORD dwTimeout = %d", static_cast<DWORD>(lPID), dwTimeout);
  // The null test must come first, as the exit line below reads *lpStatus.
  if (lPID == 0 || !lpStatus) return E_INVALIDARG;
  HRESULT hr = E_NOTIMPL;
  {
    // The guard is held through the service call, so lock and unlock requests go to the service
    // one at a time; an unlock waits until a pending lock has returned.
    plat::CriticalSectionGuard guard(m_lockGuard);
    if (const plat::com::ComPtr<IPLXHAL> service = Service()) {
      *lpStatus = 0;
      m_bLocked = true;
      hr = CallService(u"raw_LockScanner", u"LockScanner",
                       [&] { return service->LockScanner(lPID, lpStatus, dwTimeout); });
    }
  }
  InfoLine(u"LockScanner Exit. [0x%08X]", static_cast<DWORD>(*lpStatus));
  return hr;
}

// Counterpart of raw_LockScanner under the same guard. Without a lock taken through this object it
// answers E_FAIL and the service is not called.
HRESULT CPLXHALScannerInProc::raw_UnlockScanner(LONG* lpStatus) {
  InfoLine(u"UnlockScanner Entered");
  if (!lpStatus) return E_INVALIDARG;
  HRESULT hr = E_NOTIMPL;
  {
    plat::CriticalSectionGuard guard(m_lockGuard);
    const plat::com::ComPtr<IPLXHAL> service = Service();
    if (!m_bLocked) {
      hr = E_FAIL;
    } else if (service) {
      m_bLocked = false;
      *lpStatus = 0;
      hr = CallService(u"raw_UnlockScanner", u"UnlockScanner", [&] { return service->UnlockScanner(lpStatus); });
    }
  }
  InfoLine(u"UnlockScanner Exit. [0x%08X]", static_cast<DWORD>(*lpStatus));
  return hr;
}

// Refusals come in a fixed order: no lock, then a session boundary outside 1 to 6, then no
// service. The service thus sees only calls that pass all three.
HRESULT CPLXHALScannerInProc::raw_Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) {
  HRESULT hr = S_OK;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"raw_Read"));
  // The trace is given the address of hr, not its value. Hence each return below assigns hr first,
  // and hr is declared before the trace so that it outlives it.
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    CFuncTrace::SetReturnHR(detail, &hr, u"strMMRasterName = %s, strMMMetaData = %s, lSessionBoundary = 0x%08X",
                            strMMRasterName ? strMMRasterName : u"(null)", strMMMetaData ? strMMMetaData : u"(null)",
                            static_cast<DWORD>(lSessionBoundary));
  if (!m_bLocked) return hr = PLXHAL_E_LOCK_REQUIRED;
  if (lSessionBoundary < 1 || lSessionBoundary > 6) return hr = PLXHAL_E_SESSION_LEVEL;
  const plat::com::ComPtr<IPLXHAL> service = Service();
  if (!service) return hr = E_UNEXPECTED;
  return hr = CallService(u"raw_Read", u"Read",
                          [&] { return service->Read(strMMRasterName, strMMMetaData, lSessionBoundary); });
}

HRESULT CPLXHALScannerInProc::raw_Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                          VARIANT* pvBufOut) {
  HRESULT hr = S_OK;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"raw_Control"));
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    CFuncTrace::SetReturnHR(detail, &hr,
                            u"lCC = 0x%08X, strXMLIn = \"%s\", strXMLOut = 0x%08X, pvBufIn = 0x%08X, pvBufOut = 0x%08X",
                            static_cast<DWORD>(lCC), strXMLIn ? strXMLIn : u"(null)", AddressWord(strXMLOut),
                            AddressWord(pvBufIn), AddressWord(pvBufOut));
  // All three pointers are required for every code, even for those that do not use the buffers.
  if (!strXMLOut || !pvBufIn || !pvBufOut) {
    ErrorLine(u"NULL argument error");
    return hr = E_FAIL;
  }
  const DWORD code = static_cast<DWORD>(lCC);
  const auto forward = [&](IPLXHAL* service) {
    return CallService(u"raw_Control", u"Control",
                       [&] { return service->Control(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut); });
  };
  // Bit 31 marks codes that bypass the standard handling, and bit 30 beside it refuses them:
  // 0x80000012 goes to the service as it is, 0xC0000012 gives E_NOTIMPL.
  if (code & 0x80000000u) {
    if (code & 0x40000000u) return hr = E_NOTIMPL;
    const plat::com::ComPtr<IPLXHAL> service = Service();
    if (!service) {
      ErrorLine(u"No HAL Service opened");
      return hr = E_FAIL;
    }
    return hr = forward(service.get());
  }
  // A standard code packs three fields: 0x01000205 is operation 0x05, value 0x0002 and flags 0x01.
  // Only the operation chooses the path here; the service receives the whole lCC.
  const DWORD operation = code & 0xFF;
  InfoLine(u"STANDARD CONTROL CODE: CC = 0x%02X, Flags = 0x%02X, Value = 0x%04X", operation, code >> 24,
           (code >> 8) & 0xFFFF);
  if (operation > 34) return hr = E_NOTIMPL;
  // These two are answered before the service is looked up, because they must work while none is
  // connected: the list supplies the identities, and Connect creates the service.
  if (operation == PLXHAL_CC_GET_SCANNERS) return hr = GetScannerList(strXMLOut);
  if (operation == PLXHAL_CC_CONNECT) return hr = Connect(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
  const plat::com::ComPtr<IPLXHAL> service = Service();
  if (!service) return hr = E_NOTIMPL;
  return hr = forward(service.get());
}

// Builds the list from the stored model and identities, without the service. The caller receives a
// newly allocated BSTR; if the allocation fails, *strXMLOut is left untouched.
HRESULT CPLXHALScannerInProc::GetScannerList(BSTR* strXMLOut) {
  std::u16string list = u"<HALIDList ScannerModel=\"" + m_strModel + u"\">";
  for (int i = 0; i < 10; ++i) {
    // Each identity in exactly one pair of braces, however it was given.
    std::u16string id = m_strClassIds[i];
    // Strips one outer pair, since the line below adds its own: both {X} and X come out as {X}.
    // The ID is a single digit, which holds only while there are at most ten entries.
    if (id.size() >= 2 && id.front() == u'{' && id.back() == u'}') id = id.substr(1, id.size() - 2);
    list += kListGap + u"<HALGUID ID=\"" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u"\">{" + id +
            u"}</HALGUID>";
  }
  list += kListGap + u"</HALIDList>";
  BSTR answer = plat::bstrAlloc(list);
  if (!answer) return E_OUTOFMEMORY;
  *strXMLOut = answer;
  return S_OK;
}

// Takes the CLSID from the root node's text, creates the service if there is none yet, tells it
// this process's identifier, then forwards the connect code. Once a service is stored, later calls
// still need a valid CLSID but keep using that service, whichever CLSID they name.
HRESULT CPLXHALScannerInProc::Connect(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) {
  const std::u16string xml(plat::bstrView(strXMLIn));
  MSXML6StoreSTL store;
  if (!store.ParseXML(xml.c_str())) {
    ErrorLine(u"Couldn't create an IXMLObj");
    return E_FAIL;
  }
  if (!store.SeekRootNode()) {
    ErrorLine(u"Couldn't seek to XML root");
    return E_FAIL;
  }
  std::u16string text;
  GUID clsid{};
  // Trimmed before parsing, so line breaks and indentation around the CLSID in the XML do no harm.
  if (!store.GetNodeText(&text) || !plat::parseGuid(TrimBlanks(text), clsid)) {
    ErrorLine(u"Couldn't parse a CLSID from XML");
    return E_FAIL;
  }
  text = TrimBlanks(text);

  plat::com::ComPtr<IPLXHAL> service;
  {
    // One connect at a time from the check to the stored service, so that a second
    // connect finds the service and forwards only the connect code.
    std::lock_guard connecting(m_connectGuard);
    service = Service();
    if (!service) {
      // Only a local server is asked for, so the service runs in a process of its own.
      HRESULT hr =
          plat::com::createInstance(clsid, nullptr, plat::com::CLSCTX_LOCAL_SERVER, IID_IPLXHAL, service.putVoid());
      if (FAILED(hr) || !service) {
        ErrorLine(u"Couldn't CoCreate a \"%s\"", text);
        return FAILED(hr) ? hr : E_NOINTERFACE;
      }
      {
        // Held just for the assignment, so Service() callers do not wait while the server starts.
        // The order is m_connectGuard, then m_serviceGuard; taking them the other way round
        // elsewhere could deadlock.
        std::lock_guard guard(m_serviceGuard);
        m_spService = service;
      }
      // This answer is separate from the caller's strXMLOut and is freed here whether the call
      // succeeds, fails or throws.
      BSTR out = nullptr;
      plat::com::Variant processId;
      processId.vt = VT_UI4;
      processId.ulVal = plat::currentProcessId();
      plat::com::Variant empty;
      try {
        hr = service->Control(PLXHAL_CC_SET_PROCESS_ID, nullptr, &out, &processId, &empty);
      } catch (...) {
        hr = E_UNEXPECTED;
      }
      plat::bstrFree(out);
      if (hr != S_OK) {
        ErrorLine(u"Couldn't CoCreate a \"%s\"", text);
        return hr;
      }
    }
  }
  InfoLine(u"HAL Service Opened - \"%s\"", text);
  // Sent after m_connectGuard is released, for first and later connects alike, so a slow answer
  // does not hold up another connect.
  return CallService(u"raw_Control", u"Control",
                     [&] { return service->Control(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut); });
}
