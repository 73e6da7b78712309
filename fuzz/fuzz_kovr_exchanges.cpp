// The multifunction block protocol against a device whose bulk-in answers come from the
// input: the KQ8100 transport writes each command block, reads its status block, runs the
// data phase the status announces and reads the closing status, as in a plain exchange, a
// "size first" read, and the inquiry built from the DeviceInformation tag stream. The
// input's first byte picks the exchange; then each bulk read takes its answer: a byte 0xFF
// fails the read; otherwise bit 0 makes a status block (bit 1 gives it the protocol's
// identity, bit 2 the check code of the command just written; status and data size follow
// in the input), else the read takes the transfer's bytes from the input (zeros past its
// end).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devcore/os/ErrorCode.h"
#include "devcore/os/Platform.h"
#include "devcore/transport/KovrBlock.h"
#include "devcore/transport/UsbKQ8100.h"
#include "fuzz/FuzzInput.h"
#include "testsupport/ListedUsbPlatform.h"
#include "testsupport/MachineRoot.h"

namespace {

class FuzzKovrPlatform : public devcoretest::ListedUsbPlatform {
 public:
  fuzz::Input* input = nullptr;
  DWORD lastCheckCode = 0;

  bool USBbulkWrite(DevInfoUSB&, const void* bytes, DWORD length) override {
    kovr::Command command;
    if (kovr::Command::FromBytes(static_cast<const BYTE*>(bytes), length, command)) lastCheckCode = command.checkCode;
    return input != nullptr && input->byte() != 0xFF;
  }
  bool USBbulkRead(DevInfoUSB&, void* buffer, DWORD length) override {
    std::memset(buffer, 0, length);
    if (input == nullptr) return false;
    const BYTE control = input->byte();
    if (control == 0xFF) return false;
    if ((control & 0x01) != 0) {
      kovr::Status status;
      status.status = input->byte() % 4 == 0 ? input->dword() : input->byte() % 5;
      status.dataSize = input->byte() % 2 == 0 ? input->word() : (ULONGLONG{input->dword()} << 32 | input->dword());
      status.checkCode = (control & 0x04) != 0 ? lastCheckCode : input->dword();
      BYTE block[kovr::kStatusBlockSize];
      status.ToBytes(block);
      if ((control & 0x02) == 0) block[input->byte() % 4] ^= static_cast<BYTE>(input->byte() | 1);
      std::memcpy(buffer, block, std::min<std::size_t>(sizeof block, length));
      return true;
    }
    const std::vector<std::uint8_t> answer = input->bytes(length);
    if (!answer.empty()) std::memcpy(buffer, answer.data(), answer.size());
    return true;
  }
};

testsupport::TempMachineRoot* g_root = nullptr;
FuzzKovrPlatform* g_platform = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = new testsupport::TempMachineRoot();
  std::atexit([] { delete g_root; });  // the machine root goes with the run
  g_platform = new FuzzKovrPlatform();
  pPlatform = g_platform;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  gErrorCode = 0;
  g_platform->input = &input;
  DevInfoUSB device{};
  const BYTE exchange = input.byte();
  switch (exchange % 3) {
    case 0: {
      // A plain exchange into a buffer of the size the host asks.
      static constexpr WORD kCodes[] = {kovr::code::TestUnitReady, kovr::code::ReadImage,  kovr::code::LampStatus,
                                        kovr::code::MediaCheck,    kovr::code::WriteNvram, kovr::code::SetWindow};
      const WORD code = kCodes[input.byte() % std::size(kCodes)];
      std::vector<BYTE> buffer(input.word() % 4096);
      const kovr::Command command{code, input.word(), buffer.size(), kovr::NextCheckCode()};
      CUSB_KQ8100::DoCommand(device, command, buffer.empty() ? nullptr : buffer.data(), buffer.size());
      break;
    }
    case 1: {
      std::vector<BYTE> stream;
      ULONGLONG length = 0;
      bool sizeRead = false;
      CUSB_KQ8100::ReadSizeFirst(device, kovr::code::ReadNvram, stream, length, sizeRead);
      break;
    }
    default: {
      BYTE image[CUSB_KQ8100::kInquiryLength];
      const DWORD length = input.byte() % (CUSB_KQ8100::kInquiryLength + 1);
      CUSB_KQ8100::InquiryCmd(device, image, length);
      break;
    }
  }
  g_platform->input = nullptr;
  return 0;
}
