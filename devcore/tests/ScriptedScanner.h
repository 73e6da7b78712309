// Test fixture: a scanner object of this product's engine family on a scripted transport,
// with the inquiry data, behaviour flags, job state and NVRAM record a test sets, for the
// byte layouts and decisions of the small device operations.
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/families/Z3.h"
#include "devcore/os/AccessCtrl.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/tests/AppReaderSetUp.h"
#include "devcore/tests/DeviceLockFixture.h"
#include "devcore/tests/LogFixture.h"
#include "devcore/tests/ScanPlanSetUp.h"
#include "devcore/tests/ScriptedIo.h"

namespace devcoretest {

// The scripted transport with what the real ones also do: a failed command sets its status,
// and the button channel answers from a script.
class ScriptedDevice : public ScriptedIo {
 public:
  DWORD failStatus = 154;
  std::array<BYTE, 8> buttonState{};
  bool buttonResult = true;
  bool initButtonResult = true;
  int buttonReads = 0;
  DWORD buttonReadLength = 0;
  int buttonInits = 0;

  bool DoIo(const BYTE* cdb, DWORD cdbLength, void* buffer, DWORD readLength, DWORD writeLength,
            DWORD alignment) override {
    const bool ok = ScriptedIo::DoIo(cdb, cdbLength, buffer, readLength, writeLength, alignment);
    if (!ok) gErrorCode = failStatus;
    return ok;
  }
  bool GetButtonState(BYTE* buffer, DWORD length) override {
    ++buttonReads;
    buttonReadLength = length;
    std::memcpy(buffer, buttonState.data(), std::min<std::size_t>(length, buttonState.size()));
    return buttonResult;
  }
  bool InitButton() override {
    ++buttonInits;
    return initButtonResult;
  }
  // The command blocks sent, in order.
  std::vector<std::vector<BYTE>> Blocks() const {
    std::vector<std::vector<BYTE>> blocks;
    for (const Call& call : calls) blocks.push_back(call.block);
    return blocks;
  }
};

inline constexpr std::size_t kNvramSize = 128;
using NvramRecord = std::array<BYTE, kNvramSize>;

// A scanner of family CZ3 on the test's transport, with a device lock of its own name.
class ScriptedScanner : public CZ3 {
 public:
  ScriptedScanner(CIoObject* io, const char* lockName) {
    pScannerIO = io;
    pAccCtrl = std::make_unique<AccessCtrlObject>();
    EXPECT_TRUE(InitialAccessCtrl(pAccCtrl.get(), lockName));
    // The configuration of a device whose inquiry says nothing: every bound 1.
    for (ModePixelBound& mode : ScanPlanSetUp::State(m_Plan).modeBound) mode = ModePixelBound{0, 1, 1, 0};
  }
  ~ScriptedScanner() override { pScannerIO = nullptr; }  // the transport is the test's

  ::InquiryData& Data() { return InquiryData; }
  MachineFlags& MutableFlags() { return m_Flags; }
  ModePixelBound& Bound(std::size_t mode) { return ScanPlanSetUp::State(m_Plan).modeBound[mode]; }
  ::ScanParam& APParam() { return ScanPlanSetUp::State(m_Plan).AP.ScanParam; }
  AccessCtrlObject& Lock() { return *pAccCtrl; }
  void DropTransport() { pScannerIO = nullptr; }
  void SetJob(DWORD apJob, DWORD driverJob, LONG apPage, LONG ioPage) {
    bInAPJobState = apJob;
    bInDriverJobState = driverJob;
    AppReaderSetUp::State(m_Reader).page = apPage;
    m_Pipeline.State().ioPage = ioPage;
  }
  const TuneScanLengthRecord& Tune(std::size_t i) const { return Settings().tune[i]; }
  WORD StripColor() const { return Settings().stripColor; }
  const BYTE* JpegTables() const { return Plan().jpegTables; }
  const BYTE* KeptAbility() const { return m_pAbility.get(); }
  const BYTE* KeptAbilityEx() const { return m_pAbilityEx.get(); }

  // The NVRAM stand-in: the record a read hands out (none: the read fails with 154) and
  // the records written with their qualifiers.
  std::optional<NvramRecord> nvram;
  int nvramReads = 0;
  std::vector<std::pair<NvramRecord, WORD>> nvramWrites;
  BOOL Read_NVM_Data(NVMData* pData) override {
    ++nvramReads;
    if (!nvram) {
      gErrorCode = 154;
      return 0;
    }
    std::memcpy(pData, nvram->data(), kNvramSize);
    return 1;
  }
  BOOL Write_NVM_Data(const NVMData* pData, WORD wQualifier) override {
    NvramRecord record{};
    std::memcpy(record.data(), pData, kNvramSize);
    nvramWrites.emplace_back(record, wQualifier);
    return 1;
  }
};

// Writes text blank-padded into a fixed inquiry field.
template <std::size_t N>
void SetField(char (&field)[N], const std::string& text) {
  std::memset(field, ' ', N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

// A log at the operations' level, the device lock's wait shortened, and a scanner on a
// scripted transport.
class ScriptedScannerTest : public LogTest {
 protected:
  void SetUp() override {
    StartLog(14);
    PrepareDeviceLocks();
    scanner = std::make_unique<ScriptedScanner>(&io, "scripted scanner");
  }
  void TearDown() override {
    scanner.reset();
    SetMutexWait(CWinPlatform::kMutexWaitMs);
    gCtrlState = CTRL_IDLE;
    LogTest::TearDown();
  }

  ScriptedDevice io;
  std::unique_ptr<ScriptedScanner> scanner;
};

}  // namespace devcoretest
