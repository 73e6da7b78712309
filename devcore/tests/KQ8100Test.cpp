// A simulated KQ8100 plugged into the test's machine and driven through the exports and its
// scanner object: listed with the serial number of its NVRAM tag stream, initialised with the
// inquiry data built from its DeviceInformation and DeviceCapability, scanned with the page's
// end carried in the status block, its NVRAM, flash, backup and panel operations; the
// protocol's faults and statuses, the refused data types and the sizes from the device.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/families/KQ8100.h"
#include "devcore/os/Platform.h"
#include "devcore/records/AbilityRecords.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/Calibration.h"
#include "devcore/scanner/Flash.h"
#include "devcore/scanner/Nvram.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/tests/PluggedScanner.h"
#include "devcore/tests/ScanJobPages.h"
#include "devcore/tests/ScanPages.h"
#include "devcore/tests/ScannerProbe.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/transport/ScanModel.h"
#include "devcore/transport/UsbKQ8100.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"
#include "sim/ImagePaper.h"
#include "sim/TestPattern.h"
#include "testsupport/MachineRoot.h"

namespace devcoretest {
namespace {

using Bytes = std::vector<BYTE>;
using sim::KovrFault;
using sim::KovrRecord;

constexpr char kKQ8100Serial[] = "KQ8SIM0042";
constexpr char kKQ8100Selection[] = "usb:0x2f4c:0x3000";

class KQ8100Machine : public PluggedMachineTest {
 protected:
  sim::EngineConfig Engine() const override {
    sim::EngineConfig config = InMemoryEngine(kKQ8100Serial);
    config.profile = sim::ModelProfile::kq8100Model();
    return config;
  }
  void SetUp() override {
    SetNvmDateSource([] { return plat::SystemTime{2032, 3, 0, 21, 0, 0, 0, 0}; });
    PluggedMachineTest::SetUp();
  }
  void TearDown() override {
    CUSB_KQ8100::DropDevices();
    PluggedMachineTest::TearDown();
    SetNvmDateSource({});
  }

  template <class F>
  auto Device(F&& f) {
    return scanner->engine->withKq8100(std::forward<F>(f));
  }
  void Initialise() {
    ASSERT_TRUE(SelectDevice(kKQ8100Selection));
    ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
    gErrorCode = 0;
    Device([](sim::Kq8100CommandSet& d) { d.clearLog(); });
  }

  std::vector<KovrRecord> Log() {
    return Device([](sim::Kq8100CommandSet& d) { return d.log(); });
  }
  std::vector<KovrRecord> Records(WORD code) {
    std::vector<KovrRecord> found;
    for (const KovrRecord& r : Log())
      if (r.code == code) found.push_back(r);
    return found;
  }
  sim::TagStreamBytes Nvram() {
    return Device([](sim::Kq8100CommandSet& d) { return d.nvram(); });
  }
  // The devices the export lists (every matched device).
  static std::vector<DevInfo> ListedDevices() {
    DevInfo* list = nullptr;
    DWORD count = 0;
    EXPECT_TRUE(GetDeviceList(&list, &count, 2));
    const std::vector<DevInfo> devices(list, list + count);
    DestroyDeviceList(list);
    return devices;
  }
  CKQ8100& Scanner() { return dynamic_cast<CKQ8100&>(*CScanner::ScannerObject()); }
  // The first side of a job for request: parameters, start, the side read, stop and end.
  static Side ScanOneSide(ScanParam request) {
    Side side;
    side.ok = SetScanParameter(&request) && StartScan();
    if (side.ok) side = ReadSide(100000);
    StopScan();
    EndScanJob();
    return side;
  }
  CUSB_KQ8100& Transport() { return dynamic_cast<CUSB_KQ8100&>(*pScannerIO); }
};

// ---- listed, initialised, scanned ----------------------------------------------------------

TEST_F(KQ8100Machine, IsListedWithTheSerialNumberOfItsNvramStream) {
  const std::vector<DevInfo> devices = ListedDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_STREQ(devices[0].szDeviceName, "usb:0x2f4c:0x3000:KQ8SIM0042");
  EXPECT_STREQ(devices[0].szVendorName, "Kovrel");
  EXPECT_STREQ(devices[0].szModelName, "KQ8100");
  EXPECT_STREQ(devices[0].szSerialNumber, kKQ8100Serial);
  // Image byte 62: flatbed, feeder and duplex listed under ScanSource.
  EXPECT_EQ(devices[0].ScannerType, 0xE4);
  // The probe: test unit ready, then the three size-first reads.
  std::vector<std::pair<WORD, WORD>> seen;
  for (const KovrRecord& r : Log()) seen.emplace_back(r.code, r.parameter);
  const std::vector<std::pair<WORD, WORD>> expected = {{0x0000, 0}, {0x1001, 1}, {0x1001, 0}, {0x1002, 1},
                                                       {0x1002, 0}, {0x1050, 1}, {0x1050, 0}};
  EXPECT_EQ(seen, expected);
  for (const KovrRecord& r : Log())
    if (r.parameter == 1 && r.code != 0) {
      EXPECT_EQ(r.transferLength, 8u);
    }
}

TEST_F(KQ8100Machine, AnNvramWithoutSerialNumberLeavesTheNameWithoutSuffix) {
  Device([](sim::Kq8100CommandSet& d) { d.setNvram(sim::TagStreamBytes().addUnsigned(0x10011, 4, 900)); });
  const std::vector<DevInfo> devices = ListedDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_STREQ(devices[0].szDeviceName, "usb:0x2f4c:0x3000");
  EXPECT_STREQ(devices[0].szSerialNumber, "");
}

TEST_F(KQ8100Machine, IsInitialisedWithTheInquiryBuiltFromItsTags) {
  Initialise();
  ASSERT_NE(dynamic_cast<CUSB_KQ8100*>(pScannerIO), nullptr);
  const InquiryData& q = Scanner().Inquiry();
  EXPECT_EQ(std::string(q.VendorIdent, 6), "Kovrel");
  EXPECT_EQ(std::string(q.ProductIdent, 6), "KQ8100");
  EXPECT_EQ(std::string(q.ProductReversion, 4), "2.10");
  EXPECT_EQ(q.MaxRes, 6);
  EXPECT_EQ(WORD{q.MaxGrayXRes}, 600);
  EXPECT_EQ(WORD{q.MaxColorXRes}, 600);
  EXPECT_EQ(WORD{q.MaxGrayYRes}, 600);
  const auto* image = reinterpret_cast<const BYTE*>(&q);
  EXPECT_EQ(image[0], 0x06);
  EXPECT_EQ(image[4], 0xA2);
  EXPECT_EQ(image[36] & 0xA0, 0xA0);  // feeder, colour
  EXPECT_EQ(image[52], 0x83);         // gray without a filter listed
  EXPECT_EQ(image[54], 8);
  EXPECT_EQ(image[57], 32);
  EXPECT_EQ(image[62], 0xE4);
  // Duplex, in one line-interleaved stream (DuplexTransferMode): not three-pass.
  EXPECT_EQ(image[94] & 0x30, 0x30);
  EXPECT_EQ(image[128] & 0x20, 0x00);
  EXPECT_EQ(gMinResolution.load(), 75);
  EXPECT_EQ(gLampWarmUpTime.load(), 1u);
  EXPECT_FALSE(Scanner().DeviceInformation().empty());
  EXPECT_EQ(Scanner().DeviceCapability(), Bytes({0x80, 0x04}));
  ScannerAbilityEx ability{};
  ASSERT_TRUE(Scanner().Get_Scanner_AbilityEx(&ability, 0)) << gErrorCode.load();
  EXPECT_STREQ(ability.VendorName, "Kovrel");
  EXPECT_STREQ(ability.ModelName, "KQ8100");
  EXPECT_EQ(ability.HalftoneNum, 4);
  EXPECT_EQ(ability.HalftoneIndex[3], 4);
}

TEST_F(KQ8100Machine, ScansAPageWhoseEndComesInTheStatusBlock) {
  Initialise();
  scanner->engine->placeOnFlatbed(sim::Sheet::testPattern(1));
  ScanParam p = PatternGrayPage(SCANMETHOD_FLATBED);
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  const Side side = ReadSide(100000);
  StopScan();
  EndScanJob();
  ASSERT_TRUE(side.ok) << gErrorCode.load();
  ExpectPatternLines(side.bytes, 2400, 3300, 1, sim::Side::Front);
  // The window as the device took it, then reserve, scan, image blocks and release.
  const auto windows = Records(0x0024);
  ASSERT_EQ(windows.size(), 1u);
  ASSERT_EQ(windows[0].dataOut.size(), 64u);
  EXPECT_EQ(windows[0].dataOut[0] | (windows[0].dataOut[1] << 8), 300);
  EXPECT_EQ(windows[0].dataOut[12] | (windows[0].dataOut[13] << 8), 2400);
  EXPECT_EQ(windows[0].dataOut[26], 2);  // gray through filter 2
  EXPECT_EQ(Records(0x0016).size(), 1u);
  ASSERT_EQ(Records(0x001B).size(), 1u);
  const auto reads = Records(0x1000);
  ASSERT_FALSE(reads.empty());
  // Blocks of whole even line counts within 1 MiB: 436 lines of 2400 bytes.
  EXPECT_EQ(reads[0].transferLength, 436u * 2400);
  EXPECT_EQ(reads.back().status, 3u);
  for (std::size_t i = 0; i + 1 < reads.size(); ++i) {
    EXPECT_EQ(reads[i].status, 0u);
  }
  EXPECT_FALSE(Records(0x0017).empty());
}

// A two-sided page comes line by line, front and back in turn: each side gets its own lines.
// A device file that does not open once is bound again from the list already held: no
// listing and no probe goes to the device inside the command, in a job or outside one, and
// the job goes on to the end of its page.
TEST_F(KQ8100Machine, ADeviceThatDoesNotOpenOnceIsBoundAgainWithoutProbingItInsideTheCommand) {
  Initialise();
  // The probe's inquiry: device information and capability.
  const auto probes = [&] {
    std::size_t n = 0;
    for (const KovrRecord& r : Log())
      if (r.code == 0x1001 || r.code == 0x1002) ++n;
    return n;
  };
  auto refusals = std::make_shared<std::atomic<int>>(1);
  platform->refuseOpen = [refusals] { return refusals->fetch_sub(1) > 0; };
  BYTE lamp = 0;
  ASSERT_TRUE(GetLightStatus(&lamp)) << gErrorCode.load();
  EXPECT_LE(refusals->load(), 0);
  EXPECT_EQ(probes(), 0u);
  EXPECT_EQ(gCtrlState.load(), CTRL_IDLE);

  scanner->engine->placeOnFlatbed(sim::Sheet::testPattern(1));
  ScanParam p = PatternGrayPage(SCANMETHOD_FLATBED);
  Device([](sim::Kq8100CommandSet& d) { d.clearLog(); });
  // The fourth open of the job's commands, among its image reads.
  auto inJob = std::make_shared<std::atomic<int>>(4);
  platform->refuseOpen = [inJob] { return gCtrlState.load() == CTRL_JOB && inJob->fetch_sub(1) == 1; };
  const Side side = ScanOneSide(p);
  platform->refuseOpen = nullptr;
  EXPECT_LE(inJob->load(), 0);
  ExpectPatternLines(side, 2400, 3300, 1, sim::Side::Front);
  EXPECT_EQ(probes(), 0u);
}

TEST_F(KQ8100Machine, BothSidesOfADuplexPageArriveFromOneInterleavedStream) {
  Initialise();
  ASSERT_TRUE(scanner->engine->loadFeederPattern(1));
  ScanParam p = PatternGrayPage(SCANMETHOD_DUPLEX);
  p.Width = p.PixelNum = 1200;
  p.Length = p.LineNum = 600;
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  std::vector<Side> sides;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(StartScan()) << "side " << i << ": " << gErrorCode.load();
    sides.push_back(ReadSide(150000));
    StopScan();
  }
  EndScanJob();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(sides[i].ok);
    ExpectPatternLines(sides[i].bytes, 1200, 600, 1, i == 0 ? sim::Side::Front : sim::Side::Back);
  }
  const auto windows = Records(0x0024);
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows[0].dataOut[24], 3);  // duplex
  EXPECT_EQ(Records(0x1000).back().status, 3u);
  EXPECT_FALSE(Records(0x1004).empty());
}

