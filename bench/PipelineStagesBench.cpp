// The image operations of the pipeline's stages on a 300 dpi A4 page (2480 x 3508 pixels),
// each beside a plain copy of the same bytes measured in the same run: packing
// line-sequential colour into pixels, the bilinear resize of colour to 200 dpi, and the
// driver's line art of a gray page. The figure is bytes of device lines a second; the
// counter "vs_memcpy" is the operation's time over the copy's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "devcore/image/LineOps.h"
#include "devcore/transport/ScanModel.h"

namespace {

constexpr DWORD kPixels = 2480;
constexpr DWORD kLines = 3508;
// Lines the stage takes at one wake.
constexpr DWORD kChunkLines = 64;

std::vector<BYTE> Page(DWORD lineBytes) {
  std::vector<BYTE> page(std::size_t{lineBytes} * kLines);
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<BYTE>((i * 2654435761u) >> 13);
  return page;
}

// Nanoseconds a plain copy of bytes takes, the best of a few.
double CopyNs(const std::vector<BYTE>& from) {
  std::vector<BYTE> to(from.size());
  double best = 0;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (i == 0 || ns < best) best = ns;
  }
  return best;
}

// Runs body once a page per iteration and reports it against a copy of the page.
template <class Body>
void Measure(benchmark::State& state, const std::vector<BYTE>& page, Body body) {
  double totalNs = 0;
  std::int64_t pages = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    totalNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    ++pages;
  }
  state.SetBytesProcessed(pages * static_cast<std::int64_t>(page.size()));
  if (pages > 0) state.counters["vs_memcpy"] = totalNs / static_cast<double>(pages) / CopyNs(page);
}

void PackPage(benchmark::State& state) {
  const std::vector<BYTE> page = Page(3 * kPixels);
  std::vector<BYTE> lines = page;
  Measure(state, page, [&] {
    const DWORD chunk = kChunkLines * 3 * kPixels;
    for (std::size_t done = 0; done < lines.size(); done += chunk) {
      const DWORD n = static_cast<DWORD>(std::min<std::size_t>(chunk, lines.size() - done));
      if (!PackLineSequential(lines.data() + done, lines.data() + done, n, kPixels)) state.SkipWithError("no memory");
    }
    benchmark::DoNotOptimize(lines.data());
  });
}

// A page through the image chain in chunks, as the resize stage takes it.
void RunChain(benchmark::State& state, const ImageChainConfig& config, const std::vector<BYTE>& page) {
  const DWORD srcLine = config.geometry.dwSrcBytesPerLine;
  std::vector<BYTE> history(static_cast<std::size_t>(std::ceil(config.geometry.dYRate)) * 2 * srcLine);
  std::vector<BYTE> out(std::size_t{kChunkLines} * 2 * config.geometry.dwDesBytesPerLine);
  std::vector<BYTE> work;
  Measure(state, page, [&] {
    ResizeSide side;
    side.history = history.data();
    side.dwHistoryCapacity = static_cast<DWORD>(history.size());
    for (DWORD line = 0; line < kLines;) {
      const DWORD room = static_cast<DWORD>(out.size());
      const DWORD n = std::min({kChunkLines, kLines - line, ChainSourceLineLimit(config, side, room)});
      bool failed = false;
      RunImageChain(config, side, page.data() + std::size_t{line} * srcLine, n * srcLine, out.data(), room, false, work,
                    &failed);
      if (failed || n == 0) {
        state.SkipWithError("the chain stopped");
        return;
      }
      side.dwCurSrcLine += n;
      line += n;
    }
    benchmark::DoNotOptimize(out.data());
  });
}

void ResizeColourTo200Dpi(benchmark::State& state) {
  const std::vector<BYTE> page = Page(3 * kPixels);
  ImageChainConfig config;
  ResizeGeometry& g = config.geometry;
  g.lXRate = g.lYRate = 1536;
  g.dYRate = 1.5;
  g.dwChannels = 3;
  g.dwSrcPix = kPixels;
  g.dwDesPix = kPixels * 2 / 3;
  g.dwDesLine = kLines * 2 / 3;
  g.dwSrcBytesPerLine = 3 * kPixels;
  g.dwDesBytesPerLine = 3 * g.dwDesPix;
  config.bInterpolation = true;
  config.byAPScanMode = SCANMODE_COLOR;
  config.dwAPBytesPerLine = g.dwDesBytesPerLine;
  RunChain(state, config, page);
}

void LineartOfGray(benchmark::State& state) {
  const std::vector<BYTE> page = Page(kPixels);
  ImageChainConfig config;
  ResizeGeometry& g = config.geometry;
  g.dwSrcPix = g.dwDesPix = kPixels;
  g.dwDesLine = kLines;
  g.dwSrcBytesPerLine = g.dwDesBytesPerLine = kPixels;
  config.bDriverLineart = true;
  config.byAPScanMode = SCANMODE_LINEART;
  config.dwAPBytesPerLine = kPixels / 8;
  RunChain(state, config, page);
}

}  // namespace

BENCHMARK(PackPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ResizeColourTo200Dpi)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LineartOfGray)->Unit(benchmark::kMillisecond)->UseRealTime();
