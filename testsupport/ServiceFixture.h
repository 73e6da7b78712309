// A machine root with the test service program copied into its C: drive, and
// services installed from it that are stopped again at the end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/base/Text.h"
#include "platform/os/services/EventLog.h"
#include "platform/os/services/ServiceManager.h"
#include "platform/os/services/ServiceState.h"
#include "testsupport/MachineRoot.h"

namespace service_tests {

namespace svc = plat::services;

inline constexpr char16_t kProgram[] = u"C:\\Program Files\\Merrowind\\Test Service.exe";

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto folder = m_root.path() / "drive_c" / "Program Files" / "Merrowind";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(TEST_SERVICE, folder / "Test Service.exe");
  }

  // Every service process the test started has ended before the machine goes: one that
  // reported its stop may still be letting go of the machine.
  void TearDown() override {
    for (auto& name : m_installed) {
      if (svc::isRunning(name) && svc::stopService(name) != 0) {
        if (const auto s = svc::queryStatus(name); s && s->dwProcessId)
          ::kill(static_cast<pid_t>(s->dwProcessId), SIGKILL);
      }
      const auto record = svc::detail::readStatusRecord(name);
      if (!record) continue;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (record->process.alive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (record->process.alive()) {
        ADD_FAILURE() << "the process of the service " << plat::toUtf8(name) << " outlived its test";
        ::kill(static_cast<pid_t>(record->process.pid), SIGKILL);
      }
    }
  }

  // Installs a demand-start service running the test program with options.
  DWORD install(const std::u16string& name, const std::u16string& options = {},
                DWORD startType = svc::SERVICE_DEMAND_START) {
    svc::ServiceControlManager scm;
    svc::Service service;
    if (const DWORD e = svc::ServiceControlManager::open(svc::SC_MANAGER_ALL_ACCESS, scm)) return e;
    svc::ServiceConfig c;
    c.name = name;
    c.startType = startType;
    c.imagePath = u"\"" + std::u16string(kProgram) + u"\"" + (options.empty() ? u"" : u" " + options);
    c.dependencies = {u"RPCSS"};
    const DWORD e = scm.createService(c, svc::SERVICE_ALL_ACCESS, service);
    if (e == 0) m_installed.push_back(name);
    return e;
  }

  static svc::Service open(const std::u16string& name, DWORD access = svc::SERVICE_ALL_ACCESS) {
    svc::ServiceControlManager scm;
    svc::Service service;
    svc::ServiceControlManager::open(svc::SC_MANAGER_ALL_ACCESS, scm);
    scm.openService(name, access, service);
    return service;
  }

  // The texts the service logged, in order.
  static std::vector<std::string> logged(const std::u16string& source) {
    std::vector<std::string> texts;
    for (auto& r : svc::readEventLog())
      if (r.source == source && !r.strings.empty()) texts.push_back(plat::toUtf8(r.strings[0]));
    return texts;
  }

  // Waits until the service has logged the text (events arrive on the
  // service's threads, after the call that caused them returned).
  static bool waitForLogged(const std::u16string& source, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      for (auto& t : logged(source))
        if (t == text) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  testsupport::TempMachineRoot m_root;
  std::vector<std::u16string> m_installed;
};

}  // namespace service_tests
