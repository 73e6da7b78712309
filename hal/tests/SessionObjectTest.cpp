// The scanner session object against a scripted driver: every service control code on
// the driver's code, failures with their log lines, the client's named buffers, the caps
// on what a client may have the service allocate, image transfer into raster blocks with
// the metadata buffer, session-state changes, the firmware check with the updater, and
// the button poller signalling launcher objects and keeping the lamp awake.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/LogInterface.h"
#include "hal/PLXHALScanner.h"
#include "hal/tests/FakeDriver.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/fs/LibrarySearch.h"
#include "platform/os/kernelobjects/FileMapping.h"
#include "platform/os/kernelobjects/MessageQueue.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Wait.h"
#include "platform/os/registry/Key.h"
#include "platform/plx/memmgr/MemoryManagerObjects.h"
#include "platform/plx/memmgr/RasterBlockSet.h"
#include "platform/plx/memmgr/VirtualBuffer.h"
#include "platform/plx/plxhal/PLXHAL.h"
#include "platform/plx/sessions/LaunchRecord.h"
#include "platform/plx/sessions/SessionLauncherClass.h"
#include "platform/plx/sessions/StandInPrograms.h"
#include "testsupport/InterleavedRecords.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RecordingSink.h"

namespace {

using haltest::FakeAnswer;
using haltest::FakeChunk;
using namespace plat::plx;
namespace reg = plat::registry;

constexpr char16_t kPath[] = u"\\\\?\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&2#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

// The buttons' poll with the item path of each button it names, and the indicator's read.
constexpr DWORD kPollButton = 0xC8000013;
constexpr DWORD kGetIndicator = 0xC8000014;
constexpr char16_t kButton1[] = u"/Scanner/Buttons/List/Item[@ID=\"Button1\"]";
constexpr char16_t kButton2[] = u"/Scanner/Buttons/List/Item[@ID=\"Button2\"]";
constexpr std::uint8_t kShortPress = 1;
constexpr std::uint8_t kLongPress = 2;

// A press of one button, answered only to that button's poll.
FakeAnswer Press(const char16_t* button, std::uint8_t kind) {
  FakeAnswer press;
  press.out = {kind, 0, 0, 0};
  press.forXmlIn = button;
  return press;
}

// Waits (up to a generous limit) until the condition holds; the test then checks it.
template <class F>
bool haltestEventually(F condition) {
  for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

class SessionObject : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(FAKE_LLD_PATH, root.path() / "drive_c/Windows/System32/FL5180V.dll");
    ASSERT_EQ(registerMemoryManagerClasses(plat::toUtf16(PLX_MEMMGR_PATH)), S_OK);
    fake = plat::fs::loadLibrary(u"FL5180V.dll");
    ASSERT_TRUE(fake);
    driver = fake.symbolAs<haltest::FakeDriverStateFunction>("FakeDriverScript")();
    driver->reset();
    CLogInterface::SetFeatureLevel(u"CPLXHALScannerBase Interface", 7);
    CLogInterface::SetFeatureLevel(u"CPLXHALScannerBase Interface.Data", 7);
    plat::CriticalSectionGuard scan(CPLXHALScannerBase::ScanLock());
    CPLXHALScannerBase::ScanInProgress() = false;
    CPLXHALScannerBase::ScanOwner() = 0;
  }

  std::unique_ptr<CPLXHALScanner> make(bool poller = false) {
    return std::make_unique<CPLXHALScanner>(nullptr, kPath, u"FL5180V.dll", u"PLXFWUpd.exe", poller);
  }
  // A button poller that turns every 5 ms, over buttons that are not pressed (a press is
  // queued by the test) and a zero segment indicator.
  std::unique_ptr<CPLXHALScanner> makeFastPoller() {
    auto poller = make(true);
    ButtonPollTimes fast;
    fast.idleWaitMs = fast.openWaitMs = fast.intervalMs = fast.afterPressMs = 5;
    poller->SetButtonPollTimes(fast);
    FakeAnswer none;
    none.out = {0, 0, 0, 0};
    driver->standing[kPollButton] = none;
    driver->standing[kGetIndicator] = none;
    return poller;
  }
  static HRESULT control(CPLXHALScanner& s, LONG cc, const std::u16string& in, plat::com::Variant& bufIn,
                         plat::com::Variant& bufOut, std::u16string* out = nullptr) {
    CComBSTR xmlIn(in);
    BSTR xmlOut = nullptr;
    const HRESULT hr = s.raw_Control(cc, in.empty() ? nullptr : xmlIn.m_str, &xmlOut, &bufIn, &bufOut);
    if (out) *out = xmlOut ? std::u16string(plat::bstrView(xmlOut)) : u"";
    plat::bstrFree(xmlOut);
    return hr;
  }
  static HRESULT control(CPLXHALScanner& s, LONG cc, const std::u16string& in = {}) {
    plat::com::Variant a, b;
    return control(s, cc, in, a, b);
  }
  bool logged(const std::u16string& line) {
    for (const auto& m : sink.sink->messages())
      if (m == line) return true;
    return false;
  }

  testsupport::TempMachineRoot root;
  plat::com::ApartmentScope apartment{plat::com::COINIT_APARTMENTTHREADED};
  testsupport::PublishedSink sink;
  plat::Module fake;
  haltest::FakeDriverState* driver = nullptr;
};

struct CodeCase {
  LONG cc;
  DWORD lldCode;
  VARTYPE inType;
  bool xmlIn;
};

