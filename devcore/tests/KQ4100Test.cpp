// A simulated KQ4100 plugged into the test's machine and driven through the exports: listed,
// initialised and scanned line by line; its NVRAM through the address pointer with the
// write-enable byte; the display text, flash areas, firmware download and a fax written
// out as a BMP file; and the refusals and device faults of every command family.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/families/KQ4100.h"
#include "devcore/os/AccessCtrl.h"
#include "devcore/os/Platform.h"
#include "devcore/os/WinPlatform.h"
#include "devcore/scanner/Calibration.h"
#include "devcore/scanner/Flash.h"
#include "devcore/scanner/Nvram.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/tests/LogFixture.h"
#include "devcore/tests/PluggedScanner.h"
#include "devcore/tests/ScanPages.h"
#include "devcore/tests/ScanPlanSetUp.h"
#include "devcore/tests/ScannerProbe.h"
#include "devcore/tests/TransportFixture.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/transport/ScanModel.h"
#include "devcore/transport/UsbKQ4100.h"
#include "devcore/transport/UsbObject.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/fs/ProfileFile.h"
#include "platform/os/fs/ShellFolders.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Wait.h"
#include "sim/TestPattern.h"

namespace devcoretest {
namespace {

using Bytes = std::vector<BYTE>;

// The serial number is part of the listed device name, so the literal in the listing test, which
// ends in the same characters, has to change together with this one.
constexpr char kKQ4100Serial[] = "KQSIM00007";
// Vendor and product without a serial number. The list names the same device with ":KQSIM00007"
// appended, and selecting by this shorter form is enough as the tests plug one scanner at a time.
constexpr char kKQ4100Selection[] = "usb:0x2f4c:0x4000";

// Starts from the in-memory engine with the test's serial number and swaps in the model's profile.
// A test that needs a device with odd flash sizes or an odd identity alters a copy of the profile
// and passes it here.
sim::EngineConfig Kq4100Engine(sim::ModelProfile profile = sim::ModelProfile::kq4100Model()) {
  sim::EngineConfig config = InMemoryEngine(kKQ4100Serial);
  config.profile = std::move(profile);
  return config;
}

// The host file of a file in the machine's system folder.
std::filesystem::path SystemFile(const std::string& name) {
  // The folder is asked of the simulated machine and then mapped to the host, so a file written
  // through this path is the one the driver finds under its own system folder name.
  std::u16string folder;
  plat::fs::shellFolderPath(plat::fs::ShellFolder::System, folder);
  return plat::fs::toHostPath(folder + u"\\" + plat::toUtf16(name));
}

// The parent folders are created first because an output stream does not create them. An existing
// file is replaced, not appended to.
void WriteHostFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, not an error. The callers therefore assert
// the size before they index into the bytes.
Bytes ReadHostFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A firmware file: some code, the model's name, and 16 bytes further its version.
Bytes FirmwareFile(const std::string& model, const std::string& version) {
  Bytes file(300);
  // The filler runs 3, 10, 17 and so on modulo 256, so byte 36 is 255 and byte 37 wraps to 6. It
  // puts no terminating zero behind the model or the version.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<BYTE>(i * 7 + 3);
  std::copy(model.begin(), model.end(), file.begin() + 100);
  // The version's place depends on the length of the model: for "KQ4100" it starts at 100 + 6 + 16
  // = 122, for a name of nine characters at 125.
  std::copy(version.begin(), version.end(), file.begin() + 100 + static_cast<std::ptrdiff_t>(model.size()) + 16);
  return file;
}

// A KQ4100 plugged into the test's machine; the driver initialised on it by the tests
// that need it.
class KQ4100Machine : public PluggedMachineTest {
 protected:
  sim::EngineConfig Engine() const override { return Kq4100Engine(); }
  void SetUp() override {
    // The date is fixed before the base sets up the machine, so that the NVRAM image is the same
    // on each run. The fields are year, month, day of week and day: 14 July 2031, which the
    // initialisation test looks for.
    SetNvmDateSource([] { return plat::SystemTime{2031, 7, 0, 14, 0, 0, 0, 0}; });
    PluggedMachineTest::SetUp();
  }
  // The transport's devices are dropped before the base takes the machine down. The date source
  // belongs to the process, not to the fixture, so it is cleared as well, or a later test would
  // still be given the fixed date.
  void TearDown() override {
    CUSB_KQ4100::DropDevices();
    PluggedMachineTest::TearDown();
    SetNvmDateSource({});
  }

  // Initialises the driver on the plugged KQ4100, or first on another model plugged in its place.
  void PlugAndInitialise(std::optional<sim::EngineConfig> config = std::nullopt) {
    if (config) {
      // The old scanner is destroyed before the new one is built. Assigning the new one directly
      // would build it first, and for a moment two scanners with the same identity would be
      // plugged in.
      scanner.reset();
      scanner = std::make_unique<PluggedScanner>(root.path(), kFirstInstance, std::move(*config));
      ASSERT_TRUE(scanner->started);
    }
    // Selection comes before initialisation, which works on the selected device. The error code
    // and the command log are cleared last, so tests that expect an empty log or a certain number
    // of commands count from here and not from the probing.
    ASSERT_TRUE(SelectDevice(kKQ4100Selection));
    ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
    gErrorCode = 0;
    Sim().clearCommandLog();
  }

