// fl5180-machine install: the deliverables copied into the machine, the in-process
// servers registered, and a service copy per plugged Feedlark 5180 (also for one
// plugged after the installation), each with its own class and the device key's
// hand-off values; a folder without the deliverables installs nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ClassIds.h"
#include "platform/os/base/Guid.h"
#include "platform/os/base/MachineProcesses.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Registration.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/registry/Key.h"
#include "platform/plx/memmgr/MemoryManager.h"
#include "platform/plx/plxhal/PLXHAL.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RunProgram.h"
#include "tools/tests/EndHold.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char16_t kSuiteFolder[] = u"C:\\Program Files\\Common Files\\Merrowind";

class InstallTool : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Run({"create"}).status, 0); }
  void TearDown() override {
    for (const auto& n : plat::devices::listDevices())
      if (n.present) Run({"unplug", plat::toUtf8(n.instance), "--for-good"});
  }
  testsupport::ProgramResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), MACHINE_TOOL);
    return testsupport::runProgram(args);
  }
  std::vector<std::string> SuiteFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(plat::fs::toHostPath(kSuiteFolder), ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::u16string DeviceValue(const std::string& serial, const std::u16string& name) {
    for (const auto& n : plat::devices::listDevices()) {
      if (n.serialNumber != plat::toUtf16(serial)) continue;
      plat::registry::Key key;
      std::u16string value = u"<missing>";
      if (plat::registry::Key::open(plat::registry::Hive::LocalMachine, n.driverKey, plat::registry::KEY_READ, key) ==
          0)
        key.getString(name, value);
      return value;
    }
    return u"<no device>";
  }

  // The machine's root goes, as rm -rf takes it: again while something makes a file in it.
  void removeTheMachine() {
    std::error_code ec;
    for (int i = 0; i < 100 && fs::exists(root.path()); ++i) fs::remove_all(root.path(), ec);
    ASSERT_FALSE(fs::exists(root.path())) << ec.message();
  }

  testsupport::TempMachineRoot root;
};

TEST_F(InstallTool, InstallsTheSuiteAndAServicePerScanner) {
  ASSERT_EQ(Run({"plug", "--serial", "SN-A"}).status, 0);
  const auto installed = Run({"install", "--from", BIN_FOLDER});
  ASSERT_EQ(installed.status, 0) << installed.output;
  EXPECT_NE(installed.output.find("service FL5180HV_0000_0 for USB\\VID_3E8B&PID_5A17"), std::string::npos)
      << installed.output;

  // A scanner plugged after the installation gets the next class.
  const auto plugged = Run({"plug", "--serial", "SN-B"});
  ASSERT_EQ(plugged.status, 0) << plugged.output;
  EXPECT_NE(plugged.output.find("service FL5180HV_0001_1"), std::string::npos) << plugged.output;

  std::vector<std::string> expected = {"FL5180HV.exe", "FL5180HV_0000_0.exe", "FL5180HV_0001_1.exe", "FL5180IP.dll",
                                       "FL5180QV.dll", "FL5180V.dll",         "PLXMemMgr.dll"};
  if (fs::exists(fs::path(BIN_FOLDER) / "NemroEmit.dll")) expected.push_back("NemroEmit.dll");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(SuiteFiles(), expected);

  // Each scanner's key names its own service class and the in-process module.
  const struct {
    const char* serial;
    int digit;
  } devices[] = {{"SN-A", 0}, {"SN-B", 1}};
  for (const auto& d : devices) {
    SCOPED_TRACE(d.serial);
    EXPECT_EQ(DeviceValue(d.serial, u"HAL_CLSID"), plat::guidToString(kPLXHALFL5180Classes[d.digit]));
    EXPECT_EQ(DeviceValue(d.serial, u"INPROC_CLSID"), plat::guidToString(CLSID_PLXHALFL5180InProc));
  }

  // The in-process servers are registered from their installed copies.
  const struct {
    const char* what;
    CLSID clsid;
    const char16_t* file;
  } servers[] = {{"in-process module", CLSID_PLXHALFL5180InProc, u"FL5180IP.dll"},
                 {"raster blocks", plat::plx::CLSID_RasterBlocks, u"PLXMemMgr.dll"},
                 {"virtual buffers", plat::plx::CLSID_VBuffer, u"PLXMemMgr.dll"}};
  for (const auto& s : servers) {
    SCOPED_TRACE(s.what);
    const auto entry = plat::com::findInprocServer(s.clsid);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(fs::weakly_canonical(plat::fs::toHostPath(entry->path)),
              fs::weakly_canonical(plat::fs::toHostPath(std::u16string(kSuiteFolder) + u"\\" + s.file)));
  }

  // Installing again changes nothing of the copies: each key keeps its digit.
  const auto again = Run({"install", "--from", BIN_FOLDER});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(SuiteFiles(), expected);
  EXPECT_EQ(DeviceValue("SN-B", u"HAL_CLSID"), plat::guidToString(kPLXHALFL5180Classes[1]));
}

