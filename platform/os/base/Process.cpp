// Process and thread ids from the kernel, module files from the dynamic loader's list.
#include "Process.h"

#include <pthread.h>

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "LastError.h"
#include "Sid.h"
#include "Text.h"
#include "UniqueFd.h"

namespace plat {

namespace {

// The ids are asked of the kernel once (a process's once, a thread's once), not at every
// lock and wait that names its owner. A fork's child counts one more fork and forgets
// the process id, so that ids kept from before the fork are asked for again.
std::atomic<DWORD> g_processId{0};
std::atomic<unsigned> g_forks{0};

void forked() {
  g_forks.fetch_add(1, std::memory_order_relaxed);
  g_processId.store(0, std::memory_order_relaxed);
}

void watchForks() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, forked); });
}

}  // namespace

DWORD currentProcessId() {
  DWORD pid = g_processId.load(std::memory_order_relaxed);
  if (pid == 0) {
    watchForks();
    pid = static_cast<DWORD>(getpid());
    g_processId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

DWORD currentThreadId() {
  thread_local DWORD t_id = 0;
  thread_local unsigned t_forks = 0;
  const unsigned forks = g_forks.load(std::memory_order_relaxed);
  if (t_id == 0 || t_forks != forks) {
    watchForks();
    t_forks = g_forks.load(std::memory_order_relaxed);
    t_id = static_cast<DWORD>(syscall(SYS_gettid));
  }
  return t_id;
}

bool isProcessAlive(DWORD pid) {
  if (pid == 0 || pid > static_cast<DWORD>(INT32_MAX)) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A thread id also answers kill(); only a thread group leader is a process. A zombie
  // (an ended process awaiting its parent) has ended.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool sawState = false;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) {
      sawState = true;
      if (line.find('Z') != std::string::npos || line.find('X') != std::string::npos) return false;
    } else if (line.rfind("Tgid:", 0) == 0) {
      return sawState && std::stoul(line.substr(5)) == pid;
    }
  }
  return !sawState;  // no /proc to ask: kill() said it exists
}

ProcessIdentity identityOf(DWORD pid) {
  ProcessIdentity id;
  if (pid == 0) return id;
  const std::string text = processFile(pid, "task/" + std::to_string(pid) + "/stat");
  // Field 22 (starttime); the command name in field 2 may hold blanks and ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return id;
  const char* p = text.c_str() + close + 1;
  for (int field = 3; field < 22 && *p; ++field) {
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  id.pid = pid;
  id.startTime = std::strtoull(p, nullptr, 10);
  return id;
}

bool ProcessIdentity::alive() const {
  if (pid == 0 || !isProcessAlive(pid)) return false;
  return identityOf(pid).startTime == startTime;
}

std::string processFile(DWORD pid, std::string_view name) {
  std::string text;
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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

std::vector<DWORD> listProcesses() {
  std::vector<DWORD> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    pids.push_back(static_cast<DWORD>(std::strtoul(entry->d_name, nullptr, 10)));
  }
  ::closedir(proc);
  return pids;
}

std::filesystem::path mainExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

namespace {
struct Search {
  std::uintptr_t address = 0;
  bool found = false;
  bool isMain = false;
  std::string name;
};

int visit(dl_phdr_info* info, std::size_t, void* data) {
  auto* s = static_cast<Search*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (s->address >= start && s->address < start + ph.p_memsz) {
      s->found = true;
      s->name = info->dlpi_name ? info->dlpi_name : "";
      // The loader lists the program first, with an empty name.
      s->isMain = s->name.empty();
      return 1;
    }
  }
  return 0;
}
}  // namespace

std::filesystem::path modulePathOf(const void* addressInModule) {
  Search s;
  s.address = reinterpret_cast<std::uintptr_t>(addressInModule);
  if (addressInModule) dl_iterate_phdr(visit, &s);
  if (!s.found) {
    setLastError(win_error::ModNotFound);
    return {};
  }
  if (s.isMain) return mainExecutablePath();
  std::error_code ec;
  auto canonical = std::filesystem::canonical(s.name, ec);
  return ec ? std::filesystem::absolute(s.name, ec) : canonical;
}

std::filesystem::path loadedModulePath(std::string_view fileName) {
  struct Named {
    std::string_view name;
    std::string found;
  } search{fileName, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Named*>(data);
        if (!info->dlpi_name || !*info->dlpi_name) return 0;
        const std::string file = std::filesystem::path(info->dlpi_name).filename().string();
        if (!iequals(std::string_view(file), s->name)) return 0;
        s->found = info->dlpi_name;
        return 1;
      },
      &search);
  if (search.found.empty()) return {};
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(search.found, ec);
  return ec ? std::filesystem::path() : full.lexically_normal();
}

std::uint32_t currentUserId() { return static_cast<std::uint32_t>(::geteuid()); }

std::vector<BYTE> currentUserSid() { return Sid::build(kUnixUserSidAuthority, {1, currentUserId()})->bytes(); }

std::vector<BYTE> everyoneSid() { return Sid::build(kWorldSidAuthority, {0})->bytes(); }

}  // namespace plat
