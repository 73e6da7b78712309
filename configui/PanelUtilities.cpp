// Small helpers of the panel over platform services.
#include "configui/PanelUtilities.h"

#include "common/Utilities.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Module.h"
#include "platform/os/fs/LibrarySearch.h"
#include "platform/os/fs/ShellFolders.h"
#include "platform/os/kernelobjects/ChildProcess.h"
#include "platform/os/libraries/kernel32/Kernel32Api.h"

namespace {

// Finds the maker's program folders and runs helper programs for the panel. The folder functions
// share one path builder and differ only in the root they ask for; the x86 variant first tests for
// 64-bit Windows and falls back to the ordinary folder. Starting a program builds a command line,
// creates the process and waits while the thread's messages are still handled.
constexpr DWORD kCallNotImplemented = 120;

bool MakerSubfolder(plat::fs::ShellFolder root, const std::u16string& subfolder, std::u16string& out) {
  std::u16string folder;
  if (plat::fs::shellFolderPath(root, folder) != win_error::Success) return false;
  if (folder.empty() || folder.back() != u'\\') folder += u'\\';
  out = folder + u"Merrowind\\" + subfolder + u"\\";
  return true;
}

}  // namespace

bool IsWow64() {
  plat::Module kernel32 = plat::fs::loadLibrary(u"kernel32.dll");
  if (!kernel32) return false;
  // Looked up at run time, so a kernel32.dll without this export gives the answer false instead of
  // a load failure.
  const auto wow64Directory = reinterpret_cast<GetSystemWow64DirectoryWFn>(kernel32.symbol("GetSystemWow64DirectoryW"));
  if (!wow64Directory) return false;
  char16_t buffer[260];
  if (wow64Directory(buffer, 260) != 0) return true;
  // A zero result still means 64-bit Windows unless the error is "not implemented", which is how
  // 32-bit Windows answers; the error has to be read straight after the call.
  return plat::lastError() != kCallNotImplemented;
}

bool GetProgramFilesMakerSubfolder(const std::u16string& subfolder, std::u16string& out) {
  return MakerSubfolder(plat::fs::ShellFolder::ProgramFiles, subfolder, out);
}

bool GetProgramFilesX86MakerSubfolder(const std::u16string& subfolder, std::u16string& out) {
  if (!IsWow64()) return GetProgramFilesMakerSubfolder(subfolder, out);
  return MakerSubfolder(plat::fs::ShellFolder::ProgramFilesX86, subfolder, out);
}

int RunProcessAndWait(const std::u16string& program, const std::u16string& workingFolder,
                      const std::u16string& arguments, DWORD creationFlags, int timeoutSeconds,
                      plat::ChildProcess* leftRunning) {
  std::u16string args = arguments;
  if (!args.empty() && args.front() != u' ') args.insert(args.begin(), u' ');
  const std::size_t slash = program.find_last_of(u'\\');
  std::u16string commandLine;
  try {
    // The full path is passed separately to createProcess, so only the file name opens the command
    // line: "C:\Tools\setup.exe" with "/s" gives "setup.exe /s".
    commandLine = (slash == std::u16string::npos ? program : program.substr(slash + 1)) + args;
  } catch (...) {
    return 1;
  }
  plat::ChildProcess process;
  if (const DWORD error = plat::createProcess(program, commandLine, creationFlags, workingFolder, process))
    return static_cast<int>(error);
  const DWORD waited =
      WaitWithMessagePump(process, timeoutSeconds == -1 ? plat::Infinite : static_cast<DWORD>(timeoutSeconds) * 1000);
  DWORD exitCode = 0;
  // Without an exit code the result of the wait is the best answer left.
  if (!plat::getExitCodeProcess(process, exitCode)) return static_cast<int>(waited);
  if (leftRunning && exitCode == plat::StillActive) *leftRunning = process;
  return static_cast<int>(exitCode);
}
