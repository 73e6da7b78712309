// A client's requests for named buffers and raster blocks, as the service's session
// object takes them through its control operation: the input's first byte picks the
// request (open or release a named buffer, allocate or release raster blocks), the rest
// is its XML text. The process holds a buffer of its own under a fixed name, so requests
// that name it get past the owner check; whatever a request opened is released again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/FuzzInput.h"
#include "hal/PLXHALScanner.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/com/Variant.h"
#include "platform/os/kernelobjects/FileMapping.h"
#include "platform/plx/memmgr/MemoryManagerObjects.h"
#include "platform/plx/plxhal/PLXHAL.h"
#include "testsupport/MachineRoot.h"

namespace {

constexpr char16_t kPath[] = u"\\\\?\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&2#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
constexpr char16_t kOwnBuffer[] = u"Global\\FuzzClientBuffer";

testsupport::TempMachineRoot* g_root = nullptr;
plat::FileMapping* g_ownBuffer = nullptr;
CPLXHALScanner* g_session = nullptr;

HRESULT Control(LONG code, const std::u16string& text) {
  CComBSTR xmlIn(text);
  BSTR xmlOut = nullptr;
  plat::com::Variant bufIn;
  plat::com::Variant bufOut;
  const HRESULT hr = g_session->raw_Control(code, xmlIn.m_str, &xmlOut, &bufIn, &bufOut);
  plat::bstrFree(xmlOut);
  return hr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = new testsupport::TempMachineRoot();
  std::atexit([] { delete g_root; });  // the machine root goes with the run
  if (FAILED(plat::plx::registerMemoryManagerClasses(plat::toUtf16(FL5180_PLX_MEMMGR_PATH)))) __builtin_trap();
  g_ownBuffer = new plat::FileMapping(plat::FileMapping::create(4096, kOwnBuffer));
  if (!*g_ownBuffer) __builtin_trap();
  g_session = new CPLXHALScanner(nullptr, kPath, u"FL5180V.dll", u"PLXFWUpd.exe", false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr LONG kCodes[] = {PLXHAL_CC_ALLOCATEVBUFF, PLXHAL_CC_RELEASEVBUFF, PLXHAL_CC_ALLOCATE_RBLOCKS,
                                    PLXHAL_CC_RELEASE_RBLOCKS};
  const LONG code = kCodes[data[0] % std::size(kCodes)];
  const HRESULT hr = Control(code, fuzz::Utf16Of(data + 1, size - 1));
  if (code == PLXHAL_CC_ALLOCATEVBUFF && hr == S_OK)
    Control(PLXHAL_CC_RELEASEVBUFF, std::u16string(u"<Parameters><MMFName>") + kOwnBuffer + u"</MMFName></Parameters>");
  if (code == PLXHAL_CC_ALLOCATE_RBLOCKS) Control(PLXHAL_CC_RELEASE_RBLOCKS, u"");
  return 0;
}
