// Raster blocks over a virtual buffer (layout in RasterBlockLayout.h): the filling side
// steps through the blocks, maps each block's free space, records how many bytes it
// used and the block's descriptor, and commits the block with a boundary value; the
// reading side, in this or another process, attaches to the same buffer and reads each
// committed block's data and descriptor. The current block, the metadata text and the
// two extra-data buffers belong to this object (this process) only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/plx/memmgr/BlockDescriptor.h"
#include "platform/plx/memmgr/RasterBlockLayout.h"
#include "platform/plx/memmgr/VirtualBuffer.h"

namespace plat::plx {

// What a reader sees of one block.
struct BlockSnapshot {
  BlockState state = BlockState::Open;
  std::uint32_t commits = 0;
  ULONGLONG usedBytes = 0;
  BlockDescriptor descriptor;
};

class RasterBlockSet {
 public:
  // Name prefix of the buffers allocate creates.
  static constexpr std::u16string_view kBufferPrefix = u"RasterBlocks";

  RasterBlockSet() = default;
  ~RasterBlockSet();
  RasterBlockSet(const RasterBlockSet&) = delete;
  RasterBlockSet& operator=(const RasterBlockSet&) = delete;

  // Creates blockCount blocks of blockSize bytes in a new virtual buffer. E_INVALIDARG
  // for a figure of 0 or below or a total that cannot be represented.
  HRESULT allocate(LONGLONG blockSize, LONGLONG blockCount);
  // Lays the blocks over an open buffer that holds a raster-block layout. E_INVALIDARG
  // for a null or closed buffer; HRESULT_FROM_WIN32(1306) when its header was written
  // for another layout, HRESULT_FROM_WIN32(13) when it does not describe blocks
  // inside the buffer.
  HRESULT attach(std::shared_ptr<VirtualBuffer> buffer);
  // The buffer under the blocks (null before allocate or attach).
  std::shared_ptr<VirtualBuffer> buffer() const;

  ULONGLONG blockSize() const;
  DWORD blockCount() const;

  // S_OK and the first block is current; S_FALSE when there are no blocks.
  HRESULT firstBlock();
  // S_OK and the next block is current; S_FALSE after the last (nothing is current then).
  HRESULT nextBlock();
  // Makes block index current. E_INVALIDARG outside the blocks.
  HRESULT selectBlock(DWORD index);
  // The current block's index, or nothing.
  std::optional<DWORD> currentBlock() const;

  // Operations on the current block; E_UNEXPECTED when no block is current.
  // map/unmap as VirtualBuffer's, with offset and length inside the block.
  HRESULT map(ULONGLONG offset, ULONGLONG length, void** out);
  HRESULT unmap(void* p);
  HRESULT usedBytes(ULONGLONG* out) const;
  // E_INVALIDARG beyond the block size.
  HRESULT setUsedBytes(ULONGLONG bytes);
  // The block's Boundary field := boundary, then it is committed for readers. A block
  // may be committed again after more data went in.
  HRESULT commit(LONG boundary);
  HRESULT field(DescriptorField f, LONG* out) const;
  HRESULT setField(DescriptorField f, LONG value);
  HRESULT descriptor(BlockDescriptor* out) const;
  // Copies every field of d into the current block's descriptor.
  HRESULT copyDescriptor(const BlockDescriptor& d);

  // Reader's view of any block; nothing outside the blocks.
  std::optional<BlockSnapshot> snapshot(DWORD index) const;

  // The payload's metadata text and its two extra-data buffers.
  void setMetadataText(std::u16string text);
  std::u16string metadataText() const;
  HRESULT setExtraData(int which, const void* data, ULONGLONG length);  // which: 1 or 2
  std::vector<std::uint8_t> extraData(int which) const;

 private:
  HRESULT layOverLocked(std::shared_ptr<VirtualBuffer> buffer, const RasterGeometry& g);
  void detachLocked();
  BlockRecord* recordLocked(DWORD index) const;
  HRESULT currentRecordLocked(BlockRecord** out) const;

  mutable std::mutex m_lock;
  std::shared_ptr<VirtualBuffer> m_buffer;
  void* m_head = nullptr;  // header and records, mapped while attached
  RasterGeometry m_geometry;
  std::optional<DWORD> m_current;
  std::u16string m_metadataText;
  std::vector<std::uint8_t> m_extra[2];
};

}  // namespace plat::plx
