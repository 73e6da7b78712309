// The property-sheet face: the five exports' connector with a scripted service class and
// native windows standing for the sheet, its tab control, a page and the buttons.
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QPushButton>

#include "PanelFixture.h"
#include "QtMessageCapture.h"
#include "configui/QTPropSheetConnector.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/qtbridge/QtWinMigrate.h"

namespace paneltest {
namespace {

namespace u32 = plat::user32;

class SheetConnector : public PanelTest {
 protected:
  SheetConnector() {
    serviceClass->script = [this](FakePanelService& made) {
      made.answer(PLXHAL_CC_CONNECT, connectAnswer);
      made.answer(PLXHAL_CC_GET_SUPPORTED, S_OK, DeviceDescription(true));
    };
    u32::setDialogFrameMetrics(3, 3);
  }
  ~SheetConnector() override {
    for (int guard = 0; connector().LivePages() && guard < 16; ++guard) {
      connector().DestroyHWPropPage(0);
      connector().DestroyHWPropPage(1);
    }
    DestroySheet();
    serviceClass->revoke();
  }
  static QTPropSheetConnector& connector() { return QTPropSheetConnector::Instance(); }

  // The sheet at (100, 100) 500 x 400, its tab control at (10, 10) in it, the page inside
  // the tab at (4, 24) of the tab's corner, and the four buttons along the bottom.
  // A sheet that does not answer with its tab control when told so.
  void MakeSheet(LONG tabWidth, LONG tabHeight, bool answersTab = true) {
    sheet = u32::createWindow(
        nullptr, {100, 100, 600, 500}, 0, "#32770", nullptr,
        [this, answersTab](u32::HWND, UINT message, u32::WPARAM, u32::LPARAM) -> u32::LRESULT {
          return message == u32::PSM_GETTABCONTROL && answersTab ? reinterpret_cast<u32::LRESULT>(tab) : 0;
        });
    tab = u32::createWindow(sheet, {10, 10, 10 + tabWidth, 10 + tabHeight}, 0x3020, "SysTabControl32");
    page = u32::createWindow(sheet, {14, 34, 14 + tabWidth - 8, 34 + tabHeight - 28}, 0, "PropPage");
    int x = 200;
    for (int id : {1, 2, 0x3021, 9}) {
      buttons.push_back(u32::createWindow(sheet, {x, 360, x + 60, 380}, id, "Button"));
      x += 70;
    }
  }
  void DestroySheet() {
    if (sheet) u32::destroyWindow(sheet);
    sheet = nullptr;
  }
  int Create(int index, const char16_t* classId = kFakeServiceClass) {
    return connector().CreateHWPropPage(index, nullptr, page, this, classId, kHalClsid, &PanelTest::Changed);
  }
  u32::RECT Rect(u32::HWND w) {
    u32::RECT r;
    u32::getWindowRect(w, &r);
    return r;
  }

  plat::com::ApartmentScope apartment{plat::com::COINIT_APARTMENTTHREADED};
  plat::com::ComPtr<FakePanelServiceClass> serviceClass = FakePanelServiceClass::registered();
  HRESULT connectAnswer = S_OK;
  u32::HWND sheet = nullptr, tab = nullptr, page = nullptr;
  std::vector<u32::HWND> buttons;
};

TEST_F(SheetConnector, PageCountAndNames) {
  EXPECT_EQ(connector().GetHWPPCount(), 2);
  const char16_t* names[] = {u"Device settings", u"Driver settings", u"Application settings"};
  for (int i = 0; i < 3; ++i) {
    BSTR name = nullptr;
    ASSERT_EQ(connector().GetHWPPName(i, &name), 1);
    EXPECT_EQ(plat::bstrView(name), names[i]);
    plat::bstrFree(name);
  }
  BSTR untouched = reinterpret_cast<BSTR>(0x1);
  EXPECT_EQ(connector().GetHWPPName(3, &untouched), 0);
  EXPECT_EQ(untouched, reinterpret_cast<BSTR>(0x1));
}

TEST_F(SheetConnector, APageIsConnectedBuiltAndTheSheetGrowsAroundIt) {
  MakeSheet(100, 100);  // far smaller than the page
  const u32::RECT sheetBefore = Rect(sheet), tabBefore = Rect(tab), pageBefore = Rect(page);
  std::vector<u32::RECT> buttonsBefore;
  for (u32::HWND b : buttons) buttonsBefore.push_back(Rect(b));
  ASSERT_EQ(Create(1), 1);
  ASSERT_EQ(serviceClass->made, 1);
  const auto& calls = serviceClass->last->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].code, PLXHAL_CC_CONNECT);
  EXPECT_EQ(calls[0].xmlIn, u"<HAL_CLSID>\r\n\t" + std::u16string(kHalClsid) + u"\r\n</HAL_CLSID>");
  EXPECT_TRUE(connector().HoldsService());

