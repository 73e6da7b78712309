// The device core's scan pipeline on a 300 dpi A4 page side (2480 x 3508 pixels), each
// figure beside a plain copy of the same bytes measured in the same run:
//   - the reading stage storing a colour side's device blocks into its stage page ring,
//     beside memcpy of the same blocks;
//   - the application's read of a filled ring in requests of 256 KiB, beside memcpy of the
//     same requests; and its read of a spill file, beside a plain read of the same file;
//   - a whole one-sheet feeder job through the exports (SetScanParameter, StartScan,
//     ReadScanEx2, StopScan, EndScanJob) against a simulated Feedlark 5180 served in this
//     process, gray and colour, beside a plain reader that takes the same side straight
//     from the device with raw image READs on the bound transport; and a continuous
//     two-sided job of three sheets beside raw reads of the same sheets in one feed. The
//     engine sends colour as planes, which the colour job packs into pixels: it must keep
//     within 0.7 of the raw reads (job_vs_raw), which the bench reports as an error below that.
// Each figure is bytes of the side a second.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devcore/exports/DriverExports.h"
#include "devcore/os/AccessCtrl.h"
#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/Platform.h"
#include "devcore/os/StageProbe.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/transport/IoObject.h"
#include "devcore/transport/ScanModel.h"
#include "devcore/transport/UsbObject.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/PluggedScanner.h"

namespace {

// A4 at 300 dpi, in pixels and in 1/300 inch.
constexpr WORD kPixels = 2480;
constexpr WORD kLines = 3508;
// The same sheet in the simulator's 1/1200 inch.
constexpr std::uint32_t kSheetLength = 4u * kLines;
// The application's request.
constexpr DWORD kRequest = 256 * 1024;
// The limit of a spill file's block.
constexpr DWORD kSpillBlockLimit = 262144;

// The engine's JPEG ability (bit 3 of its inquiry's YCbCr capability) and the request's
// CompressionArg that has the library send its own tables.
constexpr BYTE kJpegCapability = 0x08;
constexpr BYTE kLibraryTables = 128;

bool IsJpegMode(BYTE mode) { return mode >= SCANMODE_FIRST_JPEG; }

// An A4 side from the feeder in mode at dpi (300 unless told).
ScanParam A4Side(BYTE mode, WORD dpi = 300) {
  ScanParam p{};
  p.Width = kPixels;
  p.Length = kLines;
  p.PixelNum = static_cast<WORD>(DWORD{kPixels} * dpi / 300);
  p.LineNum = static_cast<WORD>(DWORD{kLines} * dpi / 300);
  p.ScanMode = mode;
  p.ScanMethod = SCANMETHOD_ADF;
  const bool colour = mode == SCANMODE_COLOR || (IsJpegMode(mode) && mode != SCANMODE_GRAY_JPEG);
  p.BitsPerPixel = colour ? 24 : mode <= SCANMODE_HALFTONE ? 1 : 8;
  p.ColorFilter = mode == SCANMODE_GRAY || mode == SCANMODE_GRAY_JPEG || mode <= SCANMODE_HALFTONE ? 2 : 0;
  p.Xres = p.YRes = dpi;
  p.ExtScanParam = kExtValid;
  if (IsJpegMode(mode)) {
    p.CompressionArg = kLibraryTables;
    p.EnableBatchScan = 1;
  }
  return p;
}

std::size_t SideBytes(const ScanParam& p) { return std::size_t{LineBytesOf(p)} * LinesOf(p); }

// The bytes of a colour side, made once: a varied 64 KiB pattern repeated.
const std::vector<BYTE>& ColourSide() {
  static const std::vector<BYTE> side = [] {
    std::vector<BYTE> bytes(SideBytes(A4Side(SCANMODE_COLOR)));
    const std::size_t pattern = std::min<std::size_t>(65536, bytes.size());
    for (std::size_t i = 0; i < pattern; ++i) bytes[i] = static_cast<BYTE>((i * 2654435761u) >> 13);
    for (std::size_t at = pattern; at < bytes.size(); at += pattern)
      std::memcpy(bytes.data() + at, bytes.data(), std::min(pattern, bytes.size() - at));
    return bytes;
  }();
  return side;
}

void Report(benchmark::State& state, std::size_t bytesPerIteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytesPerIteration));
}

// Copies from in pieces of at most piece bytes: each piece after the previous one in a
// target as large as from (consecutive), or each to the start of a target of one piece.
void CopyInPieces(benchmark::State& state, const std::vector<BYTE>& from, DWORD piece, bool consecutive) {
  std::vector<BYTE> to(consecutive ? from.size() : piece);
  for (auto _ : state) {
    for (std::size_t at = 0; at < from.size(); at += piece) {
      const std::size_t n = std::min<std::size_t>(piece, from.size() - at);
      std::memcpy(to.data() + (consecutive ? at : 0), from.data() + at, n);
      benchmark::DoNotOptimize(to.data());
      benchmark::ClobberMemory();
    }
  }
  Report(state, from.size());
}