TEST_F(SessionObject, EveryDriverCodeReachesItsDriverCodeWithTheDeviceHandle) {
  // clang-format off
  const CodeCase cases[] = {
      {0, 0x20000003, VT_EMPTY, false}, {3, 0x88000008, VT_EMPTY, false}, {4, 0xA0000009, VT_EMPTY, false},
      {5, 0xC800000A, VT_EMPTY, true},  {6, 0xA000000B, VT_EMPTY, false}, {7, 0xA000000C, VT_EMPTY, false},
      {8, 0xC000000D, VT_EMPTY, true},  {9, 0xA000000E, VT_EMPTY, false}, {10, 0x8000000F, VT_EMPTY, false},
      {11, 0x80000010, VT_EMPTY, false}, {12, 0xA0000011, VT_EMPTY, false}, {13, 0xD0000012, VT_EMPTY, true},
      {18, 0xD0000016, VT_UI4, true},   {19, 0xD0000017, VT_UI4, true},   {22, 0x8000001E, VT_EMPTY, false},
      {23, 0xA000001A, VT_EMPTY, false}, {24, 0xB8000019, VT_UI4, false}, {25, 0xA0000020, VT_EMPTY, false},
      {26, 0xB800001F, VT_UI4, false},  {27, 0x80000021, VT_EMPTY, false}, {28, 0x90000022, VT_I8, false},
      {31, 0xC8000013, VT_EMPTY, true}, {32, 0xA000001B, VT_EMPTY, false},
  };
  // clang-format on
  auto s = make();
  ASSERT_TRUE(s->IsLoaded());
  ASSERT_EQ(control(*s, PLXHAL_CC_CONNECT), S_OK);
  const auto open = driver->callsOf(0x48000004);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].xmlIn, kPath);
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.cc);
    driver->reset();
    plat::com::Variant in, out;
    in.vt = c.inType;
    in.llVal = 0x0102030405060708LL;
    out.vt = VT_UI4;
    if (c.lldCode == 0x88000008 || c.lldCode == 0xC800000A || c.lldCode == 0xC8000013 || c.lldCode == 0xB8000019 ||
        c.lldCode == 0xB800001F) {
      FakeAnswer a;
      a.out = {7, 0, 0, 0};
      driver->standing[c.lldCode] = a;
    }
    const HRESULT hr = control(*s, c.cc | 0x12345600, c.xmlIn ? u"/x" : u"", in, out);
    const auto calls = driver->calls;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, c.lldCode);
    EXPECT_EQ(calls[0].handle, c.cc == 0 ? nullptr : driver->handle);
    EXPECT_EQ(calls[0].hadXmlIn, c.xmlIn);
    if (c.inType == VT_UI4) {
      EXPECT_EQ(calls[0].in, (std::vector<std::uint8_t>{8, 7, 6, 5}));
    }
    if (c.inType == VT_I8) {
      EXPECT_EQ(calls[0].in.size(), 8u);
    }
    EXPECT_EQ(hr, S_OK);
    if (calls[0].outCapacity == 4) {
      EXPECT_EQ(out.ulVal, 7u);
    }
  }
  // Codes 29 and 30 take byte arrays.
  driver->reset();
  plat::com::Variant bytes, out;
  const BYTE data[3] = {1, 2, 3};
  ASSERT_EQ(plat::com::variantFromBytes(&bytes, data), S_OK);
  EXPECT_EQ(control(*s, PLXHAL_CC_WRITE_TO_LCD, u"", bytes, out), S_OK);
  FakeAnswer six;
  six.out = {1, 2, 3, 4, 5, 6};
  driver->standing[0xE0000024] = six;
  EXPECT_EQ(control(*s, PLXHAL_CC_PASS_THROUGH, u"0x00000001 0x00000000 0x00000010 ", bytes, out), S_OK);
  EXPECT_EQ(out.vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(plat::com::safeArrayElementCount(out.parray), 6u);
  EXPECT_EQ(driver->codes(), (std::vector<DWORD>{0x90000023, 0xE0000024}));
  EXPECT_EQ(driver->calls[0].in, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(control(*s, PLXHAL_CC_PASS_THROUGH, u"1 0 16", bytes, out), PLXHAL_LLD_FAILED);
  EXPECT_EQ(driver->codes().size(), 2u);
}

TEST_F(SessionObject, ArgumentChecksComeBeforeTheDriver) {
  auto s = make();
  ASSERT_EQ(control(*s, PLXHAL_CC_CONNECT), S_OK);
  driver->reset();
  plat::com::Variant in, out;
  BSTR xmlOut = nullptr;
  EXPECT_EQ(s->raw_Control(PLXHAL_CC_RESERVED_01, nullptr, nullptr, &in, &out), E_FAIL);
  EXPECT_EQ(s->raw_Control(PLXHAL_CC_RESERVED_01, nullptr, &xmlOut, nullptr, &out), E_FAIL);
  EXPECT_EQ(s->raw_Control(static_cast<LONG>(0x80000003u), nullptr, &xmlOut, &in, &out), E_NOTIMPL);
  EXPECT_EQ(control(*s, 0x24), S_OK);
  EXPECT_EQ(control(*s, 0xFF), S_OK);
  // A text the client put in pvBufOut is never written over as a number.
  for (LONG cc : {3, 5, 24, 26, 31}) {
    SCOPED_TRACE(cc);
    plat::com::Variant text, dword;
    text.vt = VT_BSTR;
    text.bstrVal = plat::bstrAlloc(u"mine");
    dword.vt = VT_UI4;
    EXPECT_EQ(control(*s, cc, u"/x", dword, text), E_INVALIDARG);
    EXPECT_EQ(plat::bstrView(text.bstrVal), u"mine");
  }
  for (LONG cc : {18, 19, 24, 26, 28, 29, 30}) {
    plat::com::Variant wrong, o;
    wrong.vt = VT_I4;
    o.vt = VT_UI4;
    EXPECT_EQ(control(*s, cc, u"/x", wrong, o), E_FAIL) << cc;
  }
  EXPECT_TRUE(driver->codes().empty());
  plat::com::Variant pid, o;
  pid.vt = VT_I4;
  EXPECT_EQ(control(*s, PLXHAL_CC_SET_PROCESS_ID, u"", pid, o), E_FAIL);
  EXPECT_TRUE(logged(u"PLXHAL_CC_SET_PROCESS_ID Failed: incorrect type for Process Id"));
  EXPECT_EQ(s->GetProcessId(), 0u);
}

TEST_F(SessionObject, DriverFailuresAnswer12Or170WithTheirLogLines) {
  auto s = make();
  EXPECT_EQ(control(*s, PLXHAL_CC_STATUS), E_FAIL);
  EXPECT_TRUE(logged(u"PLXHAL_CC_STATUS: Scanner is not opened"));
  EXPECT_EQ(control(*s, PLXHAL_CC_GET_CURRENT), PLXHAL_LLD_FAILED);
  EXPECT_TRUE(logged(u"PLXHAL_CC_GET_CURRENT Failed: \"" + haltest::ResultRecord(0x8003) + u"\""));
  ASSERT_EQ(control(*s, PLXHAL_CC_CONNECT), S_OK);

  FakeAnswer busy;
  busy.ok = false;
  busy.errorCode = 0x8008;
  FakeAnswer failed;
  failed.ok = false;
  failed.errorCode = 3;
  driver->queued[0xC000000D] = {busy, failed};
  EXPECT_EQ(control(*s, PLXHAL_CC_SET_CURRENT, u"<S/>"), ERROR_BUSY);
  EXPECT_EQ(control(*s, PLXHAL_CC_SET_CURRENT, u"<S/>"), PLXHAL_LLD_FAILED);
  EXPECT_TRUE(logged(u"PLXHAL_CC_SET_CURRENT Failed: \"" + haltest::ResultRecord(3) + u"\""));

  driver->queued[0xA0000011] = {failed};
  EXPECT_EQ(control(*s, PLXHAL_CC_GET_FIRMWARE_VERSION), PLXHAL_LLD_FAILED);
  EXPECT_TRUE(logged(u"PLXHAL_CC_GET_FIRMWARE_VERSION Failed: \"" + haltest::ResultRecord(3) + u"\""));

  // The sensor poll hands the record back; the control code writes no line.
  failed.noRecord = false;
  driver->queued[0xC800000A] = {failed};
  plat::com::Variant in, out;
  out.vt = VT_I4;
  std::u16string answer;
  EXPECT_EQ(control(*s, PLXHAL_CC_POLL_SENSOR, u"/x", in, out, &answer), PLXHAL_LLD_FAILED);
  EXPECT_EQ(answer, haltest::ResultRecord(3));
  sink.sink->clear();
  driver->queued[0xD0000016] = {failed};
  plat::com::Variant one;
  one.vt = VT_UI4;
  EXPECT_EQ(control(*s, PLXHAL_CC_CONTROL, u"/x", one, out), PLXHAL_LLD_FAILED);
  for (const auto& m : sink.sink->messages()) EXPECT_EQ(m.find(u"Failed"), std::u16string::npos);
  FakeAnswer none;
  none.ok = false;
  none.noRecord = true;
  driver->queued[0x80000010] = {none};
  EXPECT_EQ(control(*s, PLXHAL_CC_CANCEL_OPERATION), PLXHAL_LLD_FAILED);
  EXPECT_TRUE(logged(u"PLXHAL_CC_CANCEL_OPERATION Failed: \"NULL\""));

  // Lock: busy gives 170; a connect refused as busy gives 170 too.
  driver->queued[0x90000001] = {busy};
  LONG status = 1;
  EXPECT_EQ(s->raw_LockScanner(42, &status, 0), ERROR_BUSY);
  EXPECT_EQ(status, 0);
  auto other = make();
  driver->queued[0x48000004] = {busy};
  EXPECT_EQ(control(*other, PLXHAL_CC_CONNECT), ERROR_BUSY);
  EXPECT_TRUE(logged(std::u16string(u"Failed connecting to scanner: ") + kPath));
}

TEST_F(SessionObject, NamedBuffersAreOpenedOnlyWhenTheClientMadeThem) {
  auto s = make();
  VirtualBuffer mine;
  ASSERT_EQ(mine.allocate(4096, u"Meta"), S_OK);
  const std::u16string request =
      u"<Parameters><MMFName>" + mine.name() + u"</MMFName><ReqSize>4096</ReqSize></Parameters>";
  EXPECT_EQ(control(*s, PLXHAL_CC_ALLOCATEVBUFF, request), S_OK);
  EXPECT_EQ(control(*s, PLXHAL_CC_ALLOCATEVBUFF, request), HRESULT_FROM_WIN32(80));
  EXPECT_TRUE(logged(u"PLXHAL_CC_ALLOCATEVBUFF VBuffer already exists: \"" + mine.name() + u"\""));

  // A buffer another process made is refused, whatever its name says; one this client
  // made is opened whatever its name; one that does not exist is reported missing.
  char claimsThisProcess[64];
  std::snprintf(claimsThisProcess, sizeof claimsThisProcess, "Global\\Meta_%08X_00000001_00000002",
                plat::currentProcessId());
  const std::u16string othersNames[] = {plat::toUtf16(claimsThisProcess), u"Global\\SomeoneElses"};
  auto made = plat::Event::create(true, false, u"Global\\OtherClientMadeItsBuffers");
  auto done = plat::Event::create(true, false, u"Global\\OtherClientMayGo");
  testsupport::ForkedChild otherClient([&] {
    plat::FileMapping a = plat::FileMapping::create(4096, othersNames[0]);
    plat::FileMapping b = plat::FileMapping::create(4096, othersNames[1]);
    auto madeThere = plat::Event::open(u"Global\\OtherClientMadeItsBuffers");
    auto doneThere = plat::Event::open(u"Global\\OtherClientMayGo");
    if (!a || !b || !madeThere || !doneThere) return 1;
    madeThere.set();
    return plat::wait(doneThere, 30000).status == plat::WaitStatus::Signalled ? 0 : 2;
  });
  ASSERT_EQ(plat::wait(made, 30000).status, plat::WaitStatus::Signalled);
  for (const std::u16string& name : othersNames) {
    EXPECT_EQ(control(*s, PLXHAL_CC_ALLOCATEVBUFF,
                      u"<Parameters><MMFName>" + name + u"</MMFName><ReqSize>1</ReqSize></Parameters>"),
              E_ACCESSDENIED)
        << plat::toUtf8(name);
  }
  done.set();
  EXPECT_EQ(otherClient.wait(30000), 0);
  plat::FileMapping ownOddName = plat::FileMapping::create(4096, u"Global\\NamedAsItPleases");
  ASSERT_TRUE(ownOddName);
  EXPECT_EQ(control(*s, PLXHAL_CC_ALLOCATEVBUFF,
                    u"<Parameters><MMFName>Global\\NamedAsItPleases</MMFName><ReqSize>1</ReqSize></Parameters>"),
            S_OK);
  char missing[64];
  std::snprintf(missing, sizeof missing, "Global\\Meta_%08X_FFFFFFFF_00000002", plat::currentProcessId());
  EXPECT_EQ(control(*s, PLXHAL_CC_ALLOCATEVBUFF,
                    u"<Parameters><MMFName>" + plat::toUtf16(missing) + u"</MMFName><ReqSize>1</ReqSize></Parameters>"),
            HRESULT_FROM_WIN32(2));
  EXPECT_EQ(control(*s, PLXHAL_CC_ALLOCATEVBUFF, u"<Parameters><MMFName>x</MMFName></Parameters>"), E_INVALIDARG);
  EXPECT_TRUE(
      logged(u"PLXHAL_CC_ALLOCATEVBUFF Unable to parse XMLIn: \"<Parameters><MMFName>x</MMFName></Parameters>\""));

  std::u16string upper = mine.name();
  upper[7] = u'm';
  EXPECT_EQ(control(*s, PLXHAL_CC_RELEASEVBUFF, u"<Parameters><MMFName>" + upper + u"</MMFName></Parameters>"),
            HRESULT_FROM_WIN32(2));
  EXPECT_EQ(control(*s, PLXHAL_CC_RELEASEVBUFF, u"<Parameters><MMFName>" + mine.name() + u"</MMFName></Parameters>"),
            S_OK);
  EXPECT_EQ(control(*s, PLXHAL_CC_ALLOCATEVBUFF, request), S_OK);
  sink.sink->clear();
  s.reset();
  EXPECT_TRUE(logged(u"Closing orphaned MMFile: " + mine.name()));
}

TEST_F(SessionObject, RasterBlocksAreAllocatedForTheClientAndABlockSizeOfZeroIsRefused) {
  auto s = make();
  plat::com::Variant in, out;
  std::u16string answer;
  EXPECT_EQ(control(*s, PLXHAL_CC_ALLOCATE_RBLOCKS,
                    u"<Allocate><MemSize>1048576</MemSize><BlockSize>65536</BlockSize></Allocate>", in, out, &answer),
            S_OK);
  ASSERT_EQ(answer.rfind(u"<Buffer><Name>Global\\RasterBlocks_", 0), 0u);
  auto buffer = std::make_shared<VirtualBuffer>();
  const std::u16string name = answer.substr(14, answer.size() - 14 - 16);
  ASSERT_EQ(buffer->open(name), S_OK);
  RasterBlockSet blocks;
  ASSERT_EQ(blocks.attach(buffer), S_OK);
  EXPECT_EQ(blocks.blockCount(), 16u);
  for (const char16_t* bad : {u"<Allocate><MemSize>1048576</MemSize><BlockSize>0</BlockSize></Allocate>",
                              u"<Allocate><MemSize>1048576</MemSize><BlockSize>-5</BlockSize></Allocate>"})
    EXPECT_EQ(control(*s, PLXHAL_CC_ALLOCATE_RBLOCKS, bad, in, out, &answer), E_INVALIDARG);
  answer = u"untouched";
  EXPECT_EQ(
      control(*s, PLXHAL_CC_ALLOCATE_RBLOCKS, u"<Allocate><MemSize>1048576</MemSize></Allocate>", in, out, &answer),
      S_OK);
  EXPECT_EQ(answer, u"");
}

struct SizeCase {
  const char16_t* words;  // the pass-through's three words
  HRESULT expected;
  std::size_t capacity;  // the output room the driver is given (when it is called)
};

TEST_F(SessionObject, SizesTheClientAsksTheServiceToAllocateAreCapped) {
  auto s = make();
  ASSERT_EQ(control(*s, PLXHAL_CC_CONNECT), S_OK);
  plat::com::Variant bytes;
  const BYTE data[1] = {9};
  ASSERT_EQ(plat::com::variantFromBytes(&bytes, data), S_OK);
  driver->standing[0xE0000024] = FakeAnswer{};
  const SizeCase cases[] = {
      {u"0x00000001 0x00000000 0x01000000 ", S_OK, 0x1000000},
      {u"0x00000001 0x00000000 0x01000001 ", E_INVALIDARG, 0},
      {u"0x00000001 0x00000000 0xFFFFFFFF ", E_INVALIDARG, 0},
      {u"0x00000002 0x00000000 0xFFFFFFFF ", S_OK, 0},  // no output asked for: nothing allocated
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(plat::toUtf8(c.words));
    driver->reset();
    driver->standing[0xE0000024] = FakeAnswer{};
    sink.sink->clear();
    plat::com::Variant out;
    out.vt = VT_UI4;
    EXPECT_EQ(control(*s, PLXHAL_CC_PASS_THROUGH, c.words, bytes, out), c.expected);
    const auto calls = driver->callsOf(0xE0000024);
    if (c.expected == S_OK) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].outCapacity, c.capacity);
    } else {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(out.vt, VT_UI4);  // left as it came
      EXPECT_TRUE(logged(u"PLXHAL_CC_PASS_THROUGH Failed: output size 0x" + std::u16string(c.words).substr(24, 8) +
                         u" beyond the limit of 0x01000000 bytes"));
    }
  }
  // Raster blocks: the memory the service would make is capped at 1 GiB.
  plat::com::Variant in, out;
  std::u16string answer = u"untouched";
  EXPECT_EQ(
      control(*s, PLXHAL_CC_ALLOCATE_RBLOCKS,
              u"<Allocate><MemSize>1073741825</MemSize><BlockSize>65536</BlockSize></Allocate>", in, out, &answer),
      E_INVALIDARG);
  EXPECT_EQ(answer, u"");
  EXPECT_TRUE(logged(u"PLXHAL_CC_ALLOCATE_RBLOCKS refused MemSize 1073741825 beyond the limit of 1073741824 bytes"));
  // Nor can a tiny block size multiply it through the blocks' records.
  answer = u"untouched";
  EXPECT_EQ(control(*s, PLXHAL_CC_ALLOCATE_RBLOCKS,
                    u"<Allocate><MemSize>1073741824</MemSize><BlockSize>1</BlockSize></Allocate>", in, out, &answer),
            E_INVALIDARG);
  EXPECT_EQ(answer, u"");
  EXPECT_TRUE(
      logged(u"PLXHAL_CC_ALLOCATE_RBLOCKS refused 1073741824 blocks of 1 bytes: with their records beyond the limit"));
}

