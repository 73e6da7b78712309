// Scanning through the installed service with the real driver and a simulated scanner,
// each in a process of its own: a client connects, locks, sets a two-sided colour job,
// names its raster blocks and metadata buffer and reads the job to its end, while a
// second client is refused; a client killed in the middle of a job is swept and the
// next one scans, as does the first client after the service itself was killed; console
// locks and unlocks during a job leave it whole; a button pressed on the scanner reaches
// the launcher's objects, also of a FriendlyName the service learns after its start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/MSXML6StoreSTL.h"
#include "hal/InstanceTable.h"
#include "hal/tests/InstalledServiceFixture.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/Variant.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/kernelobjects/KernelObject.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/registry/Key.h"
#include "platform/os/services/ServiceManager.h"
#include "platform/plx/memmgr/MemoryManagerObjects.h"
#include "platform/plx/memmgr/RasterBlockSet.h"
#include "platform/plx/memmgr/VirtualBuffer.h"
#include "platform/plx/plxhal/PLXHAL.h"
#include "platform/plx/plxhal/PLXHALMarshal.h"
#include "sim/TestPattern.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RunProgram.h"
#include "testsupport/ScannerBench.h"

namespace svc = plat::services;
using namespace plat::plx;
using haltest::eventually;

namespace {

constexpr DWORD kSheets = 3;
constexpr LONG kLinesPerSide = 1100;  // 11 inches at 100 dpi
constexpr ULONGLONG kBlockSize = 256 * 1024;
constexpr LONG kBlockCount = 6;
constexpr ULONGLONG kMetaSize = 0x100000;

std::u16string ImageSource(const char16_t* id, const char16_t* stream) {
  return std::u16string(u"<Item Name=\"ImageSource\" ID=\"") + id +
         u"\" IsSet=\"true\"><Streams><List><Item Name=\"Stream\" ID=\"" + stream +
         u"\" IsSet=\"true\"><Frame><Top>0</Top><Left>0</Left><Width>8500</Width><Length>11000</Length></Frame>"
         u"<Resolutions><Enum><Value "
         u"IsCurrent=\"true\">100</Value></Enum></Resolutions></Item></List></Streams></Item>";
}

// The feeder with both sides in colour at 100 dpi.
std::u16string TwoSidedColourJob() {
  return u"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"ADF\" IsSet=\"true\"><ImageSources>"
         u"<List>" +
         ImageSource(u"Front1", u"Color1") + ImageSource(u"Back1", u"Color2") +
         u"</List></ImageSources></Item></List></DocumentSources></Scanner>";
}

// One IPLXHAL client: the service's object and the calls a capture module makes.
class Client {
 public:
  HRESULT activate() {
    return plat::com::createInstance(hal::kInstanceTable[haltest::kDigit].clsid, nullptr,
                                     plat::com::CLSCTX_LOCAL_SERVER, IID_IPLXHAL, m_hal.putVoid());
  }
  HRESULT control(LONG cc, const std::u16string& in = {}, VARIANT* bufIn = nullptr, std::u16string* out = nullptr) {
    CComBSTR xmlIn(in);
    BSTR xmlOut = nullptr;
    plat::com::Variant a, b;
    const HRESULT hr = m_hal->Control(cc, in.empty() ? nullptr : xmlIn.m_str, &xmlOut, bufIn ? bufIn : &a, &b);
    if (out) *out = xmlOut ? std::u16string(plat::bstrView(xmlOut)) : u"";
    plat::bstrFree(xmlOut);
    return hr;
  }
  HRESULT withProcessId(LONG cc) {
    VARIANT pid{};
    pid.vt = VT_UI4;
    pid.ulVal = plat::currentProcessId();
    return control(cc, {}, &pid);
  }
  // Process id, connect, switch the poller off and lock, waiting up to wait ms.
  HRESULT open(DWORD wait = 20000) {
    HRESULT hr = withProcessId(PLXHAL_CC_SET_PROCESS_ID);
    if (hr == S_OK) hr = control(PLXHAL_CC_CONNECT);
    if (hr == S_OK) hr = withProcessId(PLXHAL_CC_DISABLE_BUTTON_THREAD);
    LONG status = -1;
    if (hr == S_OK) hr = m_hal->LockScanner(static_cast<LONG>(plat::currentProcessId()), &status, wait);
    return hr;
  }
  // Makes the raster blocks and the metadata buffer and names both to the service.
  HRESULT makeBuffers() {
    HRESULT hr = blocks.allocate(static_cast<LONGLONG>(kBlockSize), kBlockCount);
    if (hr == S_OK) hr = meta.allocate(kMetaSize, u"Meta");
    for (const std::u16string& name : {blocks.buffer() ? blocks.buffer()->name() : u"", meta.name()})
      if (hr == S_OK)
        hr =
            control(PLXHAL_CC_ALLOCATEVBUFF, u"<Parameters><MMFName>" + name + u"</MMFName><ReqSize>" +
                                                 plat::toUtf16(std::to_string(kMetaSize)) + u"</ReqSize></Parameters>");
    return hr;
  }
  // In a client process of its own: activates, opens, sets the two-sided colour job,
  // names its buffers and reads the first chunk. 0, or the step that failed (10-13).
  int startJob() {
    if (activate() != S_OK || open() != S_OK) return 10;
    if (control(PLXHAL_CC_SET_CURRENT, TwoSidedColourJob()) != S_OK) return 11;
    if (makeBuffers() != S_OK) return 12;
    return read(1) == S_OK ? 0 : 13;
  }
  HRESULT read(LONG level) {
    CComBSTR raster(blocks.buffer()->name());
    CComBSTR metaName(meta.name());
    return m_hal->Read(raster.m_str, metaName.m_str, level);
  }
  HRESULT close() {
    LONG status = -1;
    HRESULT hr = m_hal->UnlockScanner(&status);
    if (hr == S_OK) hr = control(PLXHAL_CC_ENABLE_BUTTON_THREAD);
    if (hr == S_OK) hr = control(PLXHAL_CC_DISCONNECT);
    for (const std::u16string& name : {blocks.buffer()->name(), meta.name()})
      if (hr == S_OK)
        hr = control(PLXHAL_CC_RELEASEVBUFF, u"<Parameters><MMFName>" + name + u"</MMFName></Parameters>");
    return hr;
  }

