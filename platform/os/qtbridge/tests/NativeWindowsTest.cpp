// The native windows: rectangles in parent and screen coordinates, SetWindowPos and its
// flags, windows backed by widgets, GetDlgItem, MapWindowPoints, the update lock, messages,
// destruction and the call log.
#include <gtest/gtest.h>

#include <QtWidgets/QWidget>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/qtbridge/NativeWindows.h"
#include "platform/os/qtbridge/tests/QtApp.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace user32 = plat::user32;
using user32::HWND;
using user32::POINT;
using user32::RECT;

// The call log writes control ids in decimal, so this one shows there as 12321.
constexpr int kApply = 0x3021;

// Windows, the update lock, the frame metrics and the call log are reached through free functions
// and outlive a test object, so the fixture sets them back around each test. Windows go through
// make to be cleaned up; a test that calls user32::createWindow directly has to end the window
// itself.
class NativeWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    user32::clearWindowCallLog();
    user32::setDialogFrameMetrics(3, 3);
  }
  void TearDown() override {
    // A lock left behind by a test would make the next test's lockWindowUpdate fail, since a
    // second window is refused while one is locked.
    user32::lockWindowUpdate(nullptr);
    // The handles are in the order of making, so a parent goes before its children and takes them
    // with it. The later calls on those dead handles do nothing, and as handles are not given out
    // again they cannot hit another window.
    for (HWND w : m_made) user32::destroyWindow(w);
  }
  // Makes a window and remembers it for TearDown. With a widget, the widget's geometry counts and
  // not rect; without a proc, messages sent to the window are answered with 0.
  HWND make(HWND parent, RECT rect, int id, const std::string& className, QWidget* widget = nullptr,
            user32::WindowProc proc = {}) {
    HWND w = user32::createWindow(parent, rect, id, className, widget, std::move(proc));
    m_made.push_back(w);
    return w;
  }
  // The screen rectangle of a window. It starts at -1 so that a failed read does not look like a
  // real position, and it uses EXPECT because a gtest ASSERT cannot stand in a function that
  // returns a value.
  static RECT rectOf(HWND w) {
    RECT r{-1, -1, -1, -1};
    EXPECT_TRUE(user32::getWindowRect(w, &r)) << user32::windowClassName(w);
    return r;
  }
  // A sheet at (100, 50) with a tab control, a page over it, a widget window in the page
  // and the four buttons, as the window system makes a property sheet.
  void makeSheet() {
    // The sheet has no parent, so its rectangle is on the screen; the rectangles below are
    // relative to the parent each window is given.
    sheet = make(nullptr, {100, 50, 600, 500}, 0, "#32770");
    tab = make(sheet, {7, 7, 407, 407}, 0x3020, "SysTabControl32");
    page = make(sheet, {11, 31, 401, 401}, 0, "PropPage");
    content = make(page, {6, 6, 106, 56}, 0, "QWinWidget");
    int left = 100;
    // The buttons are 75 wide with 6 between them, so they start at 100, 181, 262 and 343 in the
    // sheet. Their handles are not kept: tests find them by id with getDlgItem.
    for (int id : {1, 2, kApply, 9}) {
      make(sheet, {left, 415, left + 75, 438}, id, "Button");
      left += 81;
    }
  }
  testsupport::TempMachineRoot root;
  // These four are null until makeSheet runs, and each further call of it replaces them with the
  // handles of a new sheet.
  HWND sheet = nullptr;
  HWND tab = nullptr;
  HWND page = nullptr;
  HWND content = nullptr;

 private:
  // May hold handles of windows that a test has already destroyed.
  std::vector<HWND> m_made;
};

