// The button reports a device sends on its interrupt pipe, as the driver's buttons thread
// reads and records them, and the button polls that hand the recorded presses out. A
// scanner object is open and locked on a simulated scanner whose interrupt pipe sends
// what the input says: reports of a length byte (0 to 16) and up to 16 bytes each, any
// bits in any byte. After each report has been taken from the pipe the presses are
// polled; after the last, the first button is polled by its item as the service polls it.
// (Each poll reads the whole supported-settings text, so the polls are few.)
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <thread>

#include "fuzz/DriverSession.h"
#include "fuzz/FuzzInput.h"

namespace {

fuzz::DriverSession* g_session = nullptr;

CComBSTR* g_button1 = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_session = new fuzz::DriverSession();
  if (!g_session->Start()) __builtin_trap();
  std::atexit([] { g_session->Stop(); });
  g_button1 = new CComBSTR(u"/Scanner/Buttons/List/Item[@ID=\"Button1\"]");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  fuzz::DriverSession& s = *g_session;
  for (int report = 0; report < 4 && !input.empty(); ++report) {
    const std::size_t length = input.byte() % 17;
    sim::InterruptReport bytes{};
    const auto taken = input.bytes(bytes.size());
    std::copy(taken.begin(), taken.end(), bytes.begin());
    s.engine->postInterruptReport(bytes, length);
    // The buttons thread takes the report from the pipe; the bound keeps a thread that
    // stopped reading from hanging the run.
    for (int i = 0; i < 2000 && s.engine->interruptReportsWaiting() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    s.CallFreeingText(s.handle, LLD_CC_POLL_BUTTONS, nullptr, nullptr, 0);
  }
  DWORD state = 0;
  std::size_t stateSize = sizeof state;
  s.Call(s.handle, LLD_CC_POLL_BUTTON, g_button1->m_str, nullptr, nullptr, 0, &state, &stateSize);
  if (state > 2) __builtin_trap();  // a press is short (1) or long (2)
  return 0;
}