// A stack in the feeder, scanned side after side as a front end does: each side's end tells
// whether paper is left, also when the application looks at the end of the page before the
// reading thread has asked the device (here: the media check waits until the application
// has had the side, or half a second).
TEST_F(KQ8100Machine, EachSheetOfAStackEndsTellingWhetherPaperIsLeft) {
  Initialise();
  ASSERT_TRUE(scanner->engine->loadFeederPattern(2));
  std::mutex mutex;
  std::condition_variable changed;
  bool sideDelivered = false;
  const std::thread::id application = std::this_thread::get_id();
  platform->afterTransfer = [&](bool write, const void* data, DWORD length) {
    const auto* b = static_cast<const BYTE*>(data);
    if (std::this_thread::get_id() == application || !write || length != kovr::kCommandBlockSize ||
        std::memcmp(b, "#KOVR123", 8) != 0 || cdb::GetLittleEndian(b + 20, 2) != kovr::code::MediaCheck)
      return;
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return sideDelivered; });
  };
  ScanParam p = PatternGrayPage(SCANMETHOD_ADF);
  p.Width = p.PixelNum = 1200;
  p.Length = p.LineNum = 600;
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  std::vector<Side> sides;
  for (bool paper = true; paper && sides.size() < 4;) {
    {
      std::lock_guard lock(mutex);
      sideDelivered = false;
    }
    ASSERT_TRUE(StartScan()) << "side " << sides.size() << ": " << gErrorCode.load();
    sides.push_back(ReadSide(100000));
    {
      std::lock_guard lock(mutex);
      sideDelivered = true;
    }
    changed.notify_all();
    EXPECT_TRUE(StopScan()) << "side " << sides.size() - 1 << ": " << gErrorCode.load();
    paper = (sides.back().status & IOSTATUS_HAS_PAPER) != 0;
  }
  EndScanJob();
  platform->afterTransfer = nullptr;
  ASSERT_EQ(sides.size(), 2u);
  for (std::size_t i = 0; i < sides.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((sides[i].status & IOSTATUS_HAS_PAPER) != 0, i == 0);
    ExpectPatternLines(sides[i], 1200, 600, static_cast<std::uint32_t>(i + 1), sim::Side::Front);
  }
}

TEST_F(KQ8100Machine, ReadSizeKeepsEvenLineCountsWithinOneMebibyteAndAlwaysMovesData) {
  Initialise();
  EXPECT_EQ(Scanner().Get_Read_Size(5000), 208u * 5000);
  EXPECT_EQ(Scanner().Get_Read_Size(300), 3494u * 300);
  // A line above 512 KiB has no even count within the limit: one line a block.
  EXPECT_EQ(Scanner().Get_Read_Size(600000), 600000u);
}

// ---- the transport's operations ------------------------------------------------------------

TEST_F(KQ8100Machine, ARawReadSendsTheCodeParameterAndLengthAsGiven) {
  Initialise();
  BYTE size[8] = {};
  ASSERT_TRUE(Transport().SetReadCmd(0x50, size, 8, 0x10, 1, 0, kKovrRawLun, 1)) << gErrorCode.load();
  const auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, 0x1050);
  EXPECT_EQ(log[0].parameter, 1);
  EXPECT_EQ(log[0].transferLength, 8u);
  EXPECT_EQ(cdb::GetLittleEndian(size, 8), Nvram().bytes().size());
}

// The data types the device has nothing for are refused without a command; the sends it
// does without are taken; the lamp and image types reach the device.
// Reads and sends of data types without a command are refused, the tuning, strip and
// power-save sends with the status that says so: none of them claims to have been done.
TEST_F(KQ8100Machine, DataTypesWithoutACommandAreRefusedAndNeverReachTheDevice) {
  Initialise();
  struct Case {
    bool send;
    BYTE type;
    DWORD error;  // 0: refused without touching the status
  };
  const Case cases[] = {{false, 0x64, 123}, {false, 0x69, 123}, {false, 0x6A, 123}, {false, 0x9B, 123},
                        {false, 0x33, 123}, {true, 0x88, 0},    {true, 0x82, 0},    {true, 0x95, 123},
                        {true, 0x96, 123},  {true, 0x97, 123},  {true, 0xA2, 123},  {true, 0x44, 123}};
  for (const Case& c : cases) {
    Bytes buffer(16, 0xEE);
    gErrorCode = 0;
    const bool done = c.send ? Transport().SetSendCmd(c.type, buffer.data(), 16, 0, 0, 0, 0, 1)
                             : Transport().SetReadCmd(c.type, buffer.data(), 16, 0, 0, 0, 0, 1);
    EXPECT_FALSE(done) << std::hex << int{c.type};
    EXPECT_EQ(buffer, Bytes(16, 0xEE)) << std::hex << int{c.type};
    EXPECT_EQ(gErrorCode.load(), c.error) << std::hex << int{c.type};
  }
  EXPECT_TRUE(Log().empty());
  BYTE lamp = 0;
  ASSERT_TRUE(Transport().SetReadCmd(0xA0, &lamp, 1, 0, 0, 0, 0, 1));
  EXPECT_EQ(lamp, 1);
  EXPECT_EQ(Records(0x1003).size(), 1u);
}

TEST_F(KQ8100Machine, AColourWindowSendsThreeGammaTablesAndADuplexWindowHalvesItsPages) {
  Initialise();
  ScanParam p = PatternGrayPage(SCANMETHOD_DUPLEX);
  p.ScanMode = SCANMODE_COLOR_3;
  p.byTotalPages = 5;
  BYTE window[64] = {};
  ASSERT_TRUE(Transport().ParamToWindowDescription(p, window, false));
  EXPECT_EQ(window[24], 3);
  EXPECT_EQ(window[26], 5);
  EXPECT_EQ(window[31], 2);
  p.ScanMethod = SCANMETHOD_FLATBED;
  ASSERT_TRUE(Transport().SetWindowCmd(p, false)) << gErrorCode.load();
  Bytes tables(3 * 512);
  for (std::size_t i = 0; i < tables.size(); ++i) tables[i] = static_cast<BYTE>(i / 512 + 1);
  ASSERT_TRUE(Transport().SendGammaCmd(tables.data(), 512, 0)) << gErrorCode.load();
  const auto gamma = Records(0x0025);
  ASSERT_EQ(gamma.size(), 3u);
  for (WORD c = 1; c <= 3; ++c) {
    EXPECT_EQ(gamma[c - 1].parameter, c);
    EXPECT_EQ(gamma[c - 1].dataOut, Bytes(512, static_cast<BYTE>(c)));
  }
  p.ScanMode = SCANMODE_GRAY;
  ASSERT_TRUE(Transport().SetWindowCmd(p, false));
  ASSERT_TRUE(Transport().SendGammaCmd(tables.data(), 512, 2));
  EXPECT_EQ(Records(0x0025).size(), 4u);
  EXPECT_EQ(Records(0x0025).back().dataOut, Bytes(512, 2));
  p.ScanMode = SCANMODE_HALFTONE;
  EXPECT_FALSE(Transport().ParamToWindowDescription(p, window, false));
  EXPECT_EQ(gErrorCode.load(), 116u);
}

