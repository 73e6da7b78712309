// How a virtual buffer is laid out as raster blocks, so that blocks filled in one
// process are read in another: a header, one record per block (its state, used bytes
// and descriptor), then the blocks' data, each block blockSize bytes.
//
//   offset 0                 RasterBlocksHeader (64 bytes)
//   offset recordsOffset     BlockRecord[blockCount] (128 bytes each)
//   offset dataOffset        block 0 data, block 1 data, ... (dataOffset is 4096-aligned)
//
// All words are little-endian host integers, the 64-bit ones at 8-byte offsets, so
// 32-bit and 64-bit processes share one layout. A reader takes nothing of the header
// on trust: see validateLayout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/os/base/Types.h"
#include "platform/plx/memmgr/BlockDescriptor.h"

namespace plat::plx {

inline constexpr std::uint32_t kRasterBlocksMagic = 0x52584C50u;  // "PLXR"
inline constexpr std::uint32_t kRasterBlocksVersion = 1;
inline constexpr std::uint64_t kRasterDataAlignment = 4096;

struct RasterBlocksHeader {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t headerSize;  // sizeof(RasterBlocksHeader)
  std::uint32_t recordSize;  // sizeof(BlockRecord)
  std::uint32_t blockCount;
  std::uint32_t reserved0;
  alignas(8) std::uint64_t blockSize;
  alignas(8) std::uint64_t recordsOffset;
  alignas(8) std::uint64_t dataOffset;
  alignas(8) std::uint64_t reserved1[2];
};
static_assert(sizeof(RasterBlocksHeader) == 64 && alignof(RasterBlocksHeader) == 8);
static_assert(offsetof(RasterBlocksHeader, recordSize) == 12 && offsetof(RasterBlocksHeader, blockCount) == 16 &&
              offsetof(RasterBlocksHeader, blockSize) == 24 && offsetof(RasterBlocksHeader, recordsOffset) == 32 &&
              offsetof(RasterBlocksHeader, dataOffset) == 40);

enum class BlockState : std::uint32_t { Open = 0, Committed = 1 };

// Written by the filling process; `commits` moves (release) after everything else of a
// commit, so a reader that sees it move (acquire) sees the block's data and fields.
// Every word is accessed atomically, so usedBytes keeps its 8-byte alignment in
// 32-bit processes too.
struct BlockRecord {
  std::uint32_t state;    // BlockState
  std::uint32_t commits;  // times the block was committed
  alignas(8) std::uint64_t usedBytes;
  std::int32_t fields[kDescriptorFieldCount];  // DescriptorField order
  std::uint8_t reserved[128 - 16 - 4 * kDescriptorFieldCount];
};
static_assert(sizeof(BlockRecord) == 128 && alignof(BlockRecord) == 8);
static_assert(offsetof(BlockRecord, commits) == 4 && offsetof(BlockRecord, usedBytes) == 8 &&
              offsetof(BlockRecord, fields) == 16);

// The figures of a layout once checked against the buffer's real size.
struct RasterGeometry {
  std::uint32_t blockCount = 0;
  std::uint64_t blockSize = 0;
  std::uint64_t recordsOffset = 0;
  std::uint64_t dataOffset = 0;

  std::uint64_t blockOffset(std::uint32_t index) const { return dataOffset + blockSize * index; }
};

// The layout for blockCount blocks of blockSize bytes, and the buffer size it needs;
// nothing when a figure is 0 or the total would overflow.
std::optional<RasterGeometry> planLayout(std::uint64_t blockSize, std::uint32_t blockCount, std::uint64_t& totalSize);
void writeHeader(RasterBlocksHeader& header, const RasterGeometry& g);
// Checks a header read from the buffer named where, of bufferSize bytes, and gives its
// geometry. RevisionMismatch when it was written for another layout (version, header
// or record size; reported on stderr), InvalidData when it is no raster-block header
// or its figures do not describe blocks inside the buffer: zero figures, records
// not before data, a block outside the buffer (overflow-safe).
DWORD validateLayout(const RasterBlocksHeader& header, std::uint64_t bufferSize, std::string_view where,
                     RasterGeometry& geometry);

}  // namespace plat::plx
