#include "platform/os/kernelobjects/FileMapping.h"

#include <unistd.h>

#include <cstdint>
#include <limits>

#include "platform/os/base/LastError.h"
#include "platform/os/kernelobjects/KernelObject.h"

namespace plat {

using namespace kdetail;

FileMapping FileMapping::create(ULONGLONG size, ObjectName name) {
  if (size == 0) {
    setLastError(win_error::InvalidParameter);
    return FileMapping();
  }
  // Beyond what a file offset (and a view) can address.
  if (size > static_cast<ULONGLONG>(std::numeric_limits<std::int64_t>::max()) - kHeaderSize) {
    setLastError(win_error::NotEnoughMemory);
    return FileMapping();
  }
  if (name.empty()) return FileMapping(makeLocal(Kind::Mapping, nullptr, size));
  return FileMapping(openNamed(Kind::Mapping, name.text(), true, nullptr, size).object);
}

FileMapping FileMapping::open(ObjectName name) {
  if (name.empty()) {
    setLastError(win_error::InvalidParameter);
    return FileMapping();
  }
  return FileMapping(openNamed(Kind::Mapping, name.text(), false, nullptr).object);
}

namespace {
// The mapping's size, fixed at creation. The figure lives in shared memory that any
// process of the machine can write, so it is held to what this process really mapped.
ULONGLONG usableSize(const kdetail::Object& o) {
  const ULONGLONG stated = o.state->mappingSize;
  if (!o.named) return stated;
  const ULONGLONG mapped = o.baseLength > kdetail::kHeaderSize ? o.baseLength - kdetail::kHeaderSize : 0;
  return stated < mapped ? stated : mapped;
}
}  // namespace

ULONGLONG FileMapping::size() const {
  if (!m_obj) {
    setLastError(win_error::InvalidHandle);
    return 0;
  }
  return usableSize(*m_obj);
}

bool FileMapping::createdBy(DWORD processId, std::uint32_t userId) const {
  if (!m_obj) return false;
  if (!m_obj->named) return processId == static_cast<DWORD>(currentPid()) && userId == ::geteuid();
  const ObjectState& s = *m_obj->state;
  // The creator's record is written once, before the object is published.
  return s.creatorPid > 0 && static_cast<DWORD>(s.creatorPid) == processId && s.creatorUid == userId &&
         processAlive(s.creatorPid, s.creatorStart);
}

bool FileMapping::intact() const { return m_obj && m_obj->intact(); }

MappedView FileMapping::map(ULONGLONG offset, std::size_t length) const {
  MappedView v;
  if (!m_obj) {
    setLastError(win_error::InvalidHandle);
    return v;
  }
  const ULONGLONG total = usableSize(*m_obj);
  if (offset >= total || length > total - offset) {
    setLastError(win_error::InvalidParameter);
    return v;
  }
  v.m_obj = m_obj;
  v.m_data = m_obj->data() + offset;
  v.m_size = length == 0 ? static_cast<std::size_t>(total - offset) : length;
  return v;
}

}  // namespace plat
