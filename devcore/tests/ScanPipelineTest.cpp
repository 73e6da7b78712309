// The scan pipeline on its own, without a scanner object: the test plays the job (a fake of
// what the pipeline asks of it), the reading stage (blocks fed into the source ring and the
// page's entry) and the application (the stage's ring read back), and runs one processing
// stage, whose step inverts each byte, on a thread of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/job/ScanPipeline.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/Platform.h"
#include "devcore/tests/PipelineScaffold.h"
#include "testsupport/MachineRoot.h"

namespace devcoretest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<BYTE>;

constexpr WORD kSource = THREADID_DATAIN;
constexpr WORD kStage = THREADID_RESIZE;
constexpr DWORD kPageSize = 65536;
// How long a test waits for the stage before it fails.
constexpr auto kWaitLimit = 20s;

// Polls done until it holds; false when it did not within kWaitLimit.
bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using scaffold::Numbered;

Bytes Inverted(Bytes data) {
  for (BYTE& b : data) b = static_cast<BYTE>(255 - b);
  return data;
}

class FakeJob : public PipelineHost {
 public:
  bool HasRearRing() const override { return duplex; }
  bool ContinuesAfterMultifeed() const override { return continueMultifeed; }
  void RunReadingStage() override { readingStageRan = true; }
  std::atomic<bool> readingStageRan{false};
  bool duplex = false;
  bool continueMultifeed = false;
};

class ScanPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pipeline.MakeEntries());
    for (WORD id : {kSource, kStage}) {
      ASSERT_TRUE(pipeline.CreateStageObjects(id));
      ASSERT_TRUE(pipeline.AllocatePages(id, kPageSize, 1, job.duplex));
    }
  }

  void TearDown() override {
    // The stage notices a cancel within a slice of its waits.
    pipeline.State().cancel = 1;
    if (!stage.joinable()) return;
    EXPECT_TRUE(StageEnds()) << "the stage has not ended after a cancel";
    stage.join();
  }

  PipelineState& S() { return pipeline.State(); }
  ImageHeader& Entry(LONG index) { return S().entries[index]; }

  // The test's stage: each byte inverted, as much as the source has and the ring takes.
  ChunkStep Invert() {
    return [this](StageChunk& c, bool*) -> DWORD {
      const DWORD n = std::min(c.readable, c.room);
      for (DWORD i = 0; i < n; ++i) c.to[i] = static_cast<BYTE>(255 - c.from[i]);
      TakeFromRing(c.readPage, n);
      pipeline.IncrementWritePointer(c.to, n, kStage, c.rear);
      ScanPipeline::AccountProduced(c.entry, kStage, kSource, n);
      return n;
    };
  }

  void StartStage(ChunkStep step) {
    S().threadState[kSource] = THREADSTATE_AVAIL;
    S().threadState[kStage] = THREADSTATE_AVAIL;
    stage = std::thread([this, step] {
      pipeline.RunProcessingStage(kStage, kSource, "TestStage", step);
      stageDone = true;
    });
  }

  // The reading stage's store of a block into the entry at index, and its signal.
  void Feed(LONG index, const Bytes& block, bool rear = false) {
    PageSet& set = S().pages[kSource];
    BYTE* to = (rear ? set.pRearCurWritePage : set.pCurWritePage)->pCurWrite;
    std::copy(block.begin(), block.end(), to);
    pipeline.IncrementWritePointer(to, static_cast<DWORD>(block.size()), kSource, rear);
    Entry(index).dwEffective[kSource] += static_cast<DWORD>(block.size());
    DWORD status = 0;
    GetPlatformObject()->MySignalCond(S().dataReady[kSource], status);
  }

  // The reading stage has finished the page at index and goes on with sourceState.
  void EndSourcePage(LONG index, DWORD sourceState) {
    Entry(index).bPageFinish[kSource] = 1;
    S().threadState[kSource] = sourceState;
    DWORD status = 0;
    GetPlatformObject()->MySignalCond(S().dataReady[kSource], status);
  }

  // The application's read of everything the stage has made of the entry at index.
  Bytes ReadBack(LONG index, bool rear = false) {
    ImageHeader& e = Entry(index);
    const DWORD n = e.dwEffective[kStage].load() - e.dwTotalOut[kStage].load();
    PageSet& set = S().pages[kStage];
    BufferPage*& page = rear ? set.pRearCurReadPage : set.pCurReadPage;
    Bytes out(page->pCurRead, page->pCurRead + n);
    TakeFromRing(page, n);
    e.dwTotalOut[kStage] += n;
    return out;
  }

  bool StageEnds() {
    return WaitFor([&] { return stageDone.load(); });
  }

  testsupport::TempMachineRoot root;
  FakeJob job;
  ScanPipeline pipeline{job};
  std::thread stage;
  std::atomic<bool> stageDone{false};
};

