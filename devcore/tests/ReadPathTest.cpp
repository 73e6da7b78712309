// The application's reads of a page side (ReadScanEx and ReadScanEx2 on the scanner object):
// the test builds the scan job's state by hand (scan parameters, the page ring, the source
// stage's pages and, in disk mode, the spill files) and plays the source stage itself,
// from another thread where the reader has to wait.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/os/Platform.h"
#include "devcore/os/WinPlatform.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/tests/AppReaderSetUp.h"
#include "devcore/tests/LogFixture.h"
#include "devcore/tests/PipelineScaffold.h"
#include "devcore/tests/ScanPlanSetUp.h"
#include "devcore/transport/ScanModel.h"
#include "platform/os/base/MachineFiles.h"

namespace devcoretest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<BYTE>;

constexpr WORD kResizeStage = THREADID_RESIZE;
constexpr DWORD kRingPageSize = 40000;
constexpr BYTE kPad[kPadValueCount] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
using scaffold::Bounded;
using scaffold::kFill;
using scaffold::kReadLimit;
using scaffold::Numbered;
using scaffold::Read;
using scaffold::Slice;

// A scanner object whose scan job the test builds: its page ring, the pages of one source
// stage, the spill files; Start_Scan and Stop_Scan stand in for the job's own.
class ReadPathScanner : public CScanner {
 public:
  ReadPathScanner() {
    StagesSetUp().entries = std::make_unique<ImageHeader[]>(kImageHeaderCount);
    bInAPJobState = 1;
    AppReaderSetUp::State(m_Reader).page = 0;
    AppReaderSetUp::State(m_Reader).pageIndex = 0;
    for (std::size_t i = 0; i < sizeof kPad; ++i) m_Background.State().pad[i] = kPad[i];
    m_Plan.ResetYCbCr();
  }
  ~ReadPathScanner() override { bInAPJobState = 0; }

  BOOL Start_Scan() override {
    ++starts;
    if (!startSucceeds) {
      gErrorCode = STATUS_NOT_SUPPORTED;
      return 0;
    }
    const LONG next = m_Reader.Page().load() < 0 ? 0 : m_Reader.Page().load() + 1;
    AppReaderSetUp::State(m_Reader).page = next;
    AppReaderSetUp::State(m_Reader).pageIndex = next % static_cast<LONG>(kImageHeaderCount);
    AppReaderSetUp::State(m_Reader).pageEnd = 0;
    return 1;
  }
  BOOL Stop_Scan() override {
    ++stops;
    return stopSucceeds ? 1 : 0;
  }

  // The application's request and the device's copy: lines of `pixels` (the device's
  // `fwPixels`) at `bits` bits.
  void SetPage(BYTE mode, BYTE bits, WORD pixels, WORD lines, BYTE method, WORD fwPixels = 0) {
    ScanPlanState& plan = PlanSetUp();
    ScanParam& ap = plan.AP.ScanParam;
    ap.ScanMode = mode;
    ap.BitsPerPixel = bits;
    ap.PixelNum = pixels;
    ap.LineNum = lines;
    ap.ScanMethod = method;
    ap.Xres = ap.YRes = 300;
    plan.FW.ScanParam = ap;
    plan.FW.ScanParam.PixelNum = fwPixels != 0 ? fwPixels : pixels;
    if (fwPixels != 0 && fwPixels != pixels) {
      plan.modeBound[mode].bDiscard = 1;
      plan.modeBound[mode].dwAPPixelNum = pixels;
    }
    plan.scaleVar.dwSrcPix = plan.FW.ScanParam.PixelNum;
    plan.scaleVar.dwDesPix = pixels;
    plan.scaleVar.dwSrcBytesPerLine = DWORD{bits} * plan.FW.ScanParam.PixelNum / 8;
    plan.scaleVar.dwDesBytesPerLine = DWORD{bits} * pixels / 8;
    plan.scaleVar.dwChannels = bits / 8;
  }

  // The application reads stage src, whose front (and rear) ring is one page.
  void MakeRing(WORD src, bool rear = false) {
    StagesSetUp().params[THREADID_APREAD].wID = THREADID_APREAD;
    StagesSetUp().params[THREADID_APREAD].wSrcID = src;
    StagesSetUp().params[THREADID_APREAD].pInBuf = &StagesSetUp().pages[src];
    scaffold::OnePageRing(StagesSetUp().pages[src], NewPage(), rear ? NewPage() : nullptr);
    DWORD status = 0;
    plat::Event unused;
    ASSERT_TRUE(GetPlatformObject()->MyCreateCond(StagesSetUp().dataReady[src], unused, status, false, nullptr));
  }

  // The source stage writes data into its ring and counts it in ring entry `entry`.
  void Produce(std::size_t entry, const Bytes& data, bool rear = false) {
    scaffold::Produce(StagesSetUp(), Source(), entry, data, rear);
  }
  // The source stage finishes ring entry `entry` with `error`.
  void Finish(std::size_t entry, DWORD error = 0, bool paper = false) {
    scaffold::Finish(StagesSetUp(), Source(), Source(), entry, error, paper);
  }
  void Signal() { scaffold::SignalStage(StagesSetUp(), Source()); }
  WORD Source() const { return Stages().params[THREADID_APREAD].wSrcID; }
  void SetStage(DWORD state) { StagesSetUp().threadState[Source()] = state; }
  ImageHeader& Entry(std::size_t index) { return StagesSetUp().entries[index]; }
  void SetPage(LONG page) {
    AppReaderSetUp::State(m_Reader).page = page;
    AppReaderSetUp::State(m_Reader).pageIndex = page % static_cast<LONG>(kImageHeaderCount);
  }
  void SetUShape(bool on) { m_Flags.bUShapeADF = on ? 1 : 0; }
  // The width of the device's window, in 1/300 inch.
  void SetDeviceWidth(WORD width) { PlanSetUp().FW.ScanParam.Width = width; }
  void SetTransferBoth() { PlanSetUp().AP.ScanParam.ExtScanParam = 0x8800; }
  void SetContinueAfterMultiFeed() {
    PlanSetUp().AP.ScanParam.ExtScanParam |= 0x0400;
    PlanSetUp().scanVar.bMultiFeedContinueReadImage = 1;
  }
  void SetThreePass() { PlanSetUp().scanVar.b3passDuplex = 1; }

  // Disk mode: the reading stage's spill files hold the device's bytes.
  void MakeSpill(const char* frontPath, const char* rearPath, DWORD blockSize) {
    StagesSetUp().params[THREADID_APREAD].wSrcID = THREADID_DATAIN;
    StagesSetUp().params[THREADID_APREAD].pInBuf = &StagesSetUp().pages[THREADID_DATAIN];
    scaffold::StartSpilling(StagesSetUp(), blockSize);
    scaffold::OpenSpill(StagesSetUp().spillFront, frontPath, blockSize);
    if (rearPath != nullptr) scaffold::OpenSpill(StagesSetUp().spillRear, rearPath, blockSize);
  }
  // The reading stage appends data to a spill file and counts it in ring entry `entry`.
  void Spill(std::size_t entry, const Bytes& data, bool rear = false) {
    scaffold::Spill(StagesSetUp(), rear ? StagesSetUp().spillRear : StagesSetUp().spillFront, entry, data);
  }

