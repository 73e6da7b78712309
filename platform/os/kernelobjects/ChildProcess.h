// Programs of the machine started as child processes and waited for, as CreateProcessW,
// GetExitCodeProcess and CloseHandle do it: the handle is a waitable object that becomes
// signalled when the program ends, so it works with wait, waitAny and msgWaitAny like
// every other handle, and stays signalled.
//
// A program is an ELF file (or a script the host can run) named by a Windows path, which
// the machine's file mapping turns into the host file (a path starting with "/" passes
// unchanged). It runs with the caller's environment (and so in the caller's machine root,
// FL5180_MACHINE_ROOT), its standard input, output and error, and no other descriptor of
// the caller, in a signal mask and dispositions of its own. Closing the last handle of a
// running program leaves it running; it is still collected when it ends, so no ended
// program lingers. Each running program has a thread of the caller that waits for its end.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/os/kernelobjects/Wait.h"

namespace plat {

// Creation flags. Those that only choose a console, window, error mode or priority, or
// say how the environment is encoded, change nothing on this machine and are accepted;
// every other flag (CREATE_SUSPENDED, debugging, ...) is refused with InvalidParameter.
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD CREATE_DEFAULT_ERROR_MODE = 0x04000000;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

namespace process_error {
inline constexpr DWORD Directory = 267;  // the working folder is no folder
}  // namespace process_error

// Windows' limit on a command line, in UTF-16 units without the terminating zero.
inline constexpr std::size_t kMaxCommandLineChars = 32766;

// The exit codes of a program ended by a signal, chosen as Windows reports a like end:
// an access violation for SIGSEGV and SIGBUS, an illegal instruction for SIGILL, an
// integer division by zero for SIGFPE, 3 (the C runtime's abort) for SIGABRT, and 1 (a
// process ended from outside) for every other signal.
inline constexpr DWORD kExitAccessViolation = 0xC0000005u;
inline constexpr DWORD kExitIllegalInstruction = 0xC000001Du;
inline constexpr DWORD kExitIntegerDivideByZero = 0xC0000094u;
inline constexpr DWORD kExitAbort = 3;
inline constexpr DWORD kExitTerminated = 1;

class ChildProcess;

// Starts the program applicationName with commandLine, which its start-up code takes apart
// by the Windows rules (platform/os/base/CommandLine.h) into its argv, the first word being its
// argv[0]. An empty applicationName takes the program from the first word of the command
// line (used as a path, no search); an empty commandLine gives the application name as the
// only word. workingFolder is a Windows path, empty for the caller's current folder.
// Returns a Win32 error, also set as the thread's last error, with process empty on
// failure: FileNotFound (2) no such program, PathNotFound (3) no such folder on its path,
// AccessDenied (5) a folder or a file that may not be run, BadExeFormat (193) no program
// the host can run, Directory (267) a working folder that is no folder, InvalidParameter
// (87) no program named, a command line over kMaxCommandLineChars or a refused creation
// flag, NotEnoughMemory (8) the host could not start it.
DWORD createProcess(std::u16string_view applicationName, std::u16string_view commandLine, DWORD creationFlags,
                    std::u16string_view workingFolder, ChildProcess& process);

// GetExitCodeProcess: StillActive (259) while the program runs, then its exit status
// (0-255) or the code of the signal that ended it (above). No handle: false, last error 6.
bool getExitCodeProcess(const ChildProcess& process, DWORD& code);

// A handle to a started program; copies refer to the same process (as duplicated handles
// do), and close() or the last copy's end closes it.
class ChildProcess : public WaitHandle {
 public:
  ChildProcess() = default;
  // The process id; 0 for no handle.
  DWORD id() const;

 private:
  using WaitHandle::WaitHandle;
  friend DWORD createProcess(std::u16string_view, std::u16string_view, DWORD, std::u16string_view, ChildProcess&);
};

}  // namespace plat
