// A short-lived driver client: loads the driver library by name through the platform's
// library loader, asks it a few things with no scanner plugged in (the failed open
// starts the library's diagnostics thread) and returns from main. Tests start many at
// once: every one must end with status 0, also while the library's threads are ending.
//
//   lld_exiting_client close|keep
//
// close: the library is unloaded before main returns; keep: it stays loaded and is torn
// down as the process exits.
//
// Exit status: 0 done; 1 a call did not answer as expected; 7 bad arguments or no library.
#include <cstddef>
#include <string_view>

#include "platform/os/base/Bstr.h"
#include "platform/os/base/Module.h"
#include "platform/os/base/Types.h"
#include "platform/os/fs/LibrarySearch.h"

namespace {

using ControlFn = int (*)(const void*, DWORD, BSTR, BSTR*, const void*, std::size_t, void*, std::size_t*, BSTR*);
using ReadFn = int (*)(const void*, BYTE*, std::size_t*, BSTR*, DWORD*);

constexpr DWORD kGetScanners = 0x20000003, kGetNamespaces = 0x20000006, kOpen = 0x48000004;

// Control with an XML answer asked for; the call's result, the strings freed.
int Call(ControlFn control, DWORD code, const char16_t* xmlIn = nullptr, void* out = nullptr,
         std::size_t* outSize = nullptr) {
  CComBSTR input(xmlIn);
  BSTR xml = nullptr;
  BSTR record = nullptr;
  const int ok = control(nullptr, code, input.m_str, out ? nullptr : &xml, nullptr, 0, out, outSize, &record);
  plat::bstrFree(xml);
  plat::bstrFree(record);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::string_view(argv[1]) != "close" && std::string_view(argv[1]) != "keep")) return 7;
  const bool keep = std::string_view(argv[1]) == "keep";
  plat::Module local;
  // Kept: never destroyed (and still reachable at exit, which the volatile keeps the
  // optimiser from undoing), so only the process's exit unloads the library.
  static plat::Module* volatile kept = nullptr;
  if (keep) kept = new plat::Module;
  plat::Module& driver = keep ? *kept : local;
  driver = plat::fs::loadLibrary(u"FL5180V.dll");
  if (!driver) return 7;
  const auto control = driver.symbolAs<ControlFn>("Control");
  const auto read = driver.symbolAs<ReadFn>("Read");
  if (!control || !read) return 7;

  if (Call(control, kGetScanners) != 1 || Call(control, kGetNamespaces) != 1) return 1;
  const void* handle = nullptr;
  std::size_t size = sizeof handle;
  if (Call(control, kOpen, u"\\\\?\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&9#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
           &handle, &size) != 0 ||
      handle)
    return 1;
  BYTE buffer[16];
  std::size_t bufferSize = sizeof buffer;
  DWORD boundary = 0;
  if (read(nullptr, buffer, &bufferSize, nullptr, &boundary) != 0) return 1;
  return 0;
}
