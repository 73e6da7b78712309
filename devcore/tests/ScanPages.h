// Test data: scan parameters of pages the tests describe to the engine, and a page side
// read back through the exports.
#pragma once

#include <algorithm>
#include <vector>

#include "devcore/DriverExports.h"
#include "devcore/ScanModel.h"
#include "devcore/ScanParam.h"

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

struct Side {
  std::vector<BYTE> bytes;
  bool ok = true;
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
    if (!ok) side.ok = false;
    if ((io.bStatus & IOSTATUS_PAGE_DELIVERED) != 0 || !ok) break;
  }
  return side;
}

}  // namespace devcoretest
