// The Qt bridge: the application made on demand (and the module that asked kept loaded
// while it lives), Qt's events handled during the platform's message-pumping waits, and
// the widget that lives in a native window.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>
#include <memory>

#include "common/Utilities.h"
#include "platform/os/base/Module.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Thread.h"
#include "platform/os/qtbridge/QtMessagePump.h"
#include "platform/os/qtbridge/QtWinMigrate.h"
#include "platform/os/qtbridge/tests/QtApp.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace user32 = plat::user32;
using user32::HWND;
using user32::RECT;

// A bound for waits that a Qt timer ends; a fault fails the test instead of hanging.
constexpr DWORD kLong = 10000;

// Asks the loader for the module without loading it. A handle found this way counts as a
// reference, so it is given back at once; otherwise the probe itself would keep the module loaded
// and spoil the next check.
bool moduleLoaded(const char* path) {
  void* probe = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (probe) dlclose(probe);
  return probe != nullptr;
}

// Tests that begin without a Qt application and end without one.
class MadeApplication : public ::testing::Test {
 protected:
  // An application left over from elsewhere would make pluginInstance answer false. As the check
  // is fatal, the test body does not run then.
  void SetUp() override { ASSERT_EQ(QCoreApplication::instance(), nullptr); }
  void TearDown() override {
    // Nothing happens here when the test has already destroyed the application. Otherwise its end
    // also lets go of the module and the pump tied to it.
    delete QCoreApplication::instance();
    plat::setThreadMessagePump({});
  }
  testsupport::TempMachineRoot root;
};

TEST_F(MadeApplication, IsMadeOnlyWhenThereIsNone) {
  EXPECT_TRUE(QMfcApp::pluginInstance());
  // It has to be a QApplication, not merely a QCoreApplication, because widgets are to be made
  // with it.
  ASSERT_NE(qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
  QCoreApplication* first = QCoreApplication::instance();
  EXPECT_FALSE(QMfcApp::pluginInstance());
  EXPECT_EQ(QCoreApplication::instance(), first);
  // Once it is gone, the next one asking makes a new one.
  delete first;
  EXPECT_TRUE(QMfcApp::pluginInstance());
  EXPECT_NE(QCoreApplication::instance(), nullptr);
}

// The loader counts references: opening gives one, pluginInstance takes a second, close drops the
// first, and the application's end drops the last. The module is unloaded at that point and not
// before.
TEST_F(MadeApplication, KeepsTheAskingModuleLoadedWhileItLives) {
  plat::Module module = plat::Module::open(KEPT_MODULE);
  ASSERT_TRUE(module);
  void* inside = module.symbol("keptModuleMarker");
  ASSERT_NE(inside, nullptr);
  ASSERT_TRUE(QMfcApp::pluginInstance(inside));
  module.close();
  EXPECT_TRUE(moduleLoaded(KEPT_MODULE)) << "the application holds the module";
  delete QCoreApplication::instance();
  EXPECT_FALSE(moduleLoaded(KEPT_MODULE)) << "the application's end lets the module go";
}

TEST_F(MadeApplication, AnApplicationThatExistedKeepsNoModule) {
  // The application exists before the question is asked, so pluginInstance returns before taking a
  // reference, and close below drops the last one.
  qthost_test::QtApp host;
  plat::Module module = plat::Module::open(KEPT_MODULE);
  ASSERT_TRUE(module);
  EXPECT_FALSE(QMfcApp::pluginInstance(module.symbol("keptModuleMarker")));
  module.close();
  EXPECT_FALSE(moduleLoaded(KEPT_MODULE));
}

TEST_F(MadeApplication, TheMainProgramAsTheAskingModuleIsFine) {
  // Static, so that its address lies in the program's own image; a local on the stack would belong
  // to no module.
  static const char inMainProgram = 0;
  EXPECT_TRUE(QMfcApp::pluginInstance(const_cast<char*>(&inMainProgram)));
}

TEST_F(MadeApplication, ItsTimersRunWhileTheThreadWaitsWithAMessagePump) {
  ASSERT_TRUE(QMfcApp::pluginInstance());
  plat::Event fired = plat::Event::create(true, false);
  int ticks = 0;
  // Made after the application and gone at the end of the body, before TearDown deletes the
  // application.
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // The wait ends on the third tick, after about 15 milliseconds. The exact count checked below
    // also shows that no further tick is handled once the event is set.
    if (++ticks == 3) fired.set();
  });
  timer.start(5);
  EXPECT_EQ(WaitWithMessagePump(fired, kLong), plat::WaitObject0);
  EXPECT_EQ(ticks, 3);
}

