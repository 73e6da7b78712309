// The launcher stand-in's parts in the test's machine: the modules of its category in the
// 32-bit view of the classes, the button objects as the service signals them, the
// profiles, and a scan job against a module that answers from a script.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "SavedImages.h"
#include "frontends/launcherhost/LauncherHost.h"
#include "frontends/pagefiles/PageFiles.h"
#include "platform/os/base/Guid.h"
#include "platform/os/com/ClassObject.h"
#include "platform/os/com/TaskMemory.h"
#include "platform/os/registry/Key.h"
#include "testsupport/ClosedFolder.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace reg = plat::registry;
namespace launcher = plat::launcher;

// The module interface hands over raw pointers and structures in process, and the tests look in
// the 32-bit registry view and the x86 program folder, so a build with 8-byte pointers stops here
// instead of failing case by case.
static_assert(sizeof(void*) == 4, "the launcher is 32-bit");

constexpr GUID kUserModule = plat::guidConstant("10000000-0000-0000-0000-000000000001");
constexpr GUID kMachineModule = plat::guidConstant("20000000-0000-0000-0000-000000000002");
constexpr GUID kSixtyFourBitModule = plat::guidConstant("30000000-0000-0000-0000-000000000003");
constexpr GUID kOtherCategoryClass = plat::guidConstant("40000000-0000-0000-0000-000000000004");
constexpr GUID kOtherCategory = plat::guidConstant("50000000-0000-0000-0000-000000000005");
constexpr GUID kModule = plat::guidConstant("6E1E0C6A-51F0-4B5A-9D0C-5180B7A1D0E1");

// Registers a class by making the key of its category and writing no values, so the key's presence
// alone marks membership. The view flag picks the 32-bit or the 64-bit side of the classes. A
// failed ASSERT_EQ returns from this helper only; the calling test runs on, already marked as
// failed.
void registerClass(reg::Hive hive, const GUID& clsid, const GUID& category, reg::REGSAM view) {
  reg::Key key;
  ASSERT_EQ(reg::Key::create(hive,
                             u"Software\\Classes\\CLSID\\" + plat::guidToString(clsid) + u"\\Implemented Categories\\" +
                                 plat::guidToString(category),
                             reg::KEY_WRITE | view, key),
            0u);
}

TEST(LauncherModules, AreTheClassesOfTheCategoryInThe32BitViewUserFirst) {
  testsupport::TempMachineRoot root;
  // The machine's module is registered before the user's, so the user-first order expected below
  // cannot come from the order of registration.
  registerClass(reg::Hive::LocalMachine, kMachineModule, CATID_TP4HardwareModule, reg::KEY_WOW64_32KEY);
  registerClass(reg::Hive::CurrentUser, kUserModule, CATID_TP4HardwareModule, reg::KEY_WOW64_32KEY);
  // The same class per machine too: found once.
  registerClass(reg::Hive::LocalMachine, kUserModule, CATID_TP4HardwareModule, reg::KEY_WOW64_32KEY);
  // This class has the right category but stands in the 64-bit view alone, and the next one has
  // the right view but another category. Neither may show up in the first list.
  registerClass(reg::Hive::LocalMachine, kSixtyFourBitModule, CATID_TP4HardwareModule, reg::KEY_WOW64_64KEY);
  registerClass(reg::Hive::LocalMachine, kOtherCategoryClass, kOtherCategory, reg::KEY_WOW64_32KEY);
  EXPECT_EQ(launcher::findHardwareModules(), (std::vector<GUID>{kUserModule, kMachineModule}));
  // Naming a category replaces the default one, so the hardware modules drop out and the other
  // class is found alone.
  EXPECT_EQ(launcher::findHardwareModules(kOtherCategory), (std::vector<GUID>{kOtherCategoryClass}));
}

TEST(LauncherModules, AreNoneOnAnEmptyMachine) {
  testsupport::TempMachineRoot root;
  // Here not even the category's keys were made; a missing key has to read as an empty list.
  EXPECT_TRUE(launcher::findHardwareModules().empty());
}

TEST(LauncherButtons, AreNamedFromTheClassWithoutBracesAndTheUnitsName) {
  // The parts are joined with exclamation marks after the Global prefix. The unit's name goes in
  // unchanged, with its spaces and its number sign, because both sides must build the identical
  // string to meet at one object.
  EXPECT_EQ(launcher::ButtonObjects::objectName(kModule, u"Orbek Feedlark 5180 #2", u"CHANNELMUX"),
            u"Global\\{6E1E0C6A-51F0-4B5A-9D0C-5180B7A1D0E1}!Orbek Feedlark 5180 #2!CHANNELMUX");
}