// ---- faults and statuses -------------------------------------------------------------------

TEST_F(KQ8100Machine, EachFaultEndsInItsStatusWithOneRetryForProtocolFailures) {
  Initialise();
  using K = KovrFault::Kind;
  struct Case {
    const char* name;
    K kind;
    unsigned times;
    std::uint32_t status;
    bool inData;
    bool result;
    DWORD error;
    std::size_t exchanges;  // of the command under test, retry included
  };
  const Case cases[] = {
      {"wrong identity once", K::WrongIdentity, 1, 0, false, true, 0, 2},
      {"wrong identity twice", K::WrongIdentity, 2, 0, false, false, 129, 2},
      {"wrong check code once", K::WrongCheckCode, 1, 0, false, true, 0, 2},
      {"wrong check code twice", K::WrongCheckCode, 2, 0, false, false, 129, 2},
      {"size beyond the request once", K::OversizeData, 1, 0, false, true, 0, 2},
      {"size beyond the request twice", K::OversizeData, 2, 0, false, false, 129, 2},
      {"needs one reset", K::NeedsReset, 1, 0, false, true, 0, 2},
      {"status 1", K::Status, 1, 1, false, true, 0, 1},
      {"status 2", K::Status, 1, 2, false, false, 187, 1},
      {"status 3", K::Status, 1, 3, false, false, 184, 1},
      {"status 4", K::Status, 1, 4, false, false, 164, 1},
      {"status 1500", K::Status, 1, 1500, false, false, 1500, 1},
      {"status 2001", K::Status, 1, 2001, false, false, 2001, 1},
      {"data status 2003", K::Status, 1, 2003, true, false, 2003, 1},
  };
  for (const Case& c : cases) {
    KovrFault fault = KovrFault::of(c.kind, 0x1040, c.times);
    fault.status = c.status;
    fault.inDataStatus = c.inData;
    Device([&](sim::Kq8100CommandSet& d) {
      d.clearFaults();
      d.clearLog();
      d.injectFault(fault);
    });
    BYTE panel[40] = {};
    gErrorCode = 77;
    const bool done = Transport().Run(0x1040, 0, panel, sizeof panel, 0);
    EXPECT_EQ(done, c.result) << c.name;
    if (!c.result || c.status == 1) {
      EXPECT_EQ(gErrorCode.load(), c.error) << c.name;
    }
    EXPECT_EQ(Records(0x1040).size(), c.exchanges) << c.name;
    if (c.result && c.kind != K::Status) {
      EXPECT_EQ(panel[0], 2) << c.name;
    }
    if (!c.result && !c.inData && c.status != 0) {
      EXPECT_EQ(panel[0], 0) << c.name;
    }
  }
}

TEST_F(KQ8100Machine, AnEndOfPageStatusKeepsTheShortLengthForTheReader) {
  Initialise();
  scanner->engine->placeOnFlatbed(sim::Sheet::testPattern(1));
  ScanParam p = PatternGrayPage(SCANMETHOD_FLATBED);
  p.LineNum = 10;
  p.Length = 10;
  ASSERT_TRUE(Transport().SetWindowCmd(p, false));
  ASSERT_TRUE(Transport().ScanCmd(false));
  gdwTransfer = 0;
  Bytes block(65536);
  EXPECT_FALSE(Transport().SetReadCmd(0, block.data(), 65536, 0, 0, 0, 0, 2400));
  EXPECT_EQ(gErrorCode.load(), 184u);
  EXPECT_EQ(gdwTransfer.load(), 24000u);
  block.resize(24000);
  ExpectPatternLines(block, 2400, 10, 1, sim::Side::Front);
}

// A page whose end the device reports in the data status of a full block ends with that
// block's bytes, not with the short length an earlier page's end left behind.
TEST_F(KQ8100Machine, APageEndInTheDataStatusKeepsTheBytesThatBlockMoved) {
  Initialise();
  scanner->engine->placeOnFlatbed(sim::Sheet::testPattern(1));
  // A page of 100 lines: one block of 240000 bytes ending in the command status.
  ScanParam shortPage = PatternGrayPage(SCANMETHOD_FLATBED);
  shortPage.LineNum = shortPage.Length = 100;
  const Side first = ScanOneSide(shortPage);
  ASSERT_TRUE(first.ok) << gErrorCode.load();
  ExpectPatternLines(first.bytes, 2400, 100, 1, sim::Side::Front);
  // The next page's first block (436 lines) comes whole, its data status saying the page ends.
  KovrFault end = KovrFault::of(KovrFault::Kind::Status, 0x1000);
  end.status = 3;
  end.inDataStatus = true;
  Device([&](sim::Kq8100CommandSet& d) { d.injectFault(end); });
  const Side second = ScanOneSide(PatternGrayPage(SCANMETHOD_FLATBED));
  ASSERT_TRUE(second.ok) << gErrorCode.load();
  ExpectPatternLines(second.bytes, 2400, 436, 1, sim::Side::Front);
}

// A size-first length beyond what the host takes is refused before anything is allocated.
TEST_F(KQ8100Machine, AStreamLongerThanTheHostTakesIsRefusedBeforeItIsRead) {
  Initialise();
  sim::TagStreamBytes huge;
  huge.add(0x10001, 1, Bytes(CUSB_KQ8100::kMaxStreamLength, 'x'));
  Device([&](sim::Kq8100CommandSet& d) { d.setNvram(huge); });
  NVMData record{};
  EXPECT_FALSE(Scanner().Read_NVM_Data(&record));
  EXPECT_EQ(gErrorCode.load(), 129u);
  const auto reads = Records(0x1050);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].parameter, 1);
}

// ---- NVRAM ---------------------------------------------------------------------------------

TEST_F(KQ8100Machine, TheNvramRecordGoesThroughTheTagStreamInItsUnits) {
  Initialise();
  NVMData record{};
  ASSERT_TRUE(Scanner().Read_NVM_Data(&record)) << gErrorCode.load();
  EXPECT_EQ(std::string(record.SN, 10), kKQ8100Serial);
  EXPECT_EQ(WORD{record.PowerSavingTime}, 15);  // 900 seconds
  EXPECT_EQ(DWORD{record.FlatbedScanCount}, 10u);
  EXPECT_EQ(DWORD{record.JamCount}, 70u);
  EXPECT_EQ(WORD{record.LeadingEdgeFlatbed}, 1);
  EXPECT_EQ(WORD{record.BornYear}, 2030);
  EXPECT_EQ(std::string(record.FormalName, 6), "KQ8100");
  record.PowerSavingTime = 20;
  record.RollerCount = 1234;
  record.LeadingEdgeFlatbed = 99;  // not written
  ASSERT_TRUE(Scanner().Write_NVM_Data(&record, 0)) << gErrorCode.load();
  const sim::TagStreamBytes nvram = Nvram();
  EXPECT_EQ(nvram.value(0x10011), 1200u);
  EXPECT_EQ(nvram.value(0x10008), 1234u);
  EXPECT_EQ(nvram.value(0x1000B), 1u);
  EXPECT_TRUE(nvram.wellFormed());
  NVMData again{};
  ASSERT_TRUE(Scanner().Read_NVM_Data(&again));
  EXPECT_EQ(WORD{again.PowerSavingTime}, 20);
  EXPECT_EQ(DWORD{again.RollerCount}, 1234u);
}

TEST_F(KQ8100Machine, InitialisingTheNvramWritesItsIdentityDateAndHostName) {
  Initialise();
  NVMInitData request{};
  request.DataSize = 55;
  std::memcpy(request.SN, "NEWSERIAL7", 10);
  const BYTE mac[6] = {0x00, 0x11, 0x22, 0x0A, 0x1B, 0x2C};
  std::memcpy(request.MacAddress, mac, sizeof mac);
  ASSERT_TRUE(Scanner().Initialize_NVM(&request)) << gErrorCode.load();
  const sim::TagStreamBytes nvram = Nvram();
  EXPECT_EQ(nvram.text(0x10001), "NEWSERIAL7");
  EXPECT_EQ(nvram.text(0x10002), "KQ8100");
  EXPECT_EQ(nvram.value(0x10004), 0u);
  EXPECT_EQ(nvram.value(0x10011), 900u);
  EXPECT_EQ(nvram.value(0x10012), 2032u);
  EXPECT_EQ(nvram.value(0x10013), 3u);
  EXPECT_EQ(nvram.value(0x10014), 21u);
  EXPECT_EQ(nvram.text(0x10024), "Brontel");
  EXPECT_EQ(nvram.text(0x10026), "KQ81000a1b2c");
  ASSERT_TRUE(nvram.find(0x10025));
  EXPECT_EQ(nvram.find(0x10025)->data, Bytes(mac, mac + 6));
}

