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

// count bytes numbered from first: byte i is (first + i) mod 251.
Bytes Numbered(DWORD count, DWORD first = 0) {
  Bytes data(count);
  for (DWORD i = 0; i < count; ++i) data[i] = static_cast<BYTE>((first + i) % 251);
  return data;
}

Bytes Inverted(Bytes data) {
  for (BYTE& b : data) b = static_cast<BYTE>(255 - b);
  return data;
}

class FakeJob : public PipelineHost {
 public:
  bool HasRearRing() const override { return duplex; }
  bool ContinuesAfterMultifeed() const override { return continueMultifeed; }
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

  bool WaitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  bool StageEnds() { return WaitFor([&] { return stageDone.load(); }); }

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

}  // namespace
}  // namespace devcoretest
