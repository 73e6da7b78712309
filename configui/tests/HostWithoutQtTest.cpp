// The property sheet of a host that is no Qt program: the panel makes the Qt application
// for its pages and deletes it with the last page, never while a page's call is running.
#include <gtest/gtest.h>

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include "FakePanelService.h"
#include "common/Utilities.h"
#include "configui/QTPropSheetConnector.h"
#include "platform/os/base/Process.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/kernelobjects/MessageQueue.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/qtbridge/NativeWindows.h"
#include "testsupport/MachineRoot.h"

namespace paneltest {
namespace {

namespace u32 = plat::user32;

// A bound for the host's waits: a fault fails the test instead of hanging it.
constexpr DWORD kLong = 10000;

class HostWithoutQt : public ::testing::Test {
 protected:
  HostWithoutQt() { plat::ensureMessageQueue(); }
  ~HostWithoutQt() override {
    for (int guard = 0; connector().LivePages() && guard < 8; ++guard) connector().DestroyHWPropPage(0);
    u32::destroyWindow(page);
    serviceClass->revoke();
  }
  void SetUp() override { ASSERT_EQ(QCoreApplication::instance(), nullptr) << "the host is no Qt program"; }
  static QTPropSheetConnector& connector() { return QTPropSheetConnector::Instance(); }
  int Create() { return connector().CreateHWPropPage(0, nullptr, page, nullptr, kFakeServiceClass, u"", nullptr); }
  static QPushButton* Find(const char* name) {
    for (QWidget* w : QApplication::allWidgets())
      if (w->objectName() == QLatin1String(name)) return qobject_cast<QPushButton*>(w);
    return nullptr;
  }

  testsupport::TempMachineRoot root;
  plat::com::ApartmentScope apartment{plat::com::COINIT_APARTMENTTHREADED};
  plat::com::ComPtr<FakePanelServiceClass> serviceClass = FakePanelServiceClass::registered();
  u32::HWND page = u32::createWindow(nullptr, {0, 0, 800, 600}, 0, "PropPage");
};

TEST_F(HostWithoutQt, TheApplicationMadeForThePagesGoesWithTheLastPage) {
  ASSERT_EQ(Create(), 1);
  ASSERT_NE(qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr) << "the panel made the application";
  ASSERT_EQ(Create(), 1);
  connector().DestroyHWPropPage(0);
  EXPECT_NE(QCoreApplication::instance(), nullptr) << "a page is left";
  connector().DestroyHWPropPage(0);
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  // The next sheet makes a new one.
  ASSERT_EQ(Create(), 1);
  EXPECT_NE(QCoreApplication::instance(), nullptr);
  connector().DestroyHWPropPage(0);
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

// The lamp's call to the service waits, and the host's close of the sheet comes during that
// call. The page goes at once, the application only once the page's call and the Qt code
// under it have ended: the click may come to Qt inside a wait of the host, or from the
// host itself.
TEST_F(HostWithoutQt, TheLastPageClosedDuringItsCallLeavesTheApplicationUntilTheCallHasEnded) {
  const std::pair<const char*, bool> clicks[] = {{"handed to Qt by the host's wait", true},
                                                 {"made by the host itself", false}};
  for (const auto& [what, throughWait] : clicks) {
    SCOPED_TRACE(what);
    ASSERT_EQ(Create(), 1);
    const plat::com::ComPtr<FakePanelService> service = serviceClass->last;
    QPushButton* lamp = Find("m_btnScnrCfgWake");
    ASSERT_NE(lamp, nullptr);

    bool closed = false;
    bool applicationAfterClose = false;
    service->duringNextCall = [&] {
      plat::Event done = plat::Event::create(true, false);
      plat::postThreadMessage(plat::currentThreadId(), plat::msg::User, 0, 0, [&] {
        connector().DestroyHWPropPage(0);
        closed = true;
        applicationAfterClose = QCoreApplication::instance() != nullptr;
        done.set();
      });
      EXPECT_EQ(WaitWithMessagePump(done, kLong), plat::WaitObject0) << "the host's close never came";
    };
    if (throughWait) {
      plat::Event clicked = plat::Event::create(true, false);
      QTimer::singleShot(0, lamp, [lamp, &clicked] {
        lamp->click();
        clicked.set();
      });
      EXPECT_EQ(WaitWithMessagePump(clicked, kLong), plat::WaitObject0) << "the click never came";
    } else {
      lamp->click();
    }
    ASSERT_TRUE(closed);
    EXPECT_TRUE(applicationAfterClose) << "the application was deleted under the page's call";
    EXPECT_EQ(connector().LivePages(), 0u);
    EXPECT_EQ(QCoreApplication::instance(), nullptr) << "the application outlived the page's call";
    EXPECT_FALSE(service->locked());
    EXPECT_FALSE(connector().HoldsService());
  }
}

// A message box of the page runs an event loop of its own, in which the host's close may
// come: the application stays until the box has ended.
TEST_F(HostWithoutQt, TheLastPageClosedWhileItsBoxIsOpenLeavesTheApplicationUntilTheBoxHasEnded) {
  ASSERT_EQ(Create(), 1);
  serviceClass->last->answerLock(E_FAIL);  // the lamp says "No connection with device"
  QPushButton* lamp = Find("m_btnScnrCfgWake");
  ASSERT_NE(lamp, nullptr);
  bool closed = false;
  bool applicationAfterClose = false;
  std::function<void()> closeOnceTheBoxIsOpen = [&] {
    if (!qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      QTimer::singleShot(5, closeOnceTheBoxIsOpen);
      return;
    }
    connector().DestroyHWPropPage(0);
    closed = true;
    applicationAfterClose = QCoreApplication::instance() != nullptr;
  };
  QTimer::singleShot(0, closeOnceTheBoxIsOpen);
  lamp->click();
  ASSERT_TRUE(closed) << "the box never opened";
  EXPECT_TRUE(applicationAfterClose) << "the application was deleted under the page's box";
  EXPECT_EQ(QCoreApplication::instance(), nullptr) << "the application outlived the box";
}

}  // namespace
}  // namespace paneltest
