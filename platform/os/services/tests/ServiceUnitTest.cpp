// Command-line splitting, the event log, the dispatcher outside a service, and
// status records the manager cannot read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/ShellFolders.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/registry/Key.h"
#include "platform/os/services/EventLog.h"
#include "platform/os/services/ServiceDispatcher.h"
#include "platform/os/services/ServiceEnvironment.h"
#include "platform/os/services/ServiceManager.h"
#include "platform/os/services/ServiceState.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace svc = plat::services;

TEST(SystemEnvironmentTest, IsTheMachinesWithOnlyTheHostRuntimesVariablesOfThisProcess) {
  testsupport::TempMachineRoot root;
  struct Case {
    const char* name;
    const char* value;
    bool kept;
  };
  const Case cases[] = {
      {"LD_LIBRARY_PATH", "/opt/fl5180/lib", true},
      {"ASAN_OPTIONS", "detect_leaks=0", true},
      {"TSAN_OPTIONS", "halt_on_error=1", true},
      {"UBSAN_OPTIONS", "print_stacktrace=1", true},
      {"ASAN_SYMBOLIZER_PATH", "/usr/bin/llvm-symbolizer", true},
      {"QEMU_LD_PREFIX", "/usr/i686-linux-gnu", true},
      {"Merrowind2010", "true", false},
      {"HOME", "/home/client", false},
      {"LD_PRELOAD", "/opt/client/hook.so", false},
      {"FL5180_SERVICE_NAME", "NotThisOne", false},
      {"SystemRoot", "C:\\Elsewhere", false},
  };
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const auto& c : cases) {
    const char* old = std::getenv(c.name);
    saved.emplace_back(c.name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(c.name, c.value, 1);
  }
  const svc::Environment env = svc::systemEnvironment();
  for (const auto& [name, old] : saved) {
    if (old)
      ::setenv(name, old->c_str(), 1);
    else
      ::unsetenv(name);
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entry = std::string(c.name) + "=" + c.value;
    EXPECT_EQ(std::count(env.begin(), env.end(), entry), c.kept ? 1 : 0);
  }
  const auto drive = root.path() / "drive_c";
  EXPECT_EQ(svc::environmentValue(env, u"PATH"),
            plat::toUtf16((drive / "Windows" / "System32").string() + ":" + (drive / "Windows").string() +
                          ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
  EXPECT_EQ(svc::environmentValue(env, u"fl5180_machine_root"), plat::toUtf16(root.path().string()));
  EXPECT_EQ(svc::environmentValue(env, u"SYSTEMROOT"), u"C:\\Windows");
  EXPECT_EQ(svc::environmentValue(env, u"windir"), u"C:\\Windows");
  for (const char16_t* unset : {u"", u"PATH=", u"Merrowind2010"}) EXPECT_FALSE(svc::environmentValue(env, unset));
  for (const char* name : {"PATH=", "FL5180_MACHINE_ROOT=", "SystemRoot="})
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; }), 1)
        << name;
}

