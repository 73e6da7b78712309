// Raster blocks in one process: stepping through blocks, block-relative ranges, the
// descriptor and commit of a block, and the headers a reader refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "platform/os/base/Text.h"
#include "platform/plx/memmgr/RasterBlockSet.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace plat::plx;

// A new buffer of size bytes holding the good layout's header, spoilt; null (with a
// failure) when the buffer could not be made.
std::shared_ptr<VirtualBuffer> bufferWithHeader(ULONGLONG size, const char16_t* name, const RasterGeometry& good,
                                                const std::function<void(RasterBlocksHeader&)>& spoil) {
  auto buffer = std::make_shared<VirtualBuffer>();
  void* p = nullptr;
  if (buffer->allocate(size, name) != S_OK || buffer->map(0, sizeof(RasterBlocksHeader), &p) != S_OK) {
    ADD_FAILURE() << "no buffer";
    return nullptr;
  }
  // The header is built and spoilt in a local copy and goes into the buffer in one piece, so each
  // case starts from good figures and differs only in what spoil changes.
  RasterBlocksHeader h;
  writeHeader(h, good);
  spoil(h);
  std::memcpy(p, &h, sizeof h);
  buffer->unmap(p);
  return buffer;
}

TEST(RasterBlockSet, StepsThroughEveryBlockOnce) {
  testsupport::TempMachineRoot root;
  RasterBlockSet blocks;
  ASSERT_EQ(blocks.allocate(65536, 1048576 / 65536), S_OK);
  EXPECT_EQ(blocks.blockCount(), 16u);
  EXPECT_EQ(blocks.blockSize(), 65536u);
  EXPECT_TRUE(blocks.buffer()->name().starts_with(u"Global\\RasterBlocks_"));
  ASSERT_EQ(blocks.firstBlock(), S_OK);
  // Starts at 1 because firstBlock already stands on block 0; fifteen successful steps then make
  // 16.
  int visited = 1;
  while (blocks.nextBlock() == S_OK) ++visited;
  EXPECT_EQ(visited, 16);
  // The step that runs off the end also drops the current block, so block operations need a new
  // firstBlock or selectBlock, and a further nextBlock still answers S_FALSE.
  EXPECT_FALSE(blocks.currentBlock().has_value());
  EXPECT_EQ(blocks.nextBlock(), S_FALSE);
}

TEST(RasterBlockSet, RefusesFiguresThatMakeNoBlocks) {
  testsupport::TempMachineRoot root;
  RasterBlockSet blocks;
  // Besides zero and negative figures, the last two cases test the limits: the largest LONGLONG
  // times 4 does not fit 64 bits, and 2^33 blocks do not fit a 32-bit count, where cutting the
  // number down would leave 0.
  for (auto [size, count] : {std::pair<LONGLONG, LONGLONG>{0, 4},
                             {4, 0},
                             {-1, 4},
                             {4, -1},
                             {std::numeric_limits<LONGLONG>::max(), 4},
                             {1, LONGLONG{1} << 33}})
    EXPECT_EQ(blocks.allocate(size, count), E_INVALIDARG) << size << " x " << count;
  // After the refusals the set holds no blocks, and stepping reports that as S_FALSE, the same
  // answer as at the end of a set.
  EXPECT_EQ(blocks.firstBlock(), S_FALSE);
}

TEST(RasterBlockSet, BlockOperationsNeedACurrentBlock) {
  testsupport::TempMachineRoot root;
  RasterBlockSet blocks;
  ASSERT_EQ(blocks.allocate(1024, 2), S_OK);
  void* p = nullptr;
  ULONGLONG used = 0;
  LONG value = 0;
  BlockDescriptor d;
  // The set is allocated but no block is chosen, so a valid argument in each call leaves the
  // absent current block as the reason for E_UNEXPECTED.
  const std::function<HRESULT()> operations[] = {
      [&] { return blocks.map(0, 1, &p); },
      [&] { return blocks.usedBytes(&used); },
      [&] { return blocks.setUsedBytes(1); },
      [&] { return blocks.commit(1); },
      [&] { return blocks.field(DescriptorField::Side, &value); },
      [&] { return blocks.setField(DescriptorField::Side, 1); },
      [&] { return blocks.descriptor(&d); },
      [&] { return blocks.copyDescriptor(d); },
  };
  for (const auto& op : operations) EXPECT_EQ(op(), E_UNEXPECTED);
  EXPECT_EQ(blocks.selectBlock(2), E_INVALIDARG);
}

