// Raster blocks filled in one process and read in another, both ways round: blocks
// the reading process allocated and named, and blocks the filling process allocated.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/os/base/Text.h"
#include "platform/plx/memmgr/RasterBlockSet.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace plat::plx;

constexpr ULONGLONG kBlockSize = 6000;
constexpr DWORD kBlocks = 5;

// Steps by 7 per byte and by 31 per block, modulo 256, so data from a neighbouring block or
// shifted by a few bytes does not match. Block 1 at offset 2 gives 31 + 14 = 45.
std::uint8_t patternByte(DWORD block, ULONGLONG offset) { return static_cast<std::uint8_t>(block * 31 + offset * 7); }

// What a service does with each block: fill part of it, describe it, commit it.
bool fillBlocks(RasterBlockSet& blocks) {
  if (blocks.firstBlock() != S_OK) return false;
  DWORD index = 0;
  do {
    // Each block is filled a little less than the one before: 6000, 5900, 5800, 5700 and 5600
    // bytes. A used size stored with the wrong block therefore shows up in expectFilled.
    const ULONGLONG used = kBlockSize - 100 * index;
    void* p = nullptr;
    if (blocks.map(0, used, &p) != S_OK) return false;
    for (ULONGLONG i = 0; i < used; ++i) static_cast<std::uint8_t*>(p)[i] = patternByte(index, i);
    if (blocks.unmap(p) != S_OK || blocks.setUsedBytes(used) != S_OK) return false;
    BlockDescriptor d;
    d.set(DescriptorField::Page, 1);
    d.set(DescriptorField::LineOffset, static_cast<LONG>(index * 10));
    d.set(DescriptorField::NumberOfLines, 10);
    // The used size is a multiple of 10, so ten lines cover it exactly: block 1 has 5900 bytes and
    // so 590 per line.
    d.set(DescriptorField::BytesPerLine, static_cast<LONG>(used / 10));
    if (blocks.copyDescriptor(d) != S_OK) return false;
    // The last block, index 4, is committed with 3 and the others with 1. The descriptor copied
    // just before leaves Boundary unset; expectFilled looks for the commit's argument there.
    if (blocks.commit(index + 1 == kBlocks ? 3 : 1) != S_OK) return false;
    ++index;
  } while (blocks.nextBlock() == S_OK);
  // The loop also ends when nextBlock fails early, so the count tells a full pass, where index has
  // reached 5, from one that stopped sooner.
  return index == kBlocks;
}

void expectFilled(RasterBlockSet& blocks) {
  ASSERT_EQ(blocks.blockCount(), kBlocks);
  for (DWORD b = 0; b < kBlocks; ++b) {
    // The snapshot is taken by index and needs no current block, whereas map further down works on
    // the current block and so needs selectBlock first.
    const auto s = blocks.snapshot(b);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, BlockState::Committed);
    const ULONGLONG used = kBlockSize - 100 * b;
    EXPECT_EQ(s->usedBytes, used);
    EXPECT_EQ(s->descriptor.get(DescriptorField::LineOffset), static_cast<LONG>(b * 10));
    EXPECT_EQ(s->descriptor.get(DescriptorField::Boundary), b + 1 == kBlocks ? 3 : 1);
    ASSERT_EQ(blocks.selectBlock(b), S_OK);
    void* p = nullptr;
    ASSERT_EQ(blocks.map(0, used, &p), S_OK);
    // Mismatches are counted and checked once, so a bad block gives one failure with its number
    // and not thousands.
    ULONGLONG wrong = 0;
    for (ULONGLONG i = 0; i < used; ++i) wrong += static_cast<std::uint8_t*>(p)[i] != patternByte(b, i);
    EXPECT_EQ(wrong, 0u) << "block " << b;
    EXPECT_EQ(blocks.unmap(p), S_OK);
  }
}