TEST_F(ScanPipelineTest, APageGoesThroughAStageIntoTheRingAndIsReadBackWhole) {
  StartStage(Invert());
  const Bytes page = Numbered(10000);
  for (DWORD at = 0; at < page.size(); at += 3000)
    Feed(0, Bytes(page.begin() + at, page.begin() + std::min<DWORD>(at + 3000, 10000)));
  EndSourcePage(0, THREADSTATE_EXIT);

  ASSERT_TRUE(StageEnds()) << "the stage has not ended after its source's last page";
  EXPECT_EQ(Entry(0).bPageFinish[kStage].load(), 1);
  EXPECT_EQ(S().threadState[kStage].load(), THREADSTATE_EXIT);
  EXPECT_EQ(ReadBack(0), Inverted(page));
}

TEST_F(ScanPipelineTest, TheStageFollowsItsSourceToTheNextPageOnceTheApplicationHasClearedItsEntry) {
  StartStage(Invert());
  const Bytes first = Numbered(5000);
  const Bytes second = Numbered(7000, 17);
  Feed(0, first);
  EndSourcePage(0, THREADSTATE_WAIT);
  ASSERT_TRUE(WaitFor([&] { return Entry(0).bPageFinish[kStage].load() != 0; }));
  EXPECT_EQ(ReadBack(0), Inverted(first));
  // The stage holds until the reader's next page.
  ASSERT_TRUE(WaitFor([&] { return S().threadState[kStage].load() == THREADSTATE_WAIT; }));

  // The reader starts its next page and wakes the stage.
  S().ioPage = 1;
  S().threadState[kSource] = THREADSTATE_AVAIL;
  S().threadState[kStage] = THREADSTATE_AVAIL;
  DWORD status = 0;
  GetPlatformObject()->MySignalCond(S().stateCond[kStage], status);
  Feed(1, second);
  EndSourcePage(1, THREADSTATE_EXIT);

  ASSERT_TRUE(StageEnds());
  EXPECT_EQ(Entry(1).bPageFinish[kStage].load(), 1);
  EXPECT_EQ(ReadBack(1), Inverted(second));
}

TEST_F(ScanPipelineTest, ACancelEndsAStageThatWaitsForItsSourceAndFinishesItsPage) {
  StartStage(Invert());
  Feed(0, Numbered(1000));
  ASSERT_TRUE(WaitFor([&] { return Entry(0).dwEffective[kStage].load() == 1000; }));

  S().cancel = 1;
  ASSERT_TRUE(StageEnds()) << "the stage has not ended after a cancel";
  EXPECT_EQ(Entry(0).bPageFinish[kStage].load(), 1);
  EXPECT_EQ(S().threadState[kStage].load(), THREADSTATE_EXIT);
  EXPECT_EQ(ReadBack(0), Inverted(Numbered(1000)));
}

TEST_F(ScanPipelineTest, ASourceThatEndsWithoutFinishingThePageEndsTheStageWithWhatCame) {
  StartStage(Invert());
  Feed(0, Numbered(2500));
  ASSERT_TRUE(WaitFor([&] { return Entry(0).dwEffective[kStage].load() == 2500; }));
  S().threadState[kSource] = THREADSTATE_EXIT;

  ASSERT_TRUE(StageEnds()) << "the stage waits for a source that has ended";
  EXPECT_EQ(Entry(0).bPageFinish[kStage].load(), 1);
  EXPECT_EQ(Entry(0).dwError.load(), 0u);
  EXPECT_EQ(ReadBack(0), Inverted(Numbered(2500)));
}

TEST_F(ScanPipelineTest, AStepThatFailsGivesThePageItsStatusAndEndsTheStage) {
  StartStage([](StageChunk&, bool* failed) -> DWORD {
    gErrorCode = STATUS_OUT_OF_MEMORY;
    *failed = true;
    return 0;
  });
  Feed(0, Numbered(1000));

  ASSERT_TRUE(StageEnds());
  EXPECT_EQ(Entry(0).dwError.load(), STATUS_OUT_OF_MEMORY);
  EXPECT_EQ(Entry(0).dwEffective[kStage].load(), 0u);
  EXPECT_EQ(Entry(0).bPageFinish[kStage].load(), 1);
}

// A page the reader ended with a multi-feed: the stage stops there unless the job reads on.
struct MultifeedRow {
  bool continueMultifeed;
  DWORD produced;
};

