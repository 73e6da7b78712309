// The application's reads on their own: no scanner object. The test fills the pipeline's
// ring (or a spill file) by hand, plays the job through a host of its own, and reads the side
// through the reader as the application's calls do.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/job/AppReader.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/Platform.h"
#include "devcore/records/StatusCodes.h"
#include "devcore/tests/AppReaderSetUp.h"
#include "devcore/tests/LogFixture.h"
#include "devcore/tests/PipelineScaffold.h"
#include "devcore/transport/ScanModel.h"
#include "platform/os/base/MachineFiles.h"

namespace devcoretest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<BYTE>;

constexpr WORD kStage = THREADID_RESIZE;  // the stage the application reads
constexpr DWORD kPageBytes = 4096;        // each ring page
constexpr BYTE kPadFront = 0x11;          // the front's pad (gray)
constexpr BYTE kPadRear = 0x44;           // the rear's
constexpr BYTE kEnded = IOSTATUS_PAGE_DELIVERED | IOSTATUS_PAGE_END;

using scaffold::kFill;
using scaffold::Numbered;
using scaffold::Read;
using scaffold::Slice;

// The job as the reader sees it: its plan, and its page start and stop counted. A start moves
// the reader to the next page.
class TestHost : public ReadHost {
 public:
  ReadPlan Plan() override { return plan; }
  BOOL StartPage() override {
    ++starts;
    if (reader == nullptr) return 0;
    const LONG next = reader->Page().load() < 0 ? 0 : reader->Page().load() + 1;
    AppReaderSetUp::State(*reader).page = next;
    AppReaderSetUp::State(*reader).pageIndex = next % static_cast<LONG>(kImageHeaderCount);
    AppReaderSetUp::State(*reader).pageEnd = 0;
    return 1;
  }
  BOOL StopPage() override {
    ++stops;
    return 1;
  }
  bool InApplicationJob() const override { return true; }

  ReadPlan plan;
  AppReader* reader = nullptr;
  int starts = 0;
  int stops = 0;
};

class AppReaderTest : public LogTest {
 protected:
  void SetUp() override {
    StartLog(2);
    gErrorCode = 0;
    ASSERT_TRUE(plat::makeFolders(HostPath("C:\\Spill")));
    Init();
  }
  // A job of its own for a row of a table: a ring of entries, a gray feeder side of 100-byte
  // lines read from the stage, the application at page 0.
  void Fresh() {
    if (producer.joinable()) producer.join();
    gErrorCode = 0;
    job = std::make_unique<Job>();
    Init();
  }
  void Init() {
    pipe().entries = std::make_unique<ImageHeader[]>(kImageHeaderCount);
    host().reader = &reader();
    pad[0] = pad[1] = pad[2] = kPadFront;
    pad[3] = pad[4] = pad[5] = kPadRear;
    ReadPlan& plan = host().plan;
    plan.ap.ScanMode = plan.fw.ScanMode = SCANMODE_GRAY;
    plan.ap.BitsPerPixel = plan.fw.BitsPerPixel = 8;
    plan.ap.PixelNum = plan.fw.PixelNum = 100;
    plan.ap.ScanMethod = plan.fw.ScanMethod = SCANMETHOD_ADF;
    plan.source = kStage;
    plan.pages = &pipe().pages[kStage];
    plan.pad = pad;
    AppReaderSetUp::State(reader()).page = 0;
    AppReaderSetUp::State(reader()).pageIndex = 0;
    DWORD status = 0;
    plat::Event unused;
    ASSERT_TRUE(GetPlatformObject()->MyCreateCond(pipe().dataReady[kStage], unused, status, false, nullptr));
    pipe().threadState[kStage] = THREADSTATE_AVAIL;
  }
  void TearDown() override {
    if (producer.joinable()) producer.join();
    job.reset();
    DestroyPlatformObject();
    LogTest::TearDown();
  }

