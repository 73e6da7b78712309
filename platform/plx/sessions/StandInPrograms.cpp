/*
 * Finds or creates the maker's folder in the machine and copies the two programs into it, turning
 * Windows paths into host paths for the file work.
 */
#include "platform/plx/sessions/StandInPrograms.h"

#include "platform/os/base/LastError.h"
#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/fs/ShellFolders.h"

namespace plat::plx {

std::u16string makerCommonFilesFolder() {
  std::u16string folder;
  if (fs::shellFolderPath(fs::ShellFolder::CommonFilesX86, folder) != win_error::Success) return {};
  folder += u"\\Merrowind\\";
  // The trailing backslash is part of the result, so callers append a file name directly.
  return makeMachineFolders(fs::toHostPath(folder)) ? folder : std::u16string();
}

DWORD installStandInPrograms(const std::filesystem::path& programFolder) {
  const std::u16string folder = makerCommonFilesFolder();
  if (folder.empty()) return win_error::PathNotFound;
  // The updater goes first and the loop stops at the first failure, so a missing calibrator gives
  // FileNotFound with the updater already copied.
  for (const char16_t* name : {kFirmwareUpdaterFileName, kCalibratorFileName}) {
    std::error_code ec;
    const auto from = programFolder / std::filesystem::path(std::u16string(name));
    if (!std::filesystem::is_regular_file(from, ec)) return win_error::FileNotFound;
    if (!copyReplacing(from, fs::toHostPath(folder + name), machine_mode::Program, ec)) return win_error::AccessDenied;
  }
  return win_error::Success;
}

}  // namespace plat::plx