class ScanPipelineMultifeed : public ScanPipelineTest, public ::testing::WithParamInterface<MultifeedRow> {};

TEST_P(ScanPipelineMultifeed, AMultifeedPageIsProcessedOnlyWhenTheJobReadsOn) {
  job.continueMultifeed = GetParam().continueMultifeed;
  Feed(0, Numbered(4000));
  Entry(0).dwError = STATUS_MULTIFEED;
  EndSourcePage(0, THREADSTATE_EXIT);
  StartStage(Invert());
  S().threadState[kSource] = THREADSTATE_EXIT;

  ASSERT_TRUE(StageEnds());
  EXPECT_EQ(Entry(0).dwEffective[kStage].load(), GetParam().produced);
  EXPECT_EQ(Entry(0).bPageFinish[kStage].load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, ScanPipelineMultifeed,
                         ::testing::Values(MultifeedRow{false, 0}, MultifeedRow{true, 4000}),
                         [](const ::testing::TestParamInfo<MultifeedRow>& row) {
                           return row.param.continueMultifeed ? "JobReadsOn" : "JobStops";
                         });

// A two-sided job: each page is a front entry and the rear entry after it, each side in its
// own ring.
class DuplexScanPipeline : public ScanPipelineTest {
 protected:
  DuplexScanPipeline() { job.duplex = true; }
};

TEST_F(DuplexScanPipeline, BothSidesOfAPageGoThroughTheStageIntoTheirOwnRings) {
  StartStage(Invert());
  const Bytes front = Numbered(6000);
  const Bytes rear = Numbered(4500, 99);
  Feed(0, front);
  Feed(1, rear, true);
  Entry(1).bPageFinish[kSource] = 1;
  EndSourcePage(0, THREADSTATE_EXIT);

  ASSERT_TRUE(StageEnds());
  EXPECT_EQ(Entry(0).bPageFinish[kStage].load(), 1);
  EXPECT_EQ(Entry(1).bPageFinish[kStage].load(), 1);
  EXPECT_EQ(ReadBack(0), Inverted(front));
  EXPECT_EQ(ReadBack(1, true), Inverted(rear));
}

// Disk mode: the spill files of the sides the job has, with block buffers of whole lines.
TEST_F(ScanPipelineTest, SpillFilesAreMadeForTheSidesAskedWithBlocksOfWholeLinesAndRemovedAtTheEnd) {
  ASSERT_TRUE(pipeline.CreateSpillFiles(false, false, 3000));
  EXPECT_NE(S().spillFront.szPath[0], '\0');
  EXPECT_EQ(S().spillRear.szPath[0], '\0');
  EXPECT_EQ(S().spillBlockSize, 87u * 3000);  // the whole lines within 256 KiB
  EXPECT_TRUE(S().spillFront.pBlockBuffer);
  EXPECT_FALSE(S().spillRear.pBlockBuffer);
  pipeline.RemoveSpillFiles();

  ASSERT_TRUE(pipeline.CreateSpillFiles(true, true, 300000));
  EXPECT_NE(S().spillRear.szPath[0], '\0');
  EXPECT_STRNE(S().spillFront.szPath, S().spillRear.szPath);
  EXPECT_EQ(S().spillBlockSize, 300000u);  // one line, larger than the limit
  EXPECT_TRUE(S().spillRear.pBlockBuffer);
  pipeline.RemoveSpillFiles();
  EXPECT_EQ(S().spillFront.szPath[0], '\0');
  EXPECT_EQ(S().spillRear.szPath[0], '\0');
  EXPECT_EQ(S().spillBlockSize, 0u);
}

// ---- the job's start and the stages' bodies, driven with a stage plan ------------------

// A plan of one page side: pixels x lines of lineBytes a line, as the device sends it.
StagePlan PlanOf(DWORD pixels, DWORD lineBytes, DWORD lines) {
  StagePlan plan;
  plan.fwPixels = plan.apPixels = pixels;
  plan.fwBitsPerPixel = lineBytes * 8 / std::max<DWORD>(pixels, 1);
  plan.fwLineBytes = plan.apLineBytes = lineBytes;
  plan.fwLines = plan.apLines = lines;
  plan.readBlockBytes = 2 * lineBytes;
  return plan;
}

class PipelineStagesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    pipeline.State().cancel = 1;
    if (!stage.joinable()) return;
    EXPECT_TRUE(WaitFor([&] { return stageDone.load(); })) << "the stage has not ended after a cancel";
    stage.join();
  }

  PipelineState& S() { return pipeline.State(); }
  ImageHeader& Entry() { return S().entries[0]; }

  // The stages the plan makes, started on the test's thread of stage id; the reading stage
  // is the test.
  void Run(WORD id) {
    for (WORD each = 0; each < kThreadCount; ++each)
      if (S().params[each].enable != 0) S().threadState[each] = THREADSTATE_AVAIL;
    stage = std::thread([this, id] {
      pipeline.RunStage(id);
      stageDone = true;
    });
  }

  // The reading stage keeps page, block by block, and ends the job with it.
  void ReadPage(const Bytes& page, DWORD block) {
    for (DWORD at = 0; at < page.size(); at += block) {
      const DWORD n = std::min<DWORD>(block, static_cast<DWORD>(page.size()) - at);
      ASSERT_TRUE(pipeline.KeepBlock(Entry(), page.data() + at, n, false, nullptr));
      DWORD status = 0;
      GetPlatformObject()->MySignalCond(S().dataReady[THREADID_DATAIN], status);
    }
    Entry().bPageFinish[THREADID_DATAIN] = 1;
    S().threadState[THREADID_DATAIN] = THREADSTATE_EXIT;
  }

  // What the application's reads find of the page: the bytes the stage they read from made.
  Bytes Delivered() {
    EXPECT_TRUE(WaitFor([&] { return stageDone.load(); })) << "the stage has not finished the page";
    const WORD src = S().params[THREADID_APREAD].wSrcID;
    const DWORD n = Entry().dwEffective[src].load();
    const BufferPage* page = S().pages[src].pCurReadPage;
    return Bytes(page->pCurRead, page->pCurRead + n);
  }

  testsupport::TempMachineRoot root;
  FakeJob job;
  ScanPipeline pipeline{job};
  std::thread stage;
  std::atomic<bool> stageDone{false};
};

