// The session launcher with the stand-in firmware updater and calibrator: started from
// the service's command line or an argument list, recording how they were started,
// and ended only when this launcher started them; and the updater started directly.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "platform/os/base/Bstr.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Unknown.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/kernelobjects/ChildProcess.h"
#include "platform/plx/sessions/LaunchRecord.h"
#include "platform/plx/sessions/SessionLauncher.h"
#include "platform/plx/sessions/SessionLauncherClass.h"
#include "platform/plx/sessions/StandInPrograms.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace plat::plx;

constexpr DWORD kWaitMs = 30000;

class SessionLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(installStandInPrograms(std::filesystem::path(PLX_PROGRAM_FOLDER)), 0u);
    folder = makerCommonFilesFolder();
    ASSERT_FALSE(folder.empty());
  }
  // The record of a program that stays running appears once it has started.
  std::vector<LaunchRecord> recordsOnceWritten(const std::string& program, std::size_t count) {
    for (int i = 0; i < 15000; ++i) {
      auto records = readLaunchRecords(program);
      if (records.size() >= count) return records;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return readLaunchRecords(program);
  }

  testsupport::TempMachineRoot root;
  std::u16string folder;
};

TEST_F(SessionLauncherTest, StartsTheUpdaterFromTheServicesCommandLine) {
  DWORD pid = 0;
  // The service's line: maker folder + updater + " " + SymbolicName + " 1", unquoted.
  ASSERT_EQ(SessionLauncher::launch(
                folder + kFirmwareUpdaterFileName + u" " + testsupport::kScannerSymbolicName + u" 1", &pid),
            S_OK);
  EXPECT_NE(pid, 0u);
  EXPECT_EQ(SessionLauncher::waitForExit(pid, kWaitMs), 0);

  const auto records = readLaunchRecords();
  ASSERT_EQ(records.size(), 1u);
  const LaunchRecord& r = records[0];
  EXPECT_EQ(r.program, "PLXFWUpd.exe");
  EXPECT_EQ(r.processId, pid);
  EXPECT_EQ(r.commandName, plat::toUtf8(folder + kFirmwareUpdaterFileName));
  EXPECT_EQ(r.arguments, (std::vector<std::string>{plat::toUtf8(testsupport::kScannerSymbolicName), "1"}));
  ASSERT_TRUE(r.machineRoot);
  EXPECT_EQ(*r.machineRoot, root.path().string());
  EXPECT_EQ(SessionLauncher::terminate(kFirmwareUpdaterFileName, pid), S_FALSE);
}

// Arguments reach the program exactly as listed: nothing reads them as shell syntax.
TEST_F(SessionLauncherTest, PassesArgumentListsVerbatim) {
  const std::vector<std::u16string> arguments = {u"a&b;echo $(id) > x", u"", u"\"quoted\"", u"*"};
  DWORD pid = 0;
  ASSERT_EQ(SessionLauncher::launch(folder + kCalibratorFileName, arguments, &pid), S_OK);
  EXPECT_EQ(SessionLauncher::waitForExit(pid, kWaitMs), 0);
  const auto records = readLaunchRecords("plxcalib.EXE");
  ASSERT_EQ(records.size(), 1u);
  std::vector<std::string> expected;
  for (const auto& a : arguments) expected.push_back(plat::toUtf8(a));
  EXPECT_EQ(records[0].arguments, expected);
  EXPECT_TRUE(readLaunchRecords("PLXFWUpd.exe").empty());
}

TEST_F(SessionLauncherTest, GivesTheExitCodeTheBehaviourAsks) {
  ASSERT_TRUE(setStandInBehaviour("PLXFWUpd.exe", {false, 3}));
  DWORD pid = 0;
  ASSERT_EQ(SessionLauncher::launch(folder + kFirmwareUpdaterFileName, {}, &pid), S_OK);
  EXPECT_EQ(SessionLauncher::waitForExit(pid, kWaitMs), 3);
}

