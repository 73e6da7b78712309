// The driver's engine commands against a device whose every answer comes from the input:
// the device file below the real command layer plays back bytes (or a system error)
// for each read, as a faulty or hostile scanner could answer. The input picks the
// commands too, so inquiry, sense, NVRAM and the other records, status bytes and image
// reads are all answered in any order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "lld/protocol/BrontelInterface.h"
#include "lld/protocol/USBDevice.h"
#include "platform/os/base/LastError.h"
#include "testsupport/MachineRoot.h"

namespace {

testsupport::TempMachineRoot* g_root = nullptr;

// Stands where the USB device file stands: writes are taken whole, each read takes its
// answer from the input. An answer starts with a byte: 0xFF a system error (the next
// byte picks which), otherwise a 16-bit length and that many bytes (fewer when the
// input ends). A used-up input answers with a time-out.
class ScriptedDevice : public CUSBDevice {
 public:
  explicit ScriptedDevice(fuzz::Input& input) : m_input(input) {
    SetUniqueName(u"\\\\?\\usb#vid_3e8b&pid_5a17#fuzz#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
  }

  DWORD Write(const void*, DWORD size, bool) override { return size; }
  DWORD Read(void* buffer, DWORD size, bool) override {
    if (m_input.empty()) {
      SetLastError(win_error::WaitTimeout);
      return 0;
    }
    if (m_input.byte() == 0xFF) {
      static constexpr DWORD kErrors[] = {win_error::WaitTimeout, 31 /* general failure */, 5 /* access denied */,
                                          995 /* aborted */,      1167 /* not connected */, 0};
      SetLastError(kErrors[m_input.byte() % std::size(kErrors)]);
      return 0;
    }
    const auto bytes = m_input.bytes(std::min<DWORD>(size, m_input.word()));
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    SetLastError(0);
    return static_cast<DWORD>(bytes.size());
  }
  bool DeviceIoControl(DWORD, const void*, DWORD, void*, DWORD, DWORD* returned, bool) override {
    if (returned) *returned = 0;
    return true;
  }

 private:
  fuzz::Input& m_input;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = new testsupport::TempMachineRoot();
  std::atexit([] { delete g_root; });  // the machine root goes with the run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  ScriptedDevice device(input);
  CBrontelInterface scanner;
  // Binding asks the device's inquiry (answered from the input as well).
  if (!scanner.SetDevice(&device, nullptr, 0)) return 0;
  std::vector<BYTE> image(1 << 16);
  for (int step = 0; step < 64 && !input.empty(); ++step) {
    switch (input.byte() % 13) {
      case 0: {
        BrontelInq inquiry;
        scanner.Inquiry(&inquiry);
        break;
      }
      case 1: {
        SenseData sense;
        if (scanner.RequestSense(&sense)) scanner.MapSenseToError(&sense);
        break;
      }
      case 2: {
        BrontelNVMData record;
        scanner.ReadNVRAM(&record);
        break;
      }
      case 3: {
        CalibrationFormat format;
        scanner.ReadCalibrationFormat(&format);
        break;
      }
      case 4: {
        AccessoriesStatus status;
        scanner.ReadAccessoriesStatus(&status);
        break;
      }
      case 5: {
        ButtonStatus status;
        scanner.ReadButtonStatus(&status);
        break;
      }
      case 6:
        scanner.ReadBackgroundRaster(image.data(), std::min<DWORD>(input.word(), 4096));
        break;
      case 7: {
        DWORD delivered = 0, width = 0, length = 0, page = 0;
        bool endOfPage = (input.byte() & 1) != 0;
        const DWORD requested = std::min<DWORD>(input.word(), static_cast<DWORD>(image.size()));
        if (scanner.ReadImageData(image.data(), requested, &delivered, &endOfPage, &width, &length, &page) &&
            delivered > requested)
          __builtin_trap();  // more delivered than the buffer holds
        break;
      }
      case 8: {
        BYTE adf = 0;
        scanner.MediaCheck(&adf, input.byte());
        break;
      }
      case 9:
        scanner.TestUnitReady();
        break;
      case 10: {
        BYTE lamp = 0;
        scanner.ReadLampStatus(&lamp);
        break;
      }
      case 11:
        scanner.GetModelKind();
        scanner.MapDeviceError();
        break;
      case 12:
        scanner.ResetUnit();
        break;
    }
  }
  return 0;
}
