// regsvr32: registers an in-process server by calling its entry points, as the system's
// program does; the 32-bit build's copy registers 32-bit servers in the 32-bit view.
//   regsvr32 [/s] [/u] [/i[:cmdline]] [/n] <library>
// /u unregisters, /i calls DllInstall with the command line (with /n only DllInstall,
// without it also DllRegisterServer or DllUnregisterServer), /s writes nothing.
// Exit status: 0 done, 1 bad arguments, 3 the library cannot be loaded, 4 it lacks the
// entry point, 5 the entry point failed.
#include <cstdio>
#include <string>

#include "platform/os/base/Module.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/Types.h"

int main(int argc, char** argv) {
  bool silent = false, unregister = false, install = false, noRegister = false;
  std::u16string commandLine;
  std::string library;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "/s" || a == "-s") {
      silent = true;
    } else if (a == "/u" || a == "-u") {
      unregister = true;
    } else if (a == "/n" || a == "-n") {
      noRegister = true;
    } else if (a.rfind("/i", 0) == 0 || a.rfind("-i", 0) == 0) {
      install = true;
      if (a.size() > 3 && a[2] == ':') commandLine = plat::toUtf16(a.substr(3));
    } else if (library.empty()) {
      library = a;
    } else {
      library.clear();
      break;
    }
  }
  if (library.empty() || (noRegister && !install)) {
    std::fprintf(stderr, "usage: regsvr32 [/s] [/u] [/i[:cmdline]] [/n] <library>\n");
    return 1;
  }
  auto report = [&](const char* what, HRESULT hr) {
    if (!silent)
      std::fprintf(hr == S_OK ? stdout : stderr, "%s in %s: 0x%08X\n", what, library.c_str(),
                   static_cast<unsigned>(hr));
  };
  plat::Module module = plat::Module::open(library);
  if (!module) {
    if (!silent) std::fprintf(stderr, "cannot load %s\n", library.c_str());
    return 3;
  }
  using Register = HRESULT (*)();
  using Install = HRESULT (*)(int, const char16_t*);
  if (!noRegister) {
    const char* name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    const auto entry = module.symbolAs<Register>(name);
    if (!entry) {
      if (!silent) std::fprintf(stderr, "%s has no %s\n", library.c_str(), name);
      return 4;
    }
    const HRESULT hr = entry();
    report(name, hr);
    if (FAILED(hr)) return 5;
  }
  if (install) {
    const auto entry = module.symbolAs<Install>("DllInstall");
    if (!entry) {
      if (!silent) std::fprintf(stderr, "%s has no DllInstall\n", library.c_str());
      return 4;
    }
    const HRESULT hr = entry(unregister ? 0 : 1, commandLine.c_str());
    report("DllInstall", hr);
    if (FAILED(hr)) return 5;
  }
  return 0;
}
