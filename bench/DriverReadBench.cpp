// The driver's Read: a two-page, two-sided 300 dpi colour job read chunk by chunk
// through the export, beside a plain memcpy of the same bytes in the same chunks.
//
// Set-up: the driver FL5180V.dll is loaded from the program's folder and bound by name,
// as the service binds it; the simulated engine is served in this process behind its
// device file at full speed. The figure is the driver's read path (engine commands
// over the device file, the engine producing its lines, the chunk's metadata record,
// the next page's preparation) without a service or client behind it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/Bstr.h"
#include "platform/base/Module.h"
#include "platform/base/Process.h"
#include "platform/base/Types.h"
#include "platform/devices/DeviceNodes.h"
#include "platform/kernel/SyncObjects.h"
#include "platform/registry/Key.h"
#include "sim/Fl5180Engine.h"
#include "sim/host/DeviceServer.h"
#include "testsupport/MachineRoot.h"

namespace {

using ControlFn = int (*)(const void*, DWORD, BSTR, BSTR*, const void*, std::size_t, void*, std::size_t*, BSTR*);
using ReadFn = int (*)(const void*, BYTE*, std::size_t*, BSTR*, DWORD*);

constexpr DWORD kOpen = 0x48000004, kLock = 0x90000001, kSetCurrent = 0xC000000D, kClose = 0x80000005;
constexpr std::uint32_t kSheets = 2;
// Letter paper at 300 dpi in colour: 2552 pixels (the engine's 8-pixel bound) of 3
// bytes, 3300 lines a side, both sides of each sheet.
constexpr std::size_t kBytesPerLine = 2552 * 3;
constexpr std::size_t kJobBytes = std::size_t{kSheets} * 2 * 3300 * kBytesPerLine;
// Two-sided chunks are 32 lines; the caller offers 1 MiB.
constexpr std::size_t kChunkBytes = 32 * kBytesPerLine;
constexpr std::size_t kCallerBuffer = 1024 * 1024;

std::u16string ImageSource(const char16_t* id, const char16_t* stream) {
  return std::u16string(u"<Item Name=\"ImageSource\" ID=\"") + id +
         u"\" IsSet=\"true\"><Streams><List><Item Name=\"Stream\" ID=\"" + stream +
         u"\" IsSet=\"true\"><Frame><Top>0</Top><Left>0</Left><Width>8500</Width><Length>11000</Length></Frame>"
         u"<Resolutions><Enum><Value IsCurrent=\"true\">300</Value></Enum></Resolutions></Item></List></Streams></Item>";
}

// A machine with a simulated scanner and the driver, the scanner open, locked and set
// for the job.
class ReadSetup {
 public:
  bool ok = false;

  ReadSetup() {
    sim::EngineConfig config;
    config.persistNvram = false;
    engine = std::make_unique<sim::Fl5180Engine>(config);
    sim::host::ServerConfig sc;
    sc.socketPath = (root.path() / "engine.sock").string();
    sc.instance = u"5&1a2b3c4d&0&8";
    server = std::make_unique<sim::host::DeviceServer>(*engine, sc);
    if (!server->start()) return;
    // The installation names the scanner in its driver key; the service sets its online event.
    const auto node = plat::devices::findDevice(server->interfacePath());
    plat::registry::Key key;
    if (!node || plat::registry::Key::open(plat::registry::Hive::LocalMachine, node->driverKey,
                                           plat::registry::KEY_ALL_ACCESS, key) != 0 ||
        key.setString(u"FriendlyName", u"Orbek Feedlark 5180") != 0)
      return;
    online = plat::Event::create(true, true, u"Global\\PLX_VID_3E8B_PID_5A17#5_1A2B3C4D_0_8_ON");
    module = plat::Module::open(plat::mainExecutablePath().parent_path() / "FL5180V.dll");
    if (!module) return;
    control = module.symbolAs<ControlFn>("Control");
    read = module.symbolAs<ReadFn>("Read");
    if (!control || !read) return;
    const std::u16string path = server->interfacePath();
    std::size_t size = sizeof handle;
    if (!call(nullptr, kOpen, path.c_str(), &handle, &size) || !handle) return;
    const DWORD wait = 0;
    if (!call(handle, kLock, nullptr, nullptr, nullptr, &wait, sizeof wait)) return;
    const std::u16string job =
        u"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"ADF\" IsSet=\"true\"><ImageSources>"
        u"<List>" +
        ImageSource(u"Front1", u"Color1") + ImageSource(u"Back1", u"Color2") +
        u"</List></ImageSources></Item></List></DocumentSources></Scanner>";
    if (!call(handle, kSetCurrent, job.c_str())) return;
    buffer.resize(kCallerBuffer);
    ok = true;
  }

  ~ReadSetup() {
    if (handle) call(handle, kClose);
    module.close();
    if (server) server->stop();
  }

  // One job from the feeder; the bytes delivered, or 0 on a failure.
  std::size_t readJob() {
    engine->loadFeederPattern(kSheets);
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
  bool call(const void* h, DWORD code, const char16_t* xmlIn = nullptr, void* out = nullptr, std::size_t* outSize = nullptr,
            const void* in = nullptr, std::size_t inSize = 0) {
    CComBSTR input(xmlIn);
    BSTR record = nullptr;
    const int done = control(h, code, input.m_str, nullptr, in, inSize, out, outSize, &record);
    plat::bstrFree(record);
    return done == 1;
  }

  testsupport::TempMachineRoot root;
  std::unique_ptr<sim::Fl5180Engine> engine;
  std::unique_ptr<sim::host::DeviceServer> server;
  plat::Event online;
  plat::Module module;
  ControlFn control = nullptr;
  ReadFn read = nullptr;
  const void* handle = nullptr;
  std::vector<BYTE> buffer;
};

void BM_DriverRead(benchmark::State& state) {
  ReadSetup setup;
  if (!setup.ok) {
    state.SkipWithError("the scanner or the driver could not be set up");
    return;
  }
  std::size_t total = 0;
  for (auto _ : state) {
    const std::size_t bytes = setup.readJob();
    if (bytes != kJobBytes) {
      state.SkipWithError("the job did not arrive whole");
      return;
    }
    total += bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_DriverRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes copied with memcpy, chunk by chunk into the caller's buffer, from a
// source as large as the job.
void BM_MemcpySameBytes(benchmark::State& state) {
  std::vector<std::uint8_t> source(kJobBytes, 0x5A), target(kCallerBuffer);
  for (auto _ : state) {
    for (std::size_t at = 0; at < kJobBytes; at += kChunkBytes) {
      const std::size_t n = std::min(kChunkBytes, kJobBytes - at);
      std::memcpy(target.data(), source.data() + at, n);
      benchmark::DoNotOptimize(target.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kJobBytes));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
