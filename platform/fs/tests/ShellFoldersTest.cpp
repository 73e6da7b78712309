/*
 * Checks that looking up a shell folder gives the expected Windows path and creates the matching
 * directory below a temporary machine root, and that an unknown value is refused without touching
 * the output.
 */
#include <gtest/gtest.h>

#include "platform/fs/Paths.h"
#include "platform/fs/ShellFolders.h"
#include "testsupport/MachineRoot.h"

namespace {

using plat::fs::ShellFolder;

// The expected ProgramFiles and CommonFiles paths are those of a 64-bit build; in a 32-bit one
// shellFolderPath returns the (x86) folders for them.
TEST(ShellFolders, AreWindowsPathsCreatedOnDemand) {
  testsupport::TempMachineRoot root;
  struct Case {
    ShellFolder folder;
    std::u16string path;
    const char* host;
  } cases[] = {
      {ShellFolder::CommonAppData, u"C:\\ProgramData", "drive_c/ProgramData"},
      {ShellFolder::ProgramFiles, u"C:\\Program Files", "drive_c/Program Files"},
      {ShellFolder::ProgramFilesX86, u"C:\\Program Files (x86)", "drive_c/Program Files (x86)"},
      {ShellFolder::CommonFiles, u"C:\\Program Files\\Common Files", "drive_c/Program Files/Common Files"},
      {ShellFolder::CommonFilesX86, u"C:\\Program Files (x86)\\Common Files", "drive_c/Program Files (x86)/Common Files"},
      {ShellFolder::Windows, u"C:\\Windows", "drive_c/Windows"},
      {ShellFolder::System, u"C:\\Windows\\System32", "drive_c/Windows/System32"},
  };
  for (const auto& k : cases) {
    std::u16string out;
    ASSERT_EQ(plat::fs::shellFolderPath(k.folder, out), 0u);
    EXPECT_EQ(out, k.path);
    // Checked before the test itself calls toHostPath, so the directory must come from
    // shellFolderPath.
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / k.host)) << k.host;
    EXPECT_EQ(plat::fs::toHostPath(out), root.path() / k.host);
  }
}

TEST(ShellFolders, UnknownFolderIsRefused) {
  testsupport::TempMachineRoot root;
  // Not empty at the start, so a lookup that merely clears the output would fail the test too.
  std::u16string out = u"kept";
  EXPECT_EQ(plat::fs::shellFolderPath(static_cast<ShellFolder>(99), out), win_error::InvalidParameter);
  EXPECT_EQ(out, u"kept");
}

}  // namespace
