// A host that ends while the module's diagnostics run: it loads the module given, takes its
// class object (the first class request starts the module's diagnostics thread) and ends
// with the module still loaded and the thread still running, as a program may end at any
// time. Exit status 0 when it got that far; a crash at the end shows as a signal.
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/ClassIds.h"
#include "platform/os/base/Module.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/ClassFactory.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: module-exit-host MODULE\n");
    return 2;
  }
  // Neither the apartment nor the module is left: the process ends with both. The module is
  // held by a static made before the module's own, so that it is unloaded only after the
  // module's statics have gone.
  static std::optional<plat::Module> module;
  plat::com::ApartmentScope apartment{plat::com::COINIT_MULTITHREADED};
  module.emplace(plat::Module::open(argv[1]));
  using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
  const auto get = module->symbolAs<GetClassObject>("DllGetClassObject");
  IUnknown* factory = nullptr;
  if (!get || get(CLSID_PLXHALFL5180InProc, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) {
    std::fprintf(stderr, "no class object from %s\n", argv[1]);
    return 1;
  }
  factory->Release();
  std::printf("diagnostics started\n");
  std::fflush(stdout);
  std::exit(0);
}