  RasterBlockSet blocks;
  VirtualBuffer meta;

 private:
  plat::com::ComPtr<IPLXHAL> m_hal;
};

// What one block held after a Read.
struct Block {
  BlockDescriptor d;
  std::vector<std::uint8_t> data;
  LONG get(DescriptorField f) const { return d.get(f); }
};

// The metadata buffer as the service wrote it.
struct MetaBuffer {
  ULONGLONG words[5] = {};
  std::u16string text;
  bool terminated = false;
  std::vector<std::uint8_t> data;
};

// The blocks the last Read committed (their commit counts moved), in block order.
std::vector<Block> takeCommitted(RasterBlockSet& blocks, std::vector<std::uint32_t>& commits) {
  std::vector<Block> out;
  commits.resize(blocks.blockCount());
  for (DWORD i = 0; i < blocks.blockCount(); ++i) {
    const auto snap = blocks.snapshot(i);
    if (!snap || snap->commits == commits[i]) continue;
    commits[i] = snap->commits;
    Block b;
    b.d = snap->descriptor;
    b.data.resize(static_cast<std::size_t>(snap->usedBytes));
    if (!b.data.empty()) {
      void* p = nullptr;
      EXPECT_EQ(blocks.selectBlock(i), S_OK);
      EXPECT_EQ(blocks.map(0, snap->usedBytes, &p), S_OK);
      if (p) {
        std::memcpy(b.data.data(), p, b.data.size());
        blocks.unmap(p);
      }
    }
    out.push_back(std::move(b));
  }
  return out;
}

MetaBuffer takeMeta(VirtualBuffer& meta) {
  MetaBuffer m;
  void* p = nullptr;
  if (meta.map(0, kMetaSize, &p) != S_OK) return m;
  const auto* bytes = static_cast<const std::uint8_t*>(p);
  std::memcpy(m.words, bytes, sizeof m.words);
  const ULONGLONG textEnd = m.words[0] + m.words[1];
  if (m.words[0] == 40 && m.words[1] >= 2 && m.words[1] % 2 == 0 && textEnd <= kMetaSize) {
    for (ULONGLONG at = m.words[0]; at + 2 < textEnd; at += 2)
      m.text.push_back(static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8));
    m.terminated = bytes[textEnd - 2] == 0 && bytes[textEnd - 1] == 0;
  }
  if (m.words[2] <= kMetaSize && m.words[3] <= kMetaSize - m.words[2])
    m.data.assign(bytes + m.words[2], bytes + m.words[2] + m.words[3]);
  meta.unmap(p);
  return m;
}