// Which stages a plan makes, in which chain, and where the device data go.
struct StartRow {
  const char* name;
  std::function<void(StagePlan&)> change;
  bool prepared;
  DWORD status;  // gErrorCode when not prepared
  DWORD useDisk;
  std::vector<WORD> enabled;  // the processing stages made, in the chain's order
  WORD applicationSource;
};

class PipelineStart : public PipelineStagesTest, public ::testing::WithParamInterface<StartRow> {};

TEST_P(PipelineStart, ThePlanMakesItsStagesInOneChainOrSendsTheDeviceDataToDisk) {
  StagePlan plan = PlanOf(100, 300, 50);
  GetParam().change(plan);
  gErrorCode = 0;
  ASSERT_EQ(pipeline.Prepare(plan), GetParam().prepared);
  if (!GetParam().prepared) {
    EXPECT_EQ(gErrorCode.load(), GetParam().status);
    return;
  }
  EXPECT_EQ(S().useDisk, GetParam().useDisk);
  EXPECT_EQ(S().params[THREADID_DATAIN].enable, 1u);
  WORD source = THREADID_DATAIN;
  std::vector<WORD> made;
  for (WORD id = 1; id < kThreadCount; ++id)
    if (S().params[id].enable != 0) made.push_back(id);
  EXPECT_EQ(made, GetParam().enabled);
  for (WORD id : made) {
    EXPECT_EQ(S().params[id].wSrcID, source) << "stage " << id;
    EXPECT_NE(S().pages[id].pPageList, nullptr) << "stage " << id;
    source = id;
  }
  EXPECT_EQ(S().params[THREADID_APREAD].wSrcID, GetParam().applicationSource);
  if (GetParam().useDisk != 0) {
    EXPECT_NE(S().spillFront.szPath[0], '\0');
    EXPECT_EQ(S().pages[THREADID_DATAIN].pPageList, nullptr);
  } else {
    EXPECT_EQ(pipeline.Plan().maxPage, 1u);
    EXPECT_EQ(S().spillFront.szPath[0], '\0');
    // The reading stage's page holds the side and five inches more.
    EXPECT_EQ(S().pages[THREADID_DATAIN].pPageList->size, plan.fwLineBytes * plan.fwLines / (plan.yccTransfer ? 2 : 1));
  }
  if (S().params[THREADID_PACK].enable != 0) {
    EXPECT_EQ(S().pages[THREADID_PACK].pPageList->pOffset, S().pages[THREADID_DATAIN].pPageList->pOffset)
        << "the pack stage works in place";
  }
}

// More than the budget (at most 128 MiB) together.
void Huge(StagePlan& plan) { plan.fwLines = plan.apLines = 1000000; }