TEST_F(KQ8100Machine, CalibrationSamplesAndEdgesGoToTheirTags) {
  Initialise();
  // SelectedCCD 3 (ADFdown), SelectedChannel 2 (G), SelectedMode 1, N = 4.
  std::vector<BYTE> record(4 + 16);
  const DWORD word = 3 | (2 << 3) | (1 << 5) | (4 << 8);
  std::memcpy(record.data(), &word, 4);
  for (int i = 0; i < 8; ++i) {
    record[4 + 2 * i] = static_cast<BYTE>(100 + i);
    record[5 + 2 * i] = 1;
  }
  ASSERT_TRUE(Scanner().Set_Member_Of_Structure(2, 2, record.data(), static_cast<DWORD>(record.size()), nullptr))
      << gErrorCode.load();
  const sim::TagStreamBytes nvram = Nvram();
  EXPECT_EQ(nvram.value(0x10039 + 1), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(nvram.element(0x10039 + 5, i), 0x100u + 100 + i);
    EXPECT_EQ(nvram.element(0x10039 + 9, i), 0x100u + 104 + i);
  }
  EXPECT_EQ(nvram.element(0x10039 + 5, 4), 0u);
  Device([](sim::Kq8100CommandSet& d) { d.clearLog(); });
  ASSERT_TRUE(Scanner().Set_Member_Of_Structure(1, 2, record.data(), 20, nullptr));
  EXPECT_TRUE(Log().empty());
  EdgeData edge{};
  edge.ADF_ReverseLeading = 31;
  edge.ADF_ReverseSide = 32;
  ASSERT_TRUE(Scanner().Send_Edge_Data(&edge, 5)) << gErrorCode.load();
  EXPECT_EQ(Nvram().value(0x1000F), 31u);
  EXPECT_EQ(Nvram().value(0x10010), 32u);
}

// ---- flash, backup, panel ------------------------------------------------------------------

TEST_F(KQ8100Machine, MultifunctionFlashIsListedReadAndWritten) {
  Initialise();
  BYTE entry[32] = {2};
  ASSERT_TRUE(Scanner().MFP_Read_FlashRAMInfo(entry)) << gErrorCode.load();
  EXPECT_EQ(cdb::GetLittleEndian(entry + 4, 4), 0x00200000u);
  EXPECT_EQ(cdb::GetLittleEndian(entry + 8, 4), 8192u);
  BYTE missing[32] = {9};
  EXPECT_FALSE(Scanner().MFP_Read_FlashRAMInfo(missing));
  EXPECT_EQ(gErrorCode.load(), 2005u);

  const Bytes written = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  Device([](sim::Kq8100CommandSet& d) { d.clearLog(); });
  ASSERT_TRUE(Scanner().MFP_Write_FlashRAMData(0x00200010, written.data(), static_cast<DWORD>(written.size())))
      << gErrorCode.load();
  std::vector<WORD> codes;
  for (const KovrRecord& r : Log()) codes.push_back(r.code);
  EXPECT_EQ(codes, (std::vector<WORD>{0x0000, 0x0029, 0x0030, 0x0051, 0x0031}));
  Bytes read(9);
  ASSERT_TRUE(Scanner().MFP_Read_FlashRAMData(0x00200010, read.data(), 9)) << gErrorCode.load();
  EXPECT_EQ(read, written);
  // Beyond the area the device refuses, and the buffer stays cleared.
  Bytes beyond(16, 0xEE);
  EXPECT_FALSE(Scanner().MFP_Read_FlashRAMData(0x00300000, beyond.data(), 16));
  EXPECT_EQ(gErrorCode.load(), sim::Kq8100CommandSet::kBadParameter);
  EXPECT_EQ(beyond, Bytes(16, 0));
}

// The entry count comes from the device: a count whose entries the host would not take (or
// whose size would wrap in 32 bits) is refused before the entries are read.
TEST_F(KQ8100Machine, AFlashEntryCountBeyondWhatTheHostTakesIsRefused) {
  Initialise();
  for (const std::uint32_t count : {0x08000001u, 0x00100000u}) {
    Device([&](sim::Kq8100CommandSet& d) {
      d.setFlashCountAnswer(count);
      d.clearLog();
    });
    BYTE entry[32] = {2};
    EXPECT_FALSE(Scanner().MFP_Read_FlashRAMInfo(entry)) << count;
    EXPECT_EQ(gErrorCode.load(), 129u) << count;
    EXPECT_EQ(Records(0x1007).size(), 1u) << count;
  }
}

// The samples follow the index word: a record shorter than its sample count says is refused.
TEST_F(KQ8100Machine, ACalibrationRecordShorterThanItsSamplesIsRefused) {
  Initialise();
  std::vector<BYTE> record(4 + 8);
  const DWORD word = 1 | (1 << 3) | (1 << 5) | (4 << 8);  // four samples: 16 bytes needed
  std::memcpy(record.data(), &word, 4);
  EXPECT_FALSE(Scanner().Set_Member_Of_Structure(2, 2, record.data(), static_cast<DWORD>(record.size()), nullptr));
  EXPECT_EQ(gErrorCode.load(), 116u);
  EXPECT_TRUE(Log().empty());
}

