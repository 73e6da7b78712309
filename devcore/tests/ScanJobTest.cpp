// Scan jobs through the exports against a simulated Feedlark 5180: the worker threads, the
// page ring and the spill files of a small machine, the application's reads, and every
// delivered line checked against the test pattern printed on the simulated sheets.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/DeviceSelection.h"
#include "devcore/DriverExports.h"
#include "devcore/LineOps.h"
#include "devcore/Platform.h"
#include "devcore/ScanModel.h"
#include "devcore/Scanner.h"
#include "devcore/tests/DeviceLockFixture.h"
#include "devcore/tests/UsbTransportFixture.h"
#include "platform/kernel32/MachineSettings.h"
#include "platform/kernel32/TempPath.h"
#include "sim/TestPattern.h"

namespace devcoretest {
namespace {

constexpr WORD kExtBits = kExtValid;

// A page of the test pattern's sheets at dpi: 8 inches wide, 11 long.
ScanParam Page(BYTE mode, BYTE method, WORD dpi = 300) {
  ScanParam p{};
  p.Width = 2400;
  p.Length = 3300;
  p.PixelNum = static_cast<WORD>(2400u * dpi / 300);
  p.LineNum = static_cast<WORD>(3300u * dpi / 300);
  p.ScanMode = mode;
  p.ScanMethod = method;
  p.BitsPerPixel = mode == SCANMODE_COLOR ? 24 : mode <= SCANMODE_HALFTONE ? 1 : 8;
  p.ColorFilter = mode <= SCANMODE_GRAY ? 2 : 0;
  p.Xres = dpi;
  p.YRes = dpi;
  p.ExtScanParam = kExtBits;
  return p;
}

// One delivered page side.
struct Side {
  std::vector<BYTE> bytes;
  BYTE status = 0;
  bool ok = true;
};

class ScanJobTest : public LogTest {
 protected:
  void SetUp() override {
    StartLog(2);
    DestroyPlatformObject();
    // On the heap: the process's platform object is deleted by DestroyPlatformObject.
    platform = new HookedPlatform;
    pPlatform = platform;
    platform->SetMutexWaitForTesting(kShortMutexWaitMs);
    gCtrlState = CTRL_IDLE;
    gErrorCode = 0;
    pScannerIO = nullptr;
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    scanner = std::make_unique<PluggedScanner>(root.path(), kFirstInstance, MakersEngine());
    ASSERT_TRUE(scanner->started);
    ASSERT_TRUE(InitializeDriver());
    ASSERT_TRUE(LampOn());
  }
  void TearDown() override {
    CScanner::DeleteScannerObject();
    CUSBobject::DropDevices();
    DestroyPlatformObject();
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    gCtrlState = CTRL_IDLE;
    scanner.reset();
    LogTest::TearDown();
  }

  // Reads one side in requests of chunk bytes until its end has been delivered.
  static Side ReadSide(DWORD chunk) {
    Side side;
    std::vector<BYTE> buffer(chunk);
    for (int call = 0; call < 100000; ++call) {
      IO_Status2 io{};
      io.dwSize = sizeof io;
      io.pBuffer = buffer.data();
      io.dwBufferSize = chunk;
      const BOOL ok = ReadScanEx2(&io);
      side.bytes.insert(side.bytes.end(), buffer.begin(), buffer.begin() + std::min(io.dwEffective, chunk));
      side.status = io.bStatus;
      if (!ok) side.ok = false;
      if ((io.bStatus & IOSTATUS_PAGE_DELIVERED) != 0 || !ok) break;
    }
    return side;
  }

  // Scans sides page sides of one job.
  std::vector<Side> Scan(ScanParam p, int sides, DWORD chunk = 100000) {
    std::vector<Side> result;
    if (!SetScanParameter(&p)) {
      ADD_FAILURE() << "SetScanParameter failed with " << gErrorCode.load();
      return result;
    }
    for (int i = 0; i < sides; ++i) {
      if (!StartScan()) {
        ADD_FAILURE() << "StartScan of side " << i << " failed with " << gErrorCode.load();
        break;
      }
      result.push_back(ReadSide(chunk));
      StopScan();
    }
    EndScanJob();
    return result;
  }

  HookedPlatform* platform = nullptr;
  std::unique_ptr<PluggedScanner> scanner;
};

// Every line of a side is the pattern's line of that sheet and side, in order.
void ExpectPatternLines(const Side& side, DWORD lineBytes, DWORD lines, std::uint32_t sheet, sim::Side which) {
  ASSERT_EQ(side.bytes.size(), std::size_t{lineBytes} * lines);
  for (DWORD line = 0; line < lines; ++line) {
    const std::span<const std::uint8_t> bytes(side.bytes.data() + std::size_t{line} * lineBytes, lineBytes);
    ASSERT_TRUE(sim::pattern::lineMatches(bytes, {sheet, which, line}))
        << "sheet " << sheet << " line " << line << " of " << lines;
  }
}

TEST_F(ScanJobTest, AGrayFlatbedPageArrivesLineByLine) {
  const std::vector<Side> sides = Scan(Page(SCANMODE_GRAY, SCANMETHOD_FLATBED), 1);
  ASSERT_EQ(sides.size(), 1u);
  EXPECT_TRUE(sides[0].ok);
  EXPECT_EQ(sides[0].status & 0x82, 0x82);
  ExpectPatternLines(sides[0], 2400, 3300, 1, sim::Side::Front);
}

}  // namespace
}  // namespace devcoretest
