// Started programs: their exit codes, the handle's wait before and after the end, the
// checks made before a start, the command line as the program's argv, the working folder,
// the descriptors and environment a program gets, and the end of a program whose handle
// was closed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/kernelobjects/ChildProcess.h"
#include "platform/os/kernelobjects/MessageQueue.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "testsupport/MachineRoot.h"

namespace {

using plat::ChildProcess;
using plat::WaitStatus;

namespace fsys = std::filesystem;

std::u16string u16(const std::string& s) { return plat::toUtf16(s); }
// The quotes keep a path with spaces in one argument; a quote inside the path itself is not
// escaped.
std::u16string quoted(const fsys::path& p) { return u"\"" + u16(p.string()) + u"\""; }

// Every test gets a machine root of its own and leaves no program behind. A handle given out by
// start(), or first seen by endOf(), is also copied into `started`, which TearDown() goes through
// at the end. run() and report() build on these two, so a test that fails halfway still has its
// programs ended.
class StartedPrograms : public ::testing::Test {
 protected:
  // This runs before the members are destroyed, so the machine root still exists while the
  // programs in it are ended.
  void TearDown() override {
    // A program a failed test left waiting is ended here rather than left behind.
    for (const ChildProcess& p : started) {
      DWORD code = 0;
      // The signal goes only to a program that still reads as running: once an ended process is
      // collected, the host may give its number to another one.
      if (plat::getExitCodeProcess(p, code) && code == plat::StillActive) ::kill(static_cast<pid_t>(p.id()), SIGKILL);
      // A killed program does not end at once, so this waits for it, within a bound, before the
      // root is removed. The result is not checked because an already ended program is fine too.
      plat::wait(p, testsupport::kLongWaitMs);
    }
  }

  // Starts the test program with the words after its name; the result of the start.
  DWORD start(const std::u16string& words, ChildProcess& process, std::u16string_view folder = {}, DWORD flags = 0) {
    // The first word of the command line becomes argv[0], so `words` starts at argv[1], where the
    // child program looks for its command.
    const DWORD e = plat::createProcess(u16(CHILD_PROGRAM), u"KernelTestChild.exe " + words, flags, folder, process);
    if (process) started.push_back(process);
    return e;
  }

  // Waits (bounded) for the end of a started program; its exit code.
  DWORD endOf(const ChildProcess& p) {
    // Tests that call plat::createProcess() directly have not listed their handle. It is added
    // before the wait, so TearDown() can still end the program if the wait runs out; sameObject()
    // keeps one already listed by start() from being added twice.
    if (p && std::none_of(started.begin(), started.end(), [&](const ChildProcess& s) { return s.sameObject(p); }))
      started.push_back(p);
    EXPECT_EQ(plat::wait(p, testsupport::kLongWaitMs).status, WaitStatus::Signalled);
    // Starting from StillActive keeps a failed query from looking like a program that ended with
    // 0.
    DWORD code = plat::StillActive;
    EXPECT_TRUE(plat::getExitCodeProcess(p, code));
    return code;
  }

  // Runs the program to its end; its exit code.
  DWORD run(const std::u16string& words, DWORD flags = 0) {
    ChildProcess p;
    // After a failed start the test goes on with an empty handle: endOf() then records its own
    // failures and gives back StillActive, which matches no expected exit code.
    EXPECT_EQ(start(words, p, {}, flags), 0u);
    return endOf(p);
  }