TEST_F(InstallTool, AFolderWithoutTheDeliverablesInstallsNothing) {
  const fs::path partial = root.path() / "partial";
  fs::create_directories(partial);
  for (const char* name : {"FL5180V.dll", "FL5180HV.exe", "PLXMemMgr.dll"})
    fs::copy_file(fs::path(BIN_FOLDER) / name, partial / name);
  ASSERT_EQ(Run({"plug", "--serial", "SN-C"}).status, 0);
  const auto refused = Run({"install", "--from", partial.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("FL5180IP.dll is missing"), std::string::npos) << refused.output;
  EXPECT_TRUE(SuiteFiles().empty());
  EXPECT_FALSE(plat::com::findInprocServer(plat::plx::CLSID_RasterBlocks).has_value());
  EXPECT_EQ(DeviceValue("SN-C", u"HAL_CLSID"), u"<missing>");

  const auto usage = Run({"install", "--to", "somewhere"});
  EXPECT_EQ(usage.status, 2);
}

// The button-launcher bridge of the 32-bit build goes into the launcher's hardware
// folder and is registered in the 32-bit view of the classes.
TEST_F(InstallTool, InstallsTheLauncherBridgeFromThe32BitBuild) {
  if (!fs::exists(fs::path(BIN32_FOLDER) / "TPFL5180.dll"))
    GTEST_SKIP() << "no 32-bit bridge built in " << BIN32_FOLDER;
  const auto installed = Run({"install", "--from", BIN_FOLDER, "--from32", BIN32_FOLDER});
  ASSERT_EQ(installed.status, 0) << installed.output;
  const std::u16string module = u"C:\\Program Files (x86)\\Merrowind\\Tapwise 4.0\\Hardware\\TPFL5180.dll";
  EXPECT_TRUE(fs::is_regular_file(plat::fs::toHostPath(module)));
  const std::u16string clsidKey = u"Software\\Classes\\CLSID\\" + plat::guidToString(CLSID_FL5180_Scanner);
  plat::registry::Key key;
  ASSERT_EQ(plat::registry::Key::open(plat::registry::Hive::LocalMachine, clsidKey + u"\\InprocServer32",
                                      plat::registry::KEY_READ | plat::registry::KEY_WOW64_32KEY, key),
            0u);
  std::u16string path;
  EXPECT_EQ(key.getString(u"", path), 0u);
  EXPECT_EQ(path, module);
  EXPECT_NE(plat::registry::Key::open(plat::registry::Hive::LocalMachine, clsidKey,
                                      plat::registry::KEY_READ | plat::registry::KEY_WOW64_64KEY, key),
            0u);
}

// Without the 32-bit build there is no bridge to install, and the rest installs as ever;
// a bridge without its registration program is refused.
TEST_F(InstallTool, InstallsWithoutThe32BitBuild) {
  const fs::path empty32 = root.path() / "bin32";
  fs::create_directories(empty32);
  const auto installed = Run({"install", "--from", BIN_FOLDER, "--from32", empty32.string()});
  ASSERT_EQ(installed.status, 0) << installed.output;
  EXPECT_EQ(installed.output.find("button-launcher bridge"), std::string::npos) << installed.output;
  std::ofstream(empty32 / "TPFL5180.dll") << "not a library";
  const auto refused = Run({"install", "--from", BIN_FOLDER, "--from32", empty32.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("regsvr32 is missing"), std::string::npos) << refused.output;
}

// The installation makes the folder the configuration panel keeps the driver options in,
// named by the model each scanner's device key gives; installing again keeps what is in it.
TEST_F(InstallTool, MakesTheFolderOfTheDriverOptions) {
  ASSERT_EQ(Run({"plug", "--serial", "SN-A"}).status, 0);
  const std::u16string model = DeviceValue("SN-A", u"HAL_MODEL");
  const fs::path folder = plat::fs::toHostPath(u"C:\\Program Files (x86)\\Merrowind\\" + model);
  const auto installed = Run({"install", "--from", BIN_FOLDER});
  ASSERT_EQ(installed.status, 0) << installed.output;
  EXPECT_TRUE(fs::is_directory(folder)) << folder << "\n" << installed.output;
  std::ofstream(folder / "HWProps.ini") << "[TWAIN]\r\nTWAIN_AutoXfer=1\r\n";
  ASSERT_EQ(Run({"install", "--from", BIN_FOLDER}).status, 0);
  std::ifstream kept(folder / "HWProps.ini");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "[TWAIN]\r\nTWAIN_AutoXfer=1\r\n");
}

// A scanner plugged in whose service copy cannot be installed is unplugged again, and
// its simulator ends: nothing of the failed plug stays behind.
TEST_F(InstallTool, APlugWithoutItsServiceLeavesNoScanner) {
  const auto installed = Run({"install", "--from", BIN_FOLDER});
  ASSERT_EQ(installed.status, 0) << installed.output;
  // Every service class is taken by a copy of some other scanner.
  for (int d = 0; d < 10; ++d)
    std::ofstream(plat::fs::toHostPath(std::u16string(kSuiteFolder) + u"\\FL5180HV_9999_" +
                                       plat::toUtf16(std::to_string(d)) + u".exe"));
  const auto refused = Run({"plug", "--serial", "SN-D"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("ten service copies"), std::string::npos) << refused.output;

  const auto nodes = plat::devices::listDevices();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_FALSE(nodes[0].present);
  // The simulator removes its device socket as it ends.
  const fs::path socket = nodes[0].socketPath;
  ASSERT_FALSE(socket.empty());
  bool gone = false;
  for (int i = 0; i < 6000 && !gone; ++i) {
    gone = !fs::exists(socket);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << socket;
}

// A scanner removed for good takes what serves it along: its service, started as the main
// path starts it, stops, and its simulator ends. With the registry damaged as well, the
// simulator and the service are found without it and ended, and the damage is named.
TEST_F(InstallTool, UnpluggingForGoodEndsTheServiceAndTheSimulatorThatServedTheScanner) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "registry damaged" : "registry sound");
    testsupport::TempMachineRoot machine;
    ASSERT_EQ(Run({"create"}).status, 0);
    ASSERT_EQ(Run({"install", "--from", BIN_FOLDER}).status, 0);
    const auto plugged = Run({"plug", "--serial", "SN-E"});
    ASSERT_EQ(plugged.status, 0) << plugged.output;
    ASSERT_NE(plugged.output.find("service FL5180HV_0000_0"), std::string::npos) << plugged.output;
    ASSERT_EQ(Run({"service", "start", "FL5180HV_0000_0"}).status, 0);
    const auto running = Run({"service", "query", "FL5180HV_0000_0"});
    ASSERT_NE(running.output.find("RUNNING"), std::string::npos) << running.output;
    const std::size_t at = running.output.find("PID: ");
    ASSERT_NE(at, std::string::npos) << running.output;
    const DWORD servicePid = static_cast<DWORD>(std::stoul(running.output.substr(at + 5)));
    const auto nodes = plat::devices::listDevices();
    ASSERT_EQ(nodes.size(), 1u);
    const fs::path socket = nodes[0].socketPath;

    if (damaged)
      for (const char* file : {"registry.db", "registry.db-wal"})
        std::ofstream(machine.path() / file, std::ios::binary | std::ios::trunc) << std::string(8192, 'R');
    const auto unplugged = Run({"unplug", "--for-good"});
    if (damaged) {
      EXPECT_EQ(unplugged.status, 1) << unplugged.output;
      EXPECT_NE(unplugged.output.find("ERROR: the machine's registry "), std::string::npos) << unplugged.output;
    } else {
      EXPECT_EQ(unplugged.status, 0) << unplugged.output;
    }
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
      ended = !fs::exists(socket) && !plat::isProcessAlive(servicePid);
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(fs::exists(socket)) << "the simulator still serves " << socket;
    EXPECT_FALSE(plat::isProcessAlive(servicePid)) << "the service still runs";
  }
}