  // The page holds the widget with 6 on each side; the tab holds the page at its offset
  // and a dialog frame; the sheet and its buttons move by what the tab grew.
  const u32::RECT pageAfter = Rect(page);
  const LONG widgetWidth = pageAfter.right - pageAfter.left - 12;
  const LONG widgetHeight = pageAfter.bottom - pageAfter.top - 12;
  EXPECT_GT(widgetWidth, 150);
  EXPECT_EQ(pageAfter.left, pageBefore.left);
  const u32::RECT tabAfter = Rect(tab);
  EXPECT_EQ(tabAfter.right - tabAfter.left, 3 + widgetWidth + 12 + (pageBefore.left - tabBefore.left));
  EXPECT_EQ(tabAfter.bottom - tabAfter.top, 3 + widgetHeight + 12 + (pageBefore.top - tabBefore.top));
  const LONG dx = tabAfter.right - tabBefore.right, dy = tabAfter.bottom - tabBefore.bottom;
  const u32::RECT sheetAfter = Rect(sheet);
  EXPECT_EQ(sheetAfter.right - sheetAfter.left, sheetBefore.right - sheetBefore.left + dx);
  EXPECT_EQ(sheetAfter.bottom - sheetAfter.top, sheetBefore.bottom - sheetBefore.top + dy);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    EXPECT_EQ(Rect(buttons[i]).left, buttonsBefore[i].left + dx) << i;
    EXPECT_EQ(Rect(buttons[i]).top, buttonsBefore[i].top + dy) << i;
  }
  EXPECT_EQ(u32::lockedWindow(), nullptr);
}

// A window the fitting cannot find leaves the sheet and its buttons as they were; the page
// still holds the widget.
TEST_F(SheetConnector, ASheetWhoseTabControlCannotBeFoundIsNotResized) {
  MakeSheet(100, 100, false);
  const u32::RECT sheetBefore = Rect(sheet), tabBefore = Rect(tab);
  std::vector<u32::RECT> buttonsBefore;
  for (u32::HWND b : buttons) buttonsBefore.push_back(Rect(b));
  u32::clearWindowCallLog();
  ASSERT_EQ(Create(0), 1);
  EXPECT_EQ(Rect(sheet), sheetBefore);
  EXPECT_EQ(Rect(tab), tabBefore);
  for (std::size_t i = 0; i < buttons.size(); ++i) EXPECT_EQ(Rect(buttons[i]), buttonsBefore[i]) << i;
  // Nothing is sized or moved from a rectangle that was never read.
  for (const std::string& call : u32::windowCallLog()) {
    EXPECT_EQ(call.rfind("SetWindowPos(#32770", 0), std::string::npos) << call;
    EXPECT_EQ(call.rfind("SetWindowPos(null", 0), std::string::npos) << call;
    EXPECT_EQ(call.rfind("SetWindowPos(Button", 0), std::string::npos) << call;
  }
  const u32::RECT pageAfter = Rect(page);
  EXPECT_GT(pageAfter.right - pageAfter.left - 12, 150);
  EXPECT_EQ(u32::lockedWindow(), nullptr);
}

