// The window table: one record per window, kept by handle behind one lock. Widgets are
// read under the lock (their geometry) but moved, sized, shown and repainted outside it,
// since Qt may deliver events to code that calls the window functions again.
#include "platform/os/qtbridge/NativeWindows.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

namespace plat::user32 {

namespace {

// Keeps an in-process table of windows and answers window calls from it, using a Qt widget's live
// geometry where one stands for the window and a stored rectangle otherwise. Callers hold plain
// handles, and each entry point looks its handle up again under the table's mutex, so a stale
// handle simply finds nothing. Calls that change a widget or run a window procedure decide under
// the lock, copy what they need and act after releasing it. The mutex is not recursive, so the
// helpers here expect it to be held already and never take it themselves.
constexpr std::size_t kLogLines = 4096;

// Parent and children mirror each other: createWindow adds a handle to both sides, and
// destroyWindow removes it from the parent's list and drops the whole subtree. A change to one
// side needs the other.
struct WindowRecord {
  HWND parent = nullptr;
  RECT rect;  // in the parent's client coordinates; the widget's geometry wins while it lives
  int controlId = 0;
  std::string className;
  // Becomes null by itself when the widget is deleted, after which the stored rectangle counts.
  QPointer<QWidget> widget;
  WindowProc proc;
  std::vector<HWND> children;  // in creation order
};

// What locking a window changed, so that unlocking puts it back.
struct UpdateLock {
  HWND window = nullptr;
  QPointer<QWidget> stoppedWidget;  // the widget whose updates the lock stopped
};

struct WindowTable {
  std::mutex lock;
  std::map<HWND, WindowRecord> windows;
  // Grows by 4 for each window and is never wound back: the first handle is 0x10010, the second
  // 0x10014.
  std::uintptr_t nextHandle = 0x10010;
  // There is one update lock for the whole table, not one per window.
  UpdateLock updateLock;
  std::deque<std::string> log;
  int frameCx = 3;
  int frameCy = 3;
};

// Made once and never destroyed: widgets may outlive the process's static objects.
WindowTable& table() {
  static WindowTable* t = new WindowTable;
  return *t;
}

using Guard = std::lock_guard<std::mutex>;

// The pointer leads into the map and may be used while the lock is held and the record exists.
// Null is never a key, so a null handle gives null, which getParent and destroyWindow rely on.
WindowRecord* find(WindowTable& t, HWND window) {
  const auto it = t.windows.find(window);
  return it == t.windows.end() ? nullptr : &it->second;
}

std::string nameOf(WindowTable& t, HWND window) {
  if (!window) return "null";
  const WindowRecord* r = find(t, window);
  return r ? r->className : "invalid";
}

void logCall(WindowTable& t, std::string line) {
  t.log.push_back(std::move(line));
  while (t.log.size() > kLogLines) t.log.pop_front();
}

std::string hex4(unsigned value) {
  // Four digits are the minimum, not the limit: 0x46 gives 0x0046, and a full 32-bit value still
  // fits the buffer.
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

RECT offsetRect(const RECT& r, LONG dx, LONG dy) { return RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy}; }

// The window's rectangle on the screen (the lock held).
bool screenRect(WindowTable& t, HWND window, RECT& out) {
  const WindowRecord* r = find(t, window);
  if (!r) return false;
  // A live widget decides at whatever level it is met, so the climb through the parents stops
  // there.
  if (const QWidget* w = r->widget.data()) {
    const QPoint g = w->mapToGlobal(QPoint(0, 0));
    out = RECT{g.x(), g.y(), g.x() + w->width(), g.y() + w->height()};
    return true;
  }
  RECT parent;
  // Without a widget, offsets add up from parent to parent. A stored {10, 20, 60, 50} under a
  // parent at (100, 200) gives {110, 220, 160, 250}; with no parent the stored rectangle is
  // already in screen coordinates.
  out = r->parent && screenRect(t, r->parent, parent) ? offsetRect(r->rect, parent.left, parent.top) : r->rect;
  return true;
}

// The screen point of the window's client origin; (0, 0) for null (the screen). False for
// a handle of no live window.
bool clientOrigin(WindowTable& t, HWND window, POINT& out) {
  out = POINT{};
  if (!window) return true;
  RECT r;
  if (!screenRect(t, window, r)) return false;
  out = POINT{r.left, r.top};
  return true;
}

// Collects the window and everything below it, children before their parents.
void collectSubtree(WindowTable& t, HWND window, std::vector<HWND>& out) {
  const WindowRecord* r = find(t, window);
  if (!r) return;
  for (HWND child : r->children) collectSubtree(t, child, out);
  out.push_back(window);
}

// Takes a QPointer because the widget may have been deleted since updates were stopped; null does
// nothing.
void restoreUpdates(const QPointer<QWidget>& widget) {
  if (widget) widget->setUpdatesEnabled(true);
}

// Moves a widget so that its client area's top-left lands on a screen point.
void moveWidgetTo(QWidget& widget, const QPoint& screen) {
  // For a frame at (100, 100) with its client area at (103, 125), the difference is (3, 25), so a
  // target of (200, 200) moves the frame to (197, 175).
  if (widget.isWindow()) {
    // A top-level widget is placed by its frame; its client area lies inside.
    widget.move(screen - (widget.geometry().topLeft() - widget.pos()));
  } else {
    // A widget that is not a window has a parent, and move() takes that parent's coordinates.
    widget.move(widget.parentWidget()->mapFromGlobal(screen));
  }
}

}  // namespace

HWND createWindow(HWND parent, const RECT& rect, int controlId, const std::string& className, QWidget* widget,
                  WindowProc proc) {
  WindowTable& t = table();
  HWND handle = nullptr;
  {
    Guard g(t.lock);
    WindowRecord* parentRecord = parent ? find(t, parent) : nullptr;
    // Refusing before a handle is taken leaves the table and the counter unchanged.
    if (parent && !parentRecord) return nullptr;
    handle = reinterpret_cast<HWND>(t.nextHandle);
    t.nextHandle += 4;
    WindowRecord& r = t.windows[handle];
    r.parent = parent;
    r.rect = rect;
    r.controlId = controlId;
    r.className = className;
    r.widget = widget;
    r.proc = std::move(proc);
    // Inserting into a std::map does not move other records, so the parent pointer found before
    // the insertion still holds.
    if (parentRecord) parentRecord->children.push_back(handle);
  }
  // The handler captures the handle alone. If the window was destroyed earlier, the handle is
  // unknown by then, and since handles are not reused the call does nothing.
  if (widget) QObject::connect(widget, &QObject::destroyed, [handle] { destroyWindow(handle); });
  return handle;
}

void destroyWindow(HWND window) {
  WindowTable& t = table();
  QPointer<QWidget> unlocked;
  {
    Guard g(t.lock);
    const WindowRecord* r = find(t, window);
    if (!r) return;
    if (WindowRecord* parent = find(t, r->parent)) std::erase(parent->children, window);
    std::vector<HWND> doomed;
    // The handles are gathered first because erasing a record during the walk would destroy the
    // children list being iterated.
    collectSubtree(t, window, doomed);
    for (HWND w : doomed) {
      // A lock held by a window that goes away is released with it; otherwise lockWindowUpdate
      // would refuse other windows until someone passed null.
      if (t.updateLock.window == w) {
        unlocked = t.updateLock.stoppedWidget;
        t.updateLock = UpdateLock{};
      }
      t.windows.erase(w);
    }
  }
  // Runs after the guard's scope has ended, because enabling updates can make Qt deliver events
  // that call back in here.
  restoreUpdates(unlocked);
}

bool isWindow(HWND window) {
  WindowTable& t = table();
  Guard g(t.lock);
  return find(t, window) != nullptr;
}

QWidget* widgetOf(HWND window) {
  WindowTable& t = table();
  Guard g(t.lock);
  const WindowRecord* r = find(t, window);
  return r ? r->widget.data() : nullptr;
}

std::string windowClassName(HWND window) {
  WindowTable& t = table();
  Guard g(t.lock);
  const WindowRecord* r = find(t, window);
  return r ? r->className : std::string();
}

int windowControlId(HWND window) {
  WindowTable& t = table();
  Guard g(t.lock);
  const WindowRecord* r = find(t, window);
  return r ? r->controlId : 0;
}

HWND lockedWindow() {
  WindowTable& t = table();
  Guard g(t.lock);
  return t.updateLock.window;
}

HWND getParent(HWND window) {
  WindowTable& t = table();
  Guard g(t.lock);
  logCall(t, "GetParent(" + nameOf(t, window) + ")");
  const WindowRecord* r = find(t, window);
  return r && find(t, r->parent) ? r->parent : nullptr;
}

bool lockWindowUpdate(HWND window) {
  WindowTable& t = table();
  QPointer<QWidget> toStop;
  QPointer<QWidget> toRestore;
  {
    Guard g(t.lock);
    // Logged before any check, so refused calls appear in the log too.
    logCall(t, "LockWindowUpdate(" + nameOf(t, window) + ")");
    if (!window) {
      // Unlocking succeeds even when nothing is locked; the pointer is then null and nothing is
      // restored.
      toRestore = t.updateLock.stoppedWidget;
      t.updateLock = UpdateLock{};
    } else {
      const WindowRecord* r = find(t, window);
      // A second lock is refused even for the window that already holds it.
      if (!r || t.updateLock.window) return false;
      t.updateLock.window = window;
      // Remembered only if updates were on, so that unlocking does not enable a widget that other
      // code had disabled.
      if (r->widget && r->widget->updatesEnabled()) t.updateLock.stoppedWidget = toStop = r->widget;
    }
  }
  if (toStop) toStop->setUpdatesEnabled(false);
  restoreUpdates(toRestore);
  return true;
}

LRESULT sendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  WindowTable& t = table();
  WindowProc proc;
  {
    Guard g(t.lock);
    logCall(t, "SendMessage(" + nameOf(t, window) + ", " + hex4(message) + ", " + std::to_string(wParam) + ", " +
                   std::to_string(lParam) + ")");
    const WindowRecord* r = find(t, window);
    if (!r || !r->proc) return 0;
    // The copy lets the procedure run without the lock, so it may send messages or even destroy
    // its own window while it runs.
    proc = r->proc;
  }
  return proc(window, message, wParam, lParam);
}