TEST(RasterBlockSet, MapsOnlyInsideTheCurrentBlock) {
  testsupport::TempMachineRoot root;
  RasterBlockSet blocks;
  ASSERT_EQ(blocks.allocate(1000, 3), S_OK);
  // The middle block is chosen so that a range running over its end still lies inside the buffer,
  // in block 2. Only a check against the block itself can refuse it.
  ASSERT_EQ(blocks.selectBlock(1), S_OK);
  const struct {
    ULONGLONG offset, length;
    HRESULT expected;
  } cases[] = {{0, 1000, S_OK},         {999, 1, S_OK},       {0, 1001, E_INVALIDARG},
               {1000, 1, E_INVALIDARG}, {0, 0, E_INVALIDARG}, {1, std::numeric_limits<ULONGLONG>::max(), E_INVALIDARG}};
  // In the last case 1 + (2^64 - 1) wraps to 0, so a check that simply adds offset and length
  // would let it through. A refused map leaves p null, so just the granted views are unmapped.
  for (const auto& c : cases) {
    void* p = nullptr;
    EXPECT_EQ(blocks.map(c.offset, c.length, &p), c.expected) << c.offset << "+" << c.length;
    if (p) {
      EXPECT_EQ(blocks.unmap(p), S_OK);
    }
  }
  // The used size may equal the block size, since a full block is valid; one byte more is not.
  EXPECT_EQ(blocks.setUsedBytes(1000), S_OK);
  EXPECT_EQ(blocks.setUsedBytes(1001), E_INVALIDARG);
}

TEST(RasterBlockSet, AReaderSeesCommittedDataAndDescriptor) {
  testsupport::TempMachineRoot root;
  RasterBlockSet writer;
  ASSERT_EQ(writer.allocate(4096, 2), S_OK);
  ASSERT_EQ(writer.firstBlock(), S_OK);
  ASSERT_EQ(writer.nextBlock(), S_OK);
  void* p = nullptr;
  ASSERT_EQ(writer.map(10, 3, &p), S_OK);
  std::memcpy(p, "abc", 3);
  ASSERT_EQ(writer.unmap(p), S_OK);
  BlockDescriptor d;
  // Each field gets its own value, 100, 101 and so on, so two fields swapped on the way to the
  // reader would make the comparison fail.
  for (std::size_t i = 0; i < kDescriptorFieldCount; ++i) d.values[i] = static_cast<LONG>(100 + i);
  ASSERT_EQ(writer.copyDescriptor(d), S_OK);
  // Set after copyDescriptor, which would otherwise overwrite it with the value from d.
  ASSERT_EQ(writer.setField(DescriptorField::NumberOfLines, 16), S_OK);
  // The data ends at offset 10 + 3 = 13, so the used size counts from the start of the block and
  // includes the gap before the data.
  ASSERT_EQ(writer.setUsedBytes(13), S_OK);
  ASSERT_EQ(writer.commit(3), S_OK);

  auto buffer = std::make_shared<VirtualBuffer>();
  ASSERT_EQ(buffer->open(writer.buffer()->name()), S_OK);
  RasterBlockSet reader;
  ASSERT_EQ(reader.attach(buffer), S_OK);
  EXPECT_EQ(reader.blockCount(), 2u);
  // Stepping past block 0 does not commit it, so the reader still finds it Open.
  EXPECT_EQ(reader.snapshot(0)->state, BlockState::Open);
  const auto s = reader.snapshot(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, BlockState::Committed);
  EXPECT_EQ(s->commits, 1u);
  EXPECT_EQ(s->usedBytes, 13u);
  // Brings the local descriptor to what the block should hold: NumberOfLines as changed by
  // setField, and Boundary as replaced by the argument of commit. The other fields keep the values
  // copied in.
  d.set(DescriptorField::NumberOfLines, 16);
  d.set(DescriptorField::Boundary, 3);
  EXPECT_EQ(s->descriptor, d);
  EXPECT_FALSE(reader.snapshot(2));
  ASSERT_EQ(reader.selectBlock(1), S_OK);
  ASSERT_EQ(reader.map(10, 3, &p), S_OK);
  EXPECT_EQ(std::memcmp(p, "abc", 3), 0);
  EXPECT_EQ(reader.unmap(p), S_OK);
}