  sim::Fl5180Engine& Sim() { return *scanner->engine; }
  template <class F>
  auto Device(F&& f) {
    // The plain auto return type hands the function's result back by value. Whatever a test reads
    // out of the command set, such as the NVRAM or a flash area, is thus a snapshot that later
    // commands do not change.
    return Sim().withKq4100(std::forward<F>(f));
  }
  // Returned by value, so a loop over it or an index into it works on a copy while the engine may
  // go on logging.
  std::vector<sim::CommandRecord> Log() { return Sim().commandLog(); }
  // The blocks of READ(10) or SEND(10) of a data type the engine received.
  std::vector<sim::CommandRecord> Commands(BYTE opcode, std::optional<BYTE> dataType = std::nullopt) {
    // Byte 0 of a block is the opcode and byte 2 the data type. Without a data type the opcode
    // alone decides, which is how the window, scan and media check commands are looked up. The
    // order of arrival is kept.
    std::vector<sim::CommandRecord> found;
    for (const sim::CommandRecord& r : Log())
      if (r.commandBlock[0] == opcode && (!dataType || r.commandBlock[2] == *dataType)) found.push_back(r);
    return found;
  }
  // The cast is to a reference, so a scanner object of another family throws std::bad_cast and
  // fails the test instead of giving a null pointer.
  CKQ4100& Scanner() { return dynamic_cast<CKQ4100&>(*CScanner::ScannerObject()); }
};

// ---- listed, initialised, scanned --------------------------------------------------------------

TEST_F(KQ4100Machine, IsListedWithItsIdentityAndSerialNumber) {
  DevInfo* list = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(GetDeviceList(&list, &count, 2));
  // The entries are copied and the driver's list is released before the first assertion on them,
  // so a failing assertion that leaves the test early does not leak the list.
  const std::vector<DevInfo> devices(list, list + count);
  DestroyDeviceList(list);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_STREQ(devices[0].szDeviceName, "usb:0x2f4c:0x4000:KQSIM00007");
  EXPECT_STREQ(devices[0].szVendorName, "Kovrel");
  EXPECT_STREQ(devices[0].szModelName, "KQ4100");
  EXPECT_STREQ(devices[0].szSerialNumber, kKQ4100Serial);
  EXPECT_EQ(devices[0].LinkType, LINK_USB);
  EXPECT_EQ(devices[0].LinkIds.USB.wVendorId, 0x2F4C);
  EXPECT_EQ(devices[0].LinkIds.USB.wProductId, 0x4000);
  // The probe: TEST UNIT READY, the one-step INQUIRY of 96 bytes, the NVRAM record.
  const auto log = Log();
  // The driver is not initialised in this test, so the log starts with the listing's own commands.
  // The size is asserted first because the next lines index into the log.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].commandBlock, Bytes(10, 0));
  EXPECT_EQ(log[1].commandBlock, Block({0x12, 0, 0, 0, 96, 0, 0, 0, 0, 0}));
  // The length stands in bytes 6 to 8 here: 0x000080 is 128 bytes. Image reads differ, as they use
  // byte 9 too.
  EXPECT_EQ(log[2].commandBlock, Block({0x28, 0, 0x69, 0, 0x0A, 0x0D, 0, 0, 0x80, 0}));
}

TEST_F(KQ4100Machine, IsInitialisedOnItsOwnTransportAndScannedLineByLine) {
  PlugAndInitialise();
  ASSERT_NE(pScannerIO, nullptr);
  // The dynamic type is what matters: the interface name alone would not tell this family's
  // transport from another USB one.
  EXPECT_NE(dynamic_cast<CUSB_KQ4100*>(pScannerIO), nullptr);
  EXPECT_STREQ(pScannerIO->GetInterfaceName(), "USB");
  // The family's class with its inquiry adjusted: NVRAM on, the accessory status off.
  EXPECT_EQ(Scanner().Inquiry().AbilityEx3 & 0x01, 0x01);
  EXPECT_EQ(Scanner().Inquiry().AbilityEx4 & 0x80, 0x00);
  EXPECT_EQ(gMinResolution.load(), 50);

  Sim().placeOnFlatbed(sim::Sheet::testPattern(1));
  ScanParam p = PatternGrayPage(SCANMETHOD_FLATBED);
  // Names the commands that did not end with good status, as opcode and byte 2, for example "2a/85
  // ". A command without any status is listed too, since an empty optional differs from 0. It runs
  // only when an assertion fails, because the streamed message is not evaluated otherwise.
  const auto failed = [&] {
    std::string text;
    for (const auto& r : Log())
      if (r.status != std::optional<std::uint8_t>(0))
        text += plat::format("%02x/%02x ", r.commandBlock[0], r.commandBlock[2]);
    return text;
  };
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load() << " " << failed();
  ASSERT_TRUE(StartScan()) << gErrorCode.load() << " " << failed();
  const Side side = ReadSide(100000);
  StopScan();
  EndScanJob();
  ASSERT_TRUE(side.ok) << gErrorCode.load();
  // At least 2400 bytes for each of 3300 lines. The assertion also keeps the spans of the loop
  // below inside the buffer.
  ASSERT_GE(side.bytes.size(), std::size_t{2400} * 3300);
  for (DWORD line = 0; line < 3300; ++line) {
    const std::span<const std::uint8_t> bytes(side.bytes.data() + std::size_t{line} * 2400, 2400);
    // Each line is compared with the pattern for its own number on sheet 1, front, so a line
    // delivered in another line's place is looked for as well as a damaged one.
    ASSERT_TRUE(sim::pattern::lineMatches(bytes, {1, sim::Side::Front, line})) << "line " << line;
  }
  // The family's window, SCAN and image READs with their 32-bit lengths.
  const auto windows = Commands(0x24);
  ASSERT_FALSE(windows.empty());
  // Byte 8 announces 70 bytes of data: a header of 8 and a descriptor of 62. The header's bytes 6
  // and 7 give the descriptor's length, 62, which does not count the header itself.
  EXPECT_EQ(windows[0].commandBlock, Block({0x24, 0, 0, 0, 0, 0, 0, 0, 70, 0}));
  ASSERT_EQ(windows[0].dataOut.size(), 70u);
  EXPECT_EQ(windows[0].dataOut[6], 0);
  EXPECT_EQ(windows[0].dataOut[7], 62);
  const auto scans = Commands(0x1B);
  ASSERT_FALSE(scans.empty());
  EXPECT_EQ(scans[0].commandBlock[4], 1);
  const auto reads = Commands(0x28, 0x00);
  ASSERT_FALSE(reads.empty());
  // Byte 1 stays zero in each image read. The length has its own four bytes at the end of the
  // block.
  for (const auto& r : reads) EXPECT_EQ(r.commandBlock[1], 0);
}

// A stack in the feeder scanned as a front end does: the parameters once, then each side
// started, read whole and stopped, sheet after sheet until a side ends with the feeder empty.
struct FeederStack {
  const char* name;
  BYTE method;
  BYTE mode;
  std::uint32_t sheets;
};

// GoogleTest finds this by its name and prints the row's name in messages instead of the bytes of
// the struct.
void PrintTo(const FeederStack& stack, std::ostream* out) { *out << stack.name; }

// The parameter interface is added beside the fixture, which already is a test class, so the same
// set-up and helpers serve the parameterised test.
class KQ4100FeederScan : public KQ4100Machine, public ::testing::WithParamInterface<FeederStack> {};

TEST_P(KQ4100FeederScan, EverySideOfEverySheetArrives) {
  const FeederStack& stack = GetParam();
  PlugAndInitialise();
  ASSERT_TRUE(scanner->engine->loadFeederPattern(stack.sheets));
  ScanParam p = PatternGrayPage(stack.method);
  // Width and PixelNum describe the same line, as Length and LineNum describe the same page, so
  // each pair is set together.
  p.Width = p.PixelNum = 1200;
  p.Length = p.LineNum = 600;
  p.ScanMode = stack.mode;
  // The depth has to follow the mode: 24 bits for colour, 8 for gray. The length of a line is
  // worked out after that, from the finished parameters.
  p.BitsPerPixel = stack.mode == SCANMODE_COLOR ? 24 : 8;
  const DWORD lineBytes = LineBytesOf(p);
  const std::uint32_t sidesPerSheet = stack.method == SCANMETHOD_DUPLEX ? 2 : 1;
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  std::vector<Side> sides;
  // The paper flag ends the loop. The count is a backstop: for three sheets on both sides it stops
  // at 8 sides instead of 6, so a flag that never clears shows up as a wrong number of sides and
  // not as an endless test.
  for (bool paper = true; paper && sides.size() < std::size_t{stack.sheets} * sidesPerSheet + 2;) {
    for (std::uint32_t s = 0; s < sidesPerSheet; ++s) {
      ASSERT_TRUE(StartScan()) << "side " << sides.size() << ": " << gErrorCode.load();
      sides.push_back(ReadSide(100000));
      // The side is stopped before its result is asserted, so a failed read does not leave the
      // scan running when the test returns.
      EXPECT_TRUE(StopScan()) << "side " << sides.size() - 1 << ": " << gErrorCode.load();
      ASSERT_TRUE(sides.back().ok) << "side " << sides.size() - 1 << ": " << gErrorCode.load();
    }
    // The flag is taken from the last side of the sheet. In a duplex job the front's flag is not
    // used to decide whether to go on, since its rear side is still to be read.
    paper = (sides.back().status & IOSTATUS_HAS_PAPER) != 0;
  }
  EndScanJob();
  ASSERT_EQ(sides.size(), std::size_t{stack.sheets} * sidesPerSheet);
  for (std::size_t i = 0; i < sides.size(); ++i) {
    SCOPED_TRACE(i);
    // Sheets count from 1. With three duplex sheets side 3 is 3 / 2 + 1 = sheet 2 and, being odd,
    // its back. Sides 4 and 5 belong to sheet 3.
    const auto sheet = static_cast<std::uint32_t>(i / sidesPerSheet + 1);
    const bool back = sidesPerSheet == 2 && i % 2 == 1;
    // Both sides of a sheet are expected to report the same: paper left for the sheets before the
    // last, none for the last one.
    EXPECT_EQ((sides[i].status & IOSTATUS_HAS_PAPER) != 0, sheet != stack.sheets);
    ExpectPatternLines(sides[i], lineBytes, 600, sheet, back ? sim::Side::Back : sim::Side::Front,
                       PatternComposition(stack.mode));
  }
  EXPECT_EQ(scanner->engine->feederCount(), 0u);
  // The feeder's paper is told by the family's media check.
  EXPECT_FALSE(Commands(0x08).empty());
}

INSTANTIATE_TEST_SUITE_P(Stacks, KQ4100FeederScan,
                         ::testing::Values(FeederStack{"GrayFeederThreeSheets", SCANMETHOD_ADF, SCANMODE_GRAY, 3},
                                           FeederStack{"ColourDuplexTwoSheets", SCANMETHOD_DUPLEX, SCANMODE_COLOR, 2},
                                           FeederStack{"GrayDuplexThreeSheets", SCANMETHOD_DUPLEX, SCANMODE_GRAY, 3}),
                         [](const ::testing::TestParamInfo<FeederStack>& info) {
                           // The names become part of the test names, so they have to differ and
                           // may hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// A gray page of the test pattern's sheets, 4 x 2 inches at 300 dpi.
ScanParam SmallPatternPage(BYTE method) {
  ScanParam p = PatternGrayPage(method);
  p.Width = p.PixelNum = 1200;
  p.Length = p.LineNum = 600;
  return p;
}

// The family's class reads page by page only: a continuous job, one side or two, is refused
// where it is set up, before a sheet moves, and the same job page by page then scans.
TEST_F(KQ4100Machine, AContinuousJobIsRefusedBeforeAnySheetIsFed) {
  PlugAndInitialise();
  ASSERT_TRUE(scanner->engine->loadFeederPattern(1));
  for (const BYTE method : {SCANMETHOD_ADF, SCANMETHOD_DUPLEX}) {
    SCOPED_TRACE(static_cast<int>(method));
    ScanParam p = SmallPatternPage(method);
    p.ExtScanParam = kExtValid | kExtContinuous;
    // Cleared in each round, so that the 123 checked below comes from this call and not from the
    // previous method's refusal.
    gErrorCode = 0;
    EXPECT_FALSE(SetScanParameter(&p));
    EXPECT_EQ(gErrorCode.load(), 123u);
    // The refused job is ended too, so the next method, and the page by page job at the end, start
    // without it.
    EndScanJob();
  }
  EXPECT_TRUE(Commands(0x24).empty()) << "no window";
  EXPECT_TRUE(Commands(0x1B).empty()) << "no scan";
  EXPECT_EQ(scanner->engine->feederCount(), 1u);
  // The same page without the extended flags. That it scans shows that the two refusals left
  // neither the driver nor the sheet in the feeder in a changed state.
  ScanParam p = SmallPatternPage(SCANMETHOD_ADF);
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  const Side side = ReadSide(100000);
  StopScan();
  EndScanJob();
  ExpectPatternLines(side, 1200, 600, 1, sim::Side::Front);
}

// The scan plan of the process's scanner object, set up by hand.
struct PlanPeek : CKQ4100 {
  // Naming the member through a derived class gives access to a protected member, and the
  // resulting member pointer works on the base object. No PlanPeek is ever created. The state
  // comes back by reference, so writing to it changes the running job's plan.
  static ScanPlanState& State(CScanner* s) { return ScanPlanSetUp::State(s->*(&PlanPeek::m_Plan)); }
};

// A continuous job that still reaches a class without a continuous reader starts no scan and
// fails its first read with 123, instead of delivering an empty side as a whole page.
TEST_F(KQ4100Machine, AContinuousJobWithoutAContinuousReaderFailsItsFirstRead) {
  PlugAndInitialise();
  ASSERT_TRUE(scanner->engine->loadFeederPattern(1));
  ScanParam p = SmallPatternPage(SCANMETHOD_ADF);
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  // The flag is set after SetScanParameter because that call refuses a continuous job, as the test
  // above shows. Only in this way does such a job get as far as the read.
  PlanPeek::State(CScanner::ScannerObject()).scanVar.bContinuousScan = 1;
  // Starting still succeeds. The failure is expected from the read that follows.
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  const Side side = ReadSide(100000);
  DWORD status = 0;
  // The status is asked for while the job is still open, so that it is the status the failed read
  // left.
  GetScannerStatusEx(0, 0, 0, &status);
  EndScanJob();
  EXPECT_FALSE(side.ok);
  EXPECT_TRUE(side.bytes.empty());
  EXPECT_EQ(status, 123u);
  EXPECT_TRUE(Commands(0x1B).empty()) << "no scan";
  EXPECT_EQ(scanner->engine->feederCount(), 1u);
}

// A device file that does not open once is bound again from the list already held: no
// listing and no probe goes to the device inside the command, in a job or outside one, and
// the job goes on to the end of its page.
TEST_F(KQ4100Machine, ADeviceThatDoesNotOpenOnceIsBoundAgainWithoutProbingItInsideTheCommand) {
  PlugAndInitialise();
  // Counts INQUIRY commands, since a listing or a probe sends one. The count starts from the last
  // time the log was cleared.
  const auto probes = [&] {
    std::size_t n = 0;
    for (const sim::CommandRecord& r : Log())
      if (r.commandBlock[0] == 0x12) ++n;  // the probe's INQUIRY
    return n;
  };
  // Outside a job: the LCD text, with the first open refused.
  auto refusals = std::make_shared<std::atomic<int>>(1);
  // The counter starts at 1: the first open sees 1 and is refused, the next sees 0 and passes, and
  // later ones see negative numbers. The hook owns a share of the counter, so it stays valid for
  // as long as the hook is installed.
  platform->refuseOpen = [refusals] { return refusals->fetch_sub(1) > 0; };
  char text[] = "Scan to PC";
  ASSERT_TRUE(SetLCD_String(text, 10)) << gErrorCode.load();
  // The counter went down, so the refused open really took place. Without this check the test
  // could pass with the hook never called.
  EXPECT_LE(refusals->load(), 0);
  EXPECT_EQ(probes(), 0u);
  // Binding again in the middle of the command must not leave the device marked as taken.
  EXPECT_EQ(gCtrlState.load(), CTRL_IDLE);

  // In a job: one open of the reading thread's commands is refused.
  Sim().placeOnFlatbed(sim::Sheet::testPattern(1));
  ScanParam p = PatternGrayPage(SCANMETHOD_FLATBED);
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  // Cleared after the job is set up, so the second count covers the scan itself.
  Sim().clearCommandLog();
  // The fourth open of the job's commands, among its image reads.
  auto inJob = std::make_shared<std::atomic<int>>(4);
  // The state is tested first, so opens outside the job do not use up the count. The opens of the
  // job see 4, 3, 2 and 1, and the one that sees 1 is refused. This hook takes the place of the
  // earlier one.
  platform->refuseOpen = [inJob] { return gCtrlState.load() == CTRL_JOB && inJob->fetch_sub(1) == 1; };
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  const Side side = ReadSide(100000);
  StopScan();
  EndScanJob();
  platform->refuseOpen = nullptr;
  // Shows that the fourth open was reached. A job with fewer opens would leave the counter above
  // zero and prove nothing.
  EXPECT_LE(inJob->load(), 0);
  ExpectPatternLines(side, 2400, 3300, 1, sim::Side::Front);
  EXPECT_EQ(probes(), 0u);
}

TEST_F(KQ4100Machine, AnImageReadGoesAsOneCommandWithItsLengthInFourBytes) {
  PlugAndInitialise();
  Sim().placeOnFlatbed(sim::Sheet::testPattern(1));
  // The window and the scan command go straight to the transport, without a job, so that no
  // reading thread adds image reads of its own to the log.
  ASSERT_TRUE(pScannerIO->SetWindowCmd(PatternGrayPage(SCANMETHOD_FLATBED), false)) << gErrorCode.load();
  ASSERT_TRUE(pScannerIO->ScanCmd(false)) << gErrorCode.load();
  Sim().clearCommandLog();
  Bytes buffer(70000);
  ASSERT_TRUE(pScannerIO->SetReadCmd(0, buffer.data(), 70000, 0, 0x0A0D, 0, 0, 2400)) << gErrorCode.load();
  const auto reads = Commands(0x28, 0x00);
  ASSERT_EQ(reads.size(), 1u);
  // The last four bytes are the length, high byte first: 0x00011170 is 70000. The value is above
  // 65535 on purpose, so a length cut to two bytes or a read sent in pieces would be seen.
  EXPECT_EQ(reads[0].commandBlock, Block({0x28, 0, 0, 0, 0x0A, 0x0D, 0x00, 0x01, 0x11, 0x70}));
  // 70000 / 2400 gives 29 whole lines, 69600 bytes. The 400 bytes of the thirtieth line are not
  // compared.
  for (DWORD line = 0; line < 70000 / 2400; ++line)
    ASSERT_TRUE(sim::pattern::lineMatches(std::span<const std::uint8_t>(buffer.data() + line * 2400, 2400),
                                          {1, sim::Side::Front, line}));
}

TEST_F(KQ4100Machine, TheWindowTakesTheFamilysLineCountAndRefusesAModeWithoutAForm) {
  PlugAndInitialise();
  ScanParam p = PatternGrayPage(SCANMETHOD_FLATBED);
  p.ScanMode = 4;  // colour
  p.BitsPerPixel = 24;
  p.PixelNum = 2400;
  BYTE desc[kWindowDescSize] = {};
  ASSERT_TRUE(pScannerIO->ParamToWindowDescription(p, desc, false));
  // Two bytes, high byte first. Six lines are added to the 3300 of the page.
  EXPECT_EQ((desc[47] << 8) | desc[48], 3306);  // (3300 + 6) x 300 / 300
  // Length and width go out in units of 1/1200 inch, four to a pixel at 300 dpi. The six extra
  // lines are the 24 units: 13200 + 24 = 13224.
  EXPECT_EQ((desc[18] << 24) | (desc[19] << 16) | (desc[20] << 8) | desc[21], 3300 * 4 + 24);
  EXPECT_EQ((desc[14] << 24) | (desc[15] << 16) | (desc[16] << 8) | desc[17], 2400 * 4);
  EXPECT_EQ(desc[41], 20);                        // vendor-specific length
  EXPECT_EQ(desc[42] & 0x38, 0x20);               // colour
  EXPECT_EQ((desc[27] << 8) | desc[28], 0xFFFF);  // no halftone pattern
  p.ScanMethod = SCANMETHOD_DUPLEX;
  ASSERT_TRUE(pScannerIO->ParamToWindowDescription(p, desc, false));
  // A duplex window counts the lines of both sides, 2 x 3306.
  EXPECT_EQ((desc[47] << 8) | desc[48], 6612);
  // Mode 3 is colour, three bytes a pixel, as mode 4 is: the device is sent the same window.
  p.ScanMode = 3;
  BYTE colour3[kWindowDescSize] = {};
  ASSERT_TRUE(pScannerIO->ParamToWindowDescription(p, colour3, false));
  // The descriptor was filled again for duplex above, so both sides of the comparison are duplex
  // windows and differ in the mode alone.
  EXPECT_EQ(Bytes(colour3, colour3 + kWindowDescSize), Bytes(desc, desc + kWindowDescSize));
  p.ScanMode = 5;
  // The mode is refused while the descriptor is built, so no command goes out. The empty log also
  // shows that the earlier calls that only filled descriptors sent nothing.
  EXPECT_FALSE(pScannerIO->SetWindowCmd(p, false));
  EXPECT_EQ(gErrorCode.load(), 117u);
  EXPECT_TRUE(Log().empty());
}

TEST_F(KQ4100Machine, ColourMatrixConvolutionAndReadSize) {
  PlugAndInitialise();
  // The first byte is the count, and the nine 32-bit values start at offset 2, which makes 2 + 36
  // = 38 bytes. They are copied with memcpy because that offset is not aligned for a LONG.
  BYTE matrix[38] = {3};
  const LONG values[9] = {-15000, 10000, 0, 0, 10000, 0, 0, 0, 25000};
  std::memcpy(matrix + 2, values, sizeof values);
  ASSERT_TRUE(Scanner().Set_Color_Matrix(matrix)) << gErrorCode.load();
  const Bytes sent = Device([](const sim::Kq4100CommandSet& d) { return d.lastSend(0x83); });
  ASSERT_EQ(sent.size(), 18u);
  // Values in ten-thousandths become 1024ths in two bytes, high byte first, with 0x1000 as the
  // sign. 15000 gives 1.5 x 1024 = 0x0600, with the sign 0x1600; 10000 gives 0x0400; the last
  // value, 25000, gives 0x0A00.
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 4), Block({0x16, 0x00, 0x04, 0x00}));
  EXPECT_EQ(Bytes(sent.end() - 2, sent.end()), Block({0x0A, 0x00}));
  LONG first = 0;
  std::memcpy(&first, matrix + 2, sizeof first);
  // The call changes the caller's buffer: the negative first value is left there as its magnitude.
  // A caller that wants to send the same matrix twice has to fill it in again.
  EXPECT_EQ(first, 15000);

  ASSERT_TRUE(SetConvolution(0xFD, 126, 127, 0, 1, 9)) << gErrorCode.load();
  // The first five values arrive in reverse order and the sixth stays last. 126 passes unchanged,
  // while 127 becomes 0x81 and 0xFD becomes 0x83: 0x80 plus what the low seven bits lack to 128,
  // which is 1 and 3.
  EXPECT_EQ(Device([](const sim::Kq4100CommandSet& d) { return d.lastSend(0x89); }), Block({1, 0, 0x81, 126, 0x83, 9}));
  // A read is sized in whole lines: 50 lines of 5100 bytes are 255000 bytes.
  EXPECT_EQ(Scanner().Get_Read_Size(5100), 50u * 5100);
}

// ---- NVRAM ------------------------------------------------------------------------------------

TEST_F(KQ4100Machine, EdgeValuesAreWrittenAndReadThroughTheAddressPointerWithTheWriteEnableByte) {
  PlugAndInitialise();
  EdgeData edge{};
  edge.ADF_Leading = 0x0123;
  edge.ADF_Side = 0x0456;
  ASSERT_TRUE(SendEdgeData(&edge, 1)) << gErrorCode.load();
  const auto nvram = Device([](const sim::Kq4100CommandSet& d) { return d.nvram(); });
  // The words are stored high byte first, so 0x0123 lies as 01 23 from byte 20 on, whatever the
  // order of the host.
  EXPECT_EQ(Bytes(nvram.begin() + 20, nvram.begin() + 24), Block({0x01, 0x23, 0x04, 0x56}));
  // Byte 751 is the write-enable byte, 0x02EF in the pointers below. It has to be back at zero, or
  // the calibration records would stay open to writing.
  EXPECT_EQ(nvram[751], 0);
  // Write-enable, the pair at 20, write-disable: each behind its own pointer.
  const auto sends = Commands(0x2A);
  // Three pairs of a pointer and its data. Their order matters: the device refuses the record
  // while the enable byte is not set, and the last pair closes it again.
  ASSERT_EQ(sends.size(), 6u);
  const Bytes expected[][2] = {{Block({0x02, 0xEF}), Block({1})},
                               {Block({0x00, 0x14}), Block({0x01, 0x23, 0x04, 0x56})},
                               {Block({0x02, 0xEF}), Block({0})}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sends[2 * i].commandBlock[2], 0xD0);
    EXPECT_EQ(sends[2 * i].dataOut, expected[i][0]);
    EXPECT_EQ(sends[2 * i + 1].commandBlock[2], 0x85);
    EXPECT_EQ(sends[2 * i + 1].commandBlock[5], 2);  // qualifier 2
    EXPECT_EQ(sends[2 * i + 1].dataOut, expected[i][1]);
  }

