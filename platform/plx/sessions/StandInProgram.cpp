// The capture platform's firmware updater and calibrator as stand-ins: each start is
// recorded in the machine root (arguments, the machine root it saw, its folder), then
// the program ends with the exit code its behaviour file asks for, or stays until the
// launcher ends it.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/os/base/Process.h"
#include "platform/plx/sessions/LaunchRecord.h"

int main(int argc, char** argv) {
  plat::plx::LaunchRecord record;
  record.program = plat::mainExecutablePath().filename().string();
  record.commandName = argc > 0 ? argv[0] : "";
  for (int i = 1; i < argc; ++i) record.arguments.emplace_back(argv[i]);
  if (const char* root = std::getenv("FL5180_MACHINE_ROOT")) record.machineRoot = root;
  std::error_code ec;
  record.workingFolder = std::filesystem::current_path(ec).string();
  record.processId = plat::currentProcessId();
  if (!plat::plx::writeLaunchRecord(record)) return 2;

  const auto behaviour = plat::plx::readStandInBehaviour(record.program);
  if (behaviour.stay) {
    // Ended by the launcher; gives up by itself after a while so none is left behind.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return behaviour.exitCode;
}
