// Started programs: the checks Windows makes before it starts one, the host's spawn, and a
// thread per running program that collects its end and signals the handle.
#include "platform/os/kernelobjects/ChildProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/os/base/CommandLine.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/kernelobjects/KernelObject.h"

extern char** environ;

namespace plat {

using namespace kdetail;

namespace {

constexpr DWORD kAcceptedCreationFlags = DETACHED_PROCESS | CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS |
                                         CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                                         CREATE_DEFAULT_ERROR_MODE | CREATE_NO_WINDOW;

// What the host's spawn needs, in its own terms.
struct Launch {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // argv
  std::filesystem::path folder;        // empty: the caller's
};

DWORD withLastError(DWORD error) {
  setLastError(error);
  return error;
}

DWORD exitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  if (!WIFSIGNALED(status)) return kExitTerminated;
  switch (WTERMSIG(status)) {
    case SIGSEGV:
    case SIGBUS:
      return kExitAccessViolation;
    case SIGILL:
      return kExitIllegalInstruction;
    case SIGFPE:
      return kExitIntegerDivideByZero;
    case SIGABRT:
      return kExitAbort;
    default:
      return kExitTerminated;
  }
}

// Whether the file starts as a program the host runs: an ELF file or a script. Told before
// the start, as the host's spawn cannot tell it everywhere (under a user-mode emulator, a
// start that fails only ends the new process). A file that cannot be read is left to the host.
bool runnableFormat(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char head[4] = {};
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  return (n == 4 && std::memcmp(head,
                                "\x7f"
                                "ELF",
                                4) == 0) ||
         (n >= 2 && head[0] == '#' && head[1] == '!');
}

// The host file of the program, checked as Windows checks the file it is to run.
DWORD findProgram(std::u16string_view windowsPath, std::filesystem::path& host) {
  host = fs::toHostPath(windowsPath);
  if (host.empty())
    return lastError() == win_error::InvalidParameter ? win_error::InvalidParameter : win_error::PathNotFound;
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) {
    if (errno == EACCES) return win_error::AccessDenied;
    if (errno != ENOENT) return win_error::PathNotFound;
    std::error_code ec;
    return std::filesystem::is_directory(host.parent_path().empty() ? "." : host.parent_path(), ec)
               ? win_error::FileNotFound
               : win_error::PathNotFound;
  }
  if (!S_ISREG(st.st_mode) || ::access(host.c_str(), X_OK) != 0) return win_error::AccessDenied;
  return runnableFormat(host) ? win_error::Success : win_error::BadExeFormat;
}

DWORD findWorkingFolder(std::u16string_view windowsPath, std::filesystem::path& host) {
  host.clear();
  if (windowsPath.empty()) return win_error::Success;
  host = fs::toHostPath(windowsPath);
  std::error_code ec;
  if (host.empty() || !std::filesystem::is_directory(host, ec)) return process_error::Directory;
  return win_error::Success;
}

DWORD planLaunch(std::u16string_view applicationName, std::u16string_view commandLine, Launch& launch) {
  std::vector<std::u16string> words = splitCommandLine(commandLine);
  if (words.empty()) words.emplace_back(applicationName);
  const std::u16string_view program = applicationName.empty() ? std::u16string_view(words[0]) : applicationName;
  if (program.empty()) return win_error::InvalidParameter;
  if (const DWORD e = findProgram(program, launch.program)) return e;
  for (const auto& w : words) launch.arguments.push_back(toUtf8(w));
  return win_error::Success;
}

DWORD spawnError(int err) {
  switch (err) {
    case ENOENT:
      return win_error::FileNotFound;
    case ENOTDIR:
      return win_error::PathNotFound;
    case EACCES:
    case EPERM:
      return win_error::AccessDenied;
    case ENOEXEC:
    case ELIBBAD:
      return win_error::BadExeFormat;
    case E2BIG:
      return win_error::InvalidParameter;
    default:
      return win_error::NotEnoughMemory;
  }
}

// Starts the program as a new program would start on Windows: no descriptor of ours but
// the standard three, no signal blocked, every signal's disposition the default.
DWORD spawn(const Launch& launch, pid_t& pid) {
  std::vector<std::string> args = launch.arguments;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!launch.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.folder.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = ::posix_spawn(&pid, launch.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? win_error::Success : spawnError(rc);
}

// Collects the program's end on a thread of its own, which holds the object until then:
// closing every handle neither stops the program nor leaves its end uncollected.
bool watchEnd(const std::shared_ptr<Object>& process, pid_t pid) {
  try {
    std::thread([process, pid] {
      int status = 0;
      pid_t r;
      do r = ::waitpid(pid, &status, 0);
      while (r < 0 && errno == EINTR);
      // Collected elsewhere (a caller that ignores SIGCHLD): the end is known, its code not.
      const DWORD code = r == pid ? exitCodeOf(status) : kExitTerminated;
      {
        StateLock lock(*process->state);
        process->state->exitCode = code;
        process->state->signalled = 1;
      }
      signalChanged(*process);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

DWORD createProcess(std::u16string_view applicationName, std::u16string_view commandLine, DWORD creationFlags,
                    std::u16string_view workingFolder, ChildProcess& process) {
  process.close();
  if ((creationFlags & ~kAcceptedCreationFlags) != 0 || commandLine.size() > kMaxCommandLineChars)
    return withLastError(win_error::InvalidParameter);
  Launch launch;
  if (const DWORD e = planLaunch(applicationName, commandLine, launch)) return withLastError(e);
  if (const DWORD e = findWorkingFolder(workingFolder, launch.folder)) return withLastError(e);

  auto object = makeLocal(Kind::Process, [](ObjectState& s) { s.exitCode = StillActive; });
  if (!object) return withLastError(win_error::NotEnoughMemory);
  pid_t pid = 0;
  if (const DWORD e = spawn(launch, pid)) return withLastError(e);
  {
    StateLock lock(*object->state);
    object->state->owner.pid = static_cast<std::int32_t>(pid);
  }
  if (!watchEnd(object, pid)) {
    // Unwatched, its end could never be told: the program does not run at all.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return withLastError(win_error::NotEnoughMemory);
  }
  process = ChildProcess(std::move(object));
  return withLastError(win_error::Success);
}

bool getExitCodeProcess(const ChildProcess& process, DWORD& code) {
  const auto& object = Access::object(process);
  if (!object) {
    setLastError(win_error::InvalidHandle);
    return false;
  }
  StateLock lock(*object->state);
  code = object->state->exitCode;
  return true;
}

DWORD ChildProcess::id() const {
  if (!m_obj) return 0;
  StateLock lock(*m_obj->state);
  return static_cast<DWORD>(m_obj->state->owner.pid);
}

}  // namespace plat
