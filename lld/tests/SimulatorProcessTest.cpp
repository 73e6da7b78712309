// The engine protocol against a simulated scanner in a process of its own,
// reached only through the device file: a whole session, unplugging, time-outs,
// stalled pipes and a simulator that dies.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lld/protocol/BrontelInterface.h"
#include "lld/protocol/USBDevice.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Wait.h"
#include "sim/Fl5180Engine.h"
#include "sim/host/DeviceServer.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace proto = sim::proto;

// What the test asks of the simulator process, one named event each.
enum Request { Unplug, Replug, StallWritePipe, NoAnswerToNextCommand, StallNextNvramRead, Quit, RequestCount };

// Indexed by Request: the position of a name is the value of its enumerator, so both lists must
// keep the same order.
const char16_t* const kRequestNames[RequestCount] = {
    u"Global\\lldsim-unplug",    u"Global\\lldsim-replug",   u"Global\\lldsim-stall-out",
    u"Global\\lldsim-no-answer", u"Global\\lldsim-stall-in", u"Global\\lldsim-quit",
};
// Set once by the simulator process when its server runs and its request events exist; SetUp
// blocks on it.
const char16_t* const kReadyName = u"Global\\lldsim-ready";
const char16_t* const kDoneName = u"Global\\lldsim-done";
const char* const kSerial = "FLPROC0042";
const char16_t* const kInstance = u"5&1a2b3c4d&0&7";

// The simulator process: serves one engine and carries out the test's requests.
int simulatorMain(const std::string& socketPath) {
  // The engine gets this serial number so that the tests can find it again in the NVRAM record
  // they read through the device file.
  sim::EngineConfig config;
  config.serialNumber = kSerial;
  sim::Fl5180Engine engine(config);
  sim::host::ServerConfig sc;
  sc.socketPath = socketPath;
  sc.instance = kInstance;
  sim::host::DeviceServer server(engine, sc);
  if (!server.start()) return 2;
  plat::WaitHandle requests[RequestCount];
  // These open the events the fixture made under the same names before it started this process, so
  // a request set on one side wakes the other.
  for (int i = 0; i < RequestCount; ++i) requests[i] = plat::Event::create(false, false, kRequestNames[i]);
  plat::Event done = plat::Event::create(false, false, kDoneName);
  plat::Event::create(true, false, kReadyName).set();
  for (;;) {
    // The index of the signalled handle is the Request itself, which is why the switch can use the
    // enumerators. Infinite waiting is fine because TearDown ends the loop through Quit.
    const plat::WaitResult r = plat::waitAny(std::span<const plat::WaitHandle>(requests, RequestCount), plat::Infinite);
    if (r.status != plat::WaitStatus::Signalled) return 3;
    switch (r.index) {
      case Unplug:
        server.unplug();
        break;
      case Replug:
        server.replug();
        break;
      case StallWritePipe:
        engine.stallPipe(sim::Pipe::BulkOut);
        break;
      case NoAnswerToNextCommand:
        // No command is named here, so the fault meets whichever command comes next.
        engine.injectFault(sim::CommandFault::of(sim::CommandFault::Kind::NoAnswer));
        break;
      case StallNextNvramRead: {
        // Limited to READ(10) with the NVRAM data type; a TEST UNIT READY sent in between leaves
        // the fault waiting.
        sim::CommandFault f = sim::CommandFault::of(sim::CommandFault::Kind::StallBulkIn, proto::op::Read10);
        f.dataType = proto::read_type::Nvram;
        engine.injectFault(f);
        break;
      }
      default:
        // Quit leaves without setting the done event; TearDown waits for the process to exit
        // instead. Exit code 0 tells this from a failed start (2) or a failed wait (3).
        server.stop();
        return 0;
    }
    // Set only after the request has been carried out, so the test's next command already meets
    // the new state.
    done.set();
  }
}

