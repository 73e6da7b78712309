#include "MachineRoot.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/MachineProcesses.h"
#include "platform/os/base/Process.h"
#include "platform/os/fs/SystemLibraries.h"
#include "platform/os/registry/Database.h"

namespace testsupport {

namespace {

// Whether pid is a child of this process that has not ended: its state (field 3 of
// /proc/PID/stat) is not a zombie's and its parent (field 4) is this process.
bool isLiveChild(pid_t pid) {
  const std::string text = plat::processFile(static_cast<DWORD>(pid), "stat");
  // The command name in field 2 may hold blanks and ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  long parent = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return false;
  return state != 'Z' && state != 'X' && parent == static_cast<long>(::getpid());
}

// The processes, other than this one, started with their machine root at root: the services,
// simulators and programs a test started in its machine, which all inherit the variable.
std::vector<pid_t> processesIn(const std::filesystem::path& root) {
  std::vector<pid_t> found;
  for (const DWORD pid : plat::processesInMachine(root)) found.push_back(static_cast<pid_t>(pid));
  // A child this process has just started shows no environment for a moment while it
  // executes its program (its parent goes on before the new program's environment is
  // laid out): it counts until it shows one or has ended. (A process that has ended, a
  // zombie, shows no environment either.)
  for (const DWORD pid : plat::listProcesses())
    if (isLiveChild(static_cast<pid_t>(pid)) && plat::processFile(pid, "environ").empty() &&
        std::find(found.begin(), found.end(), static_cast<pid_t>(pid)) == found.end())
      found.push_back(static_cast<pid_t>(pid));
  return found;
}

std::string commandLineOf(pid_t pid) {
  std::string text = plat::processFile(static_cast<DWORD>(pid), "cmdline");
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

// Waits for the processes started in the machine to end (one still ending, as a simulator
// unplugged for good or a service past its last status, writes into the machine yet), and
// kills those still running after the bound, naming them.
void endProcessesIn(const std::filesystem::path& root) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(kLongWaitMs);
  bool killed = false;
  for (;;) {
    const std::vector<pid_t> running = processesIn(root);
    if (running.empty()) return;
    if (Clock::now() >= deadline) {
      if (killed) return;
      for (const pid_t pid : running) {
        std::cerr << "a process started in the machine " << root.string() << " outlived its test; killed: " << pid
                  << " " << commandLineOf(pid) << std::endl;
        ::kill(pid, SIGKILL);
      }
      killed = true;
      deadline = Clock::now() + std::chrono::milliseconds(kLongWaitMs);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

TempMachineRoot::TempMachineRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fl5180-test-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  m_path = templ;
  // mkdtemp makes the folder for its account alone; a machine root is open to every
  // account to look into, as ensureMachineRoot makes one.
  ::chmod(m_path.c_str(), plat::machine_mode::Folder);
  if (const char* prev = std::getenv("FL5180_MACHINE_ROOT")) {
    m_hadPrevious = true;
    m_previous = prev;
  }
  setenv("FL5180_MACHINE_ROOT", m_path.c_str(), 1);
  // A machine as fl5180-machine create makes it: its folders, its registry and the system
  // libraries (the registry is made only by what makes a machine).
  plat::ensureMachineRoot();
  if (plat::registry::createDatabase() != 0) throw std::runtime_error("cannot create the test machine's registry");
  plat::fs::installSystemLibraries();
}

TempMachineRoot::~TempMachineRoot() {
  if (m_hadPrevious)
    setenv("FL5180_MACHINE_ROOT", m_previous.c_str(), 1);
  else
    unsetenv("FL5180_MACHINE_ROOT");
  endProcessesIn(m_path);
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

int roundMadeAgainWhileRemoved(const std::filesystem::path& machine, const std::function<void()>& act, int rounds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kLongWaitMs);
  const char* const kept = std::getenv("FL5180_MACHINE_ROOT");
  const std::string previous = kept ? kept : "";
  setenv("FL5180_MACHINE_ROOT", machine.c_str(), 1);
  int madeAgain = 0;
  for (int round = 1; round <= rounds && madeAgain == 0 && Clock::now() < deadline; ++round) {
    std::error_code ec;
    std::filesystem::create_directory(machine, ec);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> acted{0};
    std::thread actor([&] {
      while (!stop) {
        act();
        ++acted;
      }
    });
    while (acted == 0 && Clock::now() < deadline) std::this_thread::yield();
    while (std::filesystem::exists(machine) && Clock::now() < deadline) std::filesystem::remove_all(machine, ec);
    // The act under way at the removal ends, and a few more start after it.
    const unsigned after = acted;
    while (acted < after + 3 && Clock::now() < deadline) std::this_thread::yield();
    stop = true;
    actor.join();
    if (std::filesystem::exists(machine)) madeAgain = round;
  }
  std::error_code ec;
  std::filesystem::remove_all(machine, ec);
  if (kept)
    setenv("FL5180_MACHINE_ROOT", previous.c_str(), 1);
  else
    unsetenv("FL5180_MACHINE_ROOT");
  return madeAgain;
}

}  // namespace testsupport
