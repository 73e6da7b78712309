// The capture platform's programs in a machine: the firmware updater (the name the
// device key's FIRMWARE_UPDATER value gives) and the calibrator, installed into the
// maker's folder of the 32-bit common files.
#pragma once

#include <filesystem>
#include <string>

#include "platform/os/base/Types.h"

namespace plat::plx {

inline constexpr char16_t kFirmwareUpdaterFileName[] = u"PLXFWUpd.exe";
inline constexpr char16_t kCalibratorFileName[] = u"PLXCalib.exe";

// "C:\Program Files (x86)\Common Files\Merrowind\" (created when missing); empty on failure.
std::u16string makerCommonFilesFolder();
// Copies both programs from programFolder (where the build put them) into that folder.
// Win32 error: Success, or the first failure.
DWORD installStandInPrograms(const std::filesystem::path& programFolder);

}  // namespace plat::plx