TEST(EventLogTest, RecordsAreAppendedWholeFromSeveralProcesses) {
  testsupport::TempMachineRoot root;
  const auto source = svc::EventSource::registerSource(nullptr, u"FL5180HV_0001_1");
  ASSERT_TRUE(source.isOpen());
  const std::u16string_view strings[] = {u"Service started", u"line\nbreak\tand tab"};
  ASSERT_TRUE(source.report(svc::EVENTLOG_WARNING_TYPE, 3, 42, strings));
  testsupport::ForkedChild child([] {
    const auto s = svc::EventSource::registerSource(u"", u"Child");
    const char16_t* texts[] = {u"from a child", nullptr};
    for (int i = 0; i < 50; ++i)
      if (!s.report(svc::EVENTLOG_INFORMATION_TYPE, 0, 0, 2, texts)) return 1;
    return 0;
  });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(source.report(svc::EVENTLOG_ERROR_TYPE, 0, 7, {}));
  ASSERT_EQ(child.wait(), 0);

  const auto records = svc::readEventLog();
  ASSERT_EQ(records.size(), 101u);
  EXPECT_EQ(records[0].source, u"FL5180HV_0001_1");
  EXPECT_EQ(records[0].type, svc::EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(records[0].category, 3);
  EXPECT_EQ(records[0].eventId, 42u);
  EXPECT_EQ(records[0].strings, (std::vector<std::u16string>{u"Service started", u"line break and tab"}));
  EXPECT_EQ(records[0].time.size(), 24u);
  int fromChild = 0;
  for (const auto& r : records) {
    if (r.source != u"Child") continue;
    ++fromChild;
    EXPECT_EQ(r.strings, (std::vector<std::u16string>{u"from a child", u""}));
  }
  EXPECT_EQ(fromChild, 50);
}

TEST(EventLogTest, OnlyTheLocalLogExists) {
  testsupport::TempMachineRoot root;
  EXPECT_FALSE(svc::EventSource::registerSource(u"\\\\elsewhere", u"Source").isOpen());
  EXPECT_EQ(plat::lastError(), 1722u);
  EXPECT_FALSE(svc::EventSource::registerSource(nullptr, u"").isOpen());
  svc::EventSource closed;
  EXPECT_FALSE(closed.report(svc::EVENTLOG_INFORMATION_TYPE, 0, 0, {}));
  EXPECT_EQ(plat::lastError(), static_cast<DWORD>(win_error::InvalidHandle));
}

void unusedMain(DWORD, char16_t**) {}
DWORD unusedHandler(DWORD, DWORD, void*, void*) { return 0; }

TEST(DispatcherTest, AProgramNotStartedAsAServiceCannotConnect) {
  testsupport::TempMachineRoot root;
  const svc::SERVICE_TABLE_ENTRYW table[] = {{u"Svc", unusedMain}, {nullptr, nullptr}};
  EXPECT_FALSE(svc::startServiceCtrlDispatcher(table));
  EXPECT_EQ(plat::lastError(), svc::service_error::ControllerConnectFailed);
  EXPECT_FALSE(svc::startServiceCtrlDispatcher(nullptr));
  EXPECT_EQ(plat::lastError(), static_cast<DWORD>(win_error::InvalidParameter));
  EXPECT_EQ(svc::registerServiceCtrlHandlerEx(u"Svc", unusedHandler, nullptr), nullptr);
  EXPECT_EQ(plat::lastError(), svc::service_error::ControllerConnectFailed);
  svc::SERVICE_STATUS status{};
  EXPECT_FALSE(svc::setServiceStatus(nullptr, &status));
  EXPECT_EQ(plat::lastError(), static_cast<DWORD>(win_error::InvalidHandle));
  svc::DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  EXPECT_EQ(svc::registerDeviceNotification(nullptr, &filter, svc::DEVICE_NOTIFY_SERVICE_HANDLE), nullptr);
  EXPECT_FALSE(svc::unregisterDeviceNotification(nullptr));
}

// A status file as another build may leave it: the record's own layout with the
// header words given, cut or padded to size bytes.
std::vector<unsigned char> statusFileBytes(std::uint32_t magic, std::uint32_t version, std::uint32_t sizeWord,
                                           std::size_t size) {
  namespace d = svc::detail;
  d::StatusRecordImage img{};
  img.magic = magic;
  img.version = version;
  img.size = sizeWord;
  img.status.dwServiceType = svc::SERVICE_WIN32_OWN_PROCESS;
  img.status.dwCurrentState = svc::SERVICE_STOPPED;
  std::vector<unsigned char> bytes(size, 0);
  std::memcpy(bytes.data(), &img, std::min(size, sizeof img));
  return bytes;
}

// A record of another layout is refused by every operation that needs the service's
// status, and named on stderr; nothing is started over it.
// The machine root pointed at a folder of a temporary root that is not there (yet).
class RemovedMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* const kept = std::getenv("FL5180_MACHINE_ROOT");
    m_previous = kept ? kept : "";
    ::setenv("FL5180_MACHINE_ROOT", machine.c_str(), 1);
  }
  void TearDown() override { ::setenv("FL5180_MACHINE_ROOT", m_previous.c_str(), 1); }

  testsupport::TempMachineRoot m_root;
  const std::filesystem::path machine = m_root.path() / "removed-machine";

 private:
  std::string m_previous;
};

