// The local server the COM tests activate: registers the test class on an STA
// thread and serves it until it is killed. Each start appends its process id to
// <root>/com-test-server.starts, so tests can count starts.
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/base/Machine.h"
#include "platform/base/Process.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/tests/TestCalls.h"

int main(int argc, char** argv) {
  bool embedding = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "-Embedding") embedding = true;
  if (!embedding) {
    std::fprintf(stderr, "started without -Embedding\n");
    return 2;
  }
  plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
  comtest::serverState().apartmentThread = plat::currentThreadId();
  IClassFactory* factory = comtest::newTestFactory();
  DWORD cookie = 0;
  const HRESULT hr = plat::com::registerClassObject(comtest::CLSID_TestServer, factory,
                                                    plat::com::CLSCTX_LOCAL_SERVER, plat::com::REGCLS_MULTIPLEUSE,
                                                    &cookie);
  factory->Release();
  if (FAILED(hr)) return 3;
  {
    std::ofstream starts(plat::machineRoot() / "com-test-server.starts", std::ios::app);
    starts << ::getpid() << "\n";
  }
  plat::Message m;
  while (plat::getMessage(m)) plat::dispatchMessage(m);
  plat::com::revokeClassObject(cookie);
  return 0;
}