// A message is a 4-byte length in the machine's own byte order followed by the bytes, which suits
// two processes on one machine. A short write counts as a failure.
bool writeAll(int fd, const std::string& s) {
  const std::uint32_t n = static_cast<std::uint32_t>(s.size());
  return ::write(fd, &n, 4) == 4 && ::write(fd, s.data(), n) == static_cast<ssize_t>(n);
}
bool readAll(int fd, std::string& s) {
  std::uint32_t n = 0;
  // The length is checked before the string is resized, so a garbled prefix cannot ask for a huge
  // allocation.
  if (::read(fd, &n, 4) != 4 || n > 4096) return false;
  s.resize(n);
  std::size_t got = 0;
  while (got < n) {
    // A pipe may deliver fewer bytes than asked for, so reading goes on until n have arrived; 0
    // means the other end closed early and is treated like an error.
    const ssize_t r = ::read(fd, s.data() + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

struct Pipe {
  // Starting at -1 means that a failed pipe() leaves the destructor nothing to close.
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

TEST(RasterBlocksAcrossProcesses, BlocksTheReaderNamedAreFilledByAnotherProcess) {
  testsupport::TempMachineRoot root;
  RasterBlockSet host;
  ASSERT_EQ(host.allocate(kBlockSize, kBlocks), S_OK);
  const std::u16string name = host.buffer()->name();

  testsupport::ForkedChild service([&] {
    // The child opens the buffer by name and builds its own block set, although fork also gave it
    // a copy of host. The test thus takes the path of an unrelated process.
    auto buffer = std::make_shared<VirtualBuffer>();
    if (buffer->open(name) != S_OK) return 1;
    RasterBlockSet blocks;
    if (blocks.attach(buffer) != S_OK) return 2;
    return fillBlocks(blocks) ? 0 : 3;
  });
  ASSERT_EQ(service.wait(), 0);
  expectFilled(host);
}

TEST(RasterBlocksAcrossProcesses, BlocksTheFillerAllocatedAreReadByName) {
  testsupport::TempMachineRoot root;
  Pipe toHost, toService;
  // The order matters: the child sends the name and then waits, the host attaches and answers
  // "go", and only then does the child fill the blocks and exit. Without the wait the child could
  // be gone, and its buffer with it, before the host had opened the name.
  testsupport::ForkedChild service([&] {
    RasterBlockSet blocks;
    if (blocks.allocate(kBlockSize, kBlocks) != S_OK) return 1;
    if (!writeAll(toHost.fd[1], plat::toUtf8(blocks.buffer()->name()))) return 2;
    std::string go;
    if (!readAll(toService.fd[0], go)) return 3;  // the host holds the buffer now
    if (!fillBlocks(blocks)) return 4;
    return writeAll(toHost.fd[1], "filled") ? 0 : 5;
  });
  std::string name, done;
  ASSERT_TRUE(readAll(toHost.fd[0], name));
  auto buffer = std::make_shared<VirtualBuffer>();
  ASSERT_EQ(buffer->open(plat::toUtf16(name)), S_OK);
  RasterBlockSet host;
  ASSERT_EQ(host.attach(buffer), S_OK);
  ASSERT_TRUE(writeAll(toService.fd[1], "go"));
  ASSERT_TRUE(readAll(toHost.fd[0], done));
  ASSERT_EQ(service.wait(), 0);  // the blocks outlive their maker while the host holds them
  expectFilled(host);
}

// Figures the other process rewrites after the attach change nothing: the reader keeps
// the geometry it checked.
TEST(RasterBlocksAcrossProcesses, AHeaderRewrittenLaterIsNotBelieved) {
  testsupport::TempMachineRoot root;
  RasterBlockSet host;
  ASSERT_EQ(host.allocate(kBlockSize, kBlocks), S_OK);
  const std::u16string name = host.buffer()->name();
  testsupport::ForkedChild other([&] {
    VirtualBuffer buffer;
    if (buffer.open(name) != S_OK) return 1;
    void* p = nullptr;
    if (buffer.map(0, sizeof(RasterBlocksHeader), &p) != S_OK) return 2;
    auto* h = static_cast<RasterBlocksHeader*>(p);
    // The size becomes 2^63 - 1 and the count 1000, far more than the buffer holds. Had the host
    // read them again, the requests for 6001 bytes and for block 5 below would no longer be
    // refused for the right figures.
    h->blockSize = ~std::uint64_t{0} / 2;
    h->blockCount = 1000;
    return buffer.unmap(p) == S_OK ? 0 : 3;
  });
  ASSERT_EQ(other.wait(), 0);
  EXPECT_EQ(host.blockCount(), kBlocks);
  ASSERT_EQ(host.selectBlock(kBlocks - 1), S_OK);
  void* p = nullptr;
  EXPECT_EQ(host.map(0, kBlockSize + 1, &p), E_INVALIDARG);
  EXPECT_EQ(host.selectBlock(kBlocks), E_INVALIDARG);

  auto buffer = std::make_shared<VirtualBuffer>();
  ASSERT_EQ(buffer->open(name), S_OK);
  RasterBlockSet late;
  // A set that attaches now reads the rewritten header and refuses it with Win32 error 13, invalid
  // data. The figures are checked at attach, which is why the host above, having its own already,
  // is unaffected.
  EXPECT_EQ(late.attach(buffer), HRESULT_FROM_WIN32(13));
}

}  // namespace
