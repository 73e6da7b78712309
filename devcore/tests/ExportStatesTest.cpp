// Every export in each state a front end can meet, on a plugged simulated Feedlark 5180: no
// device initialised yet (the scanner object made by the selection), initialised, a scan
// job holding the device, and the device held by another process. The simulator's command
// log proves that a refused operation sent nothing.
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "devcore/scanner/Scanner.h"
#include "devcore/tests/DeviceLockFixture.h"
#include "devcore/tests/ExportCalls.h"
#include "devcore/tests/OtherProcess.h"
#include "devcore/tests/UsbTransportFixture.h"
#include "devcore/transport/DeviceSelection.h"

namespace devcoretest {
namespace {

enum class State { NotInitialised, Initialised, InAJob, HeldElsewhere };

const char* Name(State state) {
  switch (state) {
    case State::NotInitialised:
      return "not initialised";
    case State::Initialised:
      return "initialised";
    case State::InAJob:
      return "in a scan job";
    case State::HeldElsewhere:
      return "held by another process";
  }
  return "?";
}

// What an export did: its result, the status after it, and how many commands it sent.
struct Outcome {
  BOOL result;
  DWORD status;
  std::size_t commands;
};

class ExportStates : public UsbTransportTest {
 protected:
  void SetUp() override {
    UsbTransportTest::SetUp();
    if (HasFatalFailure()) return;
    platform.SetMutexWaitForTesting(kShortMutexWaitMs);
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
  }
  void TearDown() override {
    CScanner::DeleteScannerObject();
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    pSelectedDevice = DevInfoEx{};
    platform.SetMutexWaitForTesting(CWinPlatform::kMutexWaitMs);
    gCtrlState = CTRL_IDLE;
    UsbTransportTest::TearDown();
  }

  // A fresh scanner object in the state; for the last two states the device is taken when
  // the export runs.
  void Enter(State state) {
    CScanner::DeleteScannerObject();
    // An export may have rewritten the serial number, which names the device: choose it
    // afresh each time.
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    gCtrlState = CTRL_IDLE;
    if (state == State::NotInitialised) {
      ASSERT_NE(CScanner::GetScannerObject(), nullptr);
    } else {
      ASSERT_TRUE(InitializeDriver()) << "status " << gErrorCode.load();
    }
    scanner->engine->clearCommandLog();
    gErrorCode = 0;
  }

