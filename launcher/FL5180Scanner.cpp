// CFL5180_Scanner: the built-in description and the hardware interface's answers.
#include "launcher/FL5180Scanner.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "common/ClassIds.h"
#include "launcher/Presentation.h"
#include "launcher/TP4HALModule.h"
#include "launcher/TWAINwrap.h"
#include "platform/os/com/TaskMemory.h"

namespace {

constexpr char16_t kFriendlyName[] = u"Orbek Feedlark 5180";
constexpr char16_t kCapabilities[] =
    u"DUPLEX,MOIRE,INVERT,MULTITWAIN,CUSTOMDSDATA,DOUBLEFD,CHANNELID,MULTISCANNER,FLIPBACKSIDE";
constexpr char16_t kResolutions[] = u"100,150,200,300,400,500,600";
constexpr char16_t kShortName[] = u"FL 5180";

// A fresh copy of text for the caller, null for null; E_OUTOFMEMORY when it cannot be made.
HRESULT CopyOut(BSTR text, BSTR* out) {
  // The out pointer is tested first, so even a null text with a null out pointer gives E_POINTER.
  if (!out) return E_POINTER;
  if (!text) {
    *out = nullptr;
    return S_OK;
  }
  // Copying by stored byte length rather than up to a terminator keeps embedded null characters.
  // On failure *out is not written.
  BSTR copy = plat::bstrAllocByteLen(reinterpret_cast<const char*>(text), plat::bstrByteLen(text));
  if (!copy) return E_OUTOFMEMORY;
  *out = copy;
  return S_OK;
}

HRESULT CopyOut(std::u16string_view text, BSTR* out) {
  if (!out) return E_POINTER;
  // The allocator counts bytes, not characters: the 7 characters of "FL 5180" are passed as 14
  // bytes.
  BSTR copy = plat::bstrAllocByteLen(reinterpret_cast<const char*>(text.data()),
                                     static_cast<unsigned>(text.size() * sizeof(char16_t)));
  if (!copy) return E_OUTOFMEMORY;
  *out = copy;
  return S_OK;
}

}  // namespace

_TPSCANINFO FL5180DefaultScanInfo() {
  // Value-initialisation zeroes the fields that are not set below.
  _TPSCANINFO i{};
  i.Flatbed = 1;
  i.Sheetfed = 0;
  i.ADF = 2;
  i.OpticalXResolution = 600;
  i.OpticalYResolution = 600;
  i.MaxBitDepthPerPixel = 16;
  i.BedWidth = 8500;
  i.BedHeight = 14000;
  i.ADFBedWidth = 8500;
  i.ADFBedHeight = 36000;
  i.ADFMaxPages = 50;
  i.SupportedDataTypes = TPSCANMODE_BITONAL | TPSCANMODE_GREY | TPSCANMODE_COLOR | TPSCANMODE_BLACK_BG |
                         TPSCANMODE_SUPPORT_MULTISCANNER | TPSCANMODE_SUPPORT_PLX_TWAIN |
                         TPSCANMODE_SUPPORT_PLX_MANUALFEED;
  // The image fields describe one default page and must agree with each other: 1700 pixels at 1
  // bit each need 212.5 bytes, rounded up to 213 per line, and at a resolution of 200 the 1700 by
  // 2200 pixels are 8.5 by 11 inches. A change to the resolution or depth has to be carried
  // through to the widths, the line count and Window.
  i.WidthPixels = 1700;
  i.WidthBytes = 213;
  i.Lines = 2200;
  i.DataType = 1;
  i.PixelBits = 1;
  i.Intensity = 50;
  i.Contrast = 50;
  i.Threshold = 50;
  i.Xresolution = 200;
  i.Yresolution = 200;
  i.RedGamma = 185;
  i.GreenGamma = 185;
  i.BlueGamma = 185;
  i.Window = {0, 0, 1700, 2200};
  i.ScanHardware = TPSCANHRDW_FLATBED;
  i.RawPixelOrder = 1;
  i.bNeedDataAlignment = 1;
  i.MaxBufferSize = 64000;
  return i;
}

