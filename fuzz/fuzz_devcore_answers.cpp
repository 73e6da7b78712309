// The device core's scanner object against an engine whose every answer comes from the
// input: the command layer's transport plays back the data-in bytes (or a failed
// transfer) for each command, and the input picks the operations, so the ability, NVRAM,
// flash, status, accessory, button and background records, and the KQ4100 family's panel,
// firmware, register and edge records, are read in any order. The first byte is the
// inquiry's AbilityEx3; its top bits pick the engine family's class (CZ3, CQ7, CKQ4100).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "devcore/families/KQ4100.h"
#include "devcore/families/Q7.h"
#include "devcore/families/Z3.h"
#include "devcore/os/AccessCtrl.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/Platform.h"
#include "devcore/os/WinPlatform.h"
#include "devcore/records/AbilityRecords.h"
#include "devcore/scanner/Calibration.h"
#include "devcore/scanner/Flash.h"
#include "devcore/scanner/Nvram.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/transport/IoObject.h"
#include "fuzz/FuzzInput.h"
#include "testsupport/MachineRoot.h"

namespace {

testsupport::TempMachineRoot* g_root = nullptr;

// The transport: each command with a data-in phase takes its answer from the input. An
// answer starts with a byte: 0xFF a failed transfer, otherwise the bytes that follow
// fill the data-in phase (zeros past the input's end).
class FuzzIo : public CIoObject {
 public:
  explicit FuzzIo(fuzz::Input& input) : m_input(input) {}
  const char* GetInterfaceName() override { return "Fuzz"; }
  const char* GetPortName() override { return "Fuzz"; }
  bool GetButtonState(BYTE* buffer, DWORD length) override {
    const auto bytes = m_input.bytes(length);
    std::memset(buffer, 0, length);
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    return true;
  }
  bool DoIo(const BYTE*, DWORD, void* buffer, DWORD readLength, DWORD, DWORD) override {
    if (m_input.byte() == 0xFF) {
      gErrorCode = STATUS_TRANSFER_FAILED;
      return false;
    }
    if (readLength != 0) {
      const auto bytes = m_input.bytes(readLength);
      std::memset(buffer, 0, readLength);
      if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    }
    return true;
  }

 private:
  fuzz::Input& m_input;
};

// The scanner object of an engine family bound to the scripted transport.
template <class Family>
class FuzzScanner : public Family {
 public:
  FuzzScanner(CIoObject* io, BYTE abilityEx3) {
    this->pScannerIO = io;
    this->pAccCtrl = std::make_unique<AccessCtrlObject>();
    if (!InitialAccessCtrl(this->pAccCtrl.get(), "fuzz-devcore-answers")) __builtin_trap();
    this->InquiryData.AbilityEx3 = abilityEx3;
  }
  ~FuzzScanner() override {
    this->pScannerIO = nullptr;
    if (this->pAccCtrl) ReleaseAccessCtrl(this->pAccCtrl.get());
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = new testsupport::TempMachineRoot();
  std::atexit([] { delete g_root; });  // the machine root goes with the run
  // A lock that cannot be had fails soon instead of after the full wait.
  static_cast<CWinPlatform*>(GetPlatformObject())->SetMutexWaitForTesting(50);
  return 0;
}

namespace {

void RunSteps(CScanner& scanner, fuzz::Input& input) {
  std::vector<BYTE> buffer(1 << 16);
  for (int step = 0; step < 32 && !input.empty(); ++step) {
    switch (input.byte() % 21) {
      case 0: {
        ScannerAbility ability;
        scanner.Get_Scanner_Ability(&ability, input.byte());
        break;
      }
      case 1: {
        ScannerAbilityEx ability;
        scanner.Get_Scanner_AbilityEx(&ability, input.byte());
        break;
      }
      case 2: {
        NVMData record;
        scanner.Read_NVM_Data(&record);
        break;
      }
      case 3:
        scanner.Test_NVM();
        break;
      case 4: {
        FlashRAMInfo info;
        scanner.Read_FlashRAM_Info(&info);
        break;
      }
      case 5: {
        BYTE status = 0;
        scanner.Get_ADF_Status(&status);
        break;
      }
      case 6: {
        BYTE status = 0;
        scanner.Get_Light_Status(&status);
        break;
      }
      case 7: {
        BYTE state[16] = {};
        scanner.Read_Push_Button(state);
        break;
      }
      case 8: {
        const WORD length = static_cast<WORD>(std::min<std::size_t>(input.word(), buffer.size()));
        scanner.Detect_Other_Accessories(buffer.data(), length);
        break;
      }
      case 9:
        scanner.Get_Background_Raster(buffer.data(), std::min<DWORD>(input.word(), 8192));
        break;
      case 10: {
        BYTE number = 0;
        scanner.Get_LED_Number(&number);
        break;
      }
      case 11:
        scanner.Read_UltraSonic_Raw_Data(buffer.data(), std::min<DWORD>(input.word(), 8192));
        break;
      case 12: {
        const BYTE mode = input.byte();
        const DWORD count = std::min<DWORD>(input.word(), static_cast<DWORD>(buffer.size() / sizeof(DWORD)));
        scanner.Manage_Intelligent_MultiFeed_Data(mode, count * sizeof(DWORD), reinterpret_cast<DWORD*>(buffer.data()));
        break;
      }
      case 13: {
        RawDataInfo info;
        scanner.Get_Raw_Data_Info(&info);
        break;
      }
      case 14:
        scanner.Read_Lcd_Information(buffer.data());
        break;
      case 15: {
        DWORD checksum = 0;
        scanner.Read_App_List(&checksum);
        break;
      }
      case 16: {
        BYTE value = 0;
        scanner.Read_Asic_Register(input.word(), &value);
        break;
      }
      case 17: {
        char text[256] = {};
        BYTE length = input.byte();
        scanner.Get_LCD_String(text, &length);
        break;
      }
      case 18:
        scanner.Detect_Firmware_Status(buffer.data());
        break;
      case 19:
        scanner.Read_Edge_Data(buffer.data(), input.byte() % 3);
        break;
      case 20:
        scanner.Read_FlashRAM_Data(buffer.data(), std::min<DWORD>(input.word(), 8192), input.byte() % 4);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  gCtrlState = CTRL_IDLE;
  gErrorCode = 0;
  FuzzIo io(input);
  const BYTE abilityEx3 = input.byte();
  switch ((abilityEx3 >> 6) % 3) {
    case 0: {
      FuzzScanner<CZ3> scanner(&io, abilityEx3);
      RunSteps(scanner, input);
      break;
    }
    case 1: {
      FuzzScanner<CQ7> scanner(&io, abilityEx3);
      RunSteps(scanner, input);
      break;
    }
    case 2: {
      FuzzScanner<CKQ4100> scanner(&io, abilityEx3);
      RunSteps(scanner, input);
      break;
    }
  }
  return 0;
}