// The simulators and services that run in the machine at root, each as what it is and its
// process, known by their program: the build's simulator, the machine's service copies.
struct Serving {
  std::string what;
  plat::ProcessIdentity process;
};
std::vector<Serving> servingIn(const fs::path& root) {
  const fs::path simulator = fs::canonical(fs::path(BIN_FOLDER) / "fl5180-sim");
  const fs::path services = fs::weakly_canonical(plat::fs::toHostPath(kSuiteFolder));
  std::vector<Serving> serving;
  for (const DWORD pid : plat::processesInMachine(root)) {
    const fs::path program = plat::programOf(pid);
    if (program == simulator)
      serving.push_back({"the simulator", plat::identityOf(pid)});
    else if (program.parent_path() == services && program.filename().string().starts_with("FL5180HV_"))
      serving.push_back({"the service " + program.stem().string(), plat::identityOf(pid)});
  }
  return serving;
}

std::string stillRunning(const std::vector<Serving>& serving) {
  std::string running;
  for (const Serving& s : serving)
    if (s.process.alive()) running += " " + s.what + " (process " + std::to_string(s.process.pid) + ")";
  return running;
}

// Waits, at most the long wait, until none of them runs; what still runs, in words.
std::string stillRunningAfterTheLongWait(const std::vector<Serving>& serving) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLongWaitMs);
  while (!stillRunning(serving).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return stillRunning(serving);
}