// Checks one Read's blocks against its metadata buffer: the header words, one record
// per block saying what the block's descriptor says, and background data with the
// first chunk of a side.
void expectMetaMatchesBlocks(const MetaBuffer& m, const std::vector<Block>& blocks) {
  EXPECT_EQ(m.words[0], 40u);
  EXPECT_EQ(m.words[1], 2 * static_cast<ULONGLONG>(m.text.size()) + 2);
  EXPECT_EQ(m.words[2], 40 + m.words[1]);
  EXPECT_EQ(m.words[4], 2u);
  EXPECT_TRUE(m.terminated);
  EXPECT_EQ(m.text.find(u'\0'), std::u16string::npos);
  MSXML6StoreSTL store;
  ASSERT_TRUE(store.ParseXML(m.text.c_str()) && store.SeekRootNode()) << plat::toUtf8(m.text);
  bool sideStarted = false;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::u16string r = u"/Operation/Result[" + plat::toUtf16(std::to_string(i + 1)) + u"]/";
    const Block& b = blocks[i];
    std::u16string side;
    ASSERT_TRUE(store.GetValue((r + u"Address/Side").c_str(), &side)) << "record " << i;
    EXPECT_EQ(side, b.get(DescriptorField::Side) == 1 ? u"Back" : u"Front");
    EXPECT_EQ(store.GetValueInt((r + u"Address/Page").c_str(), -7), b.get(DescriptorField::Page));
    EXPECT_EQ(store.GetValueInt((r + u"Address/LineOffset").c_str(), -7), b.get(DescriptorField::LineOffset));
    EXPECT_EQ(store.GetValueInt((r + u"Address/NumberOfLines").c_str(), -7), b.get(DescriptorField::NumberOfLines));
    EXPECT_EQ(store.GetValueInt((r + u"Format/BytesPerLine").c_str(), -7), b.get(DescriptorField::BytesPerLine));
    EXPECT_EQ(store.GetValueInt((r + u"Resolutions/X").c_str(), -7), 100);
    std::u16string pixels;
    EXPECT_TRUE(store.GetValue((r + u"Format/Pixels").c_str(), &pixels));
    EXPECT_EQ(pixels, u"RGB");
    if (b.get(DescriptorField::LineOffset) == 0) sideStarted = true;
  }
  std::u16string extra;
  EXPECT_FALSE(
      store.GetValue((u"/Operation/Result[" + plat::toUtf16(std::to_string(blocks.size() + 1)) + u"]").c_str(), &extra))
      << "a record more than blocks";
  // Background data comes with a call that began a side; two equal halves.
  if (sideStarted) {
    EXPECT_GT(m.words[3], 0u);
    EXPECT_EQ(m.words[3] % 2, 0u);
  } else {
    EXPECT_EQ(m.words[3], 0u);
  }
  EXPECT_EQ(m.data.size(), m.words[3]);
}