// A service process still ending after its machine was removed only looks: reading or
// waiting for a status makes neither the machine's root nor its services folder again.
TEST_F(RemovedMachineTest, ReadingAStatusMakesNothing) {
  EXPECT_FALSE(svc::detail::readStatusRecord(u"TestSvc").has_value());
  EXPECT_FALSE(svc::detail::waitForStatusChange([] { return false; }, 0, 10));
  EXPECT_FALSE(std::filesystem::exists(machine));
}

// The services folder is made with the machine and never at run time: in a machine whose
// folder has gone (a removal under way), neither a query, a wait nor a write makes it again,
// so the removal finds nothing new to trip over.
TEST(ServicesFolderTest, NothingButTheMachinesMakingMakesIt) {
  testsupport::TempMachineRoot root;
  const std::filesystem::path folder = root.path() / "services";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  std::filesystem::remove(folder);
  EXPECT_FALSE(svc::detail::readStatusRecord(u"TestSvc").has_value());
  EXPECT_FALSE(svc::detail::waitForStatusChange([] { return false; }, 0, 10));
  EXPECT_FALSE(std::filesystem::exists(folder)) << "made by a reader";
  svc::detail::StatusRecord record{};
  record.status.dwCurrentState = svc::SERVICE_STOPPED;
  EXPECT_FALSE(svc::detail::writeStatusRecord(u"TestSvc", record));
  EXPECT_FALSE(std::filesystem::exists(folder)) << "made by a writer";
}

