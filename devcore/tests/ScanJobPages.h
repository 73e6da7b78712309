// Scan jobs the tests run through the exports: pages of the test pattern's sheets, and a
// watchdog that turns a hang of the device core into a failed test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "devcore/records/ScanParam.h"
#include "devcore/transport/ScanModel.h"
#include "sim/ScanWindow.h"
#include "sim/UsbBlockFraming.h"

namespace devcoretest {

// A page of the test pattern's sheets at dpi: 8 inches wide, 11 long.
inline ScanParam Page(BYTE mode, BYTE method, WORD dpi = 300) {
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
  p.ExtScanParam = kExtValid;
  return p;
}

// The same page cut to 4 x 5 inches.
inline ScanParam Small(ScanParam p) {
  p.PixelNum = static_cast<WORD>(p.PixelNum / 2);
  p.Width = 1200;
  p.LineNum = static_cast<WORD>(p.LineNum * 1500 / 3300);
  p.Length = 1500;
  return p;
}

// The window of the first SET WINDOW in an engine's command log, as the engine took it.
inline std::optional<sim::ScanWindow> FirstWindowOf(const std::vector<sim::CommandRecord>& log) {
  for (const sim::CommandRecord& record : log) {
    if (record.commandBlock.empty() || record.commandBlock[0] != sim::proto::op::SetWindow) continue;
    const auto parsed = sim::parseWindow(record.dataOut);
    if (const auto* window = std::get_if<sim::ScanWindow>(&parsed)) return *window;
    return std::nullopt;
  }
  return std::nullopt;
}

// Ends the test program with a message when a step of the device core does not return
// within its bound: a hang fails the test instead of stopping the run.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds bound, std::string what)
      : m_thread([this, bound, what = std::move(what)] {
          std::unique_lock lock(m_mu);
          if (!m_cv.wait_for(lock, bound, [this] { return m_done; })) {
            std::fprintf(stderr, "FAILED: %s did not end within %lld s\n", what.c_str(),
                         static_cast<long long>(bound.count()));
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(m_mu);
      m_done = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_done = false;
  std::thread m_thread;
};

}  // namespace devcoretest