INSTANTIATE_TEST_SUITE_P(
    Rows, PipelineStart,
    ::testing::Values(
        StartRow{"Gray", [](StagePlan&) {}, true, 0, 0, {}, THREADID_DATAIN},
        StartRow{"LineSequentialColour",
                 [](StagePlan& p) { p.lineColour = true; },
                 true,
                 0,
                 0,
                 {THREADID_PACK},
                 THREADID_PACK},
        StartRow{"LineSequentialColourInYCbCr",
                 [](StagePlan& p) { p.lineColour = p.yccTransfer = true; },
                 true,
                 0,
                 0,
                 {THREADID_YCC},
                 THREADID_YCC},
        StartRow{"YCbCrTransferResized",
                 [](StagePlan& p) { p.yccTransfer = p.resize = true; },
                 true,
                 0,
                 0,
                 {THREADID_YCC, THREADID_RESIZE},
                 THREADID_RESIZE},
        StartRow{"YCbCrAsked", [](StagePlan& p) { p.yccTransfer = p.apYCbCr = true; }, true, 0, 0, {}, THREADID_DATAIN},
        StartRow{"ResizedIntoYCbCr",
                 [](StagePlan& p) { p.resize = p.rgbToYcc = true; },
                 true,
                 0,
                 0,
                 {THREADID_RESIZE, THREADID_RGB_2_YCC},
                 THREADID_RGB_2_YCC},
        StartRow{"BeyondTheBudget",
                 [](StagePlan& p) {
                   Huge(p);
                   p.resize = true;
                 },
                 true,
                 0,
                 1,
                 {},
                 THREADID_DATAIN},
        StartRow{"BeyondTheBudgetWithAColourConversion",
                 [](StagePlan& p) {
                   Huge(p);
                   p.yccTransfer = true;
                 },
                 true,
                 0,
                 1,
                 {},
                 THREADID_DATAIN}),
    [](const ::testing::TestParamInfo<StartRow>& row) { return row.param.name; });

// What a stage makes of a page the reading stage keeps, each worked out by hand.
struct StageRow {
  const char* name;
  std::function<void(StagePlan&)> plan;
  WORD stage;
  Bytes page;
  DWORD block;  // the reading stage's blocks
  Bytes delivered;
};

class PipelineStageBody : public PipelineStagesTest, public ::testing::WithParamInterface<StageRow> {};

TEST_P(PipelineStageBody, TheStageMakesOfThePageWhatItsRuleGives) {
  const StageRow& row = GetParam();
  StagePlan plan = PlanOf(2, 6, 4);
  row.plan(plan);
  ASSERT_TRUE(pipeline.Prepare(plan)) << gErrorCode.load();
  ASSERT_EQ(S().params[row.stage].enable, 1u);
  Run(row.stage);
  ReadPage(row.page, row.block);
  EXPECT_EQ(Delivered(), row.delivered);
  EXPECT_EQ(Entry().bPageFinish[row.stage].load(), 1);
}

// Line art of 8-pixel gray lines through the resize stage at 1:1: a bit per pixel, most
// significant first, 1 below 128.
void EightPixelLineart(StagePlan& p) {
  p = PlanOf(8, 8, 4);
  p.resize = true;
  p.chain.geometry.dwSrcPix = p.chain.geometry.dwDesPix = 8;
  p.chain.geometry.dwSrcBytesPerLine = p.chain.geometry.dwDesBytesPerLine = 8;
  p.chain.geometry.dwDesLine = 4;
  p.chain.bDriverLineart = true;
  p.chain.dwAPBytesPerLine = 1;
}

