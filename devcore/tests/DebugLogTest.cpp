// The debug log: its level and folder from the registry and the initialisation file, the
// start banner, the stamped line format and its cap, the level filter and the dump files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/os/DebugLog.h"
#include "devcore/tests/LogFixture.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/UniqueFd.h"

namespace devcoretest {
namespace {

// Builds a log in a fresh machine for each combination of registry and file and reads the level it
// settled on. The registry key acts as the switch: without it the file's level is ignored, and
// with it the larger number wins.
TEST(DebugLogSetup, LevelIsTheLargerOfRegistryAndInitialisationFile) {
  struct Row {
    const char* what;
    bool key;
    std::optional<DWORD> registry;
    std::optional<std::string> ini;
    DWORD level;
  };
  // In the last row the file's -1 becomes 0xFFFFFFFF as an unsigned number and so beats the
  // registry's 16; a signed comparison would have given 16.
  const Row rows[] = {
      {"no key, no file", false, std::nullopt, std::nullopt, 0},
      {"without the key the file has no effect", false, std::nullopt, "5", 0},
      {"a key without values", true, std::nullopt, std::nullopt, 0},
      {"the registry alone", true, 3, std::nullopt, 3},
      {"the file alone beside the key", true, std::nullopt, "7", 7},
      {"registry 0, file 5", true, 0, "5", 5},
      {"registry above the file", true, 14, "2", 14},
      {"compared unsigned: a negative file level is the largest", true, 16, "-1", 0xFFFFFFFFu},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new root per row, so that no key or file from the row before is left over.
    testsupport::TempMachineRoot root;
    if (row.key) SetRegistryLevel(row.registry);
    if (row.ini) SetIniLevel(*row.ini);
    // The log reads its settings while it is constructed, so the key and the file must be in place
    // before this line.
    CDebugLog log(MachineLibraryPath());
    EXPECT_EQ(log.Level(), row.level);
  }
}

TEST(DebugLogSetup, SaveFolderComesFromTheRegistryOrIsTheWindowsFolder) {
  // 243 characters. With a backslash and the 13 characters of the log's file name the path would
  // come to 257, and the log is expected to drop the folder for the default one.
  const std::string tooLong = "C:\\" + std::string(240, 'x');
  struct Row {
    const char* what;
    bool key;
    std::optional<std::string> savePath;
    const char* folder;
  };
  const Row rows[] = {
      {"no key", false, std::nullopt, "C:\\Windows\\"},
      {"a key without SAVEPATH", true, std::nullopt, "C:\\Windows\\"},
      {"SAVEPATH gets its backslash", true, "C:\\DebugLogs", "C:\\DebugLogs\\"},
      {"SAVEPATH with its backslash", true, "C:\\DebugLogs\\", "C:\\DebugLogs\\"},
      {"a SAVEPATH whose log path would not fit", true, tooLong, "C:\\Windows\\"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::TempMachineRoot root;
    // Creates the key without a level. The folder is worked out even though the log stays at level
    // 0.
    if (row.key) SetRegistryLevel(std::nullopt);
    if (row.savePath) SetRegistrySavePath(*row.savePath);
    CDebugLog log(MachineLibraryPath());
    EXPECT_STREQ(log.SaveFolder(), row.folder);
    EXPECT_EQ(std::string(log.LogPath()), std::string(row.folder) + "FL5180Dbg.txt");
  }
}

// Construction of an enabled log makes the last folder of the path and writes the banner. If the
// folder can't be made, the level drops to 0, which turns later output off instead of failing the
// caller.
TEST(DebugLogSetup, AnEnabledLogMakesItsFolderOrFallsSilent) {
  struct Row {
    const char* what;
    const char* savePath;
    bool made;
    DWORD level;
  };
  const Row rows[] = {
      {"a new folder is made", "C:\\DebugLogs", true, 4},
      {"only one level is made: a missing parent silences the log", "C:\\Missing\\DebugLogs", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::TempMachineRoot root;
    SetRegistryLevel(4);
    SetRegistrySavePath(row.savePath);
    CDebugLog log(MachineLibraryPath());
    EXPECT_EQ(log.Level(), row.level);
    EXPECT_EQ(std::filesystem::is_directory(HostPath(row.savePath)), row.made);
    // The log file exists as soon as the log is constructed, because the banner has been written
    // into it.
    EXPECT_EQ(std::filesystem::exists(HostPath(log.LogPath())), row.made);
  }
}

// A folder beside the machine root (not inside it), removed again with the test.
class OutsideFolder {
 public:
  // The name is the root's own with a suffix, which makes the folder a sibling of the root and
  // keeps it unique as long as the root is.
  explicit OutsideFolder(const testsupport::TempMachineRoot& root) : m_path(root.path().string() + "-outside") {
    std::filesystem::create_directories(m_path);
  }
  ~OutsideFolder() {
    std::error_code ec;
    // The overload with an error code is used because a destructor must not throw; a folder that
    // can't be removed is left behind.
    std::filesystem::remove_all(m_path, ec);
  }
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// A temporary folder of the case's own, where the machine roots made while it lives are made
// (TMPDIR names it meanwhile): whatever a path climbing out of such a root makes lands in it,
// and nothing of another program's is there. Removed again with what it holds.
class CaseFolder {
 public:
  CaseFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // Copied before setenv below, which may invalidate the pointer that getenv returned.
    if (tmp) m_previous = tmp;
    // An empty TMPDIR counts as unset here and gives /tmp. The six X at the end are required by
    // mkdtemp, which replaces them in place and so needs a writable string.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fl5180-case-XXXXXX";
    // Thrown before TMPDIR is changed. The destructor doesn't run for a constructor that throws,
    // so nothing would have put the variable back.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    m_path = templ;
    ::setenv("TMPDIR", m_path.c_str(), 1);
  }
  ~CaseFolder() {
    // Tells a variable that was set, even to an empty string, from one that was missing, and
    // restores exactly that state.
    if (m_previous)
      ::setenv("TMPDIR", m_previous->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  // A copy would remove the folder and restore TMPDIR a second time, so copying is ruled out.
  CaseFolder(const CaseFolder&) = delete;
  CaseFolder& operator=(const CaseFolder&) = delete;
  // The names of what the folder holds, in order.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_path)) names.push_back(entry.path().filename());
    // A directory is iterated in no particular order; sorting makes the result comparable with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path m_path;
  std::optional<std::string> m_previous;
};

// Tries save paths that would lead out of the machine root by climbing, by naming a host path or
// through a link. In each case the log stays enabled but writes into the Windows folder, and the
// outside folder stays empty.
TEST(DebugLogSetup, ASavePathOutsideTheMachineFallsBackToTheWindowsFolder) {
  struct Row {
    const char* what;
    std::string savePath;  // "<outside>" stands for the outside folder's host path
    bool linkedFolder;     // C:\Linked is a link to the outside folder
  };
  const Row rows[] = {
      {"a relative path climbing out", "..\\..\\..\\x", false},
      {"a host path", "<outside>", false},
      {"a host path below an outside folder", "<outside>/logs", false},
      {"a drive path climbing above its drive", "C:\\..\\..\\x", false},
      {"a folder of the machine that links outside", "C:\\Linked", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Has to come before the root, which is created in the folder TMPDIR names. Destruction runs
    // the other way round, so the root and the outside folder are gone before this one is removed.
    const CaseFolder folder;
    testsupport::TempMachineRoot root;
    OutsideFolder outside(root);
    std::string savePath = row.savePath;
    // The outside folder's path is known only at run time, so the marker, nine characters long, is
    // replaced here. Whatever follows it, such as /logs, is kept.
    if (savePath.rfind("<outside>", 0) == 0) savePath.replace(0, 9, outside.path().string());
    if (row.linkedFolder) std::filesystem::create_directory_symlink(outside.path(), HostPath("C:\\Linked"));
    SetRegistryLevel(4);
    SetRegistrySavePath(savePath);
    CDebugLog log(MachineLibraryPath());
    EXPECT_STREQ(log.SaveFolder(), "C:\\Windows\\");
    EXPECT_EQ(log.Level(), 4u);
    EXPECT_TRUE(std::filesystem::exists(HostPath("C:\\Windows\\FL5180Dbg.txt")));
    EXPECT_TRUE(std::filesystem::is_empty(outside.path())) << "the log reached outside the machine";
    // Beside the root only the outside folder: nothing made by climbing out of the machine.
    const std::vector<std::string> beside = {root.path().filename(), outside.path().filename()};
    // Works because the entries are sorted: the outside folder's name is the root's name plus a
    // suffix and so comes second.
    EXPECT_EQ(folder.entries(), beside);
  }
}

// Leaves starting the log to the individual tests, since many of them first prepare the registry,
// links or limits that the log meets when it starts.
class DebugLog : public LogTest {};

// Files another program keeps, named in the save folder by a link, are never written.
TEST_F(DebugLog, ALinkInTheSaveFolderIsNeverFollowed) {
  OutsideFolder outside(root);
  const std::filesystem::path folder = HostPath("C:\\Windows");
  std::filesystem::create_directories(folder);
  struct Row {
    const char* name;
    bool hardLink;
  };
  // Covers the log file and a dump behind symbolic links, and a dump that is a hard link. A hard
  // link opens like an ordinary file, so refusing symbolic links alone would not pass the last
  // row.
  const Row rows[] = {{"FL5180Dbg.txt", false}, {"ImageToAP0.raw", false}, {"WhiteShading.raw", true}};
  for (const Row& row : rows) {
    const std::filesystem::path victim = outside.path() / row.name;
    { std::ofstream(victim) << "keep me"; }
    if (row.hardLink)
      std::filesystem::create_hard_link(victim, folder / row.name);
    else
      std::filesystem::create_symlink(victim, folder / row.name);
  }
  // Started after the links are in place, so the banner is already a first attempt to write
  // through one of them.
  StartLog(9);
  DebugPrint(log.get(), 1, "a line");
  for (const Row& row : rows) {
    // Both ways into a dump are tried: starting the file, which would empty the victim, and
    // appending, which would add to it.
    DebugSaveFile(log.get(), 9, row.name);
    DebugSaveFileBin(log.get(), 9, row.name, "scan data", 9);
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ReadFile(outside.path() / row.name), "keep me");
  }
}

// The log and the dumps (a fax phone book among them) are readable by their owner only,
// also a dump that an older run left readable by every account.
TEST_F(DebugLog, TheLogAndTheDumpsAreOwnerOnly) {
  const std::filesystem::path folder = HostPath("C:\\Windows");
  std::filesystem::create_directories(folder);
  { std::ofstream(folder / "WhiteShading.raw") << "old"; }
  // Set explicitly, because the mode a new file gets depends on the umask of the test run.
  std::filesystem::permissions(folder / "WhiteShading.raw", std::filesystem::perms(0644));
  StartLog(8);
  DebugPrint(log.get(), 1, "a line");
  DebugSaveFile(log.get(), 8, "ReadPhoneBook.epf");
  DebugSaveFileBin(log.get(), 8, "ReadPhoneBook.epf", "555-0100", 8);
  DebugSaveFileBin(log.get(), 8, "WhiteShading.raw", "new", 3);
  for (const char* name : {"FL5180Dbg.txt", "ReadPhoneBook.epf", "WhiteShading.raw"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat((folder / name).c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits along with set-user-ID,
    // set-group-ID and sticky, so those must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(ReadFile(folder / "ReadPhoneBook.epf"), "555-0100");
  // The old dump was narrowed to its owner and then appended to; its earlier content is kept.
  EXPECT_EQ(ReadFile(folder / "WhiteShading.raw"), "oldnew");
}

TEST_F(DebugLog, ADumpNameIsAFileOfTheSaveFolderOnly) {
  StartLog(8);
  const std::filesystem::path folder = HostPath("C:\\Windows");
  // One name for each way to leave the folder: a parent step with a backslash, a subfolder with a
  // slash, and a drive prefix.
  for (const char* name : {"..\\escaped.raw", "sub/escaped.raw", "C:escaped.raw"}) {
    SCOPED_TRACE(name);
    DebugSaveFile(log.get(), 8, name);
    DebugSaveFileBin(log.get(), 8, name, "x", 1);
  }
  EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "escaped.raw"));
  EXPECT_FALSE(std::filesystem::exists(folder / "sub"));
}

TEST_F(DebugLog, TheLogStopsGrowingAtItsCap) {
  DebugLogLimits limits;
  limits.logBytes = 4096;
  StartLog(1, PerformanceCounter::Machine(), limits);
  // The text alone is about 39 bytes a line, and the stamp and line end bring a hundred lines well
  // past 4096.
  for (int i = 0; i < 100; ++i) DebugPrint(log.get(), 1, "line %d of a log that would pass its cap", i);
  const auto size = std::filesystem::file_size(HostPath(log->LogPath()));
  EXPECT_LE(size, 4096u);
  // A line is at most 512 bytes, so a log that stops when the next line doesn't fit ends less than
  // 512 bytes below its cap. This also shows that the log did fill up.
  EXPECT_GT(size, 4096u - 512u);
}

// The dumps of a process stop at their budget, with one line that says so.
TEST_F(DebugLog, TheDumpsOfAProcessStopAtTheirBudget) {
  DebugLogLimits limits;
  // Two blocks of 400 fit, making 800. A third would reach 1200, so it is dropped whole and not
  // cut to the 200 bytes left.
  limits.dumpBytes = 1000;
  StartLog(8, PerformanceCounter::Machine(), limits);
  const std::string block(400, 'd');
  for (const char* name : {"first.raw", "second.raw", "third.raw"}) {
    DebugSaveFile(log.get(), 8, name);
    DebugSaveFileBin(log.get(), 8, name, block.data(), static_cast<DWORD>(block.size()));
    DebugSaveFileBin(log.get(), 8, name, block.data(), static_cast<DWORD>(block.size()));
  }
  const std::filesystem::path folder = HostPath(log->SaveFolder());
  EXPECT_EQ(std::filesystem::file_size(folder / "first.raw"), 800u);
  // The budget is shared by the files. The second dump is still started, hence an empty file, but
  // its blocks are refused.
  EXPECT_EQ(std::filesystem::file_size(folder / "second.raw"), 0u);
  EXPECT_EQ(std::filesystem::file_size(folder / "third.raw"), 0u);
  std::size_t told = 0;
  for (const std::string& line : Texts())
    told += line.find("DebugSaveFileBin. the dumps have taken") != std::string::npos;
  // Four blocks are refused, yet the log mentions it once.
  EXPECT_EQ(told, 1u);
}

TEST_F(DebugLog, StartBannerNamesTheDayTheProgramAndTheCounter) {
  StartLog(1);
  const std::vector<LogLine> lines = ReadLog(log->LogPath());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].text, "");  // an empty line of its own
  EXPECT_EQ(lines[1].text, std::string(73, '*'));
  EXPECT_TRUE(std::regex_match(
      lines[2].text, std::regex(R"(\*{12}  Start debug :   \d{4}/\d\d/\d\d \((Sun|Mon|Tue|Wed|Thu|Fri|Sat)\) - )"
                                R"(\d\d:\d\d:\d\d  \*{14})")))
      << lines[2].text;
  // The process number is written in decimal, the thread number in hexadecimal.
  EXPECT_EQ(lines[3].text, plat::format("Application: %s (PID = %d, TID = %x)", plat::mainExecutablePath().string(),
                                        plat::currentProcessId(), plat::currentThreadId()));
  EXPECT_EQ(lines[4].text, "Freq = 10000000");
  for (const LogLine& line : lines) {
    EXPECT_EQ(line.pid, plat::currentProcessId());
    EXPECT_EQ(line.tid, plat::currentThreadId());
  }
  const std::string raw = ReadFile(HostPath(log->LogPath()));
  // Checks the raw bytes, which the parsed lines don't show: the first stamp has no text after it,
  // and an unstamped blank line follows before the next stamp begins.
  EXPECT_TRUE(std::regex_search(raw, std::regex(R"(^\d+ \(\d+\.\d{4}s\)\t\d+\.[0-9a-f]+, \t\r\n\r\n\d)"))) << raw;
}

TEST_F(DebugLog, EachLineShowsItsCounterAndTheIntervalSinceTheLineBefore) {
  // Every reading moves the counter by 7 ticks of a 4-tick second: 1.75 s.
  StartLog(2, SteppingCounter(1000, 7, 4));
  DebugPrint(log.get(), 2, "first %s", "line");
  // %I64d is the Windows spelling for a 64-bit integer, and the value is too large for 32 bits, so
  // a shortened argument would show.
  DebugPrint(log.get(), 2, "second line %I64d", 1234567890123LL);
  const std::vector<LogLine> lines = ReadLog(log->LogPath());
  // Five lines of the banner and the two printed above.
  ASSERT_EQ(lines.size(), 7u);
  // The banner's lines read the counter before the frequency is known: no interval. The
  // set-up reads the counter once more after "Freq" (1035), so the first line after the
  // banner shows the time since then.
  const long long counters[] = {1000, 1007, 1014, 1021, 1028, 1042, 1049};
  // The frequency is known by the time the "Freq" line is stamped, so its interval is real: (1028
  // - 1021) / 4 = 1.75 s.
  const char* intervals[] = {"0.0000", "0.0000", "0.0000", "0.0000", "1.7500", "1.7500", "1.7500"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].counter, counters[i]);
    EXPECT_EQ(lines[i].interval, intervals[i]);
  }
  EXPECT_EQ(lines[4].text, "Freq = 4");
  EXPECT_EQ(lines[5].text, "first line");
  EXPECT_EQ(lines[6].text, "second line 1234567890123");
}

TEST_F(DebugLog, WithoutACounterTheIntervalIsZero) {
  // Both the counter and the frequency report failure. Lines are still written, stamped with 0,
  // and the banner leaves out its "Freq" line.
  StartLog(1, PerformanceCounter{[](LONGLONG*) { return false; }, [](LONGLONG*) { return false; }});
  DebugPrint(log.get(), 1, "a line");
  const std::vector<LogLine> lines = ReadLog(log->LogPath());
  ASSERT_EQ(lines.size(), 5u);  // the banner has no "Freq" line
  for (const LogLine& line : lines) {
    EXPECT_EQ(line.counter, 0);
    EXPECT_EQ(line.interval, "0.0000");
  }
  EXPECT_EQ(lines.back().text, "a line");
}

TEST_F(DebugLog, LevelFilterComparesUnsigned) {
  StartLog(5);
  struct Row {
    DWORD level;
    bool written;
  };
  // The last row would be -1 in a signed comparison and pass the filter at level 5; compared
  // unsigned it is the largest level and is dropped.
  const Row rows[] = {{0, true}, {1, true}, {5, true}, {6, false}, {16, false}, {0xFFFFFFFFu, false}};
  for (const Row& row : rows) DebugPrint(log.get(), row.level, "message at level %u", row.level);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.level);
    EXPECT_EQ(Logged(plat::format("message at level %u", row.level)), row.written);
  }
  DebugPrint(nullptr, 0, "no log: nothing happens");
}

TEST_F(DebugLog, ALineLongerThan512BytesIsDroppedWhole) {
  // A counter that stands still gives every line the same stamp.
  StartLog(1, SteppingCounter(42, 0, 10));
  // Rebuilds the stamp to learn its length, which varies with the digits of the process and thread
  // numbers. This relies on the counter standing at 42.
  const std::string prefix = plat::format("42 (0.0000s)\t%d.%x, \t", plat::currentProcessId(), plat::currentThreadId());
  struct Row {
    std::size_t total;  // the whole line with its stamp and "\r\n"
    bool written;
  };
  const Row rows[] = {{100, true}, {511, true}, {512, true}, {513, false}, {5000, false}};
  for (const Row& row : rows) {
    const std::string marker = plat::format("%u:", static_cast<unsigned>(row.total));
    // Pads the text until stamp, marker, filler and the two bytes of the line end add up to the
    // wanted total. The marker is the total itself, by which the line is found again.
    DebugPrint(log.get(), 1, "%s%s", marker, std::string(row.total - prefix.size() - marker.size() - 2, 'x'));
  }
  const std::string raw = ReadFile(HostPath(log->LogPath()));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.total);
    // The tab ends the stamp, so the marker is matched at the start of a line's text and nowhere
    // else.
    const std::string marker = plat::format("\t%u:", static_cast<unsigned>(row.total));
    const std::size_t at = raw.find(marker);
    EXPECT_EQ(at != std::string::npos, row.written);
    if (at == std::string::npos) continue;
    // Steps back to the end of the line before, and past its two bytes, to reach the start of this
    // line with its stamp.
    const std::size_t begin = raw.rfind("\r\n", at) + 2;
    EXPECT_EQ(raw.find("\r\n", at) + 2 - begin, row.total);
  }
  // Nothing of a dropped line reached the file.
  EXPECT_EQ(raw.find(std::string(600, 'x')), std::string::npos);
}