std::u16string Meta(int page, const char16_t* side, int lines, int offset, int bpl, const char16_t* extra = u"") {
  auto n = [](int v) { return plat::toUtf16(std::to_string(v)); };
  return u"<Result><Format><Compression>None</Compression><Pixels>RGB</Pixels><Interleave>Pixel</Interleave>"
         u"<LineOrder>TopDown</LineOrder><PixelOrder>LeftRight</PixelOrder><PixelGender>BlackIsZero</PixelGender>"
         u"<BitOrder>MSBFirst</BitOrder><BytesPerLine>" +
         n(bpl) +
         u"</BytesPerLine><BitsPerPixel>24</BitsPerPixel>"
         u"</Format><Address><Side>" +
         side + u"</Side><Page>" + n(page) + u"</Page><LineOffset>" + n(offset) + u"</LineOffset><NumberOfLines>" +
         n(lines) + u"</NumberOfLines>" + extra +
         u"</Address>"
         u"<Resolutions><X>300</X><Y>300</Y></Resolutions></Result>";
}

TEST_F(SessionObject, ReadFillsRasterBlocksUpToTheBoundaryAndWritesTheMetadataBuffer) {
  auto s = make();
  ASSERT_EQ(control(*s, PLXHAL_CC_CONNECT), S_OK);
  LONG status = 0;
  EXPECT_EQ(s->raw_Read(nullptr, nullptr, 3), PLXHAL_E_LOCK_REQUIRED);
  ASSERT_EQ(s->raw_LockScanner(static_cast<LONG>(plat::currentProcessId()), &status, 0), S_OK);
  EXPECT_EQ(s->raw_Read(nullptr, nullptr, 7), PLXHAL_E_SESSION_LEVEL);
  EXPECT_TRUE(logged(u"raw_Read Unknown session level 0x00000007"));

  RasterBlockSet blocks;
  ASSERT_EQ(blocks.allocate(1000, 3), S_OK);
  VirtualBuffer meta;
  ASSERT_EQ(meta.allocate(0x10000, u"Meta"), S_OK);
  auto data = [](int n, std::uint8_t v) { return std::vector<std::uint8_t>(static_cast<std::size_t>(n), v); };
  // Block 0: front lines 0-3, then 4-7 (boundary 1); block 1: front ends (2); block 2: back, page ends (3).
  driver->chunks = {
      {true, data(400, 1), Meta(1, u"Front", 4, 0, 100), 1},
      {true, data(400, 2), Meta(1, u"Front", 4, 4, 100), 1},
      {true, data(300, 3), Meta(1, u"Front", 3, 8, 100), 2},
      {true, data(500, 4), Meta(1, u"Back", 5, 0, 100, u"<ImageFromTheStream>0</ImageFromTheStream>"), 3},
  };
  FakeAnswer bgSize;
  bgSize.sizeOut = 8;
  FakeAnswer bg;
  bg.out = {9, 9, 9, 9, 8, 8, 8, 8};
  driver->queued[0xA000001D] = {bgSize, bg};

  CComBSTR rasterName(blocks.buffer()->name()), metaName(meta.name());
  // Block 0 alone: the first chunk's Side is Front, so the block closes after it.
  ASSERT_EQ(s->raw_Read(rasterName.m_str, metaName.m_str, 3), S_OK);
  std::vector<int> used;
  for (DWORD i = 0; i < 3; ++i) used.push_back(static_cast<int>(blocks.snapshot(i)->usedBytes));
  EXPECT_EQ(used, (std::vector<int>{400, 400, 300}));
  EXPECT_EQ(blocks.snapshot(0)->descriptor.get(DescriptorField::LineOffset), 0);
  EXPECT_EQ(blocks.snapshot(1)->descriptor.get(DescriptorField::LineOffset), 4);
  EXPECT_EQ(blocks.snapshot(2)->descriptor.get(DescriptorField::Boundary), 2);
  EXPECT_EQ(blocks.snapshot(0)->descriptor.get(DescriptorField::XResolution), 300);
  EXPECT_EQ(driver->readCapacities, (std::vector<std::size_t>{1000, 1000, 1000}));

  // The metadata buffer: header, the "Operation" document in UTF-16, the background data.
  void* p = nullptr;
  ASSERT_EQ(meta.map(0, 40, &p), S_OK);
  ULONGLONG header[5];
  std::memcpy(header, p, sizeof header);
  meta.unmap(p);
  EXPECT_EQ(header[0], 40u);
  EXPECT_EQ(header[2], 40u + header[1]);
  EXPECT_EQ(header[3], 8u);
  EXPECT_EQ(header[4], 2u);
  ASSERT_EQ(meta.map(0, header[2] + header[3], &p), S_OK);
  const auto* bytes = static_cast<const BYTE*>(p);
  std::u16string text;
  for (ULONGLONG i = 0; i + 2 < header[1]; i += 2)
    text.push_back(static_cast<char16_t>(bytes[40 + i] | (bytes[41 + i] << 8)));
  EXPECT_EQ(bytes[header[2] - 2] | bytes[header[2] - 1], 0);
  EXPECT_EQ(std::vector<BYTE>(bytes + header[2], bytes + header[2] + 8), bg.out);
  meta.unmap(p);
  EXPECT_EQ(text.rfind(u"<Operation><Result>", 0), 0u);
  std::size_t records = 0;
  for (std::size_t at = 0; (at = text.find(u"<Result>", at)) != std::u16string::npos; ++at) ++records;
  EXPECT_EQ(records, 3u);

  // The scan is in progress: another session object's connect is busy until unlock.
  auto other = make();
  EXPECT_EQ(control(*other, PLXHAL_CC_CONNECT), ERROR_BUSY);
  ASSERT_EQ(s->raw_UnlockScanner(&status), S_OK);
  EXPECT_EQ(control(*other, PLXHAL_CC_CONNECT), S_OK);
}

