// The device core's scan pipeline on a 300 dpi A4 page side (2480 x 3508 pixels), each
// figure beside a plain copy of the same bytes measured in the same run:
//   - the reading stage storing a colour side's device blocks into its stage page ring,
//     beside memcpy of the same blocks;
//   - the application's read of a filled ring in requests of 256 KiB, beside memcpy of the
//     same requests; and its read of a spill file, beside a plain read of the same file;
//   - a whole one-sheet feeder job through the exports (SetScanParameter, StartScan,
//     ReadScanEx2, StopScan, EndScanJob) against a simulated Feedlark 5180 served in this
//     process, gray and colour, beside a plain reader that takes the same side straight
//     from the device with raw image READs on the bound transport.
// Each figure is bytes of the side a second.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devcore/AccessCtrl.h"
#include "devcore/CommandBlocks.h"
#include "devcore/DebugLog.h"
#include "devcore/DeviceSelection.h"
#include "devcore/DriverExports.h"
#include "devcore/ErrorCode.h"
#include "devcore/IoObject.h"
#include "devcore/Platform.h"
#include "devcore/ScanModel.h"
#include "devcore/Scanner.h"
#include "devcore/UsbObject.h"
#include "devcore/tests/PluggedScanner.h"
#include "platform/base/Text.h"
#include "platform/fs/Paths.h"
#include "testsupport/MachineRoot.h"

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
// READ's data type of image data.
constexpr BYTE kDataTypeImage = 0x00;

ScanParam A4Side(BYTE mode) {
  ScanParam p{};
  p.Width = kPixels;
  p.Length = kLines;
  p.PixelNum = kPixels;
  p.LineNum = kLines;
  p.ScanMode = mode;
  p.ScanMethod = SCANMETHOD_ADF;
  p.BitsPerPixel = mode == SCANMODE_COLOR ? 24 : 8;
  p.ColorFilter = mode == SCANMODE_GRAY ? 2 : 0;
  p.Xres = p.YRes = 300;
  p.ExtScanParam = kExtValid;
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
    AP.ScanParam = FW.ScanParam = A4Side(SCANMODE_COLOR);
    pImageHeader = std::make_unique<ImageHeader[]>(kImageHeaderCount);
    scanVar.dwMaxPage = 1;
    m_qwSidePageLimit = ULONGLONG{LineBytesOf(FW.ScanParam)} * (LinesOf(FW.ScanParam) + 5ull * FW.ScanParam.YRes);
    bInAPJobState = 1;
    dwAPPage = 0;
    dwAPPageIndex = 0;
  }
  ~StageScanner() override { bInAPJobState = 0; }

  // The stage's ring, its memory touched once so that no iteration pays for the first
  // touch, and its data-ready event.
  bool MakeRing(WORD stage) {
    DWORD status = 0;
    plat::Event unused;
    if (!AllocateMemory(static_cast<DWORD>(m_qwSidePageLimit), stage)) return false;
    std::memset(Page(stage).pOffset, 0, Page(stage).size);
    return GetPlatformObject()->MyCreateCond(hThreadEvent[stage], unused, status, false, nullptr);
  }
  BufferPage& Page(WORD stage) { return *m_PageSet[stage].pPageList; }
  ImageHeader& Entry() { return pImageHeader[0]; }
  DWORD Block() { return Get_Read_Size(LineBytesOf(FW.ScanParam)); }

  // The reading stage's work on one block of the device: stored into its ring, accounted
  // in the page's entry, the next stage woken.
  bool StoreBlock(const BYTE* data, DWORD length) {
    if (!KeepBlock(Entry(), data, length, false, nullptr)) return false;
    DWORD status = 0;
    GetPlatformObject()->MySignalCond(hThreadEvent[THREADID_DATAIN], status);
    return true;
  }

  // The application reads stage src's ring, which holds side, finished.
  void FillRing(WORD src, const std::vector<BYTE>& side) {
    m_ThreadParam[THREADID_APREAD].wID = THREADID_APREAD;
    m_ThreadParam[THREADID_APREAD].wSrcID = src;
    m_ThreadParam[THREADID_APREAD].pInBuf = &m_PageSet[src];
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
    m_bPageEnd = 0;
  }

  // Disk mode: the reading stage's spill file holds side, finished; blocks as the job
  // sizes them.
  bool FillSpill(const std::vector<BYTE>& side) {
    CPlatform* platform = GetPlatformObject();
    m_bUseDisk = 1;
    m_ThreadParam[THREADID_APREAD].wSrcID = THREADID_DATAIN;
    m_ThreadParam[THREADID_APREAD].pInBuf = &m_PageSet[THREADID_DATAIN];
    const DWORD line = LineBytesOf(AP.ScanParam);
    m_dwSpillBlockSize = kSpillBlockLimit / line * line;
    m_SpillFront.pBlockBuffer = std::make_unique<BYTE[]>(m_dwSpillBlockSize);
    platform->GetTempFilePath(m_SpillFront.szPath, sizeof m_SpillFront.szPath, "FL5180Front.raw");
    DWORD status = 0;
    plat::Mutex unused;
    if (m_SpillFront.szPath[0] == '\0' || !platform->CreateNewFile(m_SpillFront.szPath) ||
        !platform->MyCreateMutex(m_SpillFront.hMutex, unused, status, false, nullptr))
      return false;
    const DWORD block = Block();
    for (std::size_t at = 0; at < side.size(); at += block) {
      const auto n = static_cast<DWORD>(std::min<std::size_t>(block, side.size() - at));
      if (!platform->WriteToFile(m_SpillFront.szPath, n, side.data() + at)) return false;
    }
    Entry().dwEffective[THREADID_DATAIN] = static_cast<DWORD>(side.size());
    Entry().bPageFinish[THREADID_DATAIN] = 1;
    return true;
  }
  void RewindSpill() {
    Entry().dwTotalOut[THREADID_DATAIN] = 0;
    m_bPageEnd = 0;
    m_dwSpillOffset = 0;
    m_dwSpillBytesLeft = 0;
  }
  std::string SpillHostPath() const { return plat::fs::toHostPath(plat::toUtf16(m_SpillFront.szPath)).string(); }

  using CScanner::APReadFromDisk;
  using CScanner::APReadFromMemory;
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

