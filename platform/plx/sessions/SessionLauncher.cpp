/*
 * Starts programs of the machine as child processes and keeps a process-wide table of them by
 * process id; waiting and ending work only through that table. A command line is first split into
 * program and arguments, then takes the same path as an argument list: translate the Windows path,
 * check the file, spawn, record. The table is read and children are reaped under one lock, so the
 * id of an entry not marked ended can still be signalled. waitForExit leaves an ended entry in
 * place, and terminate removes it.
 */
#include "platform/plx/sessions/SessionLauncher.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/os/base/Machine.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"
#include "platform/plx/sessions/CommandLine.h"

extern char** environ;

namespace plat::plx {

namespace {

constexpr char kMachineRootVariable[] = "FL5180_MACHINE_ROOT";

// status has a meaning only once ended is true; -1 then marks an end whose wait status could not
// be collected.
struct Started {
  std::u16string fileName;  // of the program file
  bool ended = false;
  int status = 0;  // wait status once ended
};

// Built on first use, so a call made during another file's static initialisation finds it ready.
std::mutex& tableLock() {
  static std::mutex m;
  return m;
}
std::map<pid_t, Started>& table() {
  static std::map<pid_t, Started> t;
  return t;
}

// Collects the end of a started process, if it has ended (under the table lock).
void reapLocked(pid_t pid, Started& s, bool block) {
  // An ended child is not waited for again: once reaped, its id may be given to another process.
  if (s.ended) return;
  int status = 0;
  pid_t r;
  // Without block, waitpid answers 0 for a child still running and the entry stays as it is. A
  // wait cut short by a signal is repeated, so EINTR is not taken for a lost child.
  do r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid) {
    s.ended = true;
    s.status = status;
  } else if (r < 0) {
    s.ended = true;  // reaped elsewhere: no longer ours to signal
    s.status = -1;
  }
}

std::u16string fileNameOf(std::u16string_view path) {
  // Either slash separates: "C:\Tools\calib.exe" gives "calib.exe", a bare name comes back whole,
  // and a path ending in a slash gives an empty name.
  const auto slash = path.find_last_of(u"\\/");
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

std::filesystem::path hostProgram(std::u16string_view program) {
  return program.empty() ? std::filesystem::path() : fs::toHostPath(program);
}

// The test parseCommandLine applies to candidate program paths. A folder fails it, and a file
// system error reads as false instead of throwing.
bool isProgramFile(std::u16string_view program) {
  std::error_code ec;
  const auto host = hostProgram(program);
  return !host.empty() && std::filesystem::is_regular_file(host, ec);
}

HRESULT spawnError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return HRESULT_FROM_WIN32(win_error::FileNotFound);
    case EACCES:
    case EPERM:
      return HRESULT_FROM_WIN32(win_error::AccessDenied);
    case ENOEXEC:
      return HRESULT_FROM_WIN32(win_error::BadExeFormat);
    case ENOMEM:
      return E_OUTOFMEMORY;
    default:
      return HRESULT_FROM_WIN32(win_error::GenFailure);
  }
}

// This process's environment with the machine root made explicit.
std::vector<std::string> machineEnvironment() {
  std::vector<std::string> env;
  const std::string prefix = std::string(kMachineRootVariable) + "=";
  // The inherited value is dropped so the variable appears only once. The prefix includes "=", so
  // a variable whose longer name merely starts the same is kept.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  env.push_back(prefix + machineRoot().string());
  return env;
}

}  // namespace

HRESULT SessionLauncher::launch(std::u16string_view program, const std::vector<std::u16string>& arguments,
                                DWORD* processId) {
  if (!processId) return E_POINTER;
  *processId = 0;
  const auto host = hostProgram(program);
  std::error_code ec;
  if (host.empty() || !std::filesystem::exists(host, ec)) return HRESULT_FROM_WIN32(win_error::FileNotFound);
  if (!std::filesystem::is_regular_file(host, ec)) return HRESULT_FROM_WIN32(win_error::BadExeFormat);

  std::vector<std::string> args{toUtf8(program)};
  for (const auto& a : arguments) args.push_back(toUtf8(a));
  // argv and envp point into the strings of args and env, so both lists must be complete before
  // the pointers are taken and must outlive the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = machineEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Held from the spawn until the entry is stored, so no other call can look at the table while
  // the new child is missing from it.
  std::lock_guard lock(tableLock());
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (err != 0) return spawnError(err);
  table()[pid] = Started{fileNameOf(program)};
  *processId = static_cast<DWORD>(pid);
  return S_OK;
}

HRESULT SessionLauncher::launch(std::u16string_view commandLine, DWORD* processId) {
  if (!processId) return E_POINTER;
  *processId = 0;
  const auto parsed = parseCommandLine(commandLine, isProgramFile);
  if (!parsed) return HRESULT_FROM_WIN32(win_error::FileNotFound);
  return launch(parsed->program, parsed->arguments, processId);
}

HRESULT SessionLauncher::terminate(std::u16string_view programFileName, DWORD processId) {
  std::lock_guard lock(tableLock());
  auto it = table().find(static_cast<pid_t>(processId));
  if (processId == 0 || it == table().end()) return E_INVALIDARG;
  if (!iequals(it->second.fileName, fileNameOf(programFileName))) return E_ACCESSDENIED;
  // A child that ended by itself is collected here first and answered with S_FALSE, so no signal
  // goes to an id that is no longer ours.
  reapLocked(it->first, it->second, false);
  if (it->second.ended) {
    table().erase(it);
    return S_FALSE;
  }
  // Not reaped yet, so the id still names our child, running or just ended.
  ::kill(it->first, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait under the lock is normally short; afterwards
  // the child is reaped and its entry can go.
  reapLocked(it->first, it->second, true);
  table().erase(it);
  return S_OK;
}

std::optional<int> SessionLauncher::waitForExit(DWORD processId, DWORD timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::lock_guard lock(tableLock());
      auto it = table().find(static_cast<pid_t>(processId));
      if (processId == 0 || it == table().end()) return std::nullopt;
      reapLocked(it->first, it->second, false);
      if (it->second.ended) {
        const int status = it->second.status;
        // The -1 of a lost status is ruled out before the macros read it. An exit with code 3
        // gives 3; an end by SIGKILL gives nothing.
        if (status >= 0 && WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
    }
    // Checked after the look at the child, so a timeout of 0 still polls once. The lock is free
    // during the sleep, letting other threads launch or terminate.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace plat::plx