CFL5180_Scanner::CFL5180_Scanner(IUnknown* outer) : Aggregatable(outer) {
  // Held for the whole life of the object and released in the destructor, so the module's lock
  // count covers each live scanner.
  TP4HALModule().Lock();
  m_scanInfo = FL5180DefaultScanInfo();
  m_strBaseFriendlyName = kFriendlyName;
  m_bstrFriendlyName = kFriendlyName;
  m_bstrCapabilities = kCapabilities;
  m_strHardwareId = u"USB\\VID_3E8B&PID_5A17";
  m_strShortModelName = u"FL5180";
  m_lMinWidth = 550;
  m_lMinHeight = 550;
  ApplyDisableButtons();
}

CFL5180_Scanner::~CFL5180_Scanner() {
  // The wrapper goes first: it closes and unloads the data source.
  m_pWrap.reset();
  // Unlocking comes last because the wrapper's teardown still needs the module. Left to automatic
  // member destruction, the wrapper would go only after this body, and so after the unlock.
  TP4HALModule().Unlock();
}

IUnknown* CFL5180_Scanner::findInterface(REFIID iid) {
  // The cast picks the IHardwareInterface part of the object, whose address can differ from this;
  // other ids get null.
  return iid == IID_IHardwareInterface ? static_cast<IHardwareInterface*>(this) : nullptr;
}

_TPSTATUS CFL5180_Scanner::Initialize(_TPSCANINFO* info) {
  // The wrapper is made on the first call and kept for later ones, so initialising again reuses
  // it. It must exist before the base class's Initialize runs, and a failed allocation is reported
  // as a status instead of an exception.
  if (!m_pWrap) {
    m_pWrap.reset(new (std::nothrow) CTWAINwrapOver());
    if (!m_pWrap) return TPHARDWARE_STATUS_OUT_OF_MEMORY;
  }
  return CTP4PLXHAL::Initialize(info);
}

// Returns without touching the out parameter, so the caller must check the result before reading
// it.
HRESULT CFL5180_Scanner::get_HasISISSupport(LONG*) { return E_NOTIMPL; }

HRESULT CFL5180_Scanner::get_FriendlyName(BSTR* pVal) { return CopyOut(m_bstrFriendlyName.m_str, pVal); }

HRESULT CFL5180_Scanner::get_ISISDriverName(BSTR*) { return E_NOTIMPL; }

HRESULT CFL5180_Scanner::IsInstalled(LONG* Status) { return CTP4PLXHAL::IsInstalled(Status); }

HRESULT CFL5180_Scanner::get_EventCount(short* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = 99;
  return S_OK;
}

HRESULT CFL5180_Scanner::get_EventNames(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  // The result reads "DUPLEX:SIMPLEX:F01,F02,...,F99". The upper bound of the loop has to match
  // the 99 that get_EventCount reports.
  std::u16string names = u"DUPLEX:SIMPLEX:";
  for (int n = 1; n <= 99; ++n) {
    // The longest piece, ",F99", takes 5 bytes with its terminator.
    char name[8];
    std::snprintf(name, sizeof name, "%sF%02d", n == 1 ? "" : ",", n);
    // The pieces are plain ASCII, so widening each char gives the right UTF-16 unit.
    for (const char* c = name; *c; ++c) names += static_cast<char16_t>(*c);
  }
  return CopyOut(names, pVal);
}

HRESULT CFL5180_Scanner::get_SupportedResolutions(BSTR* pVal) { return CopyOut(kResolutions, pVal); }

