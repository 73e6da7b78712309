/*
 * Derives the root directory from the environment and creates its two folders, reporting a failed
 * creation as false.
 */
#include "Machine.h"

#include <cstdlib>
#include <system_error>

namespace plat {

std::filesystem::path machineRoot() {
  if (const char* r = std::getenv("FL5180_MACHINE_ROOT"); r && *r) return r;
  std::filesystem::path state;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) {
    state = x;
  } else {
    // An empty HOME counts as unset; the result is then /tmp/.local/state/fl5180/machine.
    const char* home = std::getenv("HOME");
    state = std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "state";
  }
  return state / "fl5180" / "machine";
}

bool ensureMachineRoot() {
  std::error_code ec;
  const auto root = machineRoot();
  std::filesystem::create_directories(root / "drive_c", ec);
  if (ec) return false;
  std::filesystem::create_directories(root / "objects", ec);
  return !ec;
}

}  // namespace plat
