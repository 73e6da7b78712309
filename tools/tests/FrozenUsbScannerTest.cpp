// A USB scanner whose simulator process stops answering (a stopped process, as a hung device
// is) at its first descriptor request or pipe reset, or in the middle of a scan: the
// device-core front end's run ends by itself with its status, tells no page it cut as whole,
// and the next run scans once the process goes on.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/base/MachineProcesses.h"
#include "platform/os/base/Process.h"
#include "platform/os/usbscan/FrameSocket.h"
#include "sim/EngineProtocol.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RunProgram.h"

namespace {

namespace fs = std::filesystem;
namespace wire = plat::usbscan::wire;
using Result = testsupport::ProgramResult;

// How long a run that meets a stopped scanner may take before it counts as hung.
constexpr int kStoppedRunBoundMs = 120000;

Result machine(std::vector<std::string> args) {
  args.insert(args.begin(), MACHINE_TOOL);
  return testsupport::runProgram(std::move(args));
}

// A duplex colour scan of the sheets in the feeder into folder, then terminate.
Result scan(const fs::path& folder, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {DEVCORE_FRONT, "init",   "scan",  "--source", "duplex",
                                   "--mode",      "colour", "--dpi", "150"};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(folder.string());
  args.push_back("terminate");
  return testsupport::runProgram(std::move(args), kStoppedRunBoundMs);
}

// One fault request through the simulator's device socket, as a control connection; its status
// (0xFFFFFFFF without an answer).
std::uint32_t injectFault(const fs::path& socketPath, wire::FaultCode code, std::uint32_t arg) {
  wire::FrameSocket socket;
  wire::FrameHeader h;
  h.kind = wire::Kind::Hello;
  h.arg0 = static_cast<std::uint32_t>(wire::Role::Control);
  wire::Frame reply;
  if (!socket.connect(socketPath.string(), testsupport::kLongWaitMs) || !socket.send(h) ||
      socket.receive(reply) != wire::ReadResult::Ok)
    return 0xFFFFFFFF;
  h = {};
  h.kind = wire::Kind::InjectFault;
  h.id = 1;
  h.arg0 = static_cast<std::uint32_t>(code);
  h.arg1 = arg;
  if (!socket.send(h) || socket.receive(reply) != wire::ReadResult::Ok) return 0xFFFFFFFF;
  return reply.header.status;
}

// Whether the process is stopped (state T in /proc/<pid>/stat).
bool stopped(DWORD pid) {
  const std::string stat = plat::processFile(pid, "stat");
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The page files a run told, each checked to be a whole side.
std::vector<std::string> toldWholeSides(const std::string& output) {
  std::vector<std::string> told;
  std::size_t at = 0;
  while ((at = output.find("page-", at)) != std::string::npos) {
    const std::size_t colon = output.find(": ", at);
    const std::size_t end = output.find('\n', at);
    if (colon == std::string::npos || end == std::string::npos || colon > end) break;
    told.push_back(output.substr(at, colon - at));
    EXPECT_EQ(output.substr(colon + 2, end - colon - 2), "1272 x 1650") << "a side told shorter than the sheet";
    at = end;
  }
  std::sort(told.begin(), told.end());
  return told;
}

enum class Stop {
  AtRequest,      // the process stops when the first device-file request of a kind arrives
  AtScan,         // it stops when the SCAN command arrives: before any image data
  InAPayload,     // it stops in the middle of the answer to an image READ
  OnceDataFlows,  // it stops in the middle of an image READ's answer past the first sheet's sides
};

struct StopCase {
  const char* name;
  Stop stop;
  wire::Kind kind = wire::Kind::Hello;  // with AtRequest
};
const StopCase kStopCases[] = {
    // The listing asks each device for its descriptor, and the device's probe starts with a
    // reset of its bulk-in pipe.
    {"AtTheDescriptorRequest", Stop::AtRequest, wire::Kind::Descriptor},
    {"AtThePipeReset", Stop::AtRequest, wire::Kind::ResetPipe},
    {"BeforeDataFlows", Stop::AtScan},
    {"InTheMiddleOfAPayload", Stop::InAPayload},
    {"OnceDataFlows", Stop::OnceDataFlows},
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class FrozenUsbScanner : public ::testing::TestWithParam<StopCase> {
 protected:
  // A case that fails leaves nothing running.
  void TearDown() override {
    if (simulator.alive()) ::kill(static_cast<pid_t>(simulator.pid), SIGKILL);
  }
  testsupport::TempMachineRoot root;
  plat::ProcessIdentity simulator;
};

TEST_P(FrozenUsbScanner, TheScanEndsWithItsStatusAndTheNextOneScans) {
  ASSERT_EQ(machine({"create"}).status, 0);
  const Result plugged = machine({"plug", "--serial", "SN9"});
  ASSERT_EQ(plugged.status, 0) << plugged.output;
  const std::vector<DWORD> processes = plat::processesInMachine(root.path());
  ASSERT_EQ(processes.size(), 1u) << "the simulator";
  simulator = plat::identityOf(processes[0]);
  ASSERT_EQ(machine({"paper", "feeder", "10"}).status, 0);
  const fs::path socketPath = root.path() / "devices" / "5&1a2b3c4d&0&1.sock";
  switch (GetParam().stop) {
    case Stop::AtRequest:
      ASSERT_EQ(injectFault(socketPath, wire::FaultCode::StopAtRequest, static_cast<std::uint32_t>(GetParam().kind)),
                0u);
      break;
    case Stop::AtScan:
      ASSERT_EQ(injectFault(socketPath, wire::FaultCode::StopAtCommand, sim::proto::op::Scan), 0u);
      break;
    case Stop::InAPayload:
      // Well into the first side's image, which comes in answers far larger than a line.
      ASSERT_EQ(injectFault(socketPath, wire::FaultCode::StopInBulkIn, 200000), 0u);
      break;
    case Stop::OnceDataFlows:
      // Past both sides of the first sheet (1272 x 1650 colour pixels each, 6.3 MB), however
      // the sides share the answers: the run has a whole side to tell.
      ASSERT_EQ(injectFault(socketPath, wire::FaultCode::StopInBulkIn, 16000000), 0u);
      break;
  }
  const fs::path cut = root.path() / "cut";
  const Result r = scan(cut);
  EXPECT_TRUE(stopped(simulator.pid)) << "the simulator did not stop where it was told to";
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("failed, status 129"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("scanned:"), std::string::npos) << r.output;
  const std::vector<std::string> told = toldWholeSides(r.output);
  EXPECT_EQ(filesIn(cut), told) << "a side saved but not told, or told but not saved:\n" << r.output;
  if (GetParam().stop == Stop::OnceDataFlows) {
    EXPECT_NE(std::find(told.begin(), told.end(), "page-0001-front.png"), told.end()) << r.output;
  } else {
    EXPECT_EQ(told, std::vector<std::string>{}) << r.output;
  }

  ASSERT_EQ(::kill(static_cast<pid_t>(simulator.pid), SIGCONT), 0);
  const fs::path next = root.path() / "next";
  const Result again = scan(next, {"--pages", "2"});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("scanned: 2 sheet(s), 4 side(s)"), std::string::npos) << again.output;
  EXPECT_EQ(toldWholeSides(again.output), (std::vector<std::string>{"page-0001-back.png", "page-0001-front.png",
                                                                    "page-0002-back.png", "page-0002-front.png"}));
}

INSTANTIATE_TEST_SUITE_P(Stops, FrozenUsbScanner, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