  // The stage's front (and rear) ring: one page each.
  void MakeRing(bool rear = false) {
    scaffold::OnePageRing(pipe().pages[kStage], NewPage(), rear ? NewPage() : nullptr);
  }
  // The stage writes data into its ring and counts it in entry.
  void Produce(std::size_t entry, const Bytes& data, bool rear = false) {
    scaffold::Produce(pipe(), kStage, entry, data, rear);
  }
  // The stage finishes entry with error and the paper state.
  void Finish(std::size_t entry, DWORD error = 0, bool paper = false, WORD stage = kStage) {
    scaffold::Finish(pipe(), stage, host().plan.source, entry, error, paper);
  }

  // Disk mode: the reading stage's front spill file with blocks of blockSize bytes.
  void MakeSpill(DWORD blockSize) {
    host().plan.source = THREADID_DATAIN;
    pipe().threadState[THREADID_DATAIN] = THREADSTATE_AVAIL;
    scaffold::StartSpilling(pipe(), blockSize);
    scaffold::OpenSpill(pipe().spillFront, "C:\\Spill\\front.raw", blockSize);
  }
  // The reading stage appends data to the spill file and counts it in entry.
  void Spill(std::size_t entry, const Bytes& data) { scaffold::Spill(pipe(), pipe().spillFront, entry, data); }

  // A read of size bytes (with a rear buffer too with rear) through read, on a thread of its
  // own: a read that does not return in time fails the test and has the stage ended.
  Read ReadWith(const std::function<BOOL(IO_Status2*)>& call, DWORD size, bool rear = false) {
    return scaffold::GuardedRead(call, size, rear, 16, [this] { pipe().cancel = 1; });
  }
  Read ReadEx2(DWORD size, bool rear = false) {
    return ReadWith([&](IO_Status2* io) { return reader().Read(io); }, size, rear);
  }

  // A thread playing the stage after a pause.
  void Later(std::function<void()> step) {
    producer = std::thread([step = std::move(step)] {
      std::this_thread::sleep_for(200ms);
      step();
    });
  }

  // The pipeline's state, the host and the reader, ended before the platform object.
  struct Job {
    PipelineState pipe;
    TestHost host;
    AppReader reader{host, pipe};
  };
  std::unique_ptr<Job> job = std::make_unique<Job>();
  PipelineState& pipe() { return job->pipe; }
  TestHost& host() { return job->host; }
  AppReader& reader() { return job->reader; }
  std::atomic<BYTE> pad[6];
  std::thread producer;

 private:
  BufferPage* NewPage() {
    memory.push_back(std::make_unique<BYTE[]>(kPageBytes));
    pages.push_back(std::make_unique<BufferPage>());
    BufferPage* page = pages.back().get();
    page->size = kPageBytes;
    page->pOffset = page->pCurRead = page->pCurWrite = memory.back().get();
    page->pEnd = page->pOffset + kPageBytes;
    page->pNext = page;
    return page;
  }
  std::vector<std::unique_ptr<BYTE[]>> memory;
  std::vector<std::unique_ptr<BufferPage>> pages;
};

// ---- memory mode ---------------------------------------------------------------------------

// One read call of a table row: the bytes asked, and what the call gives.
struct Call {
  DWORD request;
  BOOL result;
  DWORD effective;  // bytes delivered, the next ones of the side in order
  BYTE status;
  DWORD error;  // gErrorCode after a failed call
};

struct MemoryRow {
  const char* name;
  LONG page;  // the application's page: an odd one of a duplex job is a rear side
  BYTE method;
  std::vector<DWORD> parts;  // what the stage has produced, part by part, before the reads
  DWORD pageError;           // the page's error when the stage finishes it
  bool paper;
  bool continues;  // the job reads on past a multi-feed
  std::vector<Call> calls;
};

