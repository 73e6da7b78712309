// Settings of the device description bound to widgets and written back, the queue of
// pending changes with its single-shot timer, and the panel widget's signals.
#include <QtTest/QSignalSpy>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QSlider>
#include <QtWidgets/QSpinBox>

#include "PanelFixture.h"
#include "common/MSXML6StoreSTL.h"
#include "configui/NHPanel.h"
#include "platform/os/base/Text.h"

namespace paneltest {
namespace {

// Binds settings from a small scanner description to Qt widgets, then writes changes back through
// the fake service and checks the calls and the XML it received. The same description goes to two
// places: the store that the binding calls read, and the service from which the module fetches
// afresh for every write. A write fetches the description, edits it and sends it back whole. A
// delay of -1 does this at once, while zero or more queues the change until a timer expires, which
// needs a running event loop.
const SettingTips kTips{"usable", "unsupported", "fixed", "missing"};

// Each element stands for one case: Brightness can move, Fixed has equal limits, NoRange lacks its
// range, Mode has three values, Single has only one, Dropout is an on/off pair, and Page has
// repeated children.
const char16_t kDescription[] =
    u"<Scanner><Brightness><Range><Value Minimum=\"-100\" Maximum=\"100\" Step=\"5\">25</Value></Range></Brightness>"
    u"<Fixed><Range><Value Minimum=\"3\" Maximum=\"3\">3</Value></Range></Fixed><NoRange/>"
    u"<Mode><Enum><Value IsCurrent=\"false\">BW</Value><Value IsCurrent=\"true\">Gray</Value>"
    u"<Value IsCurrent=\"false\">Color</Value></Enum></Mode>"
    u"<Single><Enum><Value IsCurrent=\"true\">Only</Value></Enum></Single>"
    u"<Dropout><Enum><Value IsCurrent=\"false\">Off</Value><Value IsCurrent=\"true\">On</Value></Enum></Dropout>"
    u"<Page><Side>1</Side><Side>2</Side></Page></Scanner>";

class SettingBindings : public PanelTest {
 protected:
  SettingBindings() {
    store.ParseXML(kDescription);
    store.SeekRootNode();
    // Replaces the answer set by the base fixture, whose constructor has already run.
    service->answer(PLXHAL_CC_GET_SUPPORTED, S_OK, kDescription);
  }
  MSXML6StoreSTL store;
  NHScannerQTModule module;
};

TEST_F(SettingBindings, TruthTextsAndNumbers) {
  for (const char* yes : {"on", "Yes", "TRUE", " true "})
    EXPECT_TRUE(CNHScannerQTModuleBase::ParseSettingBool(yes)) << yes;
  // "1" does not count as true, and "truth" shows that the whole word must match, not just its
  // beginning.
  for (const char* no : {"off", "1", "", "truth"}) EXPECT_FALSE(CNHScannerQTModuleBase::ParseSettingBool(no)) << no;
  EXPECT_EQ(CNHScannerQTModuleBase::ParseDoubleC("2.5"), 2.5);
  // The decimal sign is a point whatever the system's language. Text that does not parse as a
  // whole gives the fallback, here -1, and not the 2 before the comma.
  EXPECT_EQ(CNHScannerQTModuleBase::ParseDoubleC("2,5", -1), -1);
  EXPECT_EQ(CNHScannerQTModuleBase::CountChildNodes(store, u"/Scanner/Mode/Enum"), 3);
  EXPECT_EQ(CNHScannerQTModuleBase::CountChildNodes(store, u"/Scanner/Page", u"Side"), 2);
  EXPECT_EQ(CNHScannerQTModuleBase::CountChildNodes(store, u"/Scanner/Nothing"), 0);
}

TEST_F(SettingBindings, ARangeIsShownWhereItCanChange) {
  struct Case {
    const char16_t* xpath;
    bool enabled;
    const char* tip;
  };
  // The tip tells which case was met: a movable range, equal limits, a setting without a range, or
  // no such setting at all.
  for (const Case& c : {Case{u"/Scanner/Brightness", true, "usable"}, Case{u"/Scanner/Fixed", false, "fixed"},
                        Case{u"/Scanner/NoRange", false, "unsupported"}, Case{u"/Scanner/Gone", false, "missing"}}) {
    SCOPED_TRACE(plat::toUtf8(c.xpath));
    QSpinBox spin;
    QSlider slider;
    QLabel label;
    // The label follows the enabled state of the widget it is bound with.
    module.BindRangeSetting(store, c.xpath, &spin, {&label}, kTips);
    module.BindRangeSetting(store, c.xpath, &slider, {}, kTips);
    EXPECT_EQ(spin.isEnabled(), c.enabled);
    EXPECT_EQ(label.isEnabled(), c.enabled);
    EXPECT_EQ(spin.toolTip(), c.tip);
    EXPECT_EQ(slider.toolTip(), c.tip);
    if (c.enabled) {
      EXPECT_EQ(spin.minimum(), -100);
      EXPECT_EQ(spin.maximum(), 100);
      EXPECT_EQ(spin.singleStep(), 5);
      EXPECT_EQ(spin.value(), 25);
      EXPECT_EQ(slider.value(), 25);
    }
  }
}

TEST_F(SettingBindings, AnEnumerationShowsItsCurrentValue) {
  const QMap<QString, int> modes{{"BW", 0}, {"Gray", 1}, {"Color", 2}};
  QComboBox combo;
  combo.addItems({"BW", "Gray", "Color"});
  EXPECT_TRUE(module.BindEnumSetting(store, u"/Scanner/Mode", &combo, modes, {}, kTips));
  // "Gray" is marked current and the map gives it index 1.
  EXPECT_EQ(combo.currentIndex(), 1);
  EXPECT_TRUE(combo.isEnabled());
  // With a single value there is nothing to choose, so the box is disabled. Its three items stay,
  // as the last check of this test relies on.
  module.BindEnumSetting(store, u"/Scanner/Single", &combo, {{"Only", 0}}, {}, kTips);
  EXPECT_FALSE(combo.isEnabled());
  EXPECT_EQ(combo.toolTip(), "fixed");
  QCheckBox box;
  EXPECT_TRUE(module.BindEnumCheckSetting(store, u"/Scanner/Dropout", &box, kTips));
  EXPECT_TRUE(box.isChecked());
  CNHScannerQTModuleBase::FillComboToolTips(&combo);
  EXPECT_EQ(combo.itemData(2, Qt::ToolTipRole).toString(), "Color");
}

TEST_F(SettingBindings, WritingBackSendsTheWholeDescriptionOnce) {
  module.setModule_Instance(service.get());
  QSignalSpy changed(&module, SIGNAL(moduleSettingsHaveChanged(QObject*)));
  // Clears whatever the service was asked so far, so that the call lists below hold only what the
  // writes cause.
  service->clearCalls();
  EXPECT_TRUE(module.ApplyRangeSetting(u"/Scanner/Brightness", 250, -1, true));
  EXPECT_TRUE(module.ApplyEnumSetting(u"/Scanner/Mode", "Color", false));
  EXPECT_FALSE(module.ApplyEnumSetting(u"/Scanner/Mode", "Sepia", true));
  // The first two writes each fetch and send. The third ends after its fetch, because "Sepia" is
  // not among the values of Mode.
  EXPECT_EQ(service->controlCodes(),
            (std::vector<LONG>{PLXHAL_CC_GET_SUPPORTED, PLXHAL_CC_SET_CURRENT, PLXHAL_CC_GET_SUPPORTED,
                               PLXHAL_CC_SET_CURRENT, PLXHAL_CC_GET_SUPPORTED}));
  const auto& calls = service->calls();
  EXPECT_NE(calls[1].xmlIn.find(u"Step=\"5\">100</Value>"), std::u16string::npos);  // clamped to the maximum
  EXPECT_NE(calls[3].xmlIn.find(u"<Value IsCurrent=\"true\">Color</Value>"), std::u16string::npos);
  // Choosing a value must also clear the old mark, or two values would be current.
  EXPECT_NE(calls[3].xmlIn.find(u"<Value IsCurrent=\"false\">Gray</Value>"), std::u16string::npos);
  // The last argument asks for the signal: the first write passes true, the second false, and the
  // third sends nothing.
  EXPECT_EQ(changed.count(), 1);
}

TEST_F(SettingBindings, QueuedChangesGoTogetherWhenTheTimerExpires) {
  module.setModule_Instance(service.get());
  QSignalSpy changed(&module, SIGNAL(moduleSettingsHaveChanged(QObject*)));
  service->clearCalls();
  module.ApplyRangeSetting(u"/Scanner/Brightness", 40, 10, true);
  module.ApplyRangeSetting(u"/Scanner/Nowhere", 1, 10, true);  // selects nothing: dropped
  // Nothing goes out yet, because the timer can only fire once events are handled, in the wait
  // below.
  EXPECT_TRUE(service->calls().empty());
  ASSERT_TRUE(changed.wait(5000));
  // Two changes were queued, but one fetch and one send serve the whole queue.
  EXPECT_EQ(service->controlCodes(), (std::vector<LONG>{PLXHAL_CC_GET_SUPPORTED, PLXHAL_CC_SET_CURRENT}));
  EXPECT_NE(service->calls()[1].xmlIn.find(u">40</Value>"), std::u16string::npos);

  // An empty queue at expiry fetches the description and sends nothing.
  service->clearCalls();
  module.RestartSettingsTimer(1);
  QSignalSpy none(&module, SIGNAL(moduleSettingsHaveChanged(QObject*)));
  EXPECT_FALSE(none.wait(200));
  EXPECT_EQ(service->controlCodes(), std::vector<LONG>{PLXHAL_CC_GET_SUPPORTED});

  // A failed fetch keeps the queue for the next expiry.
  service->answer(PLXHAL_CC_GET_SUPPORTED, E_FAIL);
  module.ApplyRangeSetting(u"/Scanner/Brightness", 60, 1, true);
  // The timer fires within this wait and its fetch fails, so no signal may come.
  EXPECT_FALSE(none.wait(200));
  service->answer(PLXHAL_CC_GET_SUPPORTED, S_OK, kDescription);
  // No change is queued again here, so the 60 sent next can only come from the kept queue.
  module.RestartSettingsTimer(1);
  ASSERT_TRUE(none.wait(5000));
  EXPECT_NE(service->calls().back().xmlIn.find(u">60</Value>"), std::u16string::npos);
}

// Writing back calls the service twice, and each call handles window messages: the module
// may be deleted before a call returns. Then nothing of it is used: nothing more is sent
// and no change is signalled.
TEST_F(SettingBindings, AModuleDeletedWhileItWritesBackUsesNothingOfItself) {
  struct Case {
    const char* what;
    bool queued;
    LONG deletedDuring;
  };
  const Case cases[] = {
      {"written at once, deleted while fetching", false, PLXHAL_CC_GET_SUPPORTED},
      {"written at once, deleted while sending", false, PLXHAL_CC_SET_CURRENT},
      {"queued, deleted while fetching", true, PLXHAL_CC_GET_SUPPORTED},
      {"queued, deleted while sending", true, PLXHAL_CC_SET_CURRENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto doomed = std::make_unique<NHScannerQTModule>();
    doomed->setModule_Instance(service.get());
    // Lives outside the module, so it can still be read after the module is gone.
    int signalled = 0;
    QObject listener;
    QObject::connect(doomed.get(), &NHScannerQTModule::moduleSettingsHaveChanged, &listener, [&] { ++signalled; });
    service->clearCalls();
    // Runs inside a call that the module itself has made, so the module is destroyed while its own
    // method is still on the stack.
    const auto deleteModule = [&] { doomed.reset(); };
    if (c.deletedDuring == PLXHAL_CC_GET_SUPPORTED)
      service->duringNextCall = deleteModule;
    else
      service->duringNextCall = [&] { service->duringNextCall = deleteModule; };
    if (c.queued) {
      // Even a delay of 0 goes through the queue, so events must be handled before anything is
      // written.
      doomed->ApplyRangeSetting(u"/Scanner/Brightness", 40, 0, true);
      EXPECT_TRUE(HandleEventsUntil([&] { return !doomed; })) << "the queued change was never written";
    } else {
      doomed->ApplyRangeSetting(u"/Scanner/Brightness", 40, -1, true);
    }
    // The hook refers to variables of this round and must not outlive it.
    service->duringNextCall = nullptr;
    EXPECT_EQ(doomed, nullptr);
    // Deletion during the fetch leaves one call on record, and deletion during the send leaves
    // two, as that call had already begun.
    std::vector<LONG> sent{PLXHAL_CC_GET_SUPPORTED};
    if (c.deletedDuring == PLXHAL_CC_SET_CURRENT) sent.push_back(PLXHAL_CC_SET_CURRENT);
    EXPECT_EQ(service->controlCodes(), sent);
    EXPECT_EQ(signalled, 0);
  }
}

TEST_F(SettingBindings, ThePanelTellsWhenItIsShownHiddenAndResized) {
  NHPanel panel;
  std::vector<std::string> order;
  QObject::connect(&panel, &NHPanel::shown, [&] { order.push_back("shown"); });
  QObject::connect(&panel, &NHPanel::hidden, [&] { order.push_back("hidden"); });
  QObject::connect(&panel, &NHPanel::resized, [&] { order.push_back("resized"); });
  QObject::connect(&panel, &NHPanel::viewChanged,
                   [&](bool shown) { order.push_back(shown ? "view true" : "view false"); });
  panel.show();
  panel.hide();
  // On a first show Qt delivers the pending resize before the show event, so "resized" leads.
  // viewChanged follows the specific signal each time, with true for shown and false for hidden.
  EXPECT_EQ(order, (std::vector<std::string>{"resized", "shown", "view true", "hidden", "view false"}));
}

}  // namespace
}  // namespace paneltest
