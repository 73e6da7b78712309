// A second emitter library for the diagnostics tests: appends "<feature> TAB <message>"
// lines to <machine root>/test-emitter.log, so a test can tell which emitter is loaded.
// Built without its entry as well, to stand for a library that lacks "Emit".
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/os/base/Machine.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/Types.h"

#ifndef TEST_EMITTER_WITHOUT_ENTRY
extern "C" __attribute__((visibility("default"))) int Emit(const char16_t*, int, DWORD, DWORD, const char16_t*,
                                                           const char16_t* feature, const char16_t* message) {
  std::string line = plat::toUtf8(feature ? feature : u"") + "\t" + plat::toUtf8(message ? message : u"") + "\n";
  const auto file = plat::machineRoot() / "test-emitter.log";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok ? 0 : -1;
}
#else
extern "C" __attribute__((visibility("default"))) int NotEmit() { return 0; }
#endif
