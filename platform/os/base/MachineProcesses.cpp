// Processes by the machine root of their environment, read from /proc.
#include "platform/os/base/MachineProcesses.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/os/base/Process.h"

namespace plat {

namespace {

// A root as processes are compared by it: absolute, lexically normal, without a separator at
// its end.
std::filesystem::path comparable(const std::filesystem::path& root, const std::filesystem::path& base) {
  // With base /home/u, the root m/ joins and normalises to /home/u/m/, which has no file name, so
  // its parent /home/u/m is taken. A bare / has no relative path and stays. Links are not
  // resolved, so two spellings of one folder through a symbolic link compare as different.
  std::filesystem::path normal = (root.is_absolute() ? root : base / root).lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// Whether two stats are of one file.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::filesystem::path ownWorkingFolder() {
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

}  // namespace

// Reads the NUL-separated entries from start to end without stopping at a match, so when a
// variable occurs twice the later value stands. An empty value gives an empty string, not none.
std::optional<std::string> environmentOf(DWORD pid, std::string_view variable) {
  const std::string environment = processFile(pid, "environ");
  std::optional<std::string> value;
  for (std::size_t at = 0; at < environment.size();) {
    // A last entry without its NUL ends at the end of the text; at then passes the size and the
    // loop stops.
    const std::size_t end = std::min(environment.find('\0', at), environment.size());
    const std::string_view entry(environment.data() + at, end - at);
    // The size test comes first so that the index is in range; the '=' keeps PATH from matching
    // PATHEXT=x.
    if (entry.size() > variable.size() && entry.starts_with(variable) && entry[variable.size()] == '=')
      value = std::string(entry.substr(variable.size() + 1));
    at = end + 1;
  }
  return value;
}

std::filesystem::path machineRootOf(DWORD pid) {
  const std::optional<std::string> value = environmentOf(pid, "FL5180_MACHINE_ROOT");
  if (!value || value->empty()) return {};
  const std::filesystem::path root(*value);
  std::error_code ec;
  // The working folder is read only for a relative root, so an unreadable cwd link does not lose
  // an absolute one.
  const std::filesystem::path folder = root.is_absolute()
                                           ? std::filesystem::path("/")
                                           : std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  return ec ? std::filesystem::path() : comparable(root, folder);
}

bool runsInMachine(DWORD pid, const std::filesystem::path& root) {
  // A relative root is completed from this process's folder, while the other's is completed from
  // its own.
  return machineRootOf(pid) == comparable(root, ownWorkingFolder());
}

std::vector<DWORD> processesInMachine(const std::filesystem::path& root) {
  const std::filesystem::path wanted = comparable(root, ownWorkingFolder());
  const DWORD self = currentProcessId();
  std::vector<DWORD> found;
  for (const DWORD pid : listProcesses())
    if (pid != self && machineRootOf(pid) == wanted) found.push_back(pid);
  return found;
}

std::filesystem::path programOf(DWORD pid) {
  constexpr std::string_view kRemoved = " (deleted)";
  std::error_code ec;
  std::string program = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  if (ec) return {};
  // The mark of a removed file, unless a file of that very name is there.
  if (program.ends_with(kRemoved) && !std::filesystem::exists(program, ec))
    program.erase(program.size() - kRemoved.size());
  return program;
}

bool runsProgram(DWORD pid, const std::filesystem::path& programName) {
  const std::filesystem::path program = programOf(pid);
  if (!program.empty() && program.filename() == programName) return true;
  // The arguments are separated by NULs, so c_str() below ends at the first word.
  const std::string commandLine = processFile(pid, "cmdline");
  return std::filesystem::path(commandLine.c_str()).filename() == programName;
}

std::vector<DWORD> processesRunning(const std::filesystem::path& program, const std::filesystem::path& root) {
  std::vector<DWORD> found;
  struct stat wanted {};
  // Device and inode are compared, not names: a renamed program still matches, but a new file put
  // at its path does not match processes started from the old one.
  if (::stat(program.c_str(), &wanted) != 0) return found;
  for (const DWORD pid : processesInMachine(root)) {
    // The file the kernel opened for the process, whatever its name now.
    struct stat running {};
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    if (::stat(exe.c_str(), &running) == 0 && sameFile(running, wanted) && isProcessAlive(pid)) found.push_back(pid);
  }
  return found;
}

}  // namespace plat
