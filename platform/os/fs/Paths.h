// Windows paths of the system's code mapped onto the machine root's drive folders
// (C:\ -> <root>/drive_c/), and host paths mapped back.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace plat::fs {

// Maps a Windows path to the host file that stands for it.
// - "C:\a\b" or "c:/a/b" -> <root>/drive_c/a/b (drive letter X -> drive_x); "\a\b" is on drive C.
// - Each component that exists is matched without regard to case, so the host spelling is
//   used; components that do not exist yet are kept as written.
// - "\\?\C:\..." is read as "C:\..."; "." is dropped and ".." steps back, but never above
//   the drive folder.
// - A path that starts with "/" is a host path already and passes unchanged; a relative
//   path stays relative (separators turned).
// Returns an empty path, with the thread's last error set, for a path that would climb
// above its drive (PathNotFound) or one with no file behind it: device paths ("\\.\",
// "\\?\usb#..."), UNC shares, an empty text (InvalidParameter).
std::filesystem::path toHostPath(std::u16string_view windowsPath);

// The Windows path of a host path: files below <root>/drive_x/ become "X:\...";
// any other path is given back as it is (a host path, which toHostPath passes unchanged).
std::u16string toWindowsPath(const std::filesystem::path& hostPath);

}  // namespace plat::fs
