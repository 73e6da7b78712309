// SCSI-attached simulated scanners through the scanner class driver and through ASPI:
// listed, selected, initialised and scanned with every line checked against the test
// pattern; long reads in the pieces each transport makes, as the engine received them;
// the CQ7 family's two-sided pages, interleaved and sequential, page by page and continuous;
// a check condition without sense data on every transport; and the K612G's flatbed limit
// and short last read.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/families/K612G.h"
#include "devcore/families/Q7.h"
#include "devcore/os/AccessCtrl.h"
#include "devcore/os/Platform.h"
#include "devcore/os/WinPlatform.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/tests/LogFixture.h"
#include "devcore/tests/PluggedScanner.h"
#include "devcore/tests/ScanPages.h"
#include "devcore/transport/AspiObject.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/transport/ScanModel.h"
#include "devcore/transport/ScsiObject.h"
#include "devcore/transport/UsbKQ4100.h"
#include "devcore/transport/UsbObject.h"
#include "platform/os/base/Module.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/fs/ShellFolders.h"
#include "platform/os/scsi/ScsiWire.h"
#include "sim/TestPattern.h"
#include "sim/host/ScsiDeviceServer.h"

namespace devcoretest {
namespace {

enum class Attach { ClassDriver, Aspi };

constexpr DWORD kShortMutexWaitMs = 500;
constexpr unsigned kAspiAdapter = 1;
constexpr unsigned kAspiTarget = 5;

sim::host::ScsiServerConfig At(const std::filesystem::path& socket, unsigned adapter = 0, unsigned target = 0) {
  sim::host::ScsiServerConfig config;
  config.socketPath = socket.string();
  config.portNumber = static_cast<std::uint8_t>(adapter);
  config.targetId = static_cast<std::uint8_t>(target);
  return config;
}

sim::EngineConfig ScsiEngine(sim::ModelProfile profile) {
  sim::EngineConfig config = InMemoryEngine("KVSIM00042");
  config.profile = std::move(profile);
  return config;
}

// The READ(10) image commands the engine received, with the bytes of each request.
std::vector<std::uint32_t> ImageReadPieces(const std::vector<sim::CommandRecord>& log) {
  std::vector<std::uint32_t> pieces;
  for (const sim::CommandRecord& r : log)
    if (r.commandBlock.size() == 10 && r.commandBlock[0] == 0x28 && r.commandBlock[2] == 0x00)
      pieces.push_back(r.transferLength.value_or(0));
  return pieces;
}

// The machine's platform, a fresh process state and the library's transports let go after.
class DeviceCoreMachineTest : public LogTest {
 protected:
  void SetUp() override {
    StartLog(2);
    DestroyPlatformObject();
    platform = new CWinPlatform;
    pPlatform = platform;
    platform->SetMutexWaitForTesting(kShortMutexWaitMs);
    gCtrlState = CTRL_IDLE;
    gErrorCode = 0;
    pScannerIO = nullptr;
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
  }
  void TearDown() override {
    CScanner::DeleteScannerObject();
    CUSBobject::DropDevices();
    CSCSIobject::DropDevices();
    CASPIobject::DropDevices();
    DestroyPlatformObject();
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    gCtrlState = CTRL_IDLE;
    LogTest::TearDown();
  }

  // The exported list under flag 2 (every matched device).
  static std::vector<DevInfo> ListedDevices() {
    DevInfo* list = nullptr;
    DWORD count = 0;
    EXPECT_TRUE(GetDeviceList(&list, &count, 2));
    std::vector<DevInfo> devices(list, list + count);
    if (list != nullptr) DestroyDeviceList(list);
    return devices;
  }

  CWinPlatform* platform = nullptr;
};

// A Z3-1200 on the SCSI bus, behind the class driver ("\\.\Scanner0") or on ASPI host
// adapter 1 at target 5.
class ScsiAttachedTest : public DeviceCoreMachineTest, public ::testing::WithParamInterface<Attach> {
 protected:
  void SetUp() override {
    DeviceCoreMachineTest::SetUp();
    engine = std::make_unique<sim::Fl5180Engine>(ScsiEngine(sim::ModelProfile::z3ScsiModel()));
    sim::host::ScsiServerConfig config;
    if (GetParam() == Attach::ClassDriver) {
      config.socketPath = plat::scsi::wire::classDriverSocket(0).string();
      config.targetId = 3;
    } else {
      config.socketPath = plat::scsi::wire::aspiSocket(kAspiAdapter, kAspiTarget).string();
      config.portNumber = kAspiAdapter;
      config.targetId = kAspiTarget;
    }
    server = std::make_unique<sim::host::ScsiDeviceServer>(*engine, config);
    ASSERT_TRUE(server->start());
  }
  void TearDown() override {
    DeviceCoreMachineTest::TearDown();
    server.reset();
    engine.reset();
  }