// Once an iteration: prepare(), then side bytes from deliver() (its count of bytes).
// Stops with an error when a side does not arrive whole.
template <class Prepare, class Deliver>
void MeasureSides(benchmark::State& state, std::size_t side, Prepare prepare, Deliver deliver) {
  for (auto _ : state) {
    prepare();
    const std::size_t got = deliver();
    if (got != side) {
      state.SkipWithError(("the side did not arrive whole: " + std::to_string(got) + " bytes, status " +
                           std::to_string(gErrorCode.load()))
                              .c_str());
      return;
    }
  }
  Report(state, side);
}

// A scanner object whose job state the benchmark builds by hand: a colour A4 side from the
// feeder, one page per stage ring as the job sizes it (the side and five inches more).
class StageScanner : public CScanner {
 public:
  StageScanner() {
    m_Plan.TakeScanRequest(A4Side(SCANMODE_COLOR));
    StagesSetUp().entries = std::make_unique<ImageHeader[]>(kImageHeaderCount);
    m_Plan.TakeRingPages(1);
    StagesSetUp().sidePageLimit =
        ULONGLONG{LineBytesOf(Plan().FW.ScanParam)} * (LinesOf(Plan().FW.ScanParam) + 5ull * Plan().FW.ScanParam.YRes);
    bInAPJobState = 1;
    m_Reader.TakeFirstPage();
  }
  ~StageScanner() override { bInAPJobState = 0; }

  // The stage's ring, its memory touched once so that no iteration pays for the first
  // touch, and its data-ready event.
  bool MakeRing(WORD stage) {
    DWORD status = 0;
    plat::Event unused;
    if (!m_Pipeline.AllocateMemory(static_cast<DWORD>(StagesSetUp().sidePageLimit), stage)) return false;
    std::memset(Page(stage).pOffset, 0, Page(stage).size);
    return GetPlatformObject()->MyCreateCond(StagesSetUp().dataReady[stage], unused, status, false, nullptr);
  }
  BufferPage& Page(WORD stage) { return *StagesSetUp().pages[stage].pPageList; }
  ImageHeader& Entry() { return StagesSetUp().entries[0]; }
  DWORD Block() { return Get_Read_Size(LineBytesOf(Plan().FW.ScanParam)); }

  // The reading stage's work on one block of the device: stored into its ring, accounted
  // in the page's entry, the next stage woken.
  bool StoreBlock(const BYTE* data, DWORD length) {
    if (!m_Pipeline.KeepBlock(Entry(), data, length, false, nullptr)) return false;
    m_Pipeline.WakeDataWaiters(THREADID_DATAIN);
    return true;
  }

  // The application reads stage src's ring, which holds side, finished.
  void FillRing(WORD src, const std::vector<BYTE>& side) {
    StagesSetUp().params[THREADID_APREAD].wID = THREADID_APREAD;
    StagesSetUp().params[THREADID_APREAD].wSrcID = src;
    StagesSetUp().params[THREADID_APREAD].pInBuf = &StagesSetUp().pages[src];
    std::memcpy(Page(src).pOffset, side.data(), side.size());
    Entry().dwEffective[src] = static_cast<DWORD>(side.size());
    Entry().bPageFinish[src] = 1;
  }
  // The side is unread again.
  void Rewind(WORD src, DWORD bytes) {
    BufferPage& page = Page(src);
    page.pCurRead = page.pOffset;
    page.pCurWrite = page.pOffset + bytes;
    page.dwByteLeft = bytes;
    Entry().dwTotalOut[src] = 0;
    m_Reader.ResetSideEnd();
  }

  // Disk mode: the reading stage's spill file holds side, finished; blocks as the job
  // sizes them.
  bool FillSpill(const std::vector<BYTE>& side) {
    CPlatform* platform = GetPlatformObject();
    StagesSetUp().useDisk = 1;
    StagesSetUp().params[THREADID_APREAD].wSrcID = THREADID_DATAIN;
    StagesSetUp().params[THREADID_APREAD].pInBuf = &StagesSetUp().pages[THREADID_DATAIN];
    const DWORD line = LineBytesOf(Plan().AP.ScanParam);
    StagesSetUp().spillBlockSize = kSpillBlockLimit / line * line;
    StagesSetUp().spillFront.pBlockBuffer = std::make_unique<BYTE[]>(StagesSetUp().spillBlockSize);
    platform->GetTempFilePath(StagesSetUp().spillFront.szPath, sizeof StagesSetUp().spillFront.szPath,
                              "FL5180Front.raw");
    DWORD status = 0;
    plat::Mutex unused;
    if (StagesSetUp().spillFront.szPath[0] == '\0' || !platform->CreateNewFile(StagesSetUp().spillFront.szPath) ||
        !platform->MyCreateMutex(StagesSetUp().spillFront.hMutex, unused, status, false, nullptr))
      return false;
    const DWORD block = Block();
    for (std::size_t at = 0; at < side.size(); at += block) {
      const auto n = static_cast<DWORD>(std::min<std::size_t>(block, side.size() - at));
      if (!platform->WriteToFile(StagesSetUp().spillFront.szPath, n, side.data() + at)) return false;
    }
    Entry().dwEffective[THREADID_DATAIN] = static_cast<DWORD>(side.size());
    Entry().bPageFinish[THREADID_DATAIN] = 1;
    return true;
  }
  void RewindSpill() {
    Entry().dwTotalOut[THREADID_DATAIN] = 0;
    m_Reader.ResetSideEnd();
    m_Pipeline.DropSpillBlock();
  }
  std::string SpillHostPath() const { return plat::fs::toHostPath(plat::toUtf16(Stages().spillFront.szPath)).string(); }