void APReadMemcpy(benchmark::State& state) {
  CopyInPieces(state, ColourSide(), kRequest, false);
}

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

  PluggedMachine() {
    DestroyPlatformObject();
    gCtrlState = CTRL_IDLE;
    gErrorCode = 0;
    pScannerIO = nullptr;
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    m_scanner = std::make_unique<devcoretest::PluggedScanner>(m_root.path(), u"5&1a2b3c4d&0&1");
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

  // One sheet in the feeder; the command log of the previous job dropped.
  void LoadSheet() {
    m_scanner->engine->clearCommandLog();
    m_scanner->engine->loadFeederPattern(1, 1, kSheetLength);
  }
  void ClearFeeder() { m_scanner->engine->clearFeeder(); }

 private:
  testsupport::TempMachineRoot m_root;
  std::unique_ptr<devcoretest::PluggedScanner> m_scanner;
};

// One job of one side through the exports, read in requests of kRequest bytes; the side's
// bytes, or 0 on a failure.
std::size_t JobThroughExports(ScanParam p, std::vector<BYTE>& buffer) {
  if (!SetScanParameter(&p) || !StartScan()) return 0;
  const std::size_t got = ReadSide([](IO_Status2* io) { return ReadScanEx2(io); }, buffer);
  StopScan();
  EndScanJob();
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

// One side straight from the device: the window, RESERVE UNIT, SCAN, then image READs of
// the library's block until the end of the page, and RELEASE UNIT. The side's bytes, or 0
// on a failure.
std::size_t RawDeviceSide(const DeviceJob& job, std::vector<BYTE>& buffer) {
  CIoObject* io = pScannerIO;
  const DWORD line = LineBytesOf(job.window);
  const ULONGLONG total = ULONGLONG{line} * LinesOf(job.window);
  if (io == nullptr || !io->SetWindowCmd(job.window, false) || !io->ReserveCmd(0) || !io->ScanCmd(job.scanFlag))
    return 0;
  ULONGLONG read = 0;
  while (read < total) {
    const auto transfer = static_cast<DWORD>(std::min<ULONGLONG>(total - read, job.block));
    if (io->SetReadCmd(kDataTypeImage, buffer.data(), transfer, 0, cdb::kRecordQualifier, 0, 0, line)) {
      read += transfer;
      continue;
    }
    if (gErrorCode.load() != STATUS_END_OF_PAGE) {
      io->ReleaseCmd(1);
      return 0;
    }
    // The end of the page: its last block's valid bytes, as the reading stage keeps them.
    const DWORD residue = gdwTransfer.load();
    read += residue == 0 ? std::min(line, transfer) : std::min(residue, transfer);
    break;
  }
  return io->ReleaseCmd(0) ? static_cast<std::size_t>(read) : 0;
}

void WholeJobThroughExports(benchmark::State& state, BYTE mode) {
  PluggedMachine machine;
  if (!machine.ok) {
    state.SkipWithError("the simulated scanner or the library could not be set up");
    return;
  }
  const ScanParam p = A4Side(mode);
  std::vector<BYTE> buffer(kRequest);
  MeasureSides(
      state, SideBytes(p), [&] { machine.LoadSheet(); }, [&] { return JobThroughExports(p, buffer); });
}

void RawDeviceReads(benchmark::State& state, BYTE mode) {
  PluggedMachine machine;
  DeviceJob job;
  if (!machine.ok || !DeviceJobOf(machine, A4Side(mode), job)) {
    state.SkipWithError("the simulated scanner or the library could not be set up");
    return;
  }
  const std::size_t side = SideBytes(A4Side(mode));
  std::vector<BYTE> buffer(job.block);
  state.counters["block"] = job.block;
  MeasureSides(state, side, [&] { machine.LoadSheet(); }, [&] { return RawDeviceSide(job, buffer); });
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