// Luma coefficients x 1024 that add up to 1024: a gray YCbCr group comes back gray.
void Luma(StagePlan& p) {
  p.luma[0] = 306;
  p.luma[1] = 601;
  p.luma[2] = 117;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PipelineStageBody,
    ::testing::Values(
        // Two lines of two pixels, red run, green run, blue run each: into R G B pixels.
        StageRow{"PackWholeLines", [](StagePlan& p) { p.lineColour = true; }, THREADID_PACK,
                 Bytes{1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16}, 6, Bytes{1, 3, 5, 2, 4, 6, 11, 13, 15, 12, 14, 16}},
        // The blocks split the lines; a part line at the page's end goes on as it came.
        StageRow{"PackAcrossBlocksWithAPartLastLine", [](StagePlan& p) { p.lineColour = true; }, THREADID_PACK,
                 Bytes{1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16, 21, 22, 23}, 4,
                 Bytes{1, 3, 5, 2, 4, 6, 11, 13, 15, 12, 14, 16, 21, 22, 23}},
        StageRow{"ResizeLineart", EightPixelLineart, THREADID_RESIZE, Bytes{0,   255, 100, 200, 127, 128, 10,  250,  //
                                                                            255, 255, 255, 255, 0,   0,   0,   0,    //
                                                                            128, 127, 128, 127, 128, 127, 128, 127},
                 16, Bytes{0xAA, 0x0F, 0x55}},
        // A part line at the page's end is dropped, and the page still ends.
        StageRow{"ResizeDropsAPartLastLine", EightPixelLineart, THREADID_RESIZE,
                 Bytes{0, 0, 0, 0, 255, 255, 255, 255, 1, 2, 3}, 16, Bytes{0xF0}},
        // One group of two pixels on two lines: Y 100, 110, 120, 130; gray, then red-shifted
        // by Cr 137: R = Y + 10 x 1436 / 1024 = Y + 14, B = Y, G = (601 Y - 4284) / 601.
        StageRow{"YCbCrIntoRgb",
                 [](StagePlan& p) {
                   p.yccTransfer = true;
                   Luma(p);
                 },
                 THREADID_YCC, Bytes{100, 110, 120, 130, 127, 127, 100, 110, 120, 130, 137, 127}, 6,
                 Bytes{100, 100, 100, 110, 110, 110, 120, 120, 120, 130, 130, 130,  //
                       114, 92,  100, 124, 102, 110, 134, 112, 120, 144, 122, 130}},
        // Two lines of two RGB pixels into one group; the top-left pixel reddish: its Y is
        // 66500 / 1024 = 64, its chroma terms 36 x 1024 / 1436 = 25 and -14 x 1024 / 1814 = -7,
        // the gray pixels' 0; Cr = 127 + 25 / 4, Cb = 127 - 7 / 4.
        StageRow{"RgbIntoYCbCr",
                 [](StagePlan& p) {
                   p.rgbToYcc = true;
                   Luma(p);
                 },
                 THREADID_RGB_2_YCC, Bytes{100, 50, 50, 60, 60, 60, 70, 70, 70, 80, 80, 80}, 12,
                 Bytes{64, 60, 70, 80, 133, 126}}),
    [](const ::testing::TestParamInfo<StageRow>& row) { return row.param.name; });

// Two-sided error diffusion through the resize stage: the reading stage hands on the sides'
// blocks in the order a row gives, each taken by the stage before the next comes. Each side
// keeps error rows of its own, so each is what it gives alone, whatever the order.
struct SideOrder {
  const char* name;
  std::vector<bool> blocks;  // the side of each block as it comes: false front, true rear
};

void PrintTo(const SideOrder& order, std::ostream* out) { *out << order.name; }

class DuplexHalftoneStage : public PipelineStagesTest, public ::testing::WithParamInterface<SideOrder> {
 protected:
  DuplexHalftoneStage() { job.duplex = true; }

  static constexpr DWORD kPixels = 16;
  static constexpr DWORD kLines = 8;
  static constexpr DWORD kBlock = 2 * kPixels;  // the reading stage's blocks: two lines

  // Gray lines the error diffusion carries errors through: every 2 x 2 block flat enough.
  static Bytes GrayRamp(int start, int across, int down) {
    Bytes page(kPixels * kLines);
    for (DWORD y = 0; y < kLines; ++y)
      for (DWORD x = 0; x < kPixels; ++x) page[y * kPixels + x] = static_cast<BYTE>(start + across * x + down * y);
    return page;
  }

  // A side alone: diffused whole with rows of its own, starting from zero.
  static Bytes Diffused(const Bytes& page) {
    ErrorDiffusionState rows;
    Bytes out(page.size() / 8);
    const DWORD made = ErrorDiffuse(rows, page.data(), out.data(), static_cast<DWORD>(page.size()), kPixels);
    FinishErrorDiffusion(rows, out.data() + made);
    return out;
  }

  // What the stage made of the side in the entry at index.
  Bytes Made(LONG index, bool rear) {
    const BufferPage* page =
        rear ? S().pages[THREADID_RESIZE].pRearCurReadPage : S().pages[THREADID_RESIZE].pCurReadPage;
    return Bytes(page->pCurRead, page->pCurRead + S().entries[index].dwEffective[THREADID_RESIZE].load());
  }
};