// What the service does for a press: Configure for a long one, the semaphore released
// by the segment indicator, then the channel event, each opened by name.
void signalPress(const std::u16string& unit, bool button1, bool longPress, LONG segment) {
  // Every object of the press gets its name from the same class and unit, so a press on one unit
  // cannot signal the objects of another.
  auto name = [&](std::u16string_view part) { return launcher::ButtonObjects::objectName(kModule, unit, part); };
  if (longPress) {
    plat::Event configure = plat::Event::open(name(u"Configure"));
    ASSERT_TRUE(configure);
    configure.set();
  }
  plat::Semaphore mux = plat::Semaphore::open(name(u"CHANNELMUX"));
  ASSERT_TRUE(mux);
  // A semaphore cannot be released by zero: the call fails. Segment 0 therefore leaves the count
  // alone, and the reader has to take an untouched semaphore as 0.
  if (segment > 0) {
    ASSERT_TRUE(mux.release(segment));
  }
  // The channel event comes last: by the time it is set, the long-press mark and the segment count
  // are already in place for whoever it wakes. Button 1 sets the SIMPLEX channel and the other
  // button the DUPLEX channel.
  plat::Event channel = plat::Event::open(name(button1 ? u"SIMPLEX:CHANNELID!1" : u"DUPLEX:CHANNELID!0"));
  ASSERT_TRUE(channel);
  channel.set();
}

TEST(LauncherButtons, TellWhichButtonOfWhichUnitHowLongAndTheSegment) {
  testsupport::TempMachineRoot root;
  // The objects have to exist before signalPress runs, as it only opens them by name and fails
  // when one is absent. A unit's place in this list is the number a press reports as its unit.
  launcher::ButtonObjects objects(kModule, {u"Orbek Feedlark 5180", u"Orbek Feedlark 5180 #2"});
  ASSERT_TRUE(objects.ready());
  // A wait of 0 only polls, so it returns at once with nothing when no channel is set.
  EXPECT_FALSE(objects.wait(0)) << "nothing pressed yet";

  struct Case {
    std::size_t unit;
    bool button1;
    bool longPress;
    LONG segment;
  };
  // The order matters for unit 0: its first press releases the semaphore by 3 and its last by
  // nothing. The last must report segment 0, which holds only if reading the first press took all
  // 3 counts away.
  const Case cases[] = {{0, true, false, 3}, {1, false, true, 0}, {1, true, true, 12}, {0, false, false, 0}};
  const std::u16string units[] = {u"Orbek Feedlark 5180", u"Orbek Feedlark 5180 #2"};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "unit " << c.unit << " button " << (c.button1 ? 1 : 2));
    // A fatal failure inside signalPress ends just that function. The wrapper carries it up to the
    // test, which would otherwise go on to wait for a press that was never signalled.
    ASSERT_NO_FATAL_FAILURE(signalPress(units[c.unit], c.button1, c.longPress, c.segment));
    const auto press = objects.wait(10000);
    ASSERT_TRUE(press);
    EXPECT_EQ(press->unit, c.unit);
    EXPECT_EQ(press->button, c.button1 ? 1 : 2);
    EXPECT_EQ(press->longPress, c.longPress);
    EXPECT_EQ(press->segment, c.segment);
    EXPECT_FALSE(objects.wait(0)) << "one press is reported once";
  }
}

// Reads in binary, so line ends are compared as they were written. A file that does not open gives
// an empty string, which shows up as a failed comparison and not as an exception.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LauncherProfiles, TheModelsProfileIsWrittenOnceInThe32BitProgramFiles) {
  testsupport::TempMachineRoot root;
  const auto path = launcher::profilePath(u"Orbek Feedlark 5180");
  EXPECT_EQ(path, root.path() / "drive_c/Program Files (x86)/Merrowind/Tapwise 4.0/Profiles/Orbek Feedlark 5180.tp");
  ASSERT_TRUE(launcher::ensureBaseProfile(u"Orbek Feedlark 5180"));
  const std::string written = fileText(path);
  EXPECT_NE(written.find("Orbek Feedlark 5180"), std::string::npos);
  // Opening for output empties the file first, and the temporary stream closes at the end of the
  // statement. The user's text is thus fully on disk before the second call looks at the profile.
  std::ofstream(path) << "the user's own settings";
  ASSERT_TRUE(launcher::ensureBaseProfile(u"Orbek Feedlark 5180"));
  EXPECT_EQ(fileText(path), "the user's own settings") << "an existing profile is kept";
  // The model's name becomes a file name, so these must be refused: an empty name, the parent
  // folder, either kind of slash, and a colon as after a drive letter. Each could lead to a path
  // outside the profiles folder or to no usable file.
  for (const char16_t* bad : {u"", u"..", u"..\\Hardware\\x", u"a/b", u"C:x"})
    EXPECT_FALSE(launcher::ensureBaseProfile(bad));
}

