#include "MachineRoot.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/MachineProcesses.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/UniqueFd.h"
#include "platform/os/fs/SystemLibraries.h"
#include "platform/os/registry/Database.h"

namespace testsupport {

namespace {

// Whether text, strings each ended by a NUL, holds one equal to wanted.
bool holdsString(const std::string& text, const std::string& wanted) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    if (text.compare(at, end - at, wanted) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The fields of /proc/PID/stat from the third (the state) on, as text; empty when it cannot
// be read. The command name in field 2 may hold blanks and ')'.
std::vector<std::string> statFields(pid_t pid) {
  const std::string text = plat::processFile(static_cast<DWORD>(pid), "stat");
  std::vector<std::string> fields;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Field n (numbered from 1, as proc(5) does) of statFields' answer, 0 when there is none.
unsigned long long statField(const std::vector<std::string>& fields, std::size_t n) {
  return n >= 3 && n - 3 < fields.size() ? std::strtoull(fields[n - 3].c_str(), nullptr, 10) : 0;
}

// Whether pid is a child of this process that has not ended: its state (field 3) is not a
// zombie's and its parent (field 4) is this process.
bool isLiveChild(const std::vector<std::string>& fields) {
  return fields.size() >= 2 && fields[0] != "Z" && fields[0] != "X" &&
         statField(fields, 4) == static_cast<unsigned long long>(::getpid());
}

// The bytes of pid's memory from address from to the end of its mapping there (at most 4 MiB),
// as far as they can be read.
std::string memoryFrom(pid_t pid, unsigned long long from) {
  std::string bytes;
  const plat::UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return bytes;
  char buffer[65536];
  while (bytes.size() < (4u << 20)) {
    const ssize_t n = ::pread64(fd.get(), buffer, sizeof buffer, static_cast<off64_t>(from + bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Whether a live child of this process whose environment reads empty is being started with
// mark in its environment. A child executing its program shows no environment for a moment:
// its parent goes on before the new program's is laid out, and the kernel sets the
// environment's bounds (fields 50 and 51 of /proc/PID/stat) only once the program is loaded,
// then equal while it walks the strings. Its argument and environment strings are in place
// from the start of its arguments (field 48) by then, up to the end of its stack, and tell.
// Before even that start is set, where the child goes cannot be told yet: it counts until it
// can. A child that has its program running with an empty environment, or one started outside
// the machine, does not count.
bool startingIn(pid_t pid, const std::vector<std::string>& fields, const std::string& mark) {
  const unsigned long long arguments = statField(fields, 48);
  return arguments == 0 || holdsString(memoryFrom(pid, arguments), mark);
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
    const std::vector<pid_t> running = processesStartedIn(root);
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

// The processes, other than this one, started with their machine root at root: the services,
// simulators and programs a test started in its machine, which all inherit the variable, and
// children of this process still being started there.
std::vector<pid_t> processesStartedIn(const std::filesystem::path& root) {
  std::vector<pid_t> found;
  for (const DWORD pid : plat::processesInMachine(root)) found.push_back(static_cast<pid_t>(pid));
  // A process that has ended (a zombie) shows no environment, and neither does a child of
  // this process for a moment while it executes its program: the live children not found
  // are looked at once more. A child's environment is read once, as one that was empty a
  // moment ago may hold the root now.
  const std::string mark = "FL5180_MACHINE_ROOT=" + root.string();
  for (const DWORD pid : plat::listProcesses()) {
    const auto child = static_cast<pid_t>(pid);
    if (std::find(found.begin(), found.end(), child) != found.end()) continue;
    const std::vector<std::string> fields = statFields(child);
    if (!isLiveChild(fields)) continue;
    const std::string environment = plat::processFile(pid, "environ");
    if (holdsString(environment, mark) || (environment.empty() && startingIn(child, fields, mark)))
      found.push_back(child);
  }
  return found;
}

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

// The rounds go on while the time the first one started allows (a loaded machine tries
// fewer); each wait within a round has its own bound, so that a round the load slowed is
// never taken for one whose machine was made again.
int roundMadeAgainWhileRemoved(const std::filesystem::path& machine, const std::function<void()>& act, int rounds) {
  using Clock = std::chrono::steady_clock;
  const auto roundsEnd = Clock::now() + std::chrono::milliseconds(kLongWaitMs);
  const char* const kept = std::getenv("FL5180_MACHINE_ROOT");
  const std::string previous = kept ? kept : "";
  setenv("FL5180_MACHINE_ROOT", machine.c_str(), 1);
  int madeAgain = 0;
  // Waits until done() holds, each wait at most kLongWaitMs; step runs between the looks.
  const auto await = [](const std::function<bool()>& done, const std::function<void()>& step) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kLongWaitMs);
    while (!done() && Clock::now() < deadline) step();
  };
  for (int round = 1; round <= rounds && madeAgain == 0 && Clock::now() < roundsEnd; ++round) {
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
    await([&] { return acted > 0; }, [] { std::this_thread::yield(); });
    await([&] { return !std::filesystem::exists(machine); }, [&] { std::filesystem::remove_all(machine, ec); });
    // The act under way at the removal ends, and a few more start after it.
    const unsigned after = acted;
    await([&] { return acted >= after + 3; }, [] { std::this_thread::yield(); });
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