TEST_F(MadeApplication, ItsEndTakesThePumpAway) {
  ASSERT_TRUE(QMfcApp::pluginInstance());
  delete QCoreApplication::instance();
  // The pump was already removed when the application was destroyed, so setting an empty one finds
  // nothing to replace.
  EXPECT_FALSE(plat::setThreadMessagePump({}));
}

// Host programs make their own application and ask for the pump.
class HostApplication : public ::testing::Test {
 protected:
  // The pump is set for the thread, not for the test, so one left here would also serve the waits
  // of the next test.
  void TearDown() override { plat::setThreadMessagePump({}); }
  testsupport::TempMachineRoot root;
};

TEST_F(HostApplication, WithoutThePumpTheApplicationsEventsWaitForTheWaitsEnd) {
  qthost_test::QtApp app;
  bool fired = false;
  QTimer::singleShot(0, [&] { fired = true; });
  // Nobody sets this event, so the wait runs its full 50 milliseconds. The timer is due at once,
  // yet fired stays false because nothing handles Qt's events meanwhile.
  EXPECT_EQ(plat::msgWaitAny({plat::Event::create(true, false)}, 50).status, plat::WaitStatus::Timeout);
  EXPECT_FALSE(fired);
  QCoreApplication::processEvents();
  EXPECT_TRUE(fired);
}

TEST_F(HostApplication, ThePumpRunsTheApplicationsEventsDuringTheWait) {
  qthost_test::QtApp app;
  ASSERT_TRUE(plat::qthost::pumpQtEventsWhileWaiting());
  plat::Event fired = plat::Event::create(true, false);
  // The timer belongs to the waiting thread, so it can set the event only if that thread handles
  // Qt's events inside the wait. Without the pump the wait would end in a timeout.
  QTimer::singleShot(10, [&] { fired.set(); });
  const plat::WaitResult r = plat::msgWaitAny({fired}, kLong);
  EXPECT_EQ(r.status, plat::WaitStatus::Signalled);
}

TEST_F(HostApplication, OnlyTheApplicationsThreadGetsThePump) {
  // This has to come before the application is made in the next line.
  EXPECT_FALSE(plat::qthost::pumpQtEventsWhileWaiting()) << "no application";
  qthost_test::QtApp app;
  // The thread's return value carries the answer out: 0 from join means that the pump was refused
  // there.
  plat::Thread other = plat::Thread::start([]() -> DWORD { return plat::qthost::pumpQtEventsWhileWaiting() ? 1 : 0; });
  EXPECT_EQ(other.join(), 0u);
}

// The widget in a native window.
class WinWidget : public ::testing::Test {
 protected:
  // Two native parents: one that the widget page stands for, and one without a widget, whose page
  // starts at (300 + 11, 200 + 31) = (311, 231) on the screen.
  void SetUp() override {
    page.setGeometry(50, 40, 400, 300);
    sheet = user32::createWindow(nullptr, {}, 0, "#32770", &page);
    plainSheet = user32::createWindow(nullptr, {300, 200, 700, 600}, 0, "#32770");
    plainPage = user32::createWindow(plainSheet, {11, 31, 401, 401}, 0, "PropPage");
  }
  void TearDown() override {
    user32::destroyWindow(sheet);
    // The plain page is a child of this sheet and ends with it.
    user32::destroyWindow(plainSheet);
  }
  static RECT rectOf(HWND w) {
    RECT r{-1, -1, -1, -1};
    EXPECT_TRUE(user32::getWindowRect(w, &r));
    return r;
  }
  testsupport::TempMachineRoot root;
  // Declared before page: the widget needs the application when it is made, and members are
  // destroyed in reverse, so the widget goes first.
  qthost_test::QtApp app;
  QWidget page;
  HWND sheet = nullptr;
  HWND plainSheet = nullptr;
  HWND plainPage = nullptr;
};