  BOOL APReadFromDisk(IO_Status2* io) { return m_Reader.ReadFromDisk(io); }
  // The benchmark plays the job's stages: it writes their state.
  PipelineState& StagesSetUp() { return m_Pipeline.State(); }
  BOOL APReadFromMemory(IO_Status2* io) { return m_Reader.ReadFromMemory(io); }
};

// What the stage scanner is given to hold.
enum class Holds { Nothing, EmptyRing, FilledRing, SpillFile };

// A machine of its own, the process's platform object and a stage scanner on it holding
// the reading stage's ring (empty or with the colour side) or a spill file of the side.
struct StageMachine {
  testsupport::TempMachineRoot root;
  std::unique_ptr<StageScanner> scanner;
  bool ok = true;

  explicit StageMachine(Holds what) {
    gErrorCode = 0;
    scanner = std::make_unique<StageScanner>();
    if (what == Holds::EmptyRing || what == Holds::FilledRing) ok = scanner->MakeRing(THREADID_DATAIN);
    if (ok && what == Holds::FilledRing) scanner->FillRing(THREADID_DATAIN, ColourSide());
    if (what == Holds::SpillFile) ok = scanner->FillSpill(ColourSide());
  }
  // False, with the benchmark stopped, when the machine could not be made.
  bool Ready(benchmark::State& state) {
    if (!ok) state.SkipWithError("the stage ring or the spill file could not be made");
    return ok;
  }
  ~StageMachine() {
    scanner.reset();
    DestroyPlatformObject();
  }
};

// Reads one side with reader (APReadFromMemory or APReadFromDisk) in requests of kRequest
// bytes; the side's bytes, or 0 when a read failed or the side did not end.
template <class Reader>
std::size_t ReadSide(Reader reader, std::vector<BYTE>& buffer) {
  std::size_t total = 0;
  for (int call = 0; call < 100000; ++call) {
    IO_Status2 io{};
    io.dwSize = sizeof io;
    io.pBuffer = buffer.data();
    io.dwBufferSize = kRequest;
    if (!reader(&io)) return 0;
    total += io.dwEffective;
    if ((io.bStatus & IOSTATUS_PAGE_DELIVERED) != 0) return total;
  }
  return 0;
}

// ---- the reading stage ---------------------------------------------------------------------

void DataInStoreBlocks(benchmark::State& state) {
  StageMachine machine(Holds::EmptyRing);
  if (!machine.Ready(state)) return;
  StageScanner& s = *machine.scanner;
  const std::vector<BYTE>& side = ColourSide();
  const DWORD block = s.Block();
  for (auto _ : state) {
    s.Entry().Reset();
    s.Rewind(THREADID_DATAIN, 0);
    for (std::size_t at = 0; at < side.size(); at += block) {
      const auto n = static_cast<DWORD>(std::min<std::size_t>(block, side.size() - at));
      if (!s.StoreBlock(side.data() + at, n)) {
        state.SkipWithError("a block was not stored");
        return;
      }
    }
    benchmark::DoNotOptimize(s.Page(THREADID_DATAIN).pOffset);
  }
  if (s.Entry().dwEffective[THREADID_DATAIN].load() != side.size())
    state.SkipWithError("the side was not stored whole");
  state.counters["block"] = block;
  Report(state, side.size());
}

// The same blocks into a target as large as the side.
void DataInMemcpyBlocks(benchmark::State& state) {
  DWORD block = 0;
  {
    StageMachine machine(Holds::Nothing);
    block = machine.scanner->Block();
  }
  CopyInPieces(state, ColourSide(), block, true);
}

// ---- the application's read ----------------------------------------------------------------

void APReadFromRing(benchmark::State& state) {
  StageMachine machine(Holds::FilledRing);
  if (!machine.Ready(state)) return;
  StageScanner& s = *machine.scanner;
  const std::vector<BYTE>& side = ColourSide();
  std::vector<BYTE> buffer(kRequest);
  MeasureSides(
      state, side.size(), [&] { s.Rewind(THREADID_DATAIN, static_cast<DWORD>(side.size())); },
      [&] { return ReadSide([&](IO_Status2* io) { return s.APReadFromMemory(io); }, buffer); });
}

