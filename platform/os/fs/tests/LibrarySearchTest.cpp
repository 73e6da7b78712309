/*
 * Tests how a library name becomes a host file and then a loaded module. Each test works in a
 * temporary machine root, places copies of one small test module or a broken file in it, and
 * compares the path findLibrary gives with the expected one. Loading is proved by calling the
 * module's export, which answers 42. Failures are judged by the last error that loadLibrary
 * leaves.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/LibrarySearch.h"
#include "testsupport/MachineRoot.h"

namespace {

// The folder a process of this bitness reaches when it names System32.
#if defined(__i386__)
#define SYSTEM_FOLDER "SysWOW64"
#else
// A macro rather than a constant, so that it joins the string literals around it into one path.
#define SYSTEM_FOLDER "System32"
#endif

namespace fsys = std::filesystem;
using plat::fs::findLibrary;
using plat::fs::loadLibrary;

// Returns -1 when the export is missing, which cannot be mistaken for the module's 42.
int callAnswer(const plat::Module& lib) {
  auto fn = lib.symbolAs<int (*)()>("PlatFsTestAnswer");
  return fn ? fn() : -1;
}

// Sets PATH for one test and puts the old value back.
class ScopedPath {
 public:
  // The environment belongs to the whole process, so the object has to live until the test's last
  // lookup.
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) m_old = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", m_old.c_str(), 1); }

 private:
  std::string m_old;
};

TEST(LibrarySearch, FindsBesideTheProgramWithoutRegardToCase) {
  testsupport::TempMachineRoot root;
  const fsys::path built = TEST_MODULE_PATH;
  EXPECT_EQ(findLibrary(u"platfstestmodule.DLL"), built);
  EXPECT_EQ(findLibrary(u"PLATFSTESTMODULE"), built);  // ".dll" added to a name without extension
  auto lib = loadLibrary(u"PlatFsTestModule.dll");
  ASSERT_TRUE(lib);
  EXPECT_EQ(callAnswer(lib), 42);
}

// The copies differ in letter case from the names asked for, so each hit on a bare name also shows
// that case is ignored.
TEST(LibrarySearch, SearchesSystemFolderThenPath) {
  testsupport::TempMachineRoot root;
  fsys::create_directories(root.path() / "drive_c/Windows/" SYSTEM_FOLDER);
  fsys::create_directories(root.path() / "drive_c/Program Files/Common Files/Merrowind");
  fsys::create_directories(root.path() / "hostdir");
  fsys::copy_file(TEST_MODULE_PATH, root.path() / "drive_c/Windows/" SYSTEM_FOLDER "/SYSTESTMOD.DLL");
  fsys::copy_file(TEST_MODULE_PATH, root.path() / "drive_c/Program Files/Common Files/Merrowind/PathOnly.dll");
  fsys::copy_file(TEST_MODULE_PATH, root.path() / "hostdir/HostOnly.dll");
  // Both in the system folder and on PATH: the system folder comes first.
  fsys::copy_file(TEST_MODULE_PATH, root.path() / "hostdir/systestmod.dll");
  // PATH here mixes both styles: a Windows folder ended by a semicolon, then host folders parted
  // by a colon. The colon after the drive letter must not split the entry, and the folder that
  // does not exist must not stop the search before hostdir.
  ScopedPath path("C:\\Program Files\\Common Files\\Merrowind\\;/nonexistent:" + (root.path() / "hostdir").string());

  struct Case {
    std::u16string name;
    fsys::path expect;
  } cases[] = {
      {u"systestmod.dll", root.path() / "drive_c/Windows/" SYSTEM_FOLDER "/SYSTESTMOD.DLL"},
      {u"PATHONLY.dll", root.path() / "drive_c/Program Files/Common Files/Merrowind/PathOnly.dll"},
      {u"hostonly.dll", root.path() / "hostdir/HostOnly.dll"},
      {u"C:\\windows\\system32\\SysTestMod.dll", root.path() / "drive_c/Windows/" SYSTEM_FOLDER "/SYSTESTMOD.DLL"},
      {plat::toUtf16((root.path() / "hostdir/HostOnly.dll").string()), root.path() / "hostdir/HostOnly.dll"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(findLibrary(k.name), k.expect) << plat::toUtf8(k.name);
    auto lib = loadLibrary(k.name);
    EXPECT_EQ(callAnswer(lib), 42) << plat::toUtf8(k.name);
  }
}

TEST(LibrarySearch, FailuresSetTheLastError) {
  testsupport::TempMachineRoot root;
  fsys::create_directories(root.path() / "drive_c/Windows/" SYSTEM_FOLDER);
  // The search finds this file, and only the load fails, hence BadExeFormat where the other cases
  // give ModNotFound. The temporary stream closes at the end of the statement, so the text is on
  // disk before the load.
  std::ofstream(root.path() / "drive_c/Windows/" SYSTEM_FOLDER "/Broken.dll") << "not a module";
  struct Case {
    const char16_t* name;
    DWORD error;
  } cases[] = {
      {u"NoSuchModule.dll", win_error::ModNotFound},
      {u"", win_error::ModNotFound},
      {u"C:\\nowhere\\x.dll", win_error::ModNotFound},
      {u"C:\\..\\x.dll", win_error::ModNotFound},
      {u".", win_error::ModNotFound},
      {u"broken.dll", win_error::BadExeFormat},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that an error left by the previous one cannot pass for this one's.
    plat::setLastError(0);
    auto lib = loadLibrary(c.name);
    EXPECT_FALSE(lib) << plat::toUtf8(c.name);
    EXPECT_EQ(plat::lastError(), c.error) << plat::toUtf8(c.name);
  }
}

}  // namespace