TEST_F(KQ8100Machine, RawDataIsDescribedReadAndCounted) {
  Initialise();
  FlashRAMInfo info{};
  RawDataControl control{};
  control.resolution = 300;
  control.rExposure = control.gExposure = control.bExposure = 1;
  control.RawDataMode = 5;
  ASSERT_TRUE(Scanner().Send_Raw_Data_Control(&control));
  EXPECT_TRUE(Log().empty());
  ASSERT_TRUE(Scanner().Read_FlashRAM_Info(&info)) << gErrorCode.load();
  EXPECT_EQ(info.Ability1 & 4, 4);
  EXPECT_EQ(DWORD{info.FlashRamSize[2]}, 600u * 1 * 3);
  const auto sent = Device([](sim::Kq8100CommandSet& d) { return d.rawParameter(); });
  ASSERT_EQ(sent.size(), 32u);
  EXPECT_EQ(sent[0], 10);
  EXPECT_EQ(sent[4], 5);
  EXPECT_EQ(sent[8], 100);
  Bytes data(1800);
  ASSERT_TRUE(Scanner().Read_FlashRAM_Data(data.data(), 1800, 2)) << gErrorCode.load();
  EXPECT_EQ(data, Device([](sim::Kq8100CommandSet& d) { return d.rawBytes(0, 1800); }));
  ASSERT_TRUE(Scanner().Write_FlashRAM_Data(data.data(), 100, 2));
  EXPECT_EQ(Device([](sim::Kq8100CommandSet& d) { return d.flashRam(); }), Bytes(data.begin(), data.begin() + 100));
  RawDataInfo stats{};
  ASSERT_TRUE(Scanner().Get_Raw_Data_Info(&stats)) << gErrorCode.load();
  EXPECT_EQ(DWORD{stats.Ability1}, 3u);
  EXPECT_GE(WORD{stats.max[0]}, WORD{stats.min[0]});
  // A device without raw data: 120 and nothing read.
  Device([](sim::Kq8100CommandSet& d) {
    d.setRawFormat({600, 1, 24, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    d.clearLog();
  });
  ASSERT_TRUE(Scanner().Read_FlashRAM_Info(&info));
  EXPECT_FALSE(Scanner().Read_FlashRAM_Data(data.data(), 1800, 2));
  EXPECT_EQ(gErrorCode.load(), 120u);
  EXPECT_TRUE(Records(0x1006).empty());
}

TEST_F(KQ8100Machine, ARawFormatWithoutALineIsRefusedInsteadOfReadForever) {
  Initialise();
  Device([](sim::Kq8100CommandSet& d) { d.setRawFormat({0, 1, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); });
  FlashRAMInfo info{};
  ASSERT_TRUE(Scanner().Read_FlashRAM_Info(&info));
  Bytes data(64);
  EXPECT_FALSE(Scanner().Read_FlashRAM_Data(data.data(), 64, 2));
  EXPECT_EQ(gErrorCode.load(), 120u);
  EXPECT_TRUE(Records(0x1006).empty());
}

TEST_F(KQ8100Machine, BackupPanelApplicationListFinishAndFaxBoard) {
  Initialise();
  Device([](sim::Kq8100CommandSet& d) {
    d.setBackup(1, Bytes(50, 0x5A));
    d.setPanelWords({0x102, 0x210, 0x10080, 0x20040, 0x301, 0x400, 0, 0, 0, 0});
  });
  BYTE info[20] = {};
  ASSERT_TRUE(Scanner().Read_Backup_Info(info)) << gErrorCode.load();
  EXPECT_EQ(cdb::GetLittleEndian(info, 4), 50u);
  EXPECT_EQ(cdb::GetLittleEndian(info + 4, 4), 1u);
  Bytes backup(50);
  ASSERT_TRUE(Scanner().Read_Backup_Data(backup.data(), 50));
  EXPECT_EQ(backup, Bytes(50, 0x5A));
  ASSERT_TRUE(Scanner().Send_Backup_Data_FinishedEvent(77));
  EXPECT_EQ(Device([](sim::Kq8100CommandSet& d) { return d.backupFinished(); }), std::optional<std::uint32_t>(77));

  BYTE panel[8] = {};
  ASSERT_TRUE(Scanner().Read_Lcd_Information(panel)) << gErrorCode.load();
  EXPECT_EQ(Bytes(panel, panel + 8), Bytes({0x02, 0x10, 0x80, 0x00, 0x40, 0x00, 0x01, 0x00}));

  const Bytes list = {'A', 'P', 'P', 1, 2, 3};
  ASSERT_TRUE(Scanner().Send_App_list_And_CheckSum(static_cast<WORD>(list.size()), list.data()));
  EXPECT_EQ(Device([](sim::Kq8100CommandSet& d) { return d.appList(); }), list);
  ASSERT_TRUE(Scanner().Send_App_list_Key()) << gErrorCode.load();
  EXPECT_TRUE(Device([](sim::Kq8100CommandSet& d) { return d.appListKeyed(); }));
  ASSERT_TRUE(Scanner().Send_Finish_Cmd());
  EXPECT_EQ(Device([](sim::Kq8100CommandSet& d) { return d.finishCount(); }), 1u);

  const Bytes fax = {9, 8, 7};
  ASSERT_TRUE(Scanner().Send_Fax_Board_Data(6, 3, fax.data()));
  EXPECT_EQ(Device([](sim::Kq8100CommandSet& d) { return d.faxBoard(6); }), fax);
}

TEST_F(KQ8100Machine, WithoutTheFaxCapabilityFaxBoardDataSendsNothing) {
  Device([](sim::Kq8100CommandSet& d) { d.setCapability({0x80}); });
  Initialise();
  const Bytes fax = {9, 8, 7};
  EXPECT_TRUE(Scanner().Send_Fax_Board_Data(6, 3, fax.data()));
  EXPECT_TRUE(Log().empty());
}

// ---- the check of scan parameters against the tags -----------------------------------------

TEST_F(KQ8100Machine, ListedValuesAndTheirNearestNeighbours) {
  Device([](sim::Kq8100CommandSet& d) {
    sim::TagStreamBytes s = d.deviceInformation();
    s.addArray(40, 103, {150, 200, 300, 600}).addRange(41, 302, 0, 255, 1).addRange(42, 303, 75, 600, 25);
    s.add(43, 110, Bytes(16, 1));
    d.setDeviceInformation(s);
  });
  Initialise();
  struct Case {
    DWORD tag, value, answer, nearest;
  };
  const Case cases[] = {{40, 250, 2, 200}, {40, 260, 2, 300}, {40, 100, 2, 150}, {40, 700, 2, 600}, {40, 300, 1, 0},
                        {42, 600, 1, 0},   {42, 610, 2, 600}, {41, 256, 2, 255}, {41, 255, 1, 0}};
  for (const Case& c : cases) {
    DWORD lower = 0, upper = 0;
    EXPECT_EQ(Scanner().CheckDeviceInfoValue(c.tag, c.value, lower, upper), c.answer) << c.tag << " " << c.value;
    if (c.answer == 2) {
      EXPECT_EQ(CKQ8100::NearestValue(c.value, lower, upper), c.nearest) << c.tag << " " << c.value;
    }
  }
  // An array of rationals has no values to match: an error, not a walk without end.
  DWORD lower = 0, upper = 0;
  EXPECT_EQ(Scanner().CheckDeviceInfoValue(43, 1, lower, upper), 0u);
  EXPECT_EQ(gErrorCode.load(), 123u);
  EXPECT_EQ(Scanner().CheckDeviceInfoValue(99, 1, lower, upper), 0u);
}

// A range as wide as 64 bits answers at once: the check runs in a child process, so that a
// check that walked the range step by step would be ended instead of holding the test.
TEST_F(KQ8100Machine, ARangeOfAnyWidthIsCheckedWithoutWalkingIt) {
  constexpr ULONGLONG kTop = ~ULONGLONG{0};
  Device([&](sim::Kq8100CommandSet& d) {
    sim::TagStreamBytes s = d.deviceInformation();
    s.addRange(50, 305, 0, kTop, 1).addRange(51, 305, 5, kTop, 10).addRange(52, 305, 1000, kTop, 7);
    s.addRange(53, 304, 0, 0xFFFFFFFF, 1).addRange(54, 305, 600, 75, 25);
    d.setDeviceInformation(s);
  });
  Initialise();
  struct Case {
    DWORD tag, value, answer, lower, upper;
  };
  static constexpr Case kCases[] = {
      {50, 300, 1, 299, 301}, {50, 0, 1, 0, 1},         {51, 300, 2, 295, 305},
      {51, 305, 1, 295, 315}, {52, 300, 2, 1000, 1000}, {53, 0xFFFFFFFF, 1, 0xFFFFFFFE, 0xFFFFFFFF},
      {54, 300, 2, 600, 75},  // maximum below minimum: no values at all
  };
  CKQ8100& object = Scanner();
  // The initialisation's device connections ended in the simulator's threads: forked while
  // they still ran, the child could wait for ever on a lock one of them held.
  ASSERT_TRUE(scanner->server->waitForNoConnections(std::chrono::milliseconds(testsupport::kLongWaitMs)));
  testsupport::ForkedChild child([&] {
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
      const Case& c = kCases[i];
      DWORD lower = 0, upper = 0;
      const DWORD answer = object.CheckDeviceInfoValue(c.tag, c.value, lower, upper);
      if (answer != c.answer || (answer == 2 && (lower != c.lower || upper != c.upper))) return static_cast<int>(i + 1);
    }
    return 0;
  });
  const testsupport::ChildEnd end = child.wait(20000);
  ASSERT_EQ(end.way, testsupport::ChildEnd::Way::Exited) << "the check " << end;
  EXPECT_EQ(end, 0) << "case " << end.code << " (counting from 1) answered otherwise";
}

// A gray mode the device does not list is refused; a resolution it does not list is scanned at
// the nearest listed one (this test pinned a refusal before the resize stage came in).
TEST_F(KQ8100Machine, AGrayModeTheDeviceDoesNotListIsRefusedAndAnUnlistedResolutionIsNot) {
  Device([](sim::Kq8100CommandSet& d) {
    sim::TagStreamBytes s;
    // The same stream without gray through filter 2.
    s.addString(1, "Kovrel").addString(2, "KQ8100").addArray(7, 103, {150, 300}).addArray(8, 103, {150, 300});
    s.addArray(9, 102, {0}).addArray(10, 102, {0, 4, 5}).addUnsigned(12, 2, 8).addUnsigned(17, 3, 3508);
    d.setDeviceInformation(s);
  });
  Initialise();
  ScanParam p = PatternGrayPage(SCANMETHOD_FLATBED);
  EXPECT_FALSE(SetScanParameter(&p));
  EXPECT_EQ(gErrorCode.load(), 123u);
  p.ColorFilter = 0;  // gray without a filter: listed
  p.Xres = p.YRes = 200;
  p.PixelNum = 1600;
  p.LineNum = 2200;
  EXPECT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  EndScanJob();
}

// ---- unlisted resolutions and modes: the nearest listed scan, resized by the library -----

// A gray test-pattern page of width x length (1/300 inch) at the resolutions given.
ScanParam PatternPageAt(WORD xres, WORD yres, WORD width, WORD length) {
  ScanParam p = PatternGrayPage(SCANMETHOD_FLATBED);
  p.Width = width;
  p.Length = length;
  p.Xres = xres;
  p.YRes = yres;
  p.PixelNum = static_cast<WORD>(DWORD{xres} * width / 300);
  // A YRes of 0 stands for the X resolution.
  p.LineNum = static_cast<WORD>(DWORD{yres != 0 ? yres : xres} * length / 300);
  return p;
}

WORD Word(const Bytes& b, std::size_t at) { return static_cast<WORD>(b[at] | (b[at + 1] << 8)); }
DWORD Dword(const Bytes& b, std::size_t at) {
  return DWORD{b[at]} | (DWORD{b[at + 1]} << 8) | (DWORD{b[at + 2]} << 16) | (DWORD{b[at + 3]} << 24);
}

struct ResolutionCase {
  WORD xres, yres;        // asked
  WORD deviceX, deviceY;  // told to the device (it lists 75, 150, 200, 300, 600; X and Y alike)
  // The device's pixels and lines of the window (4 x 601/300 inch): its line reaches the
  // window's right edge on the bound of 8, its lines the window's bottom edge.
  DWORD devicePixels, deviceLines;
};

class KQ8100Resolution : public KQ8100Machine, public ::testing::WithParamInterface<ResolutionCase> {};

// The device's window carries the nearest listed resolution with its own pixel and line counts;
// the application receives the lines and line size it asked for.
TEST_P(KQ8100Resolution, ScansAtTheNearestListedResolutionAndDeliversTheAskedSize) {
  const ResolutionCase c = GetParam();
  Initialise();
  scanner->engine->placeOnFlatbed(sim::Sheet::testPattern(1));
  constexpr WORD kWidth = 1200, kLength = 601;
  ScanParam p = PatternPageAt(c.xres, c.yres, kWidth, kLength);
  const Side side = ScanOneSide(p);
  ASSERT_TRUE(side.ok) << gErrorCode.load();
  const auto windows = Records(0x0024);
  ASSERT_EQ(windows.size(), 1u);
  const Bytes& w = windows[0].dataOut;
  ASSERT_EQ(w.size(), 64u);
  EXPECT_EQ(Word(w, 0), c.deviceX);
  EXPECT_EQ(Word(w, 2), c.deviceY);
  EXPECT_EQ(Dword(w, 12), c.devicePixels);
  EXPECT_EQ(Dword(w, 16), c.deviceLines);
  EXPECT_EQ(side.bytes.size(), std::size_t{p.PixelNum} * p.LineNum);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KQ8100Resolution,
    ::testing::Values(ResolutionCase{300, 300, 300, 300, 1200, 601},  // listed
                                                                      // a tie: the lower; 400 2/3 lines
                      ResolutionCase{250, 250, 200, 200, 800, 401},
                      ResolutionCase{260, 260, 300, 300, 1200, 601},  // nearer above
                      // nearer below; 150 1/4 lines
                      ResolutionCase{100, 100, 75, 75, 304, 151},
                      // a tie between 300 and 600
                      ResolutionCase{450, 450, 300, 300, 1200, 601},
                      ResolutionCase{700, 700, 600, 600, 2400, 1202},  // above the highest
                      ResolutionCase{50, 50, 75, 75, 304, 151},        // below the lowest
                      // Without its own Y resolution the device scans Y as X
                      // (a Y of 0 is X: the application's lines, not resized).
                      ResolutionCase{300, 150, 300, 300, 1200, 601}, ResolutionCase{150, 0, 150, 150, 600, 300}),
    [](const ::testing::TestParamInfo<ResolutionCase>& info) {
      return "asked" + std::to_string(info.param.xres) + "x" + std::to_string(info.param.yres);
    });

// Each delivered pixel of a resized scan lies within the device's pixels around the point it
// stands for: the lines are the device's test pattern scaled, not other lines or a shifted one.
TEST_F(KQ8100Machine, AResizedScanIsTheDevicesPatternScaled) {
  Initialise();
  scanner->engine->placeOnFlatbed(sim::Sheet::testPattern(1));
  ScanParam p = PatternPageAt(250, 250, 1200, 600);  // scanned at 200 dpi: 800 x 400 pixels
  const Side side = ScanOneSide(p);
  ASSERT_TRUE(side.ok) << gErrorCode.load();
  const DWORD outPixels = p.PixelNum, outLines = p.LineNum, srcPixels = 800, srcLines = 400;
  ASSERT_EQ(side.bytes.size(), std::size_t{outPixels} * outLines);
  std::vector<Bytes> source(srcLines, Bytes(srcPixels));
  for (DWORD y = 0; y < srcLines; ++y) sim::pattern::renderLine({1, sim::Side::Front, y}, source[y]);
  DWORD outside = 0;
  for (DWORD y = 0; y < outLines && outside < 10; ++y) {
    const DWORD sy = y * srcLines / outLines;
    for (DWORD x = 0; x < outPixels; ++x) {
      const DWORD sx = x * srcPixels / outPixels;
      int low = 255, high = 0;
      for (DWORD yy = sy > 0 ? sy - 1 : 0; yy <= std::min(sy + 2, srcLines - 1); ++yy)
        for (DWORD xx = sx > 0 ? sx - 1 : 0; xx <= std::min(sx + 2, srcPixels - 1); ++xx) {
          low = std::min<int>(low, source[yy][xx]);
          high = std::max<int>(high, source[yy][xx]);
        }
      const int value = side.bytes[std::size_t{y} * outPixels + x];
      if (value < low || value > high) {
        ADD_FAILURE() << "line " << y << " pixel " << x << ": " << value << " not in [" << low << ", " << high << "]";
        if (++outside >= 10) break;
      }
    }
  }
}

// The default stream with the modes given under ScanMode (the first entry of a tag counts).
sim::TagStreamBytes WithModes(const sim::TagStreamBytes& stream, const std::vector<std::uint64_t>& modes) {
  sim::TagStreamBytes s;
  s.addArray(10, 102, modes);
  Bytes bytes = s.bytes();
  bytes.insert(bytes.end(), stream.bytes().begin(), stream.bytes().end());
  return sim::TagStreamBytes(bytes);
}

// Line art on a device without a line-art mode: the device scans gray and the library makes
// the line art from it, each bit set where the gray pixel is dark.
TEST_F(KQ8100Machine, LineArtOnADeviceWithoutALineArtModeIsScannedGrayAndBinarised) {
  Device([](sim::Kq8100CommandSet& d) { d.setDeviceInformation(WithModes(d.deviceInformation(), {2, 4, 5})); });
  Initialise();
  scanner->engine->placeOnFlatbed(sim::Sheet::testPattern(1));
  ScanParam p = PatternPageAt(300, 300, 1200, 600);
  p.ScanMode = SCANMODE_LINEART;
  p.BitsPerPixel = 1;
  const Side side = ScanOneSide(p);
  ASSERT_TRUE(side.ok) << gErrorCode.load();
  const auto windows = Records(0x0024);
  ASSERT_EQ(windows.size(), 1u);
  const Bytes& w = windows[0].dataOut;
  EXPECT_EQ(w[26], 2);  // gray through filter 2
  EXPECT_EQ(Dword(w, 12), 1200u);
  const DWORD lineBytes = 1200 / 8;
  ASSERT_EQ(side.bytes.size(), std::size_t{lineBytes} * 600);
  Bytes gray(1200);
  for (DWORD y = 0; y < 600; ++y) {
    sim::pattern::renderLine({1, sim::Side::Front, y}, gray);
    for (DWORD k = 0; k < lineBytes; ++k) {
      BYTE bits = 0;
      for (DWORD i = 0; i < 8; ++i) bits = static_cast<BYTE>((bits << 1) | (gray[k * 8 + i] < 128 ? 1 : 0));
      ASSERT_EQ(side.bytes[std::size_t{y} * lineBytes + k], bits) << "line " << y << " byte " << k;
    }
  }
}

// Line art on a device that lists it is the device's own: no gray scan.
TEST_F(KQ8100Machine, LineArtOnADeviceWithALineArtModeIsTheDevicesOwn) {
  Initialise();
  ScanParam p = PatternPageAt(300, 300, 1280, 600);
  p.ScanMode = SCANMODE_LINEART;
  p.BitsPerPixel = 1;
  scanner->engine->placeOnFlatbed(sim::Sheet::testPattern(1));
  const Side side = ScanOneSide(p);
  ASSERT_TRUE(side.ok) << gErrorCode.load();
  EXPECT_EQ(side.bytes.size(), std::size_t{1280 / 8} * 600);
  const auto windows = Records(0x0024);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].dataOut[26], 0);  // line art
  EXPECT_EQ(Dword(windows[0].dataOut, 12), 1280u);
}

