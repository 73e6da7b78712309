// Test fixture for the NVRAM, flash and background operations: a scanner object of this
// product's engine family whose transport is a script, with the device lock of its own
// name, the inquiry bits, flags and scan parameters a test sets, and the process's lock
// state and status word at rest.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/families/Z3.h"
#include "devcore/os/AccessCtrl.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/tests/AppReaderSetUp.h"
#include "devcore/tests/DeviceLockFixture.h"
#include "devcore/tests/ScanPlanSetUp.h"
#include "devcore/tests/ScriptedIo.h"
#include "devcore/transport/DeviceSelection.h"

namespace devcoretest {

// A field of a packed record as a value of its own: the test macros bind their arguments
// to references, which a packed field cannot give.
template <class T>
T Value(T field) {
  return field;
}

// A script whose failing commands set the status a transport would.
class StatusScriptedIo : public ScriptedIo {
 public:
  DWORD failStatus = STATUS_TRANSFER_FAILED;

  bool DoIo(const BYTE* cdb, DWORD cdbLength, void* buffer, DWORD readLength, DWORD writeLength,
            DWORD alignment) override {
    const bool done = ScriptedIo::DoIo(cdb, cdbLength, buffer, readLength, writeLength, alignment);
    if (!done) gErrorCode = failStatus;
    return done;
  }
};

// The scanner object with its protected state opened to the test.
class NvramScanner : public CZ3 {
 public:
  NvramScanner(CIoObject* io, const char* lockName) {
    pScannerIO = io;
    pAccCtrl = std::make_unique<AccessCtrlObject>();
    EXPECT_TRUE(InitialAccessCtrl(pAccCtrl.get(), lockName));
  }
  ~NvramScanner() override { pScannerIO = nullptr; }

  // Not initialised: no device bound.
  void Unbind() {
    pScannerIO = nullptr;
    if (pAccCtrl) ReleaseAccessCtrl(pAccCtrl.get());
    pAccCtrl.reset();
  }

  ::InquiryData& Inquiry() { return InquiryData; }
  MachineFlags& Flags() { return m_Flags; }
  ScanParam& APParam() { return ScanPlanSetUp::State(m_Plan).AP.ScanParam; }
  ScanParam& FWParam() { return ScanPlanSetUp::State(m_Plan).FW.ScanParam; }
  ModePixelBound& Bound(std::size_t mode) { return ScanPlanSetUp::State(m_Plan).modeBound[mode]; }
  ScanVar& Var() { return ScanPlanSetUp::State(m_Plan).scanVar; }
  WORD& StripColor() { return m_Page.State().stripColor; }
  std::vector<BYTE> Pad() const {
    std::vector<BYTE> pad;
    for (const auto& value : Raster().pad) pad.push_back(value.load());
    return pad;
  }
  std::atomic<DWORD>& DriverJob() { return bInDriverJobState; }
  std::atomic<LONG>& APPage() { return AppReaderSetUp::State(m_Reader).page; }
  void SetGammaTables(const std::vector<BYTE>& tables) {
    m_Gamma.State().work = std::make_unique<BYTE[]>(kGammaWorkBufferSize);
    std::memcpy(Gamma().work.get(), tables.data(), std::min(tables.size(), kGammaWorkBufferSize));
  }
  // A background as the reading thread leaves it.
  void PlantBackground(const std::vector<BYTE>& bytes, DWORD lines) {
    auto image = std::make_unique<BYTE[]>(bytes.size());
    std::memcpy(image.get(), bytes.data(), bytes.size());
    m_Background.Keep(std::move(image), static_cast<DWORD>(bytes.size()), lines);
  }
  std::vector<BYTE> Background() const {
    const BackgroundState& kept = m_Background.State();
    return kept.image ? std::vector<BYTE>(kept.image.get(), kept.image.get() + kept.size) : std::vector<BYTE>();
  }
  DWORD BackgroundLines() const { return m_Background.State().lines; }
};

class NvramScannerTest : public LogTest {
 protected:
  void SetUp() override {
    StartLog(16);
    PrepareDeviceLocks();
    std::memset(&pSelectedDevice, 0, sizeof pSelectedDevice);
    Renew();
  }
  void TearDown() override {
    scanner.reset();
    SetMutexWait(CWinPlatform::kMutexWaitMs);
    gCtrlState = CTRL_IDLE;
    std::memset(&pSelectedDevice, 0, sizeof pSelectedDevice);
    LogTest::TearDown();
  }

  // What a fixture sets on every new object.
  virtual void Configure() {}

  // A new object with NVRAM, an empty script, the device idle and no status.
  void Renew() {
    scanner.reset();
    io.calls.clear();
    io.answers.clear();
    io.results.clear();
    io.failStatus = STATUS_TRANSFER_FAILED;
    gCtrlState = CTRL_IDLE;
    gErrorCode = 0;
    const std::string name = std::string("scripted-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    scanner = std::make_unique<NvramScanner>(&io, name.c_str());
    scanner->Inquiry().AbilityEx3 = kAbilityEx3Nvram;
    Configure();
  }

  // This product as the selected device, or another of this maker.
  static void SelectUsbDevice(WORD vid, WORD pid) {
    pSelectedDevice.Info.LinkType = LINK_USB;
    pSelectedDevice.Info.LinkIds.USB.wVendorId = vid;
    pSelectedDevice.Info.LinkIds.USB.wProductId = pid;
  }

  StatusScriptedIo io;
  std::unique_ptr<NvramScanner> scanner;
};

}  // namespace devcoretest
