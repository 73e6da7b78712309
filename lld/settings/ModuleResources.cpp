// The table of the library's built-in resources.
#include "lld/settings/ModuleResources.h"

#include <mutex>
#include <vector>

#include "platform/os/base/Text.h"

namespace {

struct Entry {
  const char16_t* type;
  DWORD number;
  const void* data;
  std::size_t size;
};

// A function-local table, so that registrations from any file's static
// initialisation find it constructed.
std::vector<Entry>& Table() {
  static std::vector<Entry> table;
  return table;
}
std::mutex& TableLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

ModuleResource::ModuleResource(const char16_t* type, DWORD number, const void* data, std::size_t size) {
  std::lock_guard<std::mutex> guard(TableLock());
  Table().push_back(Entry{type, number, data, size});
}

bool FindModuleResource(std::u16string_view type, DWORD number, const void** data, std::size_t* size) {
  std::lock_guard<std::mutex> guard(TableLock());
  for (const Entry& e : Table()) {
    if (e.number == number && e.type && plat::iequals(type, e.type)) {
      if (data) *data = e.data;
      if (size) *size = e.size;
      return true;
    }
  }
  return false;
}