bool getWindowRect(HWND window, RECT* rect) {
  WindowTable& t = table();
  Guard g(t.lock);
  logCall(t, "GetWindowRect(" + nameOf(t, window) + ")");
  RECT r;
  // The caller's rectangle is written on success alone.
  if (!rect || !screenRect(t, window, r)) return false;
  *rect = r;
  return true;
}

bool setWindowPos(HWND window, HWND /*insertAfter: no z-order*/, int x, int y, int cx, int cy, UINT flags) {
  WindowTable& t = table();
  const bool move = !(flags & SWP_NOMOVE);
  const bool size = !(flags & SWP_NOSIZE);
  // Negative sizes become 0 before logging, so the log shows the sizes used and not those passed
  // in.
  cx = std::max(cx, 0);
  cy = std::max(cy, 0);
  QPointer<QWidget> widget;
  POINT origin;
  {
    Guard g(t.lock);
    logCall(t, "SetWindowPos(" + nameOf(t, window) + ", " + std::to_string(x) + ", " + std::to_string(y) + ", " +
                   std::to_string(cx) + ", " + std::to_string(cy) + ", " + hex4(flags) + ")");
    WindowRecord* r = find(t, window);
    if (!r || !clientOrigin(t, r->parent, origin)) return false;
    widget = r->widget;
    if (!widget) {
      // Shifting keeps the size: {10, 10, 50, 40} moved to (20, 5) becomes {20, 5, 60, 35}.
      if (move) r->rect = offsetRect(r->rect, x - r->rect.left, y - r->rect.top);
      // Sizing comes after the move because the right and bottom edges are counted from the new
      // left and top.
      if (size) {
        r->rect.right = r->rect.left + cx;
        r->rect.bottom = r->rect.top + cy;
      }
      // With no widget there is nothing to show, so SWP_SHOWWINDOW has no effect on such a window.
      return true;
    }
  }
  // Position is relative to the parent's client area, so the parent's origin is added to get a
  // screen point.
  if (move) moveWidgetTo(*widget, QPoint(origin.x + x, origin.y + y));
  // Moving, resizing or showing can run code that deletes the widget, so the pointer is tested
  // again before each further step.
  if (widget && size) widget->resize(cx, cy);
  if (widget && (flags & SWP_SHOWWINDOW)) widget->show();
  return true;
}