// The calls of one job share the client's metadata buffer: the service holds it from
// one read to the next, and lets it go when the job ends.
TEST_F(SessionObject, TheMetadataBufferIsHeldFromOneReadToTheNextUntilTheJobEnds) {
  auto s = make();
  ASSERT_EQ(control(*s, PLXHAL_CC_CONNECT), S_OK);
  LONG status = 0;
  ASSERT_EQ(s->raw_LockScanner(static_cast<LONG>(plat::currentProcessId()), &status, 0), S_OK);
  RasterBlockSet blocks;
  ASSERT_EQ(blocks.allocate(1000, 1), S_OK);
  auto meta = std::make_unique<VirtualBuffer>();
  ASSERT_EQ(meta->allocate(0x10000, u"Meta"), S_OK);
  const std::u16string name(meta->name());
  const char16_t* noBackground = u"<ImageFromTheStream>0</ImageFromTheStream>";
  driver->chunks = {
      {true, std::vector<std::uint8_t>(400, 1), Meta(1, u"Front", 4, 0, 100, noBackground), 3},
      {true, std::vector<std::uint8_t>(400, 2), Meta(2, u"Front", 4, 0, 100, noBackground), 6},
  };
  CComBSTR rasterName(blocks.buffer()->name()), metaName(std::u16string_view{name});
  ASSERT_EQ(s->raw_Read(rasterName.m_str, metaName.m_str, 3), S_OK);
  // The client lets its own view go in the middle of the job: the buffer lives on.
  meta.reset();
  EXPECT_TRUE(static_cast<bool>(plat::FileMapping::open(name))) << "the buffer was let go before the job ended";
  ASSERT_EQ(s->raw_Read(rasterName.m_str, metaName.m_str, 3), S_OK);
  EXPECT_EQ(blocks.snapshot(0)->descriptor.get(DescriptorField::Boundary), 6);
  EXPECT_FALSE(static_cast<bool>(plat::FileMapping::open(name))) << "the buffer is still held after the job ended";
  ASSERT_EQ(s->raw_UnlockScanner(&status), S_OK);
}

TEST_F(SessionObject, ADriverFailureCommitsTheBlockWithItsErrorAndRecord) {
  auto s = make();
  ASSERT_EQ(control(*s, PLXHAL_CC_CONNECT), S_OK);
  LONG status = 0;
  ASSERT_EQ(s->raw_LockScanner(1, &status, 0), S_OK);
  RasterBlockSet blocks;
  ASSERT_EQ(blocks.allocate(1000, 2), S_OK);
  driver->chunks = {{true, std::vector<std::uint8_t>(100, 1), Meta(1, u"Front", 1, 1, 100), 1},
                    {false, {}, haltest::ResultRecord(2, u"jam"), 6}};
  CComBSTR rasterName(blocks.buffer()->name()), none(u"None");
  EXPECT_EQ(s->raw_Read(rasterName.m_str, none.m_str, 3), E_FAIL);
  EXPECT_EQ(blocks.snapshot(1)->descriptor.get(DescriptorField::ErrorCode), 2);
  EXPECT_EQ(blocks.snapshot(1)->descriptor.get(DescriptorField::Boundary), 6);
  EXPECT_TRUE(logged(u"raw_Read failed to read from the LLD: Error=0x00000002 Description=jam"));
}

struct OversizeCase {
  const char* name;
  std::vector<FakeChunk> chunks;
  std::vector<std::size_t> capacities;  // the room each Read was given
  ULONGLONG used;                       // the block's used bytes afterwards
  LONG lines;                           // its lines afterwards
};

// A driver that reports more bytes than the room it was given is not believed: the
// chunk is dropped, the block keeps what came before it, and the call fails.
TEST_F(SessionObject, AChunkLargerThanTheBlocksFreeSpaceFailsTheCall) {
  const std::vector<std::uint8_t> bytes(100, 1);
  const std::u16string both = Meta(1, u"Both", 2, 0, 10, u"<ImageFromTheStream>0</ImageFromTheStream>");
  const OversizeCase cases[] = {
      {"the first chunk reports more than the block",
       {{true, bytes, Meta(1, u"Front", 1, 1, 100), 1, 1001}},
       {1000},
       0,
       0},
      // Both sides share the block: the second chunk has what the first left (900 bytes).
      {"a later chunk reports more than the free space, less than the block",
       {{true, bytes, both, 1}, {true, bytes, both, 1, 901}},
       {1000, 900},
       100,
       2},
  };
  auto s = make();
  ASSERT_EQ(control(*s, PLXHAL_CC_CONNECT), S_OK);
  LONG status = 0;
  ASSERT_EQ(s->raw_LockScanner(1, &status, 0), S_OK);
  for (const OversizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    driver->reset();
    sink.sink->clear();
    RasterBlockSet blocks;
    ASSERT_EQ(blocks.allocate(1000, 2), S_OK);
    driver->chunks = {c.chunks.begin(), c.chunks.end()};
    CComBSTR rasterName(blocks.buffer()->name()), none(u"None");
    EXPECT_EQ(s->raw_Read(rasterName.m_str, none.m_str, 3), E_FAIL);
    EXPECT_TRUE(
        logged(u"raw_Read failed to read from the LLD: Error=0x00008005 Description=chunk larger than the "
               u"block's free space"));
    EXPECT_EQ(driver->readCapacities, c.capacities);
    EXPECT_EQ(blocks.snapshot(0)->usedBytes, c.used);
    EXPECT_EQ(blocks.snapshot(0)->descriptor.get(DescriptorField::NumberOfLines), c.lines);
  }
}

struct BothSidesCase {
  const char* name;
  InterleavedSides sides;
  std::vector<std::size_t> capacities;  // the room each Read was given
  std::vector<ULONGLONG> used;          // each block's used bytes afterwards
  LONG linesPerSide;                    // what the blocks' descriptors say
  LONG sideOrder;
};

