// Runs a built program as a child process and collects what it prints.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramResult {
  int status = -1;     // exit status; -1 when it could not run or died by a signal
  std::string output;  // standard output and error together
};

// Runs argv[0] with the arguments that follow; the child inherits this process's
// environment (and so its machine root). A program whose output has not ended within
// timeoutMs is killed (status -1). With obeyFolderPermissions the program obeys the
// permissions of folders and files also when the tests run as the superuser (ClosedFolder.h).
ProgramResult runProgram(std::vector<std::string> argv, int timeoutMs = 120000, bool obeyFolderPermissions = false);

// The names a shared library exports (its defined dynamic symbols), as the program nm
// lists them; the run's status and output tell why when nm fails.
struct ExportedNames {
  ProgramResult run;
  std::set<std::string> names;
};
ExportedNames exportedNames(const std::string& nm, const std::string& library);

}  // namespace testsupport
