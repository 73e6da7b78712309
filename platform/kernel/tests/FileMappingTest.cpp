// File mappings within one process: views, sizes, names, lifetime, wrong input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/base/LastError.h"
#include "platform/kernel/FileMapping.h"
#include "platform/kernel/KernelObject.h"
#include "platform/kernel/SyncObjects.h"
#include "testsupport/MachineRoot.h"

namespace {

class FileMappings : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each has its own root and named objects from
  // one test do not meet those of another.
  testsupport::TempMachineRoot root;
};

TEST_F(FileMappings, ViewsShareTheMemory) {
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"Global\\Map"}) {
    SCOPED_TRACE(name ? "named" : "unnamed");
    plat::FileMapping fm = plat::FileMapping::create(10000, name);
    ASSERT_TRUE(fm);
    EXPECT_EQ(fm.size(), 10000u);
    plat::MappedView whole = fm.map();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole.size(), 10000u);
    const auto* bytes = static_cast<const unsigned char*>(whole.data());
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(bytes[i], 0) << "starts zeroed at " << i;
    // 9000 is not a multiple of a 4096-byte page, and 9000 + 1000 ends exactly at the last byte,
    // so this covers an unaligned offset and the upper limit together.
    plat::MappedView part = fm.map(9000, 1000);
    ASSERT_TRUE(part);
    std::memcpy(part.data(), "tail", 4);
    EXPECT_EQ(std::memcmp(bytes + 9000, "tail", 4), 0);
    // Without a length the view runs to the end of the mapping: 10000 - 9990 = 10 bytes.
    EXPECT_EQ(fm.map(9990).size(), 10u);
  }
}

TEST_F(FileMappings, WrongRequestsFail) {
  plat::FileMapping fm = plat::FileMapping::create(4096);
  struct Case {
    ULONGLONG offset;
    std::size_t length;
  };
  // Against 4096 bytes: nothing left at the offset, one byte too long, and 4000 + 97 = 4097. In
  // the last two, offset plus length wraps to 0 in 64 bits, so a check on the plain sum would let
  // them through.
  for (const Case c : {Case{4096, 0}, Case{0, 4097}, Case{4000, 97}, Case{~0ull, 1}, Case{1, ~std::size_t{0}}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    // Each round expects the same error, so it is reset to keep one round's value from satisfying
    // the next.
    plat::setLastError(0);
    EXPECT_FALSE(fm.map(c.offset, c.length));
    EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);
  }
  plat::setLastError(0);
  EXPECT_FALSE(plat::FileMapping::create(0));
  EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);
  EXPECT_FALSE(plat::FileMapping::create(0, u"Global\\Zero"));
  EXPECT_FALSE(plat::FileMapping::create(~0ull, u"Global\\Huge"));
  // A size near the 64-bit limit is a matter of memory, not a wrong parameter like zero.
  EXPECT_EQ(plat::lastError(), win_error::NotEnoughMemory);
  EXPECT_FALSE(plat::FileMapping::open(nullptr));
  EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);
  plat::FileMapping none;
  EXPECT_FALSE(none.map());
  // size() runs between the failed map and the error check, so it must leave the last error alone.
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(plat::lastError(), win_error::InvalidHandle);
}

TEST_F(FileMappings, NamedMappingKeepsItsSizeAndEndsWithItsLastHolder) {
  plat::FileMapping first = plat::FileMapping::create(100, u"Global\\Sized");
  ASSERT_TRUE(first);
  plat::FileMapping again = plat::FileMapping::create(5000, u"Global\\Sized");
  ASSERT_TRUE(again);
  // Creating an existing name succeeds and opens it; only the last error tells the difference. The
  // 5000 asked for is ignored and the size stays 100.
  EXPECT_EQ(plat::lastError(), win_error::AlreadyExists);
  EXPECT_EQ(again.size(), 100u);
  // Names are shared by all these object kinds, so an event cannot take a mapping's name.
  EXPECT_FALSE(plat::Event::create(true, false, u"Global\\Sized"));
  EXPECT_EQ(plat::lastError(), win_error::InvalidHandle);

  plat::MappedView view = first.map();
  std::memcpy(view.data(), "kept", 4);
  // With both handles closed, only the view holds the object and its contents.
  first.close();
  again.close();
  plat::FileMapping reopened = plat::FileMapping::open(u"Global\\Sized");
  ASSERT_TRUE(reopened) << "a view still holds the mapping";
  EXPECT_EQ(std::memcmp(reopened.map().data(), "kept", 4), 0);
  reopened.close();
  // The last holder goes here: reopened is closed, and the unnamed view used in the comparison
  // ended with its statement. The name must then be gone.
  view.unmap();
  plat::setLastError(0);
  EXPECT_FALSE(plat::FileMapping::open(u"Global\\Sized"));
  EXPECT_EQ(plat::lastError(), win_error::FileNotFound);
}

}  // namespace

// The size stored with a named mapping lives in memory every process can write; a
// process that inflates it must not open other processes' views beyond the file.
TEST_F(FileMappings, AnInflatedSizeFigureIsHeldToTheRealMapping) {
  using namespace plat;
  FileMapping m = FileMapping::create(100, u"Global\\InflatedMapping");
  ASSERT_TRUE(m);
  std::filesystem::path file;
  // A named object is backed by a file under "objects" whose name contains the object's name.
  for (const auto& e : std::filesystem::directory_iterator(root.path() / "objects"))
    if (e.path().filename().string().find("InflatedMapping") != std::string::npos) file = e.path();
  ASSERT_FALSE(file.empty());
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Mapped shared, so the change reaches the file that the later open reads.
  void* header = ::mmap(nullptr, kdetail::kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(header, MAP_FAILED);
  static_cast<kdetail::ObjectState*>(header)->mappingSize = 1ull << 40;
  const auto fileSize = std::filesystem::file_size(file);
  ::munmap(header, kdetail::kHeaderSize);
  ::close(fd);

  FileMapping other = FileMapping::open(u"Global\\InflatedMapping");
  ASSERT_TRUE(other);
  EXPECT_LE(other.size(), fileSize - kdetail::kHeaderSize);
  // This offset is past the real data but far below the stored 1 << 40, so it is refused only if
  // the real file size counts.
  EXPECT_FALSE(other.map(fileSize, 1).data());
  MappedView whole = other.map();
  ASSERT_TRUE(whole.data());
  EXPECT_LE(whole.size(), fileSize - kdetail::kHeaderSize);
}
