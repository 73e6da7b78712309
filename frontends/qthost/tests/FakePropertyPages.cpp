// A property-page library for the sheet's tests: the five exports, pages that are a
// QWinWidget in the page window holding a label of a chosen size, and a sheet fitting that
// grows the tab control and the sheet and moves the buttons as a real page does. What it
// is asked it prints ("fake: ..."); what it answers the environment chooses:
//   FAKE_PAGES_COUNT       the page count (default 2)
//   FAKE_PAGES_UNNAMED     a page index (or "N+": every index from N) without a name
//   FAKE_PAGES_REFUSE      a page index whose creation is refused
//   FAKE_PAGES_CHANGE      when set, each page says it changed while it is built
//   FAKE_PAGES_APPLY       what ApplyChanges answers (default 1)
//   FAKE_PAGES_SIZE        the pages' content, "WxH" (default 520x440)
#include <QtWidgets/QLabel>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/os/base/Bstr.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/qtbridge/NativeWindows.h"
#include "platform/os/qtbridge/QtWinMigrate.h"

namespace {

namespace user32 = plat::user32;
using user32::HWND;

std::map<int, QWinWidget*>& pages() {
  static std::map<int, QWinWidget*> live;
  return live;
}

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

bool matchesIndex(const char* name, int index) {
  const char* v = std::getenv(name);
  if (!v || !*v) return false;
  const std::string text(v);
  if (!text.empty() && text.back() == '+') return index >= std::atoi(text.c_str());
  return index == std::atoi(text.c_str());
}

void say(const std::string& line) {
  std::printf("fake: %s\n", line.c_str());
  std::fflush(stdout);
}

QSize contentSize() {
  int w = 520;
  int h = 440;
  if (const char* v = std::getenv("FAKE_PAGES_SIZE")) std::sscanf(v, "%dx%d", &w, &h);
  return QSize(w, h);
}

// Grows the sheet so that the page holds the content with a 6-pixel border.
void fitSheet(HWND page, HWND content, const QSize& size) {
  const HWND sheet = user32::getParent(page);
  user32::lockWindowUpdate(sheet);
  const auto tab = reinterpret_cast<HWND>(user32::sendMessage(sheet, user32::PSM_GETTABCONTROL, 0, 0));
  user32::RECT tabRect;
  user32::RECT pageRect;
  user32::getWindowRect(tab, &tabRect);
  user32::getWindowRect(page, &pageRect);
  const UINT keep = user32::SWP_NOZORDER | user32::SWP_SHOWWINDOW;
  user32::setWindowPos(page, nullptr, 0, 0, size.width() + 12, size.height() + 12, user32::SWP_NOMOVE | keep);
  user32::setWindowPos(content, nullptr, 6, 6, 0, 0, user32::SWP_NOSIZE | keep);
  const int needW =
      (pageRect.left - tabRect.left) + size.width() + 12 + user32::getSystemMetrics(user32::SM_CXDLGFRAME);
  const int needH = (pageRect.top - tabRect.top) + size.height() + 12 + user32::getSystemMetrics(user32::SM_CYDLGFRAME);
  const int tabW = tabRect.right - tabRect.left;
  const int tabH = tabRect.bottom - tabRect.top;
  if (needW > tabW || needH > tabH) {
    user32::setWindowPos(tab, nullptr, 0, 0, std::max(needW, tabW), std::max(needH, tabH),
                         user32::SWP_NOMOVE | user32::SWP_NOZORDER);
    user32::RECT grown;
    user32::getWindowRect(tab, &grown);
    const int dx = grown.right - tabRect.right;
    const int dy = grown.bottom - tabRect.bottom;
    user32::RECT sheetRect;
    user32::getWindowRect(sheet, &sheetRect);
    user32::setWindowPos(sheet, nullptr, 0, 0, sheetRect.right - sheetRect.left + dx,
                         sheetRect.bottom - sheetRect.top + dy, user32::SWP_NOMOVE | user32::SWP_NOZORDER);
    for (int id : {1, 2, 0x3021, 9}) {
      const HWND button = user32::getDlgItem(sheet, id);
      user32::RECT r;
      if (!button || !user32::getWindowRect(button, &r)) continue;
      user32::POINT corner{r.left, r.top};
      user32::mapWindowPoints(nullptr, sheet, &corner, 1);
      user32::setWindowPos(button, nullptr, corner.x + dx, corner.y + dy, 0, 0,
                           user32::SWP_NOSIZE | user32::SWP_NOZORDER);
    }
  }
  user32::lockWindowUpdate(nullptr);
  user32::redrawWindow(sheet, nullptr, nullptr, user32::RDW_INVALIDATE);
}

}  // namespace

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT int GetHWPPCount() { return envInt("FAKE_PAGES_COUNT", 2); }

FAKE_EXPORT int GetHWPPName(int index, BSTR* name) {
  if (!name || index < 0 || matchesIndex("FAKE_PAGES_UNNAMED", index)) return 0;
  const std::u16string text = index == 0   ? u"Device settings"
                              : index == 1 ? u"Driver settings"
                                           : u"Page " + plat::toUtf16(std::to_string(index + 1));
  *name = plat::bstrAlloc(text);
  return *name ? 1 : 0;
}

FAKE_EXPORT int CreateHWPropPage(int index, void* instance, HWND page, void* cookie, const char16_t* classId,
                                 const char16_t* halClsid, void (*changed)(void*, int)) {
  say("create " + std::to_string(index) + " instance=" + (instance ? "given" : "null") +
      " classId=" + plat::toUtf8(classId ? classId : u"") + " halClsid=" + plat::toUtf8(halClsid ? halClsid : u"") +
      " apartment=" + (plat::com::currentApartment() == plat::com::ApartmentKind::SingleThreaded ? "sta" : "other") +
      " page=" + user32::windowClassName(page));
  if (matchesIndex("FAKE_PAGES_REFUSE", index)) return 0;
  QMfcApp::pluginInstance(instance);
  auto* widget = new QWinWidget(page);
  const QSize size = contentSize();
  auto* label = new QLabel(QStringLiteral("Fake page %1").arg(index), widget);
  label->setAlignment(Qt::AlignCenter);
  label->setGeometry(0, 0, size.width(), size.height());
  widget->resize(size);
  widget->show();
  fitSheet(page, widget->nativeWindow(), size);
  pages()[index] = widget;
  if (std::getenv("FAKE_PAGES_CHANGE") && changed) changed(cookie, 1);
  return 1;
}

FAKE_EXPORT int ApplyChanges(int index) {
  say("apply " + std::to_string(index));
  return envInt("FAKE_PAGES_APPLY", 1);
}

FAKE_EXPORT void DestroyHWPropPage(int index) {
  say("destroy " + std::to_string(index));
  const auto it = pages().find(index);
  if (it == pages().end()) return;
  delete it->second;
  pages().erase(it);
}