TEST_F(AppReaderTest, AMemorySideIsTakenInOrderAcrossItsPartsAndEndsAsItsPageEnded) {
  const MemoryRow rows[] = {
      {"a page in parts, read in smaller requests",
       0,
       SCANMETHOD_ADF,
       {300, 200, 500},
       0,
       false,
       false,
       {{400, 1, 400, 0, 0}, {400, 1, 400, 0, 0}, {400, 1, 200, kEnded, 0}, {100, 1, 0, kEnded, 0}}},
      {"the end with paper in the feeder",
       0,
       SCANMETHOD_ADF,
       {600},
       0,
       true,
       false,
       {{600, 1, 600, kEnded | IOSTATUS_HAS_PAPER, 0}, {50, 1, 0, kEnded | IOSTATUS_HAS_PAPER, 0}}},
      {"an end of page", 0, SCANMETHOD_ADF, {250}, STATUS_END_OF_PAGE, false, false, {{1000, 1, 250, kEnded, 0}}},
      {"a duplex rear side from the rear ring",
       1,
       SCANMETHOD_DUPLEX,
       {700},
       0,
       false,
       false,
       {{500, 1, 500, 0, 0}, {500, 1, 200, kEnded, 0}}},
      {"a multi-feed end: reported once before any byte, then the side's end",
       0,
       SCANMETHOD_ADF,
       {300},
       STATUS_MULTIFEED,
       true,
       false,
       {{500, 0, 0, IOSTATUS_PAGE_END, STATUS_MULTIFEED}, {500, 1, 0, IOSTATUS_PAGE_END, 0}}},
      {"a multi-feed the job reads on past: reported once, then the side",
       0,
       SCANMETHOD_ADF,
       {300},
       STATUS_MULTIFEED_END_OF_PAGE,
       true,
       true,
       {{500, 0, 0, 0, STATUS_MULTIFEED_END_OF_PAGE}, {500, 1, 300, kEnded | IOSTATUS_HAS_PAPER, 0}}},
      {"a failed page: the paper bit cleared, the error on every call",
       0,
       SCANMETHOD_ADF,
       {300},
       STATUS_SYSTEM_OBJECT_FAILED,
       true,
       false,
       {{500, 0, 0, 0, STATUS_SYSTEM_OBJECT_FAILED}, {500, 0, 0, 0, STATUS_SYSTEM_OBJECT_FAILED}}},
  };
  for (const MemoryRow& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    const bool rear = (row.page & 1) != 0;
    host().plan.ap.ScanMethod = host().plan.fw.ScanMethod = row.method;
    host().plan.rearRing = row.method == SCANMETHOD_DUPLEX;
    host().plan.continueAfterMultiFeed = row.continues;
    AppReaderSetUp::State(reader()).page = row.page;
    AppReaderSetUp::State(reader()).pageIndex = row.page;
    MakeRing(host().plan.rearRing);
    Bytes side;
    for (const DWORD part : row.parts) {
      const Bytes bytes = Numbered(part, static_cast<DWORD>(side.size()));
      side.insert(side.end(), bytes.begin(), bytes.end());
      Produce(static_cast<std::size_t>(row.page), bytes, rear);
    }
    Finish(static_cast<std::size_t>(row.page), row.pageError, row.paper);
    DWORD taken = 0;
    for (const Call& call : row.calls) {
      gErrorCode = 0;
      const Read read = ReadEx2(call.request);
      EXPECT_EQ(read.result, call.result);
      EXPECT_EQ(read.io.dwEffective, call.effective);
      EXPECT_EQ(read.io.bStatus, call.status);
      if (!call.result) {
        EXPECT_EQ(gErrorCode.load(), call.error);
      }
      EXPECT_EQ(read.Image(), Slice(side, taken, call.effective));
      // The rest of the buffer takes the side's pad colour.
      EXPECT_EQ(Bytes(read.front.begin() + call.effective, read.front.end()),
                Bytes(call.request - call.effective, rear ? kPadRear : kPadFront));
      taken += call.effective;
    }
  }
}

