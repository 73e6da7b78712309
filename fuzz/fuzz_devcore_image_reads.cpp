// The device core's page readers against a device whose image reads are answered from the
// input: the machine's platform is replaced at its bulk-pipe seam, so the real USB
// transport frames each command, reads its data-in phase, its status byte and, after a
// check condition, its sense (end of page with a byte count, multi-feed, any other
// error), and the engine family's page reader (the shared one, or CQ7's own for two-sided
// pages, page by page or continuously) keeps what it takes. The input first describes the
// page (family, mode, pixels, lines, method, the inquiry's two-sided bits, feeder,
// multi-feed and continuous-reading flags); then each bulk read takes its answer: a byte
// 0xFF fails the read, any other is followed by the transfer's bytes (zeros past the
// input's end).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "devcore/families/Q7.h"
#include "devcore/families/Z3.h"
#include "devcore/os/AccessCtrl.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/Platform.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/transport/IoObject.h"
#include "devcore/transport/ScanModel.h"
#include "devcore/transport/UsbObject.h"
#include "fuzz/FuzzInput.h"
#include "testsupport/ListedUsbPlatform.h"
#include "testsupport/MachineRoot.h"

namespace {

using Bytes = std::vector<BYTE>;

// The platform with one USB device whose bulk pipes are a script while the device is
// bound, then the input.
class FuzzUsbPlatform : public devcoretest::ListedUsbPlatform {
 public:
  std::deque<Bytes> script;
  fuzz::Input* input = nullptr;

  // A fixed memory size: the machine's own is read from the process's mappings, slow under
  // the sanitizers on every page's set-up.
  ULONGLONG GetTotalMemory() override { return 8ull << 30; }
  bool USBbulkWrite(DevInfoUSB&, const void*, DWORD) override { return true; }
  bool USBbulkRead(DevInfoUSB&, void* buffer, DWORD length) override {
    std::memset(buffer, 0, length);
    if (input == nullptr) {
      if (script.empty()) return false;
      const Bytes answer = std::move(script.front());
      script.pop_front();
      std::memcpy(buffer, answer.data(), std::min<std::size_t>(answer.size(), length));
      return true;
    }
    if (input->byte() == 0xFF) return false;
    const Bytes answer = input->bytes(length);
    if (!answer.empty()) std::memcpy(buffer, answer.data(), answer.size());
    return true;
  }
};

// A family's scanner object on the bound transport, with a device lock of its own.
template <class Family>
class FuzzScanner : public Family {
 public:
  explicit FuzzScanner(CIoObject* io) {
    this->pScannerIO = io;
    this->pAccCtrl = std::make_unique<AccessCtrlObject>();
    if (!InitialAccessCtrl(this->pAccCtrl.get(), "fuzz-devcore-image-reads")) __builtin_trap();
  }
  ~FuzzScanner() override {
    this->pScannerIO = nullptr;
    if (this->pAccCtrl) ReleaseAccessCtrl(this->pAccCtrl.get());
  }

  // Describes the page from the input and reads it as the reading stage does.
  void ReadPage(fuzz::Input& in) {
    static constexpr BYTE kModes[] = {SCANMODE_LINEART, SCANMODE_GRAY, SCANMODE_COLOR, SCANMODE_GRAY_JPEG,
                                      SCANMODE_FIRST_JPEG};
    static constexpr BYTE kBits[] = {1, 8, 24, 8, 24};
    static constexpr BYTE kMethods[] = {SCANMETHOD_FLATBED, SCANMETHOD_ADF, SCANMETHOD_DUPLEX, SCANMETHOD_REAR};
    const std::size_t mode = in.byte() % std::size(kModes);
    ScanParam p{};
    p.ScanMode = kModes[mode];
    p.BitsPerPixel = kBits[mode];
    p.PixelNum = p.Width = static_cast<WORD>(in.word() % 1200 + 8);
    p.LineNum = p.Length = static_cast<WORD>(in.byte() % 48 + 1);
    p.ScanMethod = kMethods[in.byte() % std::size(kMethods)];
    p.Xres = p.YRes = 300;
    const BYTE flags = in.byte();
    if (flags & 0x01) p.ExtScanParam = kExtValid | kExtMultiFeedContinue;
    if (flags & 0x08) p.ExtScanParam |= kExtValid | kExtScanCommand;
    p.byTotalPages = (flags & 0x02) ? 1 : 0;
    this->InquiryData.AbilityEx5 = (flags & 0x04) ? 1 : 0;
    this->InquiryData.InterlaceLineNumber = static_cast<BYTE>((flags >> 4) % 4);
    // The plan takes the page as a request: the feeder flag, the scan-command flag and the
    // device's line count follow from it.
    this->m_Plan.StartRequest(p);
    this->m_Plan.TakeScanRequest(p);
    if (!this->InitThread()) return;
    // Page by page, or one scan for the whole job (CQ7's continuous reader).
    if (flags & 0x40) {
      this->ReadContFromScanner();
    } else {
      this->ReadFromScanner();
    }
  }
};

testsupport::TempMachineRoot* g_root = nullptr;
FuzzUsbPlatform* g_platform = nullptr;
CIoObject* g_io = nullptr;

// The answers of the acceptance probe: TEST UNIT READY, the inquiry's header and whole
// record, the NVRAM record; each data-in phase followed by a good status byte.
void ScriptProbe(FuzzUsbPlatform& platform) {
  Bytes inquiry(96, 0);
  inquiry[0] = 0x06;
  inquiry[4] = 96 - 5;
  const char identity[] = "MERROWINFeedlark 5180   ";
  std::memcpy(inquiry.data() + 8, identity, sizeof identity - 1);
  inquiry[62] = 0x02;
  platform.script = {{0}, Bytes(inquiry.begin(), inquiry.begin() + 5), {0}, inquiry, {0}, Bytes(128, 0), {0}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = new testsupport::TempMachineRoot();
  std::atexit([] { delete g_root; });  // the machine root goes with the run
  g_platform = new FuzzUsbPlatform();
  // A lock that cannot be had fails soon instead of after the full wait.
  g_platform->SetMutexWaitForTesting(50);
  pPlatform = g_platform;
  ScriptProbe(*g_platform);
  std::unique_ptr<DevInfoEx[]> list;
  DWORD count = 0;
  CIoObject::GetDeviceList(list, count, static_cast<DWORD>(-1));
  if (count == 0) __builtin_trap();
  g_io = CIoObject::GetIoObject(list[0]);
  if (g_io == nullptr) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  gCtrlState = CTRL_IDLE;
  gErrorCode = 0;
  const BYTE family = input.byte();
  g_platform->input = &input;
  if (family & 1) {
    FuzzScanner<CQ7> scanner(g_io);
    scanner.ReadPage(input);
  } else {
    FuzzScanner<CZ3> scanner(g_io);
    scanner.ReadPage(input);
  }
  g_platform->input = nullptr;
  return 0;
}