  // The reader's steps under the names the tests use.
  static void DiscardLeft(const BYTE* src, BYTE* des, DWORD size, DWORD srcLine, DWORD desLine) {
    AppReader::CutLines(src, des, size, srcLine, desLine, srcLine - desLine);
  }
  static void DiscardRight(const BYTE* src, BYTE* des, DWORD size, DWORD srcLine, DWORD desLine) {
    AppReader::CutLines(src, des, size, srcLine, desLine, 0);
  }
  void DoPadding(BYTE* buffer, DWORD size, bool rear) { m_Reader.Pad(buffer, size, rear); }
  void PlaceFlipReadPointer() { m_Reader.PlaceFlipReadPointer(); }
  using CScanner::Gamma;
  using CScanner::m_Flags;
  using CScanner::Plan;
  using CScanner::Stages;
  GammaState& GammaSetUp() { return m_Gamma.State(); }
  ScanPlanState& PlanSetUp() { return ScanPlanSetUp::State(m_Plan); }
  // The test plays the job's stages: it writes their state.
  PipelineState& StagesSetUp() { return m_Pipeline.State(); }

  int starts = 0;
  int stops = 0;
  bool startSucceeds = true;
  bool stopSucceeds = true;

 private:
  static BufferPage* NewPage() {
    auto* page = new BufferPage;
    page->size = kRingPageSize;
    page->pOffset = page->pCurRead = page->pCurWrite = NewPageMemory(kRingPageSize);
    page->pEnd = page->pOffset + kRingPageSize;
    page->pNext = page;
    return page;
  }
};

class ReadPath : public LogTest {
 protected:
  void SetUp() override {
    StartLog(4);
    gErrorCode = 0;
    ASSERT_TRUE(plat::makeFolders(HostPath("C:\\Spill")));
    scanner = std::make_unique<ReadPathScanner>();
  }
  void TearDown() override {
    JoinProducer();
    scanner.reset();
    DestroyPlatformObject();
    LogTest::TearDown();
  }

  // A gray feeder page of 100-pixel lines that the application reads from the resize stage.
  void GrayFeederPage() {
    scanner->SetPage(SCANMODE_GRAY, 8, 100, 30, SCANMETHOD_ADF);
    scanner->MakeRing(kResizeStage);
  }

  // That page, finished by its stage with image, the error and the paper state.
  void FinishedGrayPage(const Bytes& image, DWORD error = 0, bool paper = false) {
    GrayFeederPage();
    scanner->Produce(0, image);
    scanner->Finish(0, error, paper);
  }

  // A gray duplex job that reads both sides of a page in one call from the resize stage.
  // Its stage has produced front and rear so far.
  void TransferBothJob(const Bytes& front, const Bytes& rear) {
    scanner->SetPage(SCANMODE_GRAY, 8, 100, 150, SCANMETHOD_DUPLEX);
    scanner->SetTransferBoth();
    scanner->MakeRing(kResizeStage, true);
    scanner->Produce(0, front);
    scanner->Produce(1, rear, true);
  }

  // A successful read of both sides: `effective` bytes and status; each buffer holds its
  // side's image, then its side's pad colour.
  static void ExpectBoth(const Read& read, DWORD effective, BYTE status, const Bytes& front, const Bytes& rear) {
    EXPECT_TRUE(read.result);
    EXPECT_EQ(read.io.dwEffective, effective);
    EXPECT_EQ(read.io.bStatus, status);
    Bytes expectedFront(read.front.size(), kPad[0]);
    std::copy(front.begin(), front.end(), expectedFront.begin());
    Bytes expectedRear(read.rear.size(), kPad[3]);
    std::copy(rear.begin(), rear.end(), expectedRear.begin());
    EXPECT_EQ(read.front, expectedFront);
    EXPECT_EQ(read.rear, expectedRear);
  }

  // A scanner object of its own for a row of a table.
  void Fresh() {
    JoinProducer();
    scanner.reset();
    gErrorCode = 0;
    scanner = std::make_unique<ReadPathScanner>();
  }

  // A ReadScanEx2 of size bytes (a rear buffer as well with rear), run on a thread of its
  // own: a read that does not return in time has its source stage ended and fails the test.
  Read ReadEx2(DWORD size, bool rear = false, DWORD guard = 16) {
    return scaffold::GuardedRead([&](IO_Status2* io) { return scanner->Read_Scan_Ex2(io); }, size, rear, guard,
                                 [&] { EndSource(); });
  }
  // What a read that does not return in time has done: its source stage ended.
  void EndSource() {
    scanner->SetStage(THREADSTATE_EXIT);
    scanner->StagesSetUp().cancel = 1;
  }

