// The button reports a device sends on its interrupt pipe, as the driver's buttons thread
// hands each one to its poller to record, and the button polls that take the recorded
// presses out. The input is a run of reports, each a length byte (0 to 16 bytes arrived)
// and the 16 bytes of the read, any bits in any byte. After each report but the last the
// presses are polled all together, as the service's poll of every button takes them; after
// the last, the first button is polled alone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzInput.h"
#include "lld/engine/ButtonPoller.h"

namespace {

class SilentLog : public CLogClient {
 public:
  const char16_t* LogFeatureLiteral() const override { return u"Button Reports Fuzz"; }
};

SilentLog* g_log = nullptr;
const std::u16string* g_path = nullptr;

// A recorded press is short (1) or long (2).
void CheckPress(BYTE press) {
  if (press > 2) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_log = new SilentLog();
  g_path = new std::u16string(u"\\\\?\\usb#vid_3e8b&pid_5a17#fuzz#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  CButtonPoller poller(*g_log, *g_path);
  while (!input.empty()) {
    const DWORD arrived = input.byte() % 17;
    BYTE report[16] = {};
    const auto taken = input.bytes(sizeof report);
    std::copy(taken.begin(), taken.end(), report);
    poller.StoreReport(report, arrived);
    if (input.empty()) break;
    for (const BYTE press : poller.TakePresses()) CheckPress(press);
    // A poll takes what it hands out: the next finds nothing.
    if (poller.TakePresses() != CButtonPoller::Presses{}) __builtin_trap();
  }
  CheckPress(poller.TakePress(1));
  if (poller.TakePress(1) != 0) __builtin_trap();
  // The table is the process's: what the input left in it goes, so that each input starts empty.
  poller.TakePresses();
  return 0;
}
