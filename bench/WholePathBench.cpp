// The whole main path: a ten-sheet, two-sided 300 dpi colour job from the feeder,
// scanned by this process acting as the capture host (FL5180IP.dll loaded in process)
// through the installed service FL5180HV_<key>_<digit>.exe and the driver into the
// simulated scanner fl5180-sim, both running as processes of their own.
//
// Each iteration is one job as the host runs it: connect, lock, configure, produce
// payloads until the job ends, release; the sides are counted, not saved. Beside it, in
// the same iteration and against the same simulator, a plain reader pulls the same job's
// bytes straight from the device file (window, reserve, scan, image reads of the driver's
// size, release; no service, no driver, no metadata). Counters, in megabytes of 10^6 bytes:
//   path_MBps, plain_MBps   the path's and the plain reader's rates; path_per_plain their ratio
//   service_ms_per_MB       CPU time of the service process (service and driver) per MB delivered
//   sim_ms_per_MB           CPU time of the simulator process per MB, during the path's job
//   sim_plain_ms_per_MB     the same during the plain reader's job
//   host_ms_per_MB          CPU time of this process (the capture host and the in-process
//                           module) per MB, during the path's job
//   host_busy, service_busy, sim_busy   each process's CPU time during the path's job over
//                           the job's wall time: the stages run one after the other when
//                           these add up to about 1, and a stage near 1 bounds the rate
// The CPU times are the processes' own (user and system time of every thread, from
// /proc/<pid>/stat); the simulator's process is the peer of its device socket.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ScanJobSetup.h"
#include "frontends/capturehost/CaptureHost.h"
#include "lld/protocol/EngineRecords.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/services/ServiceManager.h"
#include "platform/os/usbscan/DeviceFile.h"
#include "platform/os/usbscan/FrameSocket.h"
#include "sim/EngineProtocol.h"
#include "sim/WireBytes.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RunProgram.h"

namespace {

namespace wire = plat::usbscan::wire;
namespace proto = sim::proto;
using namespace bench;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 4u << 20;
// The job: ten sheets, both sides, letter paper at 300 dpi in colour.
constexpr std::uint32_t kPathSheets = 10;
constexpr std::uint32_t kLinesPerSide = 3300;
constexpr std::size_t kPathJobBytes = std::size_t{kPathSheets} * 2 * kLinesPerSide * kBytesPerLine;
// The driver reads two-sided colour in chunks of 32 lines of one side.
constexpr std::uint32_t kReadBytes = 32 * kBytesPerLine;
constexpr double kMB = 1e6;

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

// The process serving the device socket: the peer of a connection to it; 0 when unknown.
pid_t SimulatorProcess(const plat::devices::DeviceNode& node) {
  wire::FrameSocket s;
  if (!s.connect(node.socketPath)) return 0;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return 0;
  return peer.pid;
}

// The CPU time (user and system, every thread) a running process has spent, in
// seconds; nothing when it does not run.
std::optional<double> ProcessCpuSeconds(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The fields after the command name (which may hold blanks) start at the state, field 3;
  // utime and stime are fields 14 and 15.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A process's CPU time across a stretch of work.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t pid) : m_pid(pid), m_start(ProcessCpuSeconds(pid)) {}
  // Seconds spent since the meter was made; nothing when the process is gone.
  std::optional<double> spent() const {
    const auto now = ProcessCpuSeconds(m_pid);
    if (!now || !m_start) return std::nullopt;
    return *now - *m_start;
  }

 private:
  pid_t m_pid;
  std::optional<double> m_start;
};

// Reads a job's bytes straight from the simulator's device file, as the engine's USB
// framing takes them: the command block as one bulk-out transfer, the data-out phase as
// the next, the data-in phase and then one status byte on bulk-in.
class PlainReader {
 public:
  explicit PlainReader(const std::u16string& interfacePath)
      : m_file(plat::usbscan::DeviceFile::open(interfacePath, plat::usbscan::FILE_ATTRIBUTE_SYSTEM)),
        m_deviceLock(plat::Semaphore::create(1, 1, DeviceLockName(interfacePath))),
        m_buffer(kReadBytes) {}
  bool ok() const { return m_file.valid() && m_deviceLock.valid(); }
  // What failed in the last job.
  const std::string& problem() const { return m_problem; }

