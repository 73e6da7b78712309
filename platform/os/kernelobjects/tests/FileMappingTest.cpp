// File mappings within one process: views, sizes, names, lifetime, wrong input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/os/base/LastError.h"
#include "platform/os/kernelobjects/FileMapping.h"
#include "platform/os/kernelobjects/KernelObject.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "testsupport/MachineRoot.h"

#include <sys/stat.h>

namespace {

class FileMappings : public ::testing::Test {
 protected:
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
    plat::MappedView part = fm.map(9000, 1000);
    ASSERT_TRUE(part);
    std::memcpy(part.data(), "tail", 4);
    EXPECT_EQ(std::memcmp(bytes + 9000, "tail", 4), 0);
    EXPECT_EQ(fm.map(9990).size(), 10u);
  }
}

TEST_F(FileMappings, WrongRequestsFail) {
  plat::FileMapping fm = plat::FileMapping::create(4096);
  struct Case {
    ULONGLONG offset;
    std::size_t length;
  };
  for (const Case c : {Case{4096, 0}, Case{0, 4097}, Case{4000, 97}, Case{~0ull, 1}, Case{1, ~std::size_t{0}}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    plat::setLastError(0);
    EXPECT_FALSE(fm.map(c.offset, c.length));
    EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);
  }
  plat::setLastError(0);
  EXPECT_FALSE(plat::FileMapping::create(0));
  EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);
  EXPECT_FALSE(plat::FileMapping::create(0, u"Global\\Zero"));
  EXPECT_FALSE(plat::FileMapping::create(~0ull, u"Global\\Huge"));
  EXPECT_EQ(plat::lastError(), win_error::NotEnoughMemory);
  EXPECT_FALSE(plat::FileMapping::open(nullptr));
  EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);
  plat::FileMapping none;
  EXPECT_FALSE(none.map());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(plat::lastError(), win_error::InvalidHandle);
}

