// Discovery over the machine's device list: which unit is found, its data-source and
// device paths, the friendly names of every unit, the pauses between repeated reads,
// and the launcher profiles made for further units.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "launcher/tests/BridgeFixture.h"
#include "platform/os/base/Text.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/devices/DeviceSet.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/fs/ShellFolders.h"
#include "platform/os/registry/Key.h"

namespace {

using plat::com::ComPtr;
namespace reg = plat::registry;
namespace dev = plat::devices;

// The base unit's name. Further units add a number to it, as in "Orbek Feedlark 5180 #2", and a
// profile's file is the unit's name plus ".tp".
constexpr char16_t kModel[] = u"Orbek Feedlark 5180";
constexpr char16_t kSource[] = u"C:\\Windows\\twain_32\\Merrowind\\FL5180\\FL5180.ds";

// What Add plugs in. Left at its defaults it is a started unit of the model with all its key
// values, so a test names only what differs. A null text leaves the registry value out, while an
// empty one is written as an empty value.
struct Unit {
  WORD vendorId = 0x3E8B;
  WORD productId = 0x5A17;
  const char16_t* friendlyName = kModel;  // null: none
  bool plugged = true;
  bool halValues = true;  // INPROC_CLSID and HAL_CLSID written
  const char16_t* sourcePath = kSource;
};

class Discovery : public BridgeTest {
 protected:
  // Adds a device node with its driver key values; returns the node.
  dev::DeviceNode Add(const Unit& u) {
    // The values can be written only after plugging, because the driver key comes from the node
    // that plugDevice fills in.
    dev::PlugRequest request;
    request.vendorId = u.vendorId;
    request.productId = u.productId;
    // The counter gives each device of a test its own serial number (S1, S2 and so on), so two
    // units with the same ids stay two devices.
    request.serialNumber = plat::toUtf16("S" + std::to_string(++m_serial));
    dev::DeviceNode node;
    EXPECT_EQ(dev::plugDevice(request, &node), 0u);
    reg::Key key;
    EXPECT_EQ(reg::Key::open(reg::Hive::LocalMachine, node.driverKey, reg::KEY_ALL_ACCESS, key), 0u);
    if (u.friendlyName) key.setString(u"FriendlyName", u.friendlyName);
    if (u.sourcePath) key.setString(u"TWAIN_DS_PATH", u.sourcePath);
    if (u.halValues) {
      key.setString(u"INPROC_CLSID", u"{90D23092-7718-491E-B5DF-E3A2179A50D3}");
      key.setString(u"HAL_CLSID", u"{4C545801-0BF1-4ACC-AAFF-529746787B33}");
    }
    // Unplugging comes last, so that a unit that is not started still has its name and paths in
    // the driver key.
    if (!u.plugged) {
      EXPECT_EQ(dev::unplugDevice(node.instance), 0u);
    }
    return node;
  }

  // The bridge's object with its pauses counted instead of waited.
  ComPtr<IHardwareInterface> Make() {
    auto hw = Create();
    // The callback holds the fixture's pointer, so the object must not outlive the fixture; the
    // tests keep it in a local. The count is not reset here and adds up over all objects made in
    // one test.
    Object(hw).SetRetryPause([this](DWORD ms) {
      EXPECT_EQ(ms, 500u);
      ++pauses;
      // Runs after the count is raised, so n is 1 at the first pause. A test can change the
      // registry here, between two reads.
      if (onPause) onPause(pauses);
    });
    return hw;
  }

  // Returns void because the ASSERT macros need that. A failed one leaves only this function, and
  // the calling test goes on.
  static void SetValue(const dev::DeviceNode& node, const char16_t* name, const char16_t* value) {
    reg::Key key;
    ASSERT_EQ(reg::Key::open(reg::Hive::LocalMachine, node.driverKey, reg::KEY_ALL_ACCESS, key), 0u);
    ASSERT_EQ(key.setString(name, value), 0u);
  }

