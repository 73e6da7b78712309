// Error-diffusion halftone through the exports, against a simulated Feedlark 5180: a side is
// byte for byte the same whether the job's stages keep it in memory or the reads process it
// from the spill file, at resolutions whose blocks end on different lines, one side or both.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/families/Z3.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/tests/ScanJobPages.h"
#include "devcore/tests/ScanPages.h"
#include "devcore/tests/ScannerProbe.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"
#include "sim/ImagePaper.h"

namespace devcoretest {
namespace {

// Whether the process's scanner object sends its job's device data to the spill files.
struct SpillPeek : CZ3 {
  static bool UsesDisk(CScanner* s) { return (s->*(&SpillPeek::m_Pipeline)).State().useDisk != 0; }
};

// A sheet of 8.5 x 11 inches printed at 100 dpi with gray grain around mid-gray on both
// sides: blocks of pixels just flat enough, or not, for the diffusion's errors.
sim::Sheet GrainSheet() {
  auto side = [](unsigned seed) {
    auto picture = std::make_shared<sim::Picture>();
    picture->width = 850;
    picture->height = 1100;
    picture->xDpi = picture->yDpi = 100;
    picture->pixels.resize(std::size_t{picture->width} * picture->height);
    std::mt19937 random(seed);
    for (std::uint8_t& pixel : picture->pixels) pixel = static_cast<std::uint8_t>(100 + random() % 40);
    return picture;
  };
  sim::Sheet sheet;
  sheet.length = 13200;
  sheet.image = std::make_shared<sim::PictureImage>(side(5180), side(8015));
  return sheet;
}

struct SpillRow {
  const char* name;
  WORD dpi;
  BYTE method;
  DWORD readSize;  // bytes a read call asks for
};

void PrintTo(const SpillRow& row, std::ostream* out) { *out << row.name; }

class HalftoneSpill : public PluggedMachineTest, public ::testing::WithParamInterface<SpillRow> {
 protected:
  // The sides of one job over the grain sheet: halftone by error diffusion, as wide as the
  // feeder, 11 inches long; in memory, or spilled on a machine too small for the stages.
  std::vector<Side> ScanSheet(bool disk) {
    const SpillRow& row = GetParam();
    plat::kernel32::MemorySetting memory;
    if (disk) memory.total = 1ull << 20;
    EXPECT_EQ(plat::kernel32::setMemorySetting(memory), 0u);
    scanner->engine->clearFeeder();
    EXPECT_TRUE(scanner->engine->loadFeeder({GrainSheet()}));
    Watchdog watchdog(std::chrono::seconds(120), std::string("the halftone job of ") + row.name);
    std::vector<Side> sides;
    ScanParam p{};
    if (!OpenHalftoneJob(row.dpi, row.method, 3300, p)) return sides;
    p.byTotalPages = row.method == SCANMETHOD_DUPLEX ? 2 : 1;
    if (SetScanParameter(&p)) {
      for (int i = 0; i < p.byTotalPages; ++i) {
        if (!StartScan()) {
          ADD_FAILURE() << "StartScan of side " << i << " failed with " << gErrorCode.load();
          break;
        }
        sides.push_back(ReadSide(row.readSize));
        StopScan();
      }
      EXPECT_EQ(SpillPeek::UsesDisk(CScanner::ScannerObject()), disk);
    } else {
      ADD_FAILURE() << "SetScanParameter failed with " << gErrorCode.load();
    }
    EndScanJob();
    TerminateDriver();
    return sides;
  }
};

TEST_P(HalftoneSpill, EachSideIsTheSameInMemoryAndOnDisk) {
  const std::vector<Side> memory = ScanSheet(false);
  const std::vector<Side> disk = ScanSheet(true);
  ASSERT_EQ(memory.size(), disk.size());
  ASSERT_FALSE(memory.empty());
  for (std::size_t i = 0; i < memory.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "front" : "rear");
    ASSERT_TRUE(memory[i].ok && disk[i].ok) << gErrorCode.load();
    ASSERT_FALSE(memory[i].bytes.empty());
    ASSERT_EQ(memory[i].bytes.size(), disk[i].bytes.size());
    const auto differ = std::mismatch(memory[i].bytes.begin(), memory[i].bytes.end(), disk[i].bytes.begin());
    const auto differing = std::inner_product(memory[i].bytes.begin(), memory[i].bytes.end(), disk[i].bytes.begin(),
                                              std::size_t{0}, std::plus<>(), std::not_equal_to<>());
    EXPECT_TRUE(differ.first == memory[i].bytes.end())
        << differing << " of " << memory[i].bytes.size() << " bytes differ, the first at byte "
        << (differ.first - memory[i].bytes.begin());
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, HalftoneSpill,
                         ::testing::Values(SpillRow{"Feeder50Dpi", 50, SCANMETHOD_ADF, 65536},
                                           SpillRow{"Feeder100Dpi", 100, SCANMETHOD_ADF, 65536},
                                           SpillRow{"Feeder150DpiSmallReads", 150, SCANMETHOD_ADF, 1000},
                                           SpillRow{"Feeder200Dpi", 200, SCANMETHOD_ADF, 65536},
                                           SpillRow{"TwoSided150Dpi", 150, SCANMETHOD_DUPLEX, 65536}),
                         [](const ::testing::TestParamInfo<SpillRow>& info) { return std::string(info.param.name); });

// The reading stage stores the device's lines in the spill file under the file's lock as soon
// as it runs, while the job may still be setting up: the locks are made before any stage
// starts. Here the making of each unnamed mutex after a stage has started is held back.
class SpillLocks : public PluggedMachineTest {};

TEST_F(SpillLocks, AreMadeBeforeTheReadingStageStoresItsFirstBlock) {
  std::atomic<bool> stageStarted{false};
  platform->afterThreadStart = [&] { stageStarted = true; };
  platform->beforeUnnamedMutex = [&] {
    if (stageStarted) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  plat::kernel32::MemorySetting memory;
  memory.total = 1ull << 20;
  ASSERT_EQ(plat::kernel32::setMemorySetting(memory), 0u);
  scanner->engine->clearFeeder();
  ASSERT_TRUE(scanner->engine->loadFeeder({GrainSheet()}));
  Watchdog watchdog(std::chrono::seconds(120), "the spilled job");
  ScanParam p{};
  ASSERT_TRUE(OpenHalftoneJob(100, SCANMETHOD_ADF, 3300, p));
  p.byTotalPages = 1;
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  const Side side = ReadSide(65536);
  EXPECT_TRUE(SpillPeek::UsesDisk(CScanner::ScannerObject()));
  StopScan();
  EndScanJob();
  // Counted before the driver's end takes the platform along.
  const int locksOfNoMutex = platform->locksOfNoMutex.load();
  TerminateDriver();
  EXPECT_TRUE(side.ok) << gErrorCode.load();
  EXPECT_EQ(locksOfNoMutex, 0) << "a spill file's lock was taken before it was made";
}

}  // namespace
}  // namespace devcoretest
