// The machine's native windows as far as a property sheet and the pages in it need them:
// a window is a record with a parent, a control id, a rectangle and, when a Qt widget
// stands for it, that widget. The window functions answer as the window system's do, and
// every call is logged so that tests can read what a page did to its sheet.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/base/Types.h"

class QWidget;

namespace plat::user32 {

struct NativeWindow;
using HWND = NativeWindow*;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

struct RECT {
  LONG left = 0;
  LONG top = 0;
  LONG right = 0;
  LONG bottom = 0;
  bool operator==(const RECT&) const = default;
};
struct POINT {
  LONG x = 0;
  LONG y = 0;
};

inline constexpr UINT PSM_GETTABCONTROL = 0x474;
inline constexpr int SM_CXDLGFRAME = 7;
inline constexpr int SM_CYDLGFRAME = 8;
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT RDW_INVALIDATE = 0x0001;

// A window's answer to a message sent to it (0 when it has none).
using WindowProc = std::function<LRESULT(HWND window, UINT message, WPARAM wParam, LPARAM lParam)>;

// Makes a window: child of parent (null: a top-level window), placed at rect in its
// parent's client coordinates (the screen's for a top-level window), with a control id.
// With a widget, the widget stands for the window: its geometry is the window's, and
// moving or sizing the window moves or sizes the widget. The window lives until
// destroyWindow (which destroys its children first); the widget is not deleted.
// A widget keeps the geometry it has (rect is the window's place only once the widget is
// gone), and the window is destroyed with the widget. A parent that is no live window
// gives no window (null). Handles are never used twice in a process, so a handle kept
// after its window ended never names another window.
HWND createWindow(HWND parent, const RECT& rect, int controlId, const std::string& className, QWidget* widget = nullptr,
                  WindowProc proc = {});
void destroyWindow(HWND window);
// Whether window is a live window; the widget standing for it (null for none).
bool isWindow(HWND window);
QWidget* widgetOf(HWND window);
// The window's class name and control id ("" and 0 for no live window); not logged.
std::string windowClassName(HWND window);
int windowControlId(HWND window);
// The window whose updates are locked (null for none); not logged.
HWND lockedWindow();

// The window functions (GetParent, LockWindowUpdate, SendMessageW, GetWindowRect,
// SetWindowPos, GetSystemMetrics, GetDlgItem, MapWindowPoints, RedrawWindow). A window
// has no non-client area: its client rectangle starts at its top-left corner.
// Locking a window also stops its widget's updates until it is unlocked.
HWND getParent(HWND window);
bool lockWindowUpdate(HWND window);  // null unlocks; false while another window is locked
LRESULT sendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
bool getWindowRect(HWND window, RECT* rect);  // screen coordinates
bool setWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
int getSystemMetrics(int index);                                     // SM_CXDLGFRAME and SM_CYDLGFRAME; 0 for others
HWND getDlgItem(HWND dialog, int controlId);                         // a direct child with that id
int mapWindowPoints(HWND from, HWND to, POINT* points, UINT count);  // null: the screen
bool redrawWindow(HWND window, const RECT* update, void* region, UINT flags);

// The dialog-frame metrics the window system reports (tests choose them; default 3 x 3).
void setDialogFrameMetrics(int cx, int cy);

// Every call of the window functions above, one line each, e.g.
// "SetWindowPos(page, 0, 0, 412, 330, 0x0046)" with windows named by their class names
// ("null" for none, "invalid" for a handle of no live window); messages and flags in
// hexadecimal, control ids, coordinates and metrics in decimal. The last 4096 lines are kept.
std::vector<std::string> windowCallLog();
void clearWindowCallLog();

}  // namespace plat::user32
