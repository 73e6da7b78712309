#include "MachineRoot.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "platform/os/base/UniqueFd.h"
#include "platform/os/fs/SystemLibraries.h"

namespace testsupport {

namespace {

// The bytes of a file of /proc, empty when it cannot be read; *opened tells whether it could
// be opened at all (a process that lets no one look into it cannot). Plain reads: a process
// that ends while its file is read fails the read (ESRCH), which a stream would throw as an
// exception out of the destructor that asks.
std::string procFile(const std::string& path, bool* opened = nullptr) {
  std::string text;
  const plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (opened) *opened = fd.get() >= 0;
  if (fd.get() < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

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
  const std::string text = procFile("/proc/" + std::to_string(pid) + "/stat");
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
  std::string text = procFile("/proc/" + std::to_string(pid) + "/cmdline");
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
  const std::string mark = "FL5180_MACHINE_ROOT=" + root.string();
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    if (pid == ::getpid()) continue;
    // A process that has ended (a zombie) shows no environment.
    bool readable = false;
    const std::string environment = procFile("/proc/" + name + "/environ", &readable);
    bool ours = holdsString(environment, mark);
    if (!ours && readable && environment.empty()) {
      const std::vector<std::string> fields = statFields(pid);
      ours = isLiveChild(fields) && startingIn(pid, fields, mark);
    }
    if (ours) found.push_back(pid);
  }
  ::closedir(proc);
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
  plat::ensureMachineRoot();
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

}  // namespace testsupport
