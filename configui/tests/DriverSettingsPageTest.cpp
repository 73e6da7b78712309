// The Driver settings page: what it shows from "HWProps.ini", the registry and the device
// description, what it writes back and in which order, and what each kind of user may change.
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <fstream>

#include "PanelFixture.h"
#include "ui_DriversConfig.h"

namespace paneltest {
namespace {

// The check boxes with their keys.
struct BoxKey {
  const char* box;
  const char* key;
};
// The rows follow the page's tab order, without the preset combo box, whose key holds text instead
// of 0 or 1. Apply writes the keys in another order, which its own test lists. A box without a row
// here is passed over by the loops below.
constexpr BoxKey kBoxes[] = {
    {"m_chkDriversLock", "DriversSettingsLock"},
    {"m_chkDriversTWAINAutoXfer", "TWAIN_AutoXfer"},
    {"m_chkDriversTWAINAutoClose", "TWAIN_AutoClose"},
    {"m_chkDriversTWAINForceUILess", "TWAIN_ForceUILess"},
    {"m_chkDriversTWAINProfileOverrides", "TWAIN_ProfileOverrides"},
    {"m_chkDriversTWAINFailOpenNotPresent", "TWAIN_FailOpenNotPresent"},
    {"m_chkDriversTWAINEndUserCompression", "TWAIN_EndUserCompression"},
    {"m_chkDriversTWAINRememberCompression", "TWAIN_RememberCompression"},
    {"m_chkDriversTWAINUnsupportedErr", "TWAIN_Seq_Unsupport"},
    {"m_chkDriversDefaultWIAUI", "DEFAULT_WIA_UI"},
    {"m_chkDriversWIA1", "EMULATE_WIA_1_0"},
};

using DriverSettingsPage = PanelTest;

// Row i is stored as (i + pattern) % 2, so pattern 0 loads DriversSettingsLock=0 and
// TWAIN_AutoXfer=1, and pattern 1 the reverse. Each box is thus seen both ticked and unticked.
TEST_F(DriverSettingsPage, EachBoxShowsItsOwnKeyOfTheOptionsFile) {
  // Two complementary patterns, so that two boxes reading each other's key cannot pass.
  for (int pattern = 0; pattern < 2; ++pattern) {
    SCOPED_TRACE(pattern);
    std::string ini = "[TWAIN]\r\n";
    for (std::size_t i = 0; i < std::size(kBoxes); ++i)
      ini += std::string(kBoxes[i].key) + "=" + (((i + pattern) % 2) ? "1" : "0") + "\r\n";
    // The file has to be there before the page is made, because the boxes are checked right after
    // MakePage with nothing else to load them.
    WriteOptions(ini);
    auto page = MakePage(1);
    for (std::size_t i = 0; i < std::size(kBoxes); ++i)
      EXPECT_EQ(Find<QCheckBox>(page.get(), kBoxes[i].box)->isChecked(), ((i + pattern) % 2) == 1) << kBoxes[i].box;
  }
  // Pattern 1 loads the last row, EMULATE_WIA_1_0, as 1. Ticking that box by hand raises a
  // question, and loading it must not.
  EXPECT_TRUE(boxes.shown().empty());
}

TEST_F(DriverSettingsPage, AMissingFileLoadsUntickedBoxesAndTheLastUsedSettings) {
  auto page = MakePage(1);
  for (const BoxKey& b : kBoxes) EXPECT_FALSE(Find<QCheckBox>(page.get(), b.box)->isChecked()) << b.box;
  auto* combo = Find<QComboBox>(page.get(), "m_cbxDriversProfile");
  ASSERT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->itemText(0), "Default settings");
  EXPECT_EQ(combo->itemText(1), "Last used settings");
  // Without a stored profile the page picks the second item, so the combo box cannot be left at
  // its first entry by default.
  EXPECT_EQ(combo->currentIndex(), 1);
}

TEST_F(DriverSettingsPage, ApplyWritesEveryKeyInItsOrderWithTheBoxesAsShown) {
  // The options file needs its folder: without it ApplyChanges returns 0, as
  // ApplyReportsAnOptionsFileThatCannotBeWritten shows.
  InstallFolder();
  auto page = MakePage(1);
  Find<QCheckBox>(page.get(), "m_chkDriversTWAINAutoClose")->click();
  Find<QCheckBox>(page.get(), "m_chkDriversLock")->click();
  ASSERT_EQ(page->ApplyChanges(), 1);
  const std::vector<std::string> order = {
      "EMULATE_WIA_1_0",          "DEFAULT_WIA_UI",         "TWAIN_AutoXfer",           "TWAIN_AutoClose",
      "TWAIN_ForceUILess",        "TWAIN_ProfileOverrides", "TWAIN_EndUserCompression", "TWAIN_RememberCompression",
      "TWAIN_FailOpenNotPresent", "DriversSettingsLock",    "TWAIN_Seq_Unsupport",      "DriversProfile"};
  // Comparing whole vectors checks the order and also that no key is missing, doubled or added.
  EXPECT_EQ(OptionKeys(), order);
  EXPECT_EQ(OptionValue("TWAIN_AutoClose"), "1");
  EXPECT_EQ(OptionValue("DriversSettingsLock"), "1");
  // An untouched, unticked box is written as "0", not left out of the file.
  EXPECT_EQ(OptionValue("TWAIN_AutoXfer"), "0");
  // The combo box was not touched either. Its key gets the stored marker, not the text "Last used
  // settings" that the page shows.
  EXPECT_EQ(OptionValue("DriversProfile"), "@Last@used@");
}

// Nine of the eleven boxes take a turn, and in each turn all eleven keys are checked, so a click
// that reaches a second key fails as surely as one that reaches none.
TEST_F(DriverSettingsPage, ClickingABoxFlipsOnlyItsOwnKey) {
  for (const BoxKey& b : kBoxes) {
    if (std::string(b.box) == "m_chkDriversTWAINFailOpenNotPresent" || std::string(b.box) == "m_chkDriversWIA1")
      continue;  // hidden, or asks first (below)
    SCOPED_TRACE(b.box);
    // Each turn starts from an empty section, so the "1" written for the box before cannot carry
    // over into this one.
    WriteOptions("[TWAIN]\r\n");
    auto page = MakePage(1);
    Find<QCheckBox>(page.get(), b.box)->click();
    ASSERT_EQ(page->ApplyChanges(), 1);
    // Both references point into kBoxes, so the addresses are equal for the clicked row alone.
    // That one must read "1" and the other ten "0".
    for (const BoxKey& other : kBoxes) EXPECT_EQ(OptionValue(other.key), &other == &b ? "1" : "0") << other.key;
  }
}

TEST_F(DriverSettingsPage, TheHiddenFailOpenBoxIsWrittenAsItWasLoaded) {
  WriteOptions("[TWAIN]\r\nTWAIN_FailOpenNotPresent=1\r\n");
  auto page = MakePage(1);
  // isVisible is false for any widget whose window has not been shown, so without this call the
  // next check would pass even for a box that is not hidden.
  page->show();
  EXPECT_FALSE(Find<QCheckBox>(page.get(), "m_chkDriversTWAINFailOpenNotPresent")->isVisible());
  Find<QCheckBox>(page.get(), "m_chkDriversLock")->click();
  page->ApplyChanges();
  // The user cannot reach this box, so the only source of the "1" is the value loaded from the
  // file.
  EXPECT_EQ(OptionValue("TWAIN_FailOpenNotPresent"), "1");
}

TEST_F(DriverSettingsPage, FillingThePageReportsItChangedToTheSheet) {
  WriteOptions("[TWAIN]\r\nTWAIN_AutoClose=1\r\n");
  auto page = MakePage(1);
  // No box is clicked here, so the calls counted come from filling the page. Tests that count a
  // user's changes must reset the counter after MakePage.
  EXPECT_GT(changedCalls, 0);
  EXPECT_EQ(lastChangedValue, 1);
  EXPECT_EQ(page->changedFlag(), 1);
}

TEST_F(DriverSettingsPage, AutoTransferFollowsTheMediaSensorAndCombineWith) {
  struct Case {
    const char* what;
    bool sensor;
    // The result of the query for the device description. The description counts only with S_OK.
    HRESULT supported;
    // No value and an empty one are separate cases with the same outcome: the device is not
    // combined with another.
    std::optional<std::u16string> combineWith;
    bool withService;
    bool visible;
    bool enabled;
  };
  // Hidden and disabled are different outcomes. A description that names no sensor, with nothing
  // combined, hides the box, while a failed query or no service leaves it visible but greyed.
  // ERROR_BUSY is a positive number, which a SUCCEEDED test would take for success, so it has a
  // case of its own.
  const Case cases[] = {
      {"sensor", true, S_OK, std::nullopt, true, true, true},
      {"no sensor, combined", false, S_OK, u"FL5180B", true, true, true},
      {"no sensor, empty CombineWith", false, S_OK, u"", true, false, false},
      {"no sensor, no CombineWith", false, S_OK, std::nullopt, true, false, false},
      {"service fails", true, E_FAIL, std::nullopt, true, true, false},
      {"busy service", true, ERROR_BUSY, std::nullopt, true, true, false},
      {"no service", true, S_OK, std::nullopt, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceKeyValues key;
    key.combineWith = c.combineWith;
    WriteDeviceKey(key);
    // The fake hands out the XML together with a failing result, so in the E_FAIL case the sensor
    // is in the text and the page must still go by the result. A new answer replaces that of the
    // previous case.
    service->answer(PLXHAL_CC_GET_SUPPORTED, c.supported, DeviceDescription(c.sensor));
    auto page = MakePage(1, c.withService);
    page->show();
    auto* box = Find<QCheckBox>(page.get(), "m_chkDriversTWAINAutoXfer");
    EXPECT_EQ(box->isVisible(), c.visible);
    EXPECT_EQ(box->isEnabled(), c.enabled);
  }
}

// Six entries go into the folder and two come out in the list: with the fixed items that makes
// four. Each of the others fails for a reason of its own.
TEST_F(DriverSettingsPage, PresetsOfTheUserFolderAreListedAfterTheTwoFixedItems) {
  const auto folder = PresetFolder();
  const std::string preset =
      "<Scanner><DocumentSources><List><Item Name=\"DocumentSource\"><ImageSources><List>"
      "<Item Name=\"ImageSource\"><Streams><List><Item Name=\"Stream\"/></List></Streams></Item>"
      "</List></ImageSources></Item></List></DocumentSources></Scanner>";
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the page reads the folder.
  std::ofstream(folder / "Office.xml") << preset;
  // Only the last extension is cut off: the item must read "Two.parts", not "Two".
  std::ofstream(folder / "Two.parts.xml") << preset;
  // The content is as valid as that of Office.xml, so only the name can keep this one out.
  std::ofstream(folder / "LastUsedColour.xml") << preset;
  std::ofstream(folder / "NoStream.xml") << "<Scanner><DocumentSources/></Scanner>";
  std::ofstream(folder / "Broken.xml") << "<Scanner>";
  // The link leads to a valid preset, so it is left out for being a link.
  std::filesystem::create_symlink(folder / "Office.xml", folder / "Link.xml");
  WriteOptions("[TWAIN]\r\nDriversProfile=Two.parts\r\n");
  auto page = MakePage(1);
  auto* combo = Find<QComboBox>(page.get(), "m_cbxDriversProfile");
  QStringList items;
  for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
  ASSERT_EQ(items.size(), 4) << items.join(",").toStdString();
  EXPECT_EQ(items.mid(0, 2), (QStringList{"Default settings", "Last used settings"}));
  // The presets are looked up by text, since the order in which a folder lists its files is not
  // fixed.
  EXPECT_TRUE(items.contains("Office"));
  EXPECT_TRUE(items.contains("Two.parts"));
  EXPECT_EQ(combo->currentText(), "Two.parts");
}

TEST_F(DriverSettingsPage, TheProfileChoiceIsShownAndWrittenBack) {
  const auto folder = PresetFolder();
  std::ofstream(folder / "Office.xml")
      << "<Scanner><DocumentSources><List><Item Name=\"DocumentSource\"><ImageSources><List>"
         "<Item Name=\"ImageSource\"><Streams><List><Item Name=\"Stream\"/></List></Streams></Item>"
         "</List></ImageSources></Item></List></DocumentSources></Scanner>";
  struct Case {
    const char* stored;  // nullptr: no key
    const char* shown;
    const char* chosen;  // nullptr: leave it
    const char* written;
  };
  // "_" stands for the default settings and "@Last@used@" for the last used ones; other text is a
  // preset's name. A missing or empty value loads as last used and is written out as the marker.
  // For example, "Gone" is shown as stored, and choosing "Default settings" then writes "_".
  const Case cases[] = {
      {nullptr, "Last used settings", nullptr, "@Last@used@"},
      {"", "Last used settings", nullptr, "@Last@used@"},
      {"_", "Default settings", nullptr, "_"},
      {"Office", "Office", nullptr, "Office"},
      {"Gone", "Gone", nullptr, "Gone"},
      {"Gone", "Gone", "Default settings", "_"},
      {"@Last@used@", "Last used settings", "Default settings", "_"},
      {"_", "Default settings", "Office", "Office"},
      {"Office", "Office", "Last used settings", "@Last@used@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored ? c.stored : "(none)") + " -> " + (c.chosen ? c.chosen : "(kept)"));
    // A null pointer leaves the key out, while an empty string writes "DriversProfile=" with
    // nothing after it.
    WriteOptions(c.stored ? std::string("[TWAIN]\r\nDriversProfile=") + c.stored + "\r\n" : "[TWAIN]\r\n");
    auto page = MakePage(1);
    auto* combo = Find<QComboBox>(page.get(), "m_cbxDriversProfile");
    EXPECT_EQ(combo->currentText().toStdString(), c.shown);
    if (c.chosen) combo->setCurrentText(QString::fromLatin1(c.chosen));
    page->ApplyChanges();
    EXPECT_EQ(OptionValue("DriversProfile"), c.written);
  }
}

// A profile naming a preset that has left the folder is shown as stored and said to be
// missing; pressing OK without choosing another keeps it.
TEST_F(DriverSettingsPage, AProfileNamingAMissingPresetIsShownAndKeptAsStored) {
  PresetFolder();
  WriteOptions("[TWAIN]\r\nDriversProfile=Gone\r\n");
  auto page = MakePage(1);
  auto* combo = Find<QComboBox>(page.get(), "m_cbxDriversProfile");
  EXPECT_EQ(combo->currentText(), "Gone");
  // The note is the tooltip of the item itself, so it is read from the item's data and not from
  // the combo box.
  EXPECT_EQ(combo->itemData(combo->currentIndex(), Qt::ToolTipRole).toString(),
            "This preset is no longer in the preset folder.");
  page->ApplyChanges();
  EXPECT_EQ(OptionValue("DriversProfile"), "Gone");
}

TEST_F(DriverSettingsPage, EmulateWiaAsksBeforeItChangesAndNoPutsTheBoxBack) {
  WriteOptions("[TWAIN]\r\nTWAIN_AutoClose=0\r\n");
  auto page = MakePage(1);
  // Loading the page has already reported changes, so the count starts again here.
  changedCalls = 0;
  auto* wia1 = Find<QCheckBox>(page.get(), "m_chkDriversWIA1");

  // Ticked and unticked again before the question comes: there is nothing to ask.
  wia1->click();
  wia1->click();
  bool later = false;
  // The question comes from the event loop, not from within the click. This timer is queued after
  // both clicks, so once it has fired, a question they had queued would have had its turn.
  QTimer::singleShot(0, [&] { later = true; });
  HandleEventsUntil([&] { return later; });
  EXPECT_TRUE(boxes.shown().empty());

  // The answer is scripted before the click, so that it is ready when the box opens.
  boxes.script({QMessageBox::No});
  wia1->click();
  WaitForBoxes(1);  // the question comes once the box has changed
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].icon, QMessageBox::Information);
  EXPECT_EQ(boxes.shown()[0].title, "Attention!");
  EXPECT_EQ(boxes.shown()[0].text, "This will change WIA driver behaviour. Do you want to continue?");
  EXPECT_EQ(boxes.shown()[0].buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(boxes.shown()[0].defaultButton, QMessageBox::No);
  EXPECT_FALSE(wia1->isChecked());
  // After No the page is as it was, so the sheet must not hear of a change.
  EXPECT_EQ(changedCalls, 0);

  boxes.clear();
  boxes.script({QMessageBox::Yes});
  wia1->click();
  WaitForBoxes(1);
  EXPECT_EQ(boxes.shown().size(), 1u);
  EXPECT_TRUE(wia1->isChecked());
  EXPECT_EQ(changedCalls, 1);

  // Every Apply that writes a value other than the loaded one asks for a power cycle.
  for (int apply = 0; apply < 2; ++apply) {
    // The comparison is with the value loaded when the page was made, here 0, and the first Apply
    // does not move it. The second Apply writes 1 again and must ask again.
    boxes.clear();
    boxes.script({QMessageBox::Ok});
    EXPECT_EQ(page->ApplyChanges(), 1);
    ASSERT_EQ(boxes.shown().size(), 1u);
    EXPECT_EQ(boxes.shown()[0].title, "Attention!");
    EXPECT_EQ(boxes.shown()[0].text, "Power cycle the scanner and click OK.");
    EXPECT_EQ(boxes.shown()[0].buttons, QMessageBox::Ok);
  }
  EXPECT_EQ(OptionValue("EMULATE_WIA_1_0"), "1");
}

// A stored value other than 0 and 1 counts as set: the page shows it ticked without
// asking whether to change it.
TEST_F(DriverSettingsPage, AnyNonZeroEmulateValueLoadsTickedWithoutAQuestion) {
  WriteOptions("[TWAIN]\r\nEMULATE_WIA_1_0=2\r\n");
  auto page = MakePage(1);
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_TRUE(Find<QCheckBox>(page.get(), "m_chkDriversWIA1")->isChecked());
  // The loaded 2 counts as ticked and the box is still ticked, so nothing has changed and no power
  // cycle is asked for, although the file now gets 1 in place of 2.
  page->ApplyChanges();
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_EQ(OptionValue("EMULATE_WIA_1_0"), "1");
}

TEST_F(DriverSettingsPage, BeforeVistaTheEmulateBoxIsHiddenAndWrittenZero) {
  // Version 5.1 lies below 6.0, the number of Vista. It is set before the page is made.
  SetWindowsVersion(5, 1);
  WriteOptions("[TWAIN]\r\nEMULATE_WIA_1_0=1\r\n");
  auto page = MakePage(1);
  page->show();
  auto* wia1 = Find<QCheckBox>(page.get(), "m_chkDriversWIA1");
  EXPECT_FALSE(wia1->isVisible());
  EXPECT_TRUE(wia1->isChecked());
  Find<QCheckBox>(page.get(), "m_chkDriversLock")->click();
  page->ApplyChanges();
  // The hidden box is still ticked, so the 0 does not come from its state. The value goes from 1
  // to 0, yet no power cycle is asked for.
  EXPECT_EQ(OptionValue("EMULATE_WIA_1_0"), "0");
  EXPECT_TRUE(boxes.shown().empty());
}

// Apply tells its caller when the options file could not be written.
TEST_F(DriverSettingsPage, ApplyReportsAnOptionsFileThatCannotBeWritten) {
  auto page = MakePage(1);
  // With false the call gives the path without creating the folder, which leaves Apply nowhere to
  // write.
  ASSERT_FALSE(std::filesystem::exists(InstallFolder(false)));
  Find<QCheckBox>(page.get(), "m_chkDriversLock")->click();
  EXPECT_EQ(page->ApplyChanges(), 0);
  EXPECT_FALSE(std::filesystem::exists(OptionsFile()));
}

TEST_F(DriverSettingsPage, TheDeviceSettingsPageWritesNoDriverOptions) {
  // The folder exists, so a missing options file at the end means that nothing was written, not
  // that writing failed.
  InstallFolder();
  auto page = MakePage(0);
  EXPECT_EQ(page->findChild<QCheckBox*>("m_chkDriversLock"), nullptr);
  // Having nothing to save counts as success, so the result is 1.
  EXPECT_EQ(page->SaveDriverSettings(), 1);
  EXPECT_FALSE(std::filesystem::exists(OptionsFile()));
}

TEST_F(DriverSettingsPage, TheFormHasItsNamesTextsAndTabOrder) {
  auto page = MakePage(1);
  EXPECT_EQ(page->objectName(), "DriversConfig");
  EXPECT_EQ(page->windowTitle(), "Form");
  const std::pair<const char*, const char*> texts[] = {{"m_lblGeneralSettings", "General"},
                                                       {"m_lblDriversProfile", "Default preset:"},
                                                       {"m_lblTWAINSettings", "TWAIN driver"},
                                                       {"m_lblWIASettings", "WIA driver"}};
  for (const auto& [name, text] : texts) EXPECT_EQ(Find<QLabel>(page.get(), name)->text(), text);
  const char* order[] = {"m_chkDriversLock",
                         "m_cbxDriversProfile",
                         "m_chkDriversTWAINAutoXfer",
                         "m_chkDriversTWAINAutoClose",
                         "m_chkDriversTWAINForceUILess",
                         "m_chkDriversTWAINProfileOverrides",
                         "m_chkDriversTWAINFailOpenNotPresent",
                         "m_chkDriversTWAINEndUserCompression",
                         "m_chkDriversTWAINRememberCompression",
                         "m_chkDriversTWAINUnsupportedErr",
                         "m_chkDriversDefaultWIAUI",
                         "m_chkDriversWIA1"};
  // The next widget that takes focus by the tab key.
  const auto nextTabStop = [](QWidget* w) {
    // The focus chain is a ring of all the window's widgets, labels included, so those that do not
    // take the tab key are stepped over. Hidden widgets stay in the chain, which is why the
    // fail-open box has its place in the list.
    do w = w->nextInFocusChain();
    while (!(w->focusPolicy() & Qt::TabFocus));
    return w;
  };
  // Twelve names give eleven neighbouring pairs; the step from the last back to the first is not
  // checked.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i)
    EXPECT_EQ(nextTabStop(Find<QWidget>(page.get(), order[i])), Find<QWidget>(page.get(), order[i + 1])) << order[i];
  EXPECT_GE(Find<QComboBox>(page.get(), "m_cbxDriversProfile")->minimumWidth(), 200);
}

}  // namespace
}  // namespace paneltest
