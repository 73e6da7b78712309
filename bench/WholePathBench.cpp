// The whole main path: a two-sheet, two-sided 300 dpi colour job from the feeder,
// scanned by this process acting as the capture host (FL5180IP.dll loaded in process)
// through the installed service FL5180HV_<key>_<digit>.exe and the driver into the
// simulated scanner fl5180-sim, both running as processes of their own; beside a plain
// memcpy of the same bytes.
//
// Each iteration is one job as the host runs it: connect, lock, configure, produce
// payloads until the job ends, release; the sides are counted, not saved.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/ScanJobSetup.h"
#include "platform/base/Text.h"
#include "platform/devices/DeviceNodes.h"
#include "platform/capture/CaptureHost.h"
#include "platform/services/ServiceManager.h"
#include "platform/usbscan/FrameSocket.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RunProgram.h"

namespace {

namespace wire = plat::usbscan::wire;
using namespace bench;

constexpr std::size_t kBlock = 4u << 20;

// One request on the simulator's control connection; true when it was done.
bool SimulatorRequest(const plat::devices::DeviceNode& node, wire::Kind kind, std::uint32_t arg0, std::uint32_t arg1) {
  wire::FrameSocket s;
  if (!s.connect(node.socketPath)) return false;
  wire::FrameHeader h;
  h.kind = wire::Kind::Hello;
  h.arg0 = static_cast<std::uint32_t>(wire::Role::Control);
  wire::Frame reply;
  if (!s.send(h) || s.receive(reply) != wire::ReadResult::Ok || reply.header.status != 0) return false;
  h = {};
  h.kind = kind;
  h.id = 1;
  h.arg0 = arg0;
  h.arg1 = arg1;
  return s.send(h, nullptr) && s.receive(reply) == wire::ReadResult::Ok && reply.header.status == 0;
}

// A machine with the suite installed and a scanner plugged in. It is made before this
// process starts any thread (the machine program runs as a child); the scanner and the
// service are stopped without starting another process.
class WholePathSetup {
 public:
  bool ok = false;
  std::string problem;

  WholePathSetup() {
    auto machine = [](std::vector<std::string> args) {
      args.insert(args.begin(), MACHINE_TOOL);
      return testsupport::runProgram(args);
    };
    for (const auto& step : {std::vector<std::string>{"create"}, std::vector<std::string>{"install", "--from", BIN_FOLDER}}) {
      const auto r = machine(step);
      if (r.status != 0) {
        problem = step[0] + ": " + r.output;
        return;
      }
    }
    const auto plugged = machine({"plug", "--serial", "SN-BENCH"});
    std::smatch m;
    if (plugged.status != 0 || !std::regex_search(plugged.output, m, std::regex("service (FL5180HV_[0-9]{4}_[0-9])"))) {
      problem = "plug: " + plugged.output;
      return;
    }
    service = plat::toUtf16(m[1].str());
    for (const auto& n : plat::devices::listDevices())
      if (n.present) node = n;
    ok = !node.socketPath.empty();
    if (!ok) problem = "no scanner after plugging";
  }

  ~WholePathSetup() {
    if (!service.empty()) plat::services::stopService(service);
    if (!node.socketPath.empty()) SimulatorRequest(node, wire::Kind::Unplug, 1, 0);
  }

  bool loadPaper() { return SimulatorRequest(node, wire::Kind::LoadFeeder, kSheets, 1); }

 private:
  testsupport::TempMachineRoot root;
  std::u16string service;
  plat::devices::DeviceNode node;
};

WholePathSetup& Setup() {
  static WholePathSetup setup;
  return setup;
}

void BM_WholePathScan(benchmark::State& state) {
  WholePathSetup& setup = Setup();
  if (!setup.ok) {
    state.SkipWithError(("the machine could not be set up: " + setup.problem).c_str());
    return;
  }
  plat::plx::capture::CaptureOptions options;
  options.request = {true, true, plat::plx::capture::ColourMode::Color, 300};
  options.blockSize = kBlock;
  options.blockCount = 8;
  options.quiet = true;
  std::uint64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool loaded = setup.loadPaper();
    state.ResumeTiming();
    if (!loaded) {
      state.SkipWithError("the feeder could not be loaded");
      return;
    }
    std::ostringstream out, err;
    plat::plx::capture::CaptureSummary summary;
    const int status = plat::plx::capture::runCapture(
        options, out, err, &summary, [](const plat::plx::capture::SideImage&, std::string*) { return true; });
    if (status != 0 || summary.imageBytes != kJobBytes) {
      state.SkipWithError(("the job did not arrive whole: " + std::to_string(summary.imageBytes) + " bytes; " + err.str())
                              .c_str());
      return;
    }
    total += summary.imageBytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_WholePathScan)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes copied once with memcpy, in blocks of the size the job uses.
void BM_WholePathMemcpySameBytes(benchmark::State& state) { CopyJobInChunks(state, kBlock, kBlock); }
BENCHMARK(BM_WholePathMemcpySameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