// A launcher still writing its model's profile while its machine is removed does not make
// the machine again: the profile's folders are made below the root, never the root.
TEST(LauncherProfiles, AProfileWrittenWhileTheMachineIsRemovedMakesItNotAgain) {
  testsupport::TempMachineRoot root;
  EXPECT_EQ(testsupport::roundMadeAgainWhileRemoved(root.path() / "removed",
                                                    [] { launcher::ensureBaseProfile(u"Orbek Feedlark 5180"); }),
            0)
      << "the removed machine was made again";
}

// One side the scripted module delivers: its page, whether it is the back, its format
// and its lines (already padded to whole 32-bit words per line).
struct ScriptSide {
  std::int32_t page;
  bool back;
  std::int32_t widthPixels;
  std::int32_t pixelBits;
  std::vector<std::uint8_t> lines;
};

// Rounds the bits of a line up to whole bytes, then the bytes up to a multiple of 4. Two pixels of
// 24 bits are 48 bits, 6 bytes, padded to 8; ten pixels of 1 bit need 2 bytes, padded to 4.
std::int32_t paddedBytes(std::int32_t pixels, std::int32_t bits) { return ((bits * pixels + 7) / 8 + 3) / 4 * 4; }

// A hardware module that delivers its script's sides in pieces of at most 5 bytes of
// lines (whole lines, at least one) and writes down the commands it was given.
class ScriptedModule : public plat::com::RefCounted<IHardwareInterface> {
 public:
  explicit ScriptedModule(std::vector<ScriptSide> sides) : m_sides(std::move(sides)) {}

  // One entry for each recorded command, in the order of arrival. The tests compare the whole
  // list, so an extra, missing or misplaced command fails them.
  std::vector<std::string> calls;
  std::string event;     // the text CUSTOMIZE_EVENT pointed at
  std::string settings;  // the text CONFIG pointed at
  // The three failures travel by different ways. START returns its status as the HRESULT,
  // INITIALIZE puts it into the status argument while returning S_OK, and CONFIG does both, with
  // its written argument carrying the status.
  _TPSTATUS failStartWith = TPHARDWARE_STATUS_OK;
  _TPSTATUS failInitializeWith = TPHARDWARE_STATUS_OK;
  _TPSTATUS failConfigWith = TPHARDWARE_STATUS_OK;
  std::optional<std::u16string> resolutions;  // SupportedResolutions; none: not implemented

