// The service's image transfer: a two-page, two-sided 300 dpi colour job read by a
// session object into a client's raster blocks, beside a plain memcpy of the same bytes.
//
// Set-up: the session object runs in this process over the real driver FL5180V.dll
// (loaded by name from the machine's system folder, as the service loads it) and a
// simulated engine served in this process behind its device file, so the figure is the
// service's Read path (driver reads, block mapping, record parsing, descriptors,
// commits, the metadata buffer) without the cost of a COM call across processes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/ScanJobSetup.h"
#include "hal/PLXHALScanner.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Apartment.h"
#include "platform/plx/memmgr/MemoryManagerObjects.h"
#include "platform/plx/memmgr/RasterBlockSet.h"
#include "platform/plx/memmgr/VirtualBuffer.h"
#include "platform/plx/plxhal/PLXHAL.h"

namespace {

using namespace plat::plx;
using namespace bench;

constexpr LONGLONG kBlockSize = 4 * 1024 * 1024;
constexpr LONGLONG kBlockCount = 8;

// A machine with a simulated scanner, the driver in its system folder and a connected,
// locked session object set for the job.
class TransferSetup {
 public:
  bool ok = false;

  TransferSetup() {
    if (!scanner.start(u"5&1a2b3c4d&0&7", u"Global\\PLX_VID_3E8B_PID_5A17#5_1A2B3C4D_0_7_ON")) return;
    std::filesystem::copy_file(FL5180V_PATH, scanner.root().path() / "drive_c/Windows/System32/FL5180V.dll");
    if (registerMemoryManagerClasses(plat::toUtf16(PLX_MEMMGR_PATH)) != S_OK) return;
    session =
        std::make_unique<CPLXHALScanner>(nullptr, scanner.interfacePath(), u"FL5180V.dll", u"PLXFWUpd.exe", false);
    if (control(PLXHAL_CC_CONNECT, {}) != S_OK) return;
    LONG status = 0;
    if (session->raw_LockScanner(static_cast<LONG>(plat::currentProcessId()), &status, 20000) != S_OK) return;
    if (control(PLXHAL_CC_SET_CURRENT, JobSettings()) != S_OK) return;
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
    scanner.stop();
  }

  // One job from the feeder; the bytes the committed blocks held, or 0 on a failure.
  std::size_t readJob() {
    scanner.loadJob();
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

  SimulatedScanner scanner;
  plat::com::ApartmentScope apartment{plat::com::COINIT_APARTMENTTHREADED};
  std::unique_ptr<CPLXHALScanner> session;
  RasterBlockSet blocks;
  VirtualBuffer meta;
  CComBSTR rasterName, metaName;
};

void BM_ServiceTransfer(benchmark::State& state) {
  MeasureJobs<TransferSetup>(state, "the scanner, driver or session object could not be set up");
}
BENCHMARK(BM_ServiceTransfer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes copied once with memcpy, block by block as the transfer fills them.
void BM_MemcpySameBytes(benchmark::State& state) {
  CopyJobInChunks(state, static_cast<std::size_t>(kBlockSize), static_cast<std::size_t>(kBlockSize));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