  std::unique_ptr<sim::Fl5180Engine> engine;
  std::unique_ptr<sim::host::ScsiDeviceServer> server;
};

TEST_P(ScsiAttachedTest, IsListedSelectedInitialisedAndScannedLineByLine) {
  const std::vector<DevInfo> devices = ListedDevices();
  ASSERT_EQ(devices.size(), 1u);
  const DevInfo& d = devices[0];
  EXPECT_STREQ(d.szDeviceName, "scsi:Kovrel:Z3-1200:KVSIM00042");
  EXPECT_STREQ(d.szVendorName, "Kovrel");
  EXPECT_STREQ(d.szModelName, "Z3-1200");
  EXPECT_STREQ(d.szSerialNumber, "KVSIM00042");
  EXPECT_EQ(d.LinkType, LINK_SCSI);
  EXPECT_STREQ(d.LinkIds.SCSI + 8, "Z3-1200");

  ASSERT_TRUE(SelectDevice("scsi:Kovrel:Z3-1200"));
  ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
  ASSERT_NE(pScannerIO, nullptr);
  EXPECT_STREQ(pScannerIO->GetInterfaceName(), "SCSI");
  // The device lock's object name as each transport gives it.
  if (GetParam() == Attach::ClassDriver) {
    EXPECT_EQ(CurrentObjectName(), "Scanner0");
    EXPECT_STREQ(pScannerIO->GetPortName(), "3");
  } else {
    EXPECT_EQ(CurrentObjectName(), "aspi1");
    EXPECT_STREQ(pScannerIO->GetPortName(), "5");
  }
  BYTE buttons[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(pScannerIO->GetButtonState(buttons, sizeof buttons));
  EXPECT_TRUE(std::all_of(std::begin(buttons), std::end(buttons), [](BYTE b) { return b == 0; }));

  ASSERT_TRUE(LampOn());
  engine->placeOnFlatbed(sim::Sheet::testPattern(1));
  ScanParam p = PatternGrayPage(SCANMETHOD_FLATBED);
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  const Side side = ReadSide(100000);
  StopScan();
  EndScanJob();
  ExpectPatternLines(side, 2400, 3300, 1, sim::Side::Front);
}

// Long reads: the class driver sends a read that fits 65535 bytes whole and splits a longer
// one in whole alignment units; ASPI splits every read that way.
TEST_P(ScsiAttachedTest, LongReadsGoInThePiecesOfTheTransport) {
  ASSERT_EQ(ListedDevices().size(), 1u);
  ASSERT_TRUE(SelectDevice("scsi:Kovrel:Z3-1200"));
  ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
  engine->placeOnFlatbed(sim::Sheet::testPattern(1));
  ASSERT_TRUE(pScannerIO->SetWindowCmd(PatternGrayPage(SCANMETHOD_FLATBED), false));
  ASSERT_TRUE(pScannerIO->ScanCmd(false)) << gErrorCode.load();
  engine->clearCommandLog();
  std::vector<BYTE> buffer(100000);
  ASSERT_TRUE(pScannerIO->SetReadCmd(0, buffer.data(), 100000, 0, 0x0A0D, 0, 0, 4800)) << gErrorCode.load();
  ASSERT_TRUE(pScannerIO->SetReadCmd(0, buffer.data(), 63000, 0, 0x0A0D, 0, 0, 4800)) << gErrorCode.load();
  const std::vector<std::uint32_t> pieces = ImageReadPieces(engine->commandLog());
  if (GetParam() == Attach::ClassDriver) {
    EXPECT_EQ(pieces, (std::vector<std::uint32_t>{62400, 37600, 63000}));
  } else {
    EXPECT_EQ(pieces, (std::vector<std::uint32_t>{62400, 37600, 62400, 600}));
  }
  // Every piece repeats the whole read's block.
  for (const sim::CommandRecord& r : engine->commandLog()) {
    const DWORD length = (DWORD{r.commandBlock[6]} << 16) | (DWORD{r.commandBlock[7]} << 8) | r.commandBlock[8];
    EXPECT_TRUE(length == 100000 || length == 63000) << length;
  }
  pScannerIO->ReleaseCmd(1);
}

INSTANTIATE_TEST_SUITE_P(Transports, ScsiAttachedTest, ::testing::Values(Attach::ClassDriver, Attach::Aspi),
                         [](const ::testing::TestParamInfo<Attach>& info) {
                           return info.param == Attach::ClassDriver ? std::string("ClassDriver") : std::string("Aspi");
                         });

// ---- the device lost during a job ----------------------------------------------------

// Where in a two-sided job of three sheets the SCSI-attached scanner goes away.
enum class LostAt { FirstSide, BetweenSheets, SecondSheet };

struct Unplugging {
  const char* name;
  Attach attach;
  LostAt at;
};

void PrintTo(const Unplugging& u, std::ostream* os) { *os << u.name; }

// Colour at 100 dpi over 8 x 11 inches: 800 pixels of three bytes, 1100 lines a side.
constexpr DWORD kLostLineBytes = 2400;
constexpr DWORD kLostLines = 1100;
constexpr std::size_t kLostSideBytes = std::size_t{kLostLineBytes} * kLostLines;

ScanParam ColourDuplexSheets(BYTE sheets) {
  ScanParam p = PatternGrayPage(SCANMETHOD_DUPLEX);
  p.ScanMode = SCANMODE_COLOR;
  p.BitsPerPixel = 24;
  p.ColorFilter = 0;
  p.Xres = p.YRes = 100;
  p.PixelNum = 800;
  p.LineNum = kLostLines;
  p.byTotalPages = static_cast<BYTE>(sheets * 2);
  return p;
}

class ScsiDeviceLostTest : public DeviceCoreMachineTest, public ::testing::WithParamInterface<Unplugging> {
 protected:
  void SetUp() override {
    DeviceCoreMachineTest::SetUp();
    engine = std::make_unique<sim::Fl5180Engine>(ScsiEngine(sim::ModelProfile::z3ScsiModel()));
    const std::filesystem::path socket = GetParam().attach == Attach::ClassDriver
                                             ? plat::scsi::wire::classDriverSocket(0)
                                             : plat::scsi::wire::aspiSocket(kAspiAdapter, kAspiTarget);
    server = std::make_unique<sim::host::ScsiDeviceServer>(
        *engine, GetParam().attach == Attach::ClassDriver ? At(socket, 0, 3) : At(socket, kAspiAdapter, kAspiTarget));
    ASSERT_TRUE(server->start());
  }
  void TearDown() override {
    DeviceCoreMachineTest::TearDown();
    server.reset();
    engine.reset();
  }

  // The library takes the scanner, as a program that starts does.
  void TakeTheScanner() {
    ASSERT_EQ(ListedDevices().size(), 1u);
    ASSERT_TRUE(SelectDevice("scsi:Kovrel:Z3-1200"));
    ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
    ASSERT_TRUE(LampOn()) << gErrorCode.load();
  }

  std::unique_ptr<sim::Fl5180Engine> engine;
  std::unique_ptr<sim::host::ScsiDeviceServer> server;
};

// The scanner unplugged in the first side, between the sheets and in the second sheet: the
// read it cuts fails with 129 (the device is gone), every side told whole before it is the
// sheet's own and whole, and after a replug the next job is whole.
TEST_P(ScsiDeviceLostTest, TheReadItCutsFailsAndNoCutSideIsToldWhole) {
  ASSERT_NO_FATAL_FAILURE(TakeTheScanner());
  ASSERT_TRUE(engine->loadFeederPattern(3));
  ScanParam p = ColourDuplexSheets(3);
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  if (GetParam().at == LostAt::FirstSide) server->unplugAfterDataInBytes(kLostSideBytes / 2);
  if (GetParam().at == LostAt::SecondSheet) server->unplugAfterDataInBytes(kLostSideBytes * 5 / 2);

  int whole = 0;
  DWORD failure = 0;
  for (std::uint32_t sheet = 1; sheet <= 3 && failure == 0; ++sheet) {
    for (int back = 0; back < 2 && failure == 0; ++back) {
      SCOPED_TRACE(std::to_string(sheet) + (back != 0 ? " back" : " front"));
      if (!StartScan()) {
        failure = gErrorCode.load();
        break;
      }
      const Side side = ReadSide(65536);
      if (!side.ok) {
        failure = gErrorCode.load();
        break;
      }
      // A side told whole is this sheet's, every line.
      EXPECT_NE(side.status & IOSTATUS_PAGE_DELIVERED, 0);
      ExpectPatternLines(side.bytes, kLostLineBytes, kLostLines, sheet, back != 0 ? sim::Side::Back : sim::Side::Front,
                         sim::Composition::Color);
      ++whole;
      StopScan();
      if (GetParam().at == LostAt::BetweenSheets && sheet == 1 && back == 1) server->unplug();
    }
  }
  EndScanJob();
  EXPECT_EQ(failure, STATUS_TRANSFER_FAILED) << "the read the lost device cut fails: the device is gone";
  EXPECT_EQ(whole, GetParam().at == LostAt::FirstSide ? 0 : 2) << "the sides read before the device went";

  // The program ends and a new one starts on the replugged scanner.
  ASSERT_TRUE(TerminateDriver());
  platform = new CWinPlatform;
  pPlatform = platform;
  platform->SetMutexWaitForTesting(kShortMutexWaitMs);
  server->replug();
  engine->clearFeeder();
  ASSERT_NO_FATAL_FAILURE(TakeTheScanner());
  ASSERT_TRUE(engine->loadFeederPattern(1, 7));
  p = ColourDuplexSheets(1);
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  for (int back = 0; back < 2; ++back) {
    SCOPED_TRACE(back != 0 ? "the next job's back" : "the next job's front");
    ASSERT_TRUE(StartScan()) << gErrorCode.load();
    const Side side = ReadSide(65536);
    ExpectPatternLines(side, kLostLineBytes, kLostLines, 7, back != 0 ? sim::Side::Back : sim::Side::Front,
                       sim::Composition::Color);
    StopScan();
  }
  EndScanJob();
}

INSTANTIATE_TEST_SUITE_P(
    Unplugged, ScsiDeviceLostTest,
    ::testing::Values(Unplugging{"ClassDriverInTheFirstSide", Attach::ClassDriver, LostAt::FirstSide},
                      Unplugging{"ClassDriverBetweenSheets", Attach::ClassDriver, LostAt::BetweenSheets},
                      Unplugging{"ClassDriverInTheSecondSheet", Attach::ClassDriver, LostAt::SecondSheet},
                      Unplugging{"AspiInTheFirstSide", Attach::Aspi, LostAt::FirstSide},
                      Unplugging{"AspiBetweenSheets", Attach::Aspi, LostAt::BetweenSheets},
                      Unplugging{"AspiInTheSecondSheet", Attach::Aspi, LostAt::SecondSheet}),
    [](const ::testing::TestParamInfo<Unplugging>& info) { return std::string(info.param.name); });

// While the class driver lists a scanner, ASPI is not asked: a scanner only ASPI reaches
// stays unlisted.
TEST_F(DeviceCoreMachineTest, AspiIsNotAskedWhileTheClassDriverListsAScanner) {
  sim::Fl5180Engine first(ScsiEngine(sim::ModelProfile::z3ScsiModel()));
  sim::Fl5180Engine second(ScsiEngine(sim::ModelProfile::cq7Model(true, sim::Link::Scsi)));
  sim::host::ScsiDeviceServer classDriver(first, At(plat::scsi::wire::classDriverSocket(7)));
  sim::host::ScsiDeviceServer aspi(second, At(plat::scsi::wire::aspiSocket(0, 2), 0, 2));
  ASSERT_TRUE(classDriver.start());
  ASSERT_TRUE(aspi.start());
  const std::vector<DevInfo> devices = ListedDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_STREQ(devices[0].szModelName, "Z3-1200");
}

// Two scanners on one host adapter: ASPI lists the one with the higher target id.
TEST_F(DeviceCoreMachineTest, AspiListsOneScannerPerAdapterTheHighestTarget) {
  sim::Fl5180Engine low(ScsiEngine(sim::ModelProfile::cq7Model(true, sim::Link::Scsi)));
  sim::Fl5180Engine high(ScsiEngine(sim::ModelProfile::z3ScsiModel()));
  sim::host::ScsiDeviceServer lowServer(low, At(plat::scsi::wire::aspiSocket(0, 2), 0, 2));
  sim::host::ScsiDeviceServer highServer(high, At(plat::scsi::wire::aspiSocket(0, 6), 0, 6));
  ASSERT_TRUE(lowServer.start());
  ASSERT_TRUE(highServer.start());
  const std::vector<DevInfo> devices = ListedDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_STREQ(devices[0].szModelName, "Z3-1200");
}

// An ASPI library that holds a command's request past the transport's wait: the request
// is aborted (and ended by the library) before the command returns, so the library never
// ends it into memory the transport no longer keeps; the command fails with 129.
TEST_F(DeviceCoreMachineTest, ARequestThatOutlivesItsWaitIsAbortedBeforeTheCommandReturns) {
  std::u16string folder;
  plat::fs::shellFolderPath(plat::fs::ShellFolder::System, folder);
  const std::filesystem::path library = plat::fs::toHostPath(folder + u"\\WNASPI32.DLL");
  std::filesystem::create_directories(library.parent_path());
  // The machine's system libraries are links into the build: the link goes, not its file.
  std::filesystem::remove(library);
  std::filesystem::copy_file(FL5180_PENDING_ASPI, library);
  CASPIobject::SetRequestWaitForTesting(200);
  struct RestoreWait {
    ~RestoreWait() { CASPIobject::SetRequestWaitForTesting(120000); }
  } restore;
  std::unique_ptr<DevInfo[]> devices;
  DWORD count = 0;
  CASPIobject::GetDeviceList(devices, count);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(devices[0].szDeviceName, "scsi:Kovrel:Z3-1200:ASPISIM01");
  CIoObject* io = CASPIobject::InitializeDevice(devices[0]);
  ASSERT_NE(io, nullptr);
  plat::Module held = plat::Module::open(library);
  ASSERT_TRUE(held);
  const auto outstanding = held.symbolAs<DWORD (*)()>("PendingAspiOutstanding");
  const auto aborted = held.symbolAs<DWORD (*)()>("PendingAspiAborted");
  ASSERT_NE(outstanding, nullptr);
  ASSERT_NE(aborted, nullptr);
  gErrorCode = 0;
  EXPECT_FALSE(io->TestUnitCmd(0));
  EXPECT_EQ(gErrorCode.load(), STATUS_TRANSFER_FAILED);
  EXPECT_EQ(outstanding(), 0u) << "the library still holds the request";
  EXPECT_EQ(aborted(), 1u);
  io->UninitializeDevice();
}

// A scanner whose vendor field fills its eight bytes ("MERROWIN", listed as "Merrowind"):
// each transport's record keeps the model copy whole after the vendor copy.
TEST_F(DeviceCoreMachineTest, EachCopyInTheLinkPartOfAScsiRecordKeepsItsOwnText) {
  sim::ModelProfile profile = sim::ModelProfile::z3ScsiModel();
  profile.inquiry.vendor = "MERROWIN";
  sim::Fl5180Engine first(ScsiEngine(profile));
  sim::Fl5180Engine second(ScsiEngine(profile));
  sim::host::ScsiDeviceServer classDriver(first, At(plat::scsi::wire::classDriverSocket(0)));
  sim::host::ScsiDeviceServer aspi(second, At(plat::scsi::wire::aspiSocket(0, 4), 0, 4));
  ASSERT_TRUE(classDriver.start());
  ASSERT_TRUE(aspi.start());
  std::unique_ptr<DevInfo[]> scsiList;
  DWORD scsiCount = 0;
  CSCSIobject::GetDeviceList(scsiList, scsiCount);
  std::unique_ptr<DevInfo[]> aspiList;
  DWORD aspiCount = 0;
  CASPIobject::GetDeviceList(aspiList, aspiCount);
  ASSERT_EQ(scsiCount, 1u);
  ASSERT_EQ(aspiCount, 1u);
  for (const DevInfo* d : {&scsiList[0], &aspiList[0]}) {
    EXPECT_STREQ(d->szVendorName, "Merrowind");
    EXPECT_STREQ(d->szModelName, "Z3-1200");
    EXPECT_EQ(std::string(d->LinkIds.SCSI, 8), "Merrowin");
    EXPECT_STREQ(d->LinkIds.SCSI + 8, "Z3-1200");
  }
}

// ---- CQ7: two-sided pages from a USB-attached CQ7-100 ---------------------------------

struct TwoSided {
  const char* name;
  bool interleaved;
  sim::Link link;
};

class Cq7DuplexTest : public DeviceCoreMachineTest, public ::testing::WithParamInterface<TwoSided> {
 protected:
  void SetUp() override {
    DeviceCoreMachineTest::SetUp();
    engine = std::make_unique<sim::Fl5180Engine>(
        ScsiEngine(sim::ModelProfile::cq7Model(GetParam().interleaved, GetParam().link)));
    if (GetParam().link == sim::Link::Usb) {
      sim::host::ServerConfig config;
      config.socketPath = (root.path() / "cq7.sock").string();
      config.instance = u"5&cq7&0&1";
      usb = std::make_unique<sim::host::DeviceServer>(*engine, config);
      ASSERT_TRUE(usb->start());
    } else {
      scsi = std::make_unique<sim::host::ScsiDeviceServer>(*engine, At(plat::scsi::wire::classDriverSocket(1)));
      ASSERT_TRUE(scsi->start());
    }
  }
  void TearDown() override {
    DeviceCoreMachineTest::TearDown();
    if (usb) usb->stop();
    scsi.reset();
    usb.reset();
    engine.reset();
  }
  // The CQ7 listed, selected and initialised, its lamp on and two sheets in its feeder.
  void Prepare() {
    const std::vector<DevInfo> devices = ListedDevices();
    ASSERT_EQ(devices.size(), 1u);
    ASSERT_TRUE(SelectDevice(devices[0].szDeviceName));
    ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
    ASSERT_NE(dynamic_cast<CQ7*>(CScanner::ScannerObject()), nullptr);
    ASSERT_TRUE(LampOn());
    engine->loadFeederPattern(2);
  }
  std::unique_ptr<sim::Fl5180Engine> engine;
  std::unique_ptr<sim::host::DeviceServer> usb;
  std::unique_ptr<sim::host::ScsiDeviceServer> scsi;
};

// A two-sided gray job of 1200-pixel lines, a window of lines, reading count sides; each
// side is started and stopped by the application, the rear side of a sheet too, and each
// stop succeeds.
std::vector<Side> ReadTwoSidedJob(WORD lines, int count) {
  ScanParam p = PatternGrayPage(SCANMETHOD_DUPLEX);
  p.Width = p.PixelNum = 1200;
  p.Length = p.LineNum = lines;
  p.EnableBatchScan = 1;
  std::vector<Side> sides;
  EXPECT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  for (int i = 0; i < count; ++i) {
    const BOOL started = StartScan();
    EXPECT_TRUE(started) << "side " << i << ": " << gErrorCode.load();
    if (!started) break;
    sides.push_back(ReadSide(150000));
    EXPECT_TRUE(StopScan()) << "side " << i << ": " << gErrorCode.load();
  }
  EndScanJob();
  return sides;
}

TEST_P(Cq7DuplexTest, BothSidesOfEverySheetArriveLineByLine) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // 4 x 5 inches (the sequential pages go two lines a command), in whole groups of lines.
  const std::vector<Side> sides = ReadTwoSidedJob(1504, 4);
  ASSERT_EQ(sides.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ExpectPatternLines(sides[i], 1200, 1504, static_cast<std::uint32_t>(i / 2 + 1),
                       (i & 1) != 0 ? sim::Side::Back : sim::Side::Front);
  }
  // Raw pages are read in blocks of two groups of lines (two lines without a group size).
  const std::vector<std::uint32_t> reads = ImageReadPieces(engine->commandLog());
  ASSERT_FALSE(reads.empty());
  if (GetParam().link == sim::Link::Usb) {
    std::vector<DWORD> lengths;
    for (const sim::CommandRecord& r : engine->commandLog())
      if (r.commandBlock[0] == 0x28 && r.commandBlock[2] == 0)
        lengths.push_back((DWORD{r.commandBlock[6]} << 16) | (DWORD{r.commandBlock[7]} << 8) | r.commandBlock[8]);
    EXPECT_EQ(lengths.front(), GetParam().interleaved ? 8u * 1200 * 2 : 2u * 1200);
  }
}

// A window of 1500 lines on a sheet longer than it: interleaved pages go in whole groups of
// 8 lines, so the device reads 1504 lines a side and the application gets all of them, as
// the reading stage stored them; sequential pages keep the window's 1500.
TEST_P(Cq7DuplexTest, AWindowOffTheGroupBoundaryIsDeliveredInWholeGroups) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const std::vector<Side> sides = ReadTwoSidedJob(1500, 2);
  ASSERT_EQ(sides.size(), 2u);
  const DWORD lines = GetParam().interleaved ? 1504 : 1500;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ExpectPatternLines(sides[i], 1200, lines, 1, i != 0 ? sim::Side::Back : sim::Side::Front);
  }
}