// A sheet printed with three bands side by side, 4 x 1 inch: black, mid-gray, white.
sim::Sheet ThreeBandSheet() {
  auto picture = std::make_shared<sim::Picture>();
  picture->width = 400;
  picture->height = 100;
  picture->xDpi = picture->yDpi = 100;
  picture->pixels.resize(std::size_t{picture->width} * picture->height);
  for (std::uint32_t y = 0; y < picture->height; ++y)
    for (std::uint32_t x = 0; x < picture->width; ++x)
      picture->pixels[std::size_t{y} * picture->width + x] = x < 133 ? 0 : x < 266 ? 128 : 255;
  sim::Sheet sheet;
  sheet.image = std::make_shared<sim::PictureImage>(picture, nullptr);
  return sheet;
}

// The share of set (black) bits among pixels [from, to) of every line of a line-art side.
double BlackShare(const Bytes& side, DWORD lineBytes, DWORD from, DWORD to) {
  std::size_t black = 0, all = 0;
  for (std::size_t line = 0; (line + 1) * lineBytes <= side.size(); ++line)
    for (DWORD x = from; x < to; ++x, ++all)
      if ((side[line * lineBytes + x / 8] & (0x80 >> (x % 8))) != 0) ++black;
  return all == 0 ? 0 : static_cast<double>(black) / static_cast<double>(all);
}

// The family's window and mode list have no halftone: at every resolution the device scans
// gray and the library makes the halftone, black where the sheet is black, white where it
// is white, and about half the dots in its mid-gray band.
TEST_F(KQ8100Machine, HalftoneIsScannedGrayAndMadeByTheLibraryAtEveryResolution) {
  Initialise();
  for (const WORD dpi : {WORD{150}, WORD{200}, WORD{300}, WORD{100}}) {
    SCOPED_TRACE(dpi);
    Device([](sim::Kq8100CommandSet& d) { d.clearLog(); });
    scanner->engine->placeOnFlatbed(ThreeBandSheet());
    ScanParam p = PatternPageAt(dpi, dpi, 1200, 300);
    p.ScanMode = SCANMODE_HALFTONE;
    p.BitsPerPixel = 1;
    p.ColorFilter = 0;
    p.HTPatternNo = 1;
    const Side side = ScanOneSide(p);
    ASSERT_TRUE(side.ok) << gErrorCode.load();
    const auto windows = Records(0x0024);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].dataOut[26], 4);  // gray without a filter
    const DWORD lineBytes = p.PixelNum / 8, band = p.PixelNum / 3, margin = dpi / 25;
    ASSERT_EQ(side.bytes.size(), std::size_t{lineBytes} * p.LineNum);
    EXPECT_EQ(BlackShare(side.bytes, lineBytes, margin, band - margin), 1.0);
    EXPECT_NEAR(BlackShare(side.bytes, lineBytes, band + margin, 2 * band - margin), 0.5, 0.1);
    EXPECT_EQ(BlackShare(side.bytes, lineBytes, 2 * band + margin, p.PixelNum - margin), 0.0);
  }
}