  // Gives the folder's place on the host without creating it; WriteFile makes it when a test needs
  // a profile there.
  static std::filesystem::path ProfileFolder() {
    std::u16string programFiles;
    EXPECT_EQ(plat::fs::shellFolderPath(plat::fs::ShellFolder::ProgramFiles, programFiles), 0u);
    return plat::fs::toHostPath(programFiles + u"\\Merrowind\\Tapwise 4.0\\Profiles");
  }
  static void WriteFile(const std::filesystem::path& file, const std::string& content) {
    std::filesystem::create_directories(file.parent_path());
    // Binary mode on both sides keeps zero bytes and line ends as they are, which the
    // byte-for-byte comparison of profiles relies on.
    std::ofstream(file, std::ios::binary) << content;
  }
  // A missing file reads as an empty text, so comparing with a non-empty text also shows that the
  // file exists.
  static std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  LONG Installed(IHardwareInterface& hw) {
    // Starts at neither 0 nor 1, so an answer that was not written shows up as -1.
    LONG status = -1;
    EXPECT_EQ(hw.IsInstalled(&status), S_OK);
    return status;
  }
  static std::u16string Name(IHardwareInterface& hw) {
    CComBSTR name;
    EXPECT_EQ(hw.get_FriendlyName(&name), S_OK);
    // The marker keeps a null string apart from an empty one, which would otherwise compare alike.
    return name.m_str ? std::u16string(name.view()) : u"<null>";
  }