  // The read side fills plain bytes, which are copied into the struct afterwards. The words come
  // back in host order, so the swapping of the write is undone.
  BYTE read[sizeof(EdgeData)] = {};
  ASSERT_TRUE(ReadEdgeData(read, 1)) << gErrorCode.load();
  EdgeData back;
  std::memcpy(&back, read, sizeof back);
  EXPECT_EQ(back.ADF_Leading, 0x0123);
  EXPECT_EQ(back.ADF_Side, 0x0456);
}

TEST_F(KQ4100Machine, WithoutTheWriteEnableByteTheEngineRefusesItsCalibrationRecords) {
  PlugAndInitialise();
  const BYTE at[2] = {0x00, 0x14};
  const BYTE pair[4] = {1, 2, 3, 4};
  // Moving the pointer needs no permission; it is the write behind it that the device refuses.
  ASSERT_TRUE(pScannerIO->SetSendCmd(0xD0, at, 2, 0, 0, 0, 0, 1));
  EXPECT_FALSE(pScannerIO->SetSendCmd(0x85, pair, 4, 0, 2, 0, 0, 1));
  const auto log = Log();
  // Three commands from two calls: after the check condition the transport asks for the sense data
  // by itself. Sense key 7 means that the data is protected.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].status, std::optional<std::uint8_t>(2));
  EXPECT_EQ(log[1].sense.senseKey, 0x7);
  EXPECT_EQ(log[2].commandBlock[0], 0x03);
  EXPECT_EQ(Device([](const sim::Kq4100CommandSet& d) { return d.nvram()[20]; }), 0);
}

TEST_F(KQ4100Machine, TheNvramTestPassesAndLeavesTheTestedWordsAsTheyWere) {
  PlugAndInitialise();
  // The whole NVRAM is compared, not just the tested words, so a write-enable byte left set would
  // fail the test too.
  const auto before = Device([](const sim::Kq4100CommandSet& d) { return d.nvram(); });
  ASSERT_TRUE(TestNVM()) << gErrorCode.load();
  EXPECT_EQ(Device([](const sim::Kq4100CommandSet& d) { return d.nvram(); }), before);
  // Pointer moves, reads and writes are counted together, so an additional or dropped step of the
  // self-test changes the sum.
  EXPECT_EQ(Commands(0x2A, 0xD0).size() + Commands(0x28, 0x69).size() + Commands(0x2A, 0x85).size(), 24u);
}

TEST_F(KQ4100Machine, InitializeNvmWritesTheImageTheDateAndTheSerialNumber) {
  PlugAndInitialise();
  NVMInitData request{};
  // Nine characters without their terminator. The request was zeroed, so the number still ends in
  // a zero, as the string comparison below needs.
  std::memcpy(request.SN, "KQNEW0042", 9);
  ASSERT_TRUE(InitializeNVM(&request)) << gErrorCode.load();
  const auto nv = Device([](const sim::Kq4100CommandSet& d) { return d.nvram(); });
  EXPECT_EQ(nv[71], 15);
  EXPECT_EQ(nv[575], 1);
  EXPECT_EQ(nv[1792], 0xFF);
  EXPECT_EQ(nv[2043], 0xFF);
  EXPECT_EQ(Bytes(nv.end() - 4, nv.end()), Block({0xDE, 0xAD, 0xBE, 0xEF}));
  // Month, day and year as words, high byte first: 7, 14 and 0x07EF, which is 2031. This is the
  // fixed date from the fixture's set-up.
  EXPECT_EQ(Bytes(nv.begin() + 28, nv.begin() + 34), Block({0, 7, 0, 14, 0x07, 0xEF}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(nv.data() + 46)), "KQNEW0042");
  EXPECT_EQ(Commands(0x2A, 0x85).size(), 18u);
}

// Whether another program could take the device's lock at this moment.
bool FreeForAnotherProgram(const std::string& objectName) {
  // The attempt runs on a thread of its own because a mutex can be taken again by the thread that
  // already owns it: tried from the calling thread it would succeed and prove nothing. The wait
  // does not block, a mutex taken is released at once, and one that cannot be opened counts as not
  // free.
  bool free = false;
  std::thread([&] {
    plat::Mutex other = plat::Mutex::open(plat::toUtf16("Global\\" + objectName + "_CtrlMutex"));
    if (other && plat::wait(other, 0).acquired()) {
      free = true;
      other.release();
    }
  }).join();
  // Read after the join, so the other thread has finished writing it.
  return free;
}

// The self-test and the initialisation move the NVRAM's address pointer and write behind it:
// the device stays theirs through every command, so no other program moves the pointer, sees
// a test value or writes between.
TEST_F(KQ4100Machine, TheNvramTestAndInitialisationHoldTheDeviceThroughEveryCommand) {
  PlugAndInitialise();
  const std::string name = CurrentObjectName();
  struct Operation {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    BOOL (*call)();
  };
  static const Operation kOperations[] = {
      {"TestNVM", [] { return TestNVM(); }},
      {"InitializeNVM",
       [] {
         NVMInitData request{};
         std::memcpy(request.SN, "KQNEW0042", 9);
         return InitializeNVM(&request);
       }},
  };
  for (const Operation& operation : kOperations) {
    SCOPED_TRACE(operation.name);
    int writes = 0, free = 0;
    // The question is put at each write to the device, so a lock given up between two commands is
    // noticed at the next one.
    platform->beforeWrite = [&] {
      ++writes;
      if (FreeForAnotherProgram(name)) ++free;
    };
    EXPECT_TRUE(operation.call()) << gErrorCode.load();
    // The hook refers to counters that live for one round of the loop, so it is removed before
    // they go out of scope.
    platform->beforeWrite = nullptr;
    // Guards the next check: with no write seen, zero free moments would mean nothing.
    EXPECT_GT(writes, 0);
    EXPECT_EQ(free, 0) << "of " << writes << " writes";
  }
}

TEST_F(KQ4100Machine, AMemberStructureCurveGoesToItsChannelsPlaceAndTheCountWord) {
  PlugAndInitialise();
  // n = 2, channel 2: control word bits 8-11 = 2, bit 5 set, bits 3-4 = 2.
  struct {
    DWORD control;
    // The control word comes to 0x0230. With n = 2 there are two values for each of the two
    // places, four in all.
    WORD values[4];
  } record{0x0200 | 0x20 | (2 << 3), {0x1111, 0x2222, 0x3333, 0x4444}};
  ASSERT_TRUE(SetMemberOfStructure(0, 0, &record, sizeof record, nullptr)) << gErrorCode.load();
  const auto nv = Device([](const sim::Kq4100CommandSet& d) { return d.nvram(); });
  // The first n values go to byte 96 and the next n to byte 144, each high byte first. The
  // device's write-enable byte is closed again afterwards, as for the edge values.
  EXPECT_EQ(Bytes(nv.begin() + 96, nv.begin() + 100), Block({0x11, 0x11, 0x22, 0x22}));
  EXPECT_EQ(Bytes(nv.begin() + 144, nv.begin() + 148), Block({0x33, 0x33, 0x44, 0x44}));
  EXPECT_EQ(Bytes(nv.begin() + 78, nv.begin() + 80), Block({0x02, 0x01}));
  EXPECT_EQ(nv[751], 0);
}

// ---- panel ------------------------------------------------------------------------------------

TEST_F(KQ4100Machine, TheDisplayTextIsSetAndReadBack) {
  PlugAndInitialise();
  char text[] = "Scan to PC";
  ASSERT_TRUE(SetLCD_String(text, 10)) << gErrorCode.load();
  EXPECT_EQ(Device([](const sim::Kq4100CommandSet& d) { return d.panelText(); }), "Scan to PC");
  const auto sends = Commands(0x2A, 0x86);
  ASSERT_EQ(sends.size(), 1u);
  // Four bytes of header and the ten characters. The last byte of the header, 0x0A, is the length
  // of the text.
  ASSERT_EQ(sends[0].dataOut.size(), 14u);
  EXPECT_EQ(Bytes(sends[0].dataOut.begin(), sends[0].dataOut.begin() + 4), Block({0x00, 0xFF, 0xFF, 0x0A}));

  char back[80] = {};
  BYTE length = sizeof back;
  ASSERT_TRUE(GetLCD_String(back, &length)) << gErrorCode.load();
  // The length passed in is the room in the buffer, and it comes back as 80, not as the ten
  // characters of the text. The end of the text has to be found by its terminating zero.
  EXPECT_EQ(length, 80);
  EXPECT_STREQ(back, "Scan to PC");
}

TEST_F(KQ4100Machine, ATextAboveEightyBytesIsRefusedWithoutTouchingTheDevice) {
  PlugAndInitialise();
  // One byte above the limit, and without a terminator, so the refusal can rest only on the length
  // that is passed.
  char text[81];
  std::memset(text, 'x', sizeof text);
  EXPECT_FALSE(SetLCD_String(text, 81));
  EXPECT_EQ(gErrorCode.load(), STATUS_BAD_ARGUMENT);
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(Device([](const sim::Kq4100CommandSet& d) { return d.panelText(); }), "");
}

TEST_F(KQ4100Machine, ControlPanelParametersAndPanelInformation) {
  PlugAndInitialise();
  // Parameter 1 is changed and parameter 0 is not, so reading both afterwards shows that writing
  // one leaves the other as it was.
  ASSERT_TRUE(SetControlPanelParm(1, 9)) << gErrorCode.load();
  BYTE value = 0;
  ASSERT_TRUE(GetControlPanelParm(1, &value)) << gErrorCode.load();
  EXPECT_EQ(value, 9);
  ASSERT_TRUE(GetControlPanelParm(0, &value));
  EXPECT_EQ(value, 1);  // byte 2 of the area as shipped
  BYTE info[8] = {};
  ASSERT_TRUE(ReadLcdInformation(info)) << gErrorCode.load();
  EXPECT_EQ(info[0], 2);
  EXPECT_EQ(info[1], 16);
  WORD dots = 0;
  // Copied out of the byte buffer because it need not be aligned for a WORD. The value is already
  // in host order.
  std::memcpy(&dots, info + 2, sizeof dots);
  EXPECT_EQ(dots, 128);
}

TEST_F(KQ4100Machine, TheApplicationListWithItsKeyAndChecksum) {
  PlugAndInitialise();
  BYTE list[6] = {'a', 'p', 'p', 's', 0, 1};
  ASSERT_TRUE(SendApplistAndCheckSum(sizeof list, list));
  ASSERT_TRUE(SendApplistKey());
  ASSERT_TRUE(SendAppList(0x12345678));
  EXPECT_TRUE(Device([](const sim::Kq4100CommandSet& d) { return d.appListKeyed(); }));
  // Only the low 16 bits of the checksum are kept: 0x12345678 goes out as 56 78 00 00.
  EXPECT_EQ(Device([](const sim::Kq4100CommandSet& d) { return d.appListChecksum(); }), 0x5678u);
  EXPECT_EQ(Commands(0x2A, 0xC1).back().dataOut, Block({0x56, 0x78, 0, 0}));
  DWORD checksum = 0;
  ASSERT_TRUE(ReadAppList(&checksum));
  // The reading call does not swap the bytes back. On a little-endian host the caller gets
  // 0x00007856, not the 0x5678 that was sent, so the expected value is built from the bytes as
  // they arrive.
  const BYTE asReceived[4] = {0x56, 0x78, 0, 0};
  DWORD expected = 0;
  std::memcpy(&expected, asReceived, sizeof expected);
  EXPECT_EQ(checksum, expected);
}

// ---- flash ------------------------------------------------------------------------------------

TEST_F(KQ4100Machine, FlashInformationInHostOrderWithTheRawLineLength) {
  PlugAndInitialise();
  FlashRAMInfo info{};
  ASSERT_TRUE(ReadFlashRAMInfo(&info)) << gErrorCode.load();
  EXPECT_EQ(DWORD{info.FlashRamSize[0]}, 16u);
  EXPECT_EQ(DWORD{info.FlashRamSize[1]}, 80u);
  // Three bytes for each of 2550 pixels, 7650 in all. A caller sizes its buffer by this even when
  // the device's line is gray, since the read widens it to triples.
  EXPECT_EQ(DWORD{info.FlashRamSize[2]}, 2550u * 3);
  EXPECT_EQ(DWORD{info.FlashRamSize[5]}, 70000u);
  EXPECT_EQ(info.Ability1 & 0x04, 0x04);
}

TEST_F(KQ4100Machine, AFlashAreaIsReadAndWrittenInPiecesOfAtMost32768Bytes) {
  PlugAndInitialise();
  Bytes data(70000);
  ASSERT_TRUE(ReadFlashRAMData(data.data(), 70000, 5)) << gErrorCode.load();
  EXPECT_EQ(data, Device([](const sim::Kq4100CommandSet& d) { return d.flashArea(5); }));
  const auto reads = Commands(0x28, 0x6B);
  ASSERT_EQ(reads.size(), 3u);
  // 2 x 32768 + 4464 = 70000: two full pieces and the rest.
  const std::uint32_t pieces[] = {32768, 32768, 4464};
  for (std::size_t i = 0; i < 3; ++i) {
    // In a read the area stands in byte 3 and the length in bytes 6 to 8, high byte first. A write
    // carries the area in byte 5 instead.
    EXPECT_EQ(reads[i].commandBlock[3], 5);
    EXPECT_EQ(
        (std::uint32_t{reads[i].commandBlock[6]} << 16) | (reads[i].commandBlock[7] << 8) | reads[i].commandBlock[8],
        pieces[i]);
  }

  Bytes written(70000);
  // The period of 251 does not divide the size of a piece, so the second piece starts with 138 and
  // not with 0. Pieces that are swapped or sent twice therefore do not pass unnoticed.
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<BYTE>(i % 251);
  Sim().clearCommandLog();
  ASSERT_TRUE(WriteFlashRAMData(written.data(), 70000, 5)) << gErrorCode.load();
  EXPECT_EQ(Device([](const sim::Kq4100CommandSet& d) { return d.flashArea(5); }), written);
  const auto sends = Commands(0x2A, 0x86);
  ASSERT_EQ(sends.size(), 3u);
  for (const auto& s : sends) EXPECT_EQ(s.commandBlock[5], 5);  // the area as qualifier
}

TEST_F(KQ4100Machine, TheRawLineNeverWritesPastTheCallersBuffer) {
  PlugAndInitialise();
  FlashRAMInfo info{};
  ASSERT_TRUE(ReadFlashRAMInfo(&info));
  // The device's line is 7650 bytes; the caller's buffer 100.
  Bytes buffer(200, 0xEE);
  // 100 bytes are announced out of a buffer of 200. The second half keeps its filling of 0xEE if
  // the call respects the announced size.
  ASSERT_TRUE(ReadFlashRAMData(buffer.data(), 100, 3)) << gErrorCode.load();
  EXPECT_TRUE(std::all_of(buffer.begin() + 100, buffer.end(), [](BYTE b) { return b == 0xEE; }));
  // A gray line widened to triples.
  const Bytes line = Device([](const sim::Kq4100CommandSet& d) { return d.flashArea(3); });
  // 100 bytes hold 33 whole triples. The last byte belongs to a triple that is cut off and is not
  // compared.
  for (std::size_t i = 0; i < 33; ++i)
    for (std::size_t k = 0; k < 3; ++k) ASSERT_EQ(buffer[3 * i + k], line[i]);
}

TEST_F(KQ4100Machine, AControlPanelAreaTooShortForItsParametersIsRefused) {
  sim::ModelProfile profile = sim::ModelProfile::kq4100Model();
  // Parameter 0 lies at byte 2 of its area, so an area of one byte cannot hold it. The size has to
  // be checked before anything is read.
  profile.flash.areaSizes[0] = 1;
  profile.flash.areaSizes[1] = 1;
  PlugAndInitialise(Kq4100Engine(profile));
  BYTE value = 0x77;
  EXPECT_FALSE(GetControlPanelParm(0, &value));
  // The caller's byte keeps its old value when the call is refused, and no flash read is sent.
  EXPECT_EQ(value, 0x77);
  EXPECT_TRUE(Commands(0x28, 0x6B).empty());
}

TEST_F(KQ4100Machine, TheCarriageMovesByTheDifferenceAndALongerMoveIsNotSentCutShort) {
  PlugAndInitialise();
  RawDataControl control{};
  control.carriageSteps = 0x123456;
  ASSERT_TRUE(SendRawDataControl(&control)) << gErrorCode.load();
  control.carriageSteps = 0x123450;
  ASSERT_TRUE(SendRawDataControl(&control)) << gErrorCode.load();
  // The second call sends the difference to the first, 0x123456 - 0x123450 = 6. Bytes 2 to 4 hold
  // it, and the top bit, 0x80 in byte 2, marks a move to a smaller position.
  EXPECT_EQ(Device([](const sim::Kq4100CommandSet& d) { return d.lastSend(0x88); }),
            Block({0, 0, 0x80, 0, 6, 0, 0, 0}));
  // The difference is exactly 0x800000, one more than the 23 bits beside the direction bit can
  // hold. Cut short it would look like a move of zero steps in the other direction.
  control.carriageSteps = 0x123450 + 0x800000;
  Sim().clearCommandLog();
  EXPECT_FALSE(SendRawDataControl(&control));
  EXPECT_EQ(gErrorCode.load(), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Commands(0x2A, 0x88).empty());
}

// ---- firmware ---------------------------------------------------------------------------------

TEST_F(KQ4100Machine, FirmwareIsDownloadedWithItsChecksumWhenTheDeviceAsksForIt) {
  PlugAndInitialise();
  const Bytes file = FirmwareFile("KQ4100", "1.30");
  WriteHostFile(SystemFile("KQ4100.bin"), file);
  Device([](sim::Kq4100CommandSet& d) { d.setNeedsFirmware(true); });
  ASSERT_TRUE(DownLoadFirmware(nullptr)) << gErrorCode.load();
  EXPECT_EQ(Device([](const sim::Kq4100CommandSet& d) { return d.firmware(); }), file);
  // The device stops asking once the download is accepted, so the flag shows that the checksum
  // agreed and not just that the bytes arrived.
  EXPECT_FALSE(Device([](const sim::Kq4100CommandSet& d) { return d.needsFirmware(); }));
  EXPECT_TRUE(Logged("FW OnBoardVer=120, FileVer=130"));
  const auto sends = Commands(0x2A, 0x90);
  ASSERT_EQ(sends.size(), 1u);
  // The file goes out in one command, with four bytes more for the checksum.
  EXPECT_EQ(sends[0].dataOut.size(), file.size() + 4);
  EXPECT_EQ(sends[0].status, std::optional<std::uint8_t>(0));
}

TEST_F(KQ4100Machine, FirmwareStatusAndVersion) {
  PlugAndInitialise();
  Device([](sim::Kq4100CommandSet& d) { d.setNeedsFirmware(true); });
  BYTE status[8] = {};
  ASSERT_TRUE(DetectFirmwareStatus(status));
  EXPECT_EQ(status[0], 0x5A);  // bytes 0 and 6 exchanged
  EXPECT_EQ(status[6], 1);
  // Callers have to provide the full 512 bytes: the call clears the last byte as well as the
  // first. The filling of 0xEE makes that visible.
  BYTE version[512];
  std::memset(version, 0xEE, sizeof version);
  ASSERT_TRUE(GetFirmwareVersion(version));
  EXPECT_STREQ(reinterpret_cast<const char*>(version + 32), "1.20");
  EXPECT_STREQ(reinterpret_cast<const char*>(version + 64), "KQ4100 engine");
  EXPECT_STREQ(reinterpret_cast<const char*>(version + 96), "panel 2.01");
  EXPECT_STREQ(reinterpret_cast<const char*>(version + 128), "fax 3.10");
  EXPECT_EQ(version[0], 0);
  EXPECT_EQ(version[511], 0);
}

TEST_F(KQ4100Machine, NothingIsSentWhenTheDeviceHasItsFirmwareOrTheProfileSaysNo) {
  PlugAndInitialise();
  WriteHostFile(SystemFile("KQ4100.bin"), FirmwareFile("KQ4100", "1.30"));
  // Having nothing to do counts as success. The file is in place, so it is the device's own answer
  // that keeps it from being sent.
  ASSERT_TRUE(DownLoadFirmware(nullptr));
  EXPECT_TRUE(Commands(0x2A, 0x90).empty());
  Device([](sim::Kq4100CommandSet& d) { d.setNeedsFirmware(true); });
  // Now the device asks for its firmware and the file is there, which leaves this profile entry as
  // the one reason for sending nothing.
  ASSERT_TRUE(plat::fs::writePrivateProfileString(u"CALI_INFO", u"CheckFirmVersion", u"0", u"win.ini"));
  ASSERT_TRUE(DownLoadFirmware(nullptr));
  EXPECT_TRUE(Commands(0x2A, 0x90).empty());
}

TEST_F(KQ4100Machine, AMissingFirmwareFileIsReportedAsAFailure) {
  PlugAndInitialise();
  Device([](sim::Kq4100CommandSet& d) { d.setNeedsFirmware(true); });
  // No file was written in this test. The status tells this case from a transfer that failed.
  EXPECT_FALSE(DownLoadFirmware(nullptr));
  EXPECT_EQ(gErrorCode.load(), STATUS_NO_FIRMWARE_FILE);
  EXPECT_TRUE(Commands(0x2A, 0x90).empty());
}

TEST_F(KQ4100Machine, AFirmwareFileForAnotherModelIsRefusedBeforeAnythingIsSent) {
  PlugAndInitialise();
  // The file has the right name but holds another model's name inside. The content is checked
  // before the first byte is sent, and the device goes on asking for its firmware.
  WriteHostFile(SystemFile("KQ4100.bin"), FirmwareFile("KQ8100", "1.30"));
  Device([](sim::Kq4100CommandSet& d) { d.setNeedsFirmware(true); });
  EXPECT_FALSE(DownLoadFirmware(nullptr));
  EXPECT_EQ(gErrorCode.load(), STATUS_NO_FIRMWARE_FILE);
  EXPECT_TRUE(Commands(0x2A, 0x90).empty());
  EXPECT_TRUE(Device([](const sim::Kq4100CommandSet& d) { return d.needsFirmware(); }));
}

TEST_F(KQ4100Machine, AProductIdentityWithPathCharactersNeverLeavesTheSystemFolder) {
  sim::ModelProfile profile = sim::ModelProfile::kq4100Model();
  profile.inquiry.product = "..\\KQ4100";
  // A file one folder up, where the identity would lead.
  std::u16string windows;
  plat::fs::shellFolderPath(plat::fs::ShellFolder::Windows, windows);
  // It names the identity as its model, so that only the folder rule keeps it from being sent.
  WriteHostFile(plat::fs::toHostPath(windows + u"\\KQ4100.bin"), FirmwareFile("..\\KQ4100", "1.30"));
  PlugAndInitialise(Kq4100Engine(profile));
  Device([](sim::Kq4100CommandSet& d) { d.setNeedsFirmware(true); });
  EXPECT_FALSE(DownLoadFirmware(nullptr));
  EXPECT_EQ(gErrorCode.load(), STATUS_NO_FIRMWARE_FILE);
  EXPECT_TRUE(Commands(0x2A, 0x90).empty());
}

TEST(KQ4100FirmwareFile, IsNamedAfterTheModelInTheSystemFolderOnly) {
  // The temporary root comes first, as the system folder is looked up inside it.
  testsupport::TempMachineRoot root;
  std::u16string system;
  plat::fs::shellFolderPath(plat::fs::ShellFolder::System, system);
  EXPECT_EQ(CKQ4100::FirmwareFileName("KQ4100"), plat::toUtf8(system) + "\\KQ4100.bin");
  // A refused name gives an empty string instead of an altered one, so a caller must test for that
  // before it opens anything. Two dots in a row are refused even without a separator, as in
  // "x..y".
  for (const char* model : {"", "..", ".", "..\\KQ4100", "a/b", "C:KQ", "KQ*", "KQ?", "a\"b", "a<b", "a|b", "x..y"})
    EXPECT_EQ(CKQ4100::FirmwareFileName(model), "") << model;
}

TEST(KQ4100FirmwareFile, VersionsReadAsABC) {
  // The number is the first digit times 100 plus the two after the point: 1.20 gives 120 and 9.07
  // gives 907. Text of another form gives 0.
  EXPECT_EQ(CKQ4100::VersionNumber("1.20"), 120u);
  EXPECT_EQ(CKQ4100::VersionNumber("9.07"), 907u);
  EXPECT_EQ(CKQ4100::VersionNumber("1-20"), 0u);
  EXPECT_EQ(CKQ4100::VersionNumber("A.20"), 0u);
}

// ---- fax --------------------------------------------------------------------------------------

TEST_F(KQ4100Machine, ATwentyFourBitFaxIsWrittenAsABmpBottomUpInBlueGreenRed) {
  PlugAndInitialise();
  // 3 x 2 pixels, rows of 9 bytes: pixel (x, y) = (10y + x, 100 + x, 200 + y).
  Bytes rows;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      rows.insert(rows.end(), {static_cast<BYTE>(10 * y + x), static_cast<BYTE>(100 + x), static_cast<BYTE>(200 + y)});
  Device([&](sim::Kq4100CommandSet& d) { d.setFax(sim::FaxImage::of("Fax 0001", 24, 3, 2, 9, 200, rows)); });
  const std::filesystem::path bmp = root.path() / "fax.bmp";
  char name[64] = {};
  ASSERT_TRUE(ReadFaxImage(const_cast<char*>(bmp.string().c_str()), name)) << gErrorCode.load();
  EXPECT_STREQ(name, "Fax 0001");
  const Bytes file = ReadHostFile(bmp);
  // Headers of 54 bytes and two rows. A row of 9 bytes is padded to a multiple of four, so it
  // takes 12.
  ASSERT_EQ(file.size(), 54u + 2 * 12);
  EXPECT_EQ(file[0], 'B');
  EXPECT_EQ(file[1], 'M');
  EXPECT_EQ(file[10], 54);  // data offset
  EXPECT_EQ(file[18], 3);   // width
  EXPECT_EQ(file[22], 2);   // height
  EXPECT_EQ(file[28], 24);
  // The bottom row first, each pixel blue, green, red, each row padded to 12 bytes.
  for (int r = 0; r < 2; ++r) {
    // Row 0 of the file is row 1 of the picture. Its pixel x = 1 starts at byte 57 and reads 201,
    // 101, 11, which is the device's 11, 101, 201 turned round.
    const int y = 1 - r;
    for (int x = 0; x < 3; ++x) {
      const std::size_t at = 54 + 12 * static_cast<std::size_t>(r) + 3 * static_cast<std::size_t>(x);
      EXPECT_EQ(file[at], 200 + y);
      EXPECT_EQ(file[at + 1], 100 + x);
      EXPECT_EQ(file[at + 2], 10 * y + x);
    }
  }
}

TEST_F(KQ4100Machine, AnEightBitFaxGetsTheGrayPalette) {
  PlugAndInitialise();
  const Bytes rows = {1, 2, 3, 4, 5, 6, 7, 8};
  Device([&](sim::Kq4100CommandSet& d) { d.setFax(sim::FaxImage::of("gray", 8, 4, 2, 4, 300, rows)); });
  const std::filesystem::path bmp = root.path() / "gray.bmp";
  char name[64] = {};
  ASSERT_TRUE(ReadFaxImage(const_cast<char*>(bmp.string().c_str()), name)) << gErrorCode.load();
  const Bytes file = ReadHostFile(bmp);
  // 1024 bytes of palette stand between the headers and the pixels: 256 entries of four bytes.
  // Rows of four bytes need no padding.
  ASSERT_EQ(file.size(), 54u + 1024 + 8);
  EXPECT_EQ(file[10] | (file[11] << 8), 1078);
  // Entry 200 is gray level 200 in its three colours, so a pixel's value is its brightness.
  EXPECT_EQ(Bytes(file.begin() + 54 + 4 * 200, file.begin() + 54 + 4 * 201), Block({200, 200, 200, 0}));
  EXPECT_EQ(Bytes(file.end() - 8, file.end()), Block({5, 6, 7, 8, 1, 2, 3, 4}));
}

TEST_F(KQ4100Machine, AFaxHeaderAnnouncingMoreRowsThanTheImageHoldsIsRefused) {
  PlugAndInitialise();
  const Bytes rows(18, 0x55);
  // The header says 100 rows of 9 bytes; the image brings 2.
  Device([&](sim::Kq4100CommandSet& d) { d.setFax(sim::FaxImage::of("short", 24, 3, 100, 9, 200, rows)); });
  const std::filesystem::path bmp = root.path() / "short.bmp";
  char name[64] = {};
  EXPECT_FALSE(ReadFaxImage(const_cast<char*>(bmp.string().c_str()), name));
  // No file is left behind either, so a refused fax cannot be taken for a finished one.
  EXPECT_FALSE(std::filesystem::exists(bmp));
}

TEST_F(KQ4100Machine, WithoutAFaxNothingIsWritten) {
  PlugAndInitialise();
  const std::filesystem::path bmp = root.path() / "none.bmp";
  char name[64] = {};
  EXPECT_FALSE(ReadFaxImage(const_cast<char*>(bmp.string().c_str()), name));
  EXPECT_FALSE(std::filesystem::exists(bmp));
}

// The descriptors of this process open on a file.
int DescriptorsOn(const std::filesystem::path& file) {
  // Goes through the process's open descriptors in /proc and compares the files themselves, not
  // their names. Descriptors without a file behind them, such as pipes and sockets, make the
  // comparison fail with an error, which counts as no match.
  int count = 0;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code ignored;
    if (std::filesystem::equivalent(std::filesystem::read_symlink(fd.path(), ignored), file, ignored)) ++count;
  }
  return count;
}