  // What a "report" run wrote: folder, machine root, then argv.
  std::vector<std::string> report(const std::u16string& commandLine, std::u16string_view folder = {}) {
    // The counter gives each report its own file, so a second run in the same test cannot read
    // what the first one wrote.
    const fsys::path file = root.path() / ("report" + std::to_string(reports++));
    ChildProcess p;
    // The file must be the last word, because the child writes to argv[argc - 1].
    EXPECT_EQ(plat::createProcess(u16(CHILD_PROGRAM), commandLine + u" " + quoted(file), 0, folder, p), 0u);
    EXPECT_EQ(endOf(p), 0u);
    std::ifstream in(file, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    std::string field;
    // Each zero byte ends one field, so an empty argument is kept as an empty field: the bytes
    // "a", 0, 0, "b", 0 give "a", "" and "b". Bytes after the last zero are dropped.
    for (char c : all) {
      if (c == '\0') {
        fields.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    return fields;
  }

  // Waits (bounded) until the file exists.
  static bool appears(const fsys::path& file) {
    // 6000 rounds of 5 ms bound the wait at roughly 30 seconds.
    for (int i = 0; i < 6000; ++i) {
      if (fsys::exists(file)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Declared before `started`, so it is destroyed after the handles.
  testsupport::TempMachineRoot root;
  std::vector<ChildProcess> started;
  int reports = 0;
};

TEST_F(StartedPrograms, ExitStatusesBecomeExitCodes) {
  // A host exit status carries only eight bits, so 255 is the largest value that can come through.
  for (DWORD status : {0u, 1u, 42u, 255u}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(run(u"exit " + u16(std::to_string(status))), status);
  }
}

TEST_F(StartedPrograms, StillActiveWhileRunningThenTheCodeAndTheHandleStaysSignalled) {
  // The file does not exist yet, so the child keeps polling for it and the test decides when the
  // program ends.
  const fsys::path release = root.path() / "release";
  ChildProcess p;
  ASSERT_EQ(start(u"wait-for " + quoted(release) + u" 7", p), 0u);
  EXPECT_NE(p.id(), 0u);
  DWORD code = 0;
  ASSERT_TRUE(plat::getExitCodeProcess(p, code));
  EXPECT_EQ(code, plat::StillActive);
  EXPECT_EQ(plat::wait(p, 0).status, WaitStatus::Timeout);
  EXPECT_EQ(plat::wait(p, 50).status, WaitStatus::Timeout) << "a time-out runs out while the program runs";
  ASSERT_TRUE(plat::getExitCodeProcess(p, code));
  EXPECT_EQ(code, plat::StillActive);

  // The temporary stream creates the file and closes it within this statement. The child looks
  // only for the file's existence, not for its content.
  std::ofstream(release) << "go";
  EXPECT_EQ(plat::wait(p, testsupport::kLongWaitMs).status, WaitStatus::Signalled);
  ASSERT_TRUE(plat::getExitCodeProcess(p, code));
  EXPECT_EQ(code, 7u);
  // The wait before this one did not use up the signal: unlike an auto-reset event, an ended
  // program satisfies every later wait, in the single, the several-object and the message form.
  EXPECT_EQ(plat::wait(p, 0).status, WaitStatus::Signalled) << "an ended program's handle answers at once";
  EXPECT_EQ(plat::waitAny({p}, 0).status, WaitStatus::Signalled);
  EXPECT_EQ(plat::msgWaitAny({p}, 0).status, WaitStatus::Signalled);
}

TEST_F(StartedPrograms, TheHandleTakesPartInWaitsOnSeveralObjectsAndMessages) {
  const fsys::path release = root.path() / "release";
  ChildProcess p;
  ASSERT_EQ(start(u"wait-for " + quoted(release) + u" 3", p), 0u);
  // This event is never set, so index 0 can never be the answer and the program has to be reported
  // as index 1.
  plat::Event never = plat::Event::create(true, false);

  // A message that comes while the program runs ends a message-pumping wait.
  plat::ensureMessageQueue();
  // The message is posted to this same thread before the wait begins, so the wait finds it there
  // and need not sleep.
  ASSERT_TRUE(plat::postThreadMessage(plat::currentThreadId(), plat::msg::User));
  const plat::WaitResult woken = plat::msgWaitAny({never, p}, testsupport::kLongWaitMs);
  EXPECT_EQ(woken.status, WaitStatus::Message);
  // A message is reported as the index just past the objects: two handles take 0 and 1, so the
  // message is 2.
  EXPECT_EQ(woken.index, 2u);
  plat::Message m;
  // With the message fetched, the next wait finds neither a message nor an ended program and runs
  // out after 20 ms.
  ASSERT_TRUE(plat::peekMessage(m));
  EXPECT_EQ(plat::msgWaitAny({never, p}, 20).status, WaitStatus::Timeout);

  std::ofstream(release) << "go";
  const plat::WaitResult ended = plat::waitAny({never, p}, testsupport::kLongWaitMs);
  EXPECT_EQ(ended.status, WaitStatus::Signalled);
  EXPECT_EQ(ended.index, 1u);
  const plat::WaitResult again = plat::msgWaitAny({never, p}, testsupport::kLongWaitMs);
  EXPECT_EQ(again.status, WaitStatus::Signalled);
  EXPECT_EQ(again.index, 1u);
}

TEST_F(StartedPrograms, AProgramEndedByASignalGetsTheCodeOfALikeEnd) {
  struct Case {
    const char* name;
    int signal;  // sent to the program; 0: it aborts by itself
    DWORD code;
  };
  const Case cases[] = {
      {"killed", SIGKILL, plat::kExitTerminated},
      {"terminated", SIGTERM, plat::kExitTerminated},
      {"aborted", 0, plat::kExitAbort},
  };
  // Both signals sent from outside map to one exit code, while the program's own abort() has
  // another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess p;
    if (c.signal) {
      // Nobody creates the file "never", so the child is still polling when the signal reaches it;
      // it would give up with 99 only after a minute.
      ASSERT_EQ(start(u"wait-for " + quoted(root.path() / "never") + u" 0", p), 0u);
      ASSERT_EQ(::kill(static_cast<pid_t>(p.id()), c.signal), 0);
    } else {
      ASSERT_EQ(start(u"abort", p), 0u);
    }
    EXPECT_EQ(endOf(p), c.code);
  }
}

TEST_F(StartedPrograms, ProgramsThatCannotStartAreRefusedWithTheirCodes) {
  const fsys::path drive = root.path() / "drive_c";
  fsys::create_directories(drive / "Tools");
  std::ofstream(drive / "Tools" / "notes.txt") << "text";
  // The first byte is the one an ELF file starts with, but the next is not "E", so the host does
  // not know the format.
  std::ofstream(drive / "Tools" / "garbage.exe") << std::string(64, '\x7f');
  // "MZ" opens every Windows program; with 62 zero bytes the file is 64 bytes long.
  std::ofstream(drive / "Tools" / "windows.exe") << "MZ" << std::string(62, '\0');
  std::ofstream(drive / "Tools" / "empty.exe");
  // These three get the execute bit so that they are refused for their format and not, as
  // notes.txt is, for their permissions.
  for (const char* name : {"garbage.exe", "windows.exe", "empty.exe"})
    fsys::permissions(drive / "Tools" / name, fsys::perms::owner_all);
  const std::u16string child = u16(CHILD_PROGRAM);
  struct Case {
    const char* name;
    std::u16string application;
    std::u16string commandLine;
    DWORD flags;
    std::u16string folder;
    DWORD error;
  };
  // Each row has one thing wrong. The later rows name the real child program, so the refusal must
  // come from the flag, the command line or the folder. The overlong line is two characters past
  // the limit: the "x " before the full kMaxCommandLineChars.
  const Case cases[] = {
      {"no such program", u"C:\\Tools\\Missing.exe", u"Missing.exe", 0, u"", win_error::FileNotFound},
      {"no such folder", u"C:\\Nowhere\\Missing.exe", u"Missing.exe", 0, u"", win_error::PathNotFound},
      {"a folder", u"C:\\Tools", u"Tools", 0, u"", win_error::AccessDenied},
      // A file without an execute bit, which even the superuser may not run.
      {"a file that is no program", u"C:\\Tools\\notes.txt", u"notes.txt", 0, u"", win_error::AccessDenied},
      {"a file of no format the host runs", u"C:\\Tools\\garbage.exe", u"garbage.exe", 0, u"", win_error::BadExeFormat},
      {"a Windows program", u"C:\\Tools\\windows.exe", u"windows.exe", 0, u"", win_error::BadExeFormat},
      {"an empty file", u"C:\\Tools\\empty.exe", u"empty.exe", 0, u"", win_error::BadExeFormat},
      {"nothing named", u"", u"", 0, u"", win_error::InvalidParameter},
      {"suspended", child, u"x exit 0", plat::CREATE_SUSPENDED, u"", win_error::InvalidParameter},
      {"a command line over the limit", child, u"x " + std::u16string(plat::kMaxCommandLineChars, u'a'), 0, u"",
       win_error::InvalidParameter},
      {"a missing working folder", child, u"x exit 0", 0, u"C:\\Nowhere", plat::process_error::Directory},
      {"a file as working folder", child, u"x exit 0", 0, u"C:\\Tools\\notes.txt", plat::process_error::Directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess p;
    // Clearing the last error makes sure that the code read below was set by this call and not by
    // the row before.
    plat::setLastError(0);
    EXPECT_EQ(plat::createProcess(c.application, c.commandLine, c.flags, c.folder, p), c.error);
    EXPECT_EQ(plat::lastError(), c.error);
    EXPECT_FALSE(p);
    EXPECT_EQ(p.id(), 0u);
  }
}

TEST_F(StartedPrograms, FlagsThatChangeNothingHereAreAccepted) {
  for (DWORD flags : {plat::CREATE_NO_WINDOW, plat::CREATE_NEW_CONSOLE | plat::CREATE_UNICODE_ENVIRONMENT,
                      plat::DETACHED_PROCESS | plat::NORMAL_PRIORITY_CLASS | plat::CREATE_DEFAULT_ERROR_MODE,
                      plat::CREATE_NEW_PROCESS_GROUP}) {
    SCOPED_TRACE(flags);
    // An exit code other than 0 shows that the child really ran and read its words with these
    // flags.
    EXPECT_EQ(run(u"exit 4", flags), 4u);
  }
}

TEST_F(StartedPrograms, TheCommandLineArrivesAsArgvByTheWindowsRules) {
  // Backslashes stand for themselves unless a quote follows them, so a\\b keeps both, while \"
  // inside quotes becomes a plain quote. The pair of quotes alone must arrive as an empty argument
  // instead of vanishing.
  const auto fields = report(
      u"\"C:\\Program Files\\Kernel Test.exe\" report \"two words\" a\\\\b \"q\\\"uote\" "
      u"\"\" Grüße \\\\?\\usb#vid_3e8b&pid_5a17#x");
  // Two fields come first, the folder and the machine root, then nine arguments: the eight written
  // above and the report file. This must hold before the iterators below step over the first two
  // and the last.
  ASSERT_EQ(fields.size(), 2u + 9u);
  const std::vector<std::string> argv(fields.begin() + 2, fields.end() - 1);  // the report file goes last
  EXPECT_EQ(argv, (std::vector<std::string>{"C:\\Program Files\\Kernel Test.exe", "report", "two words", "a\\\\b",
                                            "q\"uote", "", "Grüße", "\\\\?\\usb#vid_3e8b&pid_5a17#x"}));
  EXPECT_EQ(fields[1], root.path().string()) << "the program runs in the caller's machine root";
}

TEST_F(StartedPrograms, TheWorkingFolderIsTheOneGivenOrTheCallers) {
  fsys::create_directories(root.path() / "drive_c" / "Program Files" / "Work Folder");
  // The folder is asked for in another case than it was made in, so the lookup has to ignore case
  // as Windows does.
  const auto given = report(u"x report", u"c:\\program files\\WORK FOLDER");
  ASSERT_GE(given.size(), 1u);
  // The child reports its folder with symbolic links resolved, so the expected path is resolved as
  // well.
  EXPECT_EQ(fsys::path(given[0]), fsys::canonical(root.path() / "drive_c" / "Program Files" / "Work Folder"));
  const auto own = report(u"x report");
  ASSERT_GE(own.size(), 1u);
  EXPECT_EQ(fsys::path(own[0]), fsys::current_path());
}

TEST_F(StartedPrograms, AProgramIsFoundByItsWindowsPathOrTheCommandLinesFirstWord) {
  const fsys::path tools = root.path() / "drive_c" / "Tools";
  fsys::create_directories(tools);
  // The copy keeps the permissions of the original, including the execute bit that the start
  // needs.
  fsys::copy_file(CHILD_PROGRAM, tools / "Child.exe");
  ChildProcess p;
  ASSERT_EQ(plat::createProcess(u"c:\\TOOLS\\child.EXE", u"child.exe exit 5", 0, {}, p), 0u);
  EXPECT_EQ(endOf(p), 5u);
  ChildProcess q;
  // With no application given, the quoted first word names the program. It is also argv[0], so
  // "exit" is still argv[1].
  ASSERT_EQ(plat::createProcess({}, u"\"C:\\Tools\\Child.exe\" exit 6", 0, {}, q), 0u);
  EXPECT_EQ(endOf(q), 6u);
}

TEST_F(StartedPrograms, ShellProgramsRunByTheirHostPath) {
  ChildProcess p;
  // The quotes make "exit 9" one argument for -c; split in two, the shell would run a bare exit
  // and take 9 as its $0.
  ASSERT_EQ(plat::createProcess(u"/bin/sh", u"sh -c \"exit 9\"", 0, {}, p), 0u);
  EXPECT_EQ(endOf(p), 9u);
}

TEST_F(StartedPrograms, NoDescriptorOfTheCallerIsInherited) {
  const int fd = ::open((root.path() / "open-file").c_str(), O_CREAT | O_RDWR, 0600);  // no close-on-exec
  // Numbers 0 to 2 are the standard descriptors, which a started program does share, so the probe
  // needs a higher one.
  ASSERT_GT(fd, 2);
  EXPECT_EQ(run(u"fd-open " + u16(std::to_string(fd))), 0u);
  // This also proves the probe itself: it does answer 1 for a descriptor that is open.
  EXPECT_EQ(run(u"fd-open 2"), 1u) << "the standard descriptors are the caller's";
  ::close(fd);
}

TEST_F(StartedPrograms, ClosingTheHandleLeavesTheProgramRunningAndItsEndIsCollected) {
  const fsys::path release = root.path() / "release";
  ChildProcess p;
  ASSERT_EQ(start(u"wait-for " + quoted(release) + u" 0", p), 0u);
  // The number is noted now because the process is still looked up after all handles are closed.
  const pid_t pid = static_cast<pid_t>(p.id());
  ChildProcess copy = p;
  p.close();
  EXPECT_FALSE(p);
  DWORD code = 0;
  ASSERT_TRUE(plat::getExitCodeProcess(copy, code)) << "a copy is a handle of its own";
  EXPECT_EQ(code, plat::StillActive);
  copy.close();
  // start() put a third handle into this list. Only with it gone is the program without any handle
  // in the test, and from here on TearDown() can no longer end it.
  started.clear();
  // Signal 0 delivers nothing; it only asks whether the process exists.
  ASSERT_EQ(::kill(pid, 0), 0) << "the program still runs";

  std::ofstream(release) << "go";
  // The child writes the .seen file just before it returns, so the file shows that closing the
  // handles did not end it early.
  ASSERT_TRUE(appears(fsys::path(release.string() + ".seen"))) << "the program ran on to its end";
  // Once collected, the process is gone from the host's table (a zombie would stay there).
  bool gone = false;
  for (int i = 0; i < 6000 && !gone; ++i) {
    // The process table is only read here: calling waitpid() would collect the process itself and
    // hide a missing collection.
    gone = !fsys::exists("/proc/" + std::to_string(pid));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone) << "process " << pid << " was left as a zombie";
}

TEST_F(StartedPrograms, NoHandleIsAnInvalidHandle) {
  const ChildProcess none;
  // An arbitrary start value shows that the failed query leaves the caller's variable untouched.
  DWORD code = 12345;
  plat::setLastError(0);
  EXPECT_FALSE(plat::getExitCodeProcess(none, code));
  EXPECT_EQ(plat::lastError(), win_error::InvalidHandle);
  EXPECT_EQ(code, 12345u);
  EXPECT_EQ(plat::wait(none, 0).status, WaitStatus::Failed);
}

}  // namespace
