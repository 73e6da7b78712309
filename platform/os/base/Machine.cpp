#include "Machine.h"

#include <unistd.h>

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

}  // namespace plat