// The checks that refuse a request before anything is kept.
TEST_F(KQ8100Machine, RequestsTheDeviceCannotTakeAreRefusedWithTheirStatus) {
  Initialise();
  struct Case {
    const char* what;
    void (*change)(ScanParam&);
    DWORD status;
  };
  const Case cases[] = {
      {"accessory scan", [](ScanParam& p) { p.ScanMethod = SCANMETHOD_ACCESSORY; }, 107},
      {"feeder without paper", [](ScanParam& p) { p.ScanMethod = 1; }, 105},
      {"gray through a filter not listed", [](ScanParam& p) { p.ColorFilter = 1; }, 123},
      {"no pixels", [](ScanParam& p) { p.PixelNum = 0; }, 116},
      {"no width", [](ScanParam& p) { p.Width = 0; }, 116},
      // The family's window has no depth: the device scans gray at 8 bits a pixel only, so
      // gray at 4 (an even or an odd pixel count, at a listed resolution or not) or 2 bits a
      // pixel is refused before it scans.
      {"4-bit gray", [](ScanParam& p) { p.BitsPerPixel = 4; }, 151},
      {"4-bit gray of an odd pixel count", [](ScanParam& p) { p.BitsPerPixel = 4, p.PixelNum = 1201; }, 151},
      {"4-bit gray at an unlisted resolution", [](ScanParam& p) { p.BitsPerPixel = 4, p.Xres = p.YRes = 133; }, 151},
      {"2-bit gray", [](ScanParam& p) { p.BitsPerPixel = 2; }, 151},
      // The family's class reads page by page only.
      {"continuous feeding", [](ScanParam& p) { p.ScanMethod = 1, p.ExtScanParam = kExtValid | kExtContinuous; }, 123},
      {"continuous two-sided feeding",
       [](ScanParam& p) { p.ScanMethod = SCANMETHOD_DUPLEX, p.ExtScanParam = kExtValid | kExtContinuous; }, 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanParam p = PatternPageAt(300, 300, 1200, 600);
    c.change(p);
    gErrorCode = 0;
    EXPECT_FALSE(SetScanParameter(&p));
    EXPECT_EQ(gErrorCode.load(), c.status);
    EndScanJob();
  }
  // The family's window has no form for YCbCr, compressed or not: every JPEG mode is refused
  // as a device without JPEG refuses it, and so is YCbCr.
  for (BYTE mode = SCANMODE_YCBCR; mode <= SCANMODE_GRAY_JPEG; ++mode) {
    SCOPED_TRACE(static_cast<int>(mode));
    ScanParam p = PatternPageAt(150, 150, 1200, 600);
    p.ScanMode = mode;
    p.BitsPerPixel = mode == SCANMODE_GRAY_JPEG ? 8 : 24;
    gErrorCode = 0;
    EXPECT_FALSE(SetScanParameter(&p));
    EXPECT_EQ(gErrorCode.load(), 116u);
    EndScanJob();
  }
  EXPECT_TRUE(Records(0x0024).empty()) << "no window reaches the device";
  // 50 dpi is scanned at 75: a window of 16/300 inch is scanned a pixel bound wide and resized.
  ScanParam narrow = PatternPageAt(50, 50, 16, 600);
  EXPECT_TRUE(SetScanParameter(&narrow)) << gErrorCode.load();
  EndScanJob();
}

TEST_F(KQ8100Machine, AColourRequestOnADeviceWithoutColourIsRefused) {
  Device([](sim::Kq8100CommandSet& d) { d.setDeviceInformation(WithModes(d.deviceInformation(), {0, 2, 4})); });
  Initialise();
  ScanParam p = PatternPageAt(300, 300, 1200, 600);
  p.ScanMode = SCANMODE_COLOR;
  p.BitsPerPixel = 24;
  EXPECT_FALSE(SetScanParameter(&p));
  EXPECT_EQ(gErrorCode.load(), 123u);
  EndScanJob();
}

// Within a job the parameters in force stay: a new request answers TRUE and changes nothing.
TEST_F(KQ8100Machine, ARequestWithinAJobKeepsTheJobsParameters) {
  Initialise();
  scanner->engine->placeOnFlatbed(sim::Sheet::testPattern(1));
  ScanParam p = PatternPageAt(300, 300, 1200, 600);
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  const Side side = ReadSide(100000);
  // The page is read ahead of the application's page: the job holds its parameters.
  ScanParam other = PatternPageAt(250, 250, 1200, 600);
  other.ScanMethod = SCANMETHOD_ACCESSORY;  // refused with 107 were it checked
  gErrorCode = 0;
  EXPECT_TRUE(SetScanParameter(&other));
  EXPECT_EQ(gErrorCode.load(), 0u);
  StopScan();
  EndScanJob();
  ASSERT_TRUE(side.ok) << gErrorCode.load();
  ExpectPatternLines(side.bytes, 1200, 600, 1, sim::Side::Front);
  EXPECT_EQ(Records(0x0024).size(), 1u);
}

// A duplex job of an odd page count is run as whole sheets.
TEST_F(KQ8100Machine, ADuplexJobOfThreeSidesAsksTheDeviceForFour) {
  Initialise();
  ASSERT_TRUE(scanner->engine->loadFeederPattern(2));
  ScanParam p = PatternPageAt(300, 300, 1200, 600);
  p.ScanMethod = SCANMETHOD_DUPLEX;
  p.byTotalPages = 3;
  const Side front = ScanOneSide(p);
  ASSERT_TRUE(front.ok) << gErrorCode.load();
  const auto windows = Records(0x0024);
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows[0].dataOut[24], 3);  // duplex
  EXPECT_EQ(windows[0].dataOut[31], 2);  // sheets
}

// An application that reads with ReadScanEx is told the whole lines of the bytes it gets.
// Line art off the byte bound comes in lines of whole bytes (the pixels' bits, the last byte
// padded white): the lines told never outrun the lines that have arrived, and with requests
// of whole lines every line of the window is told, each arriving whole. The device's own
// line art cut back from its bound, and gray resized and binarised by the library.
TEST_F(KQ8100Machine, ReadScanExTellsTheLinesOfLineArtOffTheByteBoundThatArrive) {
  const struct {
    const char* name;
    WORD pixels, dpi;
  } rows[] = {{"the device's line art, 1275 pixels at 300 dpi", 1275, 300},
              {"resized, 425 pixels at 100 dpi", 425, 100}};
  Initialise();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    scanner->engine->placeOnFlatbed(sim::Sheet::testPattern(1));
    ScanParam p =
        PatternPageAt(row.dpi, row.dpi, static_cast<WORD>((DWORD{row.pixels} * 300 + row.dpi - 1) / row.dpi), 300);
    p.PixelNum = row.pixels;
    p.ScanMode = SCANMODE_LINEART;
    p.BitsPerPixel = 1;
    const DWORD lineBytes = (DWORD{row.pixels} + 7) / 8;
    ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
    ASSERT_TRUE(StartScan()) << gErrorCode.load();
    // Two hundred lines a request: more lines than a line has bytes, so that a line size one
    // byte short would tell a line more than arrived in each request.
    Bytes page;
    Bytes buffer(200 * lineBytes);
    DWORD told = 0;
    for (int call = 0; call < 1000 && page.size() < std::size_t{lineBytes} * p.LineNum; ++call) {
      IO_Status io{buffer.data(), static_cast<DWORD>(buffer.size()), 0, 0};
      const BOOL ok = ReadScanEx(&io);
      ASSERT_TRUE(ok) << "call " << call << ": " << gErrorCode.load();
      ASSERT_LE(io.dwEffectiveSize, buffer.size());
      page.insert(page.end(), buffer.begin(), buffer.begin() + io.dwEffectiveSize);
      EXPECT_EQ(io.dwEffectiveSize, io.dwLineCount * lineBytes) << "call " << call << ": whole lines, each told";
      told += io.dwLineCount;
      ASSERT_LE(told, page.size() / lineBytes) << "call " << call << ": lines told that have not arrived";
    }
    StopScan();
    EndScanJob();
    EXPECT_EQ(page.size(), std::size_t{lineBytes} * p.LineNum);
    EXPECT_EQ(told, DWORD{p.LineNum});
    // Each line ends on its byte: the bits past its pixels are white.
    const BYTE pad = static_cast<BYTE>(0xFFu >> (row.pixels % 8));
    for (DWORD y = 0; y < page.size() / lineBytes; ++y)
      ASSERT_EQ(page[std::size_t{y} * lineBytes + lineBytes - 1] & pad, 0) << "line " << y << ": its pad bits";
  }
}

// ---- line art and halftone of any pixel count ------------------------------------------

// A sheet 8.5 x 1.5 inch printed at 600 dpi, the same on both faces: vertical stripes a tenth
// of an inch wide, black first, and black from column blackFrom (1/600 inch) to the sheet's
// right edge.
constexpr std::uint32_t kStripeDpi = 600;
constexpr std::uint32_t kStripe = kStripeDpi / 10;
bool StripeBlack(std::uint32_t column, std::uint32_t blackFrom) {
  return column >= blackFrom || (column / kStripe) % 2 == 0;
}
sim::Sheet StripeSheet(std::uint32_t blackFrom) {
  auto picture = std::make_shared<sim::Picture>();
  picture->width = 8 * kStripeDpi + kStripeDpi / 2;
  picture->height = kStripeDpi * 3 / 2;
  picture->xDpi = picture->yDpi = kStripeDpi;
  picture->pixels.resize(std::size_t{picture->width} * picture->height);
  for (std::uint32_t y = 0; y < picture->height; ++y)
    for (std::uint32_t x = 0; x < picture->width; ++x)
      picture->pixels[std::size_t{y} * picture->width + x] = StripeBlack(x, blackFrom) ? 0 : 255;
  sim::Sheet sheet;
  sheet.number = 1;
  sheet.length = picture->printedLength();
  sheet.image = std::make_shared<sim::PictureImage>(picture, picture);
  return sheet;
}