// Jobs of one two-sided sheet with a second in the feeder: as each job ends, its reading
// thread may be starting the next sheet, building that sheet's window from the device's
// line count and length, which the job's end restores to the device's own. Each job's sides
// arrive whole. Under ThreadSanitizer a restore before the reading thread has ended shows as
// a race only in the jobs whose threads' timing lets it (one in four or five, measured under
// load): eighty short jobs meet it in every run.
class Cq7JobEndTest : public Cq7DuplexTest {};

TEST_P(Cq7JobEndTest, JobsEndingAsTheReadingThreadStartsTheNextSheetDeliverWholeSides) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  constexpr int kJobs = 80;
  for (int job = 0; job < kJobs; ++job) {
    SCOPED_TRACE("job " + std::to_string(job));
    engine->clearFeeder();
    engine->loadFeederPattern(2);
    const std::vector<Side> sides = ReadTwoSidedJob(64, 2);
    ASSERT_EQ(sides.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      ExpectPatternLines(sides[i], 1200, 64, 1, i != 0 ? sim::Side::Back : sim::Side::Front);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Deliveries, Cq7JobEndTest, ::testing::Values(TwoSided{"InterleavedUsb", true, sim::Link::Usb}),
                         [](const ::testing::TestParamInfo<TwoSided>& info) { return std::string(info.param.name); });

// A page sent side after side: the front is delivered and stopped while the reader still
// reads the rear, which takes many READs of two lines. Stopping the front waits for the
// reader; the rear side's bytes coming in are progress, so a rear side that takes longer
// than the bound on a wait without progress does not cancel the job.
class Cq7SideAfterSideTest : public Cq7DuplexTest {
 protected:
  // The machine's platform with hooks, so that a case can slow the device's answers.
  void SetUp() override {
    Cq7DuplexTest::SetUp();
    DestroyPlatformObject();
    hooked = new devcoretest::HookedPlatform;  // deleted by DestroyPlatformObject
    platform = hooked;
    pPlatform = platform;
    platform->SetMutexWaitForTesting(kShortMutexWaitMs);
  }
  devcoretest::HookedPlatform* hooked = nullptr;
  std::atomic<int> imageReads{0};  // counted by a hook a case sets
};

TEST_P(Cq7SideAfterSideTest, StoppingTheFrontWaitsForARearSideLongerThanTheStallBound) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // 11 inches: 1650 READs of two lines a side, the front's first; each answer of the rear
  // held back 3 ms, so that the rear takes at least 5 s on any machine, against a bound of
  // 3 s. The bound stays well above the time one READ may take on a loaded machine (half a
  // second has been seen when the cores are shared many times over): a bound that one slow
  // READ can reach cancels the job, which is what the bound is for, not what this case shows.
  constexpr DWORD kTwoLines = 2 * 1200;
  constexpr int kSideReads = 3300 / 2;
  hooked->afterTransfer = [this](bool write, const void*, DWORD length) {
    if (!write && length == kTwoLines && ++imageReads > kSideReads)
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
  };
  platform->SetStageStallBoundForTesting(3000);
  const std::vector<Side> sides = ReadTwoSidedJob(3300, 2);
  ASSERT_EQ(sides.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(sides[i].ok) << gErrorCode.load();
    ExpectPatternLines(sides[i], 1200, 3300, 1, i != 0 ? sim::Side::Back : sim::Side::Front);
  }
}