TEST_F(AppReaderTest, AReadWaitsForTheStagesNextPartAndItsEnd) {
  MakeRing();
  const Bytes side = Numbered(900);
  Produce(0, Slice(side, 0, 300));
  Later([&] {
    Produce(0, Slice(side, 300, 600));
    Finish(0);
  });
  const Read first = ReadEx2(1000);
  // The call takes what there is, waits for the rest and its end.
  EXPECT_TRUE(first.result);
  EXPECT_EQ(first.io.dwEffective, 900u);
  EXPECT_EQ(first.io.bStatus, kEnded);
  EXPECT_EQ(first.Image(), side);
}

TEST_F(AppReaderTest, AStageThatEndsWithoutFinishingThePageFailsTheRead) {
  MakeRing();
  Produce(0, Numbered(100));
  Later([&] { pipe().threadState[kStage] = THREADSTATE_EXIT; });
  const Read read = ReadEx2(500);
  EXPECT_FALSE(read.result);
  EXPECT_EQ(read.io.dwEffective, 100u);
  EXPECT_EQ(pipe().entries[0].dwError.load(), STATUS_WAIT_FAILED);
  EXPECT_EQ(gErrorCode.load(), STATUS_WAIT_FAILED);
}

TEST_F(AppReaderTest, TransferBothTakesAsManyBytesOfEachSideAndPadsTheShorterWithTheRearsColour) {
  host().plan.ap.ScanMethod = host().plan.fw.ScanMethod = SCANMETHOD_DUPLEX;
  host().plan.transferBoth = true;
  host().plan.rearRing = true;
  MakeRing(true);
  const Bytes front = Numbered(600);
  const Bytes rear = Numbered(400, 100);
  Produce(0, front);
  Produce(1, rear, true);
  Finish(0);
  Finish(1);
  const Read read = ReadEx2(800, true);
  EXPECT_TRUE(read.result);
  EXPECT_EQ(read.io.dwEffective, 600u);
  EXPECT_EQ(read.io.bStatus, kEnded);
  Bytes expectedFront(800, kPadFront);
  std::copy(front.begin(), front.end(), expectedFront.begin());
  Bytes expectedRear(800, kPadRear);
  std::copy(rear.begin(), rear.end(), expectedRear.begin());
  EXPECT_EQ(read.front, expectedFront);
  EXPECT_EQ(read.rear, expectedRear);
}

// ---- the flipped side ----------------------------------------------------------------------

TEST_F(AppReaderTest, AFlippedSideIsPlacedOnItsLastLineAndReadLastLineFirst) {
  // A three-pass feeder's rear side: page 1, lines of 100 bytes.
  host().plan.threePass = true;
  host().plan.ap.ScanMethod = host().plan.fw.ScanMethod = SCANMETHOD_DUPLEX;
  AppReaderSetUp::State(reader()).page = 1;
  AppReaderSetUp::State(reader()).pageIndex = 1;
  MakeRing();
  const Bytes side = Numbered(1000);
  Produce(1, side);
  Finish(1);
  reader().PlaceFlipReadPointer();
  EXPECT_EQ(pipe().pages[kStage].pCurReadPage->pCurRead, pipe().pages[kStage].pCurReadPage->pOffset + 900);

  const struct {
    DWORD request;
    DWORD effective;
    BYTE status;
  } calls[] = {{350, 300, 0}, {700, 700, kEnded}};
  Bytes flipped;
  for (DWORD line = 10; line-- > 0;) {
    const Bytes bytes = Slice(side, line * 100, 100);
    flipped.insert(flipped.end(), bytes.begin(), bytes.end());
  }
  DWORD taken = 0;
  for (const auto& call : calls) {
    const Read read = ReadEx2(call.request);
    EXPECT_TRUE(read.result);
    EXPECT_EQ(read.io.dwEffective, call.effective) << "whole lines only";
    EXPECT_EQ(read.io.bStatus, call.status);
    EXPECT_EQ(read.Image(), Slice(flipped, taken, call.effective));
    taken += call.effective;
  }
}