TEST_P(DuplexHalftoneStage, EachSideIsWhatItGivesAloneWhicheverOrderTheSidesCome) {
  StagePlan plan = PlanOf(kPixels, kPixels, kLines);
  plan.resize = true;
  ResizeGeometry& g = plan.chain.geometry;
  g.dwSrcPix = g.dwDesPix = kPixels;
  g.dwSrcBytesPerLine = g.dwDesBytesPerLine = kPixels;
  g.dwDesLine = kLines;
  plan.chain.bDriverHalftone = true;
  plan.chain.byAPScanMode = SCANMODE_HALFTONE;
  plan.chain.dwAPBytesPerLine = kPixels / 8;
  plan.readBlockBytes = kBlock;
  ASSERT_TRUE(pipeline.Prepare(plan)) << gErrorCode.load();
  ASSERT_EQ(S().params[THREADID_RESIZE].enable, 1u);
  Run(THREADID_RESIZE);

  const Bytes page[2] = {GrayRamp(90, 3, 5), GrayRamp(170, 2, 7)};
  DWORD fed[2] = {};
  for (const bool rear : GetParam().blocks) {
    const int side = rear ? 1 : 0;
    ImageHeader& entry = S().entries[side];
    ASSERT_LT(fed[side], page[side].size());
    ASSERT_TRUE(pipeline.KeepBlock(entry, page[side].data() + fed[side], kBlock, rear, nullptr));
    fed[side] += kBlock;
    DWORD status = 0;
    GetPlatformObject()->MySignalCond(S().dataReady[THREADID_DATAIN], status);
    ASSERT_TRUE(WaitFor([&] { return entry.dwTotalOut[THREADID_DATAIN].load() == fed[side]; }))
        << "the stage did not take the " << (rear ? "rear" : "front") << " block";
  }
  for (LONG index : {0, 1}) S().entries[index].bPageFinish[THREADID_DATAIN] = 1;
  S().threadState[THREADID_DATAIN] = THREADSTATE_EXIT;
  DWORD status = 0;
  GetPlatformObject()->MySignalCond(S().dataReady[THREADID_DATAIN], status);
  ASSERT_TRUE(WaitFor([&] { return stageDone.load(); })) << "the stage has not finished the page";

  ASSERT_NE(Diffused(page[0]), Diffused(page[1]));
  EXPECT_EQ(Made(0, false), Diffused(page[0])) << "front";
  EXPECT_EQ(Made(1, true), Diffused(page[1])) << "rear";
}

INSTANTIATE_TEST_SUITE_P(
    Orders, DuplexHalftoneStage,
    ::testing::Values(SideOrder{"FrontThenRear", {false, false, false, false, true, true, true, true}},
                      SideOrder{"RearThenFront", {true, true, true, true, false, false, false, false}},
                      SideOrder{"Alternating", {false, true, false, true, false, true, false, true}},
                      SideOrder{"AlternatingRearFirst", {true, false, true, false, true, false, true, false}},
                      SideOrder{"Uneven", {false, false, true, false, true, true, false, true}}),
    [](const ::testing::TestParamInfo<SideOrder>& row) { return std::string(row.param.name); });

// ---- the reading stage's store ------------------------------------------------------------

class PipelineStoreTest : public PipelineStagesTest {
 protected:
  // The reading stage's ring of two pages of 4096 bytes and a side limit of limit bytes.
  void MakeRing(ULONGLONG limit) {
    ASSERT_TRUE(pipeline.MakeEntries());
    ASSERT_TRUE(pipeline.AllocatePages(THREADID_DATAIN, 4096, 2, true));
    S().sidePageLimit = limit;
  }
  BufferPage& Page(std::size_t n, bool rear = false) {
    BufferPage* page = rear ? S().pages[THREADID_DATAIN].pRearPageList : S().pages[THREADID_DATAIN].pPageList;
    for (std::size_t i = 0; i < n; ++i) page = page->pNext;
    return *page;
  }
};

TEST_F(PipelineStoreTest, ABlockThatCrossesAPageEndGoesOnAtTheNextPageInOrder) {
  MakeRing(1 << 20);
  const Bytes first = Numbered(3000);
  const Bytes second = Numbered(3000, 3000);
  ASSERT_TRUE(pipeline.KeepBlock(Entry(), first.data(), 3000, false, nullptr));
  ASSERT_TRUE(pipeline.KeepBlock(Entry(), second.data(), 3000, false, nullptr));

  const Bytes all = Numbered(6000);
  EXPECT_EQ(Bytes(Page(0).pOffset, Page(0).pEnd), Bytes(all.begin(), all.begin() + 4096));
  EXPECT_EQ(Bytes(Page(1).pOffset, Page(1).pOffset + 1904), Bytes(all.begin() + 4096, all.end()));
  EXPECT_EQ(Page(0).dwByteLeft.load(), 4096u);
  EXPECT_EQ(Page(1).dwByteLeft.load(), 1904u);
  EXPECT_EQ(S().pages[THREADID_DATAIN].pCurWritePage, &Page(1));
  EXPECT_EQ(Page(1).pCurWrite, Page(1).pOffset + 1904);
  EXPECT_EQ(Entry().dwEffective[THREADID_DATAIN].load(), 6000u);
  EXPECT_EQ(Entry().dwB4Multifeed[THREADID_DATAIN].load(), 6000u);
  // The rear ring is untouched.
  EXPECT_EQ(Page(0, true).dwByteLeft.load(), 0u);
}