// A screen position is the sum of the offsets up the chain of parents. The content window starts
// at 100 + 11 + 6 = 117 across and 50 + 31 + 6 = 87 down, and keeps its size of 100 by 50.
TEST_F(NativeWindows, RectanglesAreInTheParentsClientCoordinatesAndReadOnTheScreen) {
  makeSheet();
  EXPECT_EQ(rectOf(sheet), (RECT{100, 50, 600, 500}));
  EXPECT_EQ(rectOf(tab), (RECT{107, 57, 507, 457}));
  EXPECT_EQ(rectOf(page), (RECT{111, 81, 501, 451}));
  EXPECT_EQ(rectOf(content), (RECT{117, 87, 217, 137}));
  EXPECT_EQ(user32::getParent(content), page);
  EXPECT_EQ(user32::getParent(page), sheet);
  EXPECT_EQ(user32::getParent(sheet), nullptr);
  EXPECT_EQ(user32::windowClassName(tab), "SysTabControl32");
  EXPECT_EQ(user32::windowControlId(tab), 0x3020);
  RECT r;
  // A missing window and a missing place for the answer are both refused with false.
  EXPECT_FALSE(user32::getWindowRect(nullptr, &r));
  EXPECT_FALSE(user32::getWindowRect(sheet, nullptr));
}

