// A second driver client in a process of its own: loads the driver library from its
// own folder, and when told opens and locks the scanner, holds the lock until told to
// let go, then unlocks and closes. Tests start it to compete for a scanner.
//
//   lld_lock_holder <interface path> <take event> <held event> <release event>
//
// Exit status: 0 done; 1 open failed; 2 lock failed; 3 never told to take; 4 never
// told to let go; 5 unlock failed; 6 close failed; 7 bad arguments or no library.
#include <cstddef>
#include <string>

#include "platform/os/base/Bstr.h"
#include "platform/os/base/Module.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/Types.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Wait.h"

namespace {

using ControlFn = int (*)(const void*, DWORD, BSTR, BSTR*, const void*, std::size_t, void*, std::size_t*, BSTR*);

constexpr DWORD kOpen = 0x48000004, kLock = 0x90000001, kUnlock = 0x80000002, kClose = 0x80000005;
constexpr DWORD kWaitMs = 60000;

// Control without XML output; true when the call succeeded. The result record is freed.
bool Call(ControlFn control, const void* handle, DWORD code, const char16_t* xmlIn = nullptr, const void* in = nullptr,
          std::size_t inSize = 0, void* out = nullptr, std::size_t* outSize = nullptr) {
  CComBSTR input(xmlIn);
  BSTR record = nullptr;
  const int ok = control(handle, code, input.m_str, nullptr, in, inSize, out, outSize, &record);
  if (record) plat::bstrFree(record);
  return ok == 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 7;
  const std::u16string path = plat::toUtf16(argv[1]);
  plat::Event take = plat::Event::open(plat::toUtf16(argv[2]));
  plat::Event held = plat::Event::open(plat::toUtf16(argv[3]));
  plat::Event release = plat::Event::open(plat::toUtf16(argv[4]));
  if (!take || !held || !release) return 7;
  plat::Module module = plat::Module::open(plat::mainExecutablePath().parent_path() / "FL5180V.dll");
  if (!module) return 7;
  const auto control = module.symbolAs<ControlFn>("Control");
  if (!control) return 7;

  if (!plat::wait(take, kWaitMs).acquired()) return 3;
  const void* handle = nullptr;
  std::size_t size = sizeof handle;
  if (!Call(control, nullptr, kOpen, path.c_str(), nullptr, 0, &handle, &size) || !handle) return 1;
  const DWORD noWait = 0;
  if (!Call(control, handle, kLock, nullptr, &noWait, sizeof noWait)) return 2;
  held.set();
  if (!plat::wait(release, kWaitMs).acquired()) return 4;
  if (!Call(control, handle, kUnlock)) return 5;
  if (!Call(control, handle, kClose)) return 6;
  module.close();
  return 0;
}