// ---- disk mode -----------------------------------------------------------------------------

struct DiskRow {
  const char* name;
  bool threePassRear;  // the side is read from the file's end, line by line
  // The file holds the device's YCbCr line pairs, which reach the application as RGB lines,
  // in blocks of whole line pairs, as the colour-space stage hands them over in memory.
  bool ycbcr;
  std::vector<DWORD> requests;
};

TEST_F(AppReaderTest, ADiskSideIsReadFromItsSpillFileInOrderOrFromItsEnd) {
  const DiskRow rows[] = {
      {"in order, in requests across the file's writes", false, false, {250, 250, 600}},
      {"a three-pass rear side, last line first", true, false, {300, 800}},
      {"YCbCr line pairs, in order", false, true, {100, 100, 400}},
      {"YCbCr line pairs, a three-pass rear side, last line first", true, true, {90, 510}},
  };
  for (const DiskRow& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    // Ten lines: of 100 gray pixels, or of 10 RGB pixels from five pairs of five groups.
    const DWORD line = row.ycbcr ? 30 : 100;
    const DWORD fileBytes = row.ycbcr ? 150 : 1000;
    MakeSpill(row.ycbcr ? 4 * line : 1000);
    ReadPlan& plan = host().plan;
    if (row.ycbcr) {
      plan.ap.ScanMode = SCANMODE_COLOR;
      plan.fw.ScanMode = SCANMODE_YCBCR;
      plan.ap.BitsPerPixel = plan.fw.BitsPerPixel = 24;
      plan.ap.PixelNum = plan.fw.PixelNum = 10;
      plan.yccToRgb = true;
      plan.colourPixels = 10;
      plan.ycc[0] = 306;
      plan.ycc[1] = 600;
      plan.ycc[2] = 117;
    }
    if (row.threePassRear) {
      plan.threePass = true;
      plan.ap.ScanMethod = plan.fw.ScanMethod = SCANMETHOD_DUPLEX;
      AppReaderSetUp::State(reader()).page = 1;
      AppReaderSetUp::State(reader()).pageIndex = 1;
    }
    const std::size_t entry = row.threePassRear ? 1 : 0;
    const Bytes file = Numbered(fileBytes);
    Spill(entry, Slice(file, 0, 2 * fileBytes / 5));
    Spill(entry, Slice(file, 2 * fileBytes / 5, 3 * fileBytes / 5));
    Finish(entry, 0, true, THREADID_DATAIN);
    Bytes side = file;
    if (row.ycbcr) {
      side.resize(10 * line);
      ASSERT_EQ(YCbCrLinesToRgb(file.data(), side.data(), fileBytes, 10, plan.ycc), side.size());
    }
    Bytes expected = side;
    if (row.threePassRear) {
      expected.clear();
      for (DWORD at = 10; at-- > 0;) {
        const Bytes bytes = Slice(side, at * line, line);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
      }
    }
    Bytes got;
    BYTE lastStatus = 0;
    for (const DWORD request : row.requests) {
      const Read read = ReadEx2(request);
      EXPECT_TRUE(read.result);
      got.insert(got.end(), read.front.begin(), read.front.begin() + read.io.dwEffective);
      lastStatus = read.io.bStatus;
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(lastStatus, kEnded | IOSTATUS_HAS_PAPER);
    EXPECT_EQ(pipe().entries[entry].dwTotalOut[THREADID_DATAIN].load(), fileBytes);
  }
}

TEST_F(AppReaderTest, ADiskSideWithoutABlockBufferFailsForMemoryAndIsPadded) {
  MakeSpill(1000);
  pipe().spillFront.pBlockBuffer.reset();
  host().plan.resize = true;  // a side the reader processes goes through the block
  const Read read = ReadEx2(300);
  EXPECT_FALSE(read.result);
  EXPECT_EQ(gErrorCode.load(), STATUS_OUT_OF_MEMORY);
  EXPECT_EQ(pipe().entries[0].dwError.load(), STATUS_OUT_OF_MEMORY);
  EXPECT_EQ(read.front, Bytes(300, kPadFront));
}

// ---- the read call and the job -------------------------------------------------------------

TEST_F(AppReaderTest, WithoutAStartedPageTheReadAsksTheJobToStartOne) {
  MakeRing();
  AppReaderSetUp::State(reader()).page = -2;
  AppReaderSetUp::State(reader()).pageIndex = -2;
  Produce(0, Numbered(200));
  Finish(0);
  const Read read = ReadEx2(200);
  EXPECT_EQ(host().starts, 1);
  EXPECT_TRUE(read.result);
  EXPECT_EQ(read.Image(), Numbered(200));
}

// Where a job cancelled with a failure is read: the reading stage could not take the
// scanner, stored the busy status in a side's entry and cancelled the job before the read.
enum class CancelledRead { Memory, BothSidesInMemory, Flipped, Disk, BothSidesOnDisk };

struct CancelRow {
  const char* name;
  CancelledRead read;
  std::size_t failedEntry;  // the side whose entry holds the failure
};

TEST_F(AppReaderTest, AReadOfAJobCancelledWithAFailureFailsWithIt) {
  const CancelRow rows[] = {
      {"in memory", CancelledRead::Memory, 0},
      {"both sides in one read from memory, the rear failed", CancelledRead::BothSidesInMemory, 1},
      {"a flipped three-pass rear side", CancelledRead::Flipped, 1},
      {"from the spill file", CancelledRead::Disk, 0},
      {"both sides in one read from the spill files, the rear failed", CancelledRead::BothSidesOnDisk, 1},
  };
  for (const CancelRow& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    ReadPlan& plan = host().plan;
    const bool bothSides = row.read == CancelledRead::BothSidesInMemory || row.read == CancelledRead::BothSidesOnDisk;
    if (bothSides || row.read == CancelledRead::Flipped) plan.ap.ScanMethod = plan.fw.ScanMethod = SCANMETHOD_DUPLEX;
    if (bothSides) plan.transferBoth = plan.rearRing = true;
    if (row.read == CancelledRead::Flipped) {
      plan.threePass = true;
      AppReaderSetUp::State(reader()).page = 1;
      AppReaderSetUp::State(reader()).pageIndex = 1;
    }
    // The sides have data the read would otherwise take.
    if (row.read == CancelledRead::Disk || row.read == CancelledRead::BothSidesOnDisk) {
      MakeSpill(1000);
      if (bothSides) scaffold::OpenSpill(pipe().spillRear, "C:\\Spill\\rear.raw", 1000);
      Spill(0, Numbered(300));
    } else {
      MakeRing(bothSides);
      Produce(row.read == CancelledRead::Flipped ? 1 : 0, Numbered(300));
      if (bothSides) Produce(1, Numbered(300), true);
    }
    pipe().entries[row.failedEntry].dwError = STATUS_WAIT_FAILED;
    pipe().cancel = 1;
    const Read read = ReadEx2(500, bothSides);
    EXPECT_FALSE(read.result);
    EXPECT_EQ(gErrorCode.load(), STATUS_WAIT_FAILED);
    EXPECT_EQ(read.io.dwEffective, 0u);
    EXPECT_EQ(read.io.bStatus & IOSTATUS_HAS_PAPER, 0);
  }
}

struct ContinuousRow {
  const char* name;
  DWORD pageError;
  bool continueAfterMultiFeed;
  int cycles;  // page stops and starts the call asks for
};

TEST_F(AppReaderTest, AContinuousScanEndsThePageItDeliveredAndStartsTheNext) {
  const ContinuousRow rows[] = {
      {"a side that ended", 0, false, 1},
      {"a failed page", STATUS_SYSTEM_OBJECT_FAILED, false, 1},
      {"a multi-feed that ends the page", STATUS_MULTIFEED, false, 1},
      {"a multi-feed the job reads on past", STATUS_MULTIFEED, true, 0},
  };
  for (const ContinuousRow& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    host().plan.continuousScan = true;
    host().plan.continueAfterMultiFeed = row.continueAfterMultiFeed;
    if (row.continueAfterMultiFeed) host().plan.ap.ExtScanParam = kExtMultiFeedContinue;
    MakeRing();
    Produce(0, Numbered(200));
    Finish(0, row.pageError);
    ReadEx2(500);
    EXPECT_EQ(host().stops, row.cycles);
    EXPECT_EQ(host().starts, row.cycles);
    EXPECT_EQ(reader().Page().load(), row.cycles);
  }
}

struct WidenRow {
  const char* name;
  bool uShape;
  BYTE method;
  LONG page;
  DWORD frontLeft;  // of the 6 added pixels, those a front has on the left
  DWORD first;      // the first of a device line's pixels each line keeps
};

TEST_F(AppReaderTest, AWidenedLineIsCutToTheApplicationsWidthOnTheSideTheFeederAsks) {
  const WidenRow rows[] = {
      {"flatbed: cut on the right", false, SCANMETHOD_FLATBED, 0, 6, 0},
      {"U-shaped feeder front: cut on the left", true, SCANMETHOD_ADF, 0, 6, 6},
      {"U-shaped feeder front: cut on both sides", true, SCANMETHOD_ADF, 0, 4, 4},
      {"U-shaped feeder front, none on the left", true, SCANMETHOD_ADF, 0, 0, 0},
      {"U-shaped feeder, flatbed: on the right", true, SCANMETHOD_FLATBED, 0, 6, 0},
  };
  for (const WidenRow& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    // 10 application pixels, 16 of the device.
    host().plan.ap.PixelNum = 10;
    host().plan.fw.PixelNum = 16;
    host().plan.discard = true;
    host().plan.apPixels = 10;
    host().plan.frontLeftPixels = row.frontLeft;
    host().plan.uShapeFeeder = row.uShape;
    host().plan.ap.ScanMethod = host().plan.fw.ScanMethod = row.method;
    MakeRing();
    const Bytes device = Numbered(16 * 4);
    Produce(0, device);
    Finish(0);
    const Read read = ReadEx2(35);  // three whole lines and a rest
    EXPECT_TRUE(read.result);
    Bytes expected;
    for (DWORD line = 0; line < 3; ++line) {
      const Bytes bytes = Slice(device, line * 16 + row.first, 10);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(read.io.dwEffective, 30u);
    EXPECT_EQ(read.Image(), expected);
    EXPECT_EQ(Slice(read.front, 30, 5), Bytes(5, kPadFront));
  }
}

TEST_F(AppReaderTest, PaddingLaysOutTheSidesColourAsTheModeAsks) {
  pad[0] = 10, pad[1] = 20, pad[2] = 30;
  const struct {
    const char* name;
    BYTE mode;
    bool rear;
    Bytes expected;
  } rows[] = {
      {"gray front", SCANMODE_GRAY, false, Bytes(7, 10)},
      {"gray rear", SCANMODE_GRAY, true, Bytes(7, kPadRear)},
      {"colour: whole pixels, the rest kept", SCANMODE_COLOR, false, {10, 20, 30, 10, 20, 30, kFill}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host().plan.ap.ScanMode = row.mode;
    Bytes buffer(7, kFill);
    reader().Pad(buffer.data(), 7, row.rear);
    EXPECT_EQ(buffer, row.expected);
  }
}

}  // namespace
}  // namespace devcoretest