// A machine with the suite installed and a scanner plugged in whose service runs.
class ServedMachine : public InstallTool {
 protected:
  void SetUp() override {
    InstallTool::SetUp();
    ASSERT_EQ(Run({"install", "--from", BIN_FOLDER}).status, 0);
    const auto plugged = Run({"plug", "--serial", "SN-G"});
    ASSERT_EQ(plugged.status, 0) << plugged.output;
    ASSERT_EQ(Run({"service", "start", "FL5180HV_0000_0"}).status, 0);
    serving = servingIn(root.path());
    ASSERT_EQ(serving.size(), 2u) << "a simulator and a service run in the machine";
  }
  // A case that fails leaves nothing running: what still serves the machine is killed.
  void TearDown() override {
    for (const Serving& s : serving)
      if (s.process.alive()) ::kill(static_cast<pid_t>(s.process.pid), SIGKILL);
    InstallTool::TearDown();
  }
  std::vector<Serving> serving;
};

// A scanner unplugged for good, by every attachment, takes what serves it along before the
// command returns: its simulator, and the service that served it.
struct PluggedScanner {
  const char* what;
  std::vector<std::string> plug;
  bool service;
};
const PluggedScanner kPluggedScanners[] = {
    {"USB, with its service running", {"plug", "--serial", "SN-F"}, true},
    {"SCSI class driver", {"plug", "--scsi", "0"}, false},
    {"ASPI", {"plug", "--aspi", "1:4"}, false},
};

// How long what unplug --for-good ends is held at its end: far beyond the moment a command
// that did not wait for that end would have returned.
constexpr std::chrono::seconds kHeldAtTheEnd{2};

TEST_F(InstallTool, UnpluggingForGoodReturnsOnlyOnceTheSimulatorAndTheServiceHaveEnded) {
  ASSERT_EQ(Run({"install", "--from", BIN_FOLDER}).status, 0);
  for (const PluggedScanner& scanner : kPluggedScanners) {
    SCOPED_TRACE(scanner.what);
    const auto plugged = Run(scanner.plug);
    ASSERT_EQ(plugged.status, 0) << plugged.output;
    if (scanner.service) {
      ASSERT_EQ(Run({"service", "start", "FL5180HV_0000_0"}).status, 0);
    }
    const std::vector<Serving> serving = servingIn(root.path());
    ASSERT_EQ(serving.size(), scanner.service ? 2u : 1u);

    // Each is held for a while where it has begun to exit, however fast it gets there: the
    // command must not return before every one has been let go and has ended.
    std::vector<pid_t> pids;
    for (const Serving& s : serving) pids.push_back(static_cast<pid_t>(s.process.pid));
    tool_tests::EndHold hold(pids);
    EXPECT_EQ(hold.refusal(), "");
    auto unplug = std::async(std::launch::async, [this] { return Run({"unplug", "--for-good"}); });
    const bool early = hold.returnedBeforeTheirEnd(
        [&] { return unplug.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, kHeldAtTheEnd);
    const auto unplugged = unplug.get();
    EXPECT_FALSE(early) << "unplug --for-good returned while what it ended was still there";
    EXPECT_EQ(unplugged.status, 0) << unplugged.output;
    EXPECT_EQ(stillRunning(serving), "") << "still running when unplug --for-good returned";
    EXPECT_EQ(stillRunningAfterTheLongWait(serving), "");
  }
}

// A machine removed under its scanner, or removed and made anew at the same path (which is
// another machine), is served no longer: its simulator and its service end by themselves,
// and nothing makes the machine again or writes into the new one.
class RemovedMachine : public ServedMachine, public ::testing::WithParamInterface<bool> {};

TEST_P(RemovedMachine, IsServedNoLonger) {
  const bool madeAgain = GetParam();
  removeTheMachine();
  std::vector<Serving> renewed;
  if (madeAgain) {
    ASSERT_EQ(Run({"create"}).status, 0);
    const auto plugged = Run({"plug", "--serial", "SN-H"});
    ASSERT_EQ(plugged.status, 0) << plugged.output;
    renewed = servingIn(root.path());
    std::erase_if(renewed, [&](const Serving& s) {
      return std::any_of(serving.begin(), serving.end(),
                         [&](const Serving& old) { return old.process.pid == s.process.pid; });
    });
    ASSERT_EQ(renewed.size(), 1u) << "the new machine's simulator";
  }
  EXPECT_EQ(stillRunningAfterTheLongWait(serving), "") << "still serving the removed machine";
  if (!madeAgain) {
    EXPECT_FALSE(fs::exists(root.path())) << "the removed machine was made again";
    return;
  }
  EXPECT_NE(stillRunning(renewed), "") << "the new machine's simulator ended with the old";
  EXPECT_TRUE(fs::is_empty(root.path() / "services")) << "the old service wrote into the new machine";
  const auto unplugged = Run({"unplug", "--for-good"});
  EXPECT_EQ(unplugged.status, 0) << unplugged.output;
}

INSTANTIATE_TEST_SUITE_P(Machines, RemovedMachine, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "MadeAgainAtTheSamePath" : "Removed");
});

