// Utilities: folders, search path, string helpers and the message-pumping wait.
#include <sys/stat.h>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/Utilities.h"
#include "platform/os/base/Env.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/kernelobjects/MessageQueue.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RecordingSink.h"

namespace fs = std::filesystem;

namespace {

// ReplaceChar works in place and returns how many characters it changed. The path holds five
// ampersands, so the answer is 5, and the underscores already there are not counted. ToUpperCopy
// leaves the accented letter as it is while raising the z after it.
TEST(UtilitiesTest, ReplaceCharCountsAndToUpperCopyTouchesOnlyAsciiLetters) {
  std::u16string path = u"\\\\?\\usb#vid_3e8b&pid_5a17&mi_00#7&abc&0&0000#{6bdd1fc6}";
  EXPECT_EQ(ReplaceChar(path, u'&', u'_'), 5);
  EXPECT_EQ(path, u"\\\\?\\usb#vid_3e8b_pid_5a17_mi_00#7_abc_0_0000#{6bdd1fc6}");
  EXPECT_EQ(ReplaceChar(path, u'%', u'_'), 0);
  EXPECT_EQ(ToUpperCopy(u"usb#vid_3e8b&pid\\{6bdd}0-9 \u00e9z"), u"USB#VID_3E8B&PID\\{6BDD}0-9 \u00e9Z");
  EXPECT_EQ(FormatStringC(u"%.3f|%d", 2.5, -1), u"2.500|-1");
  // A null format gives an empty string.
  EXPECT_EQ(FormatStringC(nullptr), u"");
}

class FolderTest : public ::testing::Test {
 protected:
  testsupport::TempMachineRoot root;
};

TEST_F(FolderTest, ProgramDataFolderTrimsOneBackslashAtEachEndOfTheSubfolder) {
  // The four spellings cover no outer backslash, both, only the trailing one and only the leading
  // one. All must give the same folder, with exactly one backslash at its end.
  const char16_t* subfolders[] = {u"Diagnostics\\LOGDATA", u"\\Diagnostics\\LOGDATA\\", u"Diagnostics\\LOGDATA\\",
                                  u"\\Diagnostics\\LOGDATA"};
  for (const char16_t* sub : subfolders) {
    std::u16string out;
    // The last error starts at 5, so the 0 read after the call shows that success clears it
    // instead of leaving the old value.
    plat::setLastError(5);
    ASSERT_TRUE(GetProgramDataFolder(u"Merrowind", sub, out, false, false));
    EXPECT_EQ(out, u"C:\\ProgramData\\Merrowind\\Diagnostics\\LOGDATA\\");
    EXPECT_EQ(plat::lastError(), 0u);
  }
  // This must stay ahead of the call with both flags true, which does make the folder.
  EXPECT_FALSE(fs::exists(root.path() / "drive_c/ProgramData/Merrowind")) << "create false looks at nothing";
  std::u16string out;
  ASSERT_TRUE(GetProgramDataFolder(u"Merrowind", u"Diagnostics\\LOGDATA", out, true, true));
  EXPECT_TRUE(fs::is_directory(root.path() / "drive_c/ProgramData/Merrowind/Diagnostics/LOGDATA"));
}

TEST_F(FolderTest, CreateDirectoryTreeCreatesEachMissingLevelUpToTheLastBackslash) {
  // Without a closing backslash the last part counts as a file name, so C is made and "ignored" is
  // not.
  EXPECT_TRUE(CreateDirectoryTree(u"C:\\ProgramData\\A\\B\\C\\ignored", false));
  EXPECT_TRUE(fs::is_directory(root.path() / "drive_c/ProgramData/A/B/C"));
  EXPECT_FALSE(fs::exists(root.path() / "drive_c/ProgramData/A/B/C/ignored"));
  EXPECT_TRUE(CreateDirectoryTree(u"C:\\ProgramData\\A\\B\\", true)) << "an existing folder";
  // A folder name of 256 characters is refused, and the check below makes sure nothing was left on
  // disk.
  EXPECT_FALSE(CreateDirectoryTree(u"C:\\" + std::u16string(256, u'x') + u"\\", false)) << "directory part too long";
  std::error_code ec;
  // The error_code overload is needed because looking up so long a name can itself be an error,
  // which the other overload would throw.
  EXPECT_FALSE(fs::exists(root.path() / ("drive_c/" + std::string(256, 'x')), ec));
}

// The folders are made below the machine's root, never the root: in a machine that is gone
// nothing is made (a program still running after its machine was removed does not make it
// again). A folder outside the machine is made whole, as before.
TEST_F(FolderTest, CreateDirectoryTreeNeverMakesARemovedMachineAgain) {
  // Neither folder exists yet. The difference is that "gone" is about to become the machine root
  // itself, while "outside" has an existing parent and lies beyond that root.
  const fs::path gone = root.path() / "gone";
  const fs::path outside = root.path() / "outside" / "a" / "b";
  ::setenv("FL5180_MACHINE_ROOT", gone.c_str(), 1);
  // Both answers are kept in variables so that the environment points back at the fixture's root
  // before anything is checked.
  const bool inMachine = CreateDirectoryTree(u"C:\\ProgramData\\Merrowind\\Logs\\", false);
  // This path is in the host's own form. Its closing slash marks "b" as a folder to be made, as a
  // closing backslash does in a Windows path.
  const bool outsideMade = CreateDirectoryTree(plat::toUtf16(outside.string()) + u"/", false);
  ::setenv("FL5180_MACHINE_ROOT", root.path().c_str(), 1);
  EXPECT_FALSE(inMachine);
  EXPECT_FALSE(fs::exists(gone)) << "made the removed machine's root again";
  EXPECT_TRUE(outsideMade);
  EXPECT_TRUE(fs::is_directory(outside));
}

// A folder created with the second argument true still carries no write permission for others. The
// explicit call answers true for a folder that exists, and false for a missing one or an empty
// path.
TEST_F(FolderTest, GrantUsersFullAccessNeverWidensPermissions) {
  ASSERT_TRUE(CreateDirectoryTree(u"C:\\ProgramData\\Merrowind\\G\\", true));
  struct stat st;
  ASSERT_EQ(::stat((root.path() / "drive_c/ProgramData/Merrowind/G").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
  EXPECT_TRUE(GrantUsersFullAccess(u"C:\\ProgramData\\Merrowind\\G"));
  EXPECT_FALSE(GrantUsersFullAccess(u"C:\\ProgramData\\Missing"));
  EXPECT_FALSE(GrantUsersFullAccess(u""));
}

// The first function only reports success, and its result is read back through
// CommonFilesMakerFolder. The x86 one writes to its argument and gives the same folder whatever
// the pointer size.
TEST_F(FolderTest, MakerFoldersUnderCommonFiles) {
  ASSERT_TRUE(GetCommonFilesMakerFolder());
  // A 32-bit process's common files folder is the 32-bit one.
  EXPECT_EQ(CommonFilesMakerFolder(), sizeof(void*) == 4 ? u"C:\\Program Files (x86)\\Common Files\\Merrowind\\"
                                                         : u"C:\\Program Files\\Common Files\\Merrowind\\");
  std::u16string x86;
  ASSERT_TRUE(GetCommonFilesX86MakerFolder(x86));
  EXPECT_EQ(x86, u"C:\\Program Files (x86)\\Common Files\\Merrowind\\");
}

// Saves and restores PATH and the guard variables a test sets.
class PathTest : public FolderTest {
 protected:
  // The environment belongs to the whole process, so PATH is read before a test can change it.
  void SetUp() override {
    m_path = plat::getEnv(u"PATH");
    m_guard = testsupport::uniqueFeature();
    // The unique name may hold dots and slashes, which become underscores so that it can serve as
    // a variable name.
    for (char16_t& c : m_guard)
      if (c == u'.' || c == u'/') c = u'_';
  }
  // Runs after a failed assertion too, so a changed PATH or a guard does not reach later tests. An
  // unset PATH is put back as unset, not as empty.
  void TearDown() override {
    if (m_path)
      plat::setEnv(u"PATH", *m_path);
    else
      plat::unsetEnv(u"PATH");
    plat::unsetEnv(m_guard);
  }
  // Has no value when PATH was not set at the start. The prepend test dereferences it and so needs
  // a PATH in the environment.
  std::optional<std::u16string> m_path;
  std::u16string m_guard;
};

// InitModulePaths finds the folder and prepends it in one call, where the tests below take the two
// steps themselves. The new PATH is the folder in host form, a colon and the old value.
TEST_F(PathTest, PrependsTheMakerFolderOnceAndSetsTheGuard) {
  ASSERT_TRUE(InitModulePaths(m_guard.c_str()));
  const std::u16string after = *plat::getEnv(u"PATH");
  const char* common = sizeof(void*) == 4 ? "drive_c/Program Files (x86)/Common Files/Merrowind"
                                          : "drive_c/Program Files/Common Files/Merrowind";
  const std::u16string folder = plat::toUtf16((root.path() / common).string());
  EXPECT_EQ(after, folder + u":" + *m_path);
  EXPECT_EQ(plat::getEnv(m_guard), std::optional<std::u16string>(u"true"));
  // The guard now exists, so this call succeeds without adding the folder a second time.
  ASSERT_TRUE(PrependToPath(m_guard.c_str()));
  EXPECT_EQ(*plat::getEnv(u"PATH"), after);
}

// What counts is that the guard exists, not what it says: even "no" makes the call succeed with
// PATH unchanged, and the value is not overwritten with "true".
TEST_F(PathTest, GuardWithAnyValueLeavesPathUntouched) {
  ASSERT_TRUE(GetCommonFilesMakerFolder());
  plat::setEnv(m_guard, u"no");
  EXPECT_TRUE(PrependToPath(m_guard.c_str()));
  EXPECT_EQ(plat::getEnv(u"PATH"), m_path);
  EXPECT_EQ(plat::getEnv(m_guard), std::optional<std::u16string>(u"no"));
}

// After a failure the guard must stay unset, since a guard that exists makes later calls report
// success without adding the folder.
TEST_F(PathTest, MissingOrEmptyPathFailsAndLeavesTheGuardUnset) {
  ASSERT_TRUE(GetCommonFilesMakerFolder());
  for (bool empty : {false, true}) {
    if (empty)
      plat::setEnv(u"PATH", u"");
    else
      plat::unsetEnv(u"PATH");
    EXPECT_FALSE(PrependToPath(m_guard.c_str()));
    EXPECT_FALSE(plat::getEnv(m_guard).has_value());
  }
  EXPECT_FALSE(PrependToPath(nullptr));
}

// The module's instance handle, handed over by its entry, is what the path functions answer
// from: nothing before it is given, the module's own file after.
TEST(ModuleInstanceTest, ThePathFunctionsAnswerTheFileOfTheModuleHandedOver) {
  // Holds only while nothing earlier in the process has set a handle, which is why the test puts
  // null back at its end.
  ASSERT_EQ(GetModuleInstance(), nullptr);
  EXPECT_EQ(GetModuleInstancePath(), u"");
  // The variable is static so that its address lies inside the program's own image. The address of
  // a local would be on the stack, which belongs to no module.
  static const char insideThisProgram = 0;
  SetModuleInstance(&insideThisProgram);
  EXPECT_EQ(GetModuleInstance(), &insideThisProgram);
  EXPECT_EQ(GetModuleInstancePath(), plat::fs::toWindowsPath(plat::mainExecutablePath().lexically_normal()));
  // A handle no loaded module holds has no file.
  static const char* const nowhere = reinterpret_cast<const char*>(std::uintptr_t{8});
  // The answer must turn empty again and not repeat the path found for the previous handle.
  SetModuleInstance(nowhere);
  EXPECT_EQ(GetModuleInstancePath(), u"");
  SetModuleInstance(nullptr);
}

// The second argument of create is the initial state. A timeout of 0 polls, 10 runs out on the
// unset event, and an empty handle reports failure instead of a timeout.
TEST(WaitWithMessagePumpTest, SignalledTimeoutAndPoll) {
  plat::Event set = plat::Event::create(true, true);
  plat::Event unset = plat::Event::create(true, false);
  EXPECT_EQ(WaitWithMessagePump(set, 0), plat::WaitObject0);
  EXPECT_EQ(WaitWithMessagePump(unset, 0), plat::WaitTimeoutCode);
  EXPECT_EQ(WaitWithMessagePump(unset, 10), plat::WaitTimeoutCode);
  EXPECT_EQ(WaitWithMessagePump(plat::WaitHandle(), 0), plat::WaitFailedCode);
}

// The event is set only from inside the second message, so the infinite wait can end only if the
// wait itself runs the queued messages.
TEST(WaitWithMessagePumpTest, DispatchesEveryQueuedMessageWhileWaiting) {
  plat::ensureMessageQueue();
  plat::Event done = plat::Event::create(true, false);
  std::atomic<int> ran{0};
  const DWORD self = plat::currentThreadId();
  ASSERT_TRUE(plat::postThreadMessage(self, plat::msg::User, 0, 0, [&] { ran.fetch_add(1); }));
  ASSERT_TRUE(plat::postThreadMessage(self, plat::msg::User, 0, 0, [&] {
    ran.fetch_add(1);
    done.set();
  }));
  EXPECT_EQ(WaitWithMessagePump(done, plat::Infinite), plat::WaitObject0);
  EXPECT_EQ(ran.load(), 2);

  // A message from another thread during an infinite wait, then the signal.
  plat::Event later = plat::Event::create(false, false);
  // The message is posted before the signal, but the wait may see the signal first and return with
  // the message still queued.
  std::thread other([&] {
    plat::postThreadMessage(self, plat::msg::User, 0, 0, [&] { ran.fetch_add(1); });
    later.set();
  });
  EXPECT_EQ(WaitWithMessagePump(later, plat::Infinite), plat::WaitObject0);
  other.join();
  // Whatever the wait left in the queue is run here, after the join, so the count is 3 whichever
  // way the race went.
  plat::Message m;
  while (plat::peekMessage(m)) plat::dispatchMessage(m);
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