HRESULT CFL5180_Scanner::GetPresentation(ULONG index, IPicture** picon) {
  // The valid indexes are 0 and 1 for the button icons and 2 for the device icon. ULONG is
  // unsigned, so this one test covers the whole range.
  if (index > 2) return E_INVALIDARG;
  if (!picon) return E_POINTER;
  *picon = nullptr;
  const PixelImage image = index == 2 ? LoadDeviceIcon(48) : ButtonIcon(LoadButtonBitmap(), index);
  // An image without pixels counts as a failed load; *picon is already null by then, so the caller
  // is not left with a stale pointer.
  if (image.pixels.empty()) return E_FAIL;
  return plat::com::createPicture(PICTYPE_ICON, image.width, image.height, image.pixels, IID_IPicture,
                                  reinterpret_cast<void**>(picon));
}

HRESULT CFL5180_Scanner::GetInterface(GUID* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = CLSID_FL5180_Scanner;
  return S_OK;
}

HRESULT CFL5180_Scanner::GetDefaults(_TPSCANINFO** pVal) {
  if (!pVal) return E_POINTER;
  // The copy comes from the COM task allocator because it passes to the caller, who frees it with
  // the matching task memory call. It is a snapshot: later changes to m_scanInfo do not show in
  // it.
  auto* copy = static_cast<_TPSCANINFO*>(plat::com::coTaskMemAlloc(sizeof(_TPSCANINFO)));
  if (!copy) return E_OUTOFMEMORY;
  std::memcpy(copy, &m_scanInfo, sizeof(_TPSCANINFO));
  *pVal = copy;
  return S_OK;
}

HRESULT CFL5180_Scanner::ScanCommand(_TPSCANCOMMAND cmd, _TPSCANINFO* pinfo, _TPSTATUS* Status) {
  return CTP4PLXHAL::ScanCommand(cmd, pinfo, Status);
}

HRESULT CFL5180_Scanner::Scan(_TPSCANCOMMAND cmd, _TPSCANINFO* pinfo, LONG size, BYTE* pBuf, LONG* written) {
  return CTP4PLXHAL::Scan(cmd, pinfo, size, pBuf, written);
}

HRESULT CFL5180_Scanner::GetLastError(LONG* error, BSTR* errormsg) {
  if (!error || !errormsg) return E_POINTER;
  // The text is copied into a local first, so a failed allocation leaves both outputs unwritten
  // and the caller never gets an error code without its message.
  BSTR text = nullptr;
  const HRESULT hr = CopyOut(m_bstrErrorText.m_str, &text);
  if (FAILED(hr)) return hr;
  *error = static_cast<LONG>(m_lastStatus);
  *errormsg = text;
  return S_OK;
}

HRESULT CFL5180_Scanner::get_HasMFButton(LONG* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = 1;
  return S_OK;
}

// Answers from the member that the constructor fills, not from the constant, so a later change to
// the member would show here.
HRESULT CFL5180_Scanner::get_SupportedImageCaps(BSTR* pVal) { return CopyOut(m_bstrCapabilities.m_str, pVal); }

HRESULT CFL5180_Scanner::get_ShortName(BSTR* pVal) { return CopyOut(kShortName, pVal); }

HRESULT CFL5180_Scanner::GetDevicePoperties(GUID* guid) { return GetInterface(guid); }

// Builds the factory through which scanners are created. Its lambda makes a new scanner on each
// call and passes outer to the constructor, which is what lets the scanner be part of an
// aggregate.
IClassFactory* CreateFL5180ClassObject() {
  const auto create = [](IUnknown* outer, REFIID iid, void** object) -> HRESULT {
    return plat::com::queryNewAggregatable(new (std::nothrow) CFL5180_Scanner(outer), iid, object);
  };
  // Gives the factory the same module lock that the scanners take, so both are counted in one
  // place.
  const plat::com::ModuleLock moduleLock{[] { TP4HALModule().Lock(); }, [] { TP4HALModule().Unlock(); }, false};
  // The result is null when memory runs out, so the caller has to check it.
  return new (std::nothrow) plat::com::ClassObject(create, plat::com::Aggregation::Allowed, moduleLock);
}