// A run of the machine tool whose machine root was removed while it was stopped before one
// of its makings below the root (FL5180_PAUSE_AT_MAKING): whether it got there, and how it
// ended.
struct RunRemovedAt {
  bool paused = false;
  int status = -1;
  std::string output;
};

RunRemovedAt runRemovingTheRootAt(unsigned making, const fs::path& machine, const fs::path& outFile,
                                  std::vector<std::string> args) {
  args.insert(args.begin(), {MACHINE_TOOL, "--root", machine.string()});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Made before the fork: the child only opens its output and starts the tool.
  std::string pause = "FL5180_PAUSE_AT_MAKING=" + std::to_string(making);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(pause.data());
  envp.push_back(nullptr);
  RunRemovedAt run;
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Every wait is bounded: a tool that neither stops nor ends is killed, and fails the case.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLongWaitMs);
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WUNTRACED | WNOHANG);
    if (got == pid && WIFSTOPPED(status) && !run.paused) {
      run.paused = true;
      std::error_code ec;
      fs::remove_all(machine, ec);
      ::kill(pid, SIGCONT);
      continue;
    }
    if (got == pid && (WIFEXITED(status) || WIFSIGNALED(status))) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(outFile);
  run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

// A machine root removed while install or plug runs is never made again: the root is removed
// while the tool is stopped before one of its makings below it, at many such points in turn
// (the first ones one by one, then further apart), on a fresh path, in a machine made before,
// and in one with the suite installed (where plug installs the scanner's service). The tool
// fails, naming the root; nothing is made at the root's path, and nothing it started serves
// the removed machine for long.
TEST_F(InstallTool, ARootRemovedWhileInstallOrPlugRunsIsNeverMadeAgain) {
  const fs::path machine = root.path() / "removed";
  const fs::path outFile = root.path() / "tool-output.txt";
  const std::vector<std::string> install = {"install", "--from", BIN_FOLDER};
  const std::vector<std::string> plug = {"plug", "--serial", "SN-R"};
  const struct {
    const char* what;
    std::vector<std::vector<std::string>> before;
    std::vector<std::string> command;
  } cases[] = {
      {"install on a fresh path", {}, install},
      {"install into a machine", {{"create"}}, install},
      {"plug on a fresh path", {}, plug},
      {"plug into a machine with the suite", {install}, plug},
  };
  for (const auto& c : cases) {
    unsigned points = 0;
    for (unsigned making = 1;; making += std::max(1u, making / 3)) {
      SCOPED_TRACE(std::string(c.what) + ", removed before making " + std::to_string(making));
      for (const auto& step : c.before) {
        std::vector<std::string> args = {"--root", machine.string()};
        args.insert(args.end(), step.begin(), step.end());
        const auto made = Run(args);
        ASSERT_EQ(made.status, 0) << made.output;
      }
      const RunRemovedAt run = runRemovingTheRootAt(making, machine, outFile, c.command);
      if (!run.paused) {
        // Past the command's last making: it did all it does, in a machine still there.
        EXPECT_EQ(run.status, 0) << run.output;
        Run({"--root", machine.string(), "unplug", "--for-good"});
        std::error_code ec;
        fs::remove_all(machine, ec);
        break;
      }
      ++points;
      EXPECT_EQ(run.status, 1) << run.output;
      EXPECT_NE(run.output.find(machine.string()), std::string::npos) << run.output;
      // What the command started ends with the machine; the root is not made meanwhile.
      std::vector<DWORD> serving = plat::processesInMachine(machine);
      for (unsigned waited = 0; !serving.empty() && waited < testsupport::kLongWaitMs; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        serving = plat::processesInMachine(machine);
      }
      EXPECT_TRUE(serving.empty()) << "still serving the removed machine";
      for (const DWORD pid : serving) ::kill(static_cast<pid_t>(pid), SIGKILL);
      EXPECT_FALSE(fs::exists(machine)) << "the removed root was made again\n" << run.output;
      std::error_code ec;
      fs::remove_all(machine, ec);
      if (HasFailure()) return;
    }
    EXPECT_GE(points, 3u) << c.what << ": the command made too little to be stopped in";
  }
}