// The device leaves a READ of the rear side unanswered while the front is stopped: the wait
// for the reader gives up after the bound, and the stop fails with the failed transfer,
// since the job ends and the rear side is lost. (A stop that reported the front whole let
// the application start the "rear" in a job of its own, which read the next sheet's front.)
TEST_P(Cq7SideAfterSideTest, ARearSideThatStallsFailsTheFrontsStop) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  platform->SetStageStallBoundForTesting(500);
  // 1650 READs of two lines make the front; the rear's tenth is left unanswered.
  sim::CommandFault stall = sim::CommandFault::of(sim::CommandFault::Kind::NoAnswer, sim::proto::op::Read10);
  stall.dataType = 0;
  stall.skip = 1650 + 9;
  engine->injectFault(stall);
  ScanParam p = PatternGrayPage(SCANMETHOD_DUPLEX);
  p.Width = p.PixelNum = 1200;
  p.EnableBatchScan = 1;
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  const Side front = ReadSide(150000);
  ExpectPatternLines(front, 1200, 3300, 1, sim::Side::Front);
  EXPECT_FALSE(StopScan());
  DWORD status = 0;
  EXPECT_TRUE(GetScannerStatusEx(0, 0, 0, &status));
  EXPECT_EQ(status, 129u);
  EndScanJob();
}