  HRESULT QueryInterface(REFIID iid, void** object) override {
    return plat::com::answerInterface<IHardwareInterface>(this, iid, IID_IHardwareInterface, object);
  }
  HRESULT get_HasISISSupport(LONG*) override { return E_NOTIMPL; }
  HRESULT get_FriendlyName(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_ISISDriverName(BSTR*) override { return E_NOTIMPL; }
  HRESULT IsInstalled(LONG*) override { return E_NOTIMPL; }
  HRESULT get_EventCount(short*) override { return E_NOTIMPL; }
  HRESULT get_EventNames(BSTR*) override { return E_NOTIMPL; }
  // Detach takes the string out of the temporary, which would otherwise free it at the end of the
  // statement. From then on the caller owns it.
  HRESULT get_SupportedResolutions(BSTR* pVal) override {
    if (!resolutions) return E_NOTIMPL;
    *pVal = CComBSTR(*resolutions).Detach();
    return S_OK;
  }
  HRESULT GetPresentation(ULONG, IPicture**) override { return E_NOTIMPL; }
  HRESULT GetInterface(GUID*) override { return E_NOTIMPL; }
  // The structure comes from the COM task allocator because the caller has to free it. That memory
  // arrives uninitialised, so it is cleared as a whole before the two fields are set.
  HRESULT GetDefaults(_TPSCANINFO** pVal) override {
    auto* info = static_cast<_TPSCANINFO*>(plat::com::coTaskMemAlloc(sizeof(_TPSCANINFO)));
    *info = _TPSCANINFO{};
    info->Flatbed = 1;
    info->ADF = 2;
    *pVal = info;
    return S_OK;
  }
  // The outcome is told through status alone; the HRESULT is S_OK even when INITIALIZE is scripted
  // to fail. A caller that looks only at the HRESULT would miss the failure.
  HRESULT ScanCommand(_TPSCANCOMMAND cmd, _TPSCANINFO* info, _TPSTATUS* status) override {
    *status = TPHARDWARE_STATUS_OK;
    switch (cmd) {
      case TPSCAN_INITIALIZE:
        calls.push_back("INITIALIZE");
        *status = failInitializeWith;
        break;
      case TPSCAN_UNINITIALIZE:
        calls.push_back("UNINITIALIZE");
        break;
      case TPSCAN_CUSTOMIZE_EVENT:
        calls.push_back("CUSTOMIZE_EVENT");
        // Value leads to text in the caller's memory. It is copied into a string right here, so
        // the test can still read it after the job has ended.
        event = static_cast<const char*>(TPAddressOf(info->Value));
        break;
      case TPSCAN_GETADFSTATUS:
        // The feeder holds paper while a side is left to deliver. Since FINISH moves m_next on, a
        // script of two sides answers page, page, empty, and the empty answer ends the job.
        calls.push_back("GETADFSTATUS");
        *status = m_next < m_sides.size() ? TPHARDWARE_STATUS_ADF_PAGE : TPHARDWARE_STATUS_ADF_EMPTY;
        break;
      default:
        // A command outside the script still leaves a mark, so it breaks the comparison of the
        // calls instead of passing unnoticed.
        calls.push_back("other");
        break;
    }
    return S_OK;
  }
  HRESULT Scan(_TPSCANCOMMAND cmd, _TPSCANINFO* info, LONG size, BYTE* buffer, LONG* written) override {
    switch (cmd) {
      case TPSCAN_CONFIG:
        calls.push_back("CONFIG");
        settings = static_cast<const char*>(TPAddressOf(info->Value));
        // The whole structure is kept so the tests can check the fields after the scan. The
        // settings text was copied separately above, as the structure holds only a way to the
        // caller's memory.
        m_config = *info;
        *written = static_cast<LONG>(failConfigWith);
        return failConfigWith == TPHARDWARE_STATUS_OK ? S_OK : static_cast<HRESULT>(failConfigWith);
      case TPSCAN_START: {
        calls.push_back("START");
        // A scripted failure returns before the side is described or a byte delivered, and m_next
        // stays where it was.
        if (failStartWith != TPHARDWARE_STATUS_OK) return static_cast<HRESULT>(failStartWith);
        // START relies on GETADFSTATUS having reported a page: m_next must still be below the
        // number of sides.
        const ScriptSide& s = m_sides[m_next];
        info->PagesScanned = s.page;
        info->ActiveSide = s.back ? 1 : 0;
        info->WidthPixels = s.widthPixels;
        info->PixelBits = s.pixelBits;
        // This is the padded length of a line, and Deliver cuts its pieces by it. The caller
        // passes the same structure back with SCAN, so the value has to survive between the calls.
        info->WidthBytes = paddedBytes(s.widthPixels, s.pixelBits);
        m_offset = 0;
        // START already brings the first piece of lines; a caller that threw its buffer away here
        // would lose the top of the page.
        return Deliver(*info, size, buffer, written);
      }
      // Each call continues where the last piece ended. When nothing is left it returns S_OK with
      // 0 bytes written, and that zero is how the caller learns the side is complete.
      case TPSCAN_SCAN:
        calls.push_back("SCAN");
        return Deliver(*info, size, buffer, written);
      case TPSCAN_FINISH:
        calls.push_back("FINISH");
        // Only here does the script move to the next side, so a side without its FINISH would be
        // offered again.
        ++m_next;
        *written = 0;
        return S_OK;
      default:
        return S_OK;
    }
  }
  HRESULT GetLastError(LONG*, BSTR*) override { return E_NOTIMPL; }
  HRESULT get_HasMFButton(LONG*) override { return E_NOTIMPL; }
  HRESULT get_SupportedImageCaps(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_ShortName(BSTR*) override { return E_NOTIMPL; }
  HRESULT GetDevicePoperties(GUID*) override { return E_NOTIMPL; }

  const _TPSCANINFO& config() const { return m_config; }

 private:
  HRESULT Deliver(const _TPSCANINFO& info, LONG size, BYTE* buffer, LONG* written) {
    const std::vector<std::uint8_t>& lines = m_sides[m_next].lines;
    const std::size_t line = static_cast<std::size_t>(info.WidthBytes);
    const std::size_t piece =
        std::min<std::size_t>({lines.size() - m_offset, std::max<std::size_t>(line, 5 / line * line),
                               static_cast<std::size_t>(size) / line * line});
    std::memcpy(buffer, lines.data() + m_offset, piece);
    m_offset += piece;
    *written = static_cast<LONG>(piece);
    return S_OK;
  }

  std::vector<ScriptSide> m_sides;
  std::size_t m_next = 0;
  std::size_t m_offset = 0;
  _TPSCANINFO m_config{};
};

// Members are initialised in the order of declaration, so root must stay above out, which is built
// from its path. The folder itself is not made here: several tests check whether the scan makes
// it.
struct ScanToFiles : ::testing::Test {
  testsupport::TempMachineRoot root;
  std::filesystem::path out = root.path() / "out";
};

// A job refused for its folder: the module set up the scan and was let go again, and no
// sheet moved.
const std::vector<std::string> kSetUpAndLetGo = {"INITIALIZE", "CUSTOMIZE_EVENT", "CONFIG", "UNINITIALIZE"};

TEST_F(ScanToFiles, DrivesTheModuleSideBySideAndSavesColourAsRedGreenBlue) {
  // Two pixels a line, blue-green-red as the launcher gets them, padded to 8 bytes.
  const std::vector<std::uint8_t> front = {3, 2, 1, 6, 5, 4, 0, 0, 9, 8, 7, 12, 11, 10, 0, 0};
  const std::vector<std::uint8_t> back = {30, 20, 10, 60, 50, 40, 0, 0};
  // Both sides carry page number 1 and differ in the back flag, which is what separates the two
  // file names expected below.
  auto* module = new ScriptedModule({{1, false, 2, 24, front}, {1, true, 2, 24, back}});
  // The smart pointer takes over the reference the new object starts with. It has to stay in scope
  // to the end of the test, because the raw pointer is still used to inspect the module after the
  // scan.
  const auto hold = plat::com::ComPtr<IHardwareInterface>::adopt(module);
  launcher::ScanRequest request;
  request.mode = launcher::ScanMode::Color;
  request.dpi = 300;
  request.duplex = true;
  request.outDir = out;
  const launcher::ScanOutcome outcome = launcher::scanToFiles(*module, request);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.files,
            (std::vector<std::filesystem::path>{out / "page-0001-front.png", out / "page-0001-back.png"}));
  EXPECT_EQ(module->event, "DUPLEX");
  EXPECT_EQ(module->settings, request.customSettings);
  EXPECT_EQ(module->config().DataType, TPSCANMODE_COLOR);
  EXPECT_EQ(module->config().Xresolution, 300);
  EXPECT_EQ(module->config().Yresolution, 300);
  // The request names no page size, so this is the default window in pixels: 8.5 inches * 300 =
  // 2550 across and 11 inches * 300 = 3300 down.
  EXPECT_EQ(module->config().Window.xExtent, 2550);
  EXPECT_EQ(module->config().Window.yExtent, 3300);
  EXPECT_EQ(module->config().ScanHardware, TPSCANHRDW_ADF);
  // The front has 16 bytes in lines of 8: START brings the first line, one SCAN the second, and
  // another SCAN returns 0. The back has a single line, so its START brings everything and one
  // SCAN finds the end.
  EXPECT_EQ(module->calls, (std::vector<std::string>{"INITIALIZE", "CUSTOMIZE_EVENT", "CONFIG", "GETADFSTATUS", "START",
                                                     "SCAN", "SCAN", "FINISH", "GETADFSTATUS", "START", "SCAN",
                                                     "FINISH", "GETADFSTATUS", "UNINITIALIZE"}));

  const auto saved = launcher_test::readPng(out / "page-0001-front.png", true);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->colour);
  EXPECT_EQ(saved->width, 2u);
  EXPECT_EQ(saved->height, 2u);
  EXPECT_EQ(saved->pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  const auto savedBack = launcher_test::readPng(out / "page-0001-back.png", true);
  ASSERT_TRUE(savedBack);
  EXPECT_EQ(savedBack->pixels, (std::vector<std::uint8_t>{10, 20, 30, 40, 50, 60}));
}

// The module hands on its TWAIN data source's bits, 0 for black as in PNG: they are saved
// as they come.
TEST_F(ScanToFiles, SavesBlackAndWhiteBitsAsTheyComeZeroBlack) {
  // Ten pixels a line: the first and the last black, then a line all white (the spare
  // bits and the padding set).
  const std::vector<std::uint8_t> lines = {0x7F, 0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  auto* module = new ScriptedModule({{1, false, 10, 1, lines}});
  const auto hold = plat::com::ComPtr<IHardwareInterface>::adopt(module);
  launcher::ScanRequest request;
  request.mode = launcher::ScanMode::BlackAndWhite;
  request.outDir = out;
  const launcher::ScanOutcome outcome = launcher::scanToFiles(*module, request);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(module->event, "SIMPLEX");
  EXPECT_EQ(module->config().DataType, TPSCANMODE_BITONAL);
  const auto saved = launcher_test::readPng(out / "page-0001-front.png", false);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->bitDepth, 1);
  EXPECT_EQ(saved->width, 10u);
  ASSERT_EQ(saved->height, 2u);
  std::vector<std::uint8_t> expected(20, 255);
  // The highest bit is the leftmost pixel. 0x7F clears the first bit of byte 0, which is pixel 0,
  // and 0xBF clears the second bit of byte 1, which is pixel 8 + 1 = 9. The remaining 18 pixels
  // are white.
  expected[0] = expected[9] = 0;
  EXPECT_EQ(saved->pixels, expected);
}

// A folder that exists but cannot be written into is refused before any sheet moves: no
// sheet moves for pages that could not be kept.
TEST_F(ScanToFiles, AnUnwritableFolderIsRefusedBeforeAnySheetIsFed) {
  auto* module = new ScriptedModule({{1, false, 4, 8, std::vector<std::uint8_t>(4, 7)}});
  const auto hold = plat::com::ComPtr<IHardwareInterface>::adopt(module);
  testsupport::ClosedFolder folder(out);
  launcher::ScanRequest request;
  request.outDir = out;
  launcher::ScanOutcome outcome;
  {
    // The permissions are obeyed only for the scan itself, within this block. The outcome is
    // declared outside it so that the checks can read it afterwards.
    testsupport::ObeyFolderPermissions obey;
    outcome = launcher::scanToFiles(*module, request);
  }
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.error.find("cannot write into the folder " + out.string()), std::string::npos) << outcome.error;
  EXPECT_EQ(module->calls, kSetUpAndLetGo);
}

