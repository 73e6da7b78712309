/*
 * Keeps a cursor over the blocks of one virtual buffer and reads and writes their records through
 * a view of the buffer's first dataOffset bytes. allocate and attach both end in layOverLocked,
 * which installs buffer, view and geometry together; after that a block has to be made current
 * before its data or record can be used. The mutex orders threads that share this object, while
 * other processes are ordered only by the release and acquire on a record's commits word. Helpers
 * ending in Locked expect the caller to hold the mutex.
 */
#include "platform/plx/memmgr/RasterBlockSet.h"

#include <atomic>
#include <cstring>
#include <limits>

#include "platform/os/base/Text.h"

namespace plat::plx {

namespace {

// Records live in memory that other processes write too: every access is atomic.
template <class T>
T load(const T& word, std::memory_order order = std::memory_order_relaxed) {
  // atomic_ref needs a non-const object, hence the cast; a load does not write to the word.
  return std::atomic_ref<T>(const_cast<T&>(word)).load(order);
}
template <class T>
void store(T& word, T value, std::memory_order order = std::memory_order_relaxed) {
  std::atomic_ref<T>(word).store(value, order);
}

const HRESULT kBadLayout = HRESULT_FROM_WIN32(win_error::InvalidData);

}  // namespace

RasterBlockSet::~RasterBlockSet() {
  std::lock_guard lock(m_lock);
  detachLocked();
}

// The view is unmapped explicitly because the buffer is shared: another holder may keep it alive,
// and the view would stay in its table. Metadata text and extra data are kept, as they do not
// depend on the buffer.
void RasterBlockSet::detachLocked() {
  if (m_buffer && m_head) m_buffer->unmap(m_head);
  m_head = nullptr;
  m_buffer.reset();
  m_geometry = RasterGeometry{};
  m_current.reset();
}

// The new view is mapped before the old state is dropped, so a failure leaves the object on its
// former buffer. On success no block is current until firstBlock or selectBlock is called.
HRESULT RasterBlockSet::layOverLocked(std::shared_ptr<VirtualBuffer> buffer, const RasterGeometry& g) {
  void* head = nullptr;
  const HRESULT hr = buffer->map(0, g.dataOffset, &head);
  if (FAILED(hr)) return hr;
  detachLocked();
  m_buffer = std::move(buffer);
  m_head = head;
  m_geometry = g;
  return S_OK;
}

HRESULT RasterBlockSet::allocate(LONGLONG blockSize, LONGLONG blockCount) {
  if (blockSize <= 0 || blockCount <= 0 || blockCount > std::numeric_limits<std::uint32_t>::max()) return E_INVALIDARG;
  std::uint64_t total = 0;
  const auto g = planLayout(static_cast<std::uint64_t>(blockSize), static_cast<std::uint32_t>(blockCount), total);
  if (!g) return E_INVALIDARG;
  auto buffer = std::make_shared<VirtualBuffer>();
  HRESULT hr = buffer->allocate(total, kBufferPrefix);
  if (FAILED(hr)) return hr;
  void* head = nullptr;
  // Only the header needs writing, so a short view is enough; layOverLocked maps header and
  // records together afterwards. The lock is taken late because the new buffer is not yet visible
  // to other threads.
  hr = buffer->map(0, sizeof(RasterBlocksHeader), &head);
  if (FAILED(hr)) return hr;
  RasterBlocksHeader header;
  writeHeader(header, *g);
  std::memcpy(head, &header, sizeof header);  // records start zeroed: open, nothing used
  buffer->unmap(head);
  std::lock_guard lock(m_lock);
  return layOverLocked(std::move(buffer), *g);
}

HRESULT RasterBlockSet::attach(std::shared_ptr<VirtualBuffer> buffer) {
  if (!buffer || !buffer->isOpen()) return E_INVALIDARG;
  const ULONGLONG size = buffer->size();
  if (size < sizeof(RasterBlocksHeader)) return kBadLayout;
  void* head = nullptr;
  // Just the header is mapped at first, since dataOffset, the length of the lasting view, cannot
  // be used before validateLayout has checked it.
  HRESULT hr = buffer->map(0, sizeof(RasterBlocksHeader), &head);
  if (FAILED(hr)) return hr;
  RasterBlocksHeader header;
  std::memcpy(&header, head, sizeof header);  // checked as copied, never read again
  buffer->unmap(head);
  RasterGeometry g;
  if (const DWORD e = validateLayout(header, size, plat::toUtf8(buffer->name()), g)) return HRESULT_FROM_WIN32(e);
  std::lock_guard lock(m_lock);
  return layOverLocked(std::move(buffer), g);
}

std::shared_ptr<VirtualBuffer> RasterBlockSet::buffer() const {
  std::lock_guard lock(m_lock);
  return m_buffer;
}

ULONGLONG RasterBlockSet::blockSize() const {
  std::lock_guard lock(m_lock);
  return m_geometry.blockSize;
}

DWORD RasterBlockSet::blockCount() const {
  std::lock_guard lock(m_lock);
  return m_geometry.blockCount;
}

HRESULT RasterBlockSet::firstBlock() {
  std::lock_guard lock(m_lock);
  if (m_geometry.blockCount == 0) {
    m_current.reset();
    return S_FALSE;
  }
  m_current = 0;
  return S_OK;
}

HRESULT RasterBlockSet::nextBlock() {
  std::lock_guard lock(m_lock);
  // With three blocks the calls go 0, 1, 2, then S_FALSE. Further calls keep returning S_FALSE, as
  // an empty cursor does not restart at block 0.
  if (!m_current || *m_current + 1 >= m_geometry.blockCount) {
    m_current.reset();
    return S_FALSE;
  }
  ++*m_current;
  return S_OK;
}

HRESULT RasterBlockSet::selectBlock(DWORD index) {
  std::lock_guard lock(m_lock);
  // A bad index leaves the current block as it was. With nothing attached blockCount is 0, so
  // every index is refused.
  if (index >= m_geometry.blockCount) return E_INVALIDARG;
  m_current = index;
  return S_OK;
}

std::optional<DWORD> RasterBlockSet::currentBlock() const {
  std::lock_guard lock(m_lock);
  return m_current;
}

// Needs m_head set and index below blockCount; neither is checked here. With recordsOffset 64,
// record 2 is at 64 + 2 * 128 = 320.
BlockRecord* RasterBlockSet::recordLocked(DWORD index) const {
  auto* base = static_cast<unsigned char*>(m_head) + m_geometry.recordsOffset;
  return reinterpret_cast<BlockRecord*>(base) + index;
}

// m_current needs no range check: it is set only to indexes below blockCount and is cleared
// whenever the geometry changes.
HRESULT RasterBlockSet::currentRecordLocked(BlockRecord** out) const {
  if (!m_head || !m_current) return E_UNEXPECTED;
  *out = recordLocked(*m_current);
  return S_OK;
}

HRESULT RasterBlockSet::map(ULONGLONG offset, ULONGLONG length, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::lock_guard lock(m_lock);
  if (!m_head || !m_current) return E_UNEXPECTED;
  // This bound keeps a view from running into the next block, which the buffer's own check would
  // allow. For a block of 65536 bytes, offset 65000 leaves at most 536. Testing offset first keeps
  // the subtraction from wrapping.
  if (length == 0 || offset >= m_geometry.blockSize || length > m_geometry.blockSize - offset) return E_INVALIDARG;
  // With data at 4096 and blocks of 65536 bytes, offset 100 in block 1 is buffer offset 4096 +
  // 65536 + 100 = 69732.
  return m_buffer->map(m_geometry.blockOffset(*m_current) + offset, length, out);
}

// No current block is needed, so a view may be ended after the cursor has moved on. The pointer is
// looked up in the buffer attached now, so end views before calling allocate or attach again.
HRESULT RasterBlockSet::unmap(void* p) {
  std::lock_guard lock(m_lock);
  if (!m_buffer) return E_UNEXPECTED;
  if (p == m_head) return E_INVALIDARG;  // the records' own view
  return m_buffer->unmap(p);
}

HRESULT RasterBlockSet::usedBytes(ULONGLONG* out) const {
  if (!out) return E_POINTER;
  std::lock_guard lock(m_lock);
  BlockRecord* r = nullptr;
  if (const HRESULT hr = currentRecordLocked(&r); FAILED(hr)) return hr;
  *out = load(r->usedBytes);
  return S_OK;
}

HRESULT RasterBlockSet::setUsedBytes(ULONGLONG bytes) {
  std::lock_guard lock(m_lock);
  BlockRecord* r = nullptr;
  if (const HRESULT hr = currentRecordLocked(&r); FAILED(hr)) return hr;
  if (bytes > m_geometry.blockSize) return E_INVALIDARG;
  store(r->usedBytes, static_cast<std::uint64_t>(bytes));
  return S_OK;
}

// Data, used bytes and other fields must be written before this call, because the increment of
// commits is what publishes them.
HRESULT RasterBlockSet::commit(LONG boundary) {
  std::lock_guard lock(m_lock);
  BlockRecord* r = nullptr;
  if (const HRESULT hr = currentRecordLocked(&r); FAILED(hr)) return hr;
  store(r->fields[static_cast<std::size_t>(DescriptorField::Boundary)], boundary);
  store(r->state, static_cast<std::uint32_t>(BlockState::Committed));
  // Must stay the last write: release order makes the relaxed stores above visible to a reader
  // that acquires the new count.
  std::atomic_ref<std::uint32_t>(r->commits).fetch_add(1, std::memory_order_release);
  return S_OK;
}

HRESULT RasterBlockSet::field(DescriptorField f, LONG* out) const {
  if (!out) return E_POINTER;
  if (static_cast<std::size_t>(f) >= kDescriptorFieldCount) return E_INVALIDARG;
  std::lock_guard lock(m_lock);
  BlockRecord* r = nullptr;
  if (const HRESULT hr = currentRecordLocked(&r); FAILED(hr)) return hr;
  *out = load(r->fields[static_cast<std::size_t>(f)]);
  return S_OK;
}

HRESULT RasterBlockSet::setField(DescriptorField f, LONG value) {
  if (static_cast<std::size_t>(f) >= kDescriptorFieldCount) return E_INVALIDARG;
  std::lock_guard lock(m_lock);
  BlockRecord* r = nullptr;
  if (const HRESULT hr = currentRecordLocked(&r); FAILED(hr)) return hr;
  store(r->fields[static_cast<std::size_t>(f)], value);
  return S_OK;
}

HRESULT RasterBlockSet::descriptor(BlockDescriptor* out) const {
  if (!out) return E_POINTER;
  std::lock_guard lock(m_lock);
  BlockRecord* r = nullptr;
  if (const HRESULT hr = currentRecordLocked(&r); FAILED(hr)) return hr;
  for (std::size_t i = 0; i < kDescriptorFieldCount; ++i) out->values[i] = load(r->fields[i]);
  return S_OK;
}

// Boundary is overwritten too, so copy the descriptor before commit, which then sets its own
// boundary value.
HRESULT RasterBlockSet::copyDescriptor(const BlockDescriptor& d) {
  std::lock_guard lock(m_lock);
  BlockRecord* r = nullptr;
  if (const HRESULT hr = currentRecordLocked(&r); FAILED(hr)) return hr;
  for (std::size_t i = 0; i < kDescriptorFieldCount; ++i) store(r->fields[i], d.values[i]);
  return S_OK;
}

std::optional<BlockSnapshot> RasterBlockSet::snapshot(DWORD index) const {
  std::lock_guard lock(m_lock);
  if (!m_head || index >= m_geometry.blockCount) return std::nullopt;
  const BlockRecord* r = recordLocked(index);
  BlockSnapshot s;
  // Loaded first, with acquire, so that the loads below see at least what was written before that
  // commit. The current block plays no part, so readers can poll any index.
  s.commits = load(r->commits, std::memory_order_acquire);
  // The word comes from shared memory; a value other than Committed is taken as Open, so the
  // result stays within the enum.
  s.state =
      load(r->state) == static_cast<std::uint32_t>(BlockState::Committed) ? BlockState::Committed : BlockState::Open;
  s.usedBytes = load(r->usedBytes);
  for (std::size_t i = 0; i < kDescriptorFieldCount; ++i) s.descriptor.values[i] = load(r->fields[i]);
  return s;
}

void RasterBlockSet::setMetadataText(std::u16string text) {
  std::lock_guard lock(m_lock);
  m_metadataText = std::move(text);
}

std::u16string RasterBlockSet::metadataText() const {
  std::lock_guard lock(m_lock);
  return m_metadataText;
}

// Length 0 empties the slot, and data may then be null. The bytes are copied before the lock is
// taken, so other threads wait only for the move.
HRESULT RasterBlockSet::setExtraData(int which, const void* data, ULONGLONG length) {
  if (which != 1 && which != 2) return E_INVALIDARG;
  if (!data && length != 0) return E_POINTER;
  if (length > std::numeric_limits<std::size_t>::max()) return E_OUTOFMEMORY;
  std::vector<std::uint8_t> copy;
  if (length != 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    copy.assign(bytes, bytes + static_cast<std::size_t>(length));
  }
  std::lock_guard lock(m_lock);
  m_extra[which - 1] = std::move(copy);
  return S_OK;
}

std::vector<std::uint8_t> RasterBlockSet::extraData(int which) const {
  if (which != 1 && which != 2) return {};
  std::lock_guard lock(m_lock);
  return m_extra[which - 1];
}

}  // namespace plat::plx