TEST_F(DebugLog, ALineThatCannotBeWrittenIsLostAndTheNextOneTriesAgain) {
  // A folder of the log's own, so it can be deleted and made again without touching the Windows
  // folder.
  SetRegistrySavePath("C:\\DebugLogs");
  StartLog(1);
  // Takes the banner away with the folder, which is why "found" is the sole line at the end. A log
  // that held on to its deleted file would lose that line as well.
  std::filesystem::remove_all(HostPath("C:\\DebugLogs"));
  DebugPrint(log.get(), 1, "lost");
  ASSERT_TRUE(plat::makeFolders(HostPath("C:\\DebugLogs")));
  DebugPrint(log.get(), 1, "found");
  EXPECT_EQ(Texts(), std::vector<std::string>{"found"});
}

TEST_F(DebugLog, DumpFilesAreStartedAndAppendedWhenTheLevelAllows) {
  StartLog(8);
  // A row may start the file, append to it or do both, in that order, and the content is then
  // compared with what the rows so far should have left.
  struct Row {
    const char* what;
    DWORD level;
    bool start;
    std::string data;
    std::string content;  // what the file holds afterwards; empty: no file
    bool exists;
  };
  // The rows run in order on one file.
  const Row rows[] = {
      {"appended to a missing file", 8, false, "abc", "abc", true},
      {"appended again", 8, false, "de", "abcde", true},
      {"a level above the log's changes nothing", 9, true, "zz", "abcde", true},
      {"started empty", 8, true, "", "", true},
      {"appended to the started file", 0, false, "123", "123", true},
  };
  const std::filesystem::path file = HostPath(std::string(log->SaveFolder()) + "WhiteShading.raw");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.start) DebugSaveFile(log.get(), row.level, "WhiteShading.raw");
    // Rows without data skip the append, so the file is seen just as starting it left it.
    if (!row.data.empty())
      DebugSaveFileBin(log.get(), row.level, "WhiteShading.raw", row.data.data(), static_cast<DWORD>(row.data.size()));
    EXPECT_EQ(std::filesystem::exists(file), row.exists);
    EXPECT_EQ(ReadFile(file), row.content);
  }
}