INSTANTIATE_TEST_SUITE_P(Deliveries, Cq7SideAfterSideTest,
                         ::testing::Values(TwoSided{"SequentialUsb", false, sim::Link::Usb}),
                         [](const ::testing::TestParamInfo<TwoSided>& info) { return std::string(info.param.name); });

// A continuous two-sided job: one SCAN for the whole job, the interleaved groups split into
// the two sides by the family's continuous reader.
class Cq7ContinuousTest : public Cq7DuplexTest {};

TEST_P(Cq7ContinuousTest, BothSidesOfEverySheetArriveLineByLine) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ScanParam p = PatternGrayPage(SCANMETHOD_DUPLEX);
  p.Width = p.PixelNum = 1200;
  p.Length = p.LineNum = 1504;
  p.EnableBatchScan = 1;
  p.ExtScanParam = static_cast<WORD>(p.ExtScanParam | kExtContinuous);
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  // The reads end each page side and start the next themselves.
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  std::vector<Side> sides;
  for (int i = 0; i < 4; ++i) sides.push_back(ReadSide(150000));
  EndScanJob();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ExpectPatternLines(sides[i], 1200, 1504, static_cast<std::uint32_t>(i / 2 + 1),
                       (i & 1) != 0 ? sim::Side::Back : sim::Side::Front);
  }
  // One SCAN covered the job.
  std::size_t scans = 0;
  for (const sim::CommandRecord& r : engine->commandLog())
    if (!r.commandBlock.empty() && r.commandBlock[0] == 0x1B) ++scans;
  EXPECT_EQ(scans, 1u);
}

