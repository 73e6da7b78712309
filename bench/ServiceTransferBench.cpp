// The service's image transfer: a two-page, two-sided 300 dpi colour job read by a
// session object into a client's raster blocks, beside a plain memcpy of the same bytes.
//
// Set-up: the session object runs in this process over the real driver FL5180V.dll
// (loaded by name from the machine's system folder, as the service loads it) and a
// simulated engine served in this process behind its device file, so the figure is the
// service's Read path (driver reads, block mapping, record parsing, descriptors,
// commits, the metadata buffer) without the cost of a COM call across processes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hal/PLXHALScanner.h"
#include "platform/base/Bstr.h"
#include "platform/base/Process.h"
#include "platform/base/Text.h"
#include "platform/com/Apartment.h"
#include "platform/devices/DeviceNodes.h"
#include "platform/kernel/SyncObjects.h"
#include "platform/plx/MemoryManagerObjects.h"
#include "platform/plx/PLXHAL.h"
#include "platform/plx/RasterBlockSet.h"
#include "platform/plx/VirtualBuffer.h"
#include "platform/registry/Key.h"
#include "sim/Fl5180Engine.h"
#include "sim/host/DeviceServer.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace plat::plx;

constexpr std::uint32_t kSheets = 2;
// Letter paper at 300 dpi in colour: 3300 lines a side of 2550 pixels, which the scanner
// widens to whole groups of eight (2552 pixels of 3 bytes).
constexpr std::size_t kJobBytes = std::size_t{kSheets} * 2 * 3300 * 2552 * 3;
constexpr LONGLONG kBlockSize = 4 * 1024 * 1024;
constexpr LONGLONG kBlockCount = 8;

std::u16string ImageSource(const char16_t* id, const char16_t* stream) {
  return std::u16string(u"<Item Name=\"ImageSource\" ID=\"") + id +
         u"\" IsSet=\"true\"><Streams><List><Item Name=\"Stream\" ID=\"" + stream +
         u"\" IsSet=\"true\"><Frame><Top>0</Top><Left>0</Left><Width>8500</Width><Length>11000</Length></Frame>"
         u"<Resolutions><Enum><Value IsCurrent=\"true\">300</Value></Enum></Resolutions></Item></List></Streams></Item>";
}

// A machine with a simulated scanner, the driver in its system folder and a connected,
// locked session object set for the job.
class TransferSetup {
 public:
  bool ok = false;

  TransferSetup() {
    sim::EngineConfig config;
    config.persistNvram = false;
    engine = std::make_unique<sim::Fl5180Engine>(config);
    sim::host::ServerConfig sc;
    sc.socketPath = (root.path() / "engine.sock").string();
    sc.instance = u"5&1a2b3c4d&0&7";
    server = std::make_unique<sim::host::DeviceServer>(*engine, sc);
    if (!server->start()) return;
    // The installation names the scanner in its driver key.
    const auto node = plat::devices::findDevice(server->interfacePath());
    plat::registry::Key key;
    if (!node || plat::registry::Key::open(plat::registry::Hive::LocalMachine, node->driverKey,
                                           plat::registry::KEY_ALL_ACCESS, key) != 0 ||
        key.setString(u"FriendlyName", u"Orbek Feedlark 5180") != 0)
      return;
    online = plat::Event::create(true, true, u"Global\\PLX_VID_3E8B_PID_5A17#5_1A2B3C4D_0_7_ON");
    std::filesystem::copy_file(FL5180V_PATH, root.path() / "drive_c/Windows/System32/FL5180V.dll");
    if (registerMemoryManagerClasses(plat::toUtf16(PLX_MEMMGR_PATH)) != S_OK) return;
    session = std::make_unique<CPLXHALScanner>(nullptr, server->interfacePath(), u"FL5180V.dll", u"PLXFWUpd.exe",
                                               false);
    if (control(PLXHAL_CC_CONNECT, {}) != S_OK) return;
    LONG status = 0;
    if (session->raw_LockScanner(static_cast<LONG>(plat::currentProcessId()), &status, 20000) != S_OK) return;
    const std::u16string job =
        u"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"ADF\" IsSet=\"true\"><ImageSources>"
        u"<List>" +
        ImageSource(u"Front1", u"Color1") + ImageSource(u"Back1", u"Color2") +
        u"</List></ImageSources></Item></List></DocumentSources></Scanner>";
    if (control(PLXHAL_CC_SET_CURRENT, job) != S_OK) return;
    if (blocks.allocate(kBlockSize, kBlockCount) != S_OK || meta.allocate(0x100000, u"Meta") != S_OK) return;
    rasterName = CComBSTR(blocks.buffer()->name());
    metaName = CComBSTR(meta.name());
    ok = true;
  }