// Runs a simulator process per test and connects a scanner object to it. SetUp creates the events,
// starts the process, waits for its ready signal and only then opens the device; TearDown closes
// the device before asking the process to quit. The scanner is declared after the device it was
// given, so it is destroyed first.
class SimulatorProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string socketPath = (root.path() / "sim.sock").string();
    // Created before the process is started, so a request can't be set on an event that does not
    // exist yet.
    for (int i = 0; i < RequestCount; ++i) requests[i] = plat::Event::create(false, false, kRequestNames[i]);
    done = plat::Event::create(false, false, kDoneName);
    ready = plat::Event::create(true, false, kReadyName);
    child = std::make_unique<testsupport::ForkedChild>([socketPath] { return simulatorMain(socketPath); });
    ASSERT_TRUE(plat::wait(ready, 30000).acquired()) << "the simulator process did not come up";
    // The middle part must be the instance the simulator serves under; the vendor and product ids
    // are those of the simulated model.
    path = u"\\\\?\\usb#vid_3e8b&pid_5a17#" + std::u16string(kInstance) + u"#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
    device.SetUniqueName(path);
    ASSERT_TRUE(device.Open(true));
    ASSERT_TRUE(scanner.SetDevice(&device, nullptr, 20000));
  }

  void TearDown() override {
    device.Close();
    // Empty when a test has already ended the process itself; there is then nobody to ask and no
    // exit code to check.
    if (child) {
      requests[Quit].set();
      EXPECT_EQ(child->wait(), 0);
    }
  }

  // Asks the simulator process for something and waits until it is done.
  void ask(Request r) {
    requests[r].set();
    // A failed ASSERT leaves only this helper: the test is marked failed, but its body goes on.
    ASSERT_TRUE(plat::wait(done, 30000).acquired());
  }

  testsupport::TempMachineRoot root;
  plat::Event requests[RequestCount];
  plat::Event done, ready;
  std::unique_ptr<testsupport::ForkedChild> child;
  std::u16string path;
  CUSBDevice device;
  CBrontelInterface scanner;
};

TEST_F(SimulatorProcess, ASessionOfCommands) {
  EXPECT_EQ(std::string(scanner.GetInquiryData().ProductIdent, 13), "Feedlark 5180");
  EXPECT_EQ(scanner.GetModelKind(), 19u);
  scanner.SetCommandTimeout(30000);
  EXPECT_EQ(scanner.WaitForUnitReady(), 0u);

  BrontelNVMData nvm;
  ASSERT_TRUE(scanner.ReadNVRAM(&nvm));
  EXPECT_EQ(std::string(nvm.SN, std::strlen(kSerial)), kSerial);
  nvm.PowerSavingTime = 25;
  BrontelNVMData copy = nvm;
  ASSERT_TRUE(scanner.SendNVRAM(&copy, 0));
  ASSERT_TRUE(scanner.ReadNVRAM(&nvm));
  // The unary plus hands gtest a value instead of a reference to the struct's field.
  EXPECT_EQ(+nvm.PowerSavingTime, 25);

  // Starts with all bits set, so the check of bit 0 passes only if the call really wrote the byte.
  BYTE adf = 0xFF;
  ASSERT_TRUE(scanner.MediaCheck(&adf, 0));
  EXPECT_EQ(adf & 0x01, 0);
  ASSERT_TRUE(scanner.SendLEDNum(4));
  ASSERT_TRUE(scanner.LampControl(true));
  BYTE lamp = 0;
  EXPECT_TRUE(scanner.ReadLampStatus(&lamp));
  ASSERT_TRUE(scanner.ReserveUnit());
  ASSERT_TRUE(scanner.ReleaseUnit(0));

  // A scan without paper in the feeder is refused with the engine's reason.
  WindowData w{};
  w.Length = 71;
  w.Desc.XRes = w.Desc.YRes = 100;
  // In units of 1/1200 inch: 1200 units at 100 dpi give 1200 * 100 / 1200 = 100, matching PixelNum
  // and LineNum below.
  w.Desc.Width = w.Desc.Length = 1200;
  w.Desc.ImageComp = 2;
  w.Desc.BitsPerChannel = 8;
  w.Desc.VendorSP = 0xFF;
  w.Desc.VSPLength = 29;
  w.Desc.ADF = 0xC0 | 0x30;
  w.Desc.PixelNum = 100;
  w.Desc.LineNum = 100;
  ASSERT_TRUE(scanner.SetWindow(reinterpret_cast<BYTE*>(&w)));
  EXPECT_FALSE(scanner.Scan());
  EXPECT_EQ(scanner.GetLastError(), 7u);
}