  // The job of `sheets` sheets in the feeder; the image bytes read, or nothing on a failure.
  std::optional<std::size_t> readJob(std::uint32_t sheets) {
    m_problem.clear();
    // The device is the driver's while it holds its lock: the two would mix their commands.
    if (!plat::wait(m_deviceLock, 30000).acquired()) return failed("the driver's device lock");
    std::optional<std::size_t> total = readSheets(sheets);
    m_deviceLock.release();
    return total;
  }

 private:
  using Block = std::array<std::uint8_t, proto::kCommandBlockSize>;
  struct Result {
    bool done = false;  // every phase went through
    std::uint8_t status = 0xFF;
    std::uint32_t dataIn = 0;  // bytes of the data-in phase
  };

  static Block SetWindowBlock() {
    Block b{proto::op::SetWindow};
    sim::wire::put24(b, 6, kWindowDataSize);
    return b;
  }
  static Block ReadImageBlock(std::uint32_t length) {
    Block b{proto::op::Read10, 0, proto::read_type::ImageData};
    sim::wire::put24(b, 6, length);
    return b;
  }

  // The driver's lock of the device (opened, or made as the driver makes it): its named
  // semaphore of the instance in the path
  // ("\\?\usb#vid_...&pid_...#<instance>#{...}").
  static std::u16string DeviceLockName(const std::u16string& interfacePath) {
    const std::size_t first = interfacePath.find(u'#', interfacePath.find(u"pid_"));
    const std::size_t second = interfacePath.find(u'#', first + 1);
    return u"Global\\FL5180LLD_" + interfacePath.substr(first + 1, second - first - 1);
  }

  std::optional<std::size_t> readSheets(std::uint32_t sheets) {
    if (!command(SetWindowBlock(), Window())) return failed("SET WINDOW");
    std::size_t total = 0;
    for (std::uint32_t sheet = 0; sheet < sheets; ++sheet) {
      const auto bytes = readSheet();
      if (!bytes) return std::nullopt;
      total += *bytes;
    }
    return total;
  }

  // The job's window: both sides of letter paper from the feeder at 300 dpi in colour,
  // 2552 pixels a line (of 3 bytes) and 3300 lines a side.
  static std::vector<std::uint8_t> Window() {
    WindowData w{};
    w.Length = kWindowDescriptionSize;
    WindowDescription& d = w.Desc;
    d.XRes = 300;
    d.YRes = 300;
    d.Width = 10200;  // 1/1200 inch
    d.Length = 13200;
    d.Brightness = d.Threshold = d.Contrast = 128;
    d.ImageComp = 5;  // colour
    d.BitsPerChannel = 8;
    d.ADF = 0xC0 | 0x20;  // the feeder, colour
    d.PixelNum = static_cast<WORD>(kBytesPerLine & 0xFFFF);
    d.HiBytePixelNum = static_cast<BYTE>(kBytesPerLine >> 16);
    d.LineNum = static_cast<WORD>((2 * kLinesPerSide) & 0xFFFF);
    d.HiByteLineNum = static_cast<BYTE>((2 * kLinesPerSide) >> 16);
    d.SetCapEx1 = 0x10;  // both sides
    SwapWindowData(w);
    std::vector<std::uint8_t> bytes(sizeof w);
    std::memcpy(bytes.data(), &w, sizeof w);
    return bytes;
  }

  // One sheet: reserve, scan, image reads until both sides have ended, release.
  std::optional<std::size_t> readSheet() {
    if (!command(Block{proto::op::ReserveUnit})) return failed("RESERVE UNIT");
    if (!startScan()) return failed("SCAN");
    std::size_t bytes = 0;
    for (unsigned sidesEnded = 0, reads = 0; sidesEnded < 2; ++reads) {
      if (reads > 1000) return failed("no end of page");
      const Result r = run(ReadImageBlock(kReadBytes), {}, m_buffer.data(), kReadBytes);
      if (!r.done) return failed("READ");
      if (r.status == proto::status::Good) {
        bytes += r.dataIn;
        continue;
      }
      // The end of a side: the sense counts the valid bytes of this read.
      const auto sense = requestSense();
      if (!sense || (*sense)[12] != proto::asc::EndOfPage.asc || (*sense)[13] != proto::asc::EndOfPage.ascq)
        return failed("READ ended without the end of a page");
      bytes += std::min(sim::wire::get32(*sense, 3), r.dataIn);
      ++sidesEnded;
    }
    if (!command(Block{proto::op::ReleaseUnit})) return failed("RELEASE UNIT");
    return bytes;
  }