// Opening the sheet's two pages and the plug-in's module leaves Qt nothing to say: each
// form's widgets are connected to the slots that exist for them, and no slot is looked for
// among widgets of the other page.
TEST_F(SheetConnector, OpeningThePagesAndThePlugInPrintsNoQtMessage) {
  MakeSheet(2000, 2000);
  InstallFolder();
  QtMessageCapture qt;
  ASSERT_EQ(Create(0), 1);
  ASSERT_EQ(Create(1), 1);
  { NHScannerQTModule plugin; }
  connector().DestroyHWPropPage(1);
  connector().DestroyHWPropPage(0);
  EXPECT_TRUE(qt.messages().empty()) << testing::PrintToString(qt.messages());
}

TEST_F(SheetConnector, ASheetLargeEnoughKeepsItsSizeAndButtons) {
  MakeSheet(2000, 2000);
  const u32::RECT sheetBefore = Rect(sheet), tabBefore = Rect(tab), okBefore = Rect(buttons[0]);
  ASSERT_EQ(Create(0), 1);
  EXPECT_EQ(Rect(sheet), sheetBefore);
  EXPECT_EQ(Rect(tab), tabBefore);
  EXPECT_EQ(Rect(buttons[0]), okBefore);
}

TEST_F(SheetConnector, ARefusedConnectRefusesThePageAndTheNextTriesAgain) {
  MakeSheet(2000, 2000);
  connectAnswer = ERROR_BUSY;
  EXPECT_EQ(Create(0), 0);
  EXPECT_FALSE(connector().HoldsService());
  EXPECT_EQ(connector().LivePages(), 0u);
  connectAnswer = S_OK;
  EXPECT_EQ(Create(0), 1);
  EXPECT_EQ(serviceClass->made, 2);
  EXPECT_EQ(Create(2), 0);  // no such page: nothing made
  EXPECT_EQ(serviceClass->made, 2);
  EXPECT_EQ(connector().LivePages(), 1u);
}

TEST_F(SheetConnector, AClassThatCannotBeMadeGivesAPageWithoutService) {
  MakeSheet(2000, 2000);
  ASSERT_EQ(Create(0, u"not a class"), 1);
  EXPECT_FALSE(connector().HoldsService());
  EXPECT_EQ(serviceClass->made, 0);
}

TEST_F(SheetConnector, ApplyAndDestroyFollowThePageIndex) {
  MakeSheet(2000, 2000);
  InstallFolder();
  ASSERT_EQ(Create(1), 1);
  ASSERT_EQ(Create(1), 1);
  ASSERT_EQ(Create(0), 1);
  EXPECT_EQ(connector().ApplyChanges(1), 1);
  EXPECT_EQ(OptionValue("DriversProfile"), "@Last@used@");
  EXPECT_EQ(connector().ApplyChanges(0), 1);

  auto service = serviceClass->last;
  connector().DestroyHWPropPage(5);  // no such page: everything stays
  EXPECT_EQ(connector().LivePages(), 3u);
  connector().DestroyHWPropPage(1);
  connector().DestroyHWPropPage(0);
  EXPECT_EQ(connector().LivePages(), 1u);
  service->clearCalls();
  connector().DestroyHWPropPage(1);
  EXPECT_EQ(connector().LivePages(), 0u);
  EXPECT_FALSE(connector().HoldsService());
  std::vector<std::string> last;
  for (const PanelCall& c : service->calls())
    last.push_back(c.method + (c.method == "Control" ? " " + std::to_string(c.code) : ""));
  EXPECT_EQ(last, (std::vector<std::string>{"UnlockScanner", "Control 15"}));
  EXPECT_NE(QApplication::instance(), nullptr);  // the test's own application stays
}