  ~TransferSetup() {
    if (session) {
      LONG status = 0;
      session->raw_UnlockScanner(&status);
      control(PLXHAL_CC_DISCONNECT, {});
      session.reset();
    }
    if (server) server->stop();
  }

  // One job from the feeder; the bytes the committed blocks held, or 0 on a failure.
  std::size_t readJob() {
    engine->loadFeederPattern(kSheets);
    std::vector<std::uint32_t> commits(blocks.blockCount());
    for (DWORD i = 0; i < blocks.blockCount(); ++i) commits[i] = blocks.snapshot(i)->commits;
    std::size_t bytes = 0;
    for (int call = 0; call < 10000; ++call) {
      if (session->raw_Read(rasterName.m_str, metaName.m_str, 3) != S_OK) return 0;
      bool ended = false, any = false;
      for (DWORD i = 0; i < blocks.blockCount(); ++i) {
        const auto snap = blocks.snapshot(i);
        if (snap->commits == commits[i]) continue;
        commits[i] = snap->commits;
        any = true;
        bytes += static_cast<std::size_t>(snap->usedBytes);
        ended = snap->descriptor.get(DescriptorField::Boundary) == 6;
      }
      if (!any) return 0;
      if (ended) return bytes;
    }
    return 0;
  }

 private:
  HRESULT control(LONG cc, const std::u16string& in) {
    CComBSTR xmlIn(in);
    BSTR xmlOut = nullptr;
    plat::com::Variant a, b;
    const HRESULT hr = session->raw_Control(cc, in.empty() ? nullptr : xmlIn.m_str, &xmlOut, &a, &b);
    plat::bstrFree(xmlOut);
    return hr;
  }

  testsupport::TempMachineRoot root;
  plat::com::ApartmentScope apartment{plat::com::COINIT_APARTMENTTHREADED};
  std::unique_ptr<sim::Fl5180Engine> engine;
  std::unique_ptr<sim::host::DeviceServer> server;
  plat::Event online;
  std::unique_ptr<CPLXHALScanner> session;
  RasterBlockSet blocks;
  VirtualBuffer meta;
  CComBSTR rasterName, metaName;
};

void BM_ServiceTransfer(benchmark::State& state) {
  TransferSetup setup;
  if (!setup.ok) {
    state.SkipWithError("the scanner, driver or session object could not be set up");
    return;
  }
  std::size_t total = 0;
  for (auto _ : state) {
    const std::size_t bytes = setup.readJob();
    if (bytes != kJobBytes) {
      state.SkipWithError(("the job did not arrive whole: " + std::to_string(bytes) + " bytes").c_str());
      return;
    }
    total += bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_ServiceTransfer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes copied once with memcpy, block by block as the transfer fills them.
void BM_MemcpySameBytes(benchmark::State& state) {
  std::vector<std::uint8_t> source(kJobBytes, 0x5A), target(static_cast<std::size_t>(kBlockSize));
  for (auto _ : state) {
    for (std::size_t at = 0; at < kJobBytes; at += target.size()) {
      const std::size_t n = std::min(target.size(), kJobBytes - at);
      std::memcpy(target.data(), source.data() + at, n);
      benchmark::DoNotOptimize(target.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kJobBytes));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
