// A client's settings XML as the driver takes it with SET_CURRENT: the input is the
// text (UTF-8 here, handed on as the UTF-16 text a client sends), applied to the
// settings of a scanner whose device records are fixed. Settings an input changed are
// set back to the first ones, so each input starts from them.
//
// The supported settings keep, of the streams, only the one each image source sets by
// default: every kind of element a request names is still there, and the copies of the
// supported settings that each request makes (several, whole, as text) stay small.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzInput.h"
#include "lld/settings/ScannerSettings_BR.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/SettingsRecords.h"

namespace {

testsupport::TempMachineRoot* g_root = nullptr;
CScannerSettings_BR* g_settings = nullptr;
const std::u16string* g_initial = nullptr;

// The streams an image source does not set by default, which the current settings never hold.
constexpr const char16_t kOtherStreams[] = u"//Streams/List/Item[@Name=\"Stream\"][not(@IsSetByDefault=\"true\")]";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = new testsupport::TempMachineRoot();
  std::atexit([] { delete g_root; });  // the machine root goes with the run
  g_settings = new CScannerSettings_BR();
  lldtest::PrepareSettings(*g_settings);
  if (!g_settings->Init(lldtest::TestInquiry(), lldtest::TestNVM(), u"2, 0, 0, 1", u"3, 1, 0, 7", nullptr))
    __builtin_trap();
  MSXML6StoreBSTR& supported = g_settings->m_Supported;
  while (supported.SeekRootNode() && supported.SetContext(kOtherStreams))
    if (!supported.RemoveNode()) __builtin_trap();
  g_initial = new std::u16string(g_settings->m_bstrCurrent.view());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string text = fuzz::Utf16Of(data, size);
  CComBSTR request(std::u16string_view{text});
  const DWORD result = g_settings->SetCurrent(request);
  if (result == SETTINGS_OK || result == SETTINGS_ERR_VALUE_ADJUSTED) {
    // Taken: the first settings must be taken back as they are, so that every input
    // starts from them.
    if (!g_settings->m_bstrCurrent.m_str) __builtin_trap();
    CComBSTR initial(*g_initial);
    if (g_settings->SetCurrent(initial) != SETTINGS_OK) __builtin_trap();
  }
  return 0;
}
