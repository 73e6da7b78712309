// The Device settings page against a scripted service: what the refresh shows, the sleep
// and power-off times, the locked actions, the rights of each kind of user, Apply.
#include <QtCore/QTimer>
#include <QtTest/QSignalSpy>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <fstream>
#include <optional>

#include "PanelFixture.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/libraries/advapi32/UserKind.h"
#include "platform/os/registry/Key.h"

namespace paneltest {
namespace {

namespace reg = plat::registry;

// The strings go into the info document as they stand. A nullptr in powerSave or powerOff leaves
// that element out; the other four fields must point to a string, since Info() hands them to
// std::u16string unchecked. firmware and defaultFirmware are both 1.02, so by default the device
// has no newer firmware waiting.
struct InfoValues {
  const char16_t* powerSave = u"20";
  const char16_t* powerOff = u"240";
  const char16_t* pad = u"1234";
  const char16_t* jam = u"3";
  const char16_t* firmware = u"1.02";
  const char16_t* defaultFirmware = u"1.02";
};

// Builds the document the service gives for PLXHAL_CC_INFO. An empty string and a nullptr differ
// here: u"" writes an element with nothing in it, while nullptr in one of the two timeouts writes
// no element. Tests rely on both forms.
std::u16string Info(const InfoValues& v) {
  std::u16string x =
      u"<PLXScanner><ProductName>Feedlark 5180</ProductName><SerialNumber>FL5180SIM0001</SerialNumber>"
      u"<FirmwareVersion>";
  x += v.firmware;
  x += u"</FirmwareVersion><DriverVersion>1, 0, 0, 7</DriverVersion>"
       u"<TWAINDSVersion><![CDATA[2, 1, 0, 4]]></TWAINDSVersion>"
       u"<DateOfFirstScan><![CDATA[2026 03 14]]></DateOfFirstScan>";
  if (v.powerSave) x += u"<PowerSaveTimeout>" + std::u16string(v.powerSave) + u"</PowerSaveTimeout>";
  if (v.powerOff) x += u"<PowerOffTimeout>" + std::u16string(v.powerOff) + u"</PowerOffTimeout>";
  // The counters are 1234, 56, 700, 80, 9, 3 and 11 by default, no two alike, so a label filled
  // from the wrong element fails its check.
  x += u"<PadScanCount>" + std::u16string(v.pad) +
       u"</PadScanCount><RollerScanCount>56</RollerScanCount>"
       u"<ADFSimplexCount>700</ADFSimplexCount><ADFDuplexCount>80</ADFDuplexCount>"
       u"<ADFMultifeedCount>9</ADFMultifeedCount><ADFJamCount>" +
       std::u16string(v.jam) +
       u"</ADFJamCount><FlatbedScanCount>11</FlatbedScanCount><CanUpdateFirmware>1</CanUpdateFirmware>"
       u"<DefaultFirmwareVersion>" +
       std::u16string(v.defaultFirmware) + u"</DefaultFirmwareVersion></PLXScanner>";
  return x;
}

// Builds the hardware settings document, used both as the supported and as the current settings.
// sleepDefault is a whole attribute with its leading blank, pasted in before the closing bracket:
// the default gives Step="1" Default="15">20, and u"" gives Step="1">20, a sleep time without a
// default. The power-off default is fixed at 0.
std::u16string Settings(const char16_t* offMinimum = u"0", const char16_t* sleepDefault = u" Default=\"15\"",
                        const char16_t* sleep = u"20", const char16_t* off = u"240") {
  return u"<Scanner><HardwareSettings><SleepTimeout><Range><Value Minimum=\"1\" Maximum=\"240\" Step=\"1\"" +
         std::u16string(sleepDefault) + u">" + sleep +
         u"</Value></Range></SleepTimeout><OffTimeout><Range><Value Minimum=\"" + offMinimum +
         u"\" Maximum=\"4320\" Step=\"1\" Default=\"0\">" + off +
         u"</Value></Range></OffTimeout></HardwareSettings></Scanner>";
}

// The constructor scripts the service before a test makes its page, because making the page
// already reads from it. A test that wants other data replaces an answer before MakePage() to
// change what is shown first, or after it to change what the next action or refresh meets.
class DeviceSettingsPage : public PanelTest {
 protected:
  DeviceSettingsPage() {
    service->answer(PLXHAL_CC_INFO, S_OK, Info({}));
    service->answer(PLXHAL_CC_GET_SUPPORTED, S_OK, Settings());
    service->answer(PLXHAL_CC_GET_CURRENT, S_OK, Settings());
  }
  QString Text(QWidget* page, const char* label) { return Find<QLabel>(page, label)->text(); }
  QSpinBox* Spin(QWidget* page, const char* name) { return Find<QSpinBox>(page, name); }
  QPushButton* Button(QWidget* page, const char* name) { return Find<QPushButton>(page, name); }
  // Copies the recorded calls of one method in the order they came, so the result outlives a later
  // clearCalls(). A negative code matches whatever code the call had; Calls("LockScanner") uses
  // that, while Calls("Control", code) narrows to one request.
  std::vector<PanelCall> Calls(const std::string& method, LONG code = -1) {
    std::vector<PanelCall> out;
    for (const PanelCall& c : service->calls())
      if (c.method == method && (code < 0 || c.code == code)) out.push_back(c);
    return out;
  }
  // Gives the message texts in the order shown, so one comparison checks both how many boxes came
  // up and what they said. An empty vector means that no box appeared.
  std::vector<QString> BoxTexts() {
    std::vector<QString> out;
    for (const ShownBox& b : boxes.shown()) out.push_back(b.text);
    return out;
  }
};

// Nothing is called between MakePage() and the checks: the first refresh is part of making the
// page.
TEST_F(DeviceSettingsPage, TheRefreshShowsTheDevicesIdentityCountersAndTimes) {
  auto page = MakePage(0);
  EXPECT_EQ(Text(page.get(), "m_lblScnrCfgSerNumVal"), "FL5180SIM0001");
  EXPECT_EQ(Text(page.get(), "m_lblScnrCfgFwVersionVal"), "1.02");
  EXPECT_EQ(Text(page.get(), "m_lblScnrCfgDrvVersionVal"), "1, 0, 0, 7");
  EXPECT_EQ(Text(page.get(), "m_lblScnrCfgTwainVersionVal"), "2, 1, 0, 4");
  EXPECT_EQ(Text(page.get(), "m_lblScnrCfgAboutDofsVal"), "2026 03 14");
  const std::pair<const char*, const char*> counters[] = {{"m_lblScnrCfgPadCtVal", "1234"},
                                                          {"m_lblScnrCfgRollerCtVal", "56"},
                                                          {"m_lblScnrCfgScanHistorySimplexVal", "700"},
                                                          {"m_lblScnrCfgScanHistoryDuplexVal", "80"},
                                                          {"m_lblScnrCfgMultifeedCtVal", "9"},
                                                          {"m_lblScnrCfgJamCtVal", "3"},
                                                          {"m_lblScnrCfgScanHistoryFlatbedVal", "11"}};
  for (const auto& [label, value] : counters) EXPECT_EQ(Text(page.get(), label), value) << label;
  auto* sleep = Spin(page.get(), "m_spnScnrCfgPwrSave");
  EXPECT_EQ(sleep->value(), 20);
  // The limits 1, 240 and 4320 are in the settings document and not in the info document. The
  // values 20 and 240 are in both, so the tests that give the two documents different times are
  // the ones that tell which is shown.
  EXPECT_EQ(sleep->minimum(), 1);
  EXPECT_EQ(sleep->maximum(), 240);
  EXPECT_TRUE(sleep->isEnabled());
  EXPECT_EQ(sleep->toolTip(),
            "Input the number of minutes you want the scanner to wait before it goes into sleep mode");
  auto* off = Spin(page.get(), "m_spnScnrCfgPwrOff");
  EXPECT_EQ(off->value(), 240);
  EXPECT_EQ(off->maximum(), 4320);
  // Compares the full list of codes: the supported range is read before the info, and the current
  // settings are not asked for until an action needs them.
  EXPECT_EQ(service->controlCodes(), (std::vector<LONG>{PLXHAL_CC_GET_SUPPORTED, PLXHAL_CC_INFO}));
}

// The row offers times from 15 minutes up. A supported minimum of 0 adds one position below that,
// 14, which reads "Never"; a minimum of 5 is raised to 15 without a "Never"; a minimum of 20 is
// kept.
TEST_F(DeviceSettingsPage, ThePowerOffRowFollowsTheSupportedRange) {
  struct Case {
    const char* what;
    const char16_t* minimum;
    const char16_t* stored;
    // The lowest position of the spin box, which is not the Minimum in the document: 0 becomes 14
    // and 5 becomes 15.
    int shownMinimum;
    QString shown;
  };
  const Case cases[] = {
      {"minimum 0: 14 reads Never", u"0", u"0", 14, "Never"},
      {"minimum 0, 60 stored", u"0", u"60", 14, "60 minute(s)"},
      {"minimum 5 starts at 15", u"5", u"30", 15, "30 minute(s)"},
      {"minimum 20, 30 stored", u"20", u"30", 20, "30 minute(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InfoValues info;
    // The stored time goes into the info document, while the settings document keeps its 240.
    // Showing "60 minute(s)" in the second case therefore proves that the time comes from the
    // info.
    info.powerOff = c.stored;
    service->answer(PLXHAL_CC_INFO, S_OK, Info(info));
    service->answer(PLXHAL_CC_GET_SUPPORTED, S_OK, Settings(c.minimum));
    auto page = MakePage(0);
    auto* off = Spin(page.get(), "m_spnScnrCfgPwrOff");
    EXPECT_EQ(off->minimum(), c.shownMinimum);
    EXPECT_EQ(off->text(), c.shown);
    EXPECT_TRUE(off->isEnabled());
  }
}

// The two rows treat a missing element differently: the sleep row stays visible but disabled, with
// tooltips that say why, while the power-off row disappears.
TEST_F(DeviceSettingsPage, RowsWithoutTheirElementsAreDisabledOrHidden) {
  InfoValues info;
  info.powerSave = nullptr;
  info.powerOff = nullptr;
  service->answer(PLXHAL_CC_INFO, S_OK, Info(info));
  auto page = MakePage(0);
  // isVisible() is false for a child of a window that is not shown, so without this call the
  // checks for hidden widgets would pass whatever the page did.
  page->show();
  for (const char* name :
       {"m_spnScnrCfgPwrSave", "m_lblScnrCfgPwrSave", "m_btnScnrCfgTimeoutSet", "m_btnScnrCfgTimeoutReset"}) {
    EXPECT_TRUE(Find<QWidget>(page.get(), name)->isVisible()) << name;
    EXPECT_FALSE(Find<QWidget>(page.get(), name)->isEnabled()) << name;
  }
  EXPECT_EQ(Spin(page.get(), "m_spnScnrCfgPwrSave")->toolTip(), "This value cannot be adjusted");
  EXPECT_EQ(Button(page.get(), "m_btnScnrCfgTimeoutSet")->toolTip(), "This value cannot be set");
  EXPECT_EQ(Button(page.get(), "m_btnScnrCfgTimeoutReset")->toolTip(), "This value cannot be reset");
  for (const char* name :
       {"m_spnScnrCfgPwrOff", "m_lblScnrCfgPwrOff", "m_btnScnrCfgOffTimeoutSet", "m_btnScnrCfgOffTimeoutReset"})
    EXPECT_FALSE(Find<QWidget>(page.get(), name)->isVisible()) << name;
}

TEST_F(DeviceSettingsPage, PowerOffDisabledOnThisComputerShowsZeroAndLocksTheRow) {
  reg::Key key;
  // Asks for the 64-bit registry view, so the value must be found there. create() also opens a key
  // that exists already.
  ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, u"software\\merrowind",
                             reg::KEY_ALL_ACCESS | reg::KEY_WOW64_64KEY, key),
            0u);
  // Written before the page is made, because the first refresh decides whether the row is locked.
  key.setDword(u"DisablePowerOff", 1);
  auto page = MakePage(0);
  auto* off = Spin(page.get(), "m_spnScnrCfgPwrOff");
  // The info still says 240 and the supported minimum is 0, which would otherwise give 14 as the
  // lowest position. A QSpinBox clamps its value to its range, so reading 0 means that the page
  // let the box go down to 0 for this case.
  EXPECT_EQ(off->value(), 0);
  EXPECT_FALSE(off->isEnabled());
  EXPECT_FALSE(Button(page.get(), "m_btnScnrCfgOffTimeoutSet")->isEnabled());
  EXPECT_EQ(Button(page.get(), "m_btnScnrCfgOffTimeoutReset")->toolTip(), "This value cannot be reset");
}

// A counter the driver does not know is shown as such, not as a count of zero.
TEST_F(DeviceSettingsPage, ACounterThatIsNoNumberIsShownUnavailable) {
  InfoValues info;
  // Two kinds of unusable count: -1 parses as an integer but is negative, and the empty element is
  // present but has no digits. The roller count of 56 shows that they do not spoil the other
  // counters.
  info.pad = u"-1";
  info.jam = u"";
  service->answer(PLXHAL_CC_INFO, S_OK, Info(info));
  auto page = MakePage(0);
  EXPECT_EQ(Text(page.get(), "m_lblScnrCfgPadCtVal"), "Not available");
  EXPECT_EQ(Text(page.get(), "m_lblScnrCfgJamCtVal"), "Not available");
  EXPECT_EQ(Text(page.get(), "m_lblScnrCfgRollerCtVal"), "56");
}

// Set works as read, change, write: it fetches the current settings, puts the edited time into
// them, sends the whole document back and then refreshes. The order of codes checked below is that
// sequence.
TEST_F(DeviceSettingsPage, SetSendsTheEditedSettingsAndRefreshes) {
  auto page = MakePage(0);
  QSignalSpy changed(page.get(), SIGNAL(moduleSettingsHaveChanged(QObject*)));
  // Drops the reads made while the page was built, so the code list below holds just what the
  // click caused.
  service->clearCalls();
  Spin(page.get(), "m_spnScnrCfgPwrSave")->setValue(45);
  Button(page.get(), "m_btnScnrCfgTimeoutSet")->click();
  EXPECT_EQ(service->controlCodes(),
            (std::vector<LONG>{PLXHAL_CC_GET_CURRENT, PLXHAL_CC_SET_CURRENT, PLXHAL_CC_GET_SUPPORTED, PLXHAL_CC_INFO}));
  const auto sent = Calls("Control", PLXHAL_CC_SET_CURRENT);
  ASSERT_EQ(sent.size(), 1u);
  // The closing tags in the search text tie the number to its row. 45 must stand in SleepTimeout,
  // and the 240 of OffTimeout must come back as it was read, since the whole document is written.
  EXPECT_NE(sent[0].xmlIn.find(u">45</Value></Range></SleepTimeout>"), std::u16string::npos);
  EXPECT_NE(sent[0].xmlIn.find(u">240</Value></Range></OffTimeout>"), std::u16string::npos);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_TRUE(Button(page.get(), "m_btnScnrCfgTimeoutSet")->isEnabled());

  // "Never" on the power-off row is sent as 0.
  service->clearCalls();
  auto* off = Spin(page.get(), "m_spnScnrCfgPwrOff");
  // With a supported minimum of 0 the lowest position is 14, so the spin box holds 14 while the
  // document must say 0. Sending the raw value would set a time of 14 minutes.
  off->setValue(off->minimum());
  ASSERT_EQ(off->text(), "Never");
  Button(page.get(), "m_btnScnrCfgOffTimeoutSet")->click();
  const auto never = Calls("Control", PLXHAL_CC_SET_CURRENT);
  ASSERT_EQ(never.size(), 1u);
  EXPECT_NE(never[0].xmlIn.find(u">0</Value></Range></OffTimeout>"), std::u16string::npos);
}

// Fails each step of a Set in turn: reading the current settings, finding the time's node in them,
// and writing them back. ERROR_BUSY has a message of its own; the other failures share one.
// PLXHAL_LLD_FAILED counts as a failure here, whereas the lamp buttons let it pass without a box.
TEST_F(DeviceSettingsPage, SetTellsWhyItFailed) {
  struct Case {
    const char* what;
    HRESULT current;
    HRESULT set;
    std::u16string document;
    QString box;
  };
  const Case cases[] = {
      {"busy", S_OK, ERROR_BUSY, Settings(), "The scanner is in use by another application."},
      {"refused", S_OK, E_FAIL, Settings(), "No connection with device"},
      {"driver failed", S_OK, PLXHAL_LLD_FAILED, Settings(), "No connection with device"},
      {"no current settings", E_FAIL, S_OK, Settings(), "No connection with device"},
      {"no such node", S_OK, S_OK, u"<Scanner/>", "No connection with device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The page is made before the failing answers are set. They touch the current settings, which
    // the refresh does not read, so the box can come only from the click.
    auto page = MakePage(0);
    service->answer(PLXHAL_CC_GET_CURRENT, c.current, c.document);
    service->answer(PLXHAL_CC_SET_CURRENT, c.set);
    boxes.clear();
    Button(page.get(), "m_btnScnrCfgTimeoutSet")->click();
    // Must stop the test on a mismatch, since the next lines index the first box.
    ASSERT_EQ(boxes.shown().size(), 1u);
    EXPECT_EQ(boxes.shown()[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.shown()[0].title, "Error Occurred");
    EXPECT_EQ(boxes.shown()[0].text, c.box);
    // A failed Set must leave the button usable, so that the user can try again.
    EXPECT_TRUE(Button(page.get(), "m_btnScnrCfgTimeoutSet")->isEnabled());
  }
}

// Reset takes the Default attribute of the current settings and sends it as a Set. The first half
// has a default of 15 and the second has none, where nothing may be sent.
TEST_F(DeviceSettingsPage, ResetSetsTheDefaultOrSaysItCannot) {
  auto page = MakePage(0);
  service->clearCalls();
  Button(page.get(), "m_btnScnrCfgTimeoutReset")->click();
  EXPECT_EQ(Spin(page.get(), "m_spnScnrCfgPwrSave")->value(), 20);  // refreshed from the device after the Set
  const auto sent = Calls("Control", PLXHAL_CC_SET_CURRENT);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].xmlIn.find(u">15</Value></Range></SleepTimeout>"), std::u16string::npos);

  // Just the current settings lose their default; the supported ones still say 15. The box below
  // thus shows that Reset reads the current document and does not fall back on the other.
  service->answer(PLXHAL_CC_GET_CURRENT, S_OK, Settings(u"0", u""));
  service->clearCalls();
  Spin(page.get(), "m_spnScnrCfgPwrSave")->setValue(33);
  Button(page.get(), "m_btnScnrCfgTimeoutReset")->click();
  EXPECT_EQ(BoxTexts(), std::vector<QString>{"No connection with device"});
  // A refresh would have brought back the device's 20, so 33 shows that the failed Reset neither
  // refreshed nor touched what the user had typed.
  EXPECT_EQ(Spin(page.get(), "m_spnScnrCfgPwrSave")->value(), 33);
  EXPECT_TRUE(Calls("Control", PLXHAL_CC_SET_CURRENT).empty());
}

// A lamp button locks the scanner, sends one control request and unlocks. A failed lock ends it
// there, with no unlock for a lock that was not gained; a failed control request still unlocks.
// The failures give one box each, apart from PLXHAL_LLD_FAILED in the control answer, which gives
// none.
TEST_F(DeviceSettingsPage, TheLampRunsUnderTheLock) {
  struct Case {
    const char* what;
    HRESULT lock;
    HRESULT control;
    HRESULT unlock;
    std::vector<std::string> methods;
    std::vector<QString> boxes;
  };
  const Case cases[] = {
      {"all well", S_OK, S_OK, S_OK, {"LockScanner", "Control", "UnlockScanner"}, {}},
      {"busy", ERROR_BUSY, S_OK, S_OK, {"LockScanner"}, {"The scanner is in use by another application."}},
      {"lock failed", E_FAIL, S_OK, S_OK, {"LockScanner"}, {"No connection with device"}},
      {"control failed",
       S_OK,
       E_FAIL,
       S_OK,
       {"LockScanner", "Control", "UnlockScanner"},
       {"No connection with device"}},
      {"driver status", S_OK, PLXHAL_LLD_FAILED, S_OK, {"LockScanner", "Control", "UnlockScanner"}, {}},
      {"unlock failed", S_OK, S_OK, E_FAIL, {"LockScanner", "Control", "UnlockScanner"}, {"No connection with device"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = MakePage(0);
    service->answerLock(c.lock);
    service->answerUnlock(c.unlock);
    service->answer(PLXHAL_CC_CONTROL, c.control);
    service->clearCalls();
    boxes.clear();
    // Created after the page, so it counts the click alone. The signal is expected once in every
    // case, even where the lock failed and nothing was sent.
    QSignalSpy changed(page.get(), SIGNAL(moduleSettingsHaveChanged(QObject*)));
    Button(page.get(), "m_btnScnrCfgWake")->click();
    std::vector<std::string> methods;
    for (const PanelCall& call : service->calls()) methods.push_back(call.method);
    EXPECT_EQ(methods, c.methods);
    EXPECT_EQ(BoxTexts(), c.boxes);
    EXPECT_EQ(changed.count(), 1);
    // More than one expected method means that the lock succeeded. The calls are then the lock at
    // 0, the control request at 1 and the unlock at 2; in the two failed-lock cases there is no
    // call at 1 to look at.
    if (c.methods.size() > 1) {
      const PanelCall& control = service->calls()[1];
      EXPECT_EQ(control.code, PLXHAL_CC_CONTROL);
      EXPECT_EQ(control.xmlIn, u"//Item[@ID='Lamp1']");
      EXPECT_EQ(control.bufInType, VT_UI4);
      // Wake and Sleep send the same request and differ in this number: 1 for Wake, 0 for Sleep,
      // as the last check of the test shows.
      EXPECT_EQ(control.bufInValue, 1u);
      EXPECT_EQ(control.bufOutType, VT_EMPTY);
      EXPECT_EQ(service->calls()[0].timeout, 5000u);
    }
  }
  // The last case left the unlock answering E_FAIL. Lock and unlock are set back to S_OK before
  // the Sleep button is tried; the control answer is S_OK already.
  auto page = MakePage(0);
  service->answerLock(S_OK);
  service->answerUnlock(S_OK);
  service->clearCalls();
  Button(page.get(), "m_btnScnrCfgSleep")->click();
  ASSERT_EQ(service->calls().size(), 3u);
  EXPECT_EQ(service->calls()[1].bufInValue, 0u);
}

TEST_F(DeviceSettingsPage, ACounterResetNamesTheCounterAndRefreshes) {
  auto page = MakePage(0);
  QSignalSpy changed(page.get(), SIGNAL(moduleSettingsHaveChanged(QObject*)));
  service->clearCalls();
  InfoValues after;
  after.pad = u"0";
  // The scripted service keeps no count of its own, so the new info is put in place before the
  // click. The page was made with 1234, and the label can turn to 0 only if the reset is followed
  // by another read.
  service->answer(PLXHAL_CC_INFO, S_OK, Info(after));
  Button(page.get(), "m_btnScnrCfgPadCtReset")->click();
  const auto reset = Calls("Control", PLXHAL_CC_RESET_SCANNER_COUNTER);
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].xmlIn, u"/PLXScanner/PadScanCount");
  EXPECT_EQ(reset[0].bufInType, VT_UI4);
  EXPECT_EQ(reset[0].bufInValue, 0u);
  EXPECT_EQ(Text(page.get(), "m_lblScnrCfgPadCtVal"), "0");
  EXPECT_EQ(changed.count(), 1);

  // A refused reset is not reported, and the signal still comes.
  service->answer(PLXHAL_CC_RESET_SCANNER_COUNTER, E_FAIL);
  Button(page.get(), "m_btnScnrCfgRollerCtReset")->click();
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_EQ(changed.count(), 2);
  // The log still holds the pad reset from above, so back() picks the roller reset. Each button
  // names its own counter by path.
  EXPECT_EQ(Calls("Control", PLXHAL_CC_RESET_SCANNER_COUNTER).back().xmlIn, u"/PLXScanner/RollerScanCount");
}

// The second argument leaves the page without a service. The labels then keep the form's
// placeholder text, and each action answers with one box instead of a call.
TEST_F(DeviceSettingsPage, WithoutAServiceThePlaceholdersStayAndActionsSaySo) {
  auto page = MakePage(0, false);
  EXPECT_EQ(Text(page.get(), "m_lblScnrCfgFwVersionVal"), "X.X");
  EXPECT_EQ(Text(page.get(), "m_lblScnrCfgPadCtVal"), "XXXX");
  for (const char* button : {"m_btnScnrCfgTimeoutSet", "m_btnScnrCfgTimeoutReset", "m_btnScnrCfgOffTimeoutSet",
                             "m_btnScnrCfgOffTimeoutReset", "m_btnScnrCfgWake", "m_btnScnrCfgSleep",
                             "m_btnScnrCfgPadCtReset", "m_btnScnrCfgRollerCtReset"}) {
    // Cleared for each button, so that one box per click is checked rather than a growing list.
    boxes.clear();
    Button(page.get(), button)->click();
    EXPECT_EQ(BoxTexts(), std::vector<QString>{"No connection with device"}) << button;
  }
  // The log is not cleared in this test, so this covers the making of the page as well as the
  // eight clicks.
  EXPECT_TRUE(service->calls().empty());
}

// Resetting counters and updating firmware need a process that is elevated: an administrator who
// is not elevated gets the same disabled buttons and the same tooltips as a standard user.
TEST_F(DeviceSettingsPage, WhoMayResetCountersAndUpdateFirmware) {
  using plat::advapi32::UserKind;
  InfoValues info;
  // Differs from the device's 1.02, so an update is on offer. With equal versions the update
  // button would be disabled for the elevated administrator too, and the comparison would fail.
  info.defaultFirmware = u"1.05";
  service->answer(PLXHAL_CC_INFO, S_OK, Info(info));
  for (UserKind kind : {UserKind::ElevatedAdministrator, UserKind::Administrator, UserKind::StandardUser}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Set before the page is made, since the page settles its buttons while it is built.
    ASSERT_EQ(plat::advapi32::setUserKind(kind), 0u);
    auto page = MakePage(0);
    const bool admin = kind == UserKind::ElevatedAdministrator;
    EXPECT_EQ(Button(page.get(), "m_btnScnrCfgPadCtReset")->isEnabled(), admin);
    EXPECT_EQ(Button(page.get(), "m_btnScnrCfgRollerCtReset")->isEnabled(), admin);
    EXPECT_EQ(Find<QCheckBox>(page.get(), "m_chkFW")->isEnabled(), admin);
    EXPECT_EQ(Button(page.get(), "m_btnUpdateFirmware")->isEnabled(), admin);
    EXPECT_EQ(Button(page.get(), "m_btnScnrCfgPadCtReset")->toolTip(),
              admin ? "Reset the scan count back to 0 after the pad has been replaced"
                    : "You need administrative privileges to reset this counter");
    EXPECT_EQ(Button(page.get(), "m_btnScnrCfgJamCtReset")->toolTip(),
              admin ? "Reset the scan count to zero" : "You need administrative privileges to reset this counter");
    EXPECT_EQ(Button(page.get(), "m_btnUpdateFirmware")->toolTip(),
              admin ? "If the scanner's firmware version is out of date, click this button to update the scanner"
                    : "You need administrative privileges to update scanner firmware");
  }
  // Equal versions: the button keeps its state and has no tooltip.
  ASSERT_EQ(plat::advapi32::setUserKind(UserKind::ElevatedAdministrator), 0u);
  // Both versions are 1.02 again. The loop ended as a standard user, which is why the kind was set
  // back to elevated first: the disabled button must come from the versions and not from the
  // rights.
  service->answer(PLXHAL_CC_INFO, S_OK, Info({}));
  auto page = MakePage(0);
  EXPECT_FALSE(Button(page.get(), "m_btnUpdateFirmware")->isEnabled());
  EXPECT_EQ(Button(page.get(), "m_btnUpdateFirmware")->toolTip(), "");
}

// The same widgets appear in two hosts: the page made for the sheet and the stand-alone
// NHScannerQTModule. Both hide the first list, and the lamp buttons show on the sheet page alone.
TEST_F(DeviceSettingsPage, EachFaceShowsItsWidgets) {
  // Hidden does not mean absent. Other tests find these widgets by object name, read their
  // tooltips and click the update button, so the objects must stay in the form even though no user
  // sees them here.
  const char* hiddenInBoth[] = {"m_btnScnrCfgScanHistorySimplexReset",
                                "m_btnScnrCfgScanHistoryDuplexReset",
                                "m_btnScnrCfgMultifeedCtReset",
                                "m_btnScnrCfgJamCtReset",
                                "m_btnScnrCfgScanHistoryFlatbedReset",
                                "m_btnUpdateFirmware",
                                "m_chkFW",
                                "m_btnScnrCfgResetDevice",
                                "m_lblScnrCfgAboutDofsHdr",
                                "m_lblScnrCfgAboutDofsVal"};
  auto sheetPage = MakePage(0);
  // Both faces are shown first, because isVisible() would be false for every widget in an unshown
  // window.
  sheetPage->show();
  NHScannerQTModule plugin;
  plugin.show();
  for (const char* name : hiddenInBoth) {
    EXPECT_FALSE(Find<QWidget>(sheetPage.get(), name)->isVisible()) << name;
    EXPECT_FALSE(Find<QWidget>(&plugin, name)->isVisible()) << name;
  }
  for (const char* name : {"m_btnScnrCfgWake", "m_btnScnrCfgSleep"}) {
    EXPECT_TRUE(Find<QWidget>(sheetPage.get(), name)->isVisible()) << name;
    EXPECT_FALSE(Find<QWidget>(&plugin, name)->isVisible()) << name;
  }
  EXPECT_EQ(Button(sheetPage.get(), "m_btnScnrCfgSleep")->toolTip(), "Set scanner to low power now");
  // The tooltip is set in the plug-in too, although the button is hidden there.
  EXPECT_EQ(Button(&plugin, "m_btnScnrCfgWake")->toolTip(), "Wake scanner from low power now");
  for (const char* name : {"m_btnScnrCfgPadCtReset", "m_lblScnrCfgSerNumVal", "m_spnScnrCfgPwrOff"}) {
    EXPECT_TRUE(Find<QWidget>(sheetPage.get(), name)->isVisible()) << name;
    EXPECT_TRUE(Find<QWidget>(&plugin, name)->isVisible()) << name;
  }
  EXPECT_EQ(plugin.getCfgPanelUI(0)->objectName(), "layoutWidget");
  EXPECT_EQ(sheetPage->getCfgPanelUI(0)->objectName(), "layoutWidget");
  // A page made with index 1 has no configuration panel to give, and the caller gets a null
  // pointer.
  EXPECT_EQ(MakePage(1)->getCfgPanelUI(0), nullptr);
}

TEST_F(DeviceSettingsPage, ApplyStoresTheFirmwarePreferenceOfPageZero) {
  auto page = MakePage(0);
  // The refresh ticks the box from the stored "ask" preference: the page reports itself changed.
  EXPECT_EQ(changedCalls, 1);
  auto* fw = Find<QCheckBox>(page.get(), "m_chkFW");
  EXPECT_TRUE(fw->isChecked());
  fw->setChecked(false);
  // Apply writes the box to the stored preference and returns 1. getNotAsking() is true for a
  // ticked box, which stands for "ask", and false for an unticked one.
  EXPECT_EQ(page->ApplyChanges(), 1);
  EXPECT_FALSE(page->getNotAsking());
  fw->setChecked(true);
  EXPECT_EQ(page->ApplyChanges(), 1);
  EXPECT_TRUE(page->getNotAsking());

  // The plug-in face has no sheet: its changes call nobody and Apply stores nothing.
  NHScannerQTModule plugin;
  QString guid = QString::fromStdU16String(kHalClsid);
  plugin.setGuid(guid);
  plugin.setModule_Instance(service.get());
  // Unticks the plug-in's box while the stored preference is still the ticked one from the page's
  // last Apply. Had the plug-in stored its own box, the final getNotAsking() would be false.
  Find<QCheckBox>(&plugin, "m_chkFW")->setChecked(false);
  EXPECT_EQ(plugin.changedFlag(), 0);
  EXPECT_EQ(plugin.ApplyChanges(), 1);
  EXPECT_TRUE(page->getNotAsking());
}

// Runs a real shell script as the updater and checks what it was given. The script writes its
// arguments and its working folder to a file, and its exit code decides the button: after 0 it is
// disabled, after 4 it stays enabled so that the update can be tried again.
TEST_F(DeviceSettingsPage, TheFirmwareUpdaterRunsFromTheMakersFolderWithTheSymbolicName) {
  reg::Key key;
  ASSERT_EQ(
      reg::Key::open(reg::Hive::LocalMachine, std::u16string(kImagingClassKey) + u"\\0000", reg::KEY_ALL_ACCESS, key),
      0u);
  // This name identifies the device to the updater. It is written to the registry before the pages
  // are made and must come out of the script unchanged.
  key.setString(u"SymbolicName", u"\\\\?\\usb#vid_3e8b&pid_5a17#SN1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
  const auto folder = plat::fs::toHostPath(u"C:\\Program Files (x86)\\Common Files\\Merrowind");
  std::filesystem::create_directories(folder);
  struct Case {
    const char* exitCode;
    bool enabledAfter;
  };
  for (const Case c : {Case{"0", false}, Case{"4", true}}) {
    SCOPED_TRACE(c.exitCode);
    key.setString(u"FIRMWARE_UPDATER", u"Updater.sh");
    // The script is rewritten in each round because the exit code is part of its text. The
    // temporary stream closes at the end of this statement, so the file is complete before it is
    // run. Appending to updates.txt leaves one line per run.
    std::ofstream(folder / "Updater.sh")
        << "#!/bin/sh\nprintf '%s|%s\\n' \"$*\" \"$(pwd)\" >> \"$FL5180_MACHINE_ROOT/updates.txt\"\nexit " << c.exitCode
        << "\n";
    // A file made by ofstream has no execute permission, and the script could not be started
    // without it.
    std::filesystem::permissions(folder / "Updater.sh", std::filesystem::perms::owner_all);
    InfoValues info;
    info.defaultFirmware = u"1.05";
    service->answer(PLXHAL_CC_INFO, S_OK, Info(info));
    auto page = MakePage(0);
    auto* update = Button(page.get(), "m_btnUpdateFirmware");
    // click() does nothing on a disabled button, so the check after it would mean nothing if the
    // update were not on offer.
    ASSERT_TRUE(update->isEnabled());
    update->click();
    EXPECT_EQ(update->isEnabled(), c.enabledAfter);
  }
  std::ifstream in(root.path() / "updates.txt");
  std::string first;
  std::getline(in, first);
  // The part before the bar is the arguments joined by "$*", the part after it the working folder.
  // Joining hides whether the name came as one argument or several; the next test looks at that.
  EXPECT_EQ(first, "\\\\?\\usb#vid_3e8b&pid_5a17#SN1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}|" + folder.string());

  // An updater named by a path that leads out of the maker's folder is not run.
  key.setString(u"FIRMWARE_UPDATER", u"..\\..\\Updater.sh");
  auto page = MakePage(0);
  Button(page.get(), "m_btnUpdateFirmware")->click();
  std::ifstream again(root.path() / "updates.txt");
  int lines = 0;
  for (std::string line; std::getline(again, line);) ++lines;
  // Two lines are the two rounds of the loop; a third would mean that the last click started
  // something.
  EXPECT_EQ(lines, 2);
}

// The device's name reaches the updater as one argument whatever it holds; without the
// maker's folder no updater is started (the bare name would run from the working folder).
TEST_F(DeviceSettingsPage, TheFirmwareUpdaterTakesTheDeviceNameWholeAndNeedsTheMakersFolder) {
  reg::Key key;
  ASSERT_EQ(
      reg::Key::open(reg::Hive::LocalMachine, std::u16string(kImagingClassKey) + u"\\0000", reg::KEY_ALL_ACCESS, key),
      0u);
  // Blanks, quotes and a backslash are the characters that a command line splits on or swallows
  // when they are not quoted properly.
  const std::u16string name = u"\\\\?\\usb#vid_3e8b&pid_5a17#A B \"2\"\\#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  key.setString(u"SymbolicName", name);
  key.setString(u"FIRMWARE_UPDATER", u"Updater.sh");
  const auto folder = plat::fs::toHostPath(u"C:\\Program Files (x86)\\Common Files\\Merrowind");
  std::filesystem::create_directories(folder);
  // Each argument is printed in its own brackets. A name cut at its blanks would give several
  // pairs, as in [...#A][B]..., where the whole name gives a single pair.
  std::ofstream(folder / "Updater.sh")
      << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$FL5180_MACHINE_ROOT/updates.txt\"\n"
         "echo >> \"$FL5180_MACHINE_ROOT/updates.txt\"\nexit 0\n";
  std::filesystem::permissions(folder / "Updater.sh", std::filesystem::perms::owner_all);
  InfoValues info;
  info.defaultFirmware = u"1.05";
  service->answer(PLXHAL_CC_INFO, S_OK, Info(info));
  {
    auto page = MakePage(0);
    Button(page.get(), "m_btnUpdateFirmware")->click();
  }
  // Both common-files folders made impossible: a file stands where each would be.
  for (const char* common : {"drive_c/Program Files (x86)/Common Files", "drive_c/Program Files/Common Files"}) {
    // The overload with an error code does not throw, so the loop goes on when one of the two
    // folders does not exist and there is nothing to move.
    std::error_code ec;
    std::filesystem::rename(root.path() / common, root.path() / (std::string(common) + " moved"), ec);
    std::filesystem::create_directories((root.path() / common).parent_path());
    // A plain file under the folder's name also keeps anyone from creating that folder again, so
    // the maker's folder cannot come back while the page runs.
    std::ofstream(root.path() / common) << "not a folder";
  }
  {
    auto page = MakePage(0);
    auto* update = Button(page.get(), "m_btnUpdateFirmware");
    update->click();
    // No updater ran, so the button is offered as before.
    EXPECT_TRUE(update->isEnabled());
  }
  std::ifstream in(root.path() / "updates.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Exactly one line proves two things: the first click passed the name as one argument, and the
  // second click, without the folder, started nothing.
  EXPECT_EQ(lines, (std::vector<std::string>{"[" + plat::toUtf8(name) + "]"}));
}

// The page waits for the updater handling window messages, so its own button, a second
// page or a second click can come in meanwhile: none of them starts another updater.
TEST_F(DeviceSettingsPage, ASecondUpdaterNeverStartsWhileOneRuns) {
  reg::Key key;
  ASSERT_EQ(
      reg::Key::open(reg::Hive::LocalMachine, std::u16string(kImagingClassKey) + u"\\0000", reg::KEY_ALL_ACCESS, key),
      0u);
  key.setString(u"FIRMWARE_UPDATER", u"Slow.sh");
  const auto folder = plat::fs::toHostPath(u"C:\\Program Files (x86)\\Common Files\\Merrowind");
  std::filesystem::create_directories(folder);
  // The script notes its start, then stays alive for a second so that other requests can arrive
  // while it runs. Counting the lines in slow.txt counts the starts.
  std::ofstream(folder / "Slow.sh")
      << "#!/bin/sh\necho started >> \"$FL5180_MACHINE_ROOT/slow.txt\"\nsleep 1\nexit 3\n";
  std::filesystem::permissions(folder / "Slow.sh", std::filesystem::perms::owner_all);
  InfoValues info;
  info.defaultFirmware = u"1.05";
  service->answer(PLXHAL_CC_INFO, S_OK, Info(info));
  auto first = MakePage(0);
  auto second = MakePage(0);
  int tried = 0;
  // Fires 200 ms into the one-second run, provided the page handles events while it waits. It is
  // set up before the first request because that request returns only when the updater has ended.
  QTimer::singleShot(200, [&] {
    // Invokes the slot directly, which works even when the button is disabled. The page therefore
    // needs a guard of its own, and the attempt from the second page shows that the guard must
    // hold across pages.
    QMetaObject::invokeMethod(first.get(), "on_m_btnUpdateFirmware_clicked");
    QMetaObject::invokeMethod(second.get(), "on_m_btnUpdateFirmware_clicked");
    ++tried;
  });
  QMetaObject::invokeMethod(first.get(), "on_m_btnUpdateFirmware_clicked");
  // Without this check the count of one start could be met simply because the timer had not fired
  // and no second attempt was made.
  EXPECT_EQ(tried, 1) << "the page did not handle events while it waited";
  std::ifstream in(root.path() / "slow.txt");
  int started = 0;
  for (std::string line; std::getline(in, line);) ++started;
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(Button(first.get(), "m_btnUpdateFirmware")->isEnabled());  // it failed (3): offered again
}

// Every call to the service handles window messages while it waits: clicks that come in
// meanwhile find the page's form disabled and start nothing, so one action's lock is never
// taken twice nor dropped under it by another's unlock.
TEST_F(DeviceSettingsPage, AClickWhileAnActionWaitsOnTheServiceStartsNoSecondAction) {
  struct Case {
    const char* what;
    const char* first;
    std::vector<const char*> during;
    // How often the scanner is locked, and equally unlocked. Lamp and counter actions take the
    // lock once; Set and Reset of a time work without it.
    std::size_t locks;
    std::vector<LONG> codes;
  };
  const std::vector<LONG> refresh = {PLXHAL_CC_GET_SUPPORTED, PLXHAL_CC_INFO};
  // The codes are those of the first action alone. A lamp request is not followed by a refresh,
  // while the other three are. Reset asks for the current settings twice, one read more than the
  // Set case. A click that slipped through would add codes to its list.
  const Case cases[] = {
      {"lamp, then the lamps and a counter",
       "m_btnScnrCfgWake",
       {"m_btnScnrCfgSleep", "m_btnScnrCfgPadCtReset", "m_btnScnrCfgWake"},
       1,
       {PLXHAL_CC_CONTROL}},
      {"counter, then a lamp and a counter",
       "m_btnScnrCfgPadCtReset",
       {"m_btnScnrCfgSleep", "m_btnScnrCfgRollerCtReset"},
       1,
       {PLXHAL_CC_RESET_SCANNER_COUNTER, PLXHAL_CC_GET_SUPPORTED, PLXHAL_CC_INFO}},
      {"sleep Set, then both Sets and a lamp",
       "m_btnScnrCfgTimeoutSet",
       {"m_btnScnrCfgTimeoutSet", "m_btnScnrCfgOffTimeoutSet", "m_btnScnrCfgWake"},
       0,
       {PLXHAL_CC_GET_CURRENT, PLXHAL_CC_SET_CURRENT, PLXHAL_CC_GET_SUPPORTED, PLXHAL_CC_INFO}},
      {"power-off Reset, then a Set and a Reset",
       "m_btnScnrCfgOffTimeoutReset",
       {"m_btnScnrCfgTimeoutSet", "m_btnScnrCfgOffTimeoutReset"},
       0,
       {PLXHAL_CC_GET_CURRENT, PLXHAL_CC_GET_CURRENT, PLXHAL_CC_SET_CURRENT, PLXHAL_CC_GET_SUPPORTED, PLXHAL_CC_INFO}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = MakePage(0);
    service->clearCalls();
    boxes.clear();
    // Starts as false, so the check after the click also fails if the service was not called and
    // the hook did not run.
    bool formDisabled = false;
    // Installed after the page is made, so that the reads of the first refresh do not use it up.
    // It runs inside the first call the clicked action makes.
    service->duringNextCall = [&] {
      // A widget reports itself disabled when a parent is, so this one spin box tells the state of
      // the form around it. It is read before the clicks, which a disabled button ignores.
      formDisabled = !Find<QWidget>(page.get(), "m_spnScnrCfgPwrSave")->isEnabled();
      WhileWaiting([&] {
        for (const char* name : c.during) Button(page.get(), name)->click();
      });
    };
    Button(page.get(), c.first)->click();
    EXPECT_TRUE(formDisabled);
    EXPECT_EQ(Calls("LockScanner").size(), c.locks);
    EXPECT_EQ(Calls("UnlockScanner").size(), c.locks);
    EXPECT_EQ(service->controlCodes(), c.codes);
    for (const PanelCall& call : Calls("Control")) {
      // The lamp and counter requests must be sent with the lock held; reading and writing the
      // settings need no lock.
      const bool needsLock = call.code == PLXHAL_CC_CONTROL || call.code == PLXHAL_CC_RESET_SCANNER_COUNTER;
      EXPECT_TRUE(call.whileLocked || !needsLock) << "code " << call.code << " sent without the lock";
    }
    EXPECT_FALSE(service->locked());
    EXPECT_TRUE(boxes.shown().empty());
    EXPECT_TRUE(Button(page.get(), c.first)->isEnabled());
    // The form must be enabled again once the action is over, or the page would stay dead after
    // its first use.
    for (const char* name : c.during) EXPECT_TRUE(Button(page.get(), name)->isEnabled()) << name;
  }
}

// What the time rows show is what the scanner stores, also where the supported range does
// not hold it, so that a Set nobody changed sends the stored time back unchanged.
TEST_F(DeviceSettingsPage, ATimeTheRangeDoesNotHoldIsShownAndSetAsStored) {
  struct Case {
    const char* what;
    const char16_t* offMinimum;  // nullptr: the supported range cannot be read
    const char16_t* sleep;
    const char16_t* off;
    bool offRow;
    QString shown;
    std::u16string sent;
  };
  // The hard cases are stored times that clash with the row's positions. 5 lies below the lowest
  // position of 14, and 14 is the very place where "Never" usually sits, yet it must read "14
  // minute(s)" and be sent as 14. A stored 0 must read "Never" even where the range starts at 20.
  const Case cases[] = {
      {"Never at 14, 5 stored", u"0", u"20", u"5", true, "5 minute(s)", u">5</Value></Range></OffTimeout>"},
      {"Never at 14, 1 stored", u"0", u"20", u"1", true, "1 minute(s)", u">1</Value></Range></OffTimeout>"},
      {"Never at 14, 14 stored", u"0", u"20", u"14", true, "14 minute(s)", u">14</Value></Range></OffTimeout>"},
      {"minimum 14, 5 stored", u"14", u"20", u"5", true, "5 minute(s)", u">5</Value></Range></OffTimeout>"},
      {"minimum 20, 0 stored", u"20", u"20", u"0", true, "Never", u">0</Value></Range></OffTimeout>"},
      {"no range, 240 stored", nullptr, u"20", u"240", true, "240 minute(s)", u">240</Value></Range></OffTimeout>"},
      {"no range, sleep 240 stored", nullptr, u"240", u"30", false, "240 minute(s)",
       u">240</Value></Range></SleepTimeout>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InfoValues info;
    // The times go into the info alone. The current settings still say 20 and 240, so in the first
    // case the 5 in the sent document can have come only from the row.
    info.powerSave = c.sleep;
    info.powerOff = c.off;
    service->answer(PLXHAL_CC_INFO, S_OK, Info(info));
    if (c.offMinimum)
      service->answer(PLXHAL_CC_GET_SUPPORTED, S_OK, Settings(c.offMinimum));
    else
      service->answer(PLXHAL_CC_GET_SUPPORTED, E_FAIL);
    auto page = MakePage(0);
    auto* spin = Spin(page.get(), c.offRow ? "m_spnScnrCfgPwrOff" : "m_spnScnrCfgPwrSave");
    EXPECT_EQ(spin->text(), c.shown);
    service->clearCalls();
    // The row is not edited before this click: whatever the page shows after its refresh is what
    // gets sent.
    Button(page.get(), c.offRow ? "m_btnScnrCfgOffTimeoutSet" : "m_btnScnrCfgTimeoutSet")->click();
    const auto sent = Calls("Control", PLXHAL_CC_SET_CURRENT);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].xmlIn.find(c.sent), std::u16string::npos) << plat::toUtf8(sent[0].xmlIn);
  }
}

// Each refresh shows the row from what the scanner stores now: a "Never" that an earlier
// refresh added for a stored 0 goes when the scanner stores a time again, so that the
// range's lowest time is no longer read, and Set, as "Never".
TEST_F(DeviceSettingsPage, ANeverAddedForAStored0GoesWithTheNextRefresh) {
  // Each case refreshes one page twice, first with a stored 0 and then with a time. What is
  // checked is that nothing the first refresh did to the row survives the second.
  struct Case {
    const char* what;
    const char16_t* offMinimum;
    bool rangeLater;         // the supported range can be read at the second refresh
    const char16_t* stored;  // at the second refresh; the first read 0
    int shownMinimum;
    QString shown;
    std::u16string sent;
  };
  const Case cases[] = {
      {"minimum 20, then 20 stored", u"20", true, u"20", 20, "20 minute(s)", u">20</Value></Range></OffTimeout>"},
      {"minimum 20, then 30 stored", u"20", true, u"30", 20, "30 minute(s)", u">30</Value></Range></OffTimeout>"},
      {"minimum 15, then 15 stored", u"15", true, u"15", 15, "15 minute(s)", u">15</Value></Range></OffTimeout>"},
      // Without a range the form's own holds: 0 reads as the number it is.
      {"minimum 20, then no range and 20 stored", u"20", false, u"20", 0, "20 minute(s)",
       u">20</Value></Range></OffTimeout>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service->answer(PLXHAL_CC_GET_SUPPORTED, S_OK, Settings(c.offMinimum));
    InfoValues info;
    info.powerOff = u"0";
    service->answer(PLXHAL_CC_INFO, S_OK, Info(info));
    auto page = MakePage(0);
    auto* off = Spin(page.get(), "m_spnScnrCfgPwrOff");
    // The case means something only if the first refresh did add "Never" to a range starting at 15
    // or 20.
    ASSERT_EQ(off->text(), "Never");

    info.powerOff = c.stored;
    service->answer(PLXHAL_CC_INFO, S_OK, Info(info));
    if (!c.rangeLater) service->answer(PLXHAL_CC_GET_SUPPORTED, E_FAIL);
    // The same page must be refreshed here; a newly made one would have nothing left over from the
    // stored 0.
    page->notifyChanged();  // the host asks for a refresh
    EXPECT_EQ(off->minimum(), c.shownMinimum);
    EXPECT_EQ(off->text(), c.shown);
    // Goes to the lowest position on purpose, since that is where a leftover "Never" would show.
    // For a minimum of 20 it must read as a time, and without a range as 0.
    off->setValue(off->minimum());
    EXPECT_NE(off->text(), "Never") << "the lowest time of the range reads Never";
    // Puts back the stored time that the step above moved away from. With 30 stored and a minimum
    // of 20, the Set below would otherwise send 20.
    off->setValue(std::stoi(plat::toUtf8(c.stored)));
    service->clearCalls();
    Button(page.get(), "m_btnScnrCfgOffTimeoutSet")->click();
    const auto sent = Calls("Control", PLXHAL_CC_SET_CURRENT);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].xmlIn.find(c.sent), std::u16string::npos) << plat::toUtf8(sent[0].xmlIn);
  }
}

// The firmware-update preference is written only when the box says otherwise than what
// is stored: a value the page reads as "ask" (anything but 2) stays as it is, absent or not.
TEST_F(DeviceSettingsPage, AFirmwarePreferenceNobodyChangedIsNotRewritten) {
  const std::u16string keyPath = u"Software\\Merrowind\\FWUpdater\\Orbek Feedlark 5180";
  // Gives nullopt when the key or the value is missing, so that "absent" can be compared like any
  // number and does not pass for a stored 0.
  const auto stored = [&]() -> std::optional<DWORD> {
    reg::Key key;
    DWORD value = 0;
    if (reg::Key::open(reg::Hive::CurrentUser, keyPath, reg::KEY_READ, key) != 0 ||
        key.getDword(u"NotAsking", value) != 0)
      return std::nullopt;
    return value;
  };
  // Absent, 1, 5 and 0 read as "ask" and tick the box; 2 is the one value that does not. 5 is the
  // telling case: writing the box back would replace it by the page's own number for "ask".
  for (const std::optional<DWORD> value : {std::optional<DWORD>(), std::optional<DWORD>(1), std::optional<DWORD>(5),
                                           std::optional<DWORD>(0), std::optional<DWORD>(2)}) {
    SCOPED_TRACE(value ? std::to_string(*value) : "absent");
    reg::Key key;
    ASSERT_EQ(reg::Key::create(reg::Hive::CurrentUser, keyPath, reg::KEY_ALL_ACCESS, key), 0u);
    if (value)
      key.setDword(u"NotAsking", *value);
    else
      key.deleteValue(u"NotAsking");
    auto page = MakePage(0);
    // Apply with a box nobody touched. An absent value must not be created, and a present one must
    // keep its exact number.
    page->ApplyChanges();
    EXPECT_EQ(stored(), value);
  }
}

}  // namespace
}  // namespace paneltest
