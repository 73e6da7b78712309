// The driver's Read: a two-page, two-sided 300 dpi colour job read chunk by chunk
// through the export, beside a plain memcpy of the same bytes in the same chunks.
//
// Set-up: the driver FL5180V.dll is loaded from the program's folder and bound by name,
// as the service binds it; the simulated engine is served in this process behind its
// device file at full speed. The figure is the driver's read path (engine commands
// over the device file, the engine producing its lines, the chunk's metadata record,
// the next page's preparation) without a service or client behind it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/ScanJobSetup.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Module.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Types.h"

namespace {

using namespace bench;

using ControlFn = int (*)(const void*, DWORD, BSTR, BSTR*, const void*, std::size_t, void*, std::size_t*, BSTR*);
using ReadFn = int (*)(const void*, BYTE*, std::size_t*, BSTR*, DWORD*);

constexpr DWORD kOpen = 0x48000004, kLock = 0x90000001, kSetCurrent = 0xC000000D, kClose = 0x80000005;
// Two-sided chunks are 32 lines; the caller offers 1 MiB.
constexpr std::size_t kChunkBytes = 32 * kBytesPerLine;
constexpr std::size_t kCallerBuffer = 1024 * 1024;

// A machine with a simulated scanner and the driver, the scanner open, locked and set
// for the job.
class ReadSetup {
 public:
  bool ok = false;

  ReadSetup() {
    if (!scanner.start(u"5&1a2b3c4d&0&8", u"Global\\PLX_VID_3E8B_PID_5A17#5_1A2B3C4D_0_8_ON")) return;
    module = plat::Module::open(plat::mainExecutablePath().parent_path() / "FL5180V.dll");
    if (!module) return;
    control = module.symbolAs<ControlFn>("Control");
    read = module.symbolAs<ReadFn>("Read");
    if (!control || !read) return;
    const std::u16string path = scanner.interfacePath();
    std::size_t size = sizeof handle;
    if (!call(nullptr, kOpen, path.c_str(), &handle, &size) || !handle) return;
    const DWORD wait = 0;
    if (!call(handle, kLock, nullptr, nullptr, nullptr, &wait, sizeof wait)) return;
    if (!call(handle, kSetCurrent, JobSettings().c_str())) return;
    buffer.resize(kCallerBuffer);
    ok = true;
  }

  ~ReadSetup() {
    if (handle) call(handle, kClose);
    module.close();
    scanner.stop();
  }

  // One job from the feeder; the bytes delivered, or 0 on a failure.
  std::size_t readJob() {
    scanner.loadJob();
    std::size_t bytes = 0;
    for (int i = 0; i < 100000; ++i) {
      std::size_t size = buffer.size();
      BSTR meta = nullptr;
      DWORD boundary = 0;
      const int done = read(handle, buffer.data(), &size, &meta, &boundary);
      plat::bstrFree(meta);
      if (!done) return 0;
      bytes += size;
      if (boundary == 6) return bytes;
    }
    return 0;
  }

 private:
  bool call(const void* h, DWORD code, const char16_t* xmlIn = nullptr, void* out = nullptr,
            std::size_t* outSize = nullptr, const void* in = nullptr, std::size_t inSize = 0) {
    CComBSTR input(xmlIn);
    BSTR record = nullptr;
    const int done = control(h, code, input.m_str, nullptr, in, inSize, out, outSize, &record);
    plat::bstrFree(record);
    return done == 1;
  }

  SimulatedScanner scanner;
  plat::Module module;
  ControlFn control = nullptr;
  ReadFn read = nullptr;
  const void* handle = nullptr;
  std::vector<BYTE> buffer;
};

void BM_DriverRead(benchmark::State& state) {
  MeasureJobs<ReadSetup>(state, "the scanner or the driver could not be set up");
}
BENCHMARK(BM_DriverRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes copied with memcpy, chunk by chunk into the caller's buffer, from a
// source as large as the job.
void BM_MemcpySameBytes(benchmark::State& state) { CopyJobInChunks(state, kChunkBytes, kCallerBuffer); }
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
