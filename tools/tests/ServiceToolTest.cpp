// The service commands end to end: a test service started, queried and
// stopped by the machine program, session and power events sent to it, and
// the event log shown.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineProcesses.h"
#include "platform/os/services/ServiceState.h"
#include "testsupport/RunProgram.h"
#include "testsupport/ServiceFixture.h"

namespace {

using Result = testsupport::ProgramResult;

Result run(std::vector<std::string> args) {
  args.insert(args.begin(), MACHINE_TOOL);
  return testsupport::runProgram(std::move(args));
}

class ServiceTool : public service_tests::ServiceFixture {};

TEST_F(ServiceTool, StartQueryEventsAndStop) {
  ASSERT_EQ(install(u"ToolSvc"), 0u);
  Result started = run({"service", "start", "ToolSvc"});
  ASSERT_EQ(started.status, 0) << started.output;
  EXPECT_NE(started.output.find("STATE: 4 RUNNING\n"), std::string::npos) << started.output;
  EXPECT_NE(started.output.find("CONTROLS_ACCEPTED: 0xE7\n"), std::string::npos);

  Result query = run({"service", "query", "toolsvc"});
  ASSERT_EQ(query.status, 0);
  EXPECT_NE(query.output.find("STATE: 4 RUNNING\n"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string logged;
  };
  const Case cases[] = {
      {{"session", "logon", "3"}, "session 5 3"},    {{"session", "lock"}, "session 7 1"},
      {{"session", "2", "4"}, "session 2 4"},        {{"power", "suspend"}, "power 0x4"},
      {{"power", "resume-automatic"}, "power 0x12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    std::vector<std::string> args = c.args;
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "delivered to 1 service(s)\n");
    EXPECT_EQ(logged(u"ToolSvc").back(), c.logged);
  }

  Result log = run({"eventlog"});
  ASSERT_EQ(log.status, 0);
  EXPECT_NE(log.output.find("\tToolSvc\tInformation\t0\t0\tstarted ToolSvc\n"), std::string::npos) << log.output;

  Result stopped = run({"service", "stop", "ToolSvc"});
  ASSERT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_NE(stopped.output.find("STATE: 1 STOPPED\n"), std::string::npos);
  EXPECT_FALSE(plat::services::isRunning(u"ToolSvc"));
}

TEST_F(ServiceTool, ErrorsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {{"service", "query", "Nothing"}, 1, "ERROR: Nothing: error 1060\n"},
      {{"service", "start", "Nothing"}, 1, "ERROR: Nothing: error 1060\n"},
      {{"service", "pause", "Nothing"}, 2, "ERROR: service takes start|stop|query <name>\n"},
      {{"session", "dance"},
       2,
       "ERROR: unknown session event: dance (console-connect|console-disconnect|remote-connect|remote-disconnect|"
       "logon|logoff|lock|unlock)\n"},
      {{"power", "suspend", "now"}, 2, "ERROR: power takes <event>\n"},
      {{"power", "6"}, 0, "delivered to 0 service(s)\n"},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.output, c.output);
  }
}

// A status record another build left in another layout: the query fails with the
// refusal and names the record, rather than showing a status it cannot read.
TEST_F(ServiceTool, QueryRefusesAStatusRecordOfAnotherLayout) {
  namespace d = plat::services::detail;
  ASSERT_EQ(install(u"ToolSvc"), 0u);
  d::StatusRecordImage img{};
  img.magic = d::kStatusRecordMagic;
  img.version = d::kStatusRecordVersion + 1;
  img.size = sizeof img;
  d::madeServicesFolder();  // where the record is written
  {
    std::ofstream out(d::statusFile(u"ToolSvc"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&img), sizeof img);
  }
  Result query = run({"service", "query", "ToolSvc"});
  EXPECT_EQ(query.status, 1);
  EXPECT_NE(query.output.find("service status record refused"), std::string::npos) << query.output;
  EXPECT_NE(query.output.find("ERROR: ToolSvc: error 1306\n"), std::string::npos) << query.output;
}

// The names in the services folder.
std::set<std::string> servicesFolderNames() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(plat::services::detail::servicesFolder()))
    names.insert(entry.path().filename().string());
  return names;
}

// A machine being removed loses the status record of a service that still runs (the removal
// reaches services/ before the registry): a start then makes nothing in the folder being
// emptied, and starts no second process of the service.
TEST_F(ServiceTool, AStartOfARunningServiceWhoseStatusRecordIsGoneMakesNothing) {
  namespace d = plat::services::detail;
  ASSERT_EQ(install(u"ToolSvc"), 0u);
  ASSERT_EQ(run({"service", "start", "ToolSvc"}).status, 0);
  const auto record = d::readStatusRecord(u"ToolSvc");
  ASSERT_TRUE(record && record->process.alive());
  ASSERT_TRUE(std::filesystem::remove(d::statusFile(u"ToolSvc")));
  const std::set<std::string> before = servicesFolderNames();

  const Result started = run({"service", "start", "ToolSvc"});
  EXPECT_EQ(servicesFolderNames(), before) << started.output;
  const auto program = m_root.path() / "drive_c" / "Program Files" / "Merrowind" / "Test Service.exe";
  const std::vector<DWORD> running = plat::processesRunning(program, plat::machineRoot());
  EXPECT_EQ(running, std::vector<DWORD>{record->process.pid}) << "the service was started a second time";
  EXPECT_TRUE(record->process.alive());

  // The machine whole again, and any second process ended, for the fixture's stop.
  for (const DWORD pid : running)
    if (pid != record->process.pid) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(d::writeStatusRecord(u"ToolSvc", *record));
}

}  // namespace