// Each case asks for position (20, 40) and size 412 by 330, and the flags decide which half
// counts. The position is relative to the sheet at (100, 50), giving (120, 90); with the size that
// ends at (532, 420). Under SWP_NOSIZE the page keeps its 390 by 370 and ends at (510, 460).
TEST_F(NativeWindows, SetWindowPosMovesAndSizesAsItsFlagsSayAndIgnoresTheZOrder) {
  struct Case {
    const char* what;
    UINT flags;
    RECT expected;  // on the screen; the page starts at (111, 81, 501, 451)
  };
  const Case cases[] = {
      {"move and size", 0, {120, 90, 532, 420}},
      {"size only", user32::SWP_NOMOVE, {111, 81, 523, 411}},
      {"move only", user32::SWP_NOSIZE, {120, 90, 510, 460}},
      {"neither", user32::SWP_NOMOVE | user32::SWP_NOSIZE | user32::SWP_SHOWWINDOW, {111, 81, 501, 451}},
      {"no z-order, shown", user32::SWP_NOZORDER | user32::SWP_SHOWWINDOW, {120, 90, 532, 420}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a page at its first place and size, as the case before has moved or sized
    // it; the sheet is destroyed at the end of the round.
    makeSheet();
    // The tab is passed as the window to be placed after. The cases without SWP_NOZORDER must
    // succeed with it too, with the same rectangle as if it were not there.
    EXPECT_TRUE(user32::setWindowPos(page, tab, 20, 40, 412, 330, c.flags));
    EXPECT_EQ(rectOf(page), c.expected);
    // The page's child moves with it.
    const RECT moved = rectOf(page);
    // The child keeps its offset of 6 and its size of 100 by 50 even when the page is resized:
    // after the first case it is at (126, 96, 226, 146).
    EXPECT_EQ(rectOf(content), (RECT{moved.left + 6, moved.top + 6, moved.left + 106, moved.top + 56}));
    user32::destroyWindow(sheet);
  }
}

TEST_F(NativeWindows, GetDlgItemFindsADirectChildByItsId) {
  makeSheet();
  const HWND apply = user32::getDlgItem(sheet, kApply);
  ASSERT_NE(apply, nullptr);
  // The third button: 100 + 262 = 362 across and 50 + 415 = 465 down, 75 wide and 23 high.
  EXPECT_EQ(rectOf(apply), (RECT{362, 465, 437, 488}));
  EXPECT_EQ(user32::getDlgItem(sheet, 0x3020), tab);
  // The first child with the id, and only children: not the page's own child.
  const HWND second = make(sheet, {0, 0, 1, 1}, kApply, "Button");
  EXPECT_EQ(user32::getDlgItem(sheet, kApply), apply);
  make(page, {0, 0, 1, 1}, 77, "Static");
  EXPECT_EQ(user32::getDlgItem(sheet, 77), nullptr);
  EXPECT_EQ(user32::getDlgItem(sheet, 1234), nullptr);
  EXPECT_EQ(user32::getDlgItem(nullptr, 1), nullptr);
  // With the earlier button gone, the same id leads to the one made later, so the lookup follows
  // the living children.
  user32::destroyWindow(apply);
  EXPECT_EQ(user32::getDlgItem(sheet, kApply), second);
}

// The offset is the origin of the first window less the origin of the second, with null standing
// for the screen. From the tab at (107, 57) to the page at (111, 81) it is (-4, -24), and it is
// added to every point in the array.
TEST_F(NativeWindows, MapWindowPointsMovesPointsBetweenClientAreasAndAnswersTheOffset) {
  makeSheet();
  // The answer packs the horizontal offset in the low 16 bits and the vertical one in the high 16.
  // Going through short brings the sign back: -107 is packed as 0xFF95, which would read as 65429
  // without it.
  const auto low = [](int packed) { return static_cast<short>(packed & 0xFFFF); };
  const auto high = [](int packed) { return static_cast<short>((packed >> 16) & 0xFFFF); };
  struct Case {
    const char* what;
    HWND from;
    HWND to;
    int dx;
    int dy;
  };
  const Case cases[] = {
      {"tab to screen", tab, nullptr, 107, 57},    {"screen to tab", nullptr, tab, -107, -57},
      {"tab to sibling page", tab, page, -4, -24}, {"content to sheet", content, sheet, 17, 37},
      {"same window", page, page, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    POINT points[2] = {{1, 2}, {30, 40}};
    const int packed = user32::mapWindowPoints(c.from, c.to, points, 2);
    EXPECT_EQ(low(packed), c.dx);
    EXPECT_EQ(high(packed), c.dy);
    EXPECT_EQ(points[0].x, 1 + c.dx);
    EXPECT_EQ(points[0].y, 2 + c.dy);
    EXPECT_EQ(points[1].x, 30 + c.dx);
    EXPECT_EQ(points[1].y, 40 + c.dy);
  }
  const HWND gone = make(sheet, {0, 0, 1, 1}, 0, "Static");
  user32::destroyWindow(gone);
  POINT p{5, 5};
  // Zero is also the right answer for two areas with the same origin, so the untouched point is
  // what shows that nothing was mapped.
  EXPECT_EQ(user32::mapWindowPoints(gone, nullptr, &p, 1), 0);
  EXPECT_EQ(p.x, 5) << "a failed mapping leaves the points";
}

// There is one lock for all windows. It must be released with null before another window, or the
// same one again, can take it.
TEST_F(NativeWindows, OneWindowAtATimeIsLocked) {
  makeSheet();
  EXPECT_TRUE(user32::lockWindowUpdate(sheet));
  EXPECT_EQ(user32::lockedWindow(), sheet);
  EXPECT_FALSE(user32::lockWindowUpdate(tab)) << "another window is locked";
  EXPECT_FALSE(user32::lockWindowUpdate(sheet)) << "the window is locked already";
  EXPECT_TRUE(user32::lockWindowUpdate(nullptr));
  EXPECT_EQ(user32::lockedWindow(), nullptr);
  EXPECT_TRUE(user32::lockWindowUpdate(nullptr)) << "unlocking with none locked";
  EXPECT_TRUE(user32::lockWindowUpdate(tab));
  // A locked window that ends releases the lock.
  user32::destroyWindow(tab);
  EXPECT_EQ(user32::lockedWindow(), nullptr);
  // Taking the lock anew proves that the destroyed window really let go of it, beyond lockedWindow
  // answering null.
  EXPECT_TRUE(user32::lockWindowUpdate(page));
  EXPECT_TRUE(user32::lockWindowUpdate(nullptr));
  // The tab was destroyed above, so its handle is refused although no window is locked now.
  EXPECT_FALSE(user32::lockWindowUpdate(tab)) << "no live window";
}

TEST_F(NativeWindows, SendMessageIsAnsweredByTheWindowsProcedure) {
  const HWND plain = make(nullptr, {}, 0, "Static");
  std::vector<std::string> seen;
  // The procedure captures this very variable by reference, so it must not run before make has
  // returned. The exact list checked below also shows that making the window sends it no message.
  const HWND answering =
      make(nullptr, {}, 0, "#32770", nullptr, [&](HWND w, UINT message, user32::WPARAM wParam, user32::LPARAM lParam) {
        seen.push_back(std::to_string(w == answering) + " " + std::to_string(message) + " " + std::to_string(wParam) +
                       " " + std::to_string(lParam));
        return message == user32::PSM_GETTABCONTROL ? reinterpret_cast<user32::LRESULT>(plain) : -1;
      });
  EXPECT_EQ(user32::sendMessage(answering, user32::PSM_GETTABCONTROL, 0, 0), reinterpret_cast<user32::LRESULT>(plain));
  EXPECT_EQ(user32::sendMessage(answering, 0x10, 7, -8), -1);
  // Messages are written in decimal: 0x0474 is 1140 and 0x10 is 16. The leading 1 says that the
  // procedure was given its own window's handle.
  EXPECT_EQ(seen, (std::vector<std::string>{"1 1140 0 0", "1 16 7 -8"}));
  // A window made without a procedure answers 0.
  EXPECT_EQ(user32::sendMessage(plain, user32::PSM_GETTABCONTROL, 0, 0), 0);
  user32::destroyWindow(answering);
  // A destroyed window answers 0 as well, and its procedure is not called: the count of seen
  // messages stays at 2.
  EXPECT_EQ(user32::sendMessage(answering, user32::PSM_GETTABCONTROL, 0, 0), 0);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(NativeWindows, SystemMetricsAreTheDialogFrames) {
  EXPECT_EQ(user32::getSystemMetrics(user32::SM_CXDLGFRAME), 3);
  EXPECT_EQ(user32::getSystemMetrics(user32::SM_CYDLGFRAME), 3);
  // Two different values, so that a mix-up of width and height would show. SetUp puts both back to
  // 3 for the next test.
  user32::setDialogFrameMetrics(4, 5);
  EXPECT_EQ(user32::getSystemMetrics(user32::SM_CXDLGFRAME), 4);
  EXPECT_EQ(user32::getSystemMetrics(user32::SM_CYDLGFRAME), 5);
  // An index other than the two frame metrics used here is answered with 0, not with an error.
  EXPECT_EQ(user32::getSystemMetrics(0), 0);
}

TEST_F(NativeWindows, DestroyingAWindowEndsItsChildrenAndNoHandleIsUsedTwice) {
  makeSheet();
  const HWND apply = user32::getDlgItem(sheet, kApply);
  user32::destroyWindow(page);
  EXPECT_FALSE(user32::isWindow(page));
  EXPECT_FALSE(user32::isWindow(content));
  EXPECT_TRUE(user32::isWindow(sheet));
  // Calls on a dead handle fail quietly: a lookup gives null, a change gives false.
  EXPECT_EQ(user32::getParent(content), nullptr);
  EXPECT_FALSE(user32::setWindowPos(content, nullptr, 0, 0, 1, 1, 0));
  EXPECT_FALSE(user32::redrawWindow(page, nullptr, nullptr, user32::RDW_INVALIDATE));
  // A dead parent makes the creation fail; the window does not become one without a parent.
  EXPECT_EQ(user32::createWindow(page, {}, 0, "Static"), nullptr) << "a parent that ended";
  // Made with the same class and rectangle as the destroyed page, where a table that reused its
  // entries would most likely hand out an old handle.
  const HWND again = make(sheet, {11, 31, 401, 401}, 0, "PropPage");
  EXPECT_NE(again, page);
  EXPECT_NE(again, content);
  user32::destroyWindow(sheet);
  EXPECT_FALSE(user32::isWindow(apply));
  EXPECT_FALSE(user32::isWindow(again));
  user32::destroyWindow(sheet);  // twice: nothing happens
}

TEST_F(NativeWindows, EveryWindowCallIsLoggedWithTheWindowsClassNames) {
  makeSheet();
  // Cleared after the sheet is made, so that the log holds nothing but the calls that follow.
  user32::clearWindowCallLog();
  RECT r;
  POINT p{};
  user32::getParent(page);
  user32::lockWindowUpdate(sheet);
  user32::sendMessage(sheet, user32::PSM_GETTABCONTROL, 0, 0);
  user32::getWindowRect(tab, &r);
  // The flags are logged as one number: 0x0002, 0x0004 and 0x0040 make 0x0046. The position 0, 0
  // is logged as passed, although SWP_NOMOVE leaves it unused.
  user32::setWindowPos(page, nullptr, 0, 0, 412, 330,
                       user32::SWP_NOMOVE | user32::SWP_NOZORDER | user32::SWP_SHOWWINDOW);
  user32::getSystemMetrics(user32::SM_CXDLGFRAME);
  user32::getDlgItem(sheet, kApply);
  user32::mapWindowPoints(nullptr, sheet, &p, 1);
  user32::lockWindowUpdate(nullptr);
  user32::redrawWindow(sheet, nullptr, nullptr, user32::RDW_INVALIDATE);
  // Neither making nor destroying this window appears in the expected log. A dead handle is then
  // written as "invalid", while no window at all is written as "null".
  const HWND gone = make(nullptr, {}, 0, "Gone");
  user32::destroyWindow(gone);
  user32::getWindowRect(gone, &r);
  EXPECT_EQ(user32::windowCallLog(), (std::vector<std::string>{
                                         "GetParent(PropPage)",
                                         "LockWindowUpdate(#32770)",
                                         "SendMessage(#32770, 0x0474, 0, 0)",
                                         "GetWindowRect(SysTabControl32)",
                                         "SetWindowPos(PropPage, 0, 0, 412, 330, 0x0046)",
                                         "GetSystemMetrics(7)",
                                         "GetDlgItem(#32770, 12321)",
                                         "MapWindowPoints(null, #32770, 1)",
                                         "LockWindowUpdate(null)",
                                         "RedrawWindow(#32770, 0x0001)",
                                         "GetWindowRect(invalid)",
                                     }));
  user32::clearWindowCallLog();
  EXPECT_TRUE(user32::windowCallLog().empty());
}

// The log holds 4096 lines and drops the oldest first. Of 5000 calls numbered from 0, the first
// 5000 - 4096 = 904 are gone, so number 904 is now at the front.
TEST_F(NativeWindows, TheLogKeepsItsLatestLines) {
  for (int i = 0; i < 5000; ++i) user32::getSystemMetrics(i);
  const auto log = user32::windowCallLog();
  ASSERT_EQ(log.size(), 4096u);
  EXPECT_EQ(log.front(), "GetSystemMetrics(904)");
  EXPECT_EQ(log.back(), "GetSystemMetrics(4999)");
}

// Four threads make, find, read and destroy 200 windows each under one shared sheet. They count
// their faults in an atomic, which the test checks after joining them.
TEST_F(NativeWindows, TheTableIsSafeToUseFromSeveralThreads) {
  makeSheet();
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread has its own range of ids, 1000 to 1199 for the first and 4000 to 4199 for
        // the last, so a lookup by id can find no other thread's window.
        const int id = 1000 + t * 1000 + i;
        HWND w = user32::createWindow(sheet, {i, t, i + 10, t + 10}, id, "Static");
        RECT r;
        // The sheet starts at 100 on the screen, so a child at i must read back as 100 + i.
        if (user32::getDlgItem(sheet, id) != w || !user32::getWindowRect(w, &r) || r.left != 100 + i) ++faults;
        user32::destroyWindow(w);
        if (user32::isWindow(w)) ++faults;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(user32::getDlgItem(sheet, 1000), nullptr);
}

// Windows that widgets stand for.
class WidgetWindows : public NativeWindows {
 protected:
  // Widgets need an application, so it is made with the fixture, before a test body makes any. It
  // also outlasts TearDown, which still destroys windows.
  qthost_test::QtApp app;
};

TEST_F(WidgetWindows, AWidgetsGeometryIsItsWindowsAndSetWindowPosMovesTheWidget) {
  QWidget top;
  top.setGeometry(200, 100, 500, 400);
  auto* child = new QWidget(&top);
  child->setGeometry(10, 20, 50, 30);
  // The rectangle passed here is deliberately unlike the widget's geometry, to show which of the
  // two counts.
  const HWND sheetWindow = make(nullptr, {1, 1, 2, 2}, 0, "#32770", &top);
  const HWND button = make(sheetWindow, {}, 1, "Button", child);
  const HWND plain = make(sheetWindow, {5, 6, 15, 16}, 0, "Static");
  EXPECT_EQ(user32::widgetOf(button), child);
  EXPECT_EQ(rectOf(sheetWindow), (RECT{200, 100, 700, 500})) << "the widget's geometry, not the rectangle given";
  EXPECT_EQ(rectOf(button), (RECT{210, 120, 260, 150}));
  // This window has no widget, so it uses its own rectangle, placed from the origin of the
  // parent's widget: 200 + 5 and 100 + 6.
  EXPECT_EQ(rectOf(plain), (RECT{205, 106, 215, 116}));

  // The position is relative to the parent window, which here is also the parent widget, so it
  // arrives unchanged in the child's geometry.
  EXPECT_TRUE(user32::setWindowPos(button, nullptr, 40, 60, 80, 25, user32::SWP_NOZORDER));
  EXPECT_EQ(child->geometry(), QRect(40, 60, 80, 25));
  EXPECT_TRUE(user32::setWindowPos(button, nullptr, 0, 0, 90, 26, user32::SWP_NOMOVE));
  EXPECT_EQ(child->geometry(), QRect(40, 60, 90, 26));
  EXPECT_TRUE(user32::setWindowPos(sheetWindow, nullptr, 300, 200, 640, 480, user32::SWP_NOZORDER));
  EXPECT_EQ(rectOf(sheetWindow), (RECT{300, 200, 940, 680}));
  EXPECT_EQ(rectOf(button), (RECT{340, 260, 430, 286})) << "a child moves with its parent";
  EXPECT_EQ(rectOf(plain), (RECT{305, 206, 315, 216}));
}

TEST_F(WidgetWindows, ShowWindowShowsTheWidget) {
  QWidget top;
  auto* child = new QWidget(&top);
  // A child that was never hidden explicitly would count as visible to its parent from the start,
  // and the check below would fail.
  child->hide();
  const HWND sheetWindow = make(nullptr, {}, 0, "#32770", &top);
  const HWND page = make(sheetWindow, {}, 0, "PropPage", child);
  EXPECT_TRUE(user32::setWindowPos(page, nullptr, 0, 0, 0, 0, user32::SWP_NOMOVE | user32::SWP_NOSIZE));
  // Asked relative to top because top itself is never shown: isVisible would be false before and
  // after.
  EXPECT_FALSE(child->isVisibleTo(&top));
  EXPECT_TRUE(user32::setWindowPos(page, nullptr, 0, 0, 0, 0,
                                   user32::SWP_NOMOVE | user32::SWP_NOSIZE | user32::SWP_SHOWWINDOW));
  EXPECT_TRUE(child->isVisibleTo(&top));
}

TEST_F(WidgetWindows, LockingStopsTheWidgetsUpdatesUntilUnlocked) {
  QWidget top;
  QWidget stopped;
  // Updates already off before the lock tell an unlock that restores the earlier state from one
  // that simply turns updates on.
  stopped.setUpdatesEnabled(false);
  const HWND sheetWindow = make(nullptr, {}, 0, "#32770", &top);
  const HWND other = make(nullptr, {}, 0, "#32770", &stopped);
  EXPECT_TRUE(user32::lockWindowUpdate(sheetWindow));
  EXPECT_FALSE(top.updatesEnabled());
  EXPECT_TRUE(user32::lockWindowUpdate(nullptr));
  EXPECT_TRUE(top.updatesEnabled());
  // Updates that were stopped before the lock stay stopped.
  EXPECT_TRUE(user32::lockWindowUpdate(other));
  EXPECT_TRUE(user32::lockWindowUpdate(nullptr));
  EXPECT_FALSE(stopped.updatesEnabled());
}

TEST_F(WidgetWindows, TheWindowEndsWithItsWidget) {
  QWidget top;
  auto* child = new QWidget(&top);
  const HWND sheetWindow = make(nullptr, {}, 0, "#32770", &top);
  const HWND button = make(sheetWindow, {}, 1, "Button", child);
  const HWND inner = make(button, {}, 0, "Static");
  // Deleting the widget ends its window, and with it the native child that has no widget. The
  // sheet's window has its own widget and stays.
  delete child;
  EXPECT_FALSE(user32::isWindow(button));
  EXPECT_FALSE(user32::isWindow(inner));
  EXPECT_EQ(user32::getDlgItem(sheetWindow, 1), nullptr);
  EXPECT_TRUE(user32::isWindow(sheetWindow));
}

TEST_F(WidgetWindows, RedrawWindowInvalidatesAndIsRecorded) {
  QWidget top;
  const HWND sheetWindow = make(nullptr, {}, 0, "#32770", &top);
  user32::clearWindowCallLog();
  // What is checked is the answer and the log line, in which 0x0001 is RDW_INVALIDATE; whether
  // anything is painted is not.
  EXPECT_TRUE(user32::redrawWindow(sheetWindow, nullptr, nullptr, user32::RDW_INVALIDATE));
  EXPECT_EQ(user32::windowCallLog(), (std::vector<std::string>{"RedrawWindow(#32770, 0x0001)"}));
}

}  // namespace