INSTANTIATE_TEST_SUITE_P(Deliveries, Cq7ContinuousTest,
                         ::testing::Values(TwoSided{"InterleavedUsb", true, sim::Link::Usb},
                                           TwoSided{"InterleavedScsi", true, sim::Link::Scsi}),
                         [](const ::testing::TestParamInfo<TwoSided>& info) { return std::string(info.param.name); });

// ---- a command that fails without sense data, on every transport -------------------------

enum class Bus { Usb, ClassDriver, Aspi };

struct SenselessFailure {
  const char* name;
  sim::ModelProfile (*profile)();
  Bus bus;
};

// A check condition whose sense names no condition fails the command with 129 on every
// transport that asks the device for sense: never a status an earlier command left, never
// 250. Each transport's rows: a plain command after an earlier failure, an end of page and
// none; a feeder side whose first image read is answered so; and the next sheet's side after
// a whole one.
TEST_F(DeviceCoreMachineTest, ACheckConditionWithoutSenseFailsWith129OnEveryTransport) {
  const SenselessFailure transports[] = {
      {"USB, the Feedlark 5180", &sim::ModelProfile::feedlark5180, Bus::Usb},
      {"USB, the KQ4100", &sim::ModelProfile::kq4100Model, Bus::Usb},
      {"SCSI class driver, the Z3-1200", &sim::ModelProfile::z3ScsiModel, Bus::ClassDriver},
      {"ASPI, the Z3-1200", &sim::ModelProfile::z3ScsiModel, Bus::Aspi},
  };
  const sim::CommandFault imageRead = [] {
    sim::CommandFault f = sim::CommandFault::checkCondition(0x28, sim::proto::key::NoSense, {0x00, 0x00});
    f.dataType = 0x00;
    return f;
  }();
  for (const SenselessFailure& t : transports) {
    SCOPED_TRACE(t.name);
    sim::Fl5180Engine engine(ScsiEngine(t.profile()));
    std::unique_ptr<sim::host::DeviceServer> usb;
    std::unique_ptr<sim::host::ScsiDeviceServer> scsi;
    if (t.bus == Bus::Usb) {
      sim::host::ServerConfig config;
      config.socketPath = (root.path() / "senseless.sock").string();
      config.instance = u"5&senseless&0&1";
      usb = std::make_unique<sim::host::DeviceServer>(engine, config);
      ASSERT_TRUE(usb->start());
    } else if (t.bus == Bus::ClassDriver) {
      scsi = std::make_unique<sim::host::ScsiDeviceServer>(engine, At(plat::scsi::wire::classDriverSocket(0), 0, 3));
      ASSERT_TRUE(scsi->start());
    } else {
      scsi = std::make_unique<sim::host::ScsiDeviceServer>(
          engine, At(plat::scsi::wire::aspiSocket(kAspiAdapter, kAspiTarget), kAspiAdapter, kAspiTarget));
      ASSERT_TRUE(scsi->start());
    }
    const std::vector<DevInfo> devices = ListedDevices();
    ASSERT_EQ(devices.size(), 1u);
    ASSERT_TRUE(SelectDevice(devices[0].szDeviceName));
    ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
    ASSERT_TRUE(LampOn()) << gErrorCode.load();

    for (const DWORD earlier : {DWORD{0}, DWORD{STATUS_END_OF_PAGE}, DWORD{103}}) {
      SCOPED_TRACE("TEST UNIT READY after status " + std::to_string(earlier));
      engine.injectFault(sim::CommandFault::checkCondition(0x00, sim::proto::key::NoSense, {0x00, 0x00}));
      gErrorCode = earlier;
      EXPECT_FALSE(pScannerIO->TestUnitCmd(0));
      EXPECT_EQ(gErrorCode.load(), STATUS_TRANSFER_FAILED);
    }

    ScanParam p = PatternGrayPage(SCANMETHOD_ADF);
    p.Width = p.PixelNum = 1200;
    p.Length = p.LineNum = 600;
    const DWORD lineBytes = LineBytesOf(p);
    {
      SCOPED_TRACE("the first side's first image read");
      ASSERT_TRUE(engine.loadFeederPattern(1));
      ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
      engine.injectFault(imageRead);
      gErrorCode = 0;
      const Side side = StartScan() ? ReadSide(100000) : Side{{}, 0, false};
      EXPECT_FALSE(side.ok);
      EXPECT_EQ(gErrorCode.load(), STATUS_TRANSFER_FAILED);
      StopScan();
      EndScanJob();
      engine.clearFeeder();
    }
    {
      SCOPED_TRACE("the second sheet's first image read, after a whole side");
      ASSERT_TRUE(engine.loadFeederPattern(2));
      ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
      ASSERT_TRUE(StartScan()) << gErrorCode.load();
      const Side first = ReadSide(100000);
      ASSERT_TRUE(first.ok) << gErrorCode.load();
      ExpectPatternLines(first.bytes, lineBytes, 600, 1, sim::Side::Front, sim::Composition::Gray);
      StopScan();
      engine.injectFault(imageRead);
      const Side second = StartScan() ? ReadSide(100000) : Side{{}, 0, false};
      EXPECT_FALSE(second.ok) << "a side cut by the failed read is not told whole";
      EXPECT_EQ(gErrorCode.load(), STATUS_TRANSFER_FAILED);
      StopScan();
      EndScanJob();
      engine.clearFeeder();
    }
    // The program ends; the next transport's is a new one.
    ASSERT_TRUE(TerminateDriver());
    platform = new CWinPlatform;
    pPlatform = platform;
    platform->SetMutexWaitForTesting(kShortMutexWaitMs);
    CScanner::DeleteScannerObject();
    CUSBobject::DropDevices();
    CUSB_KQ4100::DropDevices();
    CSCSIobject::DropDevices();
    CASPIobject::DropDevices();
    if (usb) usb->stop();
  }
}