TEST_F(SessionLauncherTest, EndsOnlyTheProcessItStartedUnderItsName) {
  ASSERT_TRUE(setStandInBehaviour("PLXFWUpd.exe", {true, 0}));
  DWORD pid = 0;
  ASSERT_EQ(SessionLauncher::launch(
                folder + kFirmwareUpdaterFileName + u" " + testsupport::kScannerSymbolicName + u" 1", &pid),
            S_OK);
  ASSERT_EQ(recordsOnceWritten("PLXFWUpd.exe", 1).size(), 1u);

  EXPECT_EQ(SessionLauncher::terminate(kCalibratorFileName, pid), E_ACCESSDENIED);
  EXPECT_TRUE(plat::isProcessAlive(pid));
  testsupport::ForkedChild stranger([] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  });
  EXPECT_EQ(SessionLauncher::terminate(kFirmwareUpdaterFileName, static_cast<DWORD>(stranger.pid())), E_INVALIDARG);
  EXPECT_TRUE(plat::isProcessAlive(static_cast<DWORD>(stranger.pid())));
  EXPECT_EQ(SessionLauncher::terminate(kFirmwareUpdaterFileName, 0), E_INVALIDARG);

  // The service ends it by the stored file name, which may be written in any case.
  EXPECT_EQ(SessionLauncher::terminate(u"plxfwupd.EXE", pid), S_OK);
  EXPECT_FALSE(plat::isProcessAlive(pid));
  EXPECT_EQ(SessionLauncher::terminate(kFirmwareUpdaterFileName, pid), E_INVALIDARG);
}

TEST_F(SessionLauncherTest, ReportsProgramsThatCannotStart) {
  DWORD pid = 1;
  EXPECT_EQ(SessionLauncher::launch(folder + u"Missing.exe 1", &pid), HRESULT_FROM_WIN32(2));
  EXPECT_EQ(pid, 0u);
  EXPECT_EQ(SessionLauncher::launch(folder + u"Missing.exe", {}, &pid), HRESULT_FROM_WIN32(2));
  EXPECT_EQ(SessionLauncher::launch(u"C:\\Windows", {}, &pid), HRESULT_FROM_WIN32(193));
  EXPECT_EQ(SessionLauncher::launch(folder + kFirmwareUpdaterFileName, {}, nullptr), E_POINTER);
  EXPECT_EQ(SessionLauncher::launch(u"", &pid), HRESULT_FROM_WIN32(2));
}

// The updater started and waited for as a settings panel does it, without the launcher: by
// its Windows path, with the device's symbolic name as its argument and its own folder as
// the working folder.
class FirmwareUpdaterStart : public SessionLauncherTest {
 protected:
  // Starts the updater; the result of the start.
  DWORD start(plat::ChildProcess& process) {
    const std::u16string workingFolder = folder.substr(0, folder.size() - 1);  // up to the last backslash
    return plat::createProcess(folder + kFirmwareUpdaterFileName,
                               std::u16string(kFirmwareUpdaterFileName) + u" " + testsupport::kScannerSymbolicName, 0,
                               workingFolder, process);
  }

  static DWORD exitCode(const plat::ChildProcess& process) {
    DWORD code = 0;
    EXPECT_TRUE(plat::getExitCodeProcess(process, code));
    return code;
  }
};