void APReadMemcpy(benchmark::State& state) { CopyInPieces(state, ColourSide(), kRequest, false); }

void APReadFromSpillFile(benchmark::State& state) {
  StageMachine machine(Holds::SpillFile);
  if (!machine.Ready(state)) return;
  StageScanner& s = *machine.scanner;
  const std::vector<BYTE>& side = ColourSide();
  std::vector<BYTE> buffer(kRequest);
  MeasureSides(
      state, side.size(), [&] { s.RewindSpill(); },
      [&] { return ReadSide([&](IO_Status2* io) { return s.APReadFromDisk(io); }, buffer); });
}

// The same file read with read(2) in requests of the same size.
void PlainFileRead(benchmark::State& state) {
  StageMachine machine(Holds::SpillFile);
  if (!machine.Ready(state)) return;
  StageScanner& s = *machine.scanner;
  const std::vector<BYTE>& side = ColourSide();
  const std::string path = s.SpillHostPath();
  std::vector<BYTE> buffer(kRequest);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("the file could not be opened");
      return;
    }
    std::size_t got = 0;
    for (ssize_t n = 0; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
      got += static_cast<std::size_t>(n);
      benchmark::DoNotOptimize(buffer.data());
    }
    ::close(fd);
    if (got != side.size()) {
      state.SkipWithError("the file was not read whole");
      return;
    }
  }
  Report(state, side.size());
}

// ---- the whole read path -------------------------------------------------------------------

// Reads what the job's state holds of the process's scanner object.
struct Peek : CScanner {
  static const ScanParam& Device(const CScanner& s) { return (s.*(&Peek::m_Plan)).State().FW.ScanParam; }
  static bool ScanFlag(const CScanner& s) { return (s.*(&Peek::m_Plan)).State().scanVar.bScanCmdFlag != 0; }
};

// A machine of its own with a simulated Feedlark 5180 served in this process, the library
// initialised for it through the exports and its lamp on.
class PluggedMachine {
 public:
  bool ok = false;

  explicit PluggedMachine(BYTE mode = SCANMODE_GRAY) {
    DestroyPlatformObject();
    gCtrlState = CTRL_IDLE;
    gErrorCode = 0;
    pScannerIO = nullptr;
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    sim::EngineConfig config = testsupport::InMemoryEngine();
    if (IsJpegMode(mode)) config.profile.inquiry.ycbcrCapability = kJpegCapability;
    m_scanner = std::make_unique<testsupport::PluggedScanner>(m_root.path(), u"5&1a2b3c4d&0&1", config);
    ok = m_scanner->started && InitializeDriver() && LampOn();
  }
  ~PluggedMachine() {
    CScanner::DeleteScannerObject();
    CUSBobject::DropDevices();
    DestroyPlatformObject();
    DeleteDebugLogObject();
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    gCtrlState = CTRL_IDLE;
    m_scanner.reset();
  }
  PluggedMachine(const PluggedMachine&) = delete;
  PluggedMachine& operator=(const PluggedMachine&) = delete;

  // One sheet (or sheets) in the feeder; the command log of the previous job dropped.
  void LoadSheet(std::uint32_t sheets = 1) {
    m_scanner->engine->clearCommandLog();
    m_scanner->engine->loadFeederPattern(sheets, 1, kSheetLength);
  }
  void ClearFeeder() { m_scanner->engine->clearFeeder(); }
  // The commands the device has answered since the last sheet was loaded, by opcode.
  std::map<int, int> Commands() const {
    std::map<int, int> count;
    for (const sim::CommandRecord& record : m_scanner->engine->commandLog())
      if (!record.commandBlock.empty()) ++count[record.commandBlock[0]];
    return count;
  }

 private:
  testsupport::TempMachineRoot m_root;
  std::unique_ptr<testsupport::PluggedScanner> m_scanner;
};

// The time of each export of a job, in ns, summed over the jobs.
struct ExportTimes {
  enum Step { Set, Start, Read, Stop, End, Steps };
  double ns[Steps] = {};
  static constexpr const char* kName[Steps] = {"set_ms", "start_ms", "read_ms", "stop_ms", "end_ms"};
  // Runs step and adds its time to which.
  template <class F>
  auto Time(Step which, F step) {
    stageprobe::Span probe(kName[which], which);
    const auto start = std::chrono::steady_clock::now();
    auto result = step();
    ns[which] += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return result;
  }
  void Report(benchmark::State& state) const {
    if (state.iterations() == 0) return;
    for (int i = 0; i < Steps; ++i) state.counters[kName[i]] = ns[i] / 1e6 / static_cast<double>(state.iterations());
  }
};

