#include "platform/os/kernelobjects/TaskIdentity.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/os/base/Process.h"

namespace plat::kdetail {
namespace {

// Reads the state letter and start time (field 22) of a /proc stat file. Processes are
// read through their main thread's task entry: a 32-bit process run by a user-mode
// emulator is shown a made-up /proc/<own pid>/stat, but never its task entries.
bool readStat(const char* path, char& state, std::uint64_t& start) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name may hold spaces and parentheses: fields follow the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (!p) return false;
  ++p;
  int field = 2;
  state = '?';
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    ++field;
    if (field == 3) state = *p;
    if (field == 22) {
      start = std::strtoull(p, nullptr, 10);
      return true;
    }
    while (*p && *p != ' ') ++p;
  }
  return false;
}

bool statAlive(const char* path, std::uint64_t start) {
  char state = '?';
  std::uint64_t s = 0;
  if (!readStat(path, state, s)) return false;
  return s == start && state != 'Z' && state != 'X' && state != 'x';
}

std::uint64_t startOf(const char* path) {
  char state = '?';
  std::uint64_t s = 0;
  return readStat(path, state, s) ? s : 0;
}

// Threads of this process that have finished: the kernel still lists a thread for a
// moment after it ends, but its handle is signalled and its mutexes are abandoned
// as soon as it finished. Never destroyed, so that threads ending at exit can use it.
struct EndedTasks {
  std::mutex mutex;
  std::vector<TaskId> tasks;
};
EndedTasks& ended() {
  static auto* e = new EndedTasks;
  return *e;
}

bool listedAsEnded(const TaskId& t) {
  auto& e = ended();
  std::lock_guard lock(e.mutex);
  for (const TaskId& x : e.tasks)
    if (x == t) return true;
  return false;
}

// The calling thread's identity; it is marked ended when the thread's storage goes.
struct CurrentTask {
  TaskId id;
  ~CurrentTask() {
    if (id.pid == currentPid()) markCurrentTaskEnded();
  }
};
thread_local CurrentTask t_current;

}  // namespace

void markCurrentTaskEnded() {
  const TaskId me = t_current.id;
  if (me.pid == 0) return;
  auto& e = ended();
  std::lock_guard lock(e.mutex);
  // Forget threads the kernel no longer lists (or of another process, before a fork).
  std::erase_if(e.tasks, [](const TaskId& x) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", x.pid, x.tid);
    return x.pid != currentPid() || !statAlive(path, x.start);
  });
  if (std::find(e.tasks.begin(), e.tasks.end(), me) == e.tasks.end()) e.tasks.push_back(me);
}

const TaskId& currentTask() {
  TaskId& t = t_current.id;
  const auto pid = currentPid();
  if (t.pid != pid) {
    t.pid = pid;
    t.tid = static_cast<std::int32_t>(::syscall(SYS_gettid));
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", t.pid, t.tid);
    t.start = startOf(path);
  }
  return t;
}

// Kept by the process (and refreshed after a fork), not asked of the kernel each time.
std::int32_t currentPid() { return static_cast<std::int32_t>(plat::currentProcessId()); }

std::uint64_t currentProcessStart() {
  thread_local std::int32_t t_pid = 0;
  thread_local std::uint64_t t_start = 0;
  const auto pid = currentPid();
  if (t_pid != pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, pid);
    t_start = startOf(path);
    t_pid = pid;
  }
  return t_start;
}

bool taskAlive(const TaskId& t) {
  if (t.pid <= 0 || t.tid <= 0) return false;
  char path[64];
  if (t.pid == currentPid() && listedAsEnded(t)) return false;
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", t.pid, t.tid);
  return statAlive(path, t.start);
}

bool taskStatAlive(const char* statPath, std::uint64_t& start) {
  char state = '?';
  if (!readStat(statPath, state, start)) return false;
  return state != 'Z' && state != 'X' && state != 'x';
}

bool processAlive(std::int32_t pid, std::uint64_t start) {
  if (pid <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, pid);
  return statAlive(path, start);
}

}  // namespace plat::kdetail
