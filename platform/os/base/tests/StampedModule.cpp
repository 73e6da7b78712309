// A small shared library with exports and a version record, loaded by the tests.
#include "platform/os/base/Process.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int BaseTestAnswer(int x) { return x * 2 + 1; }

// The file of this library, as the library itself finds it.
EXPORT bool BaseTestOwnPath(char* out, unsigned size) {
  const auto path = plat::modulePathOf(reinterpret_cast<const void*>(&BaseTestAnswer)).string();
  if (path.size() + 1 > size) return false;
  path.copy(out, path.size());
  out[path.size()] = '\0';
  return true;
}