// Apply tells the sheet when a page could not store what it changed.
TEST_F(SheetConnector, ApplyReportsAPageThatCouldNotStore) {
  MakeSheet(2000, 2000);
  ASSERT_EQ(Create(1), 1);
  ASSERT_FALSE(std::filesystem::exists(InstallFolder(false)));
  EXPECT_EQ(connector().ApplyChanges(1), 0);
}

// The page's calls to the service and its message boxes handle window messages, and the
// sheet may be closed then: the page is deleted under its own action. The action gives back
// the lock it took, sends nothing more and touches nothing of the deleted page.
TEST_F(SheetConnector, ClosingTheSheetWhileThePageWaitsLeavesTheScannerUnlocked) {
  enum class Close { InCall, InBox };
  struct Case {
    const char* what;
    const char* button;
    std::size_t waitingCall;  // the page's call (from 0) during which the sheet closes
    Close when;
    LONG failingCode;  // a control code answered E_FAIL, 0 for none
  };
  const Case cases[] = {
      {"lamp waiting for the lock", "m_btnScnrCfgWake", 0, Close::InCall, 0},
      {"lamp waiting for its control", "m_btnScnrCfgWake", 1, Close::InCall, 0},
      {"lamp waiting for the unlock", "m_btnScnrCfgSleep", 2, Close::InCall, 0},
      {"lamp's failure box", "m_btnScnrCfgWake", 0, Close::InBox, PLXHAL_CC_CONTROL},
      {"counter reset waiting for the refresh", "m_btnScnrCfgPadCtReset", 3, Close::InCall, 0},
      {"counter reset's refresh, second call", "m_btnScnrCfgRollerCtReset", 4, Close::InCall, 0},
      {"Set waiting for the current settings", "m_btnScnrCfgTimeoutSet", 0, Close::InCall, 0},
      {"Set waiting for the new settings to be taken", "m_btnScnrCfgTimeoutSet", 1, Close::InCall, 0},
      {"Set's failure box", "m_btnScnrCfgTimeoutSet", 0, Close::InBox, PLXHAL_CC_SET_CURRENT},
      {"Reset waiting for the current settings", "m_btnScnrCfgTimeoutReset", 0, Close::InCall, 0},
      {"Reset's Set waiting", "m_btnScnrCfgTimeoutReset", 2, Close::InCall, 0},
  };
  MakeSheet(2000, 2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Create(0), 1);
    const plat::com::ComPtr<FakePanelService> service = serviceClass->last;
    service->answer(PLXHAL_CC_GET_CURRENT, S_OK, DeviceDescription(true));
    if (c.failingCode) service->answer(c.failingCode, E_FAIL);
    service->clearCalls();
    std::size_t closedAt = 0;
    const auto closeSheet = [&] {
      WhileWaiting([&] {
        closedAt = service->calls().size();
        connector().DestroyHWPropPage(0);
      });
    };
    // Arms the wait on the page's call number waitingCall.
    std::function<void(std::size_t)> arm = [&](std::size_t left) {
      service->duringNextCall = left == 0 ? std::function<void()>(closeSheet) : [&arm, left] { arm(left - 1); };
    };
    if (c.when == Close::InBox)
      boxes.whileNextBoxIsOpen = closeSheet;
    else
      arm(c.waitingCall);
    QPushButton* button = nullptr;
    for (QWidget* w : QApplication::allWidgets())
      if (w->objectName() == QLatin1String(c.button)) button = qobject_cast<QPushButton*>(w);
    ASSERT_NE(button, nullptr);
    button->click();
    boxes.whileNextBoxIsOpen = nullptr;
    service->duringNextCall = nullptr;
    EXPECT_EQ(connector().LivePages(), 0u) << "the sheet did not close while the page waited";
    EXPECT_FALSE(service->locked());
    std::vector<std::string> after;
    for (std::size_t i = closedAt; i < service->calls().size(); ++i) {
      const PanelCall& call = service->calls()[i];
      after.push_back(call.method + (call.method == "Control" ? " " + std::to_string(call.code) : ""));
    }
    // The sheet's own unlock and disconnect, then at most the action's unlock.
    const std::vector<std::string> closing = {"UnlockScanner", "Control 15"};
    std::vector<std::string> closingAndUnlock = closing;
    closingAndUnlock.push_back("UnlockScanner");
    EXPECT_TRUE(after == closing || after == closingAndUnlock) << testing::PrintToString(after);
    // Pages left by a failed case go before the next one.
    while (connector().LivePages()) connector().DestroyHWPropPage(0);
  }
}