// One job of one side through the exports, read in requests of kRequest bytes; the side's
// bytes, or 0 on a failure.
std::size_t JobThroughExports(ScanParam p, std::vector<BYTE>& buffer, ExportTimes* times = nullptr) {
  ExportTimes unused;
  ExportTimes& t = times != nullptr ? *times : unused;
  if (!t.Time(ExportTimes::Set, [&] { return SetScanParameter(&p); }) ||
      !t.Time(ExportTimes::Start, [] { return StartScan(); }))
    return 0;
  const std::size_t got =
      t.Time(ExportTimes::Read, [&] { return ReadSide([](IO_Status2* io) { return ReadScanEx2(io); }, buffer); });
  t.Time(ExportTimes::Stop, [] { return StopScan(); });
  t.Time(ExportTimes::End, [] { return EndScanJob(); });
  return got;
}

// The device's window, scan flag and block for a job of p, as the library makes them.
struct DeviceJob {
  ScanParam window{};
  bool scanFlag = false;
  DWORD block = 0;
};

bool DeviceJobOf(PluggedMachine& machine, ScanParam p, DeviceJob& job) {
  // The library takes the parameters only with paper in the feeder.
  machine.LoadSheet();
  const bool taken = SetScanParameter(&p) != 0;
  machine.ClearFeeder();
  if (!taken) return false;
  CScanner* object = CScanner::ScannerObject();
  if (object == nullptr) return false;
  job.window = Peek::Device(*object);
  job.scanFlag = Peek::ScanFlag(*object);
  job.block = object->Get_Read_Size(LineBytesOf(job.window));
  EndScanJob();
  return true;
}

// The machine and the device's job of p for a benchmark that reads sides raw; false, with
// the benchmark skipped, when either could not be set up.
bool DeviceJobReady(benchmark::State& state, PluggedMachine& machine, const ScanParam& p, DeviceJob& job) {
  if (machine.ok && DeviceJobOf(machine, p, job)) return true;
  state.SkipWithError("the simulated scanner or the library could not be set up");
  return false;
}

// What a benchmark of the job beside raw device reads holds: the machine of mode, an A4 side
// of mode, the device's job of it, and the buffers of the raw reads and of the job's.
struct RawBeside {
  explicit RawBeside(BYTE mode) : RawBeside(mode, A4Side(mode)) {}
  RawBeside(BYTE mode, const ScanParam& page) : machine(mode), p(page) {}
  // False, with the benchmark skipped, when the machine or the device's job is not there.
  bool Ready(benchmark::State& state) {
    if (!DeviceJobReady(state, machine, p, job)) return false;
    raw.resize(job.block);
    return true;
  }
  PluggedMachine machine;
  ScanParam p;
  DeviceJob job;
  std::vector<BYTE> raw;
  std::vector<BYTE> buffer = std::vector<BYTE>(kRequest);
};

// Image READs of the library's block until the end of a page of total bytes at most (line
// bytes a line), as the reading stage keeps them: the page's bytes, or 0 on a failure.
ULONGLONG RawPage(CIoObject* io, const DeviceJob& job, ULONGLONG total, std::vector<BYTE>& buffer) {
  const DWORD line = LineBytesOf(job.window);
  ULONGLONG read = 0;
  while (read < total) {
    const auto transfer = static_cast<DWORD>(std::min<ULONGLONG>(total - read, job.block));
    if (io->SetReadCmd(cdb::kDataTypeImage, buffer.data(), transfer, 0, cdb::kRecordQualifier, 0, 0, line)) {
      read += transfer;
      continue;
    }
    if (gErrorCode.load() != STATUS_END_OF_PAGE) return 0;
    // The end of the page: its last block's valid bytes, as the reading stage keeps them.
    const DWORD residue = gdwTransfer.load();
    return read + (residue == 0 ? std::min(line, transfer) : std::min(residue, transfer));
  }
  return read;
}

// Sheets straight from the device with one SCAN: the window, RESERVE UNIT, SCAN, then each
// page's image READs (a page by page job's window: one page, one side), and RELEASE UNIT.
// A page of a continuous two-sided window is one stream of both sides, which the device
// ends at the sheet's end; the READ after it feeds the next sheet. The bytes read, or 0 on
// a failure.
std::size_t RawDeviceSheets(const DeviceJob& job, std::uint32_t pages, std::vector<BYTE>& buffer) {
  CIoObject* io = pScannerIO;
  const bool bothSides = job.window.ScanMethod == SCANMETHOD_DUPLEX;
  const ULONGLONG total = ULONGLONG{LineBytesOf(job.window)} * LinesOf(job.window) * (bothSides ? 2 : 1);
  stageprobe::Span probe("raw_side", 0);
  if (io == nullptr || !io->SetWindowCmd(job.window, false) || !io->ReserveCmd(0) || !io->ScanCmd(job.scanFlag))
    return 0;
  ULONGLONG read = 0;
  for (std::uint32_t page = 0; page < pages; ++page) {
    const ULONGLONG got = RawPage(io, job, total, buffer);
    if (got == 0) {
      io->ReleaseCmd(1);
      return 0;
    }
    read += got;
  }
  return io->ReleaseCmd(0) ? static_cast<std::size_t>(read) : 0;
}

