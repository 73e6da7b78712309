// The user's temporary folder: where it is, its mode whatever the umask, the buffer rules
// of GetTempPathA, and a folder in the way.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/libraries/kernel32/TempPath.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace plat::kernel32;
namespace fs = std::filesystem;

// Checks the effective user's temporary folder: its place on the machine's drive, its mode 0700,
// and the results and buffer contents of getTempPathA. expectedPath and hostFolder name the same
// folder in Windows and host form, so a test can ask through tempPath and then look at the disk.
// ScopedUmask changes the umask of the whole process and puts the old one back when its scope
// ends; it cannot be copied, since each copy would restore it again.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(m_old); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t m_old;
};

std::string userName() {
  const passwd* entry = ::getpwuid(::geteuid());
  // An account without a passwd entry gets a name made from its number, such as user1000. The
  // first test checks that currentUserName agrees.
  return entry ? entry->pw_name : "user" + std::to_string(::geteuid());
}

std::string expectedPath() { return "C:\\Users\\" + userName() + "\\AppData\\Local\\Temp\\"; }

fs::path hostFolder(const testsupport::TempMachineRoot& root) {
  return root.path() / "drive_c" / "Users" / userName() / "AppData" / "Local" / "Temp";
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file-type bits and keeps the permissions with the setuid, setgid and sticky bits:
  // 040700 becomes 0700.
  return st.st_mode & 07777;
}

std::string tempPath() {
  char buffer[260] = {};
  const DWORD n = getTempPathA(sizeof buffer, buffer);
  EXPECT_GT(n, 0u) << plat::lastError();
  EXPECT_EQ(n, std::string(buffer).size());
  return buffer;
}

TEST(TempPathTest, TheUsersFolderOnTheMachinesDriveWithATrailingBackslash) {
  testsupport::TempMachineRoot root;
  EXPECT_EQ(plat::toUtf8(currentUserName()), userName());
  EXPECT_EQ(tempPath(), expectedPath());
  const fs::path folder = hostFolder(root);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(plat::fs::toHostPath(plat::toUtf16(expectedPath() + "FL5180Front.raw")), folder / "FL5180Front.raw");
  std::ofstream(folder / "FL5180Front.raw") << "spill";
  EXPECT_EQ(tempPath(), expectedPath()) << "asking again finds the same folder";
  EXPECT_TRUE(fs::exists(folder / "FL5180Front.raw"));
}

TEST(TempPathTest, TheFolderIsPrivateWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    // A new root for each mask, so the folder is made under that mask and not found from the
    // previous pass.
    testsupport::TempMachineRoot root;
    {
      // With mask 0777 a plain mkdir would yield mode 0, so 0700 can only come from setting the
      // mode explicitly. The inner block restores the umask before the folder is examined.
      ScopedUmask umask(mask);
      EXPECT_EQ(tempPath(), expectedPath());
    }
    EXPECT_EQ(modeOf(hostFolder(root)), 0700u);
  }
}

TEST(TempPathTest, ALooserFolderOfTheUsersIsMadePrivate) {
  testsupport::TempMachineRoot root;
  const fs::path folder = hostFolder(root);
  fs::create_directories(folder);
  // Set separately because the umask would trim the mode given at creation.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(tempPath(), expectedPath());
  EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(TempPathTest, BufferSizes) {
  testsupport::TempMachineRoot root;
  const std::string expected = expectedPath();
  const auto needed = static_cast<DWORD>(expected.size() + 1);
  struct Case {
    DWORD length;
    DWORD result;
    bool written;
  };
  // A buffer that is too small returns the size needed with the NUL; success returns the length
  // without it. For a 32-character path, length 32 returns 33 and writes nothing, while length 33
  // returns 32.
  const Case cases[] = {
      {0, needed, false},
      {needed - 1, needed, false},
      {needed, needed - 1, true},
      {needed + 10, needed - 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string buffer(needed + 10, 'x');
    EXPECT_EQ(getTempPathA(c.length, buffer.data()), c.result);
    if (c.written) {
      EXPECT_EQ(std::string(buffer.c_str()), expected);
    } else {
      EXPECT_EQ(buffer, std::string(needed + 10, 'x'));
    }
  }
  EXPECT_EQ(getTempPathA(0, nullptr), needed);
}

TEST(TempPathTest, SomethingElseInTheWayIsRefused) {
  struct Case {
    const char* what;
    bool (*place)(const fs::path& folder);  // false: cannot be made here
  };
  const Case cases[] = {
      {"a file", [](const fs::path& folder) { return static_cast<bool>(std::ofstream(folder) << "not a folder"); }},
      {"another account's folder",
       [](const fs::path& folder) {
         // Only an administrator can give a folder away.
         return ::geteuid() == 0 && fs::create_directory(folder) && ::chown(folder.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempMachineRoot root;
    const fs::path folder = hostFolder(root);
    // Only the parents are made, leaving the last name free for the obstacle.
    fs::create_directories(folder.parent_path());
    if (!c.place(folder)) continue;
    char buffer[260] = "untouched";
    plat::setLastError(0);
    EXPECT_EQ(getTempPathA(sizeof buffer, buffer), 0u);
    EXPECT_EQ(plat::lastError(), win_error::AccessDenied);
    EXPECT_EQ(std::string(buffer), "untouched");
  }
}

}  // namespace