// ---- CK612G: a USB-attached K612G of the engine maker ---------------------------------

// Reads the application's copy of the scan parameters of the process's scanner object.
struct Peek : CZ3 {
  static const ScanParam& Application(CScanner* s) { return (s->*(&Peek::m_Plan)).State().AP.ScanParam; }
};

struct FlatbedPage {
  const char* name;
  BYTE mode;
  BYTE bits;
  WORD pixels;
};

class K612GTest : public DeviceCoreMachineTest, public ::testing::WithParamInterface<FlatbedPage> {
 protected:
  void SetUp() override {
    DeviceCoreMachineTest::SetUp();
    sim::ModelProfile profile = sim::ModelProfile::feedlark5180();
    profile.name = "Kovrel K612G";
    profile.usb = {0x2F4C, 0x1002, 0x0100, 0x0409};
    profile.inquiry.vendor = "Kovrel";
    profile.inquiry.product = "K612G";
    engine = std::make_unique<sim::Fl5180Engine>(ScsiEngine(profile));
    sim::host::ServerConfig config;
    config.socketPath = (root.path() / "k612g.sock").string();
    config.instance = u"5&k612g&0&1";
    usb = std::make_unique<sim::host::DeviceServer>(*engine, config);
    ASSERT_TRUE(usb->start());
    ASSERT_EQ(ListedDevices().size(), 1u);
    ASSERT_TRUE(SelectDevice("usb:0x2f4c:0x1002"));
    ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
    ASSERT_NE(dynamic_cast<CK612G*>(CScanner::ScannerObject()), nullptr);
    ASSERT_TRUE(LampOn());
  }
  void TearDown() override {
    DeviceCoreMachineTest::TearDown();
    if (usb) usb->stop();
    usb.reset();
    engine.reset();
  }
  static ScanParam Page(BYTE method, WORD length) {
    ScanParam p = PatternGrayPage(method);
    p.ScanMode = GetParam().mode;
    p.BitsPerPixel = GetParam().bits;
    p.Width = p.PixelNum = GetParam().pixels;
    p.Length = p.LineNum = length;
    return p;
  }
  std::unique_ptr<sim::Fl5180Engine> engine;
  std::unique_ptr<sim::host::DeviceServer> usb;
};