// The records the driver writes for chunks of both sides (an engine that interleaves them)
// go into the blocks: a block takes another chunk only while it has room for a group of
// each side (2 x LinesPerSide x BytesPerLine), and the last chunk's record ends the image.
TEST_F(SessionObject, RecordsOfBothSidesFromTheDriverFillTheBlocksByGroupsOfEachSide) {
  // A page of 12 lines a side, 30 bytes a line, in three chunks of 4 lines of each side
  // (240 bytes); blocks of 600 bytes.
  constexpr DWORD kLine = 30;
  constexpr DWORD kChunkLines = 8;
  const BothSidesCase cases[] = {
      // 4 lines a side: after one chunk 360 bytes hold a group of each side, after two
      // 120 bytes do not.
      {"four lines a side in a group", {true, 4}, {600, 360, 600}, {480, 240, 0}, 4, 1},
      // No side order: the template's 16 lines a side, 960 bytes, never fit.
      {"no side order information", {false, 4}, {600, 600, 600}, {240, 240, 240}, 16, 0},
  };
  auto s = make();
  ASSERT_EQ(control(*s, PLXHAL_CC_CONNECT), S_OK);
  LONG status = 0;
  ASSERT_EQ(s->raw_LockScanner(1, &status, 0), S_OK);
  for (const BothSidesCase& c : cases) {
    SCOPED_TRACE(c.name);
    driver->reset();
    lldtest::InterleavedRecordMaker maker(false);
    const WindowDescription window = lldtest::InterleavedWindow(kLine, 3 * kChunkLines);
    ScanJobState scan;
    scan.pageNumber = 2;
    for (DWORD chunk = 1; chunk <= 3; ++chunk) {
      scan.frontLines = chunk * kChunkLines;
      scan.frontBytes = scan.frontLines * kLine;
      const std::u16string record = maker.Make(window, scan, kChunkLines, kChunkLines * kLine, chunk == 3, c.sides);
      ASSERT_FALSE(record.empty()) << "the driver made no record of chunk " << chunk;
      driver->chunks.push_back({true, std::vector<std::uint8_t>(kChunkLines * kLine, static_cast<std::uint8_t>(chunk)),
                                record, chunk == 3 ? 3u : 1u});
    }
    RasterBlockSet blocks;
    ASSERT_EQ(blocks.allocate(600, 3), S_OK);
    CComBSTR rasterName(blocks.buffer()->name()), none(u"None");
    ASSERT_EQ(s->raw_Read(rasterName.m_str, none.m_str, 3), S_OK);
    EXPECT_EQ(driver->readCapacities, c.capacities);
    std::vector<ULONGLONG> used;
    for (std::size_t b = 0; b < 3; ++b) used.push_back(blocks.snapshot(b)->usedBytes);
    EXPECT_EQ(used, c.used);
    const BlockDescriptor first = blocks.snapshot(0)->descriptor;
    EXPECT_EQ(first.get(DescriptorField::Side), 2);
    EXPECT_EQ(first.get(DescriptorField::LinesPerSide), c.linesPerSide);
    EXPECT_EQ(first.get(DescriptorField::SideOrder), c.sideOrder);
    EXPECT_EQ(first.get(DescriptorField::BytesPerLine), static_cast<LONG>(kLine));
    EXPECT_EQ(first.get(DescriptorField::LineOffset), 0);
    EXPECT_EQ(first.get(DescriptorField::NumberOfLines), static_cast<LONG>(c.used[0] / kLine));
    // The last chunk's block: the image of 12 lines a side has ended with it.
    const BlockDescriptor last = blocks.snapshot(c.used[2] ? 2 : 1)->descriptor;
    EXPECT_EQ(last.get(DescriptorField::Length), 12);
    EXPECT_EQ(last.get(DescriptorField::LineOffset), static_cast<LONG>(2 * kChunkLines));
    EXPECT_EQ(last.get(DescriptorField::Boundary), 3);
  }
}

struct MetaHeaderCase {
  const char* name;
  std::vector<BYTE> background;  // empty: the chunk brings none
};

// The metadata buffer's header against what lies in the buffer: the text right after
// the 40 header bytes, its length with the two-byte terminator, the background data
// right after the terminator, and nothing written beyond it.
TEST_F(SessionObject, TheMetadataHeaderLocatesTheTextItsTerminatorAndTheBackgroundData) {
  const MetaHeaderCase cases[] = {
      {"eight bytes of background", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"an odd length of background", {9, 8, 7}},
      {"no background", {}},
  };
  constexpr BYTE kUntouched = 0xEE;
  auto s = make();
  ASSERT_EQ(control(*s, PLXHAL_CC_CONNECT), S_OK);
  LONG status = 0;
  ASSERT_EQ(s->raw_LockScanner(1, &status, 0), S_OK);
  for (const MetaHeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    driver->reset();
    RasterBlockSet blocks;
    ASSERT_EQ(blocks.allocate(1000, 1), S_OK);
    VirtualBuffer meta;
    ASSERT_EQ(meta.allocate(0x1000, u"Meta"), S_OK);
    void* p = nullptr;
    ASSERT_EQ(meta.map(0, 0x1000, &p), S_OK);
    std::memset(p, kUntouched, 0x1000);
    meta.unmap(p);
    const std::u16string extra = c.background.empty() ? u"<ImageFromTheStream>0</ImageFromTheStream>" : u"";
    driver->chunks = {{true, std::vector<std::uint8_t>(100, 1), Meta(1, u"Front", 1, 0, 100, extra.c_str()), 3}};
    FakeAnswer size, data;
    size.sizeOut = c.background.size();
    data.out = c.background;
    driver->queued[0xA000001D] = {size, data};
    CComBSTR rasterName(blocks.buffer()->name()), metaName(meta.name());
    ASSERT_EQ(s->raw_Read(rasterName.m_str, metaName.m_str, 3), S_OK);

    ASSERT_EQ(meta.map(0, 0x1000, &p), S_OK);
    const auto* bytes = static_cast<const BYTE*>(p);
    MetaBufferHeader header;
    std::memcpy(&header, bytes, sizeof header);
    // The text as it lies from byte 40 up to its first UTF-16 zero.
    std::u16string text;
    std::size_t at = 40;
    for (; at + 1 < 0x1000 && (bytes[at] | bytes[at + 1]) != 0; at += 2)
      text.push_back(static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8));
    EXPECT_EQ(header.TextOffset, 40u);
    EXPECT_EQ(header.TextLength, 2 * text.size() + 2);
    EXPECT_EQ(header.DataOffset, at + 2);
    EXPECT_EQ(header.DataLength, c.background.size());
    EXPECT_EQ(header.DataKind, 2u);
    EXPECT_EQ(text.rfind(u"<Operation><Result>", 0), 0u);
    EXPECT_TRUE(text.ends_with(u"</Result></Operation>")) << plat::toUtf8(text);
    const std::size_t end = at + 2 + c.background.size();
    ASSERT_LT(end, 0x1000u);
    EXPECT_EQ(std::vector<BYTE>(bytes + at + 2, bytes + end), c.background);
    EXPECT_EQ(bytes[end], kUntouched) << "written beyond the background data";
    meta.unmap(p);
  }
}

// A session object whose object lock a test can probe from another thread.
class ProbedScanner : public CPLXHALScanner {
 public:
  using CPLXHALScanner::CPLXHALScanner;
  bool ObjectLockFree() {
    if (!m_csObject.tryEnter()) return false;
    m_csObject.leave();
    return true;
  }
};

// The driver takes one call per handle at a time (a second gets 0x8008): a session event
// that comes while a chunk is read waits for it, and both the page and the event work.
TEST_F(SessionObject, ASessionEventDuringAReadReachesTheDriverBetweenChunks) {
  auto s = std::make_shared<ProbedScanner>(nullptr, kPath, u"FL5180V.dll", u"PLXFWUpd.exe", false);
  ASSERT_EQ(control(*s, PLXHAL_CC_CONNECT), S_OK);
  LONG status = 0;
  ASSERT_EQ(s->raw_LockScanner(1, &status, 0), S_OK);
  driver->reset();
  driver->exclusiveHandles = true;
  RasterBlockSet blocks;
  ASSERT_EQ(blocks.allocate(1000, 2), S_OK);
  const char16_t* noBackground = u"<ImageFromTheStream>0</ImageFromTheStream>";
  driver->chunks = {{true, std::vector<std::uint8_t>(100, 1), Meta(1, u"Front", 1, 0, 100, noBackground), 2},
                    {true, std::vector<std::uint8_t>(100, 2), Meta(1, u"Back", 1, 0, 100, noBackground), 3}};
  constexpr HRESULT kPending = static_cast<HRESULT>(0x8000000Au);  // no answer yet
  auto eventResult = std::make_shared<std::atomic<HRESULT>>(kPending);
  std::thread event;
  bool lockFreeDuringChunk = true;
  driver->onRead = [&] {
    if (event.joinable()) return;
    std::thread probe([&] { lockFreeDuringChunk = s->ObjectLockFree(); });
    probe.join();
    event = std::thread([s, eventResult] { eventResult->store(s->SessionStateChanged(7)); });
  };
  CComBSTR rasterName(blocks.buffer()->name()), none(u"None");
  EXPECT_EQ(s->raw_Read(rasterName.m_str, none.m_str, 3), S_OK);
  ASSERT_TRUE(event.joinable());
  const bool ended = haltestEventually([&] { return eventResult->load() != kPending; });
  if (!ended) {
    event.detach();  // it holds what it uses
    FAIL() << "the session event never returned";
  }
  event.join();
  EXPECT_FALSE(lockFreeDuringChunk) << "another thread could call the driver while a chunk was read";
  EXPECT_EQ(eventResult->load(), S_OK);
  const auto codes = driver->codes();
  const auto firstRead = std::find(codes.begin(), codes.end(), 0xFFFFFFFFu);
  EXPECT_NE(std::find(firstRead, codes.end(), 0x90000018u), codes.end());
  EXPECT_EQ(blocks.snapshot(1)->descriptor.get(DescriptorField::Boundary), 3);
}