// One side straight from the device (see RawDeviceSheets).
std::size_t RawDeviceSide(const DeviceJob& job, std::vector<BYTE>& buffer) { return RawDeviceSheets(job, 1, buffer); }

// With the stage probe built in: each pipeline thread's time per job in ms, busy (its
// processor time) and waiting (on an event, asleep, in device reads, on a lock), and the
// application's waits.
void ReportProbe(benchmark::State& state) {
  if (!stageprobe::kEnabled || state.iterations() == 0) return;
  static const char* const kSlot[stageprobe::kSlots] = {"in", "ycc", "pack", "resize", "rgb2ycc", "app"};
  static const char* const kSpent[stageprobe::kSpentCount] = {"wall",    "cpu",  "event",    "sleep",
                                                              "devread", "lock", "devwrite", "store"};
  const double jobs = static_cast<double>(state.iterations());
  for (unsigned slot = 0; slot < stageprobe::kSlots; ++slot)
    for (unsigned what = 0; what < stageprobe::kSpentCount; ++what) {
      const auto ns = stageprobe::Total(slot, static_cast<stageprobe::Spent>(what));
      if (ns != 0) state.counters[std::string(kSlot[slot]) + "_" + kSpent[what]] = static_cast<double>(ns) / 1e6 / jobs;
    }
}

// With the stage probe built in: the commands of the last job, by opcode.
void ReportCommands(benchmark::State& state, const PluggedMachine& machine) {
  if (!stageprobe::kEnabled) return;
  for (const auto& [opcode, count] : machine.Commands()) {
    char name[16];
    std::snprintf(name, sizeof name, "op%02X", opcode);
    state.counters[name] = count;
  }
}

void WholeJobThroughExports(benchmark::State& state, BYTE mode) {
  PluggedMachine machine;
  if (!machine.ok) {
    state.SkipWithError("the simulated scanner or the library could not be set up");
    return;
  }
  const ScanParam p = A4Side(mode);
  std::vector<BYTE> buffer(kRequest);
  stageprobe::Reset();
  MeasureSides(
      state, SideBytes(p), [&] { machine.LoadSheet(); }, [&] { return JobThroughExports(p, buffer); });
  ReportProbe(state);
  ReportCommands(state, machine);
}

void RawDeviceReads(benchmark::State& state, BYTE mode) {
  PluggedMachine machine;
  DeviceJob job;
  if (!DeviceJobReady(state, machine, A4Side(mode), job)) return;
  const std::size_t side = SideBytes(A4Side(mode));
  std::vector<BYTE> buffer(job.block);
  state.counters["block"] = job.block;
  stageprobe::Reset();
  MeasureSides(
      state, side, [&] { machine.LoadSheet(); }, [&] { return RawDeviceSide(job, buffer); });
  ReportProbe(state);
  ReportCommands(state, machine);
}

// Raw device reads and a whole job of the same sheets, alternately in each iteration, so
// that both meet the same load on a shared machine: load() puts the sheets in the feeder,
// raw() and job() bring their bytes (0 on a failure), whole(raw, job) tells whether both
// arrived whole (what names them in the error). The counter job_vs_raw is the raw reads'
// time over the job's (1: the job takes the sheets as fast as the device gives them); the
// job's and the raw reads' times are counted in ms a unit under the names given (units
// units an iteration).
struct Alternation {
  const char* what;
  double units;
  const char* jobCounter;
  const char* rawCounter;
};
template <class Load, class Raw, class Job, class Whole>
void AlternateJobAndRawReads(benchmark::State& state, const Alternation& a, Load load, Raw raw, Job job, Whole whole) {
  double rawNs = 0;
  double jobNs = 0;
  std::size_t jobBytes = 0;
  for (auto _ : state) {
    load();
    auto start = std::chrono::steady_clock::now();
    const std::size_t rawGot = raw();
    rawNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    load();
    start = std::chrono::steady_clock::now();
    const std::size_t jobGot = job();
    jobNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (rawGot == 0 || !whole(rawGot, jobGot)) {
      state.SkipWithError((std::string(a.what) + " did not arrive whole: raw " + std::to_string(rawGot) + ", job " +
                           std::to_string(jobGot) + " bytes, status " + std::to_string(gErrorCode.load()))
                              .c_str());
      return;
    }
    jobBytes += jobGot;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(jobBytes));
  if (jobNs > 0) state.counters["job_vs_raw"] = rawNs / jobNs;
  const double units = static_cast<double>(state.iterations()) * a.units;
  if (units > 0) {
    state.counters[a.jobCounter] = jobNs / 1e6 / units;
    state.counters[a.rawCounter] = rawNs / 1e6 / units;
  }
}

// The least share of the raw reads' speed a colour job keeps with its planes packed.
constexpr double kColourJobBound = 0.7;