TEST_F(SimulatorProcess, UnpluggedScannerCannotBeReachedUntilReopened) {
  ASSERT_TRUE(scanner.TestUnitReady());
  ask(Unplug);
  EXPECT_FALSE(scanner.TestUnitReady());
  EXPECT_EQ(scanner.GetLastError(), 0x8000u);
  EXPECT_EQ(CBrontelInterface::GetErrorText(scanner.GetLastError()), u"Cannot connect to the scanner.");
  ask(Replug);
  // Replugging alone is not enough, since the failed command left the device file closed.
  ASSERT_TRUE(device.Open(true));
  EXPECT_TRUE(scanner.SetDevice(&device, nullptr, 20000));
  EXPECT_TRUE(scanner.TestUnitReady());
}

TEST_F(SimulatorProcess, CommandWithoutAnswerTimesOut) {
  ask(NoAnswerToNextCommand);
  // Shortened so that the unanswered command fails after half a second.
  scanner.SetCommandTimeout(500);
  EXPECT_FALSE(scanner.TestUnitReady());
  EXPECT_EQ(scanner.GetLastError(), 0x8001u);
  EXPECT_EQ(CBrontelInterface::GetErrorText(scanner.GetLastError()), u"Timeout Expired");
  // Both pipes were reset: the next command runs clean.
  scanner.SetCommandTimeout(30000);
  EXPECT_TRUE(scanner.TestUnitReady());
}

TEST_F(SimulatorProcess, StalledPipes) {
  ask(StallWritePipe);
  EXPECT_TRUE(scanner.TestUnitReady());  // reset and repeated once by the device file
  ask(StallNextNvramRead);
  BrontelNVMData nvm;
  EXPECT_FALSE(scanner.ReadNVRAM(&nvm));
  EXPECT_EQ(scanner.GetLastError(), 1u);
  EXPECT_TRUE(scanner.ReadNVRAM(&nvm));
}

TEST_F(SimulatorProcess, SimulatorThatDiesLeavesNoConnection) {
  child->kill();
  EXPECT_NE(child->wait(), 0);
  // Makes TearDown skip the quit request and its check for exit code 0.
  child.reset();
  EXPECT_FALSE(scanner.TestUnitReady());
  EXPECT_EQ(scanner.GetLastError(), 0x8000u);
  BrontelInq inq;
  EXPECT_FALSE(scanner.Inquiry(&inq));
  EXPECT_FALSE(scanner.SetDevice(&device, nullptr, 1000));
}

// The simulator program itself, started as the machine starts it.
TEST(SimulatorProgram, ServesTheEngineBehindItsDeviceFile) {
  testsupport::TempMachineRoot root;
  const std::string rootPath = root.path().string();
  testsupport::ForkedChild program([&rootPath] {
    // execl returns only on failure, so 97 marks a program that could not be started.
    execl(FL5180_SIM_PROGRAM, FL5180_SIM_PROGRAM, "--root", rootPath.c_str(), "--instance", "5&77&0&1", "--serial",
          "FLPROG0001", static_cast<char*>(nullptr));
    return 97;
  });
  // Wait until the program has plugged its device in.
  std::optional<plat::devices::DeviceNode> node;
  // At most 1500 rounds of 20 ms, about 30 seconds. A node may be known without being present,
  // hence both conditions.
  for (int i = 0; i < 1500 && !(node && node->present); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    node = plat::devices::findDevice(u"5&77&0&1");
  }
  ASSERT_TRUE(node && node->present) << "the simulator program did not come up";

  CUSBDevice device;
  device.SetUniqueName(node->interfacePath);
  EXPECT_EQ(device.GetVendorId(), 0x3E8Bu);
  EXPECT_EQ(device.GetProductId(), 0x5A17u);
  ASSERT_TRUE(device.Open(true));
  CBrontelInterface scanner;
  ASSERT_TRUE(scanner.SetDevice(&device, nullptr, 20000));
  EXPECT_EQ(scanner.GetModelKind(), 19u);
  BrontelNVMData nvm;
  ASSERT_TRUE(scanner.ReadNVRAM(&nvm));
  EXPECT_EQ(std::string(nvm.SN, 10), "FLPROG0001");
  EXPECT_TRUE(scanner.SendLEDNum(2));
  device.Close();

  ::kill(program.pid(), SIGTERM);
  // Expects an orderly exit on SIGTERM with code 0.
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace
