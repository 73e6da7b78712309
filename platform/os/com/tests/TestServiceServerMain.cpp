// The test server as a service: its dispatcher runs the service main, which
// registers the test class on an STA (the service main's thread) and serves it
// until the stop control, then revokes it and reports the service stopped. Each
// start appends its process id to <root>/com-test-server.starts, as the program
// started with -Embedding does, and writes the environment it was started in to
// <root>/com-test-service.environment, one variable a line.
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Machine.h"
#include "platform/os/base/Process.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/tests/TestCalls.h"
#include "platform/os/kernelobjects/MessageQueue.h"
#include "platform/os/services/ServiceDispatcher.h"

namespace svc = plat::services;

namespace {

svc::SERVICE_STATUS_HANDLE g_handle = nullptr;
std::mutex g_statusLock;
svc::SERVICE_STATUS g_status;
std::atomic<DWORD> g_apartmentThread{0};

void report(DWORD state, DWORD accepted = 0, DWORD exitCode = 0) {
  std::lock_guard guard(g_statusLock);
  g_status.dwServiceType = svc::SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = accepted;
  g_status.dwWin32ExitCode = exitCode;
  g_status.dwCheckPoint = 0;
  g_status.dwWaitHint = state == svc::SERVICE_RUNNING || state == svc::SERVICE_STOPPED ? 0 : 5000;
  svc::setServiceStatus(g_handle, &g_status);
}

DWORD handler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case svc::SERVICE_CONTROL_STOP:
      report(svc::SERVICE_STOP_PENDING);
      plat::postThreadMessage(g_apartmentThread.load(), plat::msg::Quit);
      return 0;
    case svc::SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard guard(g_statusLock);
      svc::setServiceStatus(g_handle, &g_status);
      return 0;
    }
    default:
      return svc::ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void recordEnvironment() {
  std::ofstream out(plat::machineRoot() / "com-test-service.environment", std::ios::trunc);
  for (char** e = environ; e && *e; ++e) out << *e << "\n";
}

void serviceMain(DWORD, char16_t** argv) {
  recordEnvironment();
  g_handle = svc::registerServiceCtrlHandlerEx(argv[0], handler, nullptr);
  if (!g_handle) return;
  report(svc::SERVICE_START_PENDING);

  DWORD exitCode = 0;
  {
    plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
    plat::ensureMessageQueue();  // the stop control may come as soon as the service runs
    g_apartmentThread = plat::currentThreadId();
    comtest::serverState().apartmentThread = plat::currentThreadId();
    IClassFactory* factory = comtest::newTestFactory();
    DWORD cookie = 0;
    const HRESULT hr = plat::com::registerClassObject(
        comtest::CLSID_TestServer, factory, plat::com::CLSCTX_LOCAL_SERVER, plat::com::REGCLS_MULTIPLEUSE, &cookie);
    factory->Release();
    if (SUCCEEDED(hr)) {
      {
        std::ofstream starts(plat::machineRoot() / "com-test-server.starts", std::ios::app);
        starts << ::getpid() << "\n";
      }
      report(svc::SERVICE_RUNNING, svc::SERVICE_ACCEPT_STOP);
      plat::Message m;
      while (plat::getMessage(m)) plat::dispatchMessage(m);
      plat::com::revokeClassObject(cookie);
    } else {
      exitCode = 1;  // ERROR_INVALID_FUNCTION: the class could not be registered
    }
  }
  report(svc::SERVICE_STOPPED, 0, exitCode);
}

}  // namespace

int main() {
  const svc::SERVICE_TABLE_ENTRYW table[] = {{u"", serviceMain}, {nullptr, nullptr}};
  if (!svc::startServiceCtrlDispatcher(table)) {
    std::fprintf(stderr, "dispatcher failed: %u\n", plat::lastError());
    return 1;
  }
  return 0;
}