// A flatbed page longer than the K612G's glass is cut to 3484 lines, the resolution taken
// from the width's when none is given; the caller's record stays as it was. The last read
// of the page is as short as what the scanner delivered: nothing is made up to fill the
// application's buffer.
TEST_P(K612GTest, LongFlatbedPageIsCutAndItsShortLastReadIsReportedAsShort) {
  engine->placeOnFlatbed(sim::Sheet::testPattern(1, 16800));  // 14 inches
  ScanParam p = Page(SCANMETHOD_FLATBED, 4000);
  p.YRes = 0;
  const ScanParam asked = p;
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  EXPECT_EQ(std::memcmp(&p, &asked, sizeof p), 0);
  const ScanParam& taken = Peek::Application(CScanner::ScannerObject());
  EXPECT_EQ(taken.Length, 3484);
  EXPECT_EQ(taken.YRes, 300);
  EXPECT_EQ(taken.LineNum, 3484);

  const DWORD lineBytes = LineBytesOf(p);
  const DWORD chunk = lineBytes * 100;
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  const Side side = ReadSide(chunk);
  StopScan();
  EndScanJob();
  ASSERT_TRUE(side.ok);
  // 34 whole reads and one of 84 lines, reported as 84 lines.
  ASSERT_EQ(side.bytes.size(), std::size_t{lineBytes} * 3484);
  for (DWORD line = 0; line < 3484; ++line) {
    const std::span<const std::uint8_t> bytes(side.bytes.data() + std::size_t{line} * lineBytes, lineBytes);
    ASSERT_TRUE(sim::pattern::lineMatches(bytes, {1, sim::Side::Front, line}, PatternComposition(GetParam().mode)))
        << "line " << line;
  }
}

// A feeder page goes to the device as asked.
TEST_P(K612GTest, FeederPageIsTakenAsAsked) {
  engine->loadFeederPattern(1, 1, 16800);
  ScanParam p = Page(SCANMETHOD_ADF, 4000);
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  const ScanParam& taken = Peek::Application(CScanner::ScannerObject());
  EXPECT_EQ(taken.Length, 4000);
  EXPECT_EQ(taken.LineNum, 4000);
  EXPECT_EQ(taken.YRes, 300);
  EndScanJob();
}

INSTANTIATE_TEST_SUITE_P(Modes, K612GTest,
                         ::testing::Values(FlatbedPage{"Gray", SCANMODE_GRAY, 8, 1200},
                                           FlatbedPage{"Colour", SCANMODE_COLOR, 24, 1200},
                                           FlatbedPage{"Lineart", SCANMODE_LINEART, 1, 1280}),
                         [](const ::testing::TestParamInfo<FlatbedPage>& info) {
                           return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Deliveries, Cq7DuplexTest,
                         ::testing::Values(TwoSided{"InterleavedUsb", true, sim::Link::Usb},
                                           TwoSided{"SequentialUsb", false, sim::Link::Usb},
                                           TwoSided{"InterleavedScsi", true, sim::Link::Scsi}),
                         [](const ::testing::TestParamInfo<TwoSided>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devcoretest
