#include "Machine.h"

#include <cstdlib>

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

}  // namespace plat