  // Notes the failed step with the last command's outcome and the last sense fetched.
  std::nullopt_t failed(const char* step) {
    char text[96];
    if (m_last.done) {
      std::snprintf(text, sizeof text, ": status 0x%02X", m_last.status);
    } else {
      std::snprintf(text, sizeof text, ": the transfer failed (error %u)", static_cast<unsigned>(plat::lastError()));
    }
    m_problem = step + std::string(text);
    if (m_sense) {
      std::snprintf(text, sizeof text, ", sense key %u, %02X/%02X", (*m_sense)[2] & 0x0Fu, (*m_sense)[12],
                    (*m_sense)[13]);
      m_problem += text;
    }
    return std::nullopt;
  }

  // SCAN; a lamp still warming is waited for (at most 30 s).
  bool startScan() {
    const auto until = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      const Result r = run(Block{proto::op::Scan, 0, 0, 0, 0, 0x80});
      if (r.done && r.status == proto::status::Good) return true;
      const auto sense = requestSense();
      const bool warming =
          sense && (*sense)[12] == proto::asc::BecomingReady.asc && (*sense)[13] == proto::asc::BecomingReady.ascq;
      if (!r.done || !warming || Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::optional<std::array<std::uint8_t, proto::kSenseSize>> requestSense() {
    std::array<std::uint8_t, proto::kSenseSize> sense{};
    const Result r = run(Block{proto::op::RequestSense, 0, 0, 0, proto::kSenseSize}, {}, sense.data(), sense.size());
    m_sense.reset();
    if (!r.done || r.status != proto::status::Good || r.dataIn != sense.size()) return std::nullopt;
    m_sense = sense;
    return sense;
  }

  // A command without data-in; its sense is fetched when it is refused.
  bool command(const Block& block, const std::vector<std::uint8_t>& dataOut = {}) {
    const Result r = run(block, dataOut);
    if (r.done && r.status == proto::status::CheckCondition) {
      requestSense();
      m_last = r;
    }
    return r.done && r.status == proto::status::Good;
  }

  Result run(const Block& block, const std::vector<std::uint8_t>& dataOut = {}, std::uint8_t* dataIn = nullptr,
             DWORD dataInSize = 0) {
    Result& r = m_last;
    r = Result{};
    DWORD n = 0;
    if (!m_file.write(block.data(), static_cast<DWORD>(block.size()), &n, nullptr)) return r;
    if (!dataOut.empty() && !m_file.write(dataOut.data(), static_cast<DWORD>(dataOut.size()), &n, nullptr)) return r;
    if (dataInSize != 0) {
      if (!m_file.read(dataIn, dataInSize, &n, nullptr)) return r;
      // A command refused before its data phase answers with the status byte alone.
      if (n == 1 && dataInSize != 1) {
        r.status = dataIn[0];
        r.done = true;
        return r;
      }
      r.dataIn = n;
    }
    if (!m_file.read(&r.status, 1, &n, nullptr) || n != 1) return r;
    r.done = true;
    return r;
  }

  plat::usbscan::DeviceFile m_file;
  plat::Semaphore m_deviceLock;
  std::vector<std::uint8_t> m_buffer;
  std::optional<std::array<std::uint8_t, proto::kSenseSize>> m_sense;  // the last sense fetched
  std::string m_problem;
  Result m_last;  // of the last command run
};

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
    for (const auto& step :
         {std::vector<std::string>{"create"}, std::vector<std::string>{"install", "--from", BIN_FOLDER}}) {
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

  bool loadPaper(std::uint32_t sheets) { return SimulatorRequest(node, wire::Kind::LoadFeeder, sheets, 1); }
  pid_t serviceProcess() const {
    const auto status = plat::services::queryStatus(service);
    return status ? static_cast<pid_t>(status->dwProcessId) : 0;
  }
  pid_t simulatorProcess() const { return SimulatorProcess(node); }
  const std::u16string& interfacePath() const { return node.interfacePath; }

 private:
  testsupport::TempMachineRoot root;
  std::u16string service;
  plat::devices::DeviceNode node;
};

WholePathSetup& Setup() {
  static WholePathSetup setup;
  return setup;
}

// One job through the capture host; an empty text when it arrived whole, else what went wrong.
std::string CaptureJob(const plat::plx::capture::CaptureOptions& options) {
  std::ostringstream out, err;
  plat::plx::capture::CaptureSummary summary;
  const int status = plat::plx::capture::runCapture(
      options, out, err, &summary, [](const plat::plx::capture::SideImage&, std::string*) { return true; });
  if (status == 0 && summary.imageBytes == kPathJobBytes) return {};
  return "the job did not arrive whole: " + std::to_string(summary.imageBytes) + " bytes; " + err.str();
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
  // One job first, so that the service runs and the lamp is warm.
  if (!setup.loadPaper(kPathSheets)) {
    state.SkipWithError("the feeder could not be loaded");
    return;
  }
  if (const std::string failed = CaptureJob(options); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  const pid_t service = setup.serviceProcess();
  const pid_t simulator = setup.simulatorProcess();
  if (service <= 0 || simulator <= 0) {
    state.SkipWithError("the service's or the simulator's process is not known");
    return;
  }
  PlainReader plain(setup.interfacePath());
  if (!plain.ok()) {
    state.SkipWithError("the device file could not be opened");
    return;
  }

  double pathSeconds = 0, plainSeconds = 0, serviceCpu = 0, simCpu = 0, simPlainCpu = 0, hostCpu = 0;
  std::uint64_t pathBytes = 0, plainBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!setup.loadPaper(kPathSheets)) {
      state.SkipWithError("the feeder could not be loaded");
      return;
    }
    {
      const CpuMeter sim(simulator);
      const auto start = Clock::now();
      const auto bytes = plain.readJob(kPathSheets);
      plainSeconds += std::chrono::duration<double>(Clock::now() - start).count();
      const auto spent = sim.spent();
      if (!bytes || *bytes != kPathJobBytes || !spent) {
        state.SkipWithError(("the plain reader did not get the job: " + std::to_string(bytes.value_or(0)) + " bytes; " +
                             plain.problem())
                                .c_str());
        return;
      }
      plainBytes += *bytes;
      simPlainCpu += *spent;
    }
    if (!setup.loadPaper(kPathSheets)) {
      state.SkipWithError("the feeder could not be loaded");
      return;
    }
    const CpuMeter serviceMeter(service), simMeter(simulator), hostMeter(::getpid());
    const auto start = Clock::now();
    state.ResumeTiming();
    const std::string failed = CaptureJob(options);
    state.PauseTiming();
    pathSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    const auto serviceSpent = serviceMeter.spent();
    const auto simSpent = simMeter.spent();
    const auto hostSpent = hostMeter.spent();
    if (!failed.empty() || !serviceSpent || !simSpent || !hostSpent) {
      state.SkipWithError(failed.empty() ? "the service or the simulator ended during the job" : failed.c_str());
      return;
    }
    pathBytes += kPathJobBytes;
    serviceCpu += *serviceSpent;
    simCpu += *simSpent;
    hostCpu += *hostSpent;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(pathBytes));
  const double pathMB = static_cast<double>(pathBytes) / kMB;
  const double plainMB = static_cast<double>(plainBytes) / kMB;
  const double pathRate = pathMB / pathSeconds;
  const double plainRate = plainMB / plainSeconds;
  state.counters["path_MBps"] = pathRate;
  state.counters["plain_MBps"] = plainRate;
  state.counters["path_per_plain"] = pathRate / plainRate;
  state.counters["service_ms_per_MB"] = 1000 * serviceCpu / pathMB;
  state.counters["sim_ms_per_MB"] = 1000 * simCpu / pathMB;
  state.counters["sim_plain_ms_per_MB"] = 1000 * simPlainCpu / plainMB;
  state.counters["host_ms_per_MB"] = 1000 * hostCpu / pathMB;
  state.counters["host_busy"] = hostCpu / pathSeconds;
  state.counters["service_busy"] = serviceCpu / pathSeconds;
  state.counters["sim_busy"] = simCpu / pathSeconds;
}
BENCHMARK(BM_WholePathScan)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes copied once with memcpy, in blocks of the size the job uses.
void BM_WholePathMemcpySameBytes(benchmark::State& state) { CopyJobInChunks(state, kBlock, kBlock, kPathJobBytes); }
BENCHMARK(BM_WholePathMemcpySameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