  // Polls cond until it holds; false when it did not within the limit.
  static bool WaitUntil(const std::function<bool()>& cond) {
    const auto limit = std::chrono::steady_clock::now() + kReadLimit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  bool Taken(std::size_t entry, DWORD bytes) {
    return WaitUntil([&] { return scanner->Entry(entry).dwTotalOut[scanner->Source()].load() >= bytes; });
  }

  // A thread playing the source stage after a pause.
  void Later(std::function<void()> step) {
    producer = std::thread([step = std::move(step)] {
      std::this_thread::sleep_for(200ms);
      step();
    });
  }
  void JoinProducer() {
    if (producer.joinable()) producer.join();
  }

  std::unique_ptr<ReadPathScanner> scanner;
  std::thread producer;
};

// ---- the end of a side --------------------------------------------------------------------

struct RestRow {
  const char* name;
  BYTE mode;
  BYTE bits;
  bool paper;
  DWORD extra;  // bytes requested beyond the side's rest
  BYTE status;
  Bytes pad;  // the fill after the image bytes
};

TEST_F(ReadPath, ARequestLargerThanTheRestGetsTheRestTheEndBitsAndThePadColour) {
  const RestRow rows[] = {
      {"gray", SCANMODE_GRAY, 8, false, 10, 0x82, Bytes(10, 0x11)},
      {"gray, the feeder has paper", SCANMODE_GRAY, 8, true, 10, 0x83, Bytes(10, 0x11)},
      {"colour: whole pixels of red, green, blue, a rest of one byte kept",
       SCANMODE_COLOR,
       24,
       false,
       7,
       0x82,
       {0x11, 0x22, 0x33, 0x11, 0x22, 0x33, kFill}},
      {"lineart", SCANMODE_LINEART, 1, true, 4, 0x83, Bytes(4, 0x11)},
  };
  for (const RestRow& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    scanner->SetPage(row.mode, row.bits, 96, 40, SCANMETHOD_ADF);
    scanner->MakeRing(kResizeStage);
    const Bytes image = Numbered(3000);
    scanner->Produce(0, image);
    scanner->Finish(0, 0, row.paper);

    const Read first = ReadEx2(1000);
    EXPECT_TRUE(first.result);
    EXPECT_EQ(first.io.dwEffective, 1000u);
    EXPECT_EQ(first.io.bStatus, 0);
    EXPECT_EQ(first.io.dwReturnedSize, 1000u);
    EXPECT_EQ(first.front, Slice(image, 0, 1000));

    const Read last = ReadEx2(2000 + row.extra);
    EXPECT_TRUE(last.result);
    EXPECT_EQ(last.io.dwEffective, 2000u) << "only image bytes count";
    EXPECT_EQ(last.io.bStatus, row.status);
    EXPECT_EQ(last.Image(), Slice(image, 1000, 2000));
    EXPECT_EQ(last.Tail(), row.pad);
    EXPECT_EQ(scanner->Entry(0).dwTotalOut[kResizeStage], 3000u);
  }
}

TEST_F(ReadPath, AReadAfterTheEndGetsNoBytesAndAWholeBufferOfPadAndTheEndBitsAgain) {
  FinishedGrayPage(Numbered(1000), STATUS_END_OF_PAGE, true);
  const Read last = ReadEx2(1000);
  EXPECT_TRUE(last.result);
  EXPECT_EQ(last.io.bStatus, 0x83);
  EXPECT_TRUE(Logged("APReadFromMemory - EOP ."));

  const Read after = ReadEx2(500);
  EXPECT_TRUE(after.result);
  EXPECT_EQ(after.io.dwEffective, 0u);
  EXPECT_EQ(after.front, Bytes(500, 0x11));
  EXPECT_EQ(after.io.bStatus, 0x83);
}

// ---- requests and records -----------------------------------------------------------------

// ReadScanEx reads one side and counts the whole lines of the bytes it delivered: 5000 bytes
// of 1001-byte gray lines are 4 lines; a mode-6 line is half a pair of whole groups, so of
// lines of 3 pixels (pairs of two groups, the last pixel in a group with itself: 12 bytes)
// 24 bytes are 4 lines.
struct ReadScanExLines {
  const char* name;
  BYTE mode;
  BYTE bits;
  WORD pixels;
  WORD lines;
  DWORD pageBytes;
  DWORD request;
  DWORD wholeLines;
};

class ReadScanExCounts : public ReadPath, public ::testing::WithParamInterface<ReadScanExLines> {};

TEST_P(ReadScanExCounts, TheWholeLinesOfTheBytesDelivered) {
  const ReadScanExLines& row = GetParam();
  scanner->SetPage(row.mode, row.bits, row.pixels, row.lines, SCANMETHOD_FLATBED);
  scanner->MakeRing(kResizeStage);
  scanner->PlanSetUp().FW.ScanParam.ExtScanParam = 0x8800;
  const Bytes image = Numbered(row.pageBytes);
  scanner->Produce(0, image);
  scanner->Finish(0);
  Bytes buffer(row.request, kFill);
  IO_Status status{buffer.data(), row.request, 0, 0};
  EXPECT_TRUE(Bounded([&] { return scanner->Read_Scan_Ex(&status); }, [&] { EndSource(); }));
  EXPECT_EQ(status.dwEffectiveSize, row.request);
  EXPECT_EQ(status.dwLineCount, row.wholeLines);
  EXPECT_EQ(buffer, Slice(image, 0, row.request));
  const WORD ext = scanner->Plan().FW.ScanParam.ExtScanParam;
  EXPECT_EQ(ext, 0x8000) << "ReadScanEx reads one side";
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadScanExCounts,
                         ::testing::Values(ReadScanExLines{"Gray", SCANMODE_GRAY, 8, 1001, 10, 10010, 5000, 4},
                                           ReadScanExLines{"Mode6OddPixels", SCANMODE_YCBCR, 12, 3, 4, 24, 24, 4}),
                         [](const ::testing::TestParamInfo<ReadScanExLines>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ReadPath, ARecordOfAnotherSizeIsRefusedAndLogged) {
  scanner->SetPage(SCANMODE_GRAY, 8, 100, 10, SCANMETHOD_FLATBED);
  scanner->MakeRing(kResizeStage);
  scanner->Produce(0, Numbered(1000));
  for (const DWORD size : {0u, 79u, 81u, 0x50000000u}) {
    SCOPED_TRACE(size);
    Bytes buffer(100, kFill);
    IO_Status2 io{};
    io.dwSize = size;
    io.pBuffer = buffer.data();
    io.dwBufferSize = 100;
    gErrorCode = 0;
    EXPECT_FALSE(scanner->Read_Scan_Ex2(&io));
    EXPECT_EQ(gErrorCode.load(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer, Bytes(100, kFill));
    EXPECT_TRUE(Logged("Read_Scan_Ex2.IO_Status2->dwSize = " + std::to_string(size) + ", not 80: refused"));
  }
  EXPECT_EQ(scanner->Entry(0).dwTotalOut[kResizeStage], 0u);
}

TEST_F(ReadPath, NoRecordAndNoBufferAreRefusedAndARequestOfNothingSucceeds) {
  scanner->SetPage(SCANMODE_GRAY, 8, 100, 10, SCANMETHOD_FLATBED);
  scanner->MakeRing(kResizeStage);
  scanner->Produce(0, Numbered(1000));
  EXPECT_FALSE(scanner->Read_Scan_Ex2(nullptr));
  EXPECT_EQ(gErrorCode.load(), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(scanner->Read_Scan_Ex(nullptr));

  IO_Status2 io{};
  io.dwSize = 80;
  io.dwBufferSize = 100;
  gErrorCode = 0;
  EXPECT_FALSE(scanner->Read_Scan_Ex2(&io)) << "no buffer";
  EXPECT_EQ(gErrorCode.load(), STATUS_INVALID_PARAMETER);

  io.dwBufferSize = 0;
  io.bStatus = 0xFF;
  io.dwEffective = 7;
  io.dwReserved1 = 9;
  EXPECT_TRUE(scanner->Read_Scan_Ex2(&io)) << "no bytes asked";
  EXPECT_EQ(io.dwEffective, 0u);
  EXPECT_EQ(io.bStatus, 0);
  EXPECT_EQ(io.dwReserved1, 0u);
  EXPECT_EQ(scanner->Entry(0).dwTotalOut[kResizeStage], 0u);
}

TEST_F(ReadPath, WithoutAStartedPageTheReadStartsOneAndFailsWhenThatFails) {
  scanner->SetPage(SCANMODE_GRAY, 8, 100, 10, SCANMETHOD_FLATBED);
  scanner->MakeRing(kResizeStage);
  scanner->Produce(0, Numbered(1000));
  scanner->Finish(0);
  scanner->SetPage(-2);
  scanner->startSucceeds = false;
  const Read refused = ReadEx2(100);
  EXPECT_FALSE(refused.result);
  EXPECT_EQ(refused.io.bStatus, 0);
  EXPECT_EQ(refused.io.dwEffective, 0u);
  EXPECT_EQ(scanner->starts, 1);
  EXPECT_TRUE(Logged("Invalid AP page count! Try to Start_Scan..."));

  scanner->startSucceeds = true;
  const Read started = ReadEx2(100);
  EXPECT_TRUE(started.result);
  EXPECT_EQ(scanner->starts, 2);
  EXPECT_EQ(started.front, Numbered(100));
}

// ---- widened lines ------------------------------------------------------------------------

struct CutRow {
  const char* name;
  BYTE method;
  bool uShape;
  LONG page;
  WORD width;   // the device's window at 300 dpi
  DWORD first;  // the first of the device line's pixels kept
};

// A U-shaped feeder's front has on the left what the device's line has beyond its window's
// width; the rest of the added pixels, and every other side's, are on the right.
TEST_F(ReadPath, AGrayLineWidenedFrom1001To1008IsCutOnTheRightOrOnTheLeftForUShapeFeederFronts) {
  const CutRow rows[] = {
      {"flatbed", SCANMETHOD_FLATBED, true, 0, 1008, 0},
      {"feeder", SCANMETHOD_ADF, false, 0, 1008, 0},
      {"feeder front, U-shape", SCANMETHOD_ADF, true, 0, 1001, 7},
      {"feeder front, U-shape, a window of 1003", SCANMETHOD_ADF, true, 0, 1003, 5},
      {"duplex front, U-shape", SCANMETHOD_DUPLEX, true, 0, 1001, 7},
      {"duplex front, U-shape, a window of 1003", SCANMETHOD_DUPLEX, true, 0, 1003, 5},
      {"duplex rear, U-shape", SCANMETHOD_DUPLEX, true, 1, 1003, 0},
      {"rear only, U-shape", SCANMETHOD_REAR, true, 0, 1001, 0},
  };
  for (const CutRow& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    scanner->SetPage(SCANMODE_GRAY, 8, 1001, 5, row.method, 1008);
    scanner->SetDeviceWidth(row.width);
    scanner->SetUShape(row.uShape);
    scanner->MakeRing(kResizeStage, row.method == SCANMETHOD_DUPLEX);
    scanner->SetPage(row.page);
    const bool rear = row.page % 2 == 1;
    const Bytes device = Numbered(5 * 1008, 3);
    scanner->Produce(static_cast<std::size_t>(row.page), device, rear);
    scanner->Finish(static_cast<std::size_t>(row.page));

    const Read read = ReadEx2(5 * 1001 + 500);
    EXPECT_TRUE(read.result);
    EXPECT_EQ(read.io.dwEffective, 5u * 1001);
    EXPECT_EQ(read.io.bStatus, 0x82);
    for (DWORD line = 0; line < 5; ++line)
      EXPECT_EQ(Slice(read.front, line * 1001, 1001), Slice(device, line * 1008 + row.first, 1001)) << "line " << line;
    EXPECT_EQ(read.Tail(), Bytes(500, rear || row.method == SCANMETHOD_REAR ? 0x44 : 0x11));
  }
}

TEST_F(ReadPath, AWidenedReadDeliversWholeLinesOfTheRequest) {
  scanner->SetPage(SCANMODE_GRAY, 8, 1001, 10, SCANMETHOD_FLATBED, 1008);
  scanner->MakeRing(kResizeStage);
  const Bytes device = Numbered(10 * 1008);
  scanner->Produce(0, device);
  scanner->Finish(0);
  const Read read = ReadEx2(2500);
  EXPECT_TRUE(read.result);
  EXPECT_EQ(read.io.dwEffective, 2002u);
  EXPECT_EQ(read.io.bStatus, 0);
  EXPECT_EQ(Slice(read.front, 1001, 1001), Slice(device, 1008, 1001));
  EXPECT_EQ(Bytes(read.front.begin() + 2002, read.front.end()), Bytes(498, 0x11));
  EXPECT_EQ(scanner->Entry(0).dwTotalOut[kResizeStage], 2u * 1008);
}

TEST_F(ReadPath, DiscardCopiesEachLinesFirstOrLastBytesAndWhatRemainsOfAPartialLine) {
  const Bytes source = Numbered(2 * 10 + 3);
  Bytes right(2 * 6 + 3, kFill);
  ReadPathScanner::DiscardRight(source.data(), right.data(), 23, 10, 6);
  Bytes expected = Slice(source, 0, 6);
  for (BYTE b : Slice(source, 10, 6)) expected.push_back(b);
  for (BYTE b : Slice(source, 20, 3)) expected.push_back(b);
  EXPECT_EQ(right, expected);
  EXPECT_TRUE(Logged("  DiscardRight. BUFFER NOT ALIGNED!!"));

  Bytes left(2 * 6 + 3, kFill);
  ReadPathScanner::DiscardLeft(source.data(), left.data(), 23, 10, 6);
  expected = Slice(source, 4, 6);
  for (BYTE b : Slice(source, 14, 6)) expected.push_back(b);
  for (BYTE b : Slice(source, 20, 3)) expected.push_back(b);
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(Logged("  DiscardLeft. BUFFER NOT ALIGNED!!"));

  // Some of the extra bytes on the left, the rest on the right.
  Bytes both(2 * 6 + 3, kFill);
  AppReader::CutLines(source.data(), both.data(), 23, 10, 6, 3);
  expected = Slice(source, 3, 6);
  for (BYTE b : Slice(source, 13, 6)) expected.push_back(b);
  for (BYTE b : Slice(source, 20, 3)) expected.push_back(b);
  EXPECT_EQ(both, expected);
}

// ---- three-pass rear sides ----------------------------------------------------------------

Bytes LinesReversed(const Bytes& data, DWORD line) {
  Bytes reversed;
  for (DWORD start = static_cast<DWORD>(data.size()); start >= line; start -= line)
    for (BYTE b : Slice(data, start - line, line)) reversed.push_back(b);
  return reversed;
}

TEST_F(ReadPath, AThreePassRearSideIsDeliveredLastLineFirst) {
  scanner->SetPage(SCANMODE_GRAY, 8, 100, 5, SCANMETHOD_DUPLEX);
  scanner->SetThreePass();
  scanner->MakeRing(kResizeStage);
  scanner->SetPage(1);
  const Bytes side = Numbered(500);
  scanner->Produce(1, side);
  scanner->Finish(1, 0, true);
  scanner->PlaceFlipReadPointer();
  const Read read = ReadEx2(700);
  EXPECT_TRUE(read.result);
  EXPECT_EQ(read.io.dwEffective, 500u);
  EXPECT_EQ(read.Image(), LinesReversed(side, 100));
  EXPECT_EQ(read.io.bStatus, 0x83);
  EXPECT_EQ(read.Tail(), Bytes(200, 0x44)) << "the rear pad";
}

TEST_F(ReadPath, TheFlippedReaderDeliversWholeLinesOfARequestThatIsNotAMultipleOfLines) {
  scanner->SetPage(SCANMODE_GRAY, 8, 100, 5, SCANMETHOD_DUPLEX);
  scanner->SetThreePass();
  scanner->MakeRing(kResizeStage);
  scanner->SetPage(1);
  const Bytes side = Numbered(500, 9);
  scanner->Produce(1, side);
  scanner->Finish(1);
  scanner->PlaceFlipReadPointer();
  Bytes delivered;
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    const Read read = ReadEx2(250);
    EXPECT_TRUE(read.result);
    EXPECT_EQ(read.io.dwEffective, call < 2 ? 200u : 100u);
    EXPECT_EQ(read.io.bStatus, call < 2 ? 0 : 0x82);
    for (BYTE b : read.Image()) delivered.push_back(b);
  }
  EXPECT_EQ(delivered, LinesReversed(side, 100));
  const Read small = ReadEx2(50);
  EXPECT_EQ(small.io.dwEffective, 0u);
}

TEST_F(ReadPath, AWidenedThreePassRearSideIsPlacedAndReadByTheDevicesLineAndCut) {
  scanner->SetPage(SCANMODE_GRAY, 8, 1001, 4, SCANMETHOD_DUPLEX, 1008);
  scanner->SetThreePass();
  scanner->MakeRing(kResizeStage);
  scanner->SetPage(1);
  const Bytes device = Numbered(4 * 1008, 5);
  scanner->Produce(1, device);
  scanner->Finish(1);
  scanner->PlaceFlipReadPointer();
  const Read read = ReadEx2(4 * 1001);
  EXPECT_TRUE(read.result);
  EXPECT_EQ(read.io.dwEffective, 4u * 1001);
  for (DWORD line = 0; line < 4; ++line)
    EXPECT_EQ(Slice(read.front, line * 1001, 1001), Slice(device, (3 - line) * 1008, 1001)) << "line " << line;
}

// ---- both sides in one call ---------------------------------------------------------------

TEST_F(ReadPath, TransferBothFillsAtMostTheRequestOfEachBufferAndCountsOneSide) {
  const Bytes front = Numbered(15000, 1);
  const Bytes rear = Numbered(15000, 100);
  TransferBothJob(front, rear);
  scanner->Finish(0, 0, true);
  scanner->Finish(1, 0, true);

  ExpectBoth(ReadEx2(10000, true), 10000, 0, Slice(front, 0, 10000), Slice(rear, 0, 10000));
  ExpectBoth(ReadEx2(10000, true), 5000, 0x83, Slice(front, 10000, 5000), Slice(rear, 10000, 5000));
}

TEST_F(ReadPath, TransferBothWithAShorterRearPadsTheRearAndGoesOnWithTheFront) {
  const Bytes front = Numbered(15000, 1);
  const Bytes rear = Numbered(6000, 100);
  TransferBothJob(front, rear);
  scanner->Finish(0);
  scanner->Finish(1, STATUS_END_OF_PAGE);
  ExpectBoth(ReadEx2(10000, true), 10000, 0, Slice(front, 0, 10000), rear);
}

TEST_F(ReadPath, TransferBothKeepsTheFrontFromRunningAheadOfTheRear) {
  const Bytes front = Numbered(10000, 1);
  const Bytes rear = Numbered(10000, 100);
  TransferBothJob(front, Slice(rear, 0, 4000));
  scanner->SetStage(THREADSTATE_AVAIL);
  // The rear side's bytes come later; until then the front stays where the rear is.
  Later([&] {
    EXPECT_TRUE(Taken(1, 4000));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(scanner->Entry(0).dwTotalOut[kResizeStage].load(), 4000u);
    scanner->Produce(1, Slice(rear, 4000, 6000), true);
  });
  const Read read = ReadEx2(10000, true);
  JoinProducer();
  ExpectBoth(read, 10000, 0, front, rear);
}

TEST_F(ReadPath, ARearSideReadWithoutTransferBothComesFromTheRearRing) {
  scanner->SetPage(SCANMODE_GRAY, 8, 100, 50, SCANMETHOD_DUPLEX);
  scanner->MakeRing(kResizeStage, true);
  const Bytes front = Numbered(5000, 1);
  const Bytes rear = Numbered(5000, 77);
  scanner->Produce(0, front);
  scanner->Produce(1, rear, true);
  scanner->Finish(0);
  scanner->Finish(1);
  EXPECT_EQ(ReadEx2(6000).Image(), front);
  scanner->Start_Scan();
  const Read read = ReadEx2(6000);
  EXPECT_TRUE(read.result);
  EXPECT_EQ(read.Image(), rear);
  EXPECT_EQ(read.Tail(), Bytes(1000, 0x44));
}

// ---- waiting ------------------------------------------------------------------------------

TEST_F(ReadPath, AReadWaitsForTheSourceStagesBytesAndItsEnd) {
  GrayFeederPage();
  scanner->SetStage(THREADSTATE_AVAIL);
  const Bytes image = Numbered(3000);
  scanner->Produce(0, Slice(image, 0, 1000));
  Later([&] {
    // What comes next comes while the read waits.
    EXPECT_TRUE(LoggedWithin("APReadFromMemory - wait avail data", kReadLimit));
    scanner->Produce(0, Slice(image, 1000, 1500));
    std::this_thread::sleep_for(150ms);
    scanner->Produce(0, Slice(image, 2500, 500));
    scanner->Finish(0, 0, true);
  });
  const Read read = ReadEx2(4000);
  JoinProducer();
  EXPECT_TRUE(read.result);
  EXPECT_EQ(read.io.dwEffective, 3000u);
  EXPECT_EQ(read.Image(), image);
  EXPECT_EQ(read.io.bStatus, 0x83);
  EXPECT_TRUE(Logged("APReadFromMemory - wait avail data"));
}

TEST_F(ReadPath, ASourceStageThatHasEndedWithoutFinishingThePageFailsTheReadInsteadOfHangingIt) {
  struct Row {
    const char* name;
    DWORD produced;
    bool diesWhileWaiting;
  };
  const Row rows[] = {{"ended before the read", 0, false},
                      {"ended after some bytes", 1200, false},
                      {"ends while the read waits", 700, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    GrayFeederPage();
    scanner->Entry(0).bHasPaper = 1;
    if (row.produced != 0) scanner->Produce(0, Numbered(row.produced));
    if (row.diesWhileWaiting) {
      scanner->SetStage(THREADSTATE_AVAIL);
      Later([&] {
        EXPECT_TRUE(Taken(0, row.produced));
        scanner->SetStage(THREADSTATE_EXIT);
        scanner->Signal();
      });
    }
    const Read read = ReadEx2(3000);
    JoinProducer();
    EXPECT_FALSE(read.result);
    EXPECT_EQ(read.io.dwEffective, row.produced) << "what the stage produced is delivered";
    EXPECT_EQ(read.Image(), Numbered(row.produced));
    EXPECT_EQ(read.io.bStatus & IOSTATUS_HAS_PAPER, 0);
    EXPECT_EQ(scanner->Entry(0).dwError.load(), STATUS_WAIT_FAILED);
    EXPECT_EQ(scanner->GetScannerStatus(), STATUS_WAIT_FAILED);
    EXPECT_FALSE(ReadEx2(100).result) << "the failed page stays failed";
  }
}

TEST_F(ReadPath, ACancelEndsAWaitingReadWithWhatItHas) {
  GrayFeederPage();
  scanner->SetStage(THREADSTATE_AVAIL);
  scanner->Produce(0, Numbered(400));
  Later([&] {
    EXPECT_TRUE(Taken(0, 400));
    scanner->StagesSetUp().cancel = 1;
    scanner->Signal();
  });
  const Read read = ReadEx2(1000);
  JoinProducer();
  EXPECT_TRUE(read.result);
  EXPECT_EQ(read.io.dwEffective, 400u);
  EXPECT_EQ(read.io.bStatus, 0);
  EXPECT_EQ(read.Tail(), Bytes(600, 0x11));
}

// ---- page errors --------------------------------------------------------------------------

TEST_F(ReadPath, AFailedPageFailsTheReadWithThePaperBitCleared) {
  FinishedGrayPage(Numbered(3000), STATUS_TRANSFER_FAILED, true);
  const Read read = ReadEx2(1000);
  EXPECT_FALSE(read.result);
  EXPECT_EQ(read.io.bStatus & IOSTATUS_HAS_PAPER, 0);
  EXPECT_EQ(read.io.dwEffective, 0u);
  EXPECT_EQ(read.front, Bytes(1000, 0x11));
  EXPECT_EQ(scanner->GetScannerStatus(), STATUS_TRANSFER_FAILED);
  const Read again = ReadEx2(1000);
  EXPECT_FALSE(again.result);
  EXPECT_EQ(again.io.bStatus & IOSTATUS_HAS_PAPER, 0);
}

struct MultiFeedRow {
  const char* name;
  DWORD error;
  bool continues;
  BYTE firstStatus;
  DWORD secondBytes;
  BYTE secondStatus;
};

TEST_F(ReadPath, AMultiFeedIsReportedOnceAsAFailureThenTheReadSucceeds) {
  const MultiFeedRow rows[] = {
      {"187, reading stops at the multi-feed", 187, false, 0x02, 0, 0x02},
      {"189, reading stops at the multi-feed", 189, false, 0x02, 0, 0x02},
      {"187, reading goes on past multi-feeds", 187, true, 0x00, 3000, 0x83},
  };
  for (const MultiFeedRow& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    GrayFeederPage();
    if (row.continues) scanner->SetContinueAfterMultiFeed();
    scanner->Produce(0, Numbered(3000));
    scanner->Entry(0).bMultifeed = 1;
    scanner->Finish(0, row.error, true);

    const Read first = ReadEx2(5000);
    EXPECT_FALSE(first.result);
    EXPECT_EQ(first.io.bStatus, row.firstStatus);
    EXPECT_EQ(first.io.dwEffective, 0u);
    EXPECT_TRUE(Logged("APReadFromMemory - Multi-feed ."));
    EXPECT_EQ(scanner->Entry(0).bMultifeedReported.load(), 1);

    const Read second = ReadEx2(5000);
    EXPECT_TRUE(second.result);
    EXPECT_EQ(second.io.bStatus, row.secondStatus);
    EXPECT_EQ(second.io.dwEffective, row.secondBytes);
  }
}

TEST_F(ReadPath, TheBytesBeforeAMultiFeedEndWithAFailedRead) {
  GrayFeederPage();
  scanner->SetContinueAfterMultiFeed();
  scanner->SetStage(THREADSTATE_AVAIL);
  scanner->Produce(0, Numbered(3000));
  scanner->Entry(0).bMultifeed = 1;
  scanner->Entry(0).dwB4Multifeed[kResizeStage] = 2000;
  const Read before = ReadEx2(1000);
  EXPECT_TRUE(before.result);
  const Read reaching = ReadEx2(1000);
  EXPECT_FALSE(reaching.result);
  EXPECT_EQ(reaching.io.dwEffective, 1000u);
  EXPECT_EQ(reaching.io.bStatus, 0);
  const Read after = ReadEx2(1000);
  EXPECT_TRUE(after.result) << "reported once";
  EXPECT_EQ(after.Image(), Numbered(1000, 2000));
}

// ---- modes --------------------------------------------------------------------------------

TEST_F(ReadPath, JpegPagesHandOverTheirCompressedLengthAtTheEnd) {
  scanner->SetPage(SCANMODE_GRAY_JPEG, 8, 100, 30, SCANMETHOD_ADF);
  scanner->PlanSetUp().scanVar.bJPEGMode = 1;
  scanner->MakeRing(kResizeStage);
  scanner->Produce(0, Numbered(777));
  scanner->Entry(0).dwJPEGLength = 777;
  scanner->Finish(0);
  const Read read = ReadEx2(1000);
  EXPECT_TRUE(read.result);
  EXPECT_EQ(read.io.dwJPEGResultLength, 777u);
  EXPECT_EQ(read.io.dwEffective, 777u);
}

TEST_F(ReadPath, TheDriverGammaMapsTheDeliveredBytesThroughTheSidesTables) {
  struct Row {
    const char* name;
    BYTE method;
    bool rearTables;
  };
  const Row rows[] = {{"feeder", SCANMETHOD_ADF, false}, {"rear only", SCANMETHOD_REAR, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    scanner->SetPage(SCANMODE_GRAY, 8, 100, 30, row.method);
    scanner->m_Flags.bDriverDoGamma = 1;
    scanner->PlanSetUp().AP.ScanParam.ColorFilter = 2;
    scanner->GammaSetUp().work = std::make_unique<BYTE[]>(kGammaWorkBufferSize);
    // Six tables (front R, G, B, rear R, G, B): the greens map v to 255 - v (front) and
    // v / 2 (rear); every other table gives a constant of its own.
    for (std::size_t i = 0; i < kGammaWorkBufferSize; ++i) {
      const std::size_t table = i / 256;
      const std::size_t v = i % 256;
      scanner->GammaSetUp().work[i] = static_cast<BYTE>(table == 1 ? 255 - v : table == 4 ? v / 2 : 0x10 * table);
    }
    scanner->MakeRing(kResizeStage);
    const Bytes image = Numbered(600);
    scanner->Produce(0, image);
    scanner->Finish(0);
    // Gray through the side's green table (filter 2).
    Bytes expected = image;
    for (BYTE& b : expected) b = static_cast<BYTE>(row.rearTables ? b / 2 : 255 - b);
    const Read read = ReadEx2(1000);
    EXPECT_EQ(read.Image(), expected);
    EXPECT_EQ(read.Tail(), Bytes(400, row.rearTables ? 0x44 : 0x11)) << "the pad keeps its value";
  }
}

struct PadRow {
  const char* name;
  BYTE mode;
  bool rear;
  DWORD size;
};

TEST_F(ReadPath, PaddingFillsWithTheSidesPadColourAsTheModeLaysItOut) {
  const PadRow rows[] = {
      {"gray front", SCANMODE_GRAY, false, 5},
      {"gray rear", SCANMODE_GRAY, true, 5},
      {"lineart", SCANMODE_LINEART, false, 3},
      {"colour front", SCANMODE_COLOR, false, 8},
      {"colour rear", SCANMODE_COLOR_3, true, 7},
      {"YCbCr, whole groups", SCANMODE_YCBCR, false, 12},
      {"YCbCr, a shorter rest", SCANMODE_YCBCR, false, 16},
      {"YCbCr rear", SCANMODE_YCBCR, true, 6},
  };
  for (const PadRow& row : rows) {
    SCOPED_TRACE(row.name);
    scanner->SetPage(row.mode, 8, 100, 10, SCANMETHOD_ADF);
    Bytes buffer(row.size, kFill);
    scanner->DoPadding(buffer.data(), row.size, row.rear);
    const BYTE* pad = kPad + (row.rear ? 3 : 0);
    Bytes expected(row.size, kFill);
    if (row.mode == SCANMODE_COLOR || row.mode == SCANMODE_COLOR_3) {
      for (DWORD i = 0; i < row.size - row.size % 3; ++i) expected[i] = pad[i % 3];
    } else if (row.mode == SCANMODE_YCBCR) {
      BYTE rgb[4][3];
      for (auto& pixel : rgb) std::memcpy(pixel, pad, 3);
      const LONG k[3] = {306, 600, 117};
      BYTE group[6];
      RgbToYCbCrGroup(rgb, k, group);
      for (DWORD i = 0; i < row.size; ++i) expected[i] = group[i % 6];
    } else {
      std::fill(expected.begin(), expected.end(), pad[0]);
    }
    EXPECT_EQ(buffer, expected);
  }
  scanner->DoPadding(nullptr, 10, false);
}

// ---- continuous scans ---------------------------------------------------------------------

TEST_F(ReadPath, AContinuousScanEndsEachPageAtItsEndAndStartsTheNext) {
  struct Row {
    const char* name;
    bool stopSucceeds;
    int starts;
    BYTE status;
  };
  const Row rows[] = {{"the job goes on", true, 1, 0x83}, {"the job has ended", false, 0, 0x82}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    scanner->SetPage(SCANMODE_GRAY, 8, 100, 30, SCANMETHOD_ADF);
    scanner->PlanSetUp().scanVar.bContinuousScan = 1;
    scanner->stopSucceeds = row.stopSucceeds;
    scanner->MakeRing(kResizeStage);
    scanner->Produce(0, Numbered(1000));
    scanner->Finish(0, 0, true);
    const Read middle = ReadEx2(500);
    EXPECT_EQ(scanner->stops, 0) << "the page has not ended";
    const Read end = ReadEx2(1000);
    EXPECT_TRUE(end.result);
    EXPECT_EQ(end.io.bStatus, row.status);
    EXPECT_EQ(scanner->stops, 1);
    EXPECT_EQ(scanner->starts, row.starts);
  }
}

// ---- disk mode ----------------------------------------------------------------------------

constexpr const char* kFrontSpill = "C:\\Spill\\FL5180Front.raw";
constexpr const char* kRearSpill = "C:\\Spill\\FL5180Rear.raw";

TEST_F(ReadPath, InDiskModeTheSideIsReadFromItsSpillFileBlockByBlock) {
  struct Row {
    const char* name;
    DWORD request;
  };
  const Row rows[] = {{"requests smaller than a block", 1300},
                      {"requests larger than a block", 4000},
                      {"one request for the whole side", 12000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    scanner->SetPage(SCANMODE_GRAY, 8, 100, 100, SCANMETHOD_ADF);
    scanner->MakeSpill(kFrontSpill, nullptr, 3000);
    const Bytes image = Numbered(10000, 4);
    scanner->Spill(0, image);
    scanner->Finish(0, 0, true);
    Bytes delivered;
    Read read;
    for (int call = 0; call < 20 && (read.io.bStatus & IOSTATUS_PAGE_DELIVERED) == 0; ++call) {
      read = ReadEx2(row.request);
      EXPECT_TRUE(read.result);
      for (BYTE b : read.Image()) delivered.push_back(b);
      if ((read.io.bStatus & IOSTATUS_PAGE_DELIVERED) == 0) {
        EXPECT_EQ(read.io.dwEffective, row.request);
      }
    }
    EXPECT_EQ(delivered, image);
    EXPECT_EQ(read.io.bStatus, 0x83);
    EXPECT_EQ(read.Tail(), Bytes(row.request - read.io.dwEffective, 0x11));
  }
}

// The machine's platform, recording the length of every file read.
class ReadRecordingPlatform : public CWinPlatform {
 public:
  std::vector<DWORD> reads;
  bool ReadFromFile(const char* fileName, ULONGLONG offset, DWORD length, void* buffer) override {
    reads.push_back(length);
    return CWinPlatform::ReadFromFile(fileName, offset, length, buffer);
  }
};

TEST_F(ReadPath, InDiskModeASideIsReadFromItsSpillFileInReadsAsLargeAsTheRequest) {
  scanner.reset();
  DestroyPlatformObject();
  auto* platform = new ReadRecordingPlatform;
  pPlatform = platform;
  Fresh();
  scanner->SetPage(SCANMODE_GRAY, 8, 100, 100, SCANMETHOD_ADF);
  scanner->MakeSpill(kFrontSpill, nullptr, 3000);
  const Bytes image = Numbered(10000, 4);
  scanner->Spill(0, image);
  scanner->Finish(0, 0, true);
  const Read first = ReadEx2(7000);
  EXPECT_EQ(first.Image(), Slice(image, 0, 7000));
  const Read last = ReadEx2(7000);
  EXPECT_EQ(last.Image(), Slice(image, 7000, 3000));
  EXPECT_EQ(last.io.bStatus, 0x83);
  EXPECT_EQ(platform->reads, (std::vector<DWORD>{7000, 3000}));
}

TEST_F(ReadPath, InDiskModeTheReadWaitsForTheReadingStage) {
  scanner->SetPage(SCANMODE_GRAY, 8, 100, 100, SCANMETHOD_ADF);
  scanner->MakeSpill(kFrontSpill, nullptr, 3000);
  scanner->SetStage(THREADSTATE_AVAIL);
  const Bytes image = Numbered(5000, 4);
  scanner->Spill(0, Slice(image, 0, 1000));
  Later([&] {
    // What comes next comes while the read waits.
    EXPECT_TRUE(LoggedWithin("GetImageFromDisk - wait avail data", kReadLimit));
    scanner->Spill(0, Slice(image, 1000, 4000));
    scanner->Finish(0);
  });
  const Read first = ReadEx2(4000);
  JoinProducer();
  EXPECT_TRUE(first.result);
  EXPECT_EQ(first.Image(), Slice(image, 0, 4000));
  const Read last = ReadEx2(4000);
  EXPECT_EQ(last.Image(), Slice(image, 4000, 1000));
  EXPECT_EQ(last.io.bStatus, 0x82);
  EXPECT_TRUE(Logged("GetImageFromDisk - wait avail data"));
}

TEST_F(ReadPath, ASpillFileThatCannotBeReadFailsThePageWith250) {
  scanner->SetPage(SCANMODE_GRAY, 8, 100, 100, SCANMETHOD_ADF);
  scanner->MakeSpill(kFrontSpill, nullptr, 3000);
  scanner->Spill(0, Numbered(5000));
  // The reading stage counts more than the file holds.
  scanner->Entry(0).dwEffective[THREADID_DATAIN] = 10000;
  scanner->Finish(0, 0, true);
  const Read first = ReadEx2(3000);
  EXPECT_TRUE(first.result);
  EXPECT_EQ(first.io.dwEffective, 3000u);
  // The rest is read as one request: the file holds less, so nothing of it comes.
  const Read read = ReadEx2(7000);
  EXPECT_FALSE(read.result);
  EXPECT_EQ(read.io.dwEffective, 0u);
  EXPECT_EQ(scanner->Entry(0).dwError.load(), 250u);
  EXPECT_EQ(read.io.bStatus & IOSTATUS_HAS_PAPER, 0);
  EXPECT_EQ(scanner->GetScannerStatus(), 250u);
  EXPECT_FALSE(ReadEx2(100).result);
}

// A gray feeder side of `lines` device lines of `pixels` bytes on disk, enlarged to twice its
// lines down into a window of desLines lines, read through blocks of block bytes in requests
// of request bytes until its end or a failure: the bytes delivered, and the last read.
struct ResizedSideRead {
  Bytes image;
  Read last;
};

class ResizedSideOnDisk : public ReadPath {
 protected:
  // The side's lines scanned at 150 dpi and resized to yRes (300 by default: twice as many).
  ResizedSideRead ReadSide(DWORD block, DWORD desLines, DWORD request, WORD pixels = 100, WORD lines = 10,
                           WORD yRes = 300) {
    Fresh();
    scanner->SetPage(SCANMODE_GRAY, 8, pixels, static_cast<WORD>(desLines), SCANMETHOD_ADF);
    ScanPlanState& plan = scanner->PlanSetUp();
    plan.AP.ScanParam.YRes = yRes;
    plan.FW.ScanParam.YRes = 150;
    plan.FW.ScanParam.LineNum = lines;
    plan.scanVar.bResize = 1;
    plan.scanVar.bInterpolation = 1;
    plan.scaleVar.lXRate = 1024;
    plan.scaleVar.dXRate = 1;
    plan.scaleVar.lYRate = static_cast<LONG>(1024 * 150 / yRes);
    plan.scaleVar.dYRate = 150.0 / yRes;
    plan.scaleVar.dwSrcLine = lines;
    plan.scaleVar.dwDesLine = desLines;
    // As the library sizes it: two lines for each device line a page line reads.
    plan.historyFront =
        std::make_unique<BYTE[]>(static_cast<std::size_t>(std::ceil(plan.scaleVar.dYRate)) * 2 * pixels);
    scanner->MakeSpill(kFrontSpill, nullptr, block);
    scanner->Spill(0, Numbered(DWORD{pixels} * lines, 4));
    scanner->Finish(0, 0, true);
    ResizedSideRead side;
    for (int call = 0; call < 200; ++call) {
      side.last = ReadEx2(request);
      const Bytes got = side.last.Image();
      side.image.insert(side.image.end(), got.begin(), got.end());
      if (!side.last.result || (side.last.io.bStatus & IOSTATUS_PAGE_DELIVERED) != 0) break;
    }
    return side;
  }
};

// Whatever the block, the side ends whole: the lines that waited for a source line below
// them at its end go in the next block when the block that reached the end is full, and the
// side's end is told there. A block whose lines the resize cannot keep up with (one line
// for the two each device line makes) takes no new device lines until it has made them.
TEST_F(ResizedSideOnDisk, EndsWholeWithTheBytesOfOneBlockWhateverTheBlock) {
  for (const DWORD desLines : {20u, 24u}) {
    // One block for the whole side.
    const ResizedSideRead whole = ReadSide(4000, desLines, 700);
    ASSERT_TRUE(whole.last.result);
    ASSERT_EQ(whole.image.size(), 2000u) << "the lines that start on the side's ten lines";
    for (const DWORD block : {100u, 200u, 300u, 400u, 500u, 600u, 700u, 800u, 900u, 1000u, 1100u, 1200u, 2000u}) {
      for (const DWORD request : {block, 700u}) {
        SCOPED_TRACE("window of " + std::to_string(desLines) + " lines, block of " + std::to_string(block) +
                     " bytes, requests of " + std::to_string(request));
        const ResizedSideRead side = ReadSide(block, desLines, request);
        EXPECT_TRUE(side.last.result) << "status " << scanner->Entry(0).dwError.load();
        EXPECT_EQ(side.last.io.bStatus, 0x83);
        EXPECT_EQ(scanner->Entry(0).dwError.load(), 0u);
        EXPECT_EQ(side.image, whole.image);
      }
    }
  }
}

// A reduced side read a line a block ends whole too: a block that the lines already due
// would fill takes no new device lines only while the device lines read can make them.
TEST_F(ResizedSideOnDisk, AReducedSideEndsWholeALineABlock) {
  // 30 lines at 150 dpi are 9 at 45 dpi.
  const ResizedSideRead whole = ReadSide(4000, 9, 4000, 100, 30, 45);
  ASSERT_TRUE(whole.last.result);
  ASSERT_EQ(whole.image.size(), 900u);
  for (const DWORD request : {100u, 700u}) {
    SCOPED_TRACE("requests of " + std::to_string(request));
    const ResizedSideRead side = ReadSide(100, 9, request, 100, 30, 45);
    EXPECT_TRUE(side.last.result) << "status " << scanner->Entry(0).dwError.load();
    EXPECT_EQ(side.last.io.bStatus, 0x83);
    EXPECT_EQ(side.image, whole.image);
  }
}

// At the block size the library uses (the whole lines within 256 KiB), a side whose last
// block of device lines is a full one fills that block before its last lines: they come in
// the next block, as for a side of fewer lines.
TEST_F(ResizedSideOnDisk, EndsWholeAtTheLibrarysBlockSize) {
  const WORD pixels = 2550, lines = 102;
  const DWORD block = 262144 / pixels * pixels;
  const ResizedSideRead whole = ReadSide(4 * block, 2 * lines, 100000, pixels, lines);
  ASSERT_TRUE(whole.last.result);
  ASSERT_EQ(whole.image.size(), 2u * pixels * lines);
  const ResizedSideRead side = ReadSide(block, 2 * lines, 100000, pixels, lines);
  EXPECT_TRUE(side.last.result) << "status " << scanner->Entry(0).dwError.load();
  EXPECT_EQ(side.last.io.bStatus, 0x83);
  EXPECT_EQ(side.image, whole.image);
}

// A block smaller than one line of the side cannot carry it: the side fails at once with a
// code of its own, 123, which a caller tells apart from memory that could not be had (152).
TEST_F(ResizedSideOnDisk, ABlockSmallerThanOneLineFailsTheSideWith123) {
  for (const DWORD block : {50u, 99u}) {
    SCOPED_TRACE("block of " + std::to_string(block) + " bytes");
    const ResizedSideRead side = ReadSide(block, 20, block);
    EXPECT_FALSE(side.last.result);
    EXPECT_TRUE(side.image.empty());
    EXPECT_EQ(side.last.io.bStatus & IOSTATUS_HAS_PAPER, 0);
    EXPECT_EQ(scanner->Entry(0).dwError.load(), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(scanner->GetScannerStatus(), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(Logged("has no room for a resized line"));
  }
}

TEST_F(ReadPath, InDiskModeADeadReadingStageFailsTheRead) {
  scanner->SetPage(SCANMODE_GRAY, 8, 100, 100, SCANMETHOD_ADF);
  scanner->MakeSpill(kFrontSpill, nullptr, 3000);
  scanner->Spill(0, Numbered(500));
  const Read read = ReadEx2(1000);
  EXPECT_FALSE(read.result);
  EXPECT_EQ(read.io.dwEffective, 500u);
  EXPECT_EQ(scanner->Entry(0).dwError.load(), STATUS_WAIT_FAILED);
}

TEST_F(ReadPath, InDiskModeTransferBothReadsBothFiles) {
  scanner->SetPage(SCANMODE_GRAY, 8, 100, 100, SCANMETHOD_DUPLEX);
  scanner->SetTransferBoth();
  scanner->MakeSpill(kFrontSpill, kRearSpill, 3000);
  const Bytes front = Numbered(7000, 1);
  const Bytes rear = Numbered(5000, 50);
  scanner->Spill(0, front);
  scanner->Spill(1, rear, true);
  scanner->Finish(0);
  scanner->Finish(1);
  ExpectBoth(ReadEx2(6000, true), 6000, 0, Slice(front, 0, 6000), rear);
  ExpectBoth(ReadEx2(6000, true), 1000, 0x82, Slice(front, 6000, 1000), {});
}

TEST_F(ReadPath, InDiskModeAThreePassRearSideIsReadFromItsEnd) {
  scanner->SetPage(SCANMODE_GRAY, 8, 100, 20, SCANMETHOD_DUPLEX);
  scanner->SetThreePass();
  scanner->MakeSpill(kFrontSpill, nullptr, 600);
  scanner->SetPage(1);
  const Bytes side = Numbered(2000, 8);
  scanner->Spill(1, side);
  scanner->Finish(1);
  Bytes delivered;
  for (int call = 0; call < 3; ++call) {
    const Read read = ReadEx2(1000);
    EXPECT_TRUE(read.result);
    for (BYTE b : read.Image()) delivered.push_back(b);
  }
  EXPECT_EQ(delivered, LinesReversed(side, 100));
}

}  // namespace
}  // namespace devcoretest
