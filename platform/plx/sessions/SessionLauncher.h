// The capture platform's session process launcher: starts a program of the machine
// (named by a Windows path) with an argument list, never through a shell, in the
// machine's environment, and ends only processes it started itself. Its table of
// started processes is process-wide, so a launcher made for the end finds the process
// a launcher made for the start began.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/base/Types.h"

namespace plat::plx {

class SessionLauncher {
 public:
  // Starts the program with argv[0] = program as written and the arguments after it.
  // *processId := its id. Missing program: 0x80070002; not a program: 0x800700C1;
  // refused: 0x80070005; E_POINTER for a null processId.
  static HRESULT launch(std::u16string_view program, const std::vector<std::u16string>& arguments, DWORD* processId);
  // The same for a Windows command line: the program it names (see CommandLine.h),
  // then its arguments. 0x80070002 when the line names no existing program.
  static HRESULT launch(std::u16string_view commandLine, DWORD* processId);
  // Ends a process this launcher started, when its program file's name matches
  // programFileName (without regard to case; a path's folder is ignored). S_OK when
  // ended now; S_FALSE when it had ended already; E_INVALIDARG for a process this
  // launcher did not start (nothing is signalled); E_ACCESSDENIED for a name mismatch.
  static HRESULT terminate(std::u16string_view programFileName, DWORD processId);
  // Waits up to timeoutMs for a started process to end: its exit code, or nothing when
  // it still runs, was ended by a signal, or was not started here.
  static std::optional<int> waitForExit(DWORD processId, DWORD timeoutMs);
};

}  // namespace plat::plx