TEST_F(FileMappings, NamedMappingKeepsItsSizeAndEndsWithItsLastHolder) {
  plat::FileMapping first = plat::FileMapping::create(100, u"Global\\Sized");
  ASSERT_TRUE(first);
  plat::FileMapping again = plat::FileMapping::create(5000, u"Global\\Sized");
  ASSERT_TRUE(again);
  EXPECT_EQ(plat::lastError(), win_error::AlreadyExists);
  EXPECT_EQ(again.size(), 100u);
  EXPECT_FALSE(plat::Event::create(true, false, u"Global\\Sized"));
  EXPECT_EQ(plat::lastError(), win_error::InvalidHandle);

  plat::MappedView view = first.map();
  std::memcpy(view.data(), "kept", 4);
  first.close();
  again.close();
  plat::FileMapping reopened = plat::FileMapping::open(u"Global\\Sized");
  ASSERT_TRUE(reopened) << "a view still holds the mapping";
  EXPECT_EQ(std::memcmp(reopened.map().data(), "kept", 4), 0);
  reopened.close();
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
  for (const auto& e : std::filesystem::directory_iterator(root.path() / "objects"))
    if (e.path().filename().string().find("InflatedMapping") != std::string::npos) file = e.path();
  ASSERT_FALSE(file.empty());
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* header = ::mmap(nullptr, kdetail::kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(header, MAP_FAILED);
  static_cast<kdetail::ObjectState*>(header)->mappingSize = 1ull << 40;
  const auto fileSize = std::filesystem::file_size(file);
  ::munmap(header, kdetail::kHeaderSize);
  ::close(fd);

  FileMapping other = FileMapping::open(u"Global\\InflatedMapping");
  ASSERT_TRUE(other);
  EXPECT_LE(other.size(), fileSize - kdetail::kHeaderSize);
  EXPECT_FALSE(other.map(fileSize, 1).data());
  MappedView whole = other.map();
  ASSERT_TRUE(whole.data());
  EXPECT_LE(whole.size(), fileSize - kdetail::kHeaderSize);
}

namespace {

// The file behind a named mapping, as another process of the account can reach it.
std::filesystem::path fileOf(const testsupport::TempMachineRoot& root, const std::string& part) {
  for (const auto& e : std::filesystem::directory_iterator(root.path() / "objects"))
    if (e.path().filename().string().find(part) != std::string::npos) return e.path();
  return {};
}

// A 32-bit test run through the machine's qemu-user (a kernel without 32-bit support):
// qemu does not retry a touch after the program's bus-error handler mended the page.
bool throughQemu() {
  if (sizeof(void*) != 4) return false;
  std::ifstream status("/proc/sys/fs/binfmt_misc/qemu-i386");
  std::string first;
  return status && std::getline(status, first) && first == "enabled";
}

}  // namespace

// Another process shrinks a named mapping's file under this process's views: this
// process goes on (the lost pages read as zeros and take writes), says the mapping is
// no longer intact, and lets go of it cleanly.
TEST_F(FileMappings, AMappingCutShortUnderItsViewsIsReportedInsteadOfKillingTheProcess) {
  if (throughQemu()) GTEST_SKIP() << "qemu-user does not retry a touch that a bus-error handler mended";
  constexpr std::size_t kSize = 5 * 4096;
  struct Case {
    const char* what;
    off_t cutTo;           // the file's new length
    std::size_t keptData;  // data bytes that stay shared
    bool reopens;          // the name can be made again at once
  };
  const Case cases[] = {
      {"data cut in its middle", static_cast<off_t>(plat::kdetail::kHeaderSize + 2 * 4096 + 100), 2 * 4096, true},
      {"cut to nothing", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::FileMapping m = plat::FileMapping::create(kSize, u"Global\\CutShort");
    ASSERT_TRUE(m);
    plat::MappedView view = m.map();
    ASSERT_TRUE(view);
    auto* bytes = static_cast<unsigned char*>(view.data());
    std::memset(bytes, 0x5A, kSize);
    EXPECT_TRUE(m.intact());

    const std::filesystem::path file = fileOf(root, "CutShort");
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(::truncate(file.c_str(), c.cutTo), 0);

    std::size_t sum = 0;
    for (std::size_t i = 0; i < kSize; ++i) sum += bytes[i];
    for (std::size_t i = 0; i < kSize; i += 512) bytes[i] = 1;
    EXPECT_FALSE(m.intact());
    // The page holding the cut point keeps its bytes up to the file's end.
    const std::size_t sharedBytes = c.cutTo > static_cast<off_t>(plat::kdetail::kHeaderSize)
                                        ? static_cast<std::size_t>(c.cutTo) - plat::kdetail::kHeaderSize
                                        : 0;
    EXPECT_EQ(sum, 0x5Au * sharedBytes) << "read through the cut";
    for (std::size_t i = 1; i < c.keptData; i += 4096) EXPECT_EQ(bytes[i], 0x5A) << "shared byte " << i;
    for (std::size_t i = c.keptData + 4096 + 1; i < kSize; i += 4096) EXPECT_EQ(bytes[i], 0) << "lost byte " << i;

    view.unmap();
    m.close();
    plat::FileMapping again = plat::FileMapping::create(100, u"Global\\CutShort");
    if (c.reopens) {
      ASSERT_TRUE(again);
      EXPECT_EQ(plat::lastError(), win_error::Success) << "the cut object was not let go of";
    } else {
      // Its state went with the file: the name is refused until the machine's orphan
      // sweep (once a second) removes the remains.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLongWaitMs);
      while (!again && plat::lastError() == win_error::InvalidHandle && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        again = plat::FileMapping::create(100, u"Global\\CutShort");
      }
      ASSERT_TRUE(again) << "error " << plat::lastError();
    }
    EXPECT_TRUE(again.intact());
    EXPECT_EQ(again.size(), 100u);
  }
}

// A bus error outside the named objects' pages is not swallowed.
TEST_F(FileMappings, OtherBusErrorsStillEndTheProcess) {
  const std::filesystem::path file = root.path() / "plain-file";
  testsupport::ForkedChild child([&] {
    plat::FileMapping guarded = plat::FileMapping::create(4096, u"Global\\Guarded");
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    if (!guarded || fd < 0 || ::ftruncate(fd, 8192) != 0) return 10;
    auto* p = static_cast<volatile unsigned char*>(::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (p == MAP_FAILED || ::ftruncate(fd, 0) != 0) return 11;
    p[4096] = 1;
    return 0;
  });
  const testsupport::ChildEnd end = child.wait(30000);
  EXPECT_FALSE(end.timedOut()) << end;
  EXPECT_NE(end, 0) << "the process went on after a bus error in its own file";
  EXPECT_NE(end, 10);
  EXPECT_NE(end, 11);
}