  int pauses = 0;
  std::function<void(int)> onPause;
  int m_serial = 0;
};

TEST(DevicePath, IsMadeFromTheSymbolicName) {
  const struct {
    const char16_t* symbolic;
    const char16_t* path;
  } cases[] = {
      {u"\\??\\USB#VID_3E8B&PID_5A17#5&1a2b3c4d&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
       u"\\\\?\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}"},
      {u"\\??\\usb#vid_3e8b&pid_5a17#X#{A5DCBF10-6530-11D2-901F-00C04FB951ED}",
       u"\\\\?\\usb#vid_3e8b&pid_5a17#x#{6bdd1fc6-810f-11d0-bec7-08002be2092f}"},
      {u"\\??\\USB#VID_3E8B&PID_5A17#1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
       u"\\\\?\\usb#vid_3e8b&pid_5a17#1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}"},
      {u"\\??\\SCSI#Scanner#1", u""},
      {u"USB#VID_3E8B", u""},
      {u"", u""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DevicePathFromSymbolicName(c.symbolic), std::u16string(c.path)) << plat::toUtf8(c.symbolic);
}

// Separators, a colon and two dots in a row are refused wherever they stand, and so is an empty
// name. A single dot passes: "x. #2" is plain, "x.. #2" is not.
TEST(ProfileName, TakesOnlyAPlainName) {
  const struct {
    const char16_t* name;
    bool plain;
  } cases[] = {
      {u"Orbek Feedlark 5180 #2", true},
      {u"Orbek Feedlark 5180", true},
      {u"..\\..\\Windows\\x #2", false},
      {u"a/b #2", false},
      {u"C:x #2", false},
      {u"x.. #2", false},
      {u"x. #2", true},
      {u"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainProfileName(c.name), c.plain) << plat::toUtf8(c.name);
}

TEST_F(Discovery, NoDeviceNoUnit) {
  auto hw = Make();
  EXPECT_EQ(Installed(*hw), 0);
  // With no device there is no name to read again, so the answer comes without a pause.
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(Object(hw).DataSourcePath(), u"");
}

// A device list that cannot be had says nothing about the unit: the answer is a failure,
// not "not installed", and the next look finds the unit again.
TEST_F(Discovery, ADeviceListThatCannotBeHadIsAFailure) {
  Add({});
  auto hw = Make();
  // The unit is found first, so that the empty path after the failure shows that the earlier
  // result was dropped and not merely never set.
  ASSERT_EQ(Installed(*hw), 1);
  dev::failNextDeviceLists(1);
  LONG status = -1;
  EXPECT_EQ(hw->IsInstalled(&status), E_FAIL);
  // The status is written even when the call fails: it was -1 before.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Object(hw).DataSourcePath(), u"");
  // A caller may pass no place for the status. The one failure asked for is used up by now, so
  // this look succeeds.
  EXPECT_EQ(hw->IsInstalled(nullptr), S_OK);
  EXPECT_EQ(Installed(*hw), 1);
  EXPECT_EQ(Object(hw).DataSourcePath(), kSource);
  // The list of names has none to give either.
  dev::failNextDeviceLists(1);
  _TPSTATUS st = TPHARDWARE_STATUS_FAIL;
  _TPSCANINFO info = FL5180DefaultScanInfo();
  ASSERT_EQ(hw->ScanCommand(TPSCAN_PUT_LIST_IN_FRIENDLY_NAME, &info, &st), S_OK);
  // Unlike IsInstalled, the list command reports success when the device list cannot be had; only
  // the null name tells.
  EXPECT_EQ(st, TPHARDWARE_STATUS_OK);
  EXPECT_EQ(Name(*hw), u"<null>");
}

TEST_F(Discovery, FindsTheStartedUnitWithItsPaths) {
  const auto node = Add({});
  auto hw = Make();
  EXPECT_EQ(Installed(*hw), 1);
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(Object(hw).DataSourcePath(), kSource);
  // The path worked out from the symbolic name must equal the one the device layer gives for the
  // same node.
  EXPECT_EQ(Object(hw).DevicePath(), node.interfacePath);
  // The path goes to the source when it is opened.
  _TPSCANINFO info = FL5180DefaultScanInfo();
  ASSERT_EQ(hw->ScanCommand(TPSCAN_INITIALIZE, &info, nullptr), S_OK);
  EXPECT_EQ(Wrapper().openedPath, kSource);
}

TEST_F(Discovery, PassesOverOtherDevicesAfterTryingTheirNames) {
  Add({0x04A9, 0x1909, nullptr});                 // another maker's scanner, not named
  Add({0x04A9, 0x190A, u"Orbek Feedlark 5180"});  // named so, but another device
  const auto node = Add({});
  auto hw = Make();
  EXPECT_EQ(Installed(*hw), 1);
  // The pauses come from a device whose ids do not match, so names are read for every device
  // passed over, not just for those with the right ids. The other two names are there at the first
  // read and add none.
  EXPECT_EQ(pauses, 6);  // six tries of the unnamed device's name, a pause after each
  EXPECT_EQ(Object(hw).DevicePath(), node.interfacePath);
}

TEST_F(Discovery, AUnitNotStartedIsNotInstalled) {
  Add({.plugged = false});
  auto hw = Make();
  EXPECT_EQ(Installed(*hw), 0);
  EXPECT_EQ(Object(hw).DataSourcePath(), u"");
  EXPECT_EQ(Object(hw).DevicePath(), u"");
}

TEST_F(Discovery, AUnitWithoutANameIsNotTheOneSought) {
  Add({.friendlyName = nullptr});
  auto hw = Make();
  EXPECT_EQ(Installed(*hw), 0);
  // At 500 ms a pause, a unit without a name holds a real caller up for 3 seconds before the
  // answer.
  EXPECT_EQ(pauses, 6);
}

TEST_F(Discovery, ANameThatAppearsLateIsTaken) {
  const auto node = Add({.friendlyName = nullptr});
  auto hw = Make();
  onPause = [&](int n) {
    // Reads one to three find no name and are each followed by a pause. The name is written during
    // the third pause, the fourth read takes it, and the count stays at 3.
    if (n == 3) SetValue(node, u"FriendlyName", kModel);
  };
  EXPECT_EQ(Installed(*hw), 1);
  EXPECT_EQ(pauses, 3);
}

TEST_F(Discovery, ANameIsMatchedWithoutCase) {
  Add({.friendlyName = u"ORBEK feedlark 5180"});
  auto hw = Make();
  EXPECT_EQ(Installed(*hw), 1);
}

TEST_F(Discovery, MissingKeyValuesAreTriedSixTimesAndTheUnitStillCounts) {
  Add({.halValues = false});
  auto hw = Make();
  EXPECT_EQ(Installed(*hw), 1);
  // The class ids are waited for like the name, but running out of tries does not rule the unit
  // out as a missing name does.
  EXPECT_EQ(pauses, 6);
  EXPECT_EQ(Object(hw).DataSourcePath(), kSource);  // what the last try read
}

// The data source is loaded from where the value says: only a path that opening the
// source takes is kept (a full path on a drive, or a host path; no share).
TEST_F(Discovery, TakesOnlyAFullDataSourcePath) {
  const struct {
    const char16_t* value;
    const char16_t* taken;
  } cases[] = {
      {u"C:\\Windows\\twain_32\\FL5180.ds", u"C:\\Windows\\twain_32\\FL5180.ds"},
      {u"d:/sources/FL5180.ds", u"d:/sources/FL5180.ds"},
      {u"/opt/twain/FL5180.ds", u"/opt/twain/FL5180.ds"},
      {u"\\\\server\\share\\FL5180.ds", u""},
      {u"//server/share/FL5180.ds", u""},
      {u"FL5180.ds", u""},
      {u"twain_32\\FL5180.ds", u""},
      {u"\\Windows\\FL5180.ds", u""},
      {u"C:FL5180.ds", u""},
      {u"", u""},
  };
  for (const auto& c : cases) {
    // A machine of its own for each case; otherwise the units of earlier cases would still be in
    // the device list and the first of them would be found.
    testsupport::TempMachineRoot own;
    Add({.sourcePath = c.value});
    auto hw = Make();
    // A path that is not taken leaves the unit installed; only its data source path stays empty.
    EXPECT_EQ(Installed(*hw), 1);
    EXPECT_EQ(Object(hw).DataSourcePath(), c.taken) << plat::toUtf8(c.value);
  }
}

// A unit whose data source is not loaded from where its driver key says is still found;
// initialising it loads nothing and says why: the status that the source cannot be
// loaded, and the reason as the error text, which the next command clears.
TEST_F(Discovery, AUnitsDataSourcePathThatIsNotTakenIsRefusedAtInitialisingWithTheReason) {
  const struct {
    const char16_t* value;  // null: none
    const char* reason;
  } cases[] = {
      {u"\\\\server\\share\\FL5180.ds",
       "\\\\server\\share\\FL5180.ds is on a network share, and a data source is loaded only from a local drive"},
      {u"//server/share/FL5180.ds",
       "//server/share/FL5180.ds is on a network share, and a data source is loaded only from a local drive"},
      {u"twain_32\\FL5180.ds", "twain_32\\FL5180.ds is not a full path on a local drive"},
      {nullptr, "the scanner's driver key names none (TWAIN_DS_PATH)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    testsupport::TempMachineRoot own;
    Add({.sourcePath = c.value});
    auto hw = Make();
    EXPECT_EQ(Installed(*hw), 1);
    _TPSCANINFO info = FL5180DefaultScanInfo();
    // Starts as OK so that the refusal must have been written by the command, which itself still
    // returns S_OK.
    _TPSTATUS status = TPHARDWARE_STATUS_OK;
    ASSERT_EQ(hw->ScanCommand(TPSCAN_INITIALIZE, &info, &status), S_OK);
    EXPECT_EQ(status, TPHARDWARE_STATUS_DRIVERNOLOAD);
    LONG error = 0;
    CComBSTR text;
    ASSERT_EQ(hw->GetLastError(&error, &text), S_OK);
    // Both sides are compared as 32-bit patterns, because LONG is signed and the status constant
    // need not be.
    EXPECT_EQ(static_cast<std::uint32_t>(error), static_cast<std::uint32_t>(TPHARDWARE_STATUS_DRIVERNOLOAD));
    EXPECT_EQ(plat::toUtf8(text.view()), c.reason);
    // Any command would do here; this one follows only to show that the error is gone afterwards.
    ASSERT_EQ(hw->ScanCommand(TPSCAN_GETMINWIDTH, &info, &status), S_OK);
    ASSERT_EQ(hw->GetLastError(&error, &text), S_OK);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(text.m_str, nullptr);
  }
}

TEST_F(Discovery, AUnitNumberFindsThatUnit) {
  const auto first = Add({});
  const auto second = Add({.friendlyName = u"Orbek Feedlark 5180 #2", .sourcePath = u"C:\\second\\FL5180.ds"});
  auto hw = Make();
  EXPECT_EQ(Installed(*hw), 1);
  // Before a number is set the plain model name is sought, so the second unit, named with "#2",
  // does not match.
  EXPECT_EQ(Object(hw).DevicePath(), first.interfacePath);
  _TPSCANINFO info = FL5180DefaultScanInfo();
  info.Value = 2;
  // The command looks for the unit at once: the paths change without another IsInstalled.
  ASSERT_EQ(hw->ScanCommand(TPSCAN_SET_FRIENDLY_NUMBER, &info, nullptr), S_OK);
  EXPECT_EQ(Object(hw).DevicePath(), second.interfacePath);
  EXPECT_EQ(Object(hw).DataSourcePath(), u"C:\\second\\FL5180.ds");
  info.Value = 3;  // no such unit
  ASSERT_EQ(hw->ScanCommand(TPSCAN_SET_FRIENDLY_NUMBER, &info, nullptr), S_OK);
  // A number without a unit also clears what the last search found, so the second unit's source
  // cannot be opened by mistake; the command itself still returns S_OK.
  EXPECT_EQ(Object(hw).DevicePath(), u"");
  EXPECT_EQ(Object(hw).DataSourcePath(), u"");
}

TEST_F(Discovery, ListsEveryUnitOfTheModel) {
  Add({});
  Add({0x04A9, 0x1909, u"Other Scanner"});
  Add({.friendlyName = u"Orbek Feedlark 5180 #2", .plugged = false});  // listed though not started
  auto hw = Make();
  _TPSTATUS st = TPHARDWARE_STATUS_FAIL;
  ASSERT_EQ(hw->ScanCommand(TPSCAN_PUT_LIST_IN_FRIENDLY_NAME, nullptr, &st), S_OK);
  EXPECT_EQ(st, TPHARDWARE_STATUS_OK);
  // Names are joined by a colon in the order of the device list. The other scanner is left out by
  // its name and ids, and the command needs no scan info to do this.
  EXPECT_EQ(Name(*hw), u"Orbek Feedlark 5180:Orbek Feedlark 5180 #2");
  EXPECT_EQ(pauses, 0);
}

TEST_F(Discovery, AnEmptyListIsANullName) {
  Add({0x04A9, 0x1909, u"Other Scanner"});
  auto hw = Make();
  ASSERT_EQ(hw->ScanCommand(TPSCAN_PUT_LIST_IN_FRIENDLY_NAME, nullptr, nullptr), S_OK);
  // No match gives a null string, not an empty one, and callers must expect that.
  EXPECT_EQ(Name(*hw), u"<null>");
}

TEST_F(Discovery, AUnitWithoutANameIsLeftOutOfTheListAfterSixRetries) {
  Add({.friendlyName = nullptr});
  Add({.friendlyName = u"Orbek Feedlark 5180 #2"});
  auto hw = Make();
  ASSERT_EQ(hw->ScanCommand(TPSCAN_PUT_LIST_IN_FRIENDLY_NAME, nullptr, nullptr), S_OK);
  EXPECT_EQ(Name(*hw), u"Orbek Feedlark 5180 #2");
  // The pauses all belong to the first unit; the second one's name is there at the first read.
  EXPECT_EQ(pauses, 6);
}

TEST_F(Discovery, AFurtherUnitGetsAProfileFromTheBaseOne) {
  const auto folder = ProfileFolder();
  // The length is given because the text holds a zero byte, where a plain literal would end. The
  // 15 bytes are 4 + 1 + 7 + 2 and the literal's closing zero.
  WriteFile(folder / "Orbek Feedlark 5180.tp", std::string("base\0profile\x01\xFF", 15));
  Add({});
  Add({.friendlyName = u"Orbek Feedlark 5180 #2"});
  auto hw = Make();
  // Making the list is what creates missing profiles; there is no separate command for it in these
  // tests.
  ASSERT_EQ(hw->ScanCommand(TPSCAN_PUT_LIST_IN_FRIENDLY_NAME, nullptr, nullptr), S_OK);
  EXPECT_EQ(ReadFile(folder / "Orbek Feedlark 5180 #2.tp"), std::string("base\0profile\x01\xFF", 15));
  EXPECT_EQ(Name(*hw), u"Orbek Feedlark 5180:Orbek Feedlark 5180 #2");
}

// One unit for each case: #2 has a profile already, #3 is marked Uninstalled with 1, and #4
// carries the same value as 0, which counts as not uninstalled.
TEST_F(Discovery, AProfileIsMadeOnlyWhenMissingAndNotUninstalled) {
  const auto folder = ProfileFolder();
  WriteFile(folder / "Orbek Feedlark 5180.tp", "base");
  WriteFile(folder / "Orbek Feedlark 5180 #2.tp", "own");
  Add({.friendlyName = u"Orbek Feedlark 5180 #2"});
  const auto third = Add({.friendlyName = u"Orbek Feedlark 5180 #3"});
  reg::Key key;
  ASSERT_EQ(reg::Key::open(reg::Hive::LocalMachine, third.driverKey, reg::KEY_ALL_ACCESS, key), 0u);
  ASSERT_EQ(key.setDword(u"Uninstalled", 1), 0u);
  const auto fourth = Add({.friendlyName = u"Orbek Feedlark 5180 #4"});
  ASSERT_EQ(reg::Key::open(reg::Hive::LocalMachine, fourth.driverKey, reg::KEY_ALL_ACCESS, key), 0u);
  ASSERT_EQ(key.setDword(u"Uninstalled", 0), 0u);
  auto hw = Make();
  ASSERT_EQ(hw->ScanCommand(TPSCAN_PUT_LIST_IN_FRIENDLY_NAME, nullptr, nullptr), S_OK);
  EXPECT_EQ(ReadFile(folder / "Orbek Feedlark 5180 #2.tp"), "own");  // never overwritten
  EXPECT_FALSE(std::filesystem::exists(folder / "Orbek Feedlark 5180 #3.tp"));
  EXPECT_EQ(ReadFile(folder / "Orbek Feedlark 5180 #4.tp"), "base");
  // The base unit itself needs no copy.
  EXPECT_EQ(Name(*hw), u"Orbek Feedlark 5180 #2:Orbek Feedlark 5180 #3:Orbek Feedlark 5180 #4");
}

TEST_F(Discovery, NoBaseProfileNoCopy) {
  Add({.friendlyName = u"Orbek Feedlark 5180 #2"});
  auto hw = Make();
  ASSERT_EQ(hw->ScanCommand(TPSCAN_PUT_LIST_IN_FRIENDLY_NAME, nullptr, nullptr), S_OK);
  EXPECT_FALSE(std::filesystem::exists(ProfileFolder() / "Orbek Feedlark 5180 #2.tp"));
  // A copy that cannot be made does not keep the unit out of the list.
  EXPECT_EQ(Name(*hw), u"Orbek Feedlark 5180 #2");
}

// A unit's name becomes a file name: one that would lead out of the profiles' folder
// gets no profile.
TEST_F(Discovery, ANameWithPathCharactersGetsNoProfile) {
  const auto folder = ProfileFolder();
  WriteFile(folder / "Orbek Feedlark 5180.tp", "base");
  Add({.friendlyName = u"..\\..\\..\\Escaped #2"});
  Add({.friendlyName = u"Sub/Dir #3"});
  auto hw = Make();
  ASSERT_EQ(hw->ScanCommand(TPSCAN_PUT_LIST_IN_FRIENDLY_NAME, nullptr, nullptr), S_OK);
  // Three steps up from Profiles lead past Tapwise 4.0 and Merrowind to the program files folder,
  // which is where this name would put its file.
  EXPECT_FALSE(std::filesystem::exists(folder.parent_path().parent_path().parent_path() / "Escaped #2.tp"));
  EXPECT_FALSE(std::filesystem::exists(folder / "Sub"));
  std::size_t files = 0;
  // The whole drive is searched, so a profile written to some other place is noticed too.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path() / "drive_c")) {
    if (entry.path().extension() == ".tp") ++files;
  }
  EXPECT_EQ(files, 1u);  // the base profile only
  EXPECT_EQ(Name(*hw), u"..\\..\\..\\Escaped #2:Sub/Dir #3");
}

// With several units listed, no single unit's name matches until one is chosen.
TEST_F(Discovery, AListedNameFindsNoUnitUntilANumberIsSet) {
  Add({});
  Add({.friendlyName = u"Orbek Feedlark 5180 #2"});
  auto hw = Make();
  ASSERT_EQ(hw->ScanCommand(TPSCAN_PUT_LIST_IN_FRIENDLY_NAME, nullptr, nullptr), S_OK);
  // The same lookup finds the base unit when no list was made before; here the joined text has
  // become the name that is sought.
  EXPECT_EQ(Installed(*hw), 0);
}

TEST_F(Discovery, ReadsTheDriverKeyValues) {
  const auto node = Add({});
  DriverKeyValues values;
  // With true only the name is read and the source path stays empty; with false the paths and
  // class ids are read as well.
  EXPECT_TRUE(ReadDriverKeyValues(node.driverKey, true, values));
  EXPECT_EQ(values.friendlyName, kModel);
  EXPECT_EQ(values.twainDsPath, u"");
  EXPECT_TRUE(ReadDriverKeyValues(node.driverKey, false, values));
  EXPECT_EQ(values.twainDsPath, kSource);
  EXPECT_EQ(values.halClsid, u"{4C545801-0BF1-4ACC-AAFF-529746787B33}");
  // A driver key that does not exist is a failed read.
  EXPECT_FALSE(ReadDriverKeyValues(node.driverKey + u"9", true, values));

  // A text that needs more than 260 characters, or of another type, is not read.
  reg::Key key;
  ASSERT_EQ(reg::Key::open(reg::Hive::LocalMachine, node.driverKey, reg::KEY_ALL_ACCESS, key), 0u);
  // The limit counts the closing zero: 260 characters need 261 places and are refused, while 259
  // need exactly 260 and are read.
  ASSERT_EQ(key.setString(u"FriendlyName", std::u16string(260, u'x')), 0u);
  EXPECT_FALSE(ReadDriverKeyValues(node.driverKey, true, values));
  ASSERT_EQ(key.setString(u"FriendlyName", std::u16string(259, u'x')), 0u);
  EXPECT_TRUE(ReadDriverKeyValues(node.driverKey, true, values));
  EXPECT_EQ(values.friendlyName.size(), 259u);
  // An expandable string counts as text like a plain one; a number does not.
  ASSERT_EQ(key.setString(u"FriendlyName", u"Expanded", reg::REG_EXPAND_SZ), 0u);
  EXPECT_TRUE(ReadDriverKeyValues(node.driverKey, true, values));
  ASSERT_EQ(key.setDword(u"FriendlyName", 7), 0u);
  EXPECT_FALSE(ReadDriverKeyValues(node.driverKey, true, values));
}

}  // namespace
