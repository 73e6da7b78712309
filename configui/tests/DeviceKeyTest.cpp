// The module's outside stores: the device key, the per-user preference, the one call path
// to the service, the administrator tests and the small utilities over platform services.
#include <QtWidgets/QCheckBox>
#include <filesystem>
#include <fstream>

#include "PanelFixture.h"
#include "configui/PanelUtilities.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Variant.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/libraries/advapi32/UserKind.h"
#include "platform/os/registry/Key.h"
#include "testsupport/RecordingSink.h"

namespace paneltest {
namespace {

namespace reg = plat::registry;

// Checks what the module reads from and writes to the registry, how it calls the service, and the
// utilities for folders, user rights and running programs. Cases that need device keys write them
// under the imaging class key before they make a module, so the module meets a finished registry.
// Module() gives a module with the device identifier set but no service object; cases about calls
// hand it the fixture's recording service. The derived fixture adds a log sink, so that results
// and log lines can be checked together.
class DeviceKey : public PanelTest {
 protected:
  DeviceKey() {
    // Start from an empty class key: the fixture's device is written per case.
    reg::Key classKey;
    reg::Key::open(reg::Hive::LocalMachine, kImagingClassKey, reg::KEY_ALL_ACCESS, classKey);
    classKey.deleteTree();
  }
  std::unique_ptr<NHScannerQTModule> Module() {
    auto module = std::make_unique<NHScannerQTModule>();
    QString guid = QString::fromStdU16String(kHalClsid);
    module->setGuid(guid);
    return module;
  }
};

// The identifier has to match exactly: a key without one is passed over, and so is one that
// differs in letter case, which is why the first two rows both end at 0001.
TEST_F(DeviceKey, TheFirstSubKeyWithTheSameIdentifierIsTheDeviceKey) {
  struct Case {
    const char* what;
    std::vector<DeviceKeyValues> keys;
    std::u16string expected;  // sub-key name, empty for none
  };
  DeviceKeyValues noId;
  noId.subKey = u"0000";
  noId.halClsid = u"";
  DeviceKeyValues second;
  second.subKey = u"0001";
  DeviceKeyValues otherCase;
  otherCase.subKey = u"0000";
  otherCase.halClsid = u"{7e5b1a40-3c2d-4f8e-9a61-0b2c3d4e5f60}";
  DeviceKeyValues other;
  other.subKey = u"0002";
  other.halClsid = u"{00000000-0000-0000-0000-000000000001}";
  const Case cases[] = {
      {"first has no HAL_CLSID", {noId, second}, u"0001"},
      {"identifier differs in case", {otherCase, second}, u"0001"},
      {"only another device", {other}, u""},
      {"no device", {}, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reg::Key classKey;
    reg::Key::create(reg::Hive::LocalMachine, kImagingClassKey, reg::KEY_ALL_ACCESS, classKey);
    // Emptied for each row, so that keys written for the row before cannot be found.
    classKey.deleteTree();
    for (const DeviceKeyValues& k : c.keys) WriteDeviceKey(k);
    auto module = Module();
    EXPECT_EQ(module->deviceKeyPath(),
              c.expected.empty() ? std::u16string() : std::u16string(kImagingClassKey) + u"\\" + c.expected);
    if (!c.expected.empty()) {
      // The rows set just the sub-key and identifier, so the name and folder expected here come
      // from the defaults of DeviceKeyValues.
      EXPECT_EQ(module->friendlyName(), u"Orbek Feedlark 5180 #2");
      EXPECT_EQ(module->installFolder(), u"C:\\Program Files (x86)\\Merrowind\\FL5180\\");
    } else {
      // Nothing found: the values read from the hive's root are empty.
      EXPECT_EQ(module->friendlyName(), u"");
      // The path is still put together around an empty product name, which leaves two separators
      // at its end.
      EXPECT_EQ(module->installFolder(), u"C:\\Program Files (x86)\\Merrowind\\\\");
    }
  }
}

// Among the keys with the device's identifier, an empty CombineWith sends the search on to the
// next key, while a missing one ends it with false even if a later key has the value.
TEST_F(DeviceKey, CombineWithKeepsTheSearchGoingOnlyWhenEmpty) {
  struct Case {
    const char* what;
    std::optional<std::u16string> first;
    std::optional<std::u16string> second;
    bool expected;
  };
  const Case cases[] = {
      {"set on the first", u"FL5180B", std::nullopt, true},
      {"empty, then set", u"", u"FL5180B", true},
      {"missing on the first ends the search", std::nullopt, u"FL5180B", false},
      {"empty on both", u"", u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reg::Key classKey;
    reg::Key::create(reg::Hive::LocalMachine, kImagingClassKey, reg::KEY_ALL_ACCESS, classKey);
    classKey.deleteTree();
    DeviceKeyValues noId;
    noId.subKey = u"0000";
    noId.halClsid = u"";
    // This key has a value but no identifier. If it were searched, the rows that expect false
    // would come out true.
    noId.combineWith = u"Elsewhere";
    DeviceKeyValues a;
    a.subKey = u"0001";
    a.combineWith = c.first;
    DeviceKeyValues b;
    b.subKey = u"0002";
    b.combineWith = c.second;
    WriteDeviceKey(noId);
    WriteDeviceKey(a);
    WriteDeviceKey(b);
    EXPECT_EQ(Module()->HasCombineWith(), c.expected);
  }
}

// The registry type is not looked at: the raw bytes of a value are taken as UTF-16 text.
TEST_F(DeviceKey, ValuesOfAnyTypeReadAsTextUpToTheirFirstZero) {
  WriteDeviceKey({});
  reg::Key key;
  ASSERT_EQ(
      reg::Key::open(reg::Hive::LocalMachine, std::u16string(kImagingClassKey) + u"\\0000", reg::KEY_ALL_ACCESS, key),
      0u);
  key.setString(u"Long", std::u16string(600, u'x'));
  // Stored low byte first as 42 00 41 00, so the low half, "B", is read before the high half, "A".
  key.setDword(u"Number", 0x00410042u);  // "BA" as UTF-16 code units
  // Four bytes without a closing zero, so the text has to end where the value's size ends.
  key.setBinary(u"Unterminated", {'A', 0, 'B', 0});
  auto module = Module();
  EXPECT_EQ(module->ReadDeviceKeyString(u"Long"), u"");  // longer than the buffer: not read
  EXPECT_EQ(module->ReadDeviceKeyString(u"Number"), u"BA");
  EXPECT_EQ(module->ReadDeviceKeyString(u"Unterminated"), u"AB");
  EXPECT_EQ(module->ReadDeviceKeyString(u"Missing"), u"");
}

// The name is cut one character before the "#", which normally drops the space. In "Orbek Feedlark
// 5180 #2" the sign is at index 20, so 19 characters stay; in "Scanner#2" it is at index 7, so 6
// stay. At index 0 or 1 nothing would be left, and the whole name is used.
TEST_F(DeviceKey, ThePreferenceIsKeptPerDeviceNameCutBeforeItsNumber) {
  struct Case {
    std::u16string friendlyName;
    std::u16string keyName;
  };
  const Case cases[] = {
      {u"Orbek Feedlark 5180 #2", u"Orbek Feedlark 5180"},
      {u"#3 Feedlark", u"#3 Feedlark"},
      {u"A#1", u"A#1"},
      {u"Scanner#2", u"Scanne"},
      {u"Plain", u"Plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::toUtf8(c.friendlyName));
    DeviceKeyValues values;
    values.friendlyName = c.friendlyName;
    WriteDeviceKey(values);
    auto module = Module();
    module->setNotAsking(2);
    reg::Key key;
    // Opening the key by the expected name is the check of the cut; a key written under another
    // name fails here.
    ASSERT_EQ(
        reg::Key::open(reg::Hive::CurrentUser, u"Software\\Merrowind\\FWUpdater\\" + c.keyName, reg::KEY_READ, key),
        0u);
    DWORD value = 0;
    EXPECT_EQ(key.getDword(u"NotAsking", value), 0u);
    EXPECT_EQ(value, 2u);
    EXPECT_FALSE(module->getNotAsking());
  }
}

// getNotAsking answers in the opposite sense to its name: it is false for a stored 2, and true for
// 0, 1, 3 or no value.
TEST_F(DeviceKey, OnlyTwoMeansDoNotAsk) {
  WriteDeviceKey({});
  auto module = Module();
  EXPECT_TRUE(module->getNotAsking());  // absent
  for (int value : {0, 1, 2, 3}) {
    module->setNotAsking(value);
    EXPECT_EQ(module->getNotAsking(), value != 2) << value;
  }
}

// Adds a sink that collects log lines. Lines() picks out the messages of one class, so a case can
// compare its warnings or errors without the rest of the log.
class SendHALControl : public DeviceKey {
 protected:
  testsupport::PublishedSink published;
  std::vector<std::u16string> Lines(LogEntryClass cls) {
    std::vector<std::u16string> out;
    for (const auto& l : published.sink->lines())
      if (l.cls == cls) out.push_back(l.message);
    return out;
  }
  void SetUp() override {
    CLogInterface::SetFeatureLevel(u"Scanner Driver UI", 7);
    CLogInterface::SetFeatureLevel(u"Scanner Driver UI.Data", 7);
  }
};

TEST_F(SendHALControl, WithoutAServiceNothingIsCalled) {
  auto module = Module();
  // No service object was handed to the module, so the call fails by itself; the empty call list
  // shows that the fixture's service was not reached some other way.
  EXPECT_EQ(module->SendHALControl(PLXHAL_CC_GET_SUPPORTED, nullptr, nullptr, nullptr, nullptr), E_NOINTERFACE);
  EXPECT_TRUE(service->calls().empty());
}

TEST_F(SendHALControl, AnOutputNobodyAskedForIsLoggedAndFreed) {
  auto module = Module();
  module->setModule_Instance(service.get());
  service->answer(PLXHAL_CC_GET_CURRENT, S_OK, u"<Settings/>");
  // Calls and log lines from the set-up are dropped, so the checks below see just the one call.
  service->clearCalls();
  published.sink->clear();
  EXPECT_EQ(module->SendHALControl(PLXHAL_CC_GET_CURRENT, nullptr, nullptr, nullptr, nullptr), S_OK);
  ASSERT_EQ(service->calls().size(), 1u);
  // The caller's null arguments reach the service as empty variants.
  EXPECT_EQ(service->calls()[0].bufInType, VT_EMPTY);
  EXPECT_EQ(service->calls()[0].bufOutType, VT_EMPTY);
  EXPECT_EQ(Lines(LogEntryWarning),
            std::vector<std::u16string>{u"SendHALControl losing orphaned XML output: <Settings/>"});
}

// The four results come back to the caller as they are, and E_FAIL alone leaves an error line; the
// other codes are passed on without one.
TEST_F(SendHALControl, ResultsPassUnchangedAndFailuresAreLogged) {
  auto module = Module();
  module->setModule_Instance(service.get());
  for (HRESULT hr : {S_OK, PLXHAL_LLD_FAILED, ERROR_BUSY, E_FAIL}) {
    service->answer(PLXHAL_CC_SET_CURRENT, hr);
    BSTR out = nullptr;
    EXPECT_EQ(module->SendHALControl(PLXHAL_CC_SET_CURRENT, nullptr, &out, nullptr, nullptr), hr);
    plat::bstrFree(out);
  }
  const auto errors = Lines(LogEntryError);
  ASSERT_EQ(errors.size(), 1u);
  // Searching backwards from position 0 is a test for a prefix, so the description at the end of
  // the line may vary.
  EXPECT_EQ(errors[0].rfind(u"SendHALControl Exception caught. Error = 0x80004005, Description: ", 0), 0u);
}

// The refusal shows at the first call, with the same E_NOINTERFACE as when no object was ever set.
TEST_F(DeviceKey, AnObjectWithoutTheServiceInterfaceLeavesTheModuleWithoutService) {
  auto module = Module();
  service->offersService = false;
  module->setModule_Instance(service.get());
  EXPECT_EQ(module->SendHALControl(PLXHAL_CC_GET_SUPPORTED, nullptr, nullptr, nullptr, nullptr), E_NOINTERFACE);
}

TEST_F(DeviceKey, TheMakerFoldersFollowTheMachinesBitness) {
  // Filled beforehand, so a function that returned true without writing its output would be
  // caught.
  std::u16string out = u"unchanged";
  EXPECT_TRUE(IsWow64());
  ASSERT_TRUE(GetProgramFilesX86MakerSubfolder(u"FL5180", out));
  EXPECT_EQ(out, u"C:\\Program Files (x86)\\Merrowind\\FL5180\\");
  ASSERT_TRUE(GetProgramFilesMakerSubfolder(u"FL5180", out));
  EXPECT_EQ(out, u"C:\\Program Files\\Merrowind\\FL5180\\");

  // A machine without a 32-bit system folder is a 32-bit machine.
  std::filesystem::remove_all(plat::fs::toHostPath(u"C:\\Windows\\SysWOW64"));
  EXPECT_FALSE(IsWow64());
  // On a 32-bit machine there is no separate x86 folder, so both kinds of program share the plain
  // one.
  ASSERT_TRUE(GetProgramFilesX86MakerSubfolder(u"FL5180", out));
  EXPECT_EQ(out, u"C:\\Program Files\\Merrowind\\FL5180\\");
}

// The twelve controls of the Driver settings page, and who may change them.
TEST_F(DeviceKey, OnlyAnElevatedAdministratorMayChangeTheDriverSettings) {
  using plat::advapi32::UserKind;
  struct Case {
    UserKind kind;
    bool admin;
    bool inGroup;
    const char* tooltip;  // nullptr: each control keeps its own
  };
  // An administrator who is not elevated is in the group but may not change anything, and is
  // pointed to the Control Panel; a standard user is told that privileges are missing.
  const Case cases[] = {
      {UserKind::ElevatedAdministrator, true, true, nullptr},
      {UserKind::Administrator, false, true,
       "This option can only be changed when the scanner properties windows are opened from the Windows Control "
       "Panel."},
      {UserKind::StandardUser, false, false, "You need administrative privileges to change this setting."},
  };
  const std::pair<const char*, const char*> controls[] = {
      {"m_chkDriversLock", "Select to prevent the interface options from being changed by a user."},
      {"m_cbxDriversProfile", "Select the profile to use when the interface options are locked."},
      {"m_chkDriversTWAINAutoXfer", "Scanning and transfer starts when the scanner detects media."},
      {"m_chkDriversTWAINAutoClose", "The interface closes automatically when scanning is complete."},
      {"m_chkDriversTWAINForceUILess", "For use with applications that do not normally support UI-less mode."},
      {"m_chkDriversTWAINProfileOverrides",
       "The default preset will override any changes made by the calling application."},
      {"m_chkDriversTWAINFailOpenNotPresent", "Prevents the driver from opening if the scanner is not connected."},
      {"m_chkDriversTWAINEndUserCompression", "Allows the user to specify the type of compression used."},
      {"m_chkDriversTWAINRememberCompression",
       "Compression settings will be saved and loaded from presets and last used settings."},
      {"m_chkDriversTWAINUnsupportedErr", "Return default value if there is a TWCC_CAPSEQERROR error"},
      {"m_chkDriversDefaultWIAUI", "Use the Microsoft WIA interface instead of the scanner's custom interface."},
      {"m_chkDriversWIA1", "Select to display the scanner's custom interface in WIA 1.0 applications."},
  };
  WriteDeviceKey({});
  service->answer(PLXHAL_CC_GET_SUPPORTED, S_OK, DeviceDescription(true));
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::toUtf8(std::u16string(plat::advapi32::userKindText(c.kind))));
    // The user kind is set before the page is made, and each row makes a new page, so no state
    // from another kind of user is carried over.
    ASSERT_EQ(plat::advapi32::setUserKind(c.kind), 0u);
    auto page = MakePage(1);
    EXPECT_EQ(page->IsUserAdmin() != 0, c.admin);
    EXPECT_EQ(page->IsUserInAdminGroup() != 0, c.inGroup);
    for (const auto& [name, own] : controls) {
      QWidget* w = Find<QWidget>(page.get(), name);
      EXPECT_EQ(w->isEnabled(), c.admin) << name;
      EXPECT_EQ(w->toolTip().toStdString(), c.tooltip ? c.tooltip : own) << name;
    }
  }
}

TEST_F(DeviceKey, RunProcessAndWaitGivesTheProgramsExitCode) {
  const auto folder = plat::fs::toHostPath(u"C:\\Tools");
  std::filesystem::create_directories(folder);
  const auto script = folder / "probe.sh";
  // The script records its arguments and working folder, sleeps three seconds if the first
  // argument is "sleep", and exits with the second argument or 0. For "exit 7" that is a recorded
  // "exit 7" and exit code 7.
  std::ofstream(script) << "#!/bin/sh\necho \"$*|$(pwd)\" > \"$FL5180_MACHINE_ROOT/ran.txt\"\n"
                           "[ \"$1\" = sleep ] && sleep 3\nexit ${2:-0}\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const auto ran = [&] {
    std::ifstream in(root.path() / "ran.txt");
    std::string line;
    std::getline(in, line);
    return line;
  };
  EXPECT_EQ(RunProcessAndWait(u"C:\\Tools\\probe.sh", u"C:\\Tools", u"exit 7", 0, 30), 7);
  EXPECT_EQ(ran(), "exit 7|" + folder.string());
  EXPECT_EQ(RunProcessAndWait(u"C:\\Tools\\probe.sh", u"C:\\Tools", u" code 0", 0, 30), 0);
  EXPECT_EQ(ran(), "code 0|" + folder.string());
  // A program that does not exist gives 2, the Windows code for a file not found, in place of an
  // exit code.
  EXPECT_EQ(RunProcessAndWait(u"C:\\Tools\\missing.exe", u"C:\\Tools", u"", 0, 30), 2);
  // Still running when the time runs out: 259, and the program is left to run.
  EXPECT_EQ(RunProcessAndWait(u"C:\\Tools\\probe.sh", u"C:\\Tools", u"sleep", 0, 1), 259);
}

}  // namespace
}  // namespace paneltest
