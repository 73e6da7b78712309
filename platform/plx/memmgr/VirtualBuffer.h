// The memory manager's named virtual buffer: a named file mapping that one process
// allocates under a fresh name and any other process of the machine opens by that
// name, then maps and unmaps ranges of. Every range is checked against the size of the
// mapping, never against figures another process wrote.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/os/base/Types.h"
#include "platform/os/kernelobjects/FileMapping.h"

namespace plat::plx {

class VirtualBuffer {
 public:
  VirtualBuffer() = default;
  VirtualBuffer(const VirtualBuffer&) = delete;
  VirtualBuffer& operator=(const VirtualBuffer&) = delete;

  // A new buffer of size bytes (zeroed) named "Global\" + prefix + "_" and a suffix
  // unique in the machine. E_INVALIDARG for size 0, an empty prefix or one with a
  // backslash; HRESULT of the mapping's error otherwise. Drops what was attached.
  HRESULT allocate(ULONGLONG size, std::u16string_view prefix);
  // Attaches to the buffer another process allocated. The mapping's error as an HRESULT
  // (0x80070002 when no process holds one of that name). Drops what was attached.
  HRESULT open(std::u16string_view name);
  // Drops the buffer; views still mapped stay valid until unmapped.
  void close();

  bool isOpen() const;
  std::u16string name() const;
  ULONGLONG size() const;  // 0 when nothing is attached

  // A pointer to bytes [offset, offset + length) of the buffer. E_HANDLE when nothing is
  // attached, E_INVALIDARG for length 0 or a range outside the buffer, E_OUTOFMEMORY
  // for a range larger than this process's address space, E_POINTER for a null out;
  // *out is null on every failure.
  HRESULT map(ULONGLONG offset, ULONGLONG length, void** out);
  // Ends one map of the pointer. E_INVALIDARG when the pointer is not mapped.
  HRESULT unmap(void* p);
  // Maps still open (for tests and leak checks).
  std::size_t mappedViews() const;

 private:
  mutable std::mutex m_lock;
  FileMapping m_mapping;
  std::u16string m_name;
  ULONGLONG m_size = 0;
  std::multimap<void*, MappedView> m_views;
};

}  // namespace plat::plx