// Every line of the blocks, in order per side, each the test pattern's line for its
// sheet (the page number plus sheetsBefore), side and number. Answers the lines seen
// per (page, side).
std::map<std::pair<LONG, LONG>, LONG> expectPatternLines(const std::vector<Block>& blocks, LONG sheetsBefore = 0) {
  std::map<std::pair<LONG, LONG>, LONG> next;
  for (const Block& b : blocks) {
    const LONG page = b.get(DescriptorField::Page);
    const LONG side = b.get(DescriptorField::Side);
    const LONG bpl = b.get(DescriptorField::BytesPerLine);
    const LONG lines = b.get(DescriptorField::NumberOfLines);
    EXPECT_EQ(b.get(DescriptorField::ErrorCode), 0);
    EXPECT_EQ(b.get(DescriptorField::Pixels), 0);      // RGB
    EXPECT_EQ(b.get(DescriptorField::Interleave), 1);  // "Line": each line's red, green and blue planes
    EXPECT_EQ(b.get(DescriptorField::BitsPerPixel), 24);
    EXPECT_EQ(b.get(DescriptorField::XResolution), 100);
    EXPECT_GE(bpl, 850 * 3);  // the width in whole pixels of three bytes
    EXPECT_EQ(bpl % 3, 0);
    EXPECT_EQ(static_cast<std::size_t>(lines) * static_cast<std::size_t>(bpl), b.data.size());
    LONG& expected = next[{page, side}];
    EXPECT_EQ(b.get(DescriptorField::LineOffset), expected) << "page " << page << " side " << side;
    for (LONG k = 0; k < lines && bpl > 0; ++k) {
      // The pixels a user sees, as the block's layout declares them.
      const std::vector<std::uint8_t> line = sim::pattern::pixelsFromPlanes(std::span<const std::uint8_t>(
          b.data.data() + static_cast<std::size_t>(k) * bpl, static_cast<std::size_t>(bpl)));
      const sim::pattern::LineOrigin origin{static_cast<std::uint32_t>(page + sheetsBefore),
                                            side == 1 ? sim::Side::Back : sim::Side::Front,
                                            static_cast<std::uint32_t>(expected + k)};
      if (!sim::pattern::lineMatches(line, origin, sim::Composition::Color)) {
        ADD_FAILURE() << "line " << expected + k << " of page " << page << " side " << side
                      << " is not its own: " << sim::pattern::colourLineFault(line, origin);
        break;
      }
    }
    expected += lines;
  }
  return next;
}

// The installed service of a simulated scanner (its own process, plugged in by the
// machine tool) with the real driver in the machine's system folder.
class ServiceJob : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto plugged = bench.plug("SN-JOB");
    ASSERT_EQ(plugged.status, 0) << plugged.output;
    const std::string path = plugged.output.substr(0, plugged.output.find('\n'));
    const auto node = plat::devices::findDevice(plat::toUtf16(path));
    ASSERT_TRUE(node.has_value());
    std::filesystem::copy_file(FL5180V_PATH, bench.root() / "drive_c/Windows/System32/FL5180V.dll");
    ASSERT_EQ(registerMemoryManagerClasses(plat::toUtf16(PLX_MEMMGR_PATH)), S_OK);
    installed = haltest::installFor(*node);
    ASSERT_EQ(haltest::run(installed, "-Service"), 0);
  }
  void TearDown() override {
    if (svc::isRunning(installed.serviceName)) {
      EXPECT_EQ(svc::stopService(installed.serviceName), 0u);
    }
  }
  void loadPaper(DWORD sheets) {
    const auto r = bench.paper({"feeder", std::to_string(sheets)});
    ASSERT_EQ(r.status, 0) << r.output;
  }

  // Reads at page level until the job ends; checks each call's blocks against its
  // metadata buffer. Answers every block in order.
  std::vector<Block> readJob(Client& c, const std::function<void(int)>& afterCall = nullptr) {
    std::vector<Block> all;
    std::vector<std::uint32_t> commits;
    for (int call = 0; call < 1000; ++call) {
      const HRESULT hr = c.read(3);
      EXPECT_EQ(hr, S_OK) << "call " << call;
      std::vector<Block> blocks = takeCommitted(c.blocks, commits);
      EXPECT_FALSE(blocks.empty()) << "call " << call;
      {
        SCOPED_TRACE("call " + std::to_string(call));
        expectMetaMatchesBlocks(takeMeta(c.meta), blocks);
      }
      const bool ended = !blocks.empty() && blocks.back().get(DescriptorField::Boundary) == 6;
      for (Block& b : blocks) all.push_back(std::move(b));
      if (afterCall) afterCall(call);
      if (hr != S_OK || blocks.empty() || ended) break;
    }
    return all;
  }

  // Sets the two-sided colour job, names the buffers and reads the job to its end.
  void readWholeJob(Client& c, std::vector<Block>& blocks) {
    ASSERT_EQ(c.control(PLXHAL_CC_SET_CURRENT, TwoSidedColourJob()), S_OK);
    ASSERT_EQ(c.makeBuffers(), S_OK);
    blocks = readJob(c);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back().get(DescriptorField::Boundary), 6);
  }

  // The job held the sheets after the first sheetsBefore, both sides whole and every
  // line its own.
  static void expectWholeSheets(const std::vector<Block>& blocks, LONG sheetsBefore, DWORD sheets) {
    std::map<std::pair<LONG, LONG>, LONG> expected;
    for (LONG p = 1; p <= static_cast<LONG>(sheets); ++p) expected[{p, 0}] = expected[{p, 1}] = kLinesPerSide;
    EXPECT_EQ(expectPatternLines(blocks, sheetsBefore), expected);
  }

  // The scanner is plugged in by the machine's tool; this test installs the service itself.
  testsupport::ScannerBench bench{MACHINE_TOOL};
  haltest::Installed installed;
};

