#include "Machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/os/base/MachineFiles.h"

namespace plat {

std::filesystem::path machineRoot() {
  if (const char* r = std::getenv("FL5180_MACHINE_ROOT"); r && *r) return r;
  std::filesystem::path state;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) {
    state = x;
  } else {
    const char* home = std::getenv("HOME");
    state = std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "state";
  }
  return state / "fl5180" / "machine";
}

bool ensureMachineRoot() {
  const auto root = machineRoot();
  for (const char* folder : {"drive_c", "objects"})
    if (!makeFolders(root / folder)) return false;
  return true;
}

bool makeMachineFolders(const std::filesystem::path& folder) {
  const std::filesystem::path root = machineRoot();
  const std::filesystem::path relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return makeFolders(folder);
  return makeFoldersBelow(root, folder);
}

std::filesystem::path closedMachineFolder() {
  const std::filesystem::path root = machineRoot();
  for (const std::filesystem::path& folder : {root, root / "objects", root / "devices"}) {
    std::error_code ec;
    if (std::filesystem::exists(folder, ec) && ::access(folder.c_str(), W_OK) != 0) return folder;
  }
  return {};
}

std::string closedMachineWords() {
  const std::filesystem::path folder = closedMachineFolder();
  if (folder.empty()) return {};
  return "the machine's folder " + folder.string() +
         " cannot be written, so the scanner's device lock cannot be made nor its device reached; make the machine "
         "root writable";
}

MachineRootWatch::MachineRootWatch()
    : m_root(machineRoot()), m_folder(::open(m_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

bool MachineRootWatch::gone() const {
  struct stat was {};
  // A folder removed has no links left.
  if (m_folder.get() < 0 || ::fstat(m_folder.get(), &was) != 0 || was.st_nlink == 0) return true;
  struct stat now {};
  // A root that cannot be looked at for another reason (a search right taken away) may
  // still be the machine's.
  if (::stat(m_root.c_str(), &now) != 0) return errno == ENOENT || errno == ENOTDIR;
  return now.st_dev != was.st_dev || now.st_ino != was.st_ino;
}

void MachineRootWatch::endProcess(std::string_view who) const {
  const std::string line = std::string(who) + ": the machine root " + m_root.string() +
                           " is gone (removed, or another folder made in its place); ending with it\n";
  // One write, straight to the descriptor: the process ends without running anything more.
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nobody to tell.
  }
  ::_exit(1);
}

}  // namespace plat