  Outcome Run(const ExportCall& call, State state) {
    Enter(state);
    if (HasFatalFailure()) return {};
    Outcome outcome{};
    if (state == State::InAJob) {
      // The job's reading thread holds the device for the whole job.
      gCtrlState = CTRL_JOB;
      outcome.result = call.call();
      gCtrlState = CTRL_IDLE;
    } else if (state == State::HeldElsewhere) {
      // No thread of the simulator still ends a connection of the state's set-up at the fork.
      EXPECT_TRUE(scanner->server->waitForNoConnections(std::chrono::milliseconds(testsupport::kLongWaitMs)));
      OtherProcess other(scanner->ObjectName());
      other.Enter();
      outcome.result = call.call();
      EXPECT_EQ(other.Release(), OtherProcess::Entered) << call.name;
    } else {
      outcome.result = call.call();
    }
    outcome.status = gErrorCode.load();
    outcome.commands = scanner->engine->commandLog().size();
    return outcome;
  }
};

// What an export must do in a state.
struct Expect {
  BOOL result;
  DWORD status;
  bool sends;  // whether it sends the device any command
};
constexpr Expect kNoDevice{0, 129, false};      // refused: no transport bound yet
constexpr Expect kBusy{0, 150, false};          // refused: the device is held
constexpr Expect kNotSupported{0, 123, false};  // no class of this family does it
constexpr Expect kSent{1, 0, true};             // done on the device
constexpr Expect kAnswered{1, 0, false};        // done without the device
constexpr Expect kStubFalse{0, 0, false};       // answers FALSE and leaves the status alone

struct Row {
  const char* name;
  Expect notInitialised, initialised, inAJob, heldElsewhere;
};

// A device operation: refused before initialisation and while the device is held.
Row Device(const char* name) { return {name, kNoDevice, kSent, kBusy, kBusy}; }
Row Same(const char* name, Expect e) { return {name, e, e, e, e}; }

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      Device("GetScannerAbility"),
      Device("GetScannerAbilityEx"),
      Device("GetLogicalScannerAbility"),
      Device("GetLogicalScannerAbilityEx"),
      // The tags it is asked for are kept by the object.
      Same("GeneralOperation", kAnswered),
      // Before initialisation the object knows no feeder, so there is nothing to ask.
      {"GetADFStatus", kAnswered, kSent, kBusy, kBusy},
      Device("SetPowerSaveTime"),
      Device("GetLightStatus"),
      Device("LampOn"),
      Device("LampOff"),
      Device("SendPowerOffTime"),
      Device("ReadLEDNumber"),
      Device("SetLEDNumber"),
      Device("ReadNVMData"),
      Device("WriteNVMData"),
      Device("InitializeNVM"),
      Device("TestNVM"),
      Device("SetNVRAMValue"),
      Device("SendEdgeData"),
      Device("ReadFlashRAMInfo"),
      Device("ReadFlashRAMData"),
      // This product offers no accessory status; the strip colour, scan-length tuning and
      // multi-feed data are kept for the next page; the background is made up by the
      // library for a line-art request; the buttons are read on their own channel.
      Same("DetectOtherAccessories", kAnswered),
      Same("SwitchStrip", kAnswered),
      Same("TuneScanLength", kAnswered),
      Same("GetBackgroundRaster", kAnswered),
      Same("ManageIntelligentMultiFeedData", kAnswered),
      Same("ResetIntelligentMultiFeedData", kAnswered),
      Same("ReadUltraSonicRawData", kAnswered),
      Same("ReadPushButton", kAnswered),
      Same("InitialButton", kAnswered),
      Same("DoCancel", kAnswered),
      Same("Send2DConvolutionFilter", kAnswered),
      Same("SendFinishCmd", kAnswered),
      Same("SetMemberOfStructure", kStubFalse),
      // Opening and ending a job, and stopping a page of none, touch no device.
      Same("StartScanJob", kAnswered),
      Same("EndScanJob", kAnswered),
      Same("StopScan", kAnswered),
      // The simulated lamp is off at first: the request is refused as not ready and the
      // lamp switched on (its status read, then the lamp command).
      {"SetScanParameter", kNoDevice, Expect{0, 164, true}, kBusy, kBusy},
      // The gamma setters open a scan job and keep the tables for its pages.
      {"SetGammaTable", kNoDevice, kAnswered, kAnswered, kAnswered},
      {"SetGamma16BitTable", kNoDevice, kAnswered, kAnswered, kAnswered},
      Same("SetSpeedMode", kAnswered),
      // Before initialisation the device's ultrasonic sensors are unknown; the areas are
      // kept for the next page.
      {"SendUltraSonicConcernArea", Expect{0, 116, false}, kAnswered, kAnswered, kAnswered},
      // The optical unit's adjustment: the control is kept for the next shading calibration;
      // the simulated device knows no raw-data set-up and refuses it as an illegal request.
      Same("SendRawDataControl", kAnswered),
      {"GetRawDataInfo", kNoDevice, Expect{0, 159, true}, kBusy, kBusy},
      {"ShadingCalibration", kNoDevice, Expect{0, 159, true}, kBusy, kBusy},
      // Operations no class of this family has.
      Same("ReadEndorserNVMData", kNotSupported),
      Same("ReadLcdInformation", kNotSupported),
      Same("ReadAppList", kNotSupported),
      Same("SendAppList", kNotSupported),
      Same("SendApplistAndCheckSum", kNotSupported),
      Same("SendApplistKey", kNotSupported),
      Same("ReadBackupInfo", kNotSupported),
      Same("ReadBackupData", kNotSupported),
      Same("SendBackupDataFinishedEvent", kNotSupported),
      Same("ReadEdgeData", kNotSupported),
      Same("SendControlRawData", kNotSupported),
      Same("WriteFlashRAMData", kNotSupported),
      Same("MFPReadFlashRAMInfo", kNotSupported),
      Same("MFPReadFlashRAMData", kNotSupported),
      Same("MFPWriteFlashRAMData", kNotSupported),
      Same("ReadRawData", kNotSupported),
      Same("GetLCD_String", kNotSupported),
      Same("SetLCD_String", kNotSupported),
      Same("SetConvolution", kNotSupported),
      Same("DetectFirmwareStatus", kNotSupported),
      Same("DownLoadFirmware", kNotSupported),
      Same("SetControlPanelParm", kNotSupported),
      Same("GetControlPanelParm", kNotSupported),
      Same("SendAsicRegister", kNotSupported),
      Same("WriteAsicRegister", kNotSupported),
      Same("ReadAsicRegister", kNotSupported),
      Same("GetFirmwareVersion", kNotSupported),
      Same("ReadFaxImage", kNotSupported),
      Same("SendFaxBoardData", kNotSupported),
  };
  return rows;
}

void Check(const Outcome& got, const Expect& want, const char* name, State state) {
  SCOPED_TRACE(std::string(name) + " " + Name(state));
  EXPECT_EQ(got.result, want.result);
  EXPECT_EQ(got.status, want.status);
  if (want.sends)
    EXPECT_GT(got.commands, 0u);
  else
    EXPECT_EQ(got.commands, 0u) << "a refused or local operation sent the device commands";
}

// One case a state, so that the four run side by side (each enters its state for every export):
// the state, the case's name and the row's column for it.
struct StateCase {
  State state;
  const char* id;
  Expect Row::*expect;
};

class ExportStatesIn : public ExportStates, public testing::WithParamInterface<StateCase> {};

TEST_P(ExportStatesIn, EveryExportAnswersAsItsStateSays) {
  const State state = GetParam().state;
  std::map<std::string, Row> expected;
  for (const Row& row : Rows()) ASSERT_TRUE(expected.emplace(row.name, row).second) << row.name;
  for (const ExportCall& call : OperationExportCalls()) {
    // A page's start and reads run the job's reading thread: scan jobs have tests of their own.
    if (std::string(call.name) == "StartScan" || std::string(call.name).rfind("ReadScan", 0) == 0) continue;
    const auto it = expected.find(call.name);
    ASSERT_NE(it, expected.end()) << call.name << " has no row";
    Check(Run(call, state), it->second.*GetParam().expect, call.name, state);
    expected.erase(it);
  }
  for (const auto& [name, row] : expected) ADD_FAILURE() << name << " has a row but no call";
}

INSTANTIATE_TEST_SUITE_P(States, ExportStatesIn,
                         testing::Values(StateCase{State::NotInitialised, "NotInitialised", &Row::notInitialised},
                                         StateCase{State::Initialised, "Initialised", &Row::initialised},
                                         StateCase{State::InAJob, "InAJob", &Row::inAJob},
                                         StateCase{State::HeldElsewhere, "HeldElsewhere", &Row::heldElsewhere}),
                         [](const testing::TestParamInfo<StateCase>& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace devcoretest
