/*
 * Works out where the header, the records and the block data lie in a raster-block buffer. The
 * filling side goes from wanted sizes through planLayout to writeHeader; the reading side goes
 * from a header found in a buffer through validateLayout back to the same geometry. Sizes are
 * compared by subtracting or dividing first, so that large figures cannot wrap around 64 bits.
 */
#include "platform/plx/memmgr/RasterBlockLayout.h"

#include <limits>

#include "platform/os/base/SharedRecord.h"

namespace plat::plx {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::optional<std::uint64_t> alignUp(std::uint64_t v, std::uint64_t alignment) {
  if (v > kMax - (alignment - 1)) return std::nullopt;
  return (v + alignment - 1) / alignment * alignment;
}
}  // namespace

// Four blocks of 65536 bytes need 64 + 4 * 128 = 576 bytes of header and records, so data starts
// at 4096 and totalSize becomes 4096 + 262144 = 266240. totalSize is left untouched when nothing
// is returned.
std::optional<RasterGeometry> planLayout(std::uint64_t blockSize, std::uint32_t blockCount, std::uint64_t& totalSize) {
  if (blockSize == 0 || blockCount == 0) return std::nullopt;
  RasterGeometry g;
  g.blockCount = blockCount;
  g.blockSize = blockSize;
  g.recordsOffset = sizeof(RasterBlocksHeader);
  const auto data = alignUp(g.recordsOffset + std::uint64_t{blockCount} * sizeof(BlockRecord), kRasterDataAlignment);
  if (!data) return std::nullopt;
  g.dataOffset = *data;
  if (blockSize > (kMax - g.dataOffset) / blockCount) return std::nullopt;
  totalSize = g.dataOffset + blockSize * blockCount;
  return g;
}

void writeHeader(RasterBlocksHeader& header, const RasterGeometry& g) {
  header = RasterBlocksHeader{};
  header.magic = kRasterBlocksMagic;
  header.version = kRasterBlocksVersion;
  header.headerSize = sizeof(RasterBlocksHeader);
  header.recordSize = sizeof(BlockRecord);
  header.blockCount = g.blockCount;
  header.blockSize = g.blockSize;
  header.recordsOffset = g.recordsOffset;
  header.dataOffset = g.dataOffset;
}

DWORD validateLayout(const RasterBlocksHeader& h, std::uint64_t bufferSize, std::string_view where,
                     RasterGeometry& geometry) {
  constexpr DWORD kBad = win_error::InvalidData;
  if (bufferSize < sizeof(RasterBlocksHeader)) return kBad;
  constexpr plat::RecordLayout kHeader{"raster-block header", kRasterBlocksMagic, kRasterBlocksVersion,
                                       sizeof(RasterBlocksHeader)};
  constexpr plat::RecordLayout kRecord{"raster-block record", kRasterBlocksMagic, kRasterBlocksVersion,
                                       sizeof(BlockRecord)};
  if (const DWORD e = plat::checkRecordHeader(kHeader, where, h.magic, h.version, h.headerSize)) return e;
  if (const DWORD e = plat::checkRecordHeader(kRecord, where, h.magic, h.version, h.recordSize)) return e;
  if (h.blockCount == 0 || h.blockSize == 0) return kBad;
  // Records are accessed through atomics, which need the 8-byte alignment.
  if (h.recordsOffset < sizeof(RasterBlocksHeader) || h.recordsOffset % alignof(BlockRecord) != 0) return kBad;
  const std::uint64_t recordBytes = std::uint64_t{h.blockCount} * sizeof(BlockRecord);
  // The first test keeps the sum in the second from wrapping. Both together put the records wholly
  // inside the first dataOffset bytes.
  if (h.recordsOffset > kMax - recordBytes || h.recordsOffset + recordBytes > h.dataOffset) return kBad;
  if (h.dataOffset > bufferSize) return kBad;
  // blockCount is nonzero by now. The product blockSize * blockCount could wrap and pass, the
  // quotient cannot.
  if (h.blockSize > (bufferSize - h.dataOffset) / h.blockCount) return kBad;
  geometry.blockCount = h.blockCount;
  geometry.blockSize = h.blockSize;
  geometry.recordsOffset = h.recordsOffset;
  geometry.dataOffset = h.dataOffset;
  return win_error::Success;
}

}  // namespace plat::plx
