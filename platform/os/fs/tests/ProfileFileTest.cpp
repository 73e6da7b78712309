/*
 * Tests reading and writing INI files through the Windows profile functions. The fixture gives
 * each test a fresh machine root with the folder for kFile in place but no file. Tests put raw
 * bytes in through the host path and read them through the Windows path, or the reverse, so that
 * encoding, line ends and order are checked byte by byte. The last test sets a writing thread
 * against a reading one to show that a file is replaced whole.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/fs/ProfileFile.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace fsys = std::filesystem;
using namespace plat::fs;

// The same file as host() names, seen from the Windows side; the two have to be changed together.
const std::u16string kFile = u"C:\\Program Files (x86)\\Merrowind\\FL5180\\HWProps.ini";

class ProfileFileTest : public ::testing::Test {
 protected:
  // Makes the folder only: a write creates a missing file but not a missing folder, as
  // WriteFailuresGiveAnError shows. The root member is already built when this body runs.
  ProfileFileTest() { fsys::create_directories(root.path() / "drive_c/Program Files (x86)/Merrowind/FL5180"); }
  fsys::path host() const { return root.path() / "drive_c/Program Files (x86)/Merrowind/FL5180/HWProps.ini"; }
  // Binary mode keeps the line ends as given, and the temporary stream closes at the end of the
  // statement, so the bytes are on disk before the next call reads them.
  void writeRaw(const std::string& bytes) const { std::ofstream(host(), std::ios::binary) << bytes; }
  std::string readRaw() const {
    std::ifstream in(host(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  testsupport::TempMachineRoot root;
};

// The text mixes both kinds of line end on purpose. Blanks around key and value are trimmed and
// the quotes around a value are taken off. A key that is present but empty gives an empty string,
// not the default, and Key in [Other] must not be found through [TWAIN].
TEST_F(ProfileFileTest, ReadsValuesWithoutRegardToCase) {
  writeRaw(
      "; options\r\n[TWAIN]\r\n  EMULATE_WIA_1_0 = 1  \r\nDriversProfile=\"My "
      "preset\"\r\nEmpty=\n[Other]\nKey=other\n");
  struct Case {
    std::u16string section, key, def, expect;
  } cases[] = {
      {u"twain", u"emulate_wia_1_0", u"0", u"1"}, {u"TWAIN", u"DriversProfile", u"", u"My preset"},
      {u"TWAIN", u"Key", u"dflt", u"dflt"},       {u"Other", u"KEY", u"", u"other"},
      {u"Missing", u"Key", u"dflt  ", u"dflt"},  // the default loses trailing blanks
      {u"TWAIN", u"Empty", u"dflt", u""},
  };
  for (const auto& k : cases) {
    char16_t buf[64];
    const DWORD n = getPrivateProfileString(k.section, k.key, k.def, buf, 64, kFile);
    EXPECT_EQ(std::u16string(buf, n), k.expect) << plat::toUtf8(k.section + u"/" + k.key);
    // The count returned leaves out the closing zero, which therefore stands at buf[n].
    EXPECT_EQ(buf[n], 0);
  }
  EXPECT_EQ(readProfileString(u"TWAIN", u"DriversProfile", u"@Last@used@", kFile), u"My preset");
  EXPECT_EQ(readProfileString(u"TWAIN", u"Nope", u"@Last@used@", kFile), u"@Last@used@");
}

TEST_F(ProfileFileTest, MissingFileGivesTheDefault) {
  char16_t buf[16];
  EXPECT_EQ(getPrivateProfileString(u"TWAIN", u"Key", u"abc", buf, 16, kFile), 3u);
  EXPECT_EQ(std::u16string(buf), u"abc");
  EXPECT_EQ(getPrivateProfileInt(u"TWAIN", u"Key", 7, kFile), 7u);
  // With no buffer, or one of size zero, nothing can be stored and the count is 0, even though a
  // default was given.
  EXPECT_EQ(getPrivateProfileString(u"TWAIN", u"Key", u"abc", nullptr, 16, kFile), 0u);
  EXPECT_EQ(getPrivateProfileString(u"TWAIN", u"Key", u"abc", buf, 0, kFile), 0u);
}

// The size counts the closing zero: size 6 holds "abcde" and returns 5, size 7 holds all six
// letters, and size 1 has room for the zero alone.
TEST_F(ProfileFileTest, ValuesAreCutToTheBuffer) {
  writeRaw("[S]\nK=abcdef\nL=x\n");
  struct Case {
    DWORD size;
    DWORD result;
    std::u16string text;
  } cases[] = {{1, 0, u""}, {2, 1, u"a"}, {6, 5, u"abcde"}, {7, 6, u"abcdef"}, {50, 6, u"abcdef"}};
  for (const auto& k : cases) {
    std::u16string buf(60, u'#');
    EXPECT_EQ(getPrivateProfileString(u"S", u"K", u"", buf.data(), k.size, kFile), k.result) << k.size;
    EXPECT_EQ(std::u16string(buf.c_str()), k.text) << k.size;
    // The string is 60 characters long and the largest size tried is 50, so there is always a
    // filler character just past the end to check.
    EXPECT_EQ(buf[k.size], u'#') << "wrote past the buffer, size " << k.size;
  }
}

// No section asks for the section names, and a section without a key asks for its keys. Each name
// ends in a zero and one more zero ends the list. The count takes in all but that last zero: "One"
// and "Two" with their zeros make 8, so n + 1 characters are compared with a literal of length 9.
TEST_F(ProfileFileTest, ListsSectionsAndKeysDoubleTerminated) {
  writeRaw("[One]\na=1\nBee=2\n[Two]\n");
  char16_t buf[32];
  DWORD n = getPrivateProfileString(std::nullopt, std::nullopt, u"", buf, 32, kFile);
  EXPECT_EQ(std::u16string(buf, n + 1), std::u16string(u"One\0Two\0\0", 9));
  n = getPrivateProfileString(u"one", std::nullopt, u"", buf, 32, kFile);
  EXPECT_EQ(std::u16string(buf, n + 1), std::u16string(u"a\0Bee\0\0", 7));
  // Cut to fit: size - 2 characters and two zeros.
  std::u16string small(10, u'#');
  n = getPrivateProfileString(std::nullopt, std::nullopt, u"", small.data(), 5, kFile);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(small.substr(0, 6), std::u16string(u"One\0\0#", 6));
}

// Reading stops at the first character that is no digit, so "42abc" gives 42 and "abc" gives 0. An
// empty value gives the default 9, just as a missing key does. The result is unsigned, so -3 comes
// back wrapped round, as 4294967293 with 32 bits.
TEST_F(ProfileFileTest, IntegersAsWindowsReadsThem) {
  writeRaw("[S]\na=12\nb= -3\nc=42abc\nd=abc\ne=\nf=+7\n");
  struct Case {
    const char16_t* key;
    unsigned int value;
  } cases[] = {{u"a", 12}, {u"b", static_cast<unsigned int>(-3)}, {u"c", 42}, {u"d", 0}, {u"e", 9}, {u"f", 7},
               {u"zz", 9}};
  for (const auto& k : cases) EXPECT_EQ(getPrivateProfileInt(u"S", k.key, 9, kFile), k.value) << plat::toUtf8(k.key);
}

// Checks the raw bytes after each stage: new sections and keys are added in the order written, and
// a replaced value stays in its place. A missing value deletes the key, and a missing key deletes
// the whole section.
TEST_F(ProfileFileTest, WritesCreateReplaceAndDelete) {
  ASSERT_TRUE(writePrivateProfileString(u"TWAIN", u"TWAIN_AutoXfer", u"1", kFile));
  ASSERT_TRUE(writePrivateProfileString(u"TWAIN", u"DriversProfile", u"_", kFile));
  ASSERT_TRUE(writePrivateProfileString(u"Other", u"x", u"y", kFile));
  EXPECT_EQ(readRaw(), "[TWAIN]\r\nTWAIN_AutoXfer=1\r\nDriversProfile=_\r\n[Other]\r\nx=y\r\n");

  ASSERT_TRUE(writePrivateProfileString(u"twain", u"twain_autoxfer", u"0", kFile));  // keeps the first spelling
  ASSERT_TRUE(writePrivateProfileString(u"TWAIN", u"DriversProfile", std::nullopt, kFile));
  EXPECT_EQ(readRaw(), "[TWAIN]\r\nTWAIN_AutoXfer=0\r\n[Other]\r\nx=y\r\n");

  ASSERT_TRUE(writePrivateProfileString(u"TWAIN", std::nullopt, std::nullopt, kFile));
  EXPECT_EQ(readRaw(), "[Other]\r\nx=y\r\n");
  ASSERT_TRUE(writePrivateProfileString(u"Missing", u"k", std::nullopt, kFile));  // nothing to delete
  EXPECT_EQ(readProfileString(u"other", u"X", u"", kFile), u"y");
}

// The new key goes after the last key and before the blank line, so the gap between the sections
// survives.
TEST_F(ProfileFileTest, NewKeyGoesAtTheEndOfItsSection) {
  writeRaw("[A]\r\na=1\r\n\r\n[B]\r\nb=2\r\n");
  ASSERT_TRUE(writePrivateProfileString(u"a", u"n", u"3", kFile));
  EXPECT_EQ(readRaw(), "[A]\r\na=1\r\nn=3\r\n\r\n[B]\r\nb=2\r\n");
}

TEST_F(ProfileFileTest, Utf16FileKeepsItsEncoding) {
  const std::u16string text = u"[S]\r\nName=\u00e9t\u00e9\r\n";
  std::string bytes = "\xFF\xFE";
  // Low byte first, to agree with the byte order mark FF FE put in front.
  for (char16_t c : text) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  writeRaw(bytes);
  EXPECT_EQ(readProfileString(u"S", u"name", u"", kFile), u"\u00e9t\u00e9");
  ASSERT_TRUE(writePrivateProfileString(u"S", u"More", u"\u4e2d", kFile));
  const std::string raw = readRaw();
  ASSERT_GE(raw.size(), 2u);
  // The mark must still be there after the write, which shows that the file was not turned into
  // another encoding.
  EXPECT_EQ(raw.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(readProfileString(u"S", u"more", u"", kFile), u"\u4e2d");
}

// A name without a folder goes to C:\\Windows, not the current folder, and reading it back in
// capitals has to reach the same file.
TEST_F(ProfileFileTest, BareFileNameIsInTheWindowsFolder) {
  ASSERT_TRUE(writePrivateProfileString(u"DEBUG", u"ISISLevel", u"5", u"fl5180.ini"));
  EXPECT_TRUE(fsys::exists(root.path() / "drive_c/Windows/fl5180.ini"));
  EXPECT_EQ(getPrivateProfileInt(u"debug", u"isislevel", 0, u"FL5180.INI"), 5u);
}

// Each call expects a different error from the one before it, so a single reset at the start is
// enough to expose a stale value.
TEST_F(ProfileFileTest, WriteFailuresGiveAnError) {
  plat::setLastError(0);
  EXPECT_FALSE(writePrivateProfileString(u"S", u"k", u"v", u"C:\\No\\Such\\Folder\\x.ini"));
  EXPECT_EQ(plat::lastError(), win_error::PathNotFound);
  EXPECT_FALSE(writePrivateProfileString(std::nullopt, u"k", u"v", kFile));
  EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);
  EXPECT_FALSE(writePrivateProfileString(u"S", u"k", u"v", u"C:\\..\\x.ini"));
  EXPECT_EQ(plat::lastError(), win_error::PathNotFound);
}

TEST_F(ProfileFileTest, ReaderNeverSeesHalfAFile) {
  // The file is replaced whole, so a reader sees the old version or the new one.
  ASSERT_TRUE(writePrivateProfileString(u"S", u"a", u"0", kFile));
  // Puts the long value in place before the threads race, so that even the first read finds 4000
  // characters.
  ASSERT_TRUE(writePrivateProfileString(u"S", u"pad", std::u16string(4000, u'0'), kFile));
  // Each write fills the value with a single digit, so a mix of old and new content shows up as
  // two different digits.
  std::thread writer([&] {
    for (int i = 1; i <= 200; ++i)
      writePrivateProfileString(u"S", u"pad", std::u16string(4000, static_cast<char16_t>(u'0' + i % 10)), kFile);
  });
  for (int i = 0; i < 400; ++i) {
    const auto pad = readProfileString(u"S", u"pad", u"", kFile);
    // Has to come before the next check, which reads pad[0].
    ASSERT_EQ(pad.size(), 4000u);
    EXPECT_EQ(pad.find_first_not_of(pad[0]), std::u16string::npos) << "torn value";
    // Each write of pad rewrites the whole file, and the key beside it must come through
    // unchanged.
    EXPECT_EQ(readProfileString(u"S", u"a", u"missing", kFile), u"0");
  }
  writer.join();
  // The last round is i = 200, and 200 % 10 is 0, so the file ends up with zeros again.
  EXPECT_EQ(readProfileString(u"S", u"pad", u"", kFile), std::u16string(4000, u'0'));
}

}  // namespace
