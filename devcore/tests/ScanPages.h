// Test data: scan parameters of pages the tests describe to the engine, and a page side
// read back through the exports.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/records/ScanParam.h"
#include "devcore/transport/ScanModel.h"
#include "sim/TestPattern.h"

namespace devcoretest {

// A gray page from the glass: 8.5 x 11 inches at 300 dpi, 0.1 inch in and 0.2 inch down.
inline ScanParam GrayPage() {
  ScanParam p{};
  p.Left = 30;
  p.Top = 60;
  p.Width = 2550;
  p.Length = 3300;
  p.PixelNum = 2550;
  p.LineNum = 3300;
  p.ScanMode = 2;
  p.ScanMethod = 0;
  p.BitsPerPixel = 8;
  p.Contrast = -10;
  p.Brightness = 20;
  p.Highlight = 255;
  p.Shadow = 0;
  p.ColorFilter = 2;
  p.RExp = 200;
  p.GExp = 210;
  p.BExp = 220;
  p.Xres = 300;
  p.YRes = 300;
  p.byTotalPages = 1;
  p.CompressionArg = 80;
  p.UltraSonicIntension = 7;
  p.wPaperLength = 4200;
  return p;
}

// A gray page of the test pattern's sheets: 8 x 11 inches at 300 dpi.
inline ScanParam PatternGrayPage(BYTE method) {
  ScanParam p{};
  p.Width = 2400;
  p.Length = 3300;
  p.PixelNum = 2400;
  p.LineNum = 3300;
  p.ScanMode = SCANMODE_GRAY;
  p.ScanMethod = method;
  p.BitsPerPixel = 8;
  p.ColorFilter = 2;
  p.Xres = 300;
  p.YRes = 300;
  p.ExtScanParam = kExtValid;
  return p;
}

// Initialises the driver and opens a job; p gets a halftone side by the device's first
// pattern (error diffusion on the simulated Feedlark 5180), as wide as the feeder, length
// 1/300 inch long at dpi, through the green filter. False, with the failure added, when the
// driver does not initialise.
inline bool OpenHalftoneJob(WORD dpi, BYTE method, double length, ScanParam& p) {
  if (!InitializeDriver()) {
    ADD_FAILURE() << "InitializeDriver failed with " << gErrorCode.load();
    return false;
  }
  ScannerAbilityEx ability{};
  EXPECT_TRUE(GetScannerAbilityEx(&ability)) << gErrorCode.load();
  EXPECT_TRUE(LampOn()) << gErrorCode.load();
  EXPECT_TRUE(StartScanJob()) << gErrorCode.load();
  p = ScanParam{};
  PageWindowOf(0, 0, ability.ADFMaxWidth, length, dpi, ScanPixelBound(ability, SCANMODE_HALFTONE)).PutInto(p);
  p.ScanMode = SCANMODE_HALFTONE;
  p.ScanMethod = method;
  p.BitsPerPixel = 1;
  p.HTPatternNo = ability.HalftoneNum != 0 ? 1 : 0;
  p.Highlight = 255;
  p.ColorFilter = 2;
  p.ExtScanParam = kExtValid;
  return true;
}

// One delivered page side.
struct Side {
  std::vector<BYTE> bytes;
  BYTE status = 0;
  bool ok = true;
  DWORD jpegLength = 0;  // the compressed length reported with the side's end
};

// Reads one page side through the exports until its end has been delivered.
inline Side ReadSide(DWORD chunk) {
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
    if ((io.bStatus & IOSTATUS_PAGE_DELIVERED) != 0) side.jpegLength = io.dwJPEGResultLength;
    if (!ok) side.ok = false;
    if ((io.bStatus & IOSTATUS_PAGE_DELIVERED) != 0 || !ok) break;
  }
  return side;
}

// The sides of a job whose parameters were accepted, each started, read whole and stopped;
// then the job's end. A side that does not start ends the sides read (ok is false for it).
inline std::vector<Side> ScanSidesOneByOne(std::size_t sides) {
  std::vector<Side> got;
  for (std::size_t i = 0; i < sides; ++i) {
    if (!StartScan()) {
      got.push_back(Side{{}, 0, false, 0});
      break;
    }
    got.push_back(ReadSide(100000));
    StopScan();
  }
  EndScanJob();
  return got;
}

// Reads both sides of a two-sided page through the exports, the rear into each call's rear
// buffer, until the page has been delivered: the front side, then the rear.
inline std::vector<Side> ReadBothSides(DWORD chunk) {
  std::vector<Side> sides(2);
  std::vector<BYTE> front(chunk);
  std::vector<BYTE> rear(chunk);
  for (int call = 0; call < 100000; ++call) {
    IO_Status2 io{};
    io.dwSize = sizeof io;
    io.pBuffer = front.data();
    io.pBufferRear = rear.data();
    io.dwBufferSize = chunk;
    const BOOL ok = ReadScanEx2(&io);
    sides[0].bytes.insert(sides[0].bytes.end(), front.begin(), front.begin() + io.dwEffective);
    sides[1].bytes.insert(sides[1].bytes.end(), rear.begin(), rear.begin() + io.dwEffective);
    sides[0].ok = sides[1].ok = ok != 0;
    if (!ok || (io.bStatus & IOSTATUS_PAGE_DELIVERED) != 0) break;
  }
  return sides;
}

// The pattern's composition for a scan mode: colour lines by pixel and channel.
inline sim::Composition PatternComposition(BYTE mode) {
  return mode == SCANMODE_COLOR || mode == SCANMODE_COLOR_3 ? sim::Composition::Color : sim::Composition::Gray;
}

// Every line of bytes is the test pattern's line of that sheet and side, in order; a colour
// line the pattern's pixels, red, green and blue each, as the user sees them.
inline void ExpectPatternLines(const std::vector<BYTE>& bytes, DWORD lineBytes, DWORD lines, std::uint32_t sheet,
                               sim::Side which, sim::Composition composition = sim::Composition::Gray) {
  ASSERT_EQ(bytes.size(), std::size_t{lineBytes} * lines);
  for (DWORD line = 0; line < lines; ++line) {
    const std::span<const std::uint8_t> one(bytes.data() + std::size_t{line} * lineBytes, lineBytes);
    const sim::pattern::LineOrigin origin{sheet, which, line};
    ASSERT_TRUE(sim::pattern::lineMatches(one, origin, composition))
        << "sheet " << sheet << " line " << line << " of " << lines
        << (composition == sim::Composition::Color ? ": " + sim::pattern::colourLineFault(one, origin) : "");
  }
}

// A side read whole whose lines are the pattern's.
inline void ExpectPatternLines(const Side& side, DWORD lineBytes, DWORD lines, std::uint32_t sheet, sim::Side which,
                               sim::Composition composition = sim::Composition::Gray) {
  ASSERT_TRUE(side.ok);
  ExpectPatternLines(side.bytes, lineBytes, lines, sheet, which, composition);
}

}  // namespace devcoretest