// Each fax written is left closed and unlocked, whatever the number of paths written to.
TEST_F(KQ4100Machine, AWrittenFaxIsNeitherHeldOpenNorLocked) {
  PlugAndInitialise();
  for (const char* name : {"one.bmp", "two.bmp", "three.bmp"}) {
    SCOPED_TRACE(name);
    // The device hands each fax out once.
    Device([&](sim::Kq4100CommandSet& d) { d.setFax(sim::FaxImage::of("held", 8, 4, 2, 4, 300, Bytes(8, 9))); });
    const std::filesystem::path bmp = root.path() / name;
    char faxName[64] = {};
    ASSERT_TRUE(ReadFaxImage(const_cast<char*>(bmp.string().c_str()), faxName)) << gErrorCode.load();
    EXPECT_EQ(DescriptorsOn(bmp), 0);
    // The file is opened anew because such a lock belongs to the open file, not to the process: a
    // lock still held through another open would block this one even here. LOCK_NB makes that a
    // failure at once instead of a wait.
    const int fd = ::open(bmp.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "another program can take the file";
    ::close(fd);
  }
}

// "No fax" is not a failure: the status no longer reports whatever failed before.
TEST_F(KQ4100Machine, WithoutAFaxTheStatusSaysNothingFailed) {
  PlugAndInitialise();
  gErrorCode = STATUS_TRANSFER_FAILED;  // an earlier failure
  char name[64] = {};
  const std::string path = (root.path() / "none.bmp").string();
  EXPECT_FALSE(ReadFaxImage(const_cast<char*>(path.c_str()), name));
  // Starts with a value that is not the expected one, so the zero has to come from the call.
  DWORD status = 0xFFFF;
  ASSERT_TRUE(GetScannerStatusEx(0, 0, 0, &status));
  EXPECT_EQ(status, 0u);
}

// ---- refusals and device faults ------------------------------------------------------------------

struct FaultRow {
  // One row is one call with the status it has to leave. Rows without a fault are the ones refused
  // before the device, and in these deviceUntouched is set.
  const char* what;
  std::optional<sim::CommandFault> fault;  // none: a refusal before the device
  std::function<BOOL()> call;
  DWORD status;
  bool deviceUntouched;
};

sim::CommandFault FaultOn(std::uint8_t opcode, std::optional<std::uint8_t> dataType = std::nullopt) {
  sim::CommandFault f = sim::CommandFault::checkCondition(opcode, sim::proto::key::HardwareError, {0x44, 0x00});
  // The data type narrows the fault to one kind of transfer. Many operations share opcodes 0x28
  // and 0x2A, and a fault on the opcode alone could strike an earlier command than the one the row
  // is about.
  f.dataType = dataType;
  return f;
}

std::vector<FaultRow> FaultRows() {
  // Static because the calls run after this function has returned, and because lambdas can use
  // statics without capturing them. The rows share these buffers, so no row may rely on their
  // contents.
  static BYTE buffer[70000];
  static char text[128] = "text";
  static EdgeData edge{};
  constexpr DWORD kHardware = 154;  // 44 00
  return {
      {"display text of 81 bytes", std::nullopt, [] { return SetLCD_String(text, 81); }, STATUS_BAD_ARGUMENT, true},
      {"edge data of scan method 3", std::nullopt, [] { return SendEdgeData(&edge, 3); }, STATUS_NOT_SUPPORTED, true},
      {"edge read of scan method 2", std::nullopt, [] { return ReadEdgeData(buffer, 2); }, STATUS_NOT_SUPPORTED, true},
      {"colour matrix of count 2", std::nullopt,
       [] {
         // The first byte is the count, and 2 is not one the call accepts; the colour test above
         // uses 3.
         BYTE matrix[38] = {2};
         return CScanner::ScannerObject()->Set_Color_Matrix(matrix);
       },
       STATUS_BAD_ARGUMENT, true},
      {"member structure of 9 values", std::nullopt,
       [] {
         // Bits 8 to 11 hold the number of values, here 9, in the same control word as in the
         // curve test above.
         DWORD record[10] = {0x0900};
         return SetMemberOfStructure(0, 0, record, sizeof record, nullptr);
       },
       STATUS_INVALID_PARAMETER, true},
      {"NVRAM address", FaultOn(0x2A, 0xD0), [] { return SendEdgeData(&edge, 0); }, kHardware, false},
      {"NVRAM read", FaultOn(0x28, 0x69), [] { return ReadEdgeData(buffer, 0); }, kHardware, false},
      {"NVRAM write", FaultOn(0x2A, 0x85), [] { return TestNVM(); }, kHardware, false},
      {"flash information", FaultOn(0x28, 0x6A),
       [] { return ReadFlashRAMInfo(reinterpret_cast<FlashRAMInfo*>(buffer)); }, kHardware, false},
      {"flash read", FaultOn(0x28, 0x6B), [] { return ReadFlashRAMData(buffer, 1000, 5); }, kHardware, false},
      {"flash write", FaultOn(0x2A, 0x86), [] { return SetLCD_String(text, 4); }, kHardware, false},
      {"raw line", FaultOn(0x28, 0x71), [] { return ReadFlashRAMData(buffer, 100, 3); }, kHardware, false},
      {"panel read", FaultOn(0x28, 0xC1), [] { return ReadLcdInformation(buffer); }, kHardware, false},
      {"panel send", FaultOn(0x2A, 0xC1), [] { return SendApplistKey(); }, kHardware, false},
      {"firmware status", FaultOn(0x28, 0x90), [] { return DetectFirmwareStatus(buffer); }, kHardware, false},
      {"firmware version", FaultOn(0x28, 0x52), [] { return GetFirmwareVersion(buffer); }, kHardware, false},
      {"ASIC register write", FaultOn(0x2A, 0xB0), [] { return SendAsicRegister(0x12, 3); }, kHardware, false},
      {"ASIC register read", FaultOn(0x28, 0xB0), [] { return ReadAsicRegister(0x12, buffer); }, kHardware, false},
      {"convolution", FaultOn(0x2A, 0x89), [] { return SetConvolution(1, 2, 3, 4, 5, 6); }, kHardware, false},
      {"shading", FaultOn(0x2A, 0x93), [] { return ShadingCalibration(1); }, kHardware, false},
      {"finish", FaultOn(0x2A, 0xC2), [] { return SendFinishCmd(); }, kHardware, false},
      {"fax store", FaultOn(0x28, 0x6B), [] { return ReadFaxImage(text, text); }, kHardware, false},
      {"set window", FaultOn(0x24),
       [] {
         ScanParam p = PatternGrayPage(SCANMETHOD_FLATBED);
         return pScannerIO->SetWindowCmd(p, false) ? 1 : 0;
       },
       kHardware, false},
      {"scan", FaultOn(0x1B), [] { return pScannerIO->ScanCmd(false) ? 1 : 0; }, kHardware, false},
      {"inquiry", FaultOn(0x12), [] { return pScannerIO->InquiryCmd(buffer, 167, 0) ? 1 : 0; }, kHardware, false},
      {"test unit ready", FaultOn(0x00), [] { return pScannerIO->TestUnitCmd(0) ? 1 : 0; }, kHardware, false},
      {"image read", FaultOn(0x28, 0x00),
       [] { return pScannerIO->SetReadCmd(0, buffer, 2400, 0, 0x0A0D, 0, 0, 2400) ? 1 : 0; }, kHardware, false},
  };
}

TEST_F(KQ4100Machine, RefusalsAndDeviceFaultsOfEveryCommandFamily) {
  PlugAndInitialise();
  for (const FaultRow& row : FaultRows()) {
    SCOPED_TRACE(row.what);
    // Log, fault and error code are all cleared in each round, so that a row is judged by its own
    // call and not by what the row before it left.
    Sim().clearCommandLog();
    Sim().clearFaults();
    if (row.fault) Sim().injectFault(*row.fault);
    gErrorCode = 0;
    EXPECT_FALSE(row.call());
    EXPECT_EQ(gErrorCode.load(), row.status);
    const auto log = Log();
    if (row.deviceUntouched) {
      EXPECT_TRUE(log.empty());
    } else {
      // The failing command's check condition, and its 22 bytes of sense asked for after it.
      ASSERT_GE(log.size(), 2u);
      // The failing command is the last but one and the request for its sense data the last.
      // Nothing may follow them, so an operation of several commands has to stop at the first one
      // that fails.
      EXPECT_EQ(log[log.size() - 2].status, std::optional<std::uint8_t>(2));
      EXPECT_EQ(log.back().commandBlock, Block({0x03, 0, 0, 0, 22, 0, 0, 0, 0, 0}));
    }
  }
}

// A status that says the device did not carry the command out is a failure with the
// device's status, not a success: the display text stays as it was.
TEST_F(KQ4100Machine, ABusyOrReservedDeviceFailsTheCommandInsteadOfReportingSuccess) {
  PlugAndInitialise();
  char before[] = "Ready";
  // A known text is put on the display first, so the check at the end of each round can tell an
  // unchanged display from an empty one.
  ASSERT_TRUE(SetLCD_String(before, 5)) << gErrorCode.load();
  for (const std::uint8_t status : {sim::proto::status::Busy, sim::proto::status::ReservationConflict}) {
    SCOPED_TRACE(int{status});
    // The fault sets the status byte alone. Busy and reservation conflict are not check
    // conditions, so they take another path than the rows above and end in one common error code.
    sim::CommandFault fault = sim::CommandFault::of(sim::CommandFault::Kind::Status, 0x2A);
    fault.statusByte = status;
    Sim().clearFaults();
    Sim().injectFault(fault);
    gErrorCode = 0;
    char text[] = "Scan to PC";
    EXPECT_FALSE(SetLCD_String(text, 10));
    EXPECT_EQ(gErrorCode.load(), STATUS_DEVICE_ERROR);
    EXPECT_EQ(Device([](const sim::Kq4100CommandSet& d) { return d.panelText(); }), "Ready");
  }
}

TEST_F(KQ4100Machine, WhileAJobHoldsTheDeviceTheLockedOperationsAreRefusedAtOnce) {
  PlugAndInitialise();
  static BYTE buffer[1024];
  static char text[16] = "text";
  static EdgeData edge{};
  const std::function<BOOL()> calls[] = {
      [] { return SetLCD_String(text, 4); },   [] { return ReadFlashRAMInfo(reinterpret_cast<FlashRAMInfo*>(buffer)); },
      [] { return SendEdgeData(&edge, 0); },   [] { return DownLoadFirmware(nullptr); },
      [] { return ReadFaxImage(text, text); }, [] { return SetConvolution(1, 2, 3, 4, 5, 6); },
  };
  // The state is set by hand to stand for a running job, so no command of a real job can reach the
  // log. It is set back to idle before the fixture takes the driver down.
  gCtrlState = CTRL_JOB;
  for (const auto& call : calls) {
    gErrorCode = 0;
    EXPECT_FALSE(call());
    EXPECT_EQ(gErrorCode.load(), 150u);
  }
  gCtrlState = CTRL_IDLE;
  // The refusal comes from the driver's own state: not one of the calls sent a command to the
  // device.
  EXPECT_TRUE(Log().empty());
}

}  // namespace
}  // namespace devcoretest
