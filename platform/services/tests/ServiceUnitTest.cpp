// Command-line splitting, the event log, and the dispatcher outside a service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/services/CommandLine.h"
#include "platform/services/EventLog.h"
#include "platform/services/ServiceDispatcher.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace svc = plat::services;

// Each line is split and the whole list compared, so a missing, extra or wrongly joined argument
// fails. The table covers blank lines, quotes inside words, backslashes before and away from a
// quote, doubled quotes and empty arguments.
TEST(CommandLineTest, SplitsAsWindowsProgramsDo) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> args;
  };
  const Case cases[] = {
      {u"", {}},
      {u"   ", {}},
      {u"C:\\a\\prog.exe", {u"C:\\a\\prog.exe"}},
      {u"\"C:\\Program Files\\a b.exe\" -Service", {u"C:\\Program Files\\a b.exe", u"-Service"}},
      {u"  prog   one\ttwo  ", {u"prog", u"one", u"two"}},
      {u"prog \"two words\" x\"y z\"w", {u"prog", u"two words", u"xy zw"}},
      {u"prog a\\\\b a\\\\\\\"b", {u"prog", u"a\\\\b", u"a\\\"b"}},
      {u"prog \"a\\\\\" b", {u"prog", u"a\\", u"b"}},
      {u"prog \"a\"\"b\"", {u"prog", u"a\"b"}},
      {u"prog \"\"", {u"prog", u""}},
      {u"C:\\dir\\\"x\" y", {u"C:\\dir\\x", u"y"}},  // the program name escapes nothing
      {u"prog \\\\?\\usb#vid_3e8b&pid_5a17#x 1", {u"prog", u"\\\\?\\usb#vid_3e8b&pid_5a17#x", u"1"}},
  };
  for (const auto& c : cases) {
    // Names the line in the failure message, as the loop shares one expectation.
    SCOPED_TRACE(plat::toUtf8(c.line));
    EXPECT_EQ(svc::splitCommandLine(c.line), c.args);
  }
}

// Parent and child append at the same time after one first warning: 1 + 50 + 50 = 101 records. A
// lost or torn record would change the count or the strings read back.
TEST(EventLogTest, RecordsAreAppendedWholeFromSeveralProcesses) {
  testsupport::TempMachineRoot root;
  const auto source = svc::EventSource::registerSource(nullptr, u"FL5180HV_0001_1");
  ASSERT_TRUE(source.isOpen());
  // The line break and the tab must come back as blanks, which the check of the first record's
  // strings confirms.
  const std::u16string_view strings[] = {u"Service started", u"line\nbreak\tand tab"};
  ASSERT_TRUE(source.report(svc::EVENTLOG_WARNING_TYPE, 3, 42, strings));
  testsupport::ChildProcess child([] {
    const auto s = svc::EventSource::registerSource(u"", u"Child");
    // This overload takes a count and an array of pointers; the null pointer must read back as an
    // empty string, not shorten the list.
    const char16_t* texts[] = {u"from a child", nullptr};
    for (int i = 0; i < 50; ++i)
      if (!s.report(svc::EVENTLOG_INFORMATION_TYPE, 0, 0, 2, texts)) return 1;
    return 0;
  });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(source.report(svc::EVENTLOG_ERROR_TYPE, 0, 7, {}));
  ASSERT_EQ(child.wait(), 0);

  const auto records = svc::readEventLog();
  ASSERT_EQ(records.size(), 101u);
  // The warning was reported before the child existed, so it must be the first record whatever the
  // order of the rest.
  EXPECT_EQ(records[0].source, u"FL5180HV_0001_1");
  EXPECT_EQ(records[0].type, svc::EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(records[0].category, 3);
  EXPECT_EQ(records[0].eventId, 42u);
  EXPECT_EQ(records[0].strings, (std::vector<std::u16string>{u"Service started", u"line break and tab"}));
  EXPECT_EQ(records[0].time.size(), 24u);
  int fromChild = 0;
  for (const auto& r : records) {
    // How the two processes' records interleave is not fixed, so the child's are picked out by
    // source.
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
  // A source that was never registered is closed, and reporting through it must fail with an error
  // of its own.
  svc::EventSource closed;
  EXPECT_FALSE(closed.report(svc::EVENTLOG_INFORMATION_TYPE, 0, 0, {}));
  EXPECT_EQ(plat::lastError(), static_cast<DWORD>(win_error::InvalidHandle));
}

// The service table and the handler registration need functions of these shapes; the calls below
// are expected to fail, so the bodies do nothing.
void unusedMain(DWORD, char16_t**) {}
DWORD unusedHandler(DWORD, DWORD, void*, void*) { return 0; }

TEST(DispatcherTest, AProgramNotStartedAsAServiceCannotConnect) {
  testsupport::TempMachineRoot root;
  // The table is valid and ends with the null entry, so the failure comes from not running as a
  // service.
  const svc::SERVICE_TABLE_ENTRYW table[] = {{u"Svc", unusedMain}, {nullptr, nullptr}};
  EXPECT_FALSE(svc::startServiceCtrlDispatcher(table));
  // The last error is checked right after each failing call, before another call can replace it.
  EXPECT_EQ(plat::lastError(), svc::service_error::ControllerConnectFailed);
  EXPECT_FALSE(svc::startServiceCtrlDispatcher(nullptr));
  EXPECT_EQ(plat::lastError(), static_cast<DWORD>(win_error::InvalidParameter));
  EXPECT_EQ(svc::registerServiceCtrlHandlerEx(u"Svc", unusedHandler, nullptr), nullptr);
  EXPECT_EQ(plat::lastError(), svc::service_error::ControllerConnectFailed);
  svc::SERVICE_STATUS status{};
  // The status is a real one, so only the null handle can be the reason for the refusal.
  EXPECT_FALSE(svc::setServiceStatus(nullptr, &status));
  EXPECT_EQ(plat::lastError(), static_cast<DWORD>(win_error::InvalidHandle));
  svc::DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  EXPECT_EQ(svc::registerDeviceNotification(nullptr, &filter, svc::DEVICE_NOTIFY_SERVICE_HANDLE), nullptr);
  EXPECT_FALSE(svc::unregisterDeviceNotification(nullptr));
}

}  // namespace