// unplug --for-good on a machine removed under its scanner finds what still serves it by the
// root it runs in, and returns once that has ended: asked to end, or killed after the grace
// when it does not (here frozen), which it says.
class UnplugOfARemovedMachine : public ServedMachine, public ::testing::WithParamInterface<bool> {};

TEST_P(UnplugOfARemovedMachine, EndsWhatStillServesIt) {
  const bool frozen = GetParam();
  if (frozen)
    for (const Serving& s : serving) ::kill(static_cast<pid_t>(s.process.pid), SIGSTOP);
  removeTheMachine();
  const auto unplugged = Run({"unplug", "--for-good"});
  EXPECT_EQ(stillRunning(serving), "") << "still running when unplug --for-good returned: " << unplugged.output;
  if (frozen) {
    EXPECT_EQ(unplugged.status, 1) << unplugged.output;
    for (const char* killed : {"ERROR: the simulator of ", "ERROR: the service FL5180HV_0000_0 (process ",
                               "; it was killed\n", "which still served the removed machine "})
      EXPECT_NE(unplugged.output.find(killed), std::string::npos) << killed << "\n" << unplugged.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, UnplugOfARemovedMachine, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Frozen" : "Running"); });

// A line unplug --for-good cannot take is refused before anything is done, on a machine that
// is there and on one removed under its scanner: what serves the machine runs on. On the
// removed one everything is frozen, so that nothing ends by itself meanwhile.
TEST_F(ServedMachine, AnUnplugLineItCannotTakeEndsNothing) {
  const auto nodes = plat::devices::listDevices();
  ASSERT_EQ(nodes.size(), 1u);
  const std::string instance = plat::toUtf8(nodes[0].instance);
  const struct {
    const char* what;
    std::vector<std::string> line;
    std::string said;
  } lines[] = {
      {"an unknown option", {"--at-once"}, "ERROR: unplug takes [<instance|path>] [--for-good]\n"},
      {"--device without a value", {"--device"}, "ERROR: --device takes <instance|path>\n"},
      {"an unknown device", {"NO-SUCH"}, "ERROR: no such device: NO-SUCH"},
      {"a second device", {instance, "--device", "NO-SUCH"}, "ERROR: one device at a time: " + instance},
  };
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed machine" : "machine there");
    if (removed) {
      for (const Serving& s : serving) ::kill(static_cast<pid_t>(s.process.pid), SIGSTOP);
      removeTheMachine();
    }
    for (const auto& l : lines) {
      SCOPED_TRACE(l.what);
      std::vector<std::string> args = {"unplug", "--for-good"};
      args.insert(args.end(), l.line.begin(), l.line.end());
      const auto refused = Run(args);
      EXPECT_EQ(refused.status, 2) << refused.output;
      EXPECT_NE(refused.output.find(l.said), std::string::npos) << refused.output;
      for (const Serving& s : serving) EXPECT_TRUE(s.process.alive()) << s.what << " was ended\n" << refused.output;
    }
  }
}

// A scanner of a removed machine whose simulator has ended already is still one of its
// devices: unplug DEVICE --for-good ends the service that still serves the machine (frozen
// here, so that it does not end by itself; it is killed after the grace, which is said)
// rather than refusing the name.
TEST_F(ServedMachine, UnpluggingAScannerWhoseSimulatorEndedEndsTheServicesOfTheRemovedMachine) {
  const auto nodes = plat::devices::listDevices();
  ASSERT_EQ(nodes.size(), 1u);
  const std::string instance = plat::toUtf8(nodes[0].instance);
  for (const Serving& s : serving)
    ::kill(static_cast<pid_t>(s.process.pid), s.what == "the simulator" ? SIGKILL : SIGSTOP);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLongWaitMs);
  const auto simulatorRuns = [&] {
    return std::any_of(serving.begin(), serving.end(),
                       [](const Serving& s) { return s.what == "the simulator" && s.process.alive(); });
  };
  while (simulatorRuns() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(simulatorRuns());
  removeTheMachine();
  const auto unplugged = testsupport::runProgram({MACHINE_TOOL, "unplug", instance, "--for-good"},
                                                 static_cast<int>(testsupport::kLongWaitMs) * 2);
  EXPECT_EQ(unplugged.status, 1) << unplugged.output;
  EXPECT_NE(unplugged.output.find("ended the service FL5180HV_0000_0"), std::string::npos) << unplugged.output;
  EXPECT_EQ(stillRunning(serving), "") << "still running when unplug --for-good returned: " << unplugged.output;
}

// A scanner whose simulator is frozen (stopped, its sockets still taking connections) in a
// machine that is there: unplug --for-good stops its service, says that the simulator does
// not answer, kills it once the grace has passed and names it.
TEST_F(ServedMachine, UnpluggingForGoodKillsAFrozenSimulator) {
  const auto simulator =
      std::find_if(serving.begin(), serving.end(), [](const Serving& s) { return s.what == "the simulator"; });
  ASSERT_NE(simulator, serving.end());
  ASSERT_EQ(::kill(static_cast<pid_t>(simulator->process.pid), SIGSTOP), 0);
  const auto unplugged =
      testsupport::runProgram({MACHINE_TOOL, "unplug", "--for-good"}, static_cast<int>(testsupport::kLongWaitMs) * 2);
  EXPECT_EQ(unplugged.status, 1) << unplugged.output;
  const std::string process = "(process " + std::to_string(simulator->process.pid) + ")";
  for (const std::string& said : {process + " does not answer", process + " had not ended 10 s after it was asked to"})
    EXPECT_NE(unplugged.output.find(said), std::string::npos) << said << "\n" << unplugged.output;
  EXPECT_EQ(stillRunning(serving), "") << "still running when unplug --for-good returned";
}

// Programs in a removed machine that are not the suite's simulator or service, whatever they
// call themselves or hold in their environment: unplug --for-good leaves them alone.
struct LookAlike {
  const char* what;
  const char* name;  // the name it gives itself
  bool copied;       // its program a copy of sleep named fl5180-sim in the machine; else sleep
  bool serviceName;  // the service's name in its environment, as every program a service starts has
};
const LookAlike kLookAlikes[] = {
    {"a program the service started", "sleep", false, true},
    {"a program calling itself fl5180-sim", "fl5180-sim", false, false},
    {"a program named fl5180-sim", "fl5180-sim", true, true},
};

// A look-alike running in the machine at root: started with the root in its environment.
class RunningLookAlike {
 public:
  RunningLookAlike(const LookAlike& like, const fs::path& root) {
    m_program = fs::canonical("/bin/sleep");
    if (like.copied) {
      fs::create_directories(root / "tools");
      m_program = root / "tools" / "fl5180-sim";
      fs::copy_file("/bin/sleep", m_program);
    }
    std::vector<std::string> strings = {like.name, "600", "FL5180_MACHINE_ROOT=" + root.string()};
    if (like.serviceName) strings.push_back("FL5180_SERVICE_NAME=FL5180HV_0000_0");
    const std::string program = m_program.string();
    m_child = std::make_unique<testsupport::ForkedChild>([program, strings] {
      std::vector<char*> argv{const_cast<char*>(strings[0].c_str()), const_cast<char*>(strings[1].c_str()), nullptr};
      std::vector<char*> envp;
      for (std::size_t i = 2; i < strings.size(); ++i) envp.push_back(const_cast<char*>(strings[i].c_str()));
      envp.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      return 127;
    });
  }
  DWORD pid() const { return static_cast<DWORD>(m_child->pid()); }
  // Whether it runs its program, waited for at most the long wait.
  bool started() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLongWaitMs);
    while (plat::programOf(pid()) != m_program && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return plat::programOf(pid()) == m_program;
  }

 private:
  fs::path m_program;
  std::unique_ptr<testsupport::ForkedChild> m_child;  // killed and reaped as it goes
};

