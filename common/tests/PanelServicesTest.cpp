// The version text of a file and the power-off switch.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/PanelServices.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/fs/ShellFolders.h"
#include "platform/os/registry/Key.h"
#include "testsupport/MachineRoot.h"

namespace fs = std::filesystem;
using namespace plat::registry;

namespace {

// Checks how the power-off switch is read from the registry and how a file's version text is found
// through the machine's version library. Both fixtures work in a temporary machine root. The
// version tests swap or remove the library in its system folder and write small files with a
// version block for the replacement to read. Where a step of the lookup fails, the expected text
// is "X, X, X, X".
class PowerOffTest : public ::testing::Test {
 protected:
  testsupport::TempMachineRoot root;
};

TEST_F(PowerOffTest, TrueOnlyForANonZeroValue) {
  EXPECT_FALSE(IsPowerOffDisabled()) << "no key";
  Key key;
  // The switch is read in the 64-bit view, whatever the reader's bitness.
  ASSERT_EQ(Key::create(Hive::LocalMachine, u"SOFTWARE\\Merrowind", KEY_ALL_ACCESS | KEY_WOW64_64KEY, key),
            win_error::Success);
  EXPECT_FALSE(IsPowerOffDisabled()) << "no value";
  // 0x100 has a zero low byte, so reading only one byte of the value would wrongly give false.
  // 0xFFFFFFFF would be negative as a signed number.
  const struct {
    DWORD value;
    bool expected;
  } cases[] = {{0, false}, {1, true}, {0x100, true}, {0xFFFFFFFFu, true}};
  for (const auto& c : cases) {
    ASSERT_EQ(key.setDword(u"disablepoweroff", c.value), win_error::Success);
    EXPECT_EQ(IsPowerOffDisabled(), c.expected) << c.value;
  }
}

class FileVersionTest : public ::testing::Test {
 protected:
  testsupport::TempMachineRoot root;

  // Returns void because the ASSERT macros need it. A failure in here leaves only this helper, and
  // the calling test goes on.
  void installLibrary(const char* modulePath) {
    std::u16string system;
    ASSERT_EQ(plat::fs::shellFolderPath(plat::fs::ShellFolder::System, system), win_error::Success);
    const auto target = plat::fs::toHostPath(system) / "Version.dll";
    // Removed first because copy_file reports an error when the target already exists.
    fs::remove(target);  // the machine's own version library
    fs::copy_file(modulePath, target);
  }
  // A version block for the test double of the version library.
  std::u16string writeBlock(const char* name, bool translation, std::uint16_t language, std::uint16_t codePage,
                            std::initializer_list<std::pair<std::u16string, std::u16string>> strings) {
    const fs::path p = root.path() / name;
    std::ofstream out(p, std::ios::binary);
    out.write("FAKEVER1", 8);
    // Three 16-bit values follow the eight-byte tag: whether a translation exists, its language
    // and its code page.
    const std::uint16_t head[3] = {static_cast<std::uint16_t>(translation ? 1 : 0), language, codePage};
    out.write(reinterpret_cast<const char*>(head), sizeof head);
    for (const auto& [k, v] : strings) {
      // The + 1 includes the terminating zero that c_str() guarantees. Each unit takes two bytes.
      out.write(reinterpret_cast<const char*>(k.c_str()), 2 * (k.size() + 1));
      out.write(reinterpret_cast<const char*>(v.c_str()), 2 * (v.size() + 1));
    }
    // Zeros after the last pair make whatever is read there an empty string.
    out.write(std::string(4096, '\0').data(), 4096);
    return plat::toUtf16(p.string());
  }
};

TEST_F(FileVersionTest, ReadsAStampedFileThroughTheMachinesVersionLibrary) {
  // The machine's own version library reads the record our build stamps into it.
  EXPECT_EQ(GetFileVersionString(u"Version.dll"), u"10, 0, 0, 1");
  // A full path in different letter case must lead to the same file as the bare name.
  EXPECT_EQ(GetFileVersionString(u"C:\\Windows\\System32\\VERSION.DLL"), u"10, 0, 0, 1");
  EXPECT_EQ(GetFileVersionString(u"C:\\nowhere\\missing.dll"), u"X, X, X, X");
}

TEST_F(FileVersionTest, WithoutTheVersionLibraryTheVersionIsUnknown) {
  std::u16string system;
  ASSERT_EQ(plat::fs::shellFolderPath(plat::fs::ShellFolder::System, system), win_error::Success);
  // The block written below is complete, so the missing library is the only reason for the unknown
  // version.
  fs::remove(plat::fs::toHostPath(system) / "Version.dll");
  const std::u16string file =
      writeBlock("a.dll", true, 0x0409, 0x04B0, {{u"\\StringFileInfo\\040904b0\\FileVersion", u"1, 2, 3, 4"}});
  EXPECT_EQ(GetFileVersionString(file), u"X, X, X, X");
}

TEST_F(FileVersionTest, ReadsFileVersionOfTheFirstTranslationWithLowerCaseHexKey) {
  installLibrary(FAKE_VERSION_LIBRARY);
  // Language 0x0C0A and code page 0x04B0 form the key 0c0a04b0. ProductVersion comes first with a
  // different value, so taking the first string would give 9.
  const std::u16string good = writeBlock("good.dll", true, 0x0C0A, 0x04B0,
                                         {{u"\\StringFileInfo\\0c0a04b0\\ProductVersion", u"9"},
                                          {u"\\StringFileInfo\\0c0a04b0\\FileVersion", u"1, 2, 3, 4"}});
  EXPECT_EQ(GetFileVersionString(good), u"1, 2, 3, 4");

  // Differs from the good file in the case of the key's letters, which is enough for the lookup to
  // fail.
  const std::u16string upper =
      writeBlock("upper.dll", true, 0x0C0A, 0x04B0, {{u"\\StringFileInfo\\0C0A04B0\\FileVersion", u"1"}});
  const std::u16string noTranslation =
      writeBlock("nt.dll", false, 0, 0, {{u"\\StringFileInfo\\040904b0\\FileVersion", u"1"}});
  const std::u16string noValue =
      writeBlock("nv.dll", true, 0x0409, 0x04B0, {{u"\\StringFileInfo\\040904b0\\ProductVersion", u"1"}});
  const fs::path plain = root.path() / "plain.dll";
  std::ofstream(plain) << "no version block";
  for (const std::u16string& f : {upper, noTranslation, noValue, plat::toUtf16(plain.string()),
                                  plat::toUtf16((root.path() / "missing.dll").string())})
    EXPECT_EQ(GetFileVersionString(f), u"X, X, X, X") << plat::toUtf8(f);
}

TEST_F(FileVersionTest, MissingEntryPointGivesUnknown) {
  // This library can be installed and found but lacks an entry point, so the lookup must give up
  // although the block is complete.
  installLibrary(FAKE_VERSION_LIBRARY_WITHOUT_QUERY);
  const std::u16string file =
      writeBlock("a.dll", true, 0x0409, 0x04B0, {{u"\\StringFileInfo\\040904b0\\FileVersion", u"1, 2, 3, 4"}});
  EXPECT_EQ(GetFileVersionString(file), u"X, X, X, X");
}

}  // namespace