TEST_F(ServiceJob, AClientReadsATwoSidedColourJobWhileAnotherIsRefused) {
  loadPaper(kSheets);
  // The second client, a process of its own started before this one runs any thread:
  // it connects once the first client's scan is in progress.
  testsupport::ForkedChild second([] {
    plat::Event ready = plat::Event::create(true, false, u"Global\\hal-job-second-ready");
    plat::Event go = plat::Event::create(true, false, u"Global\\hal-job-second-go");
    plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
    plat::plx::registerPLXHALMarshaller();
    Client c;
    if (c.activate() != S_OK) return 10;
    if (c.withProcessId(PLXHAL_CC_SET_PROCESS_ID) != S_OK) return 11;
    ready.set();
    if (plat::wait(go, 120000).status != plat::WaitStatus::Signalled) return 12;
    const HRESULT hr = c.control(PLXHAL_CC_CONNECT);
    return hr == ERROR_BUSY ? 0 : 13;
  });

  plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
  plat::plx::registerPLXHALMarshaller();
  Client c;
  ASSERT_EQ(c.activate(), S_OK);
  ASSERT_EQ(c.open(), S_OK);
  std::u16string answer;
  ASSERT_EQ(c.control(PLXHAL_CC_SET_CURRENT, TwoSidedColourJob(), nullptr, &answer), S_OK);
  ASSERT_EQ(c.makeBuffers(), S_OK);
  ASSERT_TRUE(eventually([] { return haltest::eventSet(u"Global\\hal-job-second-ready"); }));

  testsupport::ChildEnd secondEnd;
  const std::vector<Block> blocks = readJob(c, [&](int call) {
    if (call != 0) return;
    plat::Event go = plat::Event::open(u"Global\\hal-job-second-go");
    ASSERT_TRUE(go);
    go.set();
    secondEnd = second.wait(120000);
  });
  EXPECT_EQ(secondEnd, 0) << "the second client's connect was not refused as busy";

  expectWholeSheets(blocks, 0, kSheets);
  // Sides and pages end where the boundaries say.
  std::vector<LONG> ends;
  for (const Block& b : blocks)
    if (b.get(DescriptorField::Boundary) != 1) ends.push_back(b.get(DescriptorField::Boundary));
  EXPECT_EQ(ends, (std::vector<LONG>{2, 3, 2, 3, 2, 6}));
  EXPECT_EQ(c.close(), S_OK);
}