TEST_F(ServedMachine, LookAlikesOfARemovedMachineAreLeftAlone) {
  std::vector<std::unique_ptr<RunningLookAlike>> lookAlikes;
  for (const LookAlike& like : kLookAlikes) {
    lookAlikes.push_back(std::make_unique<RunningLookAlike>(like, root.path()));
    ASSERT_TRUE(lookAlikes.back()->started()) << like.what;
  }
  removeTheMachine();
  const auto unplugged = Run({"unplug", "--for-good"});
  EXPECT_EQ(stillRunning(serving), "") << "still running when unplug --for-good returned: " << unplugged.output;
  for (std::size_t i = 0; i < lookAlikes.size(); ++i)
    EXPECT_TRUE(plat::isProcessAlive(lookAlikes[i]->pid())) << kLookAlikes[i].what << " was ended\n"
                                                            << unplugged.output;
}

// A simulator started for this machine with --root, from a shell whose environment names
// another machine that has been removed, belongs to this machine: unplug --for-good on the
// removed one leaves it serving this one.
TEST_F(InstallTool, ASimulatorBelongsToTheMachineOfItsRootOption) {
  const fs::path removed = root.path() / "removed-machine";
  const std::vector<std::string> strings = {
      fs::path(BIN_FOLDER) / "fl5180-sim",      "--root", root.path().string(), "--aspi", "2:5",
      "FL5180_MACHINE_ROOT=" + removed.string()};
  testsupport::ForkedChild simulator([&strings] {
    std::vector<char*> argv;
    for (std::size_t i = 0; i + 1 < strings.size(); ++i) argv.push_back(const_cast<char*>(strings[i].c_str()));
    argv.push_back(nullptr);
    char* envp[] = {const_cast<char*>(strings.back().c_str()), nullptr};
    ::execve(strings[0].c_str(), argv.data(), envp);
    return 127;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLongWaitMs);
  auto listed = Run({"devices"});
  while (listed.output.find("present aspi:2:5") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    listed = Run({"devices"});
  }
  ASSERT_NE(listed.output.find("present aspi:2:5"), std::string::npos) << listed.output;
  EXPECT_EQ(plat::machineRootOf(static_cast<DWORD>(simulator.pid())), root.path());
  // Started again as its own program, it keeps its name.
  EXPECT_EQ(plat::processFile(static_cast<DWORD>(simulator.pid()), "comm"), "fl5180-sim\n");

  const auto unplugged = Run({"--root", removed.string(), "unplug", "--for-good"});
  EXPECT_EQ(unplugged.output.find("ended the simulator"), std::string::npos) << unplugged.output;
  EXPECT_TRUE(plat::isProcessAlive(static_cast<DWORD>(simulator.pid()))) << unplugged.output;
  listed = Run({"devices"});
  EXPECT_NE(listed.output.find("present aspi:2:5"), std::string::npos) << listed.output;
  EXPECT_EQ(Run({"unplug", "--for-good", "aspi:2:5"}).status, 0);
  EXPECT_EQ(simulator.wait(static_cast<int>(testsupport::kLongWaitMs)), 0);
}

// unplug DEVICE --for-good on a removed machine ends that device's simulator, and no other
// scanner's; which device a service served went with the registry, so every service goes,
// which it says. Everything here is frozen, so that nothing ends by itself meanwhile.
TEST_F(ServedMachine, UnpluggingOneScannerOfARemovedMachineLeavesTheOtherScannersSimulator) {
  const auto plugged = Run({"plug", "--serial", "SN-I"});
  ASSERT_EQ(plugged.status, 0) << plugged.output;
  std::string named, other;
  for (const auto& n : plat::devices::listDevices())
    (n.serialNumber == u"SN-G" ? named : other) = plat::toUtf8(n.instance);
  serving = servingIn(root.path());
  ASSERT_EQ(serving.size(), 3u) << "two simulators and a service";
  plat::ProcessIdentity otherSimulator;
  for (const Serving& s : serving) {
    if (plat::processFile(s.process.pid, "cmdline").find(std::string("--serial\0SN-I", 14)) != std::string::npos)
      otherSimulator = s.process;
    ::kill(static_cast<pid_t>(s.process.pid), SIGSTOP);
  }
  ASSERT_NE(otherSimulator.pid, 0u);
  removeTheMachine();
  const auto unplugged = Run({"unplug", named, "--for-good"});
  EXPECT_EQ(unplugged.status, 1) << unplugged.output;
  for (const std::string& said : {"ended the simulator of " + named, std::string("ended the service FL5180HV_0000_0"),
                                  std::string("every service of the machine was ended")})
    EXPECT_NE(unplugged.output.find(said), std::string::npos) << said << "\n" << unplugged.output;
  EXPECT_EQ(unplugged.output.find("the simulator of " + other), std::string::npos) << unplugged.output;
  EXPECT_TRUE(otherSimulator.alive()) << "the other scanner's simulator was ended";
  std::vector<Serving> ended = serving;
  std::erase_if(ended, [&](const Serving& s) { return s.process.pid == otherSimulator.pid; });
  EXPECT_EQ(stillRunning(ended), "") << "still running when unplug --for-good returned";
}

}  // namespace