TEST_F(SessionObject, ClientObjectsPassSessionEventsToTheDriverOnlyWithAHandle) {
  auto s = make();
  EXPECT_EQ(s->SessionStateChanged(0x8004), S_OK);
  EXPECT_TRUE(driver->codes().empty());
  ASSERT_EQ(control(*s, PLXHAL_CC_CONNECT), S_OK);
  driver->reset();
  EXPECT_EQ(s->SessionStateChanged(0x8004), S_OK);
  ASSERT_EQ(driver->callsOf(0x90000018).size(), 1u);
  EXPECT_EQ(driver->callsOf(0x90000018)[0].in, (std::vector<std::uint8_t>{4, 0x80, 0, 0}));
  FakeAnswer failed;
  failed.ok = false;
  failed.errorCode = 0x8002;
  driver->queued[0x90000018] = {failed};
  EXPECT_EQ(s->SessionStateChanged(7), PLXHAL_LLD_FAILED);
  EXPECT_TRUE(logged(u"ccSessionStateChanged Failed: \"" + haltest::ResultRecord(0x8002) + u"\""));
  // Destroying a locked, connected object unlocks and closes.
  LONG status = 0;
  ASSERT_EQ(s->raw_LockScanner(5, &status, 0), S_OK);
  driver->reset();
  s.reset();
  EXPECT_EQ(driver->codes(), (std::vector<DWORD>{0x80000002, 0x80000005}));
}

struct SecondConnectCase {
  const char* name;
  int refusal;  // the second open's Result code; 0: it opens
  HRESULT expected;
};

// A connected, locked object connected again gives its first handle back (unlocked,
// then closed) before it opens another, whatever the new open gives: nothing stays
// locked behind the object's back, and later calls reach only the handle it holds.
TEST_F(SessionObject, ASecondConnectReleasesTheFirstHandleWhateverTheNewOpenGives) {
  const SecondConnectCase cases[] = {
      {"the new open works", 0, S_OK},
      {"the scanner is in use", 0x8008, ERROR_BUSY},
      {"the scanner cannot be reached", 0x8000, E_FAIL},
  };
  void* const first = reinterpret_cast<void*>(0x1111);
  void* const second = reinterpret_cast<void*>(0x2222);
  for (const SecondConnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    driver->reset();
    auto s = make();
    driver->handle = first;
    ASSERT_EQ(control(*s, PLXHAL_CC_CONNECT), S_OK);
    LONG status = 0;
    ASSERT_EQ(s->raw_LockScanner(7, &status, 0), S_OK);
    driver->reset();
    driver->handle = second;
    if (c.refusal != 0) {
      FakeAnswer refused;
      refused.ok = false;
      refused.errorCode = c.refusal;
      driver->queued[0x48000004] = {refused};
    }
    EXPECT_EQ(control(*s, PLXHAL_CC_CONNECT), c.expected);
    const auto calls = driver->calls;
    ASSERT_EQ(driver->codes(), (std::vector<DWORD>{0x80000002, 0x80000005, 0x48000004}));
    EXPECT_EQ(calls[0].handle, first);
    EXPECT_EQ(calls[1].handle, first);

    // The lock went with the first handle: an unlock has nothing to give back.
    driver->reset();
    EXPECT_EQ(s->raw_UnlockScanner(&status), S_OK);
    EXPECT_TRUE(driver->codes().empty());
    plat::com::Variant in, out;
    out.vt = VT_UI4;
    EXPECT_EQ(control(*s, PLXHAL_CC_STATUS, u"", in, out), c.refusal == 0 ? S_OK : E_FAIL);
    s.reset();
    const auto closes = driver->callsOf(0x80000005);
    if (c.refusal == 0) {
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_EQ(closes[0].handle, second);
      EXPECT_EQ(driver->callsOf(0x88000008).at(0).handle, second);
    } else {
      EXPECT_TRUE(closes.empty());
      EXPECT_TRUE(driver->callsOf(0x88000008).empty());
    }
  }
}

struct LetGoCase {
  const char* name;
  std::function<void(std::unique_ptr<CPLXHALScanner>&)> letGo;
};

// The driver dispatches the calling thread's messages while it waits on the device, as
// the real one does; the scanner's reservation goes back only at the end of an unlock or
// a close, and its cross-driver mutex belongs to the thread that locked. Another
// client's lock, queued while the holder lets go, must come after the reservation is
// back, not inside the half-done unlock, where it could never get it.
TEST_F(SessionObject, AnotherClientsLockComesAfterTheUnlockNotInsideIt) {
  const LetGoCase cases[] = {
      {"unlock",
       [](std::unique_ptr<CPLXHALScanner>& s) {
         LONG status = 0;
         EXPECT_EQ(s->raw_UnlockScanner(&status), S_OK);
       }},
      {"disconnect", [](std::unique_ptr<CPLXHALScanner>& s) { EXPECT_EQ(control(*s, PLXHAL_CC_DISCONNECT), S_OK); }},
      {"the object is swept", [](std::unique_ptr<CPLXHALScanner>& s) { s.reset(); }},
  };
  void* const holderHandle = reinterpret_cast<void*>(0x1111);
  void* const nextHandle = reinterpret_cast<void*>(0x2222);
  for (const LetGoCase& c : cases) {
    SCOPED_TRACE(c.name);
    driver->reset();
    std::atomic<const void*> reservedBy{nullptr};
    // The driver's cross-driver mutex belongs to the thread that took it at the lock.
    std::mutex threadsLock;
    std::map<const void*, std::pair<DWORD, DWORD>> lockAndUnlockThread;
    driver->onControl = [&](const haltest::FakeCall& call) {
      if (call.code == 0x90000001 || call.code == 0x80000002) {
        std::lock_guard g(threadsLock);
        auto& threads = lockAndUnlockThread[call.handle];
        (call.code == 0x90000001 ? threads.first : threads.second) = plat::currentThreadId();
      }
      if (call.code == 0x90000001) {
        const void* none = nullptr;
        return !reservedBy.compare_exchange_strong(none, call.handle) && none != call.handle;
      }
      if (call.code == 0x80000002 || call.code == 0x80000005) {
        plat::Message m;
        while (plat::peekMessage(m, true)) plat::dispatchMessage(m);
        const void* mine = call.handle;
        reservedBy.compare_exchange_strong(mine, nullptr);
      }
      return false;
    };
    auto holder = make();
    driver->handle = holderHandle;
    ASSERT_EQ(control(*holder, PLXHAL_CC_CONNECT), S_OK);
    LONG status = 0;
    ASSERT_EQ(holder->raw_LockScanner(1, &status, 0), S_OK);
    auto next = make();
    driver->handle = nextHandle;
    ASSERT_EQ(control(*next, PLXHAL_CC_CONNECT), S_OK);

    HRESULT locked = static_cast<HRESULT>(0x8000000Au);  // not run
    ASSERT_TRUE(plat::postThreadMessage(plat::currentThreadId(), 0x0400, 0, 0, [&] {
      LONG st = 0;
      locked = next->raw_LockScanner(2, &st, 0);
    }));
    c.letGo(holder);
    plat::Message m;
    while (plat::peekMessage(m, true)) plat::dispatchMessage(m);
    EXPECT_EQ(locked, S_OK);
    EXPECT_EQ(reservedBy.load(), nextHandle);
    {
      std::lock_guard g(threadsLock);
      const auto threads = lockAndUnlockThread[holderHandle];
      EXPECT_NE(threads.second, 0u) << "the holder was not unlocked";
      EXPECT_EQ(threads.first, threads.second) << "the unlock ran on another thread than the lock";
    }
    next.reset();
    holder.reset();
    driver->onControl = nullptr;
  }
}

struct FirmwareCase {
  const char16_t* can;
  const char16_t* defaultVersion;
  const char16_t* device;
  bool launch;
};

