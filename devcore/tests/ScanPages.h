// Test data: scan parameters of pages the tests describe to the engine.
#pragma once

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

}  // namespace devcoretest