TEST_F(ServiceJob, AClientKilledInTheMiddleOfAJobIsSweptAndTheNextScansToTheEnd) {
  loadPaper(kSheets);
  testsupport::ForkedChild killed([] {
    plat::Event mid = plat::Event::create(true, false, u"Global\\hal-job-killed-mid");
    plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
    plat::plx::registerPLXHALMarshaller();
    Client c;
    if (const int failed = c.startJob()) return failed;  // the first chunk of the first page
    mid.set();
    for (;;) plat::wait(plat::Event::create(true, false), plat::Infinite);
  });
  // The next client is there before the kill, so that its calls reach the service while
  // the killed client's objects are let go; its lock waits a bounded while (testsupport::kLongWaitMs).
  plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
  plat::plx::registerPLXHALMarshaller();
  Client c;
  ASSERT_EQ(c.activate(), S_OK);
  ASSERT_TRUE(eventually([] { return haltest::eventSet(u"Global\\hal-job-killed-mid"); }))
      << "the first client ended with " << killed.wait(1);
  killed.kill();
  ASSERT_EQ(c.open(testsupport::kLongWaitMs), S_OK);  // the killed client's scan and lock were released
  std::vector<Block> blocks;
  ASSERT_NO_FATAL_FAILURE(readWholeJob(c, blocks));
  // The sheet the killed client had begun left with its job; the next job holds the
  // other sheets whole, every line its own.
  expectWholeSheets(blocks, 1, kSheets - 1);
  EXPECT_EQ(c.close(), S_OK);
}

// The service killed in the middle of a job leaves the scanner in the middle of a page;
// the service started again for the next client scans that client's job to its end.
TEST_F(ServiceJob, TheFirstJobAfterTheServiceWasKilledInTheMiddleOfAJobWorks) {
  loadPaper(kSheets + 1);
  testsupport::ForkedChild first([] {
    plat::Event mid = plat::Event::create(true, false, u"Global\\hal-job-service-killed-mid");
    plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
    plat::plx::registerPLXHALMarshaller();
    Client c;
    if (const int failed = c.startJob()) return failed;  // the first chunk of the first page
    mid.set();
    for (;;) plat::wait(plat::Event::create(true, false), plat::Infinite);
  });
  ASSERT_TRUE(eventually([] { return haltest::eventSet(u"Global\\hal-job-service-killed-mid"); }))
      << "the first client ended with " << first.wait(1);
  const auto status = svc::queryStatus(installed.serviceName);
  ASSERT_TRUE(status && status->dwProcessId != 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(status->dwProcessId), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !svc::isRunning(installed.serviceName); }));
  first.kill();

  plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
  plat::plx::registerPLXHALMarshaller();
  Client c;
  ASSERT_EQ(c.activate(), S_OK);
  ASSERT_EQ(c.open(), S_OK);
  std::vector<Block> blocks;
  ASSERT_NO_FATAL_FAILURE(readWholeJob(c, blocks));
  // The sheet the killed service had begun left with its job; the next job holds the
  // other sheets whole, every line its own.
  expectWholeSheets(blocks, 1, kSheets);
  EXPECT_EQ(c.close(), S_OK);
}

