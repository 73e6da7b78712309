/*
 * Tests the mapping between Windows paths and host paths in both directions. Each test makes a
 * temporary machine root, where drive C is the folder drive_c and other drives are named likewise,
 * and creates just the folders its case needs. Towards the host, existing components are matched
 * without regard to case and refused paths come back empty with the last error set. Towards
 * Windows, a host path outside the drive folders is returned as it is.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace fsys = std::filesystem;

// Most of these paths do not exist, so the mapping must work from the text alone. In
// "C:\\a\\.\\b\\..\\c" the single dot is dropped and the double dot takes b away, which leaves
// a/c. A path with no drive but a leading backslash belongs to drive C, while a host path and a
// relative path stay outside the drive folders.
TEST(WindowsPaths, MapIntoTheDriveFolder) {
  testsupport::TempMachineRoot root;
  const auto c = root.path() / "drive_c";
  struct Case {
    std::u16string in;
    fsys::path out;
  } cases[] = {
      {u"C:\\ProgramData\\Merrowind\\x.ini", c / "ProgramData/Merrowind/x.ini"},
      {u"c:/ProgramData/Merrowind", c / "ProgramData/Merrowind"},
      {u"C:\\a\\\\b\\", c / "a/b"},
      {u"C:\\", c},
      {u"C:", c},
      // A 32-bit process naming the system folder is given the 32-bit one.
      {u"\\Windows\\System32", c / (sizeof(void*) == 4 ? "Windows/SysWOW64" : "Windows/System32")},
      {u"\\\\?\\C:\\Windows", c / "Windows"},
      {u"C:\\a\\.\\b\\..\\c", c / "a/c"},
      {u"D:\\data", root.path() / "drive_d/data"},
      {u"/usr/lib/x.so", "/usr/lib/x.so"},
      {u"sub\\file.txt", fsys::path("sub/file.txt")},
  };
  for (const auto& k : cases) EXPECT_EQ(plat::fs::toHostPath(k.in), k.out) << plat::toUtf8(k.in);
}

// The expected results carry the spelling on disk, not the caller's, because a host file system
// that tells case apart opens only that one.
TEST(WindowsPaths, ExistingComponentsMatchWithoutRegardToCase) {
  testsupport::TempMachineRoot root;
  fsys::create_directories(root.path() / "drive_c/ProgramData/Merrowind");
  std::ofstream(root.path() / "drive_c/ProgramData/Merrowind/HWProps.ini") << "x";
  EXPECT_EQ(plat::fs::toHostPath(u"c:\\programdata\\MERROWIND"), root.path() / "drive_c/ProgramData/Merrowind");
  EXPECT_EQ(plat::fs::toHostPath(u"C:\\PROGRAMDATA\\merrowind\\hwprops.INI"),
            root.path() / "drive_c/ProgramData/Merrowind/HWProps.ini");
  // The missing tail keeps the caller's spelling.
  EXPECT_EQ(plat::fs::toHostPath(u"C:\\programdata\\NewMaker\\Sub"), root.path() / "drive_c/ProgramData/NewMaker/Sub");
}

// Both folders can exist side by side on the host, so a match that ignored case alone could pick
// either of them.
TEST(WindowsPaths, ExactSpellingWinsOverAnotherCase) {
  testsupport::TempMachineRoot root;
  fsys::create_directories(root.path() / "drive_c/data");
  fsys::create_directories(root.path() / "drive_c/DATA");
  EXPECT_EQ(plat::fs::toHostPath(u"C:\\DATA"), root.path() / "drive_c/DATA");
  EXPECT_EQ(plat::fs::toHostPath(u"C:\\data"), root.path() / "drive_c/data");
}

// A path that climbs above its drive's root gives PathNotFound: in "C:\\a\\..\\..\\etc\\passwd"
// the first double dot cancels a and the second would leave the drive. Empty, network share and
// device paths give InvalidParameter, as they name no file on a drive.
TEST(WindowsPaths, RefusedPathsGiveAnEmptyResultAndAnError) {
  testsupport::TempMachineRoot root;
  struct Case {
    std::u16string in;
    DWORD error;
  } cases[] = {
      {u"C:\\..", win_error::PathNotFound},
      {u"C:\\a\\..\\..\\etc\\passwd", win_error::PathNotFound},
      {u"\\..\\x", win_error::PathNotFound},
      {u"", win_error::InvalidParameter},
      {u"\\\\server\\share\\x", win_error::InvalidParameter},
      {u"\\\\.\\Scanner0", win_error::InvalidParameter},
      {u"\\\\?\\usb#vid_3e8b&pid_5a17#1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}", win_error::InvalidParameter},
  };
  for (const auto& k : cases) {
    // Reset for each case, since neighbouring cases expect the same error and a stale one would
    // hide a missing one.
    plat::setLastError(0);
    EXPECT_TRUE(plat::fs::toHostPath(k.in).empty()) << plat::toUtf8(k.in);
    EXPECT_EQ(plat::lastError(), k.error) << plat::toUtf8(k.in);
  }
}

TEST(WindowsPaths, HostPathsMapBack) {
  testsupport::TempMachineRoot root;
  fsys::create_directories(root.path() / "drive_c/Program Files/Merrowind");
  EXPECT_EQ(plat::fs::toWindowsPath(root.path() / "drive_c/Program Files/Merrowind/a.dll"),
            u"C:\\Program Files\\Merrowind\\a.dll");
  // The bare drive folder maps to the root with its backslash, as "C:" alone would mean something
  // else on Windows.
  EXPECT_EQ(plat::fs::toWindowsPath(root.path() / "drive_c"), u"C:\\");
  // drive_e was not created here, so the way back does not need the folder to exist.
  EXPECT_EQ(plat::fs::toWindowsPath(root.path() / "drive_e/x"), u"E:\\x");
  EXPECT_EQ(plat::fs::toWindowsPath("/usr/lib"), u"/usr/lib");
  EXPECT_EQ(plat::fs::toWindowsPath(root.path() / "registry.db"),
            plat::toUtf16((root.path() / "registry.db").string()));
  // Round trip through the case-matching mapping gives the host spelling.
  EXPECT_EQ(plat::fs::toWindowsPath(plat::fs::toHostPath(u"c:\\PROGRAM FILES\\merrowind")),
            u"C:\\Program Files\\Merrowind");
}

}  // namespace
