/*
 * Reads version records out of files and looks up values in them. A record is fetched in two
 * steps, infoSize for its size and info for the copy, and query then finds a value by its path.
 * The pointer query gives back points into the caller's block, so the block must outlive it. The
 * later tests damage or shorten a good record, or hide it among other bytes, and expect a refusal
 * or the intact record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/VersionResource.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace fs = std::filesystem;
using plat::VersionResource;

// An empty result stands for failure at either step, so callers assert that the block is not empty
// before they query it.
std::vector<unsigned char> readRecord(const fs::path& file) {
  const DWORD size = VersionResource::infoSize(file);
  std::vector<unsigned char> block(size);
  if (size == 0 || !VersionResource::info(file, size, block.data())) block.clear();
  return block;
}

// A string value, or "<missing>"; checks that it lies inside the block and ends with a zero.
std::u16string stringValue(const std::vector<unsigned char>& block, std::u16string_view path) {
  const void* value = nullptr;
  unsigned length = 0;
  if (!VersionResource::query(block.data(), block.size(), path, &value, &length)) return u"<missing>";
  const auto* p = static_cast<const unsigned char*>(value);
  EXPECT_GE(p, block.data());
  // For strings, length counts UTF-16 units and not bytes, hence the doubling.
  EXPECT_LE(p + length * 2, block.data() + block.size());
  EXPECT_GE(length, 1u);
  std::u16string s(length, u'\0');
  // Copied instead of read through a char16_t pointer, so the value's place in the byte block need
  // not be aligned.
  std::memcpy(s.data(), p, length * 2);
  EXPECT_EQ(s.back(), u'\0');
  // The terminator is part of length; it goes here so that callers compare the text alone.
  s.pop_back();
  return s;
}

TEST(VersionResource, StampedLibraryCarriesItsValues) {
  const auto block = readRecord(FL5180_TEST_MODULE);
  ASSERT_FALSE(block.empty());
  // Names and hex digits match in either case, and the leading backslash may be left out. The
  // middle part must be eight hex digits, language then code page, as in 0409 and 04b0. A path
  // that stops early or goes on past the value name finds nothing.
  const struct {
    const char16_t* path;
    const char16_t* value;
  } cases[] = {
      {u"\\StringFileInfo\\040904b0\\FileVersion", u"3, 1, 4, 15"},
      {u"\\StringFileInfo\\040904B0\\fileversion", u"3, 1, 4, 15"},
      {u"\\StringFileInfo\\040904b0\\ProductVersion", u"3, 1, 0, 0"},
      {u"\\StringFileInfo\\040904b0\\CompanyName", u"Merrowind \"Test\" Ltd."},
      {u"\\StringFileInfo\\040904b0\\FileDescription", u"Stamped test module \\ f\u00fcr Tests"},
      {u"\\StringFileInfo\\040904b0\\ProductName", u"FL5180 base tests"},
      {u"\\StringFileInfo\\040904b0\\OriginalFilename", u"BaseTestModule.dll"},
      {u"\\StringFileInfo\\040904b0\\InternalName", u"BaseTestModule"},
      {u"StringFileInfo\\040904b0\\FileVersion", u"3, 1, 4, 15"},
      {u"\\StringFileInfo\\040904b0\\LegalCopyright", u"<missing>"},  // not given
      {u"\\StringFileInfo\\040904b0\\Comments", u"<missing>"},
      {u"\\StringFileInfo\\040704b0\\FileVersion", u"<missing>"},  // other language
      {u"\\StringFileInfo\\0409g4b0\\FileVersion", u"<missing>"},  // bad hex
      {u"\\StringFileInfo\\40904b0\\FileVersion", u"<missing>"},   // 7 digits
      {u"\\StringFileInfo\\040904b0", u"<missing>"},
      {u"\\StringFileInfo\\040904b0\\FileVersion\\x", u"<missing>"},
      {u"\\StringFileInfo", u"<missing>"},
      {u"\\VarFileInfo", u"<missing>"},
      {u"\\Other\\040904b0\\FileVersion", u"<missing>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plat::toUtf8(stringValue(block, c.path)), plat::toUtf8(c.value)) << plat::toUtf8(c.path);
  plat::setLastError(0);
  const void* value = nullptr;
  unsigned length = 0;
  EXPECT_FALSE(
      VersionResource::query(block.data(), block.size(), u"\\StringFileInfo\\040904b0\\Comments", &value, &length));
  EXPECT_EQ(plat::lastError(), win_error::ResourceTypeNotFound);
}

TEST(VersionResource, RootAndTranslation) {
  const auto block = readRecord(FL5180_TEST_MODULE);
  ASSERT_FALSE(block.empty());
  const void* value = nullptr;
  unsigned length = 0;
  // A single backslash and an empty path both name the fixed part of the record.
  for (const char16_t* root : {u"\\", u""}) {
    ASSERT_TRUE(VersionResource::query(block.data(), block.size(), root, &value, &length));
    ASSERT_EQ(length, sizeof(VersionResource::FixedFileInfo));
    VersionResource::FixedFileInfo fixed{};
    std::memcpy(&fixed, value, sizeof fixed);
    EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
    // Each 32-bit field packs two version numbers, the first in the high half: 3, 1 gives
    // 0x00030001 and 4, 15 gives 0x0004000F.
    EXPECT_EQ(fixed.dwFileVersionMS, 0x00030001u);
    EXPECT_EQ(fixed.dwFileVersionLS, 0x0004000Fu);
    EXPECT_EQ(fixed.dwProductVersionMS, 0x00030001u);
    EXPECT_EQ(fixed.dwProductVersionLS, 0u);
    EXPECT_EQ(fixed.dwFileType, plat::version_record::kFileTypeDll);
  }
  ASSERT_TRUE(VersionResource::query(block.data(), u"\\VarFileInfo\\Translation", &value, &length));
  // Here length is in bytes, two 16-bit numbers, unlike the unit count of a string value.
  ASSERT_EQ(length, 4u);
  VersionResource::Translation t{};
  std::memcpy(&t, value, sizeof t);
  EXPECT_EQ(t.language, 0x0409);
  EXPECT_EQ(t.codePage, 0x04B0);
  EXPECT_TRUE(VersionResource::query(block.data(), u"\\varfileinfo\\TRANSLATION", &value, &length));
}

TEST(VersionResource, StampedProgramAndCopiedFile) {
  testsupport::TempMachineRoot root;
  const fs::path copy = root.path() / "drive_c" / "BaseTestProgram.exe";
  // copy_file makes no folders, so drive_c must already exist under the root. The copy shows that
  // the record travels with the file's contents and does not depend on its path or name.
  fs::copy_file(FL5180_TEST_PROGRAM, copy);
  const auto block = readRecord(copy);
  ASSERT_FALSE(block.empty());
  EXPECT_EQ(stringValue(block, u"\\StringFileInfo\\040904b0\\FileVersion"), u"1.2.3.4");
  EXPECT_EQ(stringValue(block, u"\\StringFileInfo\\040904b0\\ProductVersion"), u"1.2.3.4");
  EXPECT_EQ(stringValue(block, u"\\StringFileInfo\\040904b0\\OriginalFilename"), u"BaseTestProgram.exe");
  EXPECT_EQ(stringValue(block, u"\\StringFileInfo\\040904b0\\CompanyName"), u"<missing>");
  const void* value = nullptr;
  unsigned length = 0;
  ASSERT_TRUE(VersionResource::query(block.data(), u"\\", &value, &length));
  VersionResource::FixedFileInfo fixed{};
  std::memcpy(&fixed, value, sizeof fixed);
  EXPECT_EQ(fixed.dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(fixed.dwFileVersionLS, 0x00030004u);
  EXPECT_EQ(fixed.dwFileType, plat::version_record::kFileTypeApp);
}

TEST(VersionResource, FilesWithoutARecord) {
  testsupport::TempMachineRoot root;
  const fs::path text = root.path() / "plain.txt";
  std::ofstream(text) << "no record here";
  const fs::path empty = root.path() / "empty.bin";
  std::ofstream{empty};
  // A missing file and a missing folder give different errors, while a file that exists without a
  // record gives a third.
  const struct {
    fs::path file;
    DWORD error;
  } cases[] = {
      {root.path() / "missing.dll", win_error::FileNotFound},
      {root.path() / "nofolder" / "missing.dll", win_error::PathNotFound},
      {text, win_error::ResourceTypeNotFound},
      {empty, win_error::ResourceTypeNotFound},
      // This program holds the reader (and so its marker) but carries no record.
      {plat::mainExecutablePath(), win_error::ResourceTypeNotFound},
  };
  for (const auto& c : cases) {
    plat::setLastError(0);
    EXPECT_EQ(VersionResource::infoSize(c.file), 0u) << c.file;
    EXPECT_EQ(plat::lastError(), c.error) << c.file;
    unsigned char buffer[16];
    plat::setLastError(0);
    // Called without a size from infoSize, info must still report why there is no record, not
    // complain about the 16 bytes.
    EXPECT_FALSE(VersionResource::info(c.file, sizeof buffer, buffer));
    EXPECT_EQ(plat::lastError(), c.error) << c.file;
  }
}

TEST(VersionResource, CopyNeedsRoomForTheWholeRecord) {
  const DWORD size = VersionResource::infoSize(FL5180_TEST_MODULE);
  ASSERT_GT(size, 0u);
  // The fill value shows whether a refused copy wrote to the start of the buffer.
  std::vector<unsigned char> buffer(size, 0xCC);
  plat::setLastError(0);
  EXPECT_FALSE(VersionResource::info(FL5180_TEST_MODULE, size - 1, buffer.data()));
  EXPECT_EQ(plat::lastError(), win_error::InsufficientBuffer);
  EXPECT_EQ(buffer[0], 0xCC) << "nothing copied";
  // The last error is not cleared before this call, but the value expected next differs from the
  // one before, so it must be new.
  EXPECT_FALSE(VersionResource::info(FL5180_TEST_MODULE, size, nullptr));
  EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);
}

TEST(VersionResource, MarkerWithoutARecordIsSkipped) {
  testsupport::TempMachineRoot root;
  const auto record = readRecord(FL5180_TEST_MODULE);
  ASSERT_FALSE(record.empty());
  // A stray marker, a record cut short, then the intact record.
  std::vector<unsigned char> file(100, 'x');
  file.insert(file.end(), record.begin(), record.begin() + 8);
  file.insert(file.end(), 50, 'y');
  // The cut record is followed at once by the whole one, so the size it states reaches into the
  // good record. With a record of 600 bytes, the cut one starts at 158 and claims to run to 758,
  // while the good one starts at 458. The search must therefore go on inside the claimed span and
  // not jump over it.
  file.insert(file.end(), record.begin(), record.begin() + record.size() / 2);
  file.insert(file.end(), record.begin(), record.end());
  // Bytes after the record show that it need not end where the file does.
  file.insert(file.end(), 7, 'z');
  const fs::path path = root.path() / "mixed.bin";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  EXPECT_EQ(readRecord(path), record);
}

TEST(VersionResource, TruncatedBlocksFailWithoutReadingPastTheirEnd) {
  const auto record = readRecord(FL5180_TEST_MODULE);
  ASSERT_FALSE(record.empty());
  // Tries each shorter length, from nothing to one byte less than the whole. Even the root must
  // fail at the longest cut, so query has to judge the block as a whole and not just the part that
  // holds the value.
  for (std::size_t size = 0; size < record.size(); ++size) {
    // A heap block of exactly this size, so any read past it is caught by the sanitizer.
    std::vector<unsigned char> cut(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(size));
    const void* value = nullptr;
    unsigned length = 0;
    for (const char16_t* path : {u"\\", u"\\VarFileInfo\\Translation", u"\\StringFileInfo\\040904b0\\ProductName"}) {
      plat::setLastError(0);
      EXPECT_FALSE(VersionResource::query(cut.data(), cut.size(), path, &value, &length)) << size;
      EXPECT_EQ(plat::lastError(), win_error::InvalidData);
    }
  }
}

TEST(VersionResource, EveryCorruptByteIsNoticed) {
  const auto record = readRecord(FL5180_TEST_MODULE);
  ASSERT_FALSE(record.empty());
  ASSERT_TRUE(VersionResource::isValidRecord(record.data(), record.size()));
  for (std::size_t i = 0; i < record.size(); ++i) {
    // A fresh copy for each byte keeps the damage to a single bit, so one flip cannot hide behind
    // another.
    auto bad = record;
    bad[i] ^= 0x01;
    EXPECT_FALSE(VersionResource::isValidRecord(bad.data(), bad.size())) << "byte " << i;
    const void* value = nullptr;
    unsigned length = 0;
    // The true size is passed here, so this form can be tried on each byte, those of the stated
    // size included.
    EXPECT_FALSE(VersionResource::query(bad.data(), bad.size(), u"\\", &value, &length));
    // The form without a size trusts only the stated size, which a flip in bytes 8..11 may grow.
    if (i < 8 || i >= 12) {
      EXPECT_FALSE(VersionResource::query(bad.data(), u"\\StringFileInfo\\040904b0\\FileVersion", &value, &length));
    }
  }
}

// Both result pointers are required, and a null block is refused with and without a size.
TEST(VersionResource, QueryArgumentsAreChecked) {
  const auto record = readRecord(FL5180_TEST_MODULE);
  ASSERT_FALSE(record.empty());
  const void* value = nullptr;
  unsigned length = 0;
  plat::setLastError(0);
  EXPECT_FALSE(VersionResource::query(record.data(), record.size(), u"\\", nullptr, &length));
  EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);
  EXPECT_FALSE(VersionResource::query(record.data(), record.size(), u"\\", &value, nullptr));
  EXPECT_FALSE(VersionResource::query(nullptr, 0, u"\\", &value, &length));
  EXPECT_FALSE(VersionResource::query(nullptr, u"\\", &value, &length));
}

}  // namespace