TEST_F(WinWidget, ShowsInsideTheWidgetOfItsNativeParent) {
  // On the stack although page becomes its parent widget: it is destroyed at the end of the body,
  // before page could delete it.
  QWinWidget w(sheet);
  EXPECT_EQ(w.parentWidget(), &page);
  EXPECT_EQ(w.pos(), QPoint(0, 0));
  EXPECT_EQ(w.parentWindow(), sheet);
  const HWND own = w.nativeWindow();
  ASSERT_TRUE(user32::isWindow(own));
  EXPECT_EQ(user32::getParent(own), sheet);
  EXPECT_EQ(user32::widgetOf(own), &w);
  EXPECT_EQ(user32::windowClassName(own), "QWinWidget");
  w.resize(120, 80);
  // The window follows the widget's own resize: from the page's corner at (50, 40), 120 by 80 ends
  // at (170, 120).
  EXPECT_EQ(rectOf(own), (RECT{50, 40, 170, 120}));
  // Placed by its window, as a page places it.
  EXPECT_TRUE(user32::setWindowPos(own, nullptr, 6, 6, 0, 0, user32::SWP_NOSIZE | user32::SWP_NOZORDER));
  EXPECT_EQ(w.geometry(), QRect(6, 6, 120, 80));
}

TEST_F(WinWidget, InAWindowWithoutAWidgetItIsAWidgetOfItsOwnAtThatWindowsCorner) {
  QWinWidget w(plainPage);
  EXPECT_EQ(w.parentWidget(), nullptr);
  EXPECT_TRUE(w.isWindow());
  EXPECT_EQ(user32::getParent(w.nativeWindow()), plainPage);
  const RECT r = rectOf(w.nativeWindow());
  // The corner of the plain page on the screen, where the constructor moved the widget.
  EXPECT_EQ(r.left, 311);
  EXPECT_EQ(r.top, 231);
}

TEST_F(WinWidget, GrowsToItsContentWhenShown) {
  page.show();
  QWinWidget w(sheet);
  auto* content = new QWidget(&w);
  auto* layout = new QVBoxLayout(content);
  auto* label = new QLabel(QStringLiteral("settings"), content);
  // The label asks for at least this much and the layout may add margins, so the checks are lower
  // bounds. No size is chosen for w, which is what lets setVisible fit it to its content.
  label->setMinimumSize(250, 180);
  layout->addWidget(label);
  w.show();
  const RECT r = rectOf(w.nativeWindow());
  EXPECT_GE(r.right - r.left, 250);
  EXPECT_GE(r.bottom - r.top, 180);
}

TEST_F(WinWidget, ItsWindowEndsWithIt) {
  auto* w = new QWinWidget(sheet);
  const HWND own = w->nativeWindow();
  delete w;
  EXPECT_FALSE(user32::isWindow(own));
  EXPECT_TRUE(user32::isWindow(sheet));
}

TEST_F(WinWidget, EndsWithTheWidgetItShowsIn) {
  QPointer<QWinWidget> w;
  HWND own = nullptr;
  {
    QWidget host;
    const HWND hostWindow = user32::createWindow(nullptr, {}, 0, "PropPage", &host);
    // On the heap, since the host becomes its parent widget and deletes it at the end of the
    // block. The window's handle is copied out because the widget cannot be asked afterwards.
    w = new QWinWidget(hostWindow);
    own = w->nativeWindow();
  }
  EXPECT_TRUE(w.isNull());
  EXPECT_FALSE(user32::isWindow(own));
}

TEST_F(WinWidget, OutlivingItsNativeParentIsHarmless) {
  QWinWidget w(plainPage);
  const HWND own = w.nativeWindow();
  // Ending the sheet ends its page and the widget's window in turn. The widget lives on, and its
  // destructor later destroys a handle that is already dead, which does nothing.
  user32::destroyWindow(plainSheet);
  EXPECT_FALSE(user32::isWindow(own));
  EXPECT_EQ(w.nativeWindow(), own);  // the handle stays dead; destroying the widget is fine
}

TEST_F(WinWidget, TheObjectGivenAsParentOwnsIt) {
  auto owner = std::make_unique<QObject>();
  // The plain page has no widget, so the owner's end is the one thing that deletes this object; it
  // must therefore be on the heap.
  QPointer<QWinWidget> w = new QWinWidget(plainPage, owner.get());
  EXPECT_EQ(w->parentWidget(), nullptr);
  owner.reset();
  EXPECT_TRUE(w.isNull());
}

TEST_F(WinWidget, ADeadParentHandleGivesNoWindow) {
  const HWND gone = user32::createWindow(nullptr, {}, 0, "PropPage");
  user32::destroyWindow(gone);
  // No widget is found for the dead handle and no window can be made under it, so the constructor
  // skips the placing and leaves a plain widget.
  QWinWidget w(gone);
  EXPECT_EQ(w.nativeWindow(), nullptr);
  EXPECT_EQ(w.parentWidget(), nullptr);
}

}  // namespace