// Reports a colour job that falls below kColourJobBound of the raw reads as an error.
void ReportColourBound(benchmark::State& state, BYTE mode) {
  const auto ratio = state.counters.find("job_vs_raw");
  if (mode != SCANMODE_COLOR || ratio == state.counters.end() || ratio->second.value >= kColourJobBound) return;
  state.SkipWithError(("the colour job keeps " + std::to_string(ratio->second.value) +
                       " of the raw reads' speed, below " + std::to_string(kColourJobBound))
                          .c_str());
}

// A whole job and raw device reads of the same sheet, one side of it.
// A JPEG side has no fixed size: both must bring bytes, the job as many as the raw reads.
void JobBesideRawReads(benchmark::State& state, BYTE mode) {
  RawBeside bench(mode);
  if (!bench.Ready(state)) return;
  auto& [machine, p, job, raw, buffer] = bench;
  const bool jpeg = IsJpegMode(mode);
  // A JPEG job sends the library's tables, which the device keeps: one job first, so that the
  // raw reads code the side with the same tables as the job.
  if (jpeg) {
    machine.LoadSheet();
    JobThroughExports(p, buffer);
  }
  ExportTimes times;
  AlternateJobAndRawReads(
      state, {"the side", 1, "job_ms", "raw_ms"}, [&] { machine.LoadSheet(); }, [&] { return RawDeviceSide(job, raw); },
      [&] { return JobThroughExports(p, buffer, &times); },
      // The raw reader counts a JPEG side's last block whole: the job's side is no longer.
      [&](std::size_t rawGot, std::size_t jobGot) {
        return jpeg ? jobGot != 0 && jobGot <= rawGot : jobGot == SideBytes(p);
      });
  times.Report(state);
  ReportColourBound(state, mode);
}

// A continuous two-sided job: A4 sheets in mode at dpi, both sides, one SCAN for them all.
constexpr std::uint32_t kContinuousSheets = 3;

ScanParam ContinuousDuplex(BYTE mode, WORD dpi) {
  ScanParam p = A4Side(mode, dpi);
  p.ScanMethod = SCANMETHOD_DUPLEX;
  p.ExtScanParam = kExtValid | kExtContinuous;
  return p;
}

// The sides of sheets sheets in one continuous job through the exports: SetScanParameter,
// StartScan for the first side, each side read until it ends (the read that ends a side
// starts the next), EndScanJob. The sides' bytes, or 0 when a side did not arrive whole.
std::size_t ContinuousJobThroughExports(ScanParam p, std::uint32_t sheets, std::vector<BYTE>& buffer) {
  std::size_t total = 0;
  bool whole = SetScanParameter(&p) && StartScan();
  for (std::uint32_t side = 0; whole && side < 2 * sheets; ++side) {
    const std::size_t got = ReadSide([](IO_Status2* io) { return ReadScanEx2(io); }, buffer);
    whole = got == SideBytes(p);
    total += got;
  }
  EndScanJob();
  return whole ? total : 0;
}

// A continuous two-sided job and raw device reads of the same sheets in one continuous feed
// (the stream of both sides in the library's blocks), as JobBesideRawReads compares a page
// by page job; the times are counted a sheet.
void ContinuousDuplexBesideRawReads(benchmark::State& state, BYTE mode, WORD dpi) {
  RawBeside bench(mode, ContinuousDuplex(mode, dpi));
  if (!bench.Ready(state)) return;
  auto& [machine, p, job, raw, buffer] = bench;
  AlternateJobAndRawReads(
      state, {"the sheets", kContinuousSheets, "job_ms_a_sheet", "raw_ms_a_sheet"},
      [&] { machine.LoadSheet(kContinuousSheets); }, [&] { return RawDeviceSheets(job, kContinuousSheets, raw); },
      [&] { return ContinuousJobThroughExports(p, kContinuousSheets, buffer); },
      [](std::size_t, std::size_t jobGot) { return jobGot != 0; });
  ReportColourBound(state, mode);
}

// With the stage probe built in: one side's raw device reads, then the whole job on the
// same sheet, written to standard error as a timeline: each export and each device
// command with its start, its length and its thread, in ms from the start of the raw reads.
void JobTimeline(benchmark::State& state, BYTE mode) {
  RawBeside bench(mode);
  if (!bench.Ready(state)) return;
  auto& [machine, p, job, raw, buffer] = bench;
  for (auto _ : state) {
    machine.LoadSheet();
    stageprobe::Reset();
    const std::size_t rawGot = RawDeviceSide(job, raw);
    machine.LoadSheet();
    const std::size_t jobGot = JobThroughExports(p, buffer);
    if (rawGot == 0 || jobGot == 0) {
      state.SkipWithError("the side did not arrive");
      return;
    }
  }
  if (!stageprobe::kEnabled) return;
  static const char* const kSlot[stageprobe::kSlots] = {"in", "ycc", "pack", "resize", "rgb2ycc", "app"};
  std::fprintf(stderr, "timeline of the last side (mode %d): start_ms length_ms thread what code\n", mode);
  for (unsigned i = 0; i < stageprobe::MarkCount(); ++i) {
    const stageprobe::Mark& mark = stageprobe::MarkAt(i);
    std::fprintf(stderr, "%9.3f %8.3f %-7s %-10s 0x%02X\n", static_cast<double>(mark.startNs) / 1e6,
                 static_cast<double>(mark.endNs - mark.startNs) / 1e6, kSlot[mark.slot], mark.what, mark.code);
  }
}

