/*
 * Wraps a named file mapping together with a table of the views handed out from it. allocate and
 * open build the new mapping in a local and swap it in under the lock; map then checks a range
 * against the mapping's size and files the view under its address, where unmap finds it. The table
 * is separate from the mapping, so replacing or closing the buffer does not end views.
 */
#include "platform/plx/memmgr/VirtualBuffer.h"

#include <atomic>
#include <cstdio>
#include <limits>
#include <random>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"

namespace plat::plx {

namespace {

// An error code of 0 would convert to S_OK and make a failure look like success, hence the
// fallback.
HRESULT lastErrorResult(HRESULT fallback) {
  const DWORD err = lastError();
  return err == win_error::Success ? fallback : HRESULT_FROM_WIN32(err);
}

// Process id, a counter and a random number make up the suffix. The generator is shared by all
// threads and needs the lock; the counter is atomic. The text takes 26 characters plus the
// terminator.
std::u16string uniqueSuffix() {
  static std::atomic<std::uint32_t> sequence{0};
  static std::mutex randomLock;
  static std::mt19937 random{std::random_device{}()};
  std::uint32_t r;
  {
    std::lock_guard lock(randomLock);
    r = random();
  }
  char text[40];
  std::snprintf(text, sizeof text, "%08X_%08X_%08X", static_cast<unsigned>(currentProcessId()),
                static_cast<unsigned>(sequence.fetch_add(1) + 1), static_cast<unsigned>(r));
  return toUtf16(text);
}

}  // namespace

HRESULT VirtualBuffer::allocate(ULONGLONG size, std::u16string_view prefix) {
  if (size == 0 || prefix.empty() || prefix.find(u'\\') != std::u16string_view::npos) return E_INVALIDARG;
  // A name taken already (by chance) is passed over for the next one.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::u16string name = u"Global\\" + std::u16string(prefix) + u"_" + uniqueSuffix();
    FileMapping mapping = FileMapping::create(size, name);
    if (!mapping) return lastErrorResult(E_OUTOFMEMORY);
    // Creating a mapping under an existing name succeeds and yields the existing one, so only the
    // last error tells them apart. It has to be read before another system call can change it.
    if (lastError() == win_error::AlreadyExists) continue;
    const ULONGLONG actual = mapping.size();
    std::lock_guard lock(m_lock);
    m_mapping = std::move(mapping);
    m_name = std::move(name);
    m_size = actual;
    return S_OK;
  }
  return HRESULT_FROM_WIN32(win_error::AlreadyExists);
}

HRESULT VirtualBuffer::open(std::u16string_view name) {
  if (name.empty()) return E_INVALIDARG;
  FileMapping mapping = FileMapping::open(name);
  if (!mapping) {
    close();
    return lastErrorResult(E_FAIL);
  }
  const ULONGLONG actual = mapping.size();
  std::lock_guard lock(m_lock);
  m_mapping = std::move(mapping);
  m_name = std::u16string(name);
  m_size = actual;
  return S_OK;
}

void VirtualBuffer::close() {
  std::lock_guard lock(m_lock);
  m_mapping.close();
  m_name.clear();
  m_size = 0;
}

bool VirtualBuffer::isOpen() const {
  std::lock_guard lock(m_lock);
  return static_cast<bool>(m_mapping);
}

std::u16string VirtualBuffer::name() const {
  std::lock_guard lock(m_lock);
  return m_name;
}

ULONGLONG VirtualBuffer::size() const {
  std::lock_guard lock(m_lock);
  return m_size;
}

HRESULT VirtualBuffer::map(ULONGLONG offset, ULONGLONG length, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::lock_guard lock(m_lock);
  if (!m_mapping) return E_HANDLE;
  // With a size of 4096, offset 4000 allows at most 96 bytes. Comparing with m_size - offset
  // avoids the sum offset + length, which could wrap.
  if (length == 0 || offset >= m_size || length > m_size - offset) return E_INVALIDARG;
  // A 32-bit process cannot map a range of 4 GiB or more of a buffer a 64-bit one made.
  if (length > std::numeric_limits<std::size_t>::max()) return E_OUTOFMEMORY;
  MappedView view = m_mapping.map(offset, static_cast<std::size_t>(length));
  if (!view) return lastErrorResult(E_OUTOFMEMORY);
  // The address is taken first because emplace moves the view into the table, which owns it until
  // unmap.
  void* p = view.data();
  m_views.emplace(p, std::move(view));
  *out = p;
  return S_OK;
}

HRESULT VirtualBuffer::unmap(void* p) {
  std::lock_guard lock(m_lock);
  auto it = m_views.find(p);
  if (it == m_views.end()) return E_INVALIDARG;
  // Removes a single entry, so an address listed twice needs two calls.
  m_views.erase(it);
  return S_OK;
}

std::size_t VirtualBuffer::mappedViews() const {
  std::lock_guard lock(m_lock);
  return m_views.size();
}

}  // namespace plat::plx