TEST_F(PipelineStoreTest, BytesBeyondThePageSideAreDroppedAndAfterAMultifeedNotCountedBeforeIt) {
  MakeRing(5000);
  const Bytes block = Numbered(3000);
  ASSERT_TRUE(pipeline.KeepBlock(Entry(), block.data(), 3000, true, nullptr));
  Entry().bMultifeed = 1;
  ASSERT_TRUE(pipeline.KeepBlock(Entry(), block.data(), 3000, true, nullptr));
  ASSERT_TRUE(pipeline.KeepBlock(Entry(), block.data(), 3000, true, nullptr));

  EXPECT_EQ(Entry().dwEffective[THREADID_DATAIN].load(), 5000u);
  EXPECT_EQ(Entry().dwB4Multifeed[THREADID_DATAIN].load(), 3000u);
  EXPECT_EQ(Page(0, true).dwByteLeft.load(), 4096u);
  EXPECT_EQ(Page(1, true).dwByteLeft.load(), 904u);
  EXPECT_EQ(Page(0).dwByteLeft.load(), 0u) << "a rear block went to the front ring";
}

TEST_F(PipelineStoreTest, InDiskModeEachSideIsAppendedToItsOwnSpillFile) {
  ASSERT_TRUE(pipeline.MakeEntries());
  S().sidePageLimit = 1 << 20;
  S().useDisk = 1;
  ASSERT_TRUE(pipeline.CreateSpillFiles(true, true, 100));
  CPlatform* platform = GetPlatformObject();
  DWORD status = 0;
  plat::Mutex unused;
  ASSERT_TRUE(platform->MyCreateMutex(S().spillFront.hMutex, unused, status, false, nullptr));
  ASSERT_TRUE(platform->MyCreateMutex(S().spillRear.hMutex, unused, status, false, nullptr));
  ImageHeader& rear = S().entries[1];
  const Bytes front = Numbered(700);
  const Bytes back = Numbered(500, 77);
  ASSERT_TRUE(pipeline.KeepBlock(Entry(), front.data(), 400, false, nullptr));
  ASSERT_TRUE(pipeline.KeepBlock(rear, back.data(), 500, true, nullptr));
  ASSERT_TRUE(pipeline.KeepBlock(Entry(), front.data() + 400, 300, false, nullptr));

  Bytes file(700);
  ASSERT_TRUE(platform->ReadFromFile(S().spillFront.szPath, 0, 700, file.data()));
  EXPECT_EQ(file, front);
  file.assign(500, 0);
  ASSERT_TRUE(platform->ReadFromFile(S().spillRear.szPath, 0, 500, file.data()));
  EXPECT_EQ(file, back);
  EXPECT_EQ(Entry().dwEffective[THREADID_DATAIN].load(), 700u);
  EXPECT_EQ(rear.dwEffective[THREADID_DATAIN].load(), 500u);
  EXPECT_EQ(S().pages[THREADID_DATAIN].pPageList, nullptr);
}

TEST_F(PipelineStoreTest, ABlockThatCannotBeStoredFailsItsPage) {
  ASSERT_TRUE(pipeline.MakeEntries());
  S().sidePageLimit = 1 << 20;
  const Bytes block = Numbered(100);
  // No ring and no spill file: nowhere to store.
  EXPECT_FALSE(pipeline.KeepBlock(Entry(), block.data(), 100, false, nullptr));
  EXPECT_EQ(Entry().dwError.load(), STATUS_SYSTEM_OBJECT_FAILED);
  EXPECT_EQ(Entry().dwEffective[THREADID_DATAIN].load(), 0u);
}

// The threads the job's start makes run each stage's body; the reading stage's is the job's.
TEST_F(PipelineStagesTest, TheStartRunsTheReadingStageOfTheJobOnAThreadOfItsOwn) {
  ASSERT_TRUE(pipeline.Prepare(PlanOf(100, 100, 10)));
  ASSERT_TRUE(pipeline.StartStages());
  EXPECT_TRUE(WaitFor([&] { return job.readingStageRan.load(); })) << "the reading stage did not run";
  pipeline.EndStages();
  EXPECT_FALSE(S().thread[THREADID_DATAIN]);
}

}  // namespace
}  // namespace devcoretest
