// The texts a client hands the driver's control codes: the item paths of the sensor,
// button, indicator, control and counter codes, the firmware description with its
// images, the schema's namespace and the device path an open names. They go through the
// driver's Control export to a scanner object that is open and locked on a simulated
// scanner. The input's first byte picks the code, the next four are the 4-byte value
// the code takes; a firmware write then takes a 16-bit length and that many image bytes;
// the rest is the text (UTF-8 here, handed on as the UTF-16 text a client sends).
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/DriverSession.h"
#include "fuzz/FuzzInput.h"

namespace {

fuzz::DriverSession* g_session = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_session = new fuzz::DriverSession();
  if (!g_session->Start()) __builtin_trap();
  std::atexit([] { g_session->Stop(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  fuzz::DriverSession& s = *g_session;
  const std::uint8_t which = input.byte();
  const DWORD value = input.dword();
  std::vector<std::uint8_t> image;
  if (which % 9 == 6) image = input.run();
  const std::vector<std::uint8_t> rest = input.rest();
  const std::u16string text = fuzz::Utf16Of(rest.data(), rest.size());
  CComBSTR xml(std::u16string_view{text});
  DWORD out = 0;
  std::size_t outSize = sizeof out;
  switch (which % 9) {
    case 0:
      s.Call(s.handle, LLD_CC_POLL_SENSOR, xml.m_str, nullptr, nullptr, 0, &out, &outSize);
      break;
    case 1:
      s.Call(s.handle, LLD_CC_POLL_BUTTON, xml.m_str, nullptr, nullptr, 0, &out, &outSize);
      break;
    case 2:
      s.Call(s.handle, LLD_CC_GET_INDICATOR, xml.m_str, nullptr, nullptr, 0, &out, &outSize);
      break;
    case 3:
      s.Call(s.handle, LLD_CC_SET_INDICATOR, xml.m_str, nullptr, &value, sizeof value);
      break;
    case 4:
      s.Call(s.handle, LLD_CC_EXEC_CONTROL, xml.m_str, nullptr, &value, sizeof value);
      break;
    case 5:
      s.Call(s.handle, LLD_CC_RESET_SCANNER_COUNTER, xml.m_str, nullptr, &value, sizeof value);
      break;
    case 6:
      s.CallFreeingText(s.handle, LLD_CC_WRITE_FIRMWARE, xml.m_str, image.empty() ? nullptr : image.data(),
                        image.size());
      break;
    case 7:
      s.CallFreeingText(nullptr, LLD_CC_GET_SCHEMA, xml.m_str, nullptr, 0);
      break;
    case 8: {
      // An open of the path the text names, while the service's on-line mark of the served
      // scanner is down: the path is taken apart to find its mark, and the open ends there
      // instead of waiting out the lock the session holds.
      s.online.reset();
      const void* other = nullptr;
      std::size_t otherSize = sizeof other;
      if (s.Call(nullptr, LLD_CC_OPEN_SCANNER, xml.m_str, nullptr, nullptr, 0, &other, &otherSize) && other)
        s.Call(other, LLD_CC_CLOSE_SCANNER, nullptr, nullptr, nullptr, 0);
      s.online.set();
      break;
    }
  }
  return 0;
}
