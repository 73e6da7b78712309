// A machine's processes are found by the root their environment names, as an absolute or a
// relative path, also once the root is gone; and a watch of the root tells when the machine
// has gone: removed, or removed and another folder made at its path.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineProcesses.h"
#include "platform/os/base/Process.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace fsys = std::filesystem;

// A program (sleep, or a copy of it) started in a working folder with
// FL5180_MACHINE_ROOT=value as its environment; killed and waited for when it goes.
class SleepingProcess {
 public:
  SleepingProcess(const fsys::path& folder, const std::string& value, const fsys::path& program = "/bin/sleep") {
    const std::string variable = "FL5180_MACHINE_ROOT=" + value;
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    char* const envp[] = {const_cast<char*>(variable.c_str()), nullptr};
    m_pid = ::fork();
    if (m_pid == 0) {
      if (::chdir(folder.c_str()) == 0) ::execve(program.c_str(), argv, envp);
      ::_exit(127);
    }
  }
  ~SleepingProcess() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  DWORD pid() const { return static_cast<DWORD>(m_pid); }

  // Whether the program runs (its environment laid out), waited for at most the long wait.
  bool started() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLongWaitMs);
    while (m_pid > 0 && !plat::environmentOf(pid(), "FL5180_MACHINE_ROOT")) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_pid > 0;
  }

 private:
  pid_t m_pid = -1;
};

bool finds(const fsys::path& root, DWORD pid) {
  const std::vector<DWORD> found = plat::processesInMachine(root);
  return std::find(found.begin(), found.end(), pid) != found.end();
}

// How a process names its machine root, each seen from the test's own working folder.
struct Naming {
  const char* what;
  std::string (*value)(const fsys::path& root);
  fsys::path (*folder)(const fsys::path& root);  // the process's working folder
};
const Naming kNamings[] = {
    {"absolute", [](const fsys::path& r) { return r.string(); }, [](const fsys::path&) { return fsys::path("/"); }},
    {"with a separator at its end", [](const fsys::path& r) { return r.string() + "/"; },
     [](const fsys::path&) { return fsys::path("/"); }},
    {"through a folder and back", [](const fsys::path& r) { return (r / "drive_c" / "..").string(); },
     [](const fsys::path&) { return fsys::path("/"); }},
    {"relative to its working folder", [](const fsys::path& r) { return r.filename().string(); },
     [](const fsys::path& r) { return r.parent_path(); }},
};

TEST(MachineProcesses, AProcessIsFoundByTheRootItRunsInAlsoOnceTheRootIsGone) {
  for (const Naming& naming : kNamings) {
    SCOPED_TRACE(naming.what);
    testsupport::TempMachineRoot machine;
    testsupport::TempMachineRoot other;
    SleepingProcess in(naming.folder(machine.path()), naming.value(machine.path()));
    SleepingProcess elsewhere("/", other.path().string());
    ASSERT_TRUE(in.started() && elsewhere.started());
    EXPECT_TRUE(finds(machine.path(), in.pid()));
    EXPECT_FALSE(finds(machine.path(), elsewhere.pid())) << "a process of another machine";
    EXPECT_EQ(plat::machineRootOf(in.pid()), machine.path());

    fsys::remove_all(machine.path());
    EXPECT_TRUE(finds(machine.path(), in.pid())) << "the root is gone, the process still runs in it";
  }
}

TEST(MachineProcesses, ThisProcessAndProcessesWithoutAMachineAreNotFound) {
  testsupport::TempMachineRoot machine;
  SleepingProcess none("/", "");  // an empty root names no machine
  ASSERT_TRUE(none.started());
  EXPECT_FALSE(finds(machine.path(), plat::currentProcessId()));
  EXPECT_FALSE(finds(machine.path(), none.pid()));
  EXPECT_TRUE(plat::runsProgram(plat::currentProcessId(), plat::mainExecutablePath().filename()));
  EXPECT_FALSE(plat::runsProgram(none.pid(), "fl5180-sim"));
}