// What a process still running after its machine was removed does at its end (logs, looks
// at the registry, makes a named object, writes its status) fails and makes nothing.
TEST_F(RemovedMachineTest, NoStandInMakesTheRootAgain) {
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"status record",
       [] {
         svc::detail::StatusRecord record{};
         EXPECT_FALSE(svc::detail::writeStatusRecord(u"GoneSvc", record));
       }},
      {"event log",
       [] {
         const std::u16string_view strings[] = {u"stopped"};
         EXPECT_FALSE(svc::EventSource::registerSource(nullptr, u"GoneSvc")
                          .report(svc::EVENTLOG_INFORMATION_TYPE, 0, 1, strings));
       }},
      {"registry",
       [] {
         plat::registry::Key key;
         EXPECT_NE(plat::registry::Key::create(plat::registry::Hive::LocalMachine, u"SOFTWARE\\Gone",
                                               plat::registry::KEY_ALL_ACCESS, key),
                   0u);
       }},
      {"named object", [] { EXPECT_FALSE(plat::Event::create(true, false, u"Global\\gone-event").valid()); }},
      {"shell folder",
       [] {
         std::u16string folder;
         EXPECT_NE(plat::fs::shellFolderPath(plat::fs::ShellFolder::CommonAppData, folder), 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    EXPECT_FALSE(std::filesystem::exists(machine)) << "made the removed machine's root again";
    std::error_code ec;
    std::filesystem::remove_all(machine, ec);
  }
}

// A service process still writing its status while its machine is removed: once the root
// is gone, nothing makes it again, not even a write that found the root there just before.
TEST_F(RemovedMachineTest, AStatusWrittenWhileTheMachineIsRemovedMakesItNotAgain) {
  // Each round removes a machine while a writer keeps making the folder of its status
  // records, as each status write does first: the removal lands in the middle of one.
  EXPECT_EQ(testsupport::roundMadeAgainWhileRemoved(machine, [] { svc::detail::madeServicesFolder(); }), 0)
      << "the removed machine was made again";
  std::error_code ec;
  std::filesystem::remove_all(machine, ec);
  // Into a machine that is gone, a status write fails and makes nothing.
  svc::detail::StatusRecord record{};
  record.status.dwCurrentState = svc::SERVICE_STOPPED;
  EXPECT_FALSE(svc::detail::writeStatusRecord(u"RaceSvc", record));
  EXPECT_FALSE(std::filesystem::exists(machine));
}

TEST(StatusRecordTest, ARecordOfAnotherLayoutIsRefusedNotRead) {
  namespace d = svc::detail;
  testsupport::TempMachineRoot root;
  constexpr char16_t kName[] = u"LayoutSvc";
  svc::ServiceControlManager scm;
  ASSERT_EQ(svc::ServiceControlManager::open(svc::SC_MANAGER_ALL_ACCESS, scm), 0u);
  svc::ServiceConfig config;
  config.name = kName;
  config.imagePath = u"/bin/true";  // would end at once (1067) if it were started
  svc::Service service;
  ASSERT_EQ(scm.createService(config, svc::SERVICE_ALL_ACCESS, service), 0u);

  // The record as this build writes it is read.
  ASSERT_TRUE(d::writeStatusRecord(kName, d::StatusRecord{}));
  svc::SERVICE_STATUS_PROCESS status{};
  EXPECT_EQ(service.queryStatus(status), 0u);

  constexpr std::uint32_t kMagic = d::kStatusRecordMagic;
  constexpr std::uint32_t kVersion = d::kStatusRecordVersion;
  constexpr std::size_t kSize = sizeof(d::StatusRecordImage);
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    DWORD error;
  };
  const Case cases[] = {
      {"version 1 as 64-bit processes wrote it", statusFileBytes(kMagic, 1, 0x10, 72), win_error::RevisionMismatch},
      {"version 1 as 32-bit processes wrote it", statusFileBytes(kMagic, 1, 0x10, 68), win_error::RevisionMismatch},
      {"a later version", statusFileBytes(kMagic, kVersion + 1, kSize, kSize), win_error::RevisionMismatch},
      {"longer than its version's record", statusFileBytes(kMagic, kVersion, kSize + 8, kSize + 8),
       win_error::RevisionMismatch},
      {"shorter than its version's record", statusFileBytes(kMagic, kVersion, kSize - 8, kSize - 8),
       win_error::RevisionMismatch},
      {"a size word that is not the record's", statusFileBytes(kMagic, kVersion, kSize - 8, kSize),
       win_error::RevisionMismatch},
      {"no status record", statusFileBytes(kMagic ^ 0x01000000u, kVersion, kSize, kSize), win_error::InvalidData},
      {"an empty file", {}, win_error::InvalidData},
  };
  d::madeServicesFolder();  // where the records below are written
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::ofstream out(d::statusFile(kName), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(service.queryStatus(status), c.error);
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("service status record"), std::string::npos) << reported;
    EXPECT_NE(reported.find(d::statusFile(kName).string()), std::string::npos) << reported;

    testing::internal::CaptureStderr();
    EXPECT_EQ(service.start(), c.error);
    svc::SERVICE_STATUS after{};
    EXPECT_EQ(service.control(svc::SERVICE_CONTROL_INTERROGATE, after), c.error);
    EXPECT_EQ(svc::stopService(kName, 1000), c.error);
    EXPECT_FALSE(svc::waitForState(kName, svc::SERVICE_STOPPED, 1000));
    testing::internal::GetCapturedStderr();

    std::ifstream in(d::statusFile(kName), std::ios::binary);
    const std::vector<unsigned char> left{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(left, c.bytes);  // left as it was
  }
}

}  // namespace
