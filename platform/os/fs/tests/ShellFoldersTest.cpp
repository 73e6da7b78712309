/*
 * Tests that each shell folder has the expected Windows path and a real folder behind it. For each
 * one, the table holds the Windows path and the matching folder below the temporary machine root.
 * The test asks for the path, looks for the folder on the host, then maps the path back to see
 * that both name the same place. A value outside the enumeration must be refused.
 */
#include <gtest/gtest.h>

#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/fs/ShellFolders.h"
#include "testsupport/MachineRoot.h"

namespace {

using plat::fs::ShellFolder;

TEST(ShellFolders, AreWindowsPathsCreatedOnDemand) {
  testsupport::TempMachineRoot root;
  struct Case {
    ShellFolder folder;
    std::u16string path;
    std::string host;
  };
  // A 32-bit process is given the 32-bit program folders, and reaches SysWOW64 when it
  // names System32, as on a 64-bit Windows machine.
  const bool wow64 = sizeof(void*) == 4;
  // The two expectations part for the system folder in a 32-bit process: the Windows path still
  // says System32, while the host folder is SysWOW64.
  const Case cases[] = {
      {ShellFolder::CommonAppData, u"C:\\ProgramData", "drive_c/ProgramData"},
      wow64 ? Case{ShellFolder::ProgramFiles, u"C:\\Program Files (x86)", "drive_c/Program Files (x86)"}
            : Case{ShellFolder::ProgramFiles, u"C:\\Program Files", "drive_c/Program Files"},
      {ShellFolder::ProgramFilesX86, u"C:\\Program Files (x86)", "drive_c/Program Files (x86)"},
      wow64 ? Case{ShellFolder::CommonFiles, u"C:\\Program Files (x86)\\Common Files",
                   "drive_c/Program Files (x86)/Common Files"}
            : Case{ShellFolder::CommonFiles, u"C:\\Program Files\\Common Files", "drive_c/Program Files/Common Files"},
      {ShellFolder::CommonFilesX86, u"C:\\Program Files (x86)\\Common Files",
       "drive_c/Program Files (x86)/Common Files"},
      {ShellFolder::Windows, u"C:\\Windows", "drive_c/Windows"},
      {ShellFolder::System, u"C:\\Windows\\System32", wow64 ? "drive_c/Windows/SysWOW64" : "drive_c/Windows/System32"},
      {ShellFolder::SystemX86, u"C:\\Windows\\SysWOW64", "drive_c/Windows/SysWOW64"},
      {ShellFolder::LocalAppData, u"C:\\Users\\" + plat::fs::currentUserName() + u"\\AppData\\Local",
       "drive_c/Users/" + plat::toUtf8(plat::fs::currentUserName()) + "/AppData/Local"},
  };
  for (const auto& k : cases) {
    std::u16string out;
    // 0 is Success. The call comes first because it is what creates the folder checked below.
    ASSERT_EQ(plat::fs::shellFolderPath(k.folder, out), 0u);
    EXPECT_EQ(out, k.path);
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / k.host)) << k.host;
    EXPECT_EQ(plat::fs::toHostPath(out), root.path() / k.host);
  }
}

// 99 matches no enumerator; the text put in out beforehand shows that a failed call leaves the
// caller's string alone.
TEST(ShellFolders, UnknownFolderIsRefused) {
  testsupport::TempMachineRoot root;
  std::u16string out = u"kept";
  EXPECT_EQ(plat::fs::shellFolderPath(static_cast<ShellFolder>(99), out), win_error::InvalidParameter);
  EXPECT_EQ(out, u"kept");
}

}  // namespace