// A folder that already holds a job's pages is refused before any sheet moves: its pages
// are neither overwritten nor mixed with the new job's.
TEST_F(ScanToFiles, ASecondJobIntoAFolderThatHoldsPagesIsRefused) {
  auto* module = new ScriptedModule({{1, false, 4, 8, std::vector<std::uint8_t>(4, 7)}});
  const auto hold = plat::com::ComPtr<IHardwareInterface>::adopt(module);
  std::filesystem::create_directories(out);
  // The file is named for another page and side than the one this job would save. No name would
  // collide, so the refusal must come from any scanned page being there.
  std::ofstream(out / "page-0002-back.png") << "an earlier job's page";
  launcher::ScanRequest request;
  request.outDir = out;
  const launcher::ScanOutcome outcome = launcher::scanToFiles(*module, request);
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.error.find("already holds scanned pages (page-0002-back.png)"), std::string::npos) << outcome.error;
  EXPECT_EQ(module->calls, kSetUpAndLetGo);
  // The earlier page is still the only entry, so the refused job left nothing of its own in the
  // folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), std::filesystem::directory_iterator()), 1);
}

// A folder another job is saving into is refused before any sheet moves, even while it
// holds no page yet.
TEST_F(ScanToFiles, AFolderAnotherJobIsSavingIntoIsRefused) {
  auto* module = new ScriptedModule({{1, false, 4, 8, std::vector<std::uint8_t>(4, 7)}});
  const auto hold = plat::com::ComPtr<IHardwareInterface>::adopt(module);
  // This object stands for the other job. It must stay alive through the scan, as it is what keeps
  // the folder taken while no page is in it.
  plat::plx::capture::OutputFolder otherJob;
  std::string error;
  ASSERT_TRUE(otherJob.prepare(out, &error)) << error;
  launcher::ScanRequest request;
  request.outDir = out;
  const launcher::ScanOutcome outcome = launcher::scanToFiles(*module, request);
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.error.find("another job is saving scanned pages into the folder " + out.string()),
            std::string::npos)
      << outcome.error;
  EXPECT_EQ(module->calls, kSetUpAndLetGo);
}