int getSystemMetrics(int index) {
  WindowTable& t = table();
  Guard g(t.lock);
  logCall(t, "GetSystemMetrics(" + std::to_string(index) + ")");
  switch (index) {
    case SM_CXDLGFRAME:
      return t.frameCx;
    case SM_CYDLGFRAME:
      return t.frameCy;
    default:
      return 0;
  }
}

HWND getDlgItem(HWND dialog, int controlId) {
  WindowTable& t = table();
  Guard g(t.lock);
  logCall(t, "GetDlgItem(" + nameOf(t, dialog) + ", " + std::to_string(controlId) + ")");
  const WindowRecord* r = find(t, dialog);
  if (!r) return nullptr;
  // Children are searched in creation order and not below the first level; if two share an id, the
  // older one is returned.
  for (HWND child : r->children)
    if (const WindowRecord* c = find(t, child); c && c->controlId == controlId) return child;
  return nullptr;
}

int mapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
  WindowTable& t = table();
  Guard g(t.lock);
  logCall(t, "MapWindowPoints(" + nameOf(t, from) + ", " + nameOf(t, to) + ", " + std::to_string(count) + ")");
  POINT fromOrigin;
  POINT toOrigin;
  // An unknown handle leaves the points untouched. The result 0 is ambiguous, since two windows
  // with the same origin also give it.
  if (!clientOrigin(t, from, fromOrigin) || !clientOrigin(t, to, toOrigin)) return 0;
  // From an origin at (100, 50) to one at (30, 80) the shift is (70, -30), so the point (5, 40)
  // becomes (75, 10).
  const LONG dx = fromOrigin.x - toOrigin.x;
  const LONG dy = fromOrigin.y - toOrigin.y;
  // Null points are allowed; the caller then gets just the packed offset.
  for (UINT i = 0; points && i < count; ++i) {
    points[i].x += dx;
    points[i].y += dy;
  }
  // As the window system answers: the horizontal offset in the low word, the vertical in
  // the high word.
  const auto packed = static_cast<std::uint32_t>(static_cast<std::uint16_t>(dx)) |
                      (static_cast<std::uint32_t>(static_cast<std::uint16_t>(dy)) << 16);
  // The casts to 16 bits stop a negative horizontal offset from spilling into the high word. A
  // shift of (70, -30) packs to 0xFFE20046.
  return static_cast<int>(packed);
}

