// A small program, built in both bitnesses, that does one thing on the machine for a
// test of the other bitness: sets or waits for an event, holds or waits for a mutex,
// checks and answers in a mapping, reads or writes the registry in a view, starts,
// queries or stops a service. Every wait is bounded; the exit status is the answer.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/kernelobjects/FileMapping.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Wait.h"
#include "platform/os/registry/Key.h"
#include "platform/os/services/ServiceManager.h"

namespace {

namespace reg = plat::registry;

// Exit statuses beyond 0 (done, signalled).
constexpr int kTimedOut = 1;
constexpr int kAbandoned = 2;
constexpr int kNotFound = 3;
constexpr int kUsage = 64;
constexpr int kFailed = 70;

// As long as the test waits on a peer (a 32-bit one starts slowly under the emulator).
constexpr DWORD kWaitLimitMs = 60000;

std::u16string arg(const char* s) { return plat::toUtf16(s); }

int waitStatus(const plat::WaitResult& r) {
  switch (r.status) {
    case plat::WaitStatus::Signalled:
      return 0;
    case plat::WaitStatus::Abandoned:
      return kAbandoned;
    case plat::WaitStatus::Timeout:
      return kTimedOut;
    default:
      return kFailed;
  }
}

// handshake IN OUT: waits for the event IN (made by the test), then sets OUT.
int handshake(const char* in, const char* out) {
  auto inEvent = plat::Event::open(arg(in));
  auto outEvent = plat::Event::open(arg(out));
  if (!inEvent || !outEvent) return kNotFound;
  if (const int s = waitStatus(plat::wait(inEvent, kWaitLimitMs))) return s;
  return outEvent.set() ? 0 : kFailed;
}

// event-open NAME: prints the error of opening the event (0 when it opened).
int eventOpen(const char* name) {
  auto e = plat::Event::open(arg(name));
  std::printf("%u\n", e ? 0u : plat::lastError());
  return e ? 0 : kFailed;
}

// mutex-hold NAME READY: takes the mutex, sets READY, and stays until killed (or
// the wait limit passes), never releasing it.
int mutexHold(const char* name, const char* ready) {
  auto m = plat::Mutex::create(true, arg(name));
  auto r = plat::Event::open(arg(ready));
  if (!m || !r) return kNotFound;
  r.set();
  ::sleep(kWaitLimitMs / 1000);
  std::_Exit(kTimedOut);
}

// mutex-wait NAME MS: waits for the mutex (and lets it go).
int mutexWait(const char* name, const char* ms) {
  auto m = plat::Mutex::open(arg(name));
  if (!m) return kNotFound;
  const int s = waitStatus(plat::wait(m, static_cast<DWORD>(std::strtoul(ms, nullptr, 10))));
  if (s == 0 || s == kAbandoned) m.release();
  return s;
}

// mapping-answer NAME EXPECTED ANSWER: checks the text at offset 0 of the mapping and
// writes the answer at offset 1024.
int mappingAnswer(const char* name, const char* expected, const char* answer) {
  auto mapping = plat::FileMapping::open(arg(name));
  if (!mapping) return kNotFound;
  auto view = mapping.map();
  if (!view || view.size() < 2048) return kFailed;
  const auto* text = static_cast<const char*>(view.data());
  if (std::strncmp(text, expected, 1024) != 0) return kFailed;
  std::memcpy(static_cast<char*>(view.data()) + 1024, answer, std::strlen(answer) + 1);
  return 0;
}

reg::REGSAM viewFlag(std::string_view view) {
  if (view == "32") return reg::KEY_WOW64_32KEY;
  if (view == "64") return reg::KEY_WOW64_64KEY;
  return 0;
}

// reg-set VIEW PATH NAME VALUE / reg-get VIEW PATH NAME: a DWORD under HKLM.
int regSet(const char* view, const char* path, const char* name, const char* value) {
  reg::Key key;
  if (reg::Key::create(reg::Hive::LocalMachine, arg(path), reg::KEY_ALL_ACCESS | viewFlag(view), key)) return kFailed;
  return key.setDword(arg(name), static_cast<DWORD>(std::strtoul(value, nullptr, 10))) ? kFailed : 0;
}
int regGet(const char* view, const char* path, const char* name) {
  reg::Key key;
  DWORD value = 0;
  if (reg::Key::open(reg::Hive::LocalMachine, arg(path), reg::KEY_READ | viewFlag(view), key) ||
      key.getDword(arg(name), value))
    return kNotFound;
  std::printf("%u\n", value);
  return 0;
}

// service-start|service-stop|service-query NAME.
int service(std::string_view verb, const char* name) {
  namespace svc = plat::services;
  if (verb == "service-start") {
    if (svc::startService(arg(name))) return kFailed;
    return svc::waitForState(arg(name), svc::SERVICE_RUNNING, kWaitLimitMs) ? 0 : kTimedOut;
  }
  if (verb == "service-stop") return svc::stopService(arg(name), kWaitLimitMs) ? kFailed : 0;
  const auto status = svc::queryStatus(arg(name));
  if (!status) return kNotFound;
  std::printf("%s %u\n", svc::stateName(status->dwCurrentState), status->dwProcessId);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view verb = argc > 1 ? argv[1] : "";
  if (verb == "bitness") {
    std::printf("%zu\n", sizeof(void*) * 8);
    return 0;
  }
  if (verb == "handshake" && argc == 4) return handshake(argv[2], argv[3]);
  if (verb == "event-open" && argc == 3) return eventOpen(argv[2]);
  if (verb == "mutex-hold" && argc == 4) return mutexHold(argv[2], argv[3]);
  if (verb == "mutex-wait" && argc == 4) return mutexWait(argv[2], argv[3]);
  if (verb == "mapping-answer" && argc == 5) return mappingAnswer(argv[2], argv[3], argv[4]);
  if (verb == "reg-set" && argc == 6) return regSet(argv[2], argv[3], argv[4], argv[5]);
  if (verb == "reg-get" && argc == 5) return regGet(argv[2], argv[3], argv[4]);
  if (verb.starts_with("service-") && argc == 3) return service(verb, argv[2]);
  std::fprintf(stderr,
               "usage: %s bitness | handshake IN OUT | event-open NAME | mutex-hold NAME READY |\n"
               "  mutex-wait NAME MS | mapping-answer NAME EXPECTED ANSWER | reg-set VIEW PATH NAME VALUE |\n"
               "  reg-get VIEW PATH NAME | service-start|service-stop|service-query NAME\n",
               argv[0]);
  return kUsage;
}