// Console locks and unlocks reach the service while its client reads a job: each event
// goes to the client's session object while chunks are read, waits for the chunk in
// the driver, and the job goes on to its end with every line its own.
TEST_F(ServiceJob, AJobSurvivesConsoleLocksAndUnlocksInItsMiddle) {
  loadPaper(kSheets);
  plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
  plat::plx::registerPLXHALMarshaller();
  Client c;
  ASSERT_EQ(c.activate(), S_OK);
  ASSERT_EQ(c.open(), S_OK);
  ASSERT_EQ(c.control(PLXHAL_CC_SET_CURRENT, TwoSidedColourJob()), S_OK);
  ASSERT_EQ(c.makeBuffers(), S_OK);

  // From the second call on, a lock and an unlock follow each other until the job ends.
  struct Console {
    explicit Console(std::u16string name) : service(std::move(name)) {}
    std::u16string service;
    std::atomic<bool> reading{true};
    std::atomic<int> delivered{0};
    std::thread thread;
    void start() {
      thread = std::thread([this] {
        const svc::WTSSESSION_NOTIFICATION n{sizeof(svc::WTSSESSION_NOTIFICATION), 1};
        const std::span<const BYTE> data(reinterpret_cast<const BYTE*>(&n), sizeof n);
        for (DWORD type = svc::WTS_SESSION_LOCK; reading.load();
             type = type == svc::WTS_SESSION_LOCK ? svc::WTS_SESSION_UNLOCK : svc::WTS_SESSION_LOCK) {
          if (svc::deliverControl(service, svc::SERVICE_CONTROL_SESSIONCHANGE, type, data) == 0) ++delivered;
        }
      });
    }
    ~Console() {
      reading.store(false);
      if (thread.joinable()) thread.join();
    }
  } console(installed.serviceName);
  const std::vector<Block> blocks = readJob(c, [&](int call) {
    if (call == 0) console.start();
  });
  console.reading.store(false);
  if (console.thread.joinable()) console.thread.join();
  EXPECT_GE(console.delivered.load(), 2) << "no lock and unlock reached the service during the job";

  expectWholeSheets(blocks, 0, kSheets);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.back().get(DescriptorField::Boundary), 6);
  EXPECT_EQ(c.close(), S_OK);
}

// A client that shrinks its raster blocks under the service's views in the middle of
// a job gets an error for that call alone; the service lives on and the next client
// scans to the end.
TEST_F(ServiceJob, AClientThatShrinksItsBufferGetsAnErrorAndTheNextScans) {
  loadPaper(kSheets);
  testsupport::ForkedChild shrinking([] {
    plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
    plat::plx::registerPLXHALMarshaller();
    Client c;
    if (const int failed = c.startJob()) return failed;
    // Keeps the blocks' records and the first block; the others go.
    const std::string file = plat::kdetail::namedObjectFile(c.blocks.buffer()->name());
    if (file.empty() || ::truncate(file.c_str(), plat::kdetail::kHeaderSize + 64 * 1024) != 0) return 14;
    const HRESULT hr = c.read(3);
    if (hr != HRESULT_FROM_WIN32(1006)) return 15;
    return c.close() == S_OK ? 0 : 16;
  });
  EXPECT_EQ(shrinking.wait(120000), 0) << "the shrinking client's calls went otherwise";
  ASSERT_TRUE(svc::isRunning(installed.serviceName)) << "the service died";

  plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
  plat::plx::registerPLXHALMarshaller();
  Client c;
  ASSERT_EQ(c.activate(), S_OK);
  ASSERT_EQ(c.open(), S_OK);
  std::vector<Block> blocks;
  ASSERT_NO_FATAL_FAILURE(readWholeJob(c, blocks));
  EXPECT_EQ(c.close(), S_OK);
}

// The launcher's objects for the scanner's FriendlyName, named with the bridge's class
// identity written without braces.
std::u16string LauncherObject(const std::u16string& friendly, const char16_t* part) {
  return u"Global\\{6E1E0C6A-51F0-4B5A-9D0C-5180B7A1D0E1}!" + friendly + u"!" + part;
}

