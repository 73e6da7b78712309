// Two-sided error-diffusion halftone through the exports, as a client calls them, against a
// simulated Feedlark 5180: each side of a two-sided page is byte for byte the same side of the
// same sheet scanned on its own (its front from the feeder, its rear as the feeder's rear
// side), with the stages in memory and with the device data spilled to disk, each side read
// on its own or both in one read.
#include <algorithm>
#include <chrono>
#include <functional>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/families/Z3.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/tests/ScanJobPages.h"
#include "devcore/tests/ScanPages.h"
#include "devcore/tests/ScannerProbe.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"

namespace devcoretest {
namespace {

// Whether the process's scanner object sends its job's device data to the spill files.
struct DiskPeek : CZ3 {
  static bool UsesDisk(CScanner* s) { return (s->*(&DiskPeek::m_Pipeline)).State().useDisk != 0; }
};

struct HalftoneRow {
  const char* name;
  WORD dpi;
  bool disk;       // a machine too small for the stages: the reads process the spill files
  bool bothSides;  // both sides of the two-sided page in one read
};

void PrintTo(const HalftoneRow& row, std::ostream* out) { *out << row.name; }

class TwoSidedHalftone : public PluggedMachineTest, public ::testing::WithParamInterface<HalftoneRow> {
 protected:
  void SetUp() override {
    PluggedMachineTest::SetUp();
    if (HasFatalFailure() || !GetParam().disk) return;
    plat::kernel32::MemorySetting small;
    small.total = 1ull << 20;
    ASSERT_EQ(plat::kernel32::setMemorySetting(small), 0u);
  }

  // The sides of one job over the test pattern's first sheet by method: halftone by the
  // device's first pattern (error diffusion on this model), as wide as the feeder, 11 inches
  // long.
  std::vector<Side> ScanSheet(BYTE method) {
    const HalftoneRow& row = GetParam();
    scanner->engine->clearFeeder();
    EXPECT_TRUE(scanner->engine->loadFeederPattern(1));
    Watchdog watchdog(std::chrono::seconds(120), std::string("the halftone job of ") + row.name);
    std::vector<Side> sides;
    ScanParam p{};
    if (!OpenHalftoneJob(row.dpi, method, 3300, p)) return sides;
    const bool duplex = method == SCANMETHOD_DUPLEX;
    if (duplex && row.bothSides) p.ExtScanParam = static_cast<WORD>(p.ExtScanParam | kExtTransferBoth);
    p.byTotalPages = duplex ? 2 : 1;
    if (SetScanParameter(&p)) {
      if (duplex && row.bothSides) {
        if (StartScan())
          sides = ReadBothSides(65536);
        else
          ADD_FAILURE() << "StartScan failed with " << gErrorCode.load();
        StopScan();
      } else {
        for (int i = 0; i < p.byTotalPages; ++i) {
          if (!StartScan()) {
            ADD_FAILURE() << "StartScan of side " << i << " failed with " << gErrorCode.load();
            break;
          }
          sides.push_back(ReadSide(65536));
          StopScan();
        }
      }
      // The job's stages were made at its first page.
      EXPECT_EQ(DiskPeek::UsesDisk(CScanner::ScannerObject()), row.disk);
    } else {
      ADD_FAILURE() << "SetScanParameter failed with " << gErrorCode.load();
    }
    EndScanJob();
    TerminateDriver();
    return sides;
  }
};

void ExpectSameBytes(const Side& twoSided, const Side& oneSided) {
  ASSERT_TRUE(twoSided.ok) << gErrorCode.load();
  ASSERT_TRUE(oneSided.ok) << gErrorCode.load();
  ASSERT_FALSE(oneSided.bytes.empty());
  ASSERT_EQ(twoSided.bytes.size(), oneSided.bytes.size());
  const auto differ = std::mismatch(twoSided.bytes.begin(), twoSided.bytes.end(), oneSided.bytes.begin());
  const auto differing = std::inner_product(twoSided.bytes.begin(), twoSided.bytes.end(), oneSided.bytes.begin(),
                                            std::size_t{0}, std::plus<>(), std::not_equal_to<>());
  EXPECT_TRUE(differ.first == twoSided.bytes.end())
      << differing << " of " << twoSided.bytes.size() << " bytes differ, the first at byte "
      << (differ.first - twoSided.bytes.begin());
}

TEST_P(TwoSidedHalftone, EachSideIsTheSameSideScannedOnItsOwn) {
  const std::vector<Side> both = ScanSheet(SCANMETHOD_DUPLEX);
  const std::vector<Side> front = ScanSheet(SCANMETHOD_ADF);
  const std::vector<Side> rear = ScanSheet(SCANMETHOD_REAR);
  ASSERT_EQ(both.size(), 2u);
  ASSERT_EQ(front.size(), 1u);
  ASSERT_EQ(rear.size(), 1u);
  EXPECT_NE(front[0].bytes, rear[0].bytes) << "the rear side is the sheet's back";
  {
    SCOPED_TRACE("front");
    ExpectSameBytes(both[0], front[0]);
  }
  {
    SCOPED_TRACE("rear");
    ExpectSameBytes(both[1], rear[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, TwoSidedHalftone,
                         ::testing::Values(HalftoneRow{"Resized50DpiInMemory", 50, false, false},
                                           HalftoneRow{"Gray300DpiInMemory", 300, false, false},
                                           HalftoneRow{"Resized50DpiOnDisk", 50, true, false},
                                           HalftoneRow{"Gray300DpiOnDisk", 300, true, false},
                                           HalftoneRow{"Resized50DpiOnDiskBothSidesInOneRead", 50, true, true},
                                           HalftoneRow{"Gray300DpiOnDiskBothSidesInOneRead", 300, true, true}),
                         [](const ::testing::TestParamInfo<HalftoneRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace devcoretest