// A scan refused by the request's own check or by the module, before its first side,
// leaves no folder behind (nor the folder above it that it made).
TEST_F(ScanToFiles, ARefusedScanMakesNoFolder) {
  constexpr _TPSTATUS kOk = TPHARDWARE_STATUS_OK;
  // Each row breaks one stage and leaves the others in order, so the refusal can only come from
  // that stage. The first row fails on its resolution of 0 with a module that would accept
  // everything.
  const struct {
    const char* what;
    std::int32_t dpi;
    _TPSTATUS initialize, config, start;
  } cases[] = {
      {"a resolution out of range", 0, kOk, kOk, kOk},
      {"a module that does not initialise", 200, TPHARDWARE_STATUS_NOTFOUND, kOk, kOk},
      {"a set-up the module refuses", 200, kOk, TPHARDWARE_STATUS_NOTSUPPORTED, kOk},
      {"a first side the module does not start", 200, kOk, kOk, TPHARDWARE_STATUS_FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto* module = new ScriptedModule({{1, false, 4, 8, std::vector<std::uint8_t>(4, 7)}});
    const auto hold = plat::com::ComPtr<IHardwareInterface>::adopt(module);
    module->failInitializeWith = c.initialize;
    module->failConfigWith = c.config;
    module->failStartWith = c.start;
    launcher::ScanRequest request;
    request.dpi = c.dpi;
    // Two levels are absent here, out and the job folder in it. Checking that out does not exist
    // afterwards covers both.
    request.outDir = out / "job";
    const launcher::ScanOutcome outcome = launcher::scanToFiles(*module, request);
    EXPECT_FALSE(outcome.ok);
    EXPECT_FALSE(std::filesystem::exists(out)) << outcome.error;
  }
  // A folder that was there before the scan stays.
  std::filesystem::create_directories(out);
  auto* module = new ScriptedModule({{1, false, 4, 8, std::vector<std::uint8_t>(4, 7)}});
  const auto hold = plat::com::ComPtr<IHardwareInterface>::adopt(module);
  // The same failure as the last row above, but with the folder already there: the clean-up may
  // remove only what the scan itself made.
  module->failStartWith = TPHARDWARE_STATUS_FAIL;
  launcher::ScanRequest request;
  request.outDir = out;
  EXPECT_FALSE(launcher::scanToFiles(*module, request).ok);
  EXPECT_TRUE(std::filesystem::is_directory(out));
}

// A resolution the module's list leaves out is refused with the list, before the module
// starts a job and before the folder is made; one the list holds, or any within 1 to 1200
// when the module keeps its list to itself, goes to the module.
TEST_F(ScanToFiles, AResolutionTheScannerDoesNotOfferIsRefusedWithTheOffered) {
  const std::u16string kOffered = u"100,150,200,300,400,500,600";
  const struct {
    const char* what;
    std::optional<std::u16string> resolutions;
    std::int32_t dpi;
    const char* refusal;  // none: scanned
  } cases[] = {
      {"above the largest", kOffered, 601,
       "the scanner does not offer 601 dpi for this scan; it offers 100, 150, 200, 300, 400, 500, 600 dpi"},
      {"between two offered", kOffered, 250,
       "the scanner does not offer 250 dpi for this scan; it offers 100, 150, 200, 300, 400, 500, 600 dpi"},
      {"below the smallest", kOffered, 75,
       "the scanner does not offer 75 dpi for this scan; it offers 100, 150, 200, 300, 400, 500, 600 dpi"},
      {"the largest", kOffered, 600, nullptr},
      {"the smallest", kOffered, 100, nullptr},
      {"a list of one", u"300", 300, nullptr},
      {"no list", std::nullopt, 601, nullptr},
      {"an empty list", u"", 601, nullptr},
      {"a list that does not read", u"100,fine", 601, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An accepted case leaves its page in the folder, and a folder with pages is refused. Without
    // this the next accepted case would fail for that reason, and a refused one would find the
    // folder existing.
    std::filesystem::remove_all(out);
    auto* module = new ScriptedModule({{1, false, 4, 8, std::vector<std::uint8_t>(4, 7)}});
    const auto hold = plat::com::ComPtr<IHardwareInterface>::adopt(module);
    module->resolutions = c.resolutions;
    launcher::ScanRequest request;
    request.dpi = c.dpi;
    request.outDir = out;
    const launcher::ScanOutcome outcome = launcher::scanToFiles(*module, request);
    if (c.refusal != nullptr) {
      EXPECT_FALSE(outcome.ok);
      EXPECT_TRUE(outcome.refused);
      EXPECT_EQ(outcome.error, c.refusal);
      // Asking for the list of resolutions is not recorded in calls, so an empty list means that
      // not even INITIALIZE was sent.
      EXPECT_TRUE(module->calls.empty()) << "the module was asked to scan";
      EXPECT_FALSE(std::filesystem::exists(out));
    } else {
      EXPECT_TRUE(outcome.ok) << outcome.error;
      EXPECT_FALSE(outcome.refused);
      EXPECT_EQ(module->config().Xresolution, c.dpi);
      EXPECT_EQ(outcome.files, std::vector<std::filesystem::path>{out / "page-0001-front.png"});
    }
  }
}

TEST_F(ScanToFiles, AFailedStartEndsTheJobWithItsStatusAndUninitialises) {
  auto* module = new ScriptedModule({{1, false, 4, 8, std::vector<std::uint8_t>(4, 7)}});
  const auto hold = plat::com::ComPtr<IHardwareInterface>::adopt(module);
  module->failStartWith = TPHARDWARE_STATUS_PAPERJAM;
  launcher::ScanRequest request;
  request.outDir = out;
  const launcher::ScanOutcome outcome = launcher::scanToFiles(*module, request);
  EXPECT_FALSE(outcome.ok);
  // The paper jam status must appear in the message as hexadecimal digits. START returned it as
  // its HRESULT, so it has to come through that route unchanged.
  EXPECT_NE(outcome.error.find("0xC0000005"), std::string::npos) << outcome.error;
  EXPECT_TRUE(outcome.files.empty());
  ASSERT_FALSE(module->calls.empty());
  // The job has to let the module go even when it fails midway; otherwise an initialised module
  // would be left behind.
  EXPECT_EQ(module->calls.back(), "UNINITIALIZE");
}

// A failure is told in words a user can act on, with its status for support.
TEST_F(ScanToFiles, AFailureIsToldInWordsAUserCanActOn) {
  const struct {
    _TPSTATUS status;
    const char* words;
  } cases[] = {
      {TPHARDWARE_STATUS_DRIVERBUSY,
       "the scanner is busy with another job; try again when that has ended (status 0xC0000004)"},
      {TPHARDWARE_STATUS_PAPERJAM,
       "paper is jammed in the scanner; clear the paper path and try again (status 0xC0000005)"},
      {TPHARDWARE_STATUS_NOTFOUND,
       "the scanner is not found; check that it is plugged in and switched on (status 0xC0000007)"},
      {TPHARDWARE_STATUS_LIDOPEN, "the scanner's cover is open; close it and try again (status 0xC0000006)"},
      {TPHARDWARE_STATUS_DOUBLE_FEED, "more than one sheet went in at once; load the sheets again (status 0xC000001D)"},
      {TPHARDWARE_STATUS_FAIL, "the scanner reported a failure (status 0xC0000000)"},
  };
  for (const auto& c : cases) {
    auto* module = new ScriptedModule({{1, false, 4, 8, std::vector<std::uint8_t>(4, 7)}});
    const auto hold = plat::com::ComPtr<IHardwareInterface>::adopt(module);
    module->failStartWith = c.status;
    launcher::ScanRequest request;
    // All cases share one folder name. That works because a job whose first side does not start
    // leaves no folder or page to stand in the way of the next.
    request.outDir = out;
    const launcher::ScanOutcome outcome = launcher::scanToFiles(*module, request);
    EXPECT_FALSE(outcome.ok);
    // The whole message is compared: the stage that failed, then the words for the status.
    // TPHARDWARE_STATUS_FAIL names no cause, so its words say only that the scanner reported a
    // failure.
    EXPECT_EQ(outcome.error, std::string("the side did not start: ") + c.words);
  }
}

}  // namespace