TEST_F(ServiceJob, AButtonPressedOnTheScannerReachesTheLaunchersObjects) {
  std::u16string friendly;
  {
    plat::registry::Key key;
    ASSERT_EQ(plat::registry::Key::open(plat::registry::Hive::LocalMachine, installed.deviceKey,
                                        plat::registry::KEY_READ, key),
              0u);
    ASSERT_EQ(key.getString(u"FriendlyName", friendly), 0u);
  }
  plat::Event configure = plat::Event::create(false, false, LauncherObject(friendly, u"Configure"));
  plat::Semaphore mux = plat::Semaphore::create(0, 100, LauncherObject(friendly, u"CHANNELMUX"));
  plat::Event simplex = plat::Event::create(false, false, LauncherObject(friendly, u"SIMPLEX:CHANNELID!1"));
  plat::Event duplex = plat::Event::create(false, false, LauncherObject(friendly, u"DUPLEX:CHANNELID!0"));
  ASSERT_TRUE(configure && mux && simplex && duplex);
  // The driver's and the service's lines go to the machine's log, shown when a press is lost.
  const auto diagnostics = bench.root() / "drive_c/ProgramData/Merrowind/Diagnostics";
  std::filesystem::create_directories(diagnostics);
  // The emitter in the maker's folder, the place the machine loads emitters from.
  const auto makerFolder = bench.root() / "drive_c/Program Files/Common Files/Merrowind";
  std::filesystem::create_directories(makerFolder);
  if (!std::filesystem::exists(makerFolder / "NemroEmit.dll"))
    std::filesystem::copy_file(NEMRO_EMIT_PATH, makerFolder / "NemroEmit.dll");
  std::ofstream(diagnostics / "DiagConfig.ini")
      << "[Diagnostics]\nEmitter=C:\\Program Files\\Common Files\\Merrowind\\NemroEmit.dll"
      << "\n[FL5180]\nPLX 5180 LLD=7\n[FL5180HAL]\nHAL Service Module=7\n"
      << "CPLXHALScannerBase Interface=7\n";
  auto log = [&] {
    std::ifstream in(diagnostics / "Merrowind.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The service starts with its poller when a client first activates it.
  testsupport::ForkedChild starter([] {
    plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
    plat::plx::registerPLXHALMarshaller();
    Client c;
    return c.activate() == S_OK ? 0 : 10;
  });
  ASSERT_EQ(starter.wait(60000), 0);

  struct Press {
    const char* button;
    bool longPress;
    plat::Event* channel;
  };
  const Press presses[] = {{"1", false, &simplex}, {"2", true, &duplex}};
  for (const Press& p : presses) {
    SCOPED_TRACE(std::string("button ") + p.button + (p.longPress ? " long" : ""));
    std::vector<std::string> args = {"button", p.button};
    if (p.longPress) args.push_back("--long");
    const auto r = bench.machine(args);
    ASSERT_EQ(r.status, 0) << r.output;
    const bool arrived = plat::wait(*p.channel, 60000).status == plat::WaitStatus::Signalled;
    EXPECT_TRUE(arrived) << log();
    // A long press also sets Configure; a short one does not.
    EXPECT_EQ(plat::wait(configure, p.longPress ? 60000 : 0).status,
              p.longPress ? plat::WaitStatus::Signalled : plat::WaitStatus::Timeout);
  }
  // The segment indicator shows 0: the channel semaphore is never released.
  EXPECT_EQ(plat::wait(mux, 0).status, plat::WaitStatus::Timeout);
}

// A scanner whose FriendlyName the device key gets only after the service started: the
// service learns it then, and a press reaches the launcher's objects of that name.
TEST_F(ServiceJob, AFriendlyNameWrittenAfterTheStartNamesTheLaunchersObjects) {
  namespace reg = plat::registry;
  reg::Key key;
  ASSERT_EQ(reg::Key::open(reg::Hive::LocalMachine, installed.deviceKey, reg::KEY_READ | reg::KEY_WRITE, key), 0u);
  std::u16string friendly;
  ASSERT_EQ(key.getString(u"FriendlyName", friendly), 0u);
  ASSERT_FALSE(friendly.empty());
  ASSERT_EQ(key.setString(u"FriendlyName", u""), 0u);
  plat::Event simplex = plat::Event::create(false, false, LauncherObject(friendly, u"SIMPLEX:CHANNELID!1"));
  plat::Semaphore mux = plat::Semaphore::create(0, 100, LauncherObject(friendly, u"CHANNELMUX"));
  ASSERT_TRUE(simplex && mux);
  testsupport::ForkedChild starter([] {
    plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
    plat::plx::registerPLXHALMarshaller();
    Client c;
    return c.activate() == S_OK ? 0 : 10;
  });
  ASSERT_EQ(starter.wait(60000), 0);
  ASSERT_EQ(key.setString(u"FriendlyName", friendly), 0u);
  const auto r = bench.machine({"button", "1"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(plat::wait(simplex, 60000).status, plat::WaitStatus::Signalled);
}

}  // namespace
