// The local server the COM tests activate: registers the test class on an STA
// thread and serves it until it is killed. Each start appends its process id to
// <root>/com-test-server.starts, so tests can count starts.
#include <fcntl.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Process.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/tests/TestCalls.h"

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
  const HRESULT hr = plat::com::registerClassObject(comtest::CLSID_TestServer, factory, plat::com::CLSCTX_LOCAL_SERVER,
                                                    plat::com::REGCLS_MULTIPLEUSE, &cookie);
  factory->Release();
  if (FAILED(hr)) return 3;
  // Readable by every account, whatever the umask the server was started with.
  const int starts = plat::openFile(plat::machineRoot() / "com-test-server.starts", O_WRONLY | O_APPEND | O_CREAT,
                                    plat::machine_mode::SharedFile);
  if (starts >= 0) {
    const std::string line = std::to_string(::getpid()) + "\n";
    if (::write(starts, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 4;
    ::close(starts);
  }
  plat::Message m;
  while (plat::getMessage(m)) plat::dispatchMessage(m);
  plat::com::revokeClassObject(cookie);
  return 0;
}