// The process's resident memory now (VmRSS) or at its peak since the last reset (VmHWM),
// in MiB; 0 when it cannot be read.
double ResidentMiB(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  double kib = 0;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::strtod(line + n + 1, nullptr);
  std::fclose(status);
  return kib / 1024;
}

// Starts the process's resident peak again from what it holds now.
void ResetResidentPeak() {
  if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", refs);
    std::fclose(refs);
  }
}

// A long job: 100 two-sided colour sheets at 100 dpi through the exports in one job. The
// resident memory is sampled after every side: its peak beside the figure at the job's
// start and the pipeline's budget (a fifth of the physical memory, at most 128 MiB).
void LongDuplexColourJob(benchmark::State& state) {
  constexpr std::uint32_t kSheets = 100;
  PluggedMachine machine;
  if (!machine.ok) {
    state.SkipWithError("the simulated scanner or the library could not be set up");
    return;
  }
  ScanParam p = A4Side(SCANMODE_COLOR, 100);
  p.ScanMethod = SCANMETHOD_DUPLEX;
  std::vector<BYTE> buffer(kRequest);
  const std::size_t side = SideBytes(p);
  double startMiB = 0;
  double peakMiB = 0;
  double lastMiB = 0;
  for (auto _ : state) {
    machine.LoadSheet(kSheets);
    ResetResidentPeak();
    startMiB = ResidentMiB("VmRSS");
    if (!SetScanParameter(&p)) {
      state.SkipWithError("the parameters were refused");
      return;
    }
    for (std::uint32_t i = 0; i < 2 * kSheets; ++i) {
      const std::size_t got =
          StartScan() ? ReadSide([](IO_Status2* io) { return ReadScanEx2(io); }, buffer) : std::size_t{0};
      StopScan();
      if (got != side) {
        EndScanJob();
        state.SkipWithError(("side " + std::to_string(i) + " did not arrive whole: " + std::to_string(got) +
                             " bytes, status " + std::to_string(gErrorCode.load()))
                                .c_str());
        return;
      }
      lastMiB = ResidentMiB("VmRSS");
      peakMiB = std::max(peakMiB, lastMiB);
    }
    EndScanJob();
    peakMiB = std::max(peakMiB, ResidentMiB("VmHWM"));
  }
  const double physicalMiB =
      static_cast<double>(::sysconf(_SC_PHYS_PAGES)) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kSheets * side));
  state.counters["rss_start_MiB"] = startMiB;
  state.counters["rss_peak_MiB"] = peakMiB;
  state.counters["rss_last_side_MiB"] = lastMiB;
  state.counters["budget_MiB"] = std::min(physicalMiB / 100 * 20, 128.0);
  state.counters["side_MiB"] = static_cast<double>(side) / 1048576.0;
}

}  // namespace

// A page side takes a few milliseconds in memory: 0.1 s of each is plenty. A job takes a
// tenth of a second or more and is run a fixed number of times, so that its machine is
// set up once.
#define PAGE_BENCHMARK(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.1)
#define JOB_BENCHMARK(name, mode, iterations) \
  BENCHMARK_CAPTURE(name, mode, SCANMODE_##mode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations)

PAGE_BENCHMARK(DataInStoreBlocks);
PAGE_BENCHMARK(DataInMemcpyBlocks);
PAGE_BENCHMARK(APReadFromRing);
PAGE_BENCHMARK(APReadMemcpy);
PAGE_BENCHMARK(APReadFromSpillFile);
PAGE_BENCHMARK(PlainFileRead);
JOB_BENCHMARK(WholeJobThroughExports, GRAY, 4);
JOB_BENCHMARK(RawDeviceReads, GRAY, 4);
JOB_BENCHMARK(WholeJobThroughExports, COLOR, 2);
JOB_BENCHMARK(RawDeviceReads, COLOR, 2);
JOB_BENCHMARK(JobBesideRawReads, GRAY, 6);
JOB_BENCHMARK(JobBesideRawReads, COLOR, 4);
JOB_BENCHMARK(JobBesideRawReads, LINEART, 6);
BENCHMARK_CAPTURE(JobBesideRawReads, JPEG, SCANMODE_FIRST_JPEG)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(4);
BENCHMARK_CAPTURE(ContinuousDuplexBesideRawReads, COLOR_100dpi, SCANMODE_COLOR, 100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(4);
BENCHMARK_CAPTURE(ContinuousDuplexBesideRawReads, GRAY_200dpi, SCANMODE_GRAY, 200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(4);
JOB_BENCHMARK(JobTimeline, GRAY, 1);
JOB_BENCHMARK(JobTimeline, COLOR, 1);
BENCHMARK(LongDuplexColourJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
