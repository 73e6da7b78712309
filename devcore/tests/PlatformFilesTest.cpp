// The platform layer's files, temporary folder, memory size and Windows version.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "devcore/os/WinPlatform.h"
#include "devcore/tests/LogFixture.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/UniqueFd.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"
#include "platform/os/libraries/kernel32/TempPath.h"

namespace devcoretest {
namespace {

// Drives CWinPlatform against real files and checks each result from outside it. The platform
// calls take Windows-style paths, while HostPath gives the matching host path that the tests open,
// stat, rename or list directly. The fixture starts the log and makes the Data folder first,
// because many tests check the logged message as well as the return value. CreateNewFile and
// CreateTempFile leave the file held by the platform object that made it until RemoveFile, so a
// second CWinPlatform stands for another job.
class PlatformFiles : public LogTest {
 protected:
  void SetUp() override {
    StartLog(15);
    ASSERT_TRUE(plat::makeFolders(HostPath("C:\\Data")));
  }
  CWinPlatform platform;
};

// Neither write is preceded by CreateNewFile: the first makes the file, and the second adds its 3
// bytes after the first 6, giving 9.
TEST_F(PlatformFiles, WritesAppendAndReadsTakeExactlyTheLengthAtTheOffset) {
  const char* file = "C:\\Data\\spill.raw";
  EXPECT_TRUE(platform.WriteToFile(file, 6, "abcdef"));
  EXPECT_TRUE(platform.WriteToFile(file, 3, "ghi"));
  EXPECT_EQ(ReadFile(HostPath(file)), "abcdefghi");
  struct Row {
    DWORD offset;
    DWORD length;
    bool ok;
    const char* data;
  };
  // Offset 8 with length 1 takes the last byte. Offset 7 with length 3 would end at 10, one past
  // the 9 bytes, and such a partial read counts as a failure.
  const Row rows[] = {{0, 9, true, "abcdefghi"},
                      {4, 3, true, "efg"},
                      {8, 1, true, "i"},
                      {7, 3, false, nullptr},
                      {20, 1, false, nullptr}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.offset);
    char buffer[16] = {};
    EXPECT_EQ(platform.ReadFromFile(file, row.offset, row.length, buffer), row.ok);
    // The failing rows carry a null data pointer, which must not reach the string comparison.
    if (row.ok) {
      EXPECT_EQ(std::string(buffer, row.length), row.data);
    }
  }
  // Checked once after the loop, so it shows that some short read was logged, not that each one
  // was.
  EXPECT_TRUE(Logged("*** ReadFromFile.ReadFile size mismatch, error = "));
}

// 0x80000000 is one more than a signed 32-bit integer can hold, so an offset kept in one would
// turn negative.
TEST_F(PlatformFiles, AReadAtOffset0x80000000StartsTwoGiBIntoTheFile) {
  const char* file = "C:\\Data\\large.raw";
  {
    plat::UniqueFd fd(::open(HostPath(file).c_str(), O_RDWR | O_CREAT, 0644));
    ASSERT_GE(fd.get(), 0);
    // Writing this far out leaves a hole below, so the file is 2 GiB plus 4 bytes long without
    // that much data being written.
    ASSERT_EQ(::pwrite(fd.get(), "2GiB", 4, 0x80000000LL), 4);  // sparse below
  }
  char buffer[4] = {};
  EXPECT_TRUE(platform.ReadFromFile(file, 0x80000000u, 4, buffer));
  EXPECT_EQ(std::string(buffer, 4), "2GiB");
  std::filesystem::remove(HostPath(file));
}

// With length 0, a null pointer and a missing file are both accepted, and the write does not
// create the file. The same null pointer with length 4 is an error in the next test.
TEST_F(PlatformFiles, NothingToMoveSucceedsWithoutTouchingTheFile) {
  EXPECT_TRUE(platform.ReadFromFile("C:\\Data\\none.raw", 0, 0, nullptr));
  EXPECT_TRUE(platform.WriteToFile("C:\\Data\\none.raw", 0, nullptr));
  EXPECT_FALSE(std::filesystem::exists(HostPath("C:\\Data\\none.raw")));
}

TEST_F(PlatformFiles, FailedStepsAreLoggedByName) {
  struct Row {
    const char* what;
    bool write;
    const char* file;
    bool withData;
    const char* logged;
  };
  // The messages name the step that failed, not only the call. No earlier row makes a.raw, yet
  // reading it into no buffer must be reported at ReadFile, not at OpenFile.
  const Row rows[] = {
      {"read in a missing folder", false, "C:\\Missing\\a.raw", true,
       "*** ReadFromFile.OpenFile error, error = 3 *** "},
      {"write in a missing folder", true, "C:\\Missing\\a.raw", true,
       "*** WriteToFile.OpenFile error, LastError = 3 *** "},
      {"read into no buffer", false, "C:\\Data\\a.raw", false, "*** ReadFromFile.ReadFile error, error = 87 *** "},
      {"write from no data", true, "C:\\Data\\a.raw", false, "*** WriteToFile.WriteFile error, LastError = 87 *** "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    char buffer[4] = {'x', 'y', 'z', 'w'};
    void* data = row.withData ? buffer : nullptr;
    EXPECT_FALSE(row.write ? platform.WriteToFile(row.file, 4, data) : platform.ReadFromFile(row.file, 0, 4, data));
    // The four messages differ, so a line logged for an earlier row cannot satisfy a later one.
    EXPECT_TRUE(Logged(row.logged));
  }
}

TEST_F(PlatformFiles, CreateResetAndRemove) {
  const char* file = "C:\\Data\\page.raw";
  EXPECT_TRUE(platform.CreateNewFile(file));
  EXPECT_TRUE(std::filesystem::exists(HostPath(file)));
  EXPECT_TRUE(platform.WriteToFile(file, 4, "data"));
  // ResetFile empties the file but leaves it in place and usable, as the next write shows.
  EXPECT_TRUE(platform.ResetFile(file));
  EXPECT_EQ(ReadFile(HostPath(file)), "");
  EXPECT_TRUE(platform.WriteToFile(file, 4, "more"));
  EXPECT_TRUE(platform.CreateNewFile(file));
  EXPECT_EQ(ReadFile(HostPath(file)), "");
  platform.RemoveFile(file);
  EXPECT_FALSE(std::filesystem::exists(HostPath(file)));
  // The name is already gone, so this second removal fails, and the log line is what shows it.
  platform.RemoveFile(file);
  EXPECT_TRUE(Logged("DeleteFile error = 2"));
  EXPECT_FALSE(platform.CreateNewFile("C:\\Missing\\page.raw"));
  EXPECT_TRUE(Logged("CreateFile error = 3"));
}

TEST_F(PlatformFiles, AFileMadeForAJobIsPrivateHeldByItsMakerAndNeverALink) {
  const char* file = "C:\\Data\\FL5180Front.raw";
  const std::filesystem::path host = HostPath(file);
  // A leftover of another job, readable by everyone, is taken over and made private.
  {
    // The process's umask can take bits from the mode given to open, so fchmod sets 0666
    // afterwards; the leftover then surely starts out open to everyone.
    plat::UniqueFd fd(::open(host.c_str(), O_RDWR | O_CREAT, 0666));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::write(fd.get(), "old", 3), 3);
    ::fchmod(fd.get(), 0666);
  }
  ASSERT_TRUE(platform.CreateNewFile(file));
  struct stat st {};
  ASSERT_EQ(::stat(host.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // A second maker (another job of the same user) is refused while the first holds it.
  CWinPlatform other;
  EXPECT_FALSE(other.CreateNewFile(file));
  EXPECT_TRUE(Logged("CreateFile error = 32"));
  // The maker may make it again: it is emptied.
  ASSERT_TRUE(platform.WriteToFile(file, 4, "page"));
  EXPECT_TRUE(platform.CreateNewFile(file));
  EXPECT_EQ(ReadFile(host), "");
  platform.RemoveFile(file);
  EXPECT_FALSE(std::filesystem::exists(host));
  // The other platform succeeds now because RemoveFile ended the first one's hold. It must remove
  // the file again, since create_symlink below fails if the name is taken.
  EXPECT_TRUE(other.CreateNewFile(file));
  other.RemoveFile(file);

  // A link in its place is never followed.
  const std::filesystem::path target = HostPath("C:\\Data\\target.txt");
  {
    plat::UniqueFd fd(::open(target.c_str(), O_RDWR | O_CREAT, 0644));
    ASSERT_EQ(::write(fd.get(), "keep", 4), 4);
  }
  std::filesystem::create_symlink(target, host);
  EXPECT_FALSE(platform.CreateNewFile(file));
  EXPECT_FALSE(platform.WriteToFile(file, 4, "evil"));
  char buffer[4] = {};
  EXPECT_FALSE(platform.ReadFromFile(file, 0, 4, buffer));
  // Unchanged content shows that the refused calls neither emptied the target nor wrote through
  // the link.
  EXPECT_EQ(ReadFile(target), "keep");
  // This removes the link itself, not its target.
  std::filesystem::remove(host);
}

// Each job's temporary files are its own, in this process or another: each is a new file
// under a name of its own, which stands for it with its maker only and is gone from the
// folder at once, so no other process opens it and nothing is left behind.
TEST_F(PlatformFiles, EachTemporaryFileIsItsMakersOwnAndKeepsNoName) {
  char folder[260] = {};
  const DWORD n = plat::kernel32::getTempPathA(sizeof folder, folder);
  ASSERT_GT(n, 0u);
  const std::string temp(folder, n);
  CWinPlatform other;
  struct Made {
    CWinPlatform* maker;
    char path[256];
  };
  // Two files from one maker and one from another, so names are compared both within a platform
  // object and between two.
  Made made[] = {{&platform, {}}, {&platform, {}}, {&other, {}}};
  for (Made& m : made) ASSERT_TRUE(m.maker->CreateTempFile(m.path, sizeof m.path, "FL5180Front-"));
  for (std::size_t i = 0; i < std::size(made); ++i) {
    SCOPED_TRACE(made[i].path);
    const std::string path = made[i].path;
    // rfind with position 0 matches only at the start, which makes this a prefix test.
    EXPECT_EQ(path.rfind(temp + "FL5180Front-", 0), 0u);
    EXPECT_EQ(path.substr(path.size() - 4), ".raw");
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(path, made[j].path);
    const std::string data = "side " + std::to_string(i);
    ASSERT_TRUE(made[i].maker->WriteToFile(made[i].path, static_cast<DWORD>(data.size()), data.data()));
  }
  // The folder is already empty while the files hold data, so the reads below cannot be finding
  // them by name.
  EXPECT_TRUE(std::filesystem::is_empty(HostPath(temp))) << "a name left in the folder";
  for (std::size_t i = 0; i < std::size(made); ++i) {
    char buffer[6] = {};
    EXPECT_TRUE(made[i].maker->ReadFromFile(made[i].path, 0, 6, buffer));
    EXPECT_EQ(std::string(buffer, 6), "side " + std::to_string(i));
  }
  EXPECT_TRUE(platform.ResetFile(made[0].path));
  char buffer[6] = {};
  EXPECT_FALSE(platform.ReadFromFile(made[0].path, 0, 1, buffer)) << "emptied";
  EXPECT_TRUE(platform.ReadFromFile(made[1].path, 0, 6, buffer)) << "the other file keeps its bytes";
  for (Made& m : made) m.maker->RemoveFile(m.path);
  // Removing a file that has no name in the folder must not be logged as a failed delete, unlike
  // the repeated removal in CreateResetAndRemove.
  EXPECT_FALSE(Logged("DeleteFile error"));
  EXPECT_TRUE(std::filesystem::is_empty(HostPath(temp)));

  // A path that does not fit: nothing is made.
  char small[8] = "x";
  // The prefix alone is 12 characters, so 8 bytes cannot hold the path. The buffer starts as "x"
  // so that the empty string below shows the call cleared it.
  EXPECT_FALSE(platform.CreateTempFile(small, sizeof small, "FL5180Front-"));
  EXPECT_EQ(small[0], '\0');
  EXPECT_TRUE(Logged("CreateFile error = 122"));
  EXPECT_TRUE(std::filesystem::is_empty(HostPath(temp)));
}

// A job's file is read and written through the descriptor its maker holds, not opened by
// name again at each call: a file put in its place by someone else is neither read nor
// written, and no file is made again at a name that was taken away.
TEST_F(PlatformFiles, AHeldFileIsReadAndWrittenThroughItsMakersDescriptor) {
  const char* file = "C:\\Data\\FL5180Front.raw";
  const std::filesystem::path host = HostPath(file);
  ASSERT_TRUE(platform.CreateNewFile(file));
  ASSERT_TRUE(platform.WriteToFile(file, 4, "page"));

  const std::filesystem::path other = HostPath("C:\\Data\\other.raw");
  {
    plat::UniqueFd fd(::open(other.c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_EQ(::write(fd.get(), "evil", 4), 4);
  }
  // The rename puts another file under the held name, so from here on a read by name and a read
  // through the descriptor give different bytes.
  std::filesystem::rename(other, host);
  char buffer[8] = {};
  EXPECT_TRUE(platform.ReadFromFile(file, 0, 4, buffer));
  EXPECT_EQ(std::string(buffer, 4), "page");
  EXPECT_TRUE(platform.WriteToFile(file, 4, "more"));
  // The held file is now "pagemore"; 6 bytes from offset 2 are "gemore", which shows that the
  // write went to its end.
  EXPECT_TRUE(platform.ReadFromFile(file, 2, 6, buffer));
  EXPECT_EQ(std::string(buffer, 6), "gemore");
  EXPECT_EQ(ReadFile(host), "evil");

  std::filesystem::remove(host);
  EXPECT_TRUE(platform.ReadFromFile(file, 0, 8, buffer));
  EXPECT_EQ(std::string(buffer, 8), "pagemore");
  // Offset 4 plus 8 bytes ends at 12, past the 8 the file holds.
  EXPECT_FALSE(platform.ReadFromFile(file, 4, 8, buffer));
  EXPECT_TRUE(Logged("*** ReadFromFile.ReadFile size mismatch, error = "));
  EXPECT_FALSE(std::filesystem::exists(host));
  platform.RemoveFile(file);
}

// 0x140000000 is 5 GiB. Cut to 32 bits it would be 0x40000000, 1 GiB, which lies in the hole and
// reads as zeros instead of the marker.
TEST_F(PlatformFiles, AReadBeyondFourGiBTakesTheWholeOffset) {
  const char* file = "C:\\Data\\huge.raw";
  {
    plat::UniqueFd fd(::open(HostPath(file).c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::pwrite(fd.get(), "5GiB", 4, 0x140000000LL), 4);  // sparse below
  }
  char buffer[4] = {};
  EXPECT_TRUE(platform.ReadFromFile(file, 0x140000000ull, 4, buffer));
  EXPECT_EQ(std::string(buffer, 4), "5GiB");
  std::filesystem::remove(HostPath(file));
}

TEST_F(PlatformFiles, TempFilePathIsTheUsersTemporaryFolder) {
  char expected[260];
  const DWORD n = plat::kernel32::getTempPathA(sizeof expected, expected);
  ASSERT_GT(n, 0u);
  const std::string folder(expected, n);
  ASSERT_EQ(folder.back(), '\\');
  struct Row {
    const char* name;
    DWORD capacity;
    std::string path;
  };
  // The name has 15 characters, so the folder's length plus 16 just fits it with the terminator,
  // and one less yields an empty string. A null name gives the folder alone.
  const Row rows[] = {
      {"FL5180Front.raw", 260, folder + "FL5180Front.raw"},
      {nullptr, 260, folder},
      {"FL5180Front.raw", static_cast<DWORD>(folder.size() + 16), folder + "FL5180Front.raw"},
      {"FL5180Front.raw", static_cast<DWORD>(folder.size() + 15), ""},  // no room for the terminator
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.capacity);
    // The buffer is larger than any capacity passed, and its starting text shows that the row
    // without room clears it.
    char path[260] = "untouched";
    platform.GetTempFilePath(path, row.capacity, row.name);
    EXPECT_EQ(std::string(path), row.path);
  }
}

TEST_F(PlatformFiles, TotalMemoryIsTheMachines) {
  plat::kernel32::MemorySetting setting;
  // The total is 3,221,225,472 bytes, more than a signed 32-bit integer holds. It has to be set
  // before GetTotalMemory is asked.
  setting.total = 3ULL << 30;
  ASSERT_EQ(plat::kernel32::setMemorySetting(setting), 0u);
  EXPECT_EQ(platform.GetTotalMemory(), 3ULL << 30);
}

}  // namespace
}  // namespace devcoretest