TEST(RasterBlockSet, KeepsThePayloadsTextAndExtraData) {
  testsupport::TempMachineRoot root;
  RasterBlockSet blocks;
  // No buffer has been allocated here: the text and the extra data belong to the object and do not
  // need blocks.
  blocks.setMetadataText(u"<Operation/>");
  EXPECT_EQ(blocks.metadataText(), u"<Operation/>");
  const std::uint8_t bytes[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(blocks.setExtraData(1, bytes, 2), S_OK);
  EXPECT_EQ(blocks.setExtraData(2, bytes + 2, 3), S_OK);
  EXPECT_EQ(blocks.extraData(1), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(blocks.extraData(2), (std::vector<std::uint8_t>{3, 4, 5}));
  // Slots 1 and 2 exist, so 3 is a bad argument. A null pointer is an error only when bytes are
  // promised; with length 0 it empties the slot, as the check on slot 1 shows.
  EXPECT_EQ(blocks.setExtraData(3, bytes, 1), E_INVALIDARG);
  EXPECT_EQ(blocks.setExtraData(1, nullptr, 1), E_POINTER);
  EXPECT_EQ(blocks.setExtraData(1, nullptr, 0), S_OK);
  EXPECT_TRUE(blocks.extraData(1).empty());
}

// A buffer whose header another process wrote is refused unless every block lies inside it.
TEST(RasterBlockSet, RefusesHeadersThatDoNotDescribeTheBuffer) {
  testsupport::TempMachineRoot root;
  constexpr ULONGLONG kSize = 8192;
  std::uint64_t total = 0;
  const RasterGeometry good = *planLayout(1024, 4, total);
  // The good layout must fit, yet nearly fill the buffer. The case with 1025-byte blocks needs 4 x
  // 1025 = 4100 bytes, so it runs past 8192 only if the data starts after byte 4092. Changing
  // kSize or the layout can make that case valid.
  ASSERT_LE(total, kSize);
  const struct {
    const char* what;
    std::function<void(RasterBlocksHeader&)> spoil;
  } cases[] = {
      {"magic", [](RasterBlocksHeader& h) { h.magic ^= 1; }},
      {"no blocks", [](RasterBlocksHeader& h) { h.blockCount = 0; }},
      {"empty blocks", [](RasterBlocksHeader& h) { h.blockSize = 0; }},
      {"blocks beyond the end", [](RasterBlocksHeader& h) { h.blockSize = 1025; }},
      {"too many blocks", [](RasterBlocksHeader& h) { h.blockCount = 5; }},
      {"size overflows",
       [](RasterBlocksHeader& h) {
         // 2^63 times 2 wraps to 0 in 64 bits, so an unchecked product would look like blocks that
         // take no room at all.
         h.blockSize = std::uint64_t{1} << 63;
         h.blockCount = 2;
       }},
      {"data beyond the end", [](RasterBlocksHeader& h) { h.dataOffset = kSize + 1; }},
      {"records over data", [](RasterBlocksHeader& h) { h.dataOffset = 64; }},
      {"records offset overflows",
       [](RasterBlocksHeader& h) { h.recordsOffset = (~std::uint64_t{0} - 127) & ~std::uint64_t{7}; }},
  };
  for (const auto& c : cases) {
    auto buffer = bufferWithHeader(kSize, u"Spoilt", good, c.spoil);
    ASSERT_TRUE(buffer);
    RasterBlockSet reader;
    // The figures are refused as Win32 error 13, invalid data, and the reader keeps none of them:
    // its block count stays 0.
    EXPECT_EQ(reader.attach(buffer), HRESULT_FROM_WIN32(13)) << c.what;
    EXPECT_EQ(reader.blockCount(), 0u) << c.what;
  }
  // Sixteen bytes are less than a header, so the size has to be checked before any field is read.
  // A null buffer is the caller's mistake and gets E_INVALIDARG instead.
  auto tiny = std::make_shared<VirtualBuffer>();
  ASSERT_EQ(tiny->allocate(16, u"Tiny"), S_OK);
  RasterBlockSet reader;
  EXPECT_EQ(reader.attach(tiny), HRESULT_FROM_WIN32(13));
  EXPECT_EQ(reader.attach(nullptr), E_INVALIDARG);
}

// A header written for another layout of the header or the records (as another build
// writes it) is refused with RevisionMismatch and named on stderr, whatever its figures.
TEST(RasterBlockSet, RefusesHeadersOfAnotherLayout) {
  testsupport::TempMachineRoot root;
  constexpr ULONGLONG kSize = 8192;
  std::uint64_t total = 0;
  const RasterGeometry good = *planLayout(1024, 4, total);
  // Each entry moves one of the version, the header size and the record size up or down and leaves
  // the geometry good, so the refusal must come from the layout check and not from the checks on
  // ranges.
  const struct {
    const char* what;
    std::function<void(RasterBlocksHeader&)> spoil;
  } cases[] = {
      {"an earlier version", [](RasterBlocksHeader& h) { h.version = kRasterBlocksVersion - 1; }},
      {"a later version", [](RasterBlocksHeader& h) { h.version = kRasterBlocksVersion + 1; }},
      {"a longer header", [](RasterBlocksHeader& h) { h.headerSize = sizeof(RasterBlocksHeader) + 8; }},
      {"a shorter header", [](RasterBlocksHeader& h) { h.headerSize = sizeof(RasterBlocksHeader) - 4; }},
      {"longer records", [](RasterBlocksHeader& h) { h.recordSize = sizeof(BlockRecord) + 8; }},
      {"shorter records", [](RasterBlocksHeader& h) { h.recordSize = sizeof(BlockRecord) - 8; }},
  };
  for (const auto& c : cases) {
    auto buffer = bufferWithHeader(kSize, u"OtherLayout", good, c.spoil);
    ASSERT_TRUE(buffer);
    RasterBlockSet reader;
    // Capturing starts right before attach and ends right after it, so the text examined is what
    // attach reported.
    testing::internal::CaptureStderr();
    // A different code from the 13 given for bad figures, so a caller can tell a header of another
    // layout from a damaged one.
    EXPECT_EQ(reader.attach(buffer), HRESULT_FROM_WIN32(win_error::RevisionMismatch)) << c.what;
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("raster-block"), std::string::npos) << c.what << ": " << reported;
    // The report must carry the buffer's own name, so that whoever reads it can tell which buffer
    // was refused.
    EXPECT_NE(reported.find(plat::toUtf8(buffer->name())), std::string::npos) << c.what << ": " << reported;
    EXPECT_EQ(reader.blockCount(), 0u) << c.what;
  }
}

}  // namespace