// The program a process runs is its file, found again once that file has been removed (as
// a removed machine's programs are), whatever name the process gives itself.
TEST(MachineProcesses, AProcessRunsItsProgramAlsoOnceTheFileIsRemoved) {
  testsupport::TempMachineRoot machine;
  const fsys::path copy = fsys::canonical(machine.path()) / "fl5180-sim";
  fsys::copy_file("/bin/sleep", copy);
  SleepingProcess sleeping("/", machine.path().string(), copy);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLongWaitMs);
  while (plat::programOf(sleeping.pid()) != copy && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(plat::programOf(sleeping.pid()), copy);
  fsys::remove(copy);
  EXPECT_EQ(plat::programOf(sleeping.pid()), copy) << "the program's file removed";
  EXPECT_TRUE(plat::runsProgram(sleeping.pid(), "fl5180-sim"));
  EXPECT_EQ(plat::programOf(plat::currentProcessId()), plat::mainExecutablePath());
}

// Waits, at most the long wait, until the process runs the program.
bool runs(DWORD pid, const fsys::path& program) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLongWaitMs);
  while (plat::programOf(pid) != program && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return plat::programOf(pid) == program;
}

// The live processes of a program file in a machine: not another program's (another file of
// the same content), not another machine's, not one that has ended and awaits its parent.
TEST(MachineProcesses, TheLiveProcessesOfAProgramInAMachineAreFoundByItsFile) {
  testsupport::TempMachineRoot machine;
  testsupport::TempMachineRoot other;
  const fsys::path copy = fsys::canonical(machine.path()) / "service.exe";
  fsys::copy_file("/bin/sleep", copy);
  SleepingProcess service("/", machine.path().string(), copy);
  SleepingProcess ended("/", machine.path().string(), copy);
  SleepingProcess otherProgram("/", machine.path().string(), fsys::canonical("/bin/sleep"));
  SleepingProcess otherMachine("/", other.path().string(), copy);
  for (const SleepingProcess* p : {&service, &ended, &otherMachine}) ASSERT_TRUE(runs(p->pid(), copy));
  ASSERT_TRUE(runs(otherProgram.pid(), fsys::canonical("/bin/sleep")));
  ::kill(static_cast<pid_t>(ended.pid()), SIGKILL);  // not waited for: a zombie until it goes
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLongWaitMs);
  while (plat::isProcessAlive(ended.pid()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  EXPECT_EQ(plat::processesRunning(copy, machine.path()), std::vector<DWORD>{service.pid()});
  EXPECT_EQ(plat::processesRunning(machine.path() / "service.exe", machine.path()), std::vector<DWORD>{service.pid()})
      << "the program by another path to its file";
  EXPECT_TRUE(plat::processesRunning(machine.path() / "missing.exe", machine.path()).empty());
}

// What becomes of a machine root after its watch was made.
struct RootChange {
  const char* what;
  void (*change)(const fsys::path& root);
  bool gone;
};
const RootChange kRootChanges[] = {
    {"kept, its content changed", [](const fsys::path& r) { std::ofstream(r / "registry.db") << "x"; }, false},
    {"removed", [](const fsys::path& r) { fsys::remove_all(r); }, true},
    {"removed and made again at its path",
     [](const fsys::path& r) {
       fsys::remove_all(r);
       fsys::create_directory(r);
     },
     true},
    {"a file in its place",
     [](const fsys::path& r) {
       fsys::remove_all(r);
       std::ofstream(r) << "x";
     },
     true},
};

TEST(MachineRootWatch, TellsTheMachineGoneWhenItsRootIsNoLongerTheFolderItWas) {
  for (const RootChange& change : kRootChanges) {
    SCOPED_TRACE(change.what);
    testsupport::TempMachineRoot machine;
    const plat::MachineRootWatch watch;
    EXPECT_EQ(watch.root(), machine.path());
    EXPECT_FALSE(watch.gone());
    change.change(machine.path());
    EXPECT_EQ(watch.gone(), change.gone);
  }
}

}  // namespace