TEST_F(SessionObject, ThePollerStartsTheUpdaterWithItsArgumentListWhenTheFirmwareIsOlder) {
  ASSERT_EQ(installStandInPrograms(std::filesystem::path(PLX_PROGRAM_FOLDER)), 0u);
  ASSERT_EQ(registerSessionLauncherClass(plat::toUtf16(PLX_LAUNCH_PATH)), S_OK);
  // A file named like the first word of the maker's folder: an unquoted program path
  // would be taken as it.
  std::ofstream(root.path() / "drive_c/Program") << "not the updater";
  const FirmwareCase cases[] = {
      {u"1", u"1.0.3", u"1.0a2", true},
      {u"1", u"1.0.3", u"1.0.3", false},
      {u"1", u"", u"1.0.2", false},
      {u"0", u"1.0.3", u"1.0a2", false},
  };
  std::size_t launched = 0;
  for (const FirmwareCase& c : cases) {
    SCOPED_TRACE(plat::toUtf8(c.device));
    auto poller = make(true);
    driver->reset();
    FakeAnswer supported;
    supported.xmlOut = std::u16string(u"<Scanner><HardwareSettings><CanUpdateFirmware>") + c.can +
                       u"</CanUpdateFirmware><DefaultFirmwareVersion>" + c.defaultVersion +
                       u"</DefaultFirmwareVersion><FirmwareVersion>" + c.device +
                       u"</FirmwareVersion></HardwareSettings></Scanner>";
    driver->standing[0xA000000B] = supported;
    EXPECT_EQ(poller->SessionStateChanged(5), S_OK);
    EXPECT_EQ(driver->codes(), (std::vector<DWORD>{0x48000004, 0xA000000B, 0x80000005}));
    if (c.launch) ++launched;
    std::vector<LaunchRecord> records;
    for (int i = 0; i < 3000 && records.size() < launched; ++i) {
      records = readLaunchRecords("PLXFWUpd.exe");
      if (records.size() < launched) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(records.size(), launched);
    if (c.launch) {
      EXPECT_EQ(records.back().commandName, plat::toUtf8(makerCommonFilesFolder() + u"PLXFWUpd.exe"));
      EXPECT_EQ(records.back().arguments, (std::vector<std::string>{plat::toUtf8(kPath), "1"}));
    }
    EXPECT_EQ(poller->SessionStateChanged(0), S_OK);
  }
  // An updater name that leads out of the maker's folder (here back into it) is not run.
  FakeAnswer older;
  older.xmlOut =
      u"<Scanner><HardwareSettings><CanUpdateFirmware>1</CanUpdateFirmware><DefaultFirmwareVersion>1.0.3"
      u"</DefaultFirmwareVersion><FirmwareVersion>1.0.2</FirmwareVersion></HardwareSettings></Scanner>";
  driver->standing[0xA000000B] = older;
  for (const char16_t* name : {u"..\\Merrowind\\PLXFWUpd.exe", u"/bin/PLXFWUpd.exe"}) {
    CPLXHALScanner poller(nullptr, kPath, u"FL5180V.dll", name, true);
    EXPECT_EQ(poller.SessionStateChanged(5), S_OK);
    EXPECT_TRUE(logged(std::u16string(u"Firmware updater not started: \"") + name + u"\" is not a program name"));
  }
}

// The device's name reaches the updater as one argument whatever it holds; and without
// the maker's folder no updater is started (the bare name would run from anywhere).
TEST_F(SessionObject, ThePollersUpdaterTakesTheDeviceNameWholeAndNeedsTheMakersFolder) {
  ASSERT_EQ(installStandInPrograms(std::filesystem::path(PLX_PROGRAM_FOLDER)), 0u);
  ASSERT_EQ(registerSessionLauncherClass(plat::toUtf16(PLX_LAUNCH_PATH)), S_OK);
  FakeAnswer older;
  older.xmlOut =
      u"<Scanner><HardwareSettings><CanUpdateFirmware>1</CanUpdateFirmware><DefaultFirmwareVersion>1.0.3"
      u"</DefaultFirmwareVersion><FirmwareVersion>1.0.2</FirmwareVersion></HardwareSettings></Scanner>";
  driver->standing[0xA000000B] = older;
  const std::u16string name = u"\\\\?\\usb#vid_3e8b&pid_5a17#A B \"2\"\\#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  auto recordsAfterWaiting = [](std::size_t wanted) {
    std::vector<LaunchRecord> records;
    for (int i = 0; i < 3000 && records.size() < wanted; ++i) {
      records = readLaunchRecords("PLXFWUpd.exe");
      if (records.size() < wanted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return records;
  };
  {
    CPLXHALScanner poller(nullptr, name, u"FL5180V.dll", u"PLXFWUpd.exe", true);
    EXPECT_EQ(poller.SessionStateChanged(5), S_OK);
    const std::vector<LaunchRecord> records = recordsAfterWaiting(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.back().arguments, (std::vector<std::string>{plat::toUtf8(name), "1"}));
    EXPECT_EQ(poller.SessionStateChanged(0), S_OK);
  }
  // Both common-files folders made impossible: a file stands where each would be.
  for (const char* folder : {"drive_c/Program Files (x86)/Common Files", "drive_c/Program Files/Common Files"}) {
    std::error_code ec;
    std::filesystem::rename(root.path() / folder, root.path() / (std::string(folder) + " moved"), ec);
    std::filesystem::create_directories((root.path() / folder).parent_path());
    std::ofstream(root.path() / folder) << "not a folder";
  }
  {
    CPLXHALScanner poller(nullptr, kPath, u"FL5180V.dll", u"PLXFWUpd.exe", true);
    EXPECT_EQ(poller.SessionStateChanged(5), S_OK);
    EXPECT_TRUE(logged(u"Firmware updater not started: the maker's common-files folder cannot be found"));
    EXPECT_EQ(poller.SessionStateChanged(0), S_OK);
  }
  EXPECT_EQ(readLaunchRecords("PLXFWUpd.exe").size(), 1u);
}

TEST_F(SessionObject, ThePollerSignalsTheLaunchersObjectsForAPress) {
  const std::u16string friendly = u"FL5180 #2";
  auto configure = plat::Event::create(false, false, CPLXHALScanner::LauncherObjectName(friendly, u"Configure"));
  auto mux = plat::Semaphore::create(0, 100, CPLXHALScanner::LauncherObjectName(friendly, u"CHANNELMUX"));
  auto simplex =
      plat::Event::create(false, false, CPLXHALScanner::LauncherObjectName(friendly, u"SIMPLEX:CHANNELID!1"));
  auto duplex = plat::Event::create(false, false, CPLXHALScanner::LauncherObjectName(friendly, u"DUPLEX:CHANNELID!0"));
  ASSERT_TRUE(configure && mux && simplex && duplex);
  EXPECT_EQ(CPLXHALScanner::LauncherObjectName(friendly, u"Configure").rfind(u"Global\\{", 0), 0u);

  auto poller = make(true);
  poller->SetFriendlyName(friendly);
  ButtonPollTimes fast;
  fast.idleWaitMs = fast.openWaitMs = fast.intervalMs = fast.afterPressMs = 5;
  poller->SetButtonPollTimes(fast);
  FakeAnswer lock;
  driver->standing[0x90000001] = lock;
  FakeAnswer none, segment;
  none.out = {0, 0, 0, 0};
  segment.out = {3, 0, 0, 0};
  // Button1 long, then Button2 short (Button1 polled first each turn).
  driver->queued[kPollButton] = {Press(kButton1, kLongPress), Press(kButton2, kShortPress)};
  driver->standing[kPollButton] = none;
  driver->standing[0xC8000014] = segment;
  EXPECT_EQ(poller->SessionStateChanged(0x8000), S_OK);
  EXPECT_TRUE(poller->HasButtonThread());
  EXPECT_EQ(plat::wait(configure, 30000).status, plat::WaitStatus::Signalled);
  EXPECT_EQ(plat::wait(simplex, 30000).status, plat::WaitStatus::Signalled);
  EXPECT_EQ(plat::wait(duplex, 30000).status, plat::WaitStatus::Signalled);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(plat::wait(mux, 30000).status, plat::WaitStatus::Signalled) << i;
  EXPECT_EQ(poller->SessionStateChanged(0), S_OK);
  EXPECT_FALSE(poller->HasButtonThread());
  // A long press of Button1 ends its turn: the next turn polls both buttons.
  const auto polls = driver->callsOf(kPollButton);
  ASSERT_GE(polls.size(), 3u);
  EXPECT_EQ(polls[0].xmlIn, kButton1);
  EXPECT_EQ(polls[1].xmlIn, kButton1);
  EXPECT_EQ(polls[2].xmlIn, kButton2);
  // One close after the firmware check at arrival, one at the thread's end.
  EXPECT_EQ(driver->callsOf(0x80000005).size(), 2u);
  EXPECT_EQ(CPLXHALScanner::WakeupEventName(u"A#B#C"), u"Global\\FL5180LLD_WakeupTransactionABC");
}

// The service may learn the FriendlyName only after the poller's thread started: a press
// after that reaches the launcher's objects of that name.
TEST_F(SessionObject, ThePollerNamesTheLaunchersObjectsByTheFriendlyNameAsItIsNow) {
  const std::u16string friendly = u"FL5180 #4";
  auto simplex =
      plat::Event::create(false, false, CPLXHALScanner::LauncherObjectName(friendly, u"SIMPLEX:CHANNELID!1"));
  auto mux = plat::Semaphore::create(0, 100, CPLXHALScanner::LauncherObjectName(friendly, u"CHANNELMUX"));
  ASSERT_TRUE(simplex && mux);
  auto poller = makeFastPoller();
  EXPECT_EQ(poller->SessionStateChanged(0x8000), S_OK);
  // The thread polls under no name; then the name is known and Button1 is pressed.
  ASSERT_TRUE(haltestEventually([&] { return driver->callsOf(kPollButton).size() >= 2; }));
  poller->SetFriendlyName(friendly);
  // A turn reads the name before it polls both buttons: after three more polls a turn
  // has begun under the new name, so the press cannot meet a turn that began before.
  const std::size_t polled = driver->callsOf(kPollButton).size();
  ASSERT_TRUE(haltestEventually([&] { return driver->callsOf(kPollButton).size() >= polled + 3; }));
  {
    std::lock_guard g(driver->lock);
    driver->queued[kPollButton] = {Press(kButton1, kShortPress)};
  }
  EXPECT_EQ(plat::wait(simplex, 30000).status, plat::WaitStatus::Signalled);
  EXPECT_EQ(poller->SessionStateChanged(0), S_OK);
}

// A press of Button1 that comes after a turn polled Button1 and before it polls Button2 is
// Button1's press in the next turn: the simplex event, not the duplex one.
TEST_F(SessionObject, APressBetweenTheTwoButtonPollsOfATurnIsTheFirstButtons) {
  const std::u16string friendly = u"FL5180 #5";
  auto simplex =
      plat::Event::create(false, false, CPLXHALScanner::LauncherObjectName(friendly, u"SIMPLEX:CHANNELID!1"));
  auto duplex = plat::Event::create(false, false, CPLXHALScanner::LauncherObjectName(friendly, u"DUPLEX:CHANNELID!0"));
  auto mux = plat::Semaphore::create(0, 100, CPLXHALScanner::LauncherObjectName(friendly, u"CHANNELMUX"));
  ASSERT_TRUE(simplex && duplex && mux);
  auto poller = makeFastPoller();
  poller->SetFriendlyName(friendly);
  // Queued by the first poll of Button1 once it has its answer, before Button2 is polled.
  std::atomic<bool> pressed{false};
  driver->onControl = [&](const haltest::FakeCall& call) {
    if (call.code == kPollButton && call.xmlIn == kButton1 && !pressed.exchange(true)) {
      std::lock_guard g(driver->lock);
      driver->queued[kPollButton].push_back(Press(kButton1, kShortPress));
    }
    return false;
  };
  EXPECT_EQ(poller->SessionStateChanged(0x8000), S_OK);
  EXPECT_EQ(plat::wait(simplex, 30000).status, plat::WaitStatus::Signalled) << "Button1's press never came";
  EXPECT_EQ(poller->SessionStateChanged(0), S_OK);
  driver->onControl = nullptr;
  EXPECT_EQ(plat::wait(duplex, 0).status, plat::WaitStatus::Timeout) << "Button1's press went to Button2";
  const auto polls = driver->callsOf(kPollButton);
  ASSERT_GE(polls.size(), 3u);
  EXPECT_EQ(polls[0].xmlIn, kButton1);
  EXPECT_EQ(polls[1].xmlIn, kButton2);
  EXPECT_EQ(polls[2].xmlIn, kButton1);
}

// A poller whose system time follows a script: call k of the clock answers times[k]
// (the last one from then on), and before answering call activityAt the scanner is
// "used" (its WakeupTransaction event is set, as the driver sets it).
class ClockedPoller : public CPLXHALScanner {
 public:
  using CPLXHALScanner::CPLXHALScanner;
  std::vector<ULONGLONG> times;
  std::size_t activityAt = static_cast<std::size_t>(-1);
  std::u16string wakeupName;
  std::atomic<std::size_t> calls{0};

 protected:
  ULONGLONG SystemTimeMs() override {
    const std::size_t k = calls.load();
    if (k == activityAt) plat::Event::open(wakeupName).set();
    calls.store(k + 1);
    return times[std::min(k, times.size() - 1)];
  }
};

struct LampCase {
  const char* name;
  DWORD min;   // SleepTime's Min (Max is 15, ExtendedSleepTime 60)
  DWORD mask;  // DisableButtons
  const char16_t* lamp;
  std::size_t failures;  // lamp operations that fail first
  std::size_t calls;     // lamp operations in all
  std::size_t wakes;     // locks taken for a wake
};

TEST_F(SessionObject, ThePollerWakesTheLampWhileTheExtendedSleepRuns) {
  constexpr ULONGLONG m = 60000, t0 = 13'000'000'000'000ull, period = 7 * m + m / 2;
  const LampCase cases[] = {
      {"lamp 1", 15, 0, u"//Item[@ID=\"Lamp1\"]", 0, 3, 3},
      {"lamp 2 after three failures", 15, 0x8000, u"//Item[@ID=\"Lamp2\"]", 3, 6, 3},
      {"ten failures give the wake up", 15, 0, u"//Item[@ID=\"Lamp1\"]", 12, 14, 3},
      {"Min differs from Max: no extended sleep", 10, 0, u"", 0, 0, 0},
  };
  const std::u16string friendly = u"FL5180 #3";
  plat::Event wakeup = plat::Event::create(false, false, CPLXHALScanner::WakeupEventName(friendly));
  ASSERT_TRUE(wakeup);
  for (const LampCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      reg::Key key;
      ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, u"Software\\Merrowind\\FL5180\\SleepTime",
                                 reg::KEY_ALL_ACCESS | reg::KEY_WOW64_32KEY, key),
                0u);
      key.setDword(u"ExtendedSleepTime", 60);
      key.setDword(u"Max", 15);
      key.setDword(u"Min", c.min);
      reg::Key settings;
      ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, u"Software\\Merrowind\\FL5180",
                                 reg::KEY_ALL_ACCESS | reg::KEY_WOW64_32KEY, settings),
                0u);
      settings.setDword(u"DisableButtons", c.mask);
    }
    CPLXHALScannerBase::LastActivity().store(0);
    CPLXHALScannerBase::LastWake().store(0);
    plat::wait(wakeup, 0);
    driver->reset();
    FakeAnswer none, failed;
    none.out = {0, 0, 0, 0};
    failed.ok = false;
    driver->standing[0xC8000013] = none;
    driver->standing[0xD0000016] = FakeAnswer{};
    driver->queued[0xD0000016] = std::deque<FakeAnswer>(c.failures, failed);

    auto poller = std::make_unique<ClockedPoller>(nullptr, kPath, u"FL5180V.dll", u"PLXFWUpd.exe", true);
    poller->SetFriendlyName(friendly);
    poller->wakeupName = CPLXHALScanner::WakeupEventName(friendly);
    // The first look wakes; a second before the period does not; after the period it
    // wakes again; then the scanner is used, and the period counts from that use; after
    // 48.75 minutes of idleness (60 - 15 + 7.5 / 2) the device's own sleep is left alone.
    const ULONGLONG used = t0 + 2 * period + 2;
    poller->times = {t0, t0 + 1000, t0 + period + 1, used, used + period + 1, used + 48 * m + 3 * m / 4 + 1};
    poller->activityAt = 3;
    ButtonPollTimes fast;
    fast.idleWaitMs = fast.openWaitMs = fast.intervalMs = fast.afterPressMs = fast.lampRetryMs = 2;
    poller->SetButtonPollTimes(fast);
    ASSERT_EQ(poller->SessionStateChanged(0x8000), S_OK);
    // Progress, not time: the script has run out and the poller has gone on turning.
    EXPECT_TRUE(haltestEventually(
        [&] { return (c.calls == 0 || poller->calls.load() >= 9) && driver->callsOf(0xC8000013).size() >= 9; }));
    EXPECT_EQ(poller->SessionStateChanged(0), S_OK);

    const auto lamps = driver->callsOf(0xD0000016);
    EXPECT_EQ(lamps.size(), c.calls);
    for (const auto& call : lamps) {
      EXPECT_EQ(call.xmlIn, c.lamp);
      EXPECT_EQ(call.in, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    }
    // Each wake: a lock without waiting, the lamp, then the unlock; the event is left
    // clear of the lamp's own signal.
    const auto codes = driver->codes();
    std::size_t wakes = 0;
    for (std::size_t i = 0; i + 1 < codes.size(); ++i) {
      if (codes[i] != 0x90000001 || codes[i + 1] != 0xD0000016) continue;
      ++wakes;
      std::size_t j = i + 1;
      while (j < codes.size() && codes[j] == 0xD0000016) ++j;
      ASSERT_LT(j, codes.size());
      EXPECT_EQ(codes[j], 0x80000002u);
    }
    EXPECT_EQ(wakes, c.wakes);
    for (const auto& lock : driver->callsOf(0x90000001)) EXPECT_EQ(lock.in, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  }
}

}  // namespace
