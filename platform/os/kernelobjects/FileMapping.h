// Memory sections: unnamed (this process) or named, shared by every process of the
// machine. Memory starts zeroed. Named mappings follow the object rules of
// SyncObjects.h (183 when it existed — its size is kept —, 6 for another kind,
// 2 for open without holder); the mapping ends with its last handle or view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/os/kernelobjects/Wait.h"

namespace plat {

// A mapped view. Keeps its mapping alive while it exists.
class MappedView {
 public:
  MappedView() = default;
  explicit operator bool() const { return m_data != nullptr; }
  void* data() const { return m_data; }
  std::size_t size() const { return m_size; }
  void unmap() {
    m_obj.reset();
    m_data = nullptr;
    m_size = 0;
  }

 private:
  friend class FileMapping;
  std::shared_ptr<kdetail::Object> m_obj;
  void* m_data = nullptr;
  std::size_t m_size = 0;
};

class FileMapping {
 public:
  FileMapping() = default;
  // size > 0, else 87. Too large to back: 8.
  static FileMapping create(ULONGLONG size, ObjectName name = {});
  static FileMapping open(ObjectName name);

  explicit operator bool() const { return m_obj != nullptr; }
  void close() { m_obj.reset(); }
  ULONGLONG size() const;
  // A view of [offset, offset + length); length 0 maps to the end. Outside the
  // mapping (or an empty view): empty view, lastError 87.
  MappedView map(ULONGLONG offset = 0, std::size_t length = 0) const;
  // True when the named mapping was made by the running process processId of the
  // account userId (the owner a mapping keeps, whatever its name says). An unnamed
  // mapping was made by this process.
  bool createdBy(DWORD processId, std::uint32_t userId) const;
  // False once another process shrank the named mapping's file under this process's
  // views. Its lost pages then read as zeros here and take writes that nobody else
  // sees (the process goes on instead of dying of SIGBUS): an operation that used the
  // mapping fails when it finds it no longer intact.
  bool intact() const;

 private:
  explicit FileMapping(std::shared_ptr<kdetail::Object> obj) : m_obj(std::move(obj)) {}
  std::shared_ptr<kdetail::Object> m_obj;
};

}  // namespace plat