// The Driver settings page's emulation question is a message box, which handles window
// messages: the sheet closed while it is open deletes the page with its check box. The
// question waits until the check box has finished its change, so nothing runs on in the
// deleted page, the check box's own code included.
TEST_F(SheetConnector, ClosingTheSheetWhileTheEmulationQuestionIsOpenLeavesNothingRunningInThePage) {
  const std::pair<const char*, std::function<void(QCheckBox*)>> changes[] = {
      {"clicked", [](QCheckBox* box) { box->click(); }},
      {"ticked", [](QCheckBox* box) { box->setChecked(true); }},
      {"toggled", [](QCheckBox* box) { box->toggle(); }},
  };
  MakeSheet(2000, 2000);
  InstallFolder();
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    ASSERT_EQ(Create(1), 1);
    QCheckBox* box = nullptr;
    for (QWidget* w : QApplication::allWidgets())
      if (w->objectName() == QLatin1String("m_chkDriversWIA1")) box = qobject_cast<QCheckBox*>(w);
    ASSERT_NE(box, nullptr);
    boxes.clear();
    boxes.whileNextBoxIsOpen = [&] { WhileWaiting([&] { connector().DestroyHWPropPage(1); }); };
    change(box);
    WaitForBoxes(1);
    boxes.whileNextBoxIsOpen = nullptr;
    EXPECT_EQ(connector().LivePages(), 0u) << "the sheet did not close while the question was open";
    ASSERT_EQ(boxes.shown().size(), 1u);
    EXPECT_EQ(boxes.shown()[0].text, "This will change WIA driver behaviour. Do you want to continue?");
    while (connector().LivePages()) connector().DestroyHWPropPage(1);
  }
}

// Apply's notice on the Driver settings page handles window messages too: the sheet closed
// while it is open leaves nothing of the page used, and Apply goes on with the pages that
// remain.
TEST_F(SheetConnector, ClosingTheSheetWhileApplysNoticeIsOpenKeepsApplyingTheOtherPages) {
  MakeSheet(2000, 2000);
  InstallFolder();
  const auto closePage = [&] { WhileWaiting([&] { connector().DestroyHWPropPage(1); }); };

  // Two pages whose emulation box was ticked: Apply tells each to power-cycle the scanner.
  ASSERT_EQ(Create(1), 1);
  ASSERT_EQ(Create(1), 1);
  for (int i = 0; i < 2; ++i) {
    boxes.script({QMessageBox::Yes});
    QCheckBox* box = nullptr;
    for (QWidget* w : QApplication::allWidgets())
      if (w->objectName() == QLatin1String("m_chkDriversWIA1") && !qobject_cast<QCheckBox*>(w)->isChecked())
        box = qobject_cast<QCheckBox*>(w);
    ASSERT_NE(box, nullptr);
    box->click();
    WaitForBoxes(i + 1);
  }
  boxes.clear();
  boxes.whileNextBoxIsOpen = closePage;
  EXPECT_EQ(connector().ApplyChanges(1), 1);
  boxes.whileNextBoxIsOpen = nullptr;
  EXPECT_EQ(connector().LivePages(), 1u);
  ASSERT_EQ(boxes.shown().size(), 2u);  // each page told to power-cycle the scanner
  EXPECT_EQ(boxes.shown()[1].text, "Power cycle the scanner and click OK.");
}

}  // namespace
}  // namespace paneltest