TEST_F(DebugLog, ADumpPathIsAtMost259Characters) {
  StartLog(8);
  const std::string folder = log->SaveFolder();  // "C:\\Windows\\"
  for (const std::size_t total : {259, 260}) {
    SCOPED_TRACE(total);
    // The folder takes 11 characters, leaving names of 248 and 249. Both stay under the 255 bytes
    // Linux allows for a name, so the refusal at 260 comes from the path limit and not from the
    // host.
    const std::string name(total - folder.size(), 'n');
    DebugSaveFile(log.get(), 8, name.c_str());
    EXPECT_EQ(std::filesystem::exists(HostPath(folder + name)), total == 259);
  }
}

TEST_F(DebugLog, ADumpOfFourGiBOrMoreIsWrittenFromItsStart) {
  StartLog(8);
  const std::filesystem::path file = HostPath(std::string(log->SaveFolder()) + "ImageToAP1.raw");
  struct Row {
    long long size;
    long long writtenAt;
  };
  // At 4294967295 bytes, the largest size 32 bits can hold, the data is appended at the end. One
  // byte more and it is written at offset 0.
  const Row rows[] = {{(1LL << 32) - 1, (1LL << 32) - 1}, {1LL << 32, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    {
      // Truncated first, so that the second row doesn't find the data of the first. The inner
      // block closes the descriptor before the dump is written.
      plat::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
      ASSERT_GE(fd.get(), 0);
      ASSERT_EQ(::ftruncate(fd.get(), row.size), 0);  // sparse
    }
    DebugSaveFileBin(log.get(), 8, "ImageToAP1.raw", "DATA", 4);
    plat::UniqueFd fd(::open(file.c_str(), O_RDONLY));
    char got[4] = {};
    // Reads at the expected offset directly, without going through four gigabytes of zeros.
    ASSERT_EQ(::pread(fd.get(), got, 4, row.writtenAt), 4);
    EXPECT_EQ(std::string(got, 4), "DATA");
  }
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace devcoretest
