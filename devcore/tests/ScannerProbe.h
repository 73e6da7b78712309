// Test fixtures for the scanner object's operations on a simulated Feedlark 5180: a scanner
// object of this product's engine family whose fields a test reads and sets, made the
// process's object and initialised through the InitializeDriver export; stand-ins for the
// operations of the object that the tested ones call (lamp, scan job, accessory); and a
// holder of the device lock on another thread.
#pragma once

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/families/Z3.h"
#include "devcore/os/Platform.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/tests/AppReaderSetUp.h"
#include "devcore/tests/DeviceLockFixture.h"
#include "devcore/tests/ScanPlanSetUp.h"
#include "devcore/tests/UsbTransportFixture.h"
#include "devcore/transport/DeviceSelection.h"

namespace devcoretest {

// A CZ3 with its fields open to the test. The lamp status, the job's opening and the
// accessory record come from the test.
class ProbeScanner : public CZ3 {
 public:
  ~ProbeScanner() override {
    // No job of the test outlives it.
    bInDriverJobState = 0;
    bInAPJobState = 0;
  }

  BOOL Get_Light_Status(BYTE* pbyStatus) override {
    ++lampReads;
    if (lampFailure != 0) {
      gErrorCode = lampFailure;
      return 0;
    }
    *pbyStatus = lampStatus;
    return 1;
  }
  BOOL Lamp_On(BYTE byOn) override {
    lampSwitches.push_back(byOn);
    return 1;
  }
  BOOL Start_Scan_Job() override {
    if (jobFailure != 0) {
      gErrorCode = jobFailure;
      return 0;
    }
    ++jobsOpened;
    bInAPJobState = 1;
    return 1;
  }
  BOOL Detect_Other_Accessories(BYTE* pData, WORD wLength) override {
    std::memset(pData, 0, wLength);
    if (accessoryFailure != 0) {
      gErrorCode = accessoryFailure;
      return 0;
    }
    std::memcpy(pData, accessory, std::min<std::size_t>(wLength, sizeof accessory));
    return 1;
  }

  // What the stand-ins answer and saw.
  BYTE lampStatus = 1;
  DWORD lampFailure = 0;
  int lampReads = 0;
  std::vector<BYTE> lampSwitches;
  DWORD jobFailure = 0;
  int jobsOpened = 0;
  BYTE accessory[8] = {0, 1};
  DWORD accessoryFailure = 0;

  using CScanner::InquiryData;
  using CScanner::Plan;
  using CScanner::Raster;
  using CScanner::SendGammaTable;
  BOOL InitGammaTable() { return m_Gamma.Init(InquiryData.ASICShadingTableType); }
  void ScaleAPparamToFWparam(WORD wXRes, WORD wYRes) { m_Plan.ScaleAPparamToFWparam(wXRes, wYRes); }
  using CScanner::bInAPJobState;
  using CScanner::bInDriverJobState;
  using CScanner::Stages;
  // The pipeline's state a case sets up.
  PipelineState& StagesSetUp() { return m_Pipeline.State(); }
  std::atomic<LONG>& APPage() { return AppReaderSetUp::State(m_Reader).page; }
  using CScanner::Gamma;
  using CScanner::m_Flags;
  using CScanner::Settings;
  // The gamma tables, page settings, background and scan plan a case sets up.
  GammaState& GammaSetUp() { return m_Gamma.State(); }
  PageSettingsState& SettingsSetUp() { return m_Page.State(); }
  BackgroundState& RasterSetUp() { return m_Background.State(); }
  ScanPlanState& PlanSetUp() { return ScanPlanSetUp::State(m_Plan); }
  // A page's end as Stop_Scan makes it: the request in force is no longer new.
  void EndPage() { m_Plan.EndPage(); }
  using CScanner::pScannerIO;
  // The collaborators' records under the names the tests use.
  std::unique_ptr<BYTE[]>& m_pGammaTable = m_Gamma.State().table;
  DWORD& m_dwGammaTableEntries = m_Gamma.State().entries;
  DWORD& m_dwGammaBytesPerChannel = m_Gamma.State().bytesPerChannel;
  DWORD& m_dwGammaBytesPerEntry = m_Gamma.State().bytesPerEntry;
  DWORD& m_bGammaChanged = m_Gamma.State().changed;
  const std::unique_ptr<BYTE[]>& m_pHalftoneState = m_Plan.State().halftoneState;
};

// Holds a device's lock on a thread of its own, as another process would, until it is
// destroyed (or a time limit runs out).
class LockHolder {
 public:
  explicit LockHolder(const std::string& objectName) {
    m_thread = std::thread([this, objectName] {
      AccessCtrlObject lock;
      InitialAccessCtrl(&lock, objectName.c_str());
      const bool entered = AccessCtrl(&lock, "LockHolder", CTRL_COMMAND, false);
      m_entered.set_value(entered);
      m_release.get_future().wait_for(std::chrono::seconds(20));
      if (entered) AccessCtrl(&lock, "LockHolder", CTRL_IDLE, true);
      ReleaseAccessCtrl(&lock);
    });
  }
  ~LockHolder() {
    m_release.set_value();
    m_thread.join();
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool Entered() { return m_entered.get_future().get(); }

 private:
  std::promise<bool> m_entered;
  std::promise<void> m_release;
  std::thread m_thread;
};

// A simulated Feedlark 5180 plugged into the test's machine, with the machine's platform
// as the process's platform object; the scanner object is the test's to make.
class PluggedMachineTest : public LogTest {
 protected:
  void SetUp() override {
    StartLog(2);
    DestroyPlatformObject();
    // On the heap: the process's platform object is deleted by DestroyPlatformObject.
    platform = new HookedPlatform;
    pPlatform = platform;
    platform->SetMutexWaitForTesting(kShortMutexWaitMs);
    gCtrlState = CTRL_IDLE;
    gErrorCode = 0;
    pScannerIO = nullptr;
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    scanner = std::make_unique<PluggedScanner>(root.path(), kFirstInstance, Engine());
    ASSERT_TRUE(scanner->started);
  }
  void TearDown() override {
    CScanner::DeleteScannerObject();
    CUSBobject::DropDevices();
    DestroyPlatformObject();
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    gCtrlState = CTRL_IDLE;
    scanner.reset();
    LogTest::TearDown();
  }
  // The simulated engine of the test.
  virtual sim::EngineConfig Engine() const { return MakersEngine(); }

  // The command blocks the engine received since the set-up.
  std::vector<Bytes> Blocks() const { return scanner->CommandBlocks(); }

  HookedPlatform* platform = nullptr;
  std::unique_ptr<PluggedScanner> scanner;
};

// The probe made the process's scanner object and initialised through the InitializeDriver
// export; the engine's command log is cleared afterwards.
class InitialisedScannerTest : public PluggedMachineTest {
 protected:
  void SetUp() override {
    PluggedMachineTest::SetUp();
    if (HasFatalFailure()) return;
    probe = new ProbeScanner;
    CScanner::AdoptScannerObject(probe);
    ASSERT_TRUE(InitializeDriver());
    ASSERT_EQ(CScanner::ScannerObject(), probe);
    scanner->engine->clearCommandLog();
    gErrorCode = 0;
  }

  ProbeScanner* probe = nullptr;  // owned as the process's scanner object
};

}  // namespace devcoretest