TEST_F(FirmwareUpdaterStart, RunsInItsFolderWithTheSymbolicNameAndEndsWithItsCode) {
  plat::ChildProcess updater;
  ASSERT_EQ(start(updater), 0u);
  ASSERT_EQ(plat::wait(updater, kWaitMs).status, plat::WaitStatus::Signalled);
  EXPECT_EQ(exitCode(updater), 0u);

  const auto records = readLaunchRecords("PLXFWUpd.exe");
  ASSERT_EQ(records.size(), 1u);
  const LaunchRecord& r = records[0];
  EXPECT_EQ(r.commandName, "PLXFWUpd.exe");
  EXPECT_EQ(r.arguments, (std::vector<std::string>{plat::toUtf8(testsupport::kScannerSymbolicName)}));
  EXPECT_EQ(r.processId, updater.id());
  ASSERT_TRUE(r.machineRoot);
  EXPECT_EQ(*r.machineRoot, root.path().string());
  EXPECT_EQ(std::filesystem::path(r.workingFolder), std::filesystem::canonical(plat::fs::toHostPath(folder)));

  ASSERT_TRUE(setStandInBehaviour("PLXFWUpd.exe", {false, 5}));
  ASSERT_EQ(start(updater), 0u);
  ASSERT_EQ(plat::wait(updater, kWaitMs).status, plat::WaitStatus::Signalled);
  EXPECT_EQ(exitCode(updater), 5u) << "a failed update";
}

// An updater still running when the wait's time runs out reads as still active and is
// left running.
TEST_F(FirmwareUpdaterStart, AnUpdaterThatOutlastsTheWaitIsStillActive) {
  ASSERT_TRUE(setStandInBehaviour("PLXFWUpd.exe", {true, 0}));
  plat::ChildProcess updater;
  ASSERT_EQ(start(updater), 0u);
  EXPECT_EQ(plat::msgWaitAny({updater}, 100).status, plat::WaitStatus::Timeout);
  EXPECT_EQ(exitCode(updater), plat::StillActive);
  ASSERT_EQ(::kill(static_cast<pid_t>(updater.id()), SIGKILL), 0);
  ASSERT_EQ(plat::wait(updater, kWaitMs).status, plat::WaitStatus::Signalled);
  EXPECT_EQ(exitCode(updater), plat::kExitTerminated);
}

}  // namespace

namespace {

// The COM class as the service calls it: Launch with the updater's line, then
// Terminate with its file name and the process id Launch gave.
TEST_F(SessionLauncherTest, TheClassLaunchesAndTerminatesThroughItsInterface) {
  ASSERT_TRUE(setStandInBehaviour("PLXFWUpd.exe", {true, 0}));
  plat::com::ComPtr<IClassFactory> factory;
  ASSERT_EQ(getSessionLauncherClassObject(CLSID_PLXSessionLauncher, IID_IClassFactory, factory.putVoid()), S_OK);
  plat::com::ComPtr<IPLXSessionLauncher> launcher;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPLXSessionLauncher, launcher.putVoid()), S_OK);

  CComBSTR missing(folder + u"Missing.exe 1");
  LONG result = 1, pid = 1;
  ASSERT_EQ(launcher->Launch(missing.m_str, 0, &result, &pid), S_OK);
  EXPECT_EQ(result, HRESULT_FROM_WIN32(2));
  EXPECT_EQ(pid, 0);
  EXPECT_EQ(launcher->Launch(missing.m_str, 0, nullptr, &pid), E_POINTER);

  CComBSTR line(folder + kFirmwareUpdaterFileName + u" " + testsupport::kScannerSymbolicName + u" 1");
  ASSERT_EQ(launcher->Launch(line.m_str, 0, &result, &pid), S_OK);
  ASSERT_EQ(result, S_OK);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(recordsOnceWritten("PLXFWUpd.exe", 1).size(), 1u);
  CComBSTR name(kFirmwareUpdaterFileName), other(kCalibratorFileName);
  EXPECT_EQ(launcher->Terminate(other.m_str, 0, pid), E_ACCESSDENIED);
  EXPECT_EQ(launcher->Terminate(name.m_str, 1, pid), E_INVALIDARG);
  EXPECT_EQ(launcher->Terminate(name.m_str, 0, pid), S_OK);
  EXPECT_FALSE(plat::isProcessAlive(static_cast<DWORD>(pid)));
}

}  // namespace
