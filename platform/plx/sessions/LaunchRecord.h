// What the capture platform's stand-in programs (firmware updater, calibrator) note of
// each start: one record file per start in <machine root>/plx/launches/, and the
// per-program behaviour file that tells a stand-in program to stay until it is ended
// or which exit code to give.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/base/Types.h"

namespace plat::plx {

struct LaunchRecord {
  std::string program;                     // the program file's name
  std::string commandName;                 // its argv[0], as the starter gave it
  std::vector<std::string> arguments;      // after the command name
  std::optional<std::string> machineRoot;  // FL5180_MACHINE_ROOT as the program saw it
  std::string workingFolder;
  DWORD processId = 0;
};

std::filesystem::path launchRecordFolder();
// Writes the record as one new file, complete or not at all. False on failure.
bool writeLaunchRecord(const LaunchRecord& record);
// Every record in the machine root, oldest first; optionally only one program's
// (file name compared without regard to case).
std::vector<LaunchRecord> readLaunchRecords(const std::string& program = {});

struct StandInBehaviour {
  bool stay = false;  // stay running (at most a few minutes) until ended
  int exitCode = 0;
};
// <machine root>/plx/<program>.behaviour, lines "stay" and "exit=<n>".
bool setStandInBehaviour(const std::string& program, const StandInBehaviour& behaviour);
StandInBehaviour readStandInBehaviour(const std::string& program);

}  // namespace plat::plx