bool redrawWindow(HWND window, const RECT* /*update*/, void* /*region*/, UINT flags) {
  WindowTable& t = table();
  QPointer<QWidget> widget;
  {
    Guard g(t.lock);
    logCall(t, "RedrawWindow(" + nameOf(t, window) + ", " + hex4(flags) + ")");
    const WindowRecord* r = find(t, window);
    if (!r) return false;
    widget = r->widget;
  }
  // update() queues a repaint of the whole widget for the event loop rather than painting now; the
  // rectangle and region are ignored.
  if (widget && (flags & RDW_INVALIDATE)) widget->update();
  return true;
}

void setDialogFrameMetrics(int cx, int cy) {
  WindowTable& t = table();
  Guard g(t.lock);
  t.frameCx = cx;
  t.frameCy = cy;
}

std::vector<std::string> windowCallLog() {
  WindowTable& t = table();
  Guard g(t.lock);
  // Returns a copy, so the caller can read it while further calls are being logged.
  return std::vector<std::string>(t.log.begin(), t.log.end());
}

void clearWindowCallLog() {
  WindowTable& t = table();
  Guard g(t.lock);
  // Clears the log lines alone; windows, the update lock and the frame metrics carry over from one
  // test to the next.
  t.log.clear();
}

}  // namespace plat::user32