struct BinaryWindowCase {
  const char* name;
  WORD pixels, dpi;
  BYTE method;
  BYTE mode;     // line art or halftone
  BYTE pattern;  // halftone: the pattern asked for (diffused all the same), or 0 for error diffusion
  bool resized;  // the device scans gray and the library binarises and resizes
  bool onDisk;   // the job spills to disk
};

void PrintTo(const BinaryWindowCase& c, std::ostream* out) { *out << c.name; }

class KQ8100BinaryWindow : public KQ8100Machine, public ::testing::WithParamInterface<BinaryWindowCase> {};

// A line-art or halftone window of any pixel count is delivered whole: SetScanParameter keeps
// it, every side is whole lines of the line size the library gives for it (the pixels' bits,
// the last byte padded white), and each line is the paper's, its last pixels included: the
// black that ends the window, and no bit of the next line.
TEST_P(KQ8100BinaryWindow, EverySideIsWholeLinesOfThePapersPixels) {
  const BinaryWindowCase& c = GetParam();
  Watchdog watchdog(std::chrono::seconds(120), c.name);
  if (c.onDisk) {
    plat::kernel32::MemorySetting small;
    small.total = 128ull << 10;
    ASSERT_EQ(plat::kernel32::setMemorySetting(small), 0u);
  }
  Initialise();
  // The window ends at column `end` of the sheet; the last fifth of an inch before it is black.
  const std::uint32_t end = std::uint32_t{c.pixels} * kStripeDpi / c.dpi;
  const std::uint32_t blackFrom = end - kStripeDpi / 5;
  const bool feeder = c.method != SCANMETHOD_FLATBED;
  if (feeder) {
    ASSERT_TRUE(scanner->engine->loadFeeder({StripeSheet(blackFrom)}));
  } else {
    scanner->engine->placeOnFlatbed(StripeSheet(blackFrom));
  }
  ScanParam p{};
  p.Top = 30;
  p.Width = static_cast<WORD>(std::min<DWORD>((DWORD{c.pixels} * 300 + c.dpi - 1) / c.dpi, 2550));
  // An inch: at every resolution a whole number of the device's lines.
  p.Length = 300;
  p.PixelNum = c.pixels;
  p.LineNum = static_cast<WORD>(DWORD{p.Length} * c.dpi / 300);
  p.ScanMode = c.mode;
  p.ScanMethod = c.method;
  p.BitsPerPixel = 1;
  p.HTPatternNo = c.pattern;
  p.ColorFilter = 2;
  p.Highlight = 255;
  p.Xres = p.YRes = c.dpi;
  p.ExtScanParam = kExtValid;
  const ScanParam asked = p;
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  EXPECT_EQ(std::memcmp(&p, &asked, sizeof p), 0) << "the window as asked";
  const std::size_t sides = c.method == SCANMETHOD_DUPLEX ? 2 : 1;
  const std::vector<Side> got = ScanSidesOneByOne(sides);
  ASSERT_EQ(got.size(), sides) << gErrorCode.load();
  EXPECT_EQ(Logged("******* USE DISK ***********"), c.onDisk) << "the job spills to disk";
  const auto windows = Records(0x0024);
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows[0].dataOut[26] != 0, c.resized) << "the device scans gray";

  const DWORD lineBytes = (DWORD{c.pixels} + 7) / 8;
  // Where the library resizes, an edge may move by a pixel or two.
  const int slack = c.resized ? 2 : 0;
  const auto black = [&](int x) {
    const int at = std::clamp(x, 0, c.pixels - 1);
    return StripeBlack(static_cast<std::uint32_t>((2 * at + 1) * kStripeDpi / (2 * c.dpi)), blackFrom);
  };
  for (std::size_t i = 0; i < sides; ++i) {
    SCOPED_TRACE("side " + std::to_string(i));
    const Side& side = got[i];
    ASSERT_TRUE(side.ok) << gErrorCode.load();
    ASSERT_EQ(side.bytes.size(), std::size_t{lineBytes} * p.LineNum)
        << p.LineNum << " lines of " << lineBytes << " bytes";
    int wrong = 0;
    for (DWORD y = 0; y < p.LineNum && wrong < 10; ++y) {
      const BYTE* line = side.bytes.data() + std::size_t{y} * lineBytes;
      for (int x = 0; x < static_cast<int>(lineBytes * 8) && wrong < 10; ++x) {
        const bool bit = (line[x / 8] & (0x80 >> (x % 8))) != 0;
        if (x >= c.pixels) {
          if (bit) ++wrong, ADD_FAILURE() << "line " << y << ": pad bit " << x << " is not white";
          continue;
        }
        bool near = false;
        for (int d = -slack; d <= slack; ++d) near = near || black(x + d) != black(x);
        if (!near && bit != black(x))
          ++wrong, ADD_FAILURE() << "line " << y << " pixel " << x << " of " << c.pixels << " is "
                                 << (bit ? "black" : "white") << " on the paper's " << (bit ? "white" : "black");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KQ8100BinaryWindow,
    ::testing::Values(
        // Off the byte bound, resized: 100 dpi is scanned at 75 dpi; 2549 pixels at 300 dpi and
        // 5099 at 600, widened to the line-art bound, would pass the device's width, so the
        // device scans gray that wide at the resolution asked.
        BinaryWindowCase{"Lineart425At100Flatbed", 425, 100, SCANMETHOD_FLATBED, SCANMODE_LINEART, 0, true, false},
        BinaryWindowCase{"Lineart425At100Feeder", 425, 100, SCANMETHOD_ADF, SCANMODE_LINEART, 0, true, false},
        BinaryWindowCase{"Lineart425At100TwoSided", 425, 100, SCANMETHOD_DUPLEX, SCANMODE_LINEART, 0, true, false},
        BinaryWindowCase{"Lineart849At100Flatbed", 849, 100, SCANMETHOD_FLATBED, SCANMODE_LINEART, 0, true, false},
        BinaryWindowCase{"Lineart2549At300Feeder", 2549, 300, SCANMETHOD_ADF, SCANMODE_LINEART, 0, true, false},
        BinaryWindowCase{"Lineart2549At300TwoSided", 2549, 300, SCANMETHOD_DUPLEX, SCANMODE_LINEART, 0, true, false},
        BinaryWindowCase{"Lineart5099At600Flatbed", 5099, 600, SCANMETHOD_FLATBED, SCANMODE_LINEART, 0, true, false},
        BinaryWindowCase{"Lineart425At100FlatbedOnDisk", 425, 100, SCANMETHOD_FLATBED, SCANMODE_LINEART, 0, true, true},
        BinaryWindowCase{"Lineart849At100TwoSidedOnDisk", 849, 100, SCANMETHOD_DUPLEX, SCANMODE_LINEART, 0, true, true},
        // Off the byte bound, the device's own line art widened to its bound and cut back.
        BinaryWindowCase{"Lineart1275At300Flatbed", 1275, 300, SCANMETHOD_FLATBED, SCANMODE_LINEART, 0, false, false},
        BinaryWindowCase{"Lineart1275At300Feeder", 1275, 300, SCANMETHOD_ADF, SCANMODE_LINEART, 0, false, false},
        BinaryWindowCase{"Lineart2551At600TwoSided", 2551, 600, SCANMETHOD_DUPLEX, SCANMODE_LINEART, 0, false, false},
        BinaryWindowCase{"Lineart1275At300FeederOnDisk", 1275, 300, SCANMETHOD_ADF, SCANMODE_LINEART, 0, false, true},
        // Halftone is always made by the library from gray. The device's inquiry data name no
        // halftone pattern (its ability record's four are not the engine's), so a pattern
        // asked for is made by error diffusion.
        BinaryWindowCase{"Pattern1AsDiffusion425At100Flatbed", 425, 100, SCANMETHOD_FLATBED, SCANMODE_HALFTONE, 1, true,
                         false},
        BinaryWindowCase{"Pattern1AsDiffusion1275At300TwoSided", 1275, 300, SCANMETHOD_DUPLEX, SCANMODE_HALFTONE, 1,
                         true, false},
        BinaryWindowCase{"Diffusion849At100Feeder", 849, 100, SCANMETHOD_ADF, SCANMODE_HALFTONE, 0, true, false},
        BinaryWindowCase{"Diffusion2551At600FlatbedOnDisk", 2551, 600, SCANMETHOD_FLATBED, SCANMODE_HALFTONE, 0, true,
                         true},
        // On the byte bound, resized and not: as before.
        BinaryWindowCase{"Lineart424At100TwoSided", 424, 100, SCANMETHOD_DUPLEX, SCANMODE_LINEART, 0, true, false},
        BinaryWindowCase{"Lineart1272At300Feeder", 1272, 300, SCANMETHOD_ADF, SCANMODE_LINEART, 0, false, false},
        BinaryWindowCase{"Lineart1280At300Flatbed", 1280, 300, SCANMETHOD_FLATBED, SCANMODE_LINEART, 0, false, false},
        BinaryWindowCase{"Pattern1AsDiffusion1272At300Flatbed", 1272, 300, SCANMETHOD_FLATBED, SCANMODE_HALFTONE, 1,
                         true, false}),
    [](const ::testing::TestParamInfo<BinaryWindowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devcoretest
