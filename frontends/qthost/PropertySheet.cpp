// The sheet's dialog is laid out as the window system lays out a property sheet, by fixed
// places rather than a layout: the tab control, the page windows over its display area
// (children of the sheet, not of the tab control) and a row of buttons below. A page that
// grows the tab control, the sheet or moves the buttons does so through the windows, and
// nothing in the dialog moves them back.
#include "frontends/qthost/PropertySheet.h"

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTabWidget>
#include <algorithm>

#include "platform/os/base/Bstr.h"
#include "platform/os/base/Text.h"
#include "platform/os/qtbridge/QtWinMigrate.h"

namespace plat::qthost {

namespace user32 = plat::user32;

namespace {

// The dialog's measures in pixels: margins, the tab control's first size (about a
// standard property page with its tabs and frame) and the buttons.
constexpr int kMargin = 7;
constexpr int kTabWidth = 392;
constexpr int kTabHeight = 384;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 23;
constexpr int kButtonGap = 6;
// More pages than any sheet shows are not asked for.
constexpr int kMaxPages = 100;
// A click that comes while a call into the library runs (its waits handle the dialog's
// events) is taken up again after this long.
constexpr int kDeferredClickMs = 20;

// The dialog passes the window system's close (Escape, the close box) to the sheet, which
// closes as Cancel does.
class SheetDialog : public QDialog {
 public:
  std::function<void()> onReject;
  void reject() override {
    if (onReject)
      onReject();
    else
      QDialog::reject();
  }
};

struct ButtonSpec {
  int id;
  const char* text;
};
constexpr ButtonSpec kButtons[] = {
    {kSheetOk, "OK"}, {kSheetCancel, "Cancel"}, {kSheetApply, "&Apply"}, {kSheetHelp, "Help"}};

std::string rectText(user32::HWND window) {
  user32::RECT r;
  if (!user32::getWindowRect(window, &r)) return "none";
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

// Counts a call into the library for as long as it runs.
class LibraryCall {
 public:
  explicit LibraryCall(int& depth) : m_depth(depth) { ++m_depth; }
  ~LibraryCall() { --m_depth; }
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;

 private:
  int& m_depth;
};

}  // namespace

struct PropertySheet::Page {
  PropertySheet* sheet = nullptr;
  int index = 0;  // the library's page index
  QString name;
  QWidget* placeholder = nullptr;  // the tab's own page in the tab control (left empty)
  QWidget* widget = nullptr;       // the page window's widget, over the tab's display area
  user32::HWND window = nullptr;
  bool built = false;
  bool removed = false;
};

PropertySheet::PropertySheet(PropertyPageLibrary& library, SheetDevice device, void* instance, Report report)
    : m_library(library), m_device(std::move(device)), m_instance(instance), m_report(std::move(report)) {
  auto dialog = std::make_unique<SheetDialog>();
  dialog->onReject = [this] { handleClick(kSheetCancel); };
  m_dialog = std::move(dialog);
  m_dialog->setWindowTitle(QString::fromStdU16String(m_device.title));
  makeWindows();
}

PropertySheet::~PropertySheet() {
  closeSheet(QDialog::Rejected);
  user32::destroyWindow(m_sheetWindow);
}

void PropertySheet::makeWindows() {
  m_tabs = new QTabWidget(m_dialog.get());
  m_tabs->setGeometry(kMargin, kMargin, kTabWidth, kTabHeight);
  const int buttonTop = kMargin + kTabHeight + kMargin;
  int left = kMargin + kTabWidth - static_cast<int>(std::size(kButtons)) * (kButtonWidth + kButtonGap) + kButtonGap;
  for (const ButtonSpec& spec : kButtons) {
    auto* b = new QPushButton(QString::fromLatin1(spec.text), m_dialog.get());
    b->setGeometry(left, buttonTop, kButtonWidth, kButtonHeight);
    left += kButtonWidth + kButtonGap;
    const int id = spec.id;
    QObject::connect(b, &QPushButton::clicked, m_dialog.get(), [this, id] { handleClick(id); });
    m_buttons.emplace_back(id, b);
  }
  button(kSheetOk)->setDefault(true);
  button(kSheetApply)->setEnabled(false);  // until a page says it has changed
  button(kSheetHelp)->setEnabled(false);   // the pages offer no help through the sheet
  m_dialog->resize(kMargin + kTabWidth + kMargin, buttonTop + kButtonHeight + kMargin);

  m_sheetWindow = user32::createWindow(
      nullptr, user32::RECT{}, 0, "#32770", m_dialog.get(),
      [this](user32::HWND, UINT message, user32::WPARAM, user32::LPARAM) -> user32::LRESULT {
        return message == user32::PSM_GETTABCONTROL ? reinterpret_cast<user32::LRESULT>(m_tabWindow) : 0;
      });
  m_tabWindow = user32::createWindow(m_sheetWindow, user32::RECT{}, kSheetTabControl, "SysTabControl32", m_tabs);
  for (const auto& [id, b] : m_buttons) user32::createWindow(m_sheetWindow, user32::RECT{}, id, "Button", b);
  QObject::connect(m_tabs, &QTabWidget::currentChanged, m_dialog.get(), [this] { showCurrentPage(); });
}

QPushButton* PropertySheet::button(int controlId) const {
  for (const auto& [id, b] : m_buttons)
    if (id == controlId) return b;
  return nullptr;
}

int PropertySheet::tabCount() const { return m_tabs->count(); }
QString PropertySheet::tabName(int tab) const { return m_tabs->tabText(tab); }
void PropertySheet::selectTab(int tab) { m_tabs->setCurrentIndex(tab); }

void PropertySheet::say(const std::string& line) const {
  if (m_report) m_report(line);
}

int PropertySheet::build() {
  int count = 0;
  {
    LibraryCall call(m_inLibrary);
    count = m_library.getCount();
  }
  say("count: " + std::to_string(count));
  for (int i = 0; i < std::clamp(count, 0, kMaxPages); ++i) {
    BSTR name = nullptr;
    int named = 0;
    {
      LibraryCall call(m_inLibrary);
      named = m_library.getName(i, &name);
    }
    const std::u16string text(plat::bstrView(name));
    plat::bstrFree(name);
    // A page without a name has no tab to show it in.
    say("name " + std::to_string(i) + ": " + (named ? plat::toUtf8(text) : std::string("none")));
    if (!named) continue;
    auto page = std::make_unique<Page>();
    page->sheet = this;
    page->index = i;
    page->name = QString::fromStdU16String(text);
    page->placeholder = new QWidget;
    m_tabs->addTab(page->placeholder, page->name);
    m_pages.push_back(std::move(page));
  }
  // The tab control lays out its display area when it is shown; the pages go there.
  m_dialog->show();
  QApplication::processEvents();
  placePages();
  int built = 0;
  for (auto& page : m_pages) {
    buildPage(*page);
    if (page->built) ++built;
  }
  if (m_tabs->count() > 0) m_tabs->setCurrentIndex(0);
  showCurrentPage();
  say("pages: " + std::to_string(built));
  return built;
}

void PropertySheet::placePages() {
  const QWidget* area = m_tabs->currentWidget();
  if (!area) return;
  const QRect rect(area->mapTo(m_dialog.get(), QPoint(0, 0)), area->size());
  for (auto& page : m_pages) {
    page->widget = new QWidget(m_dialog.get());
    page->widget->setGeometry(rect);
    page->widget->hide();
    page->window =
        user32::createWindow(m_sheetWindow, user32::RECT{rect.left(), rect.top(), rect.right() + 1, rect.bottom() + 1},
                             0, "PropPage", page->widget);
  }
}

void PropertySheet::buildPage(Page& page) {
  // The window system builds a page when its tab is first shown: the page's tab is the
  // current one while it is built.
  m_tabs->setCurrentWidget(page.placeholder);
  const std::string n = std::to_string(page.index);
  say("before " + n + ": " + windowRects());
  user32::clearWindowCallLog();
  int result = 0;
  {
    LibraryCall call(m_inLibrary);
    result = m_library.createPage(page.index, m_instance, page.window, &page, m_device.classId.c_str(),
                                  m_device.halClsid.c_str(), &PropertySheet::pageChanged);
  }
  const std::vector<std::string> calls = user32::windowCallLog();
  say("create " + n + ": " + std::to_string(result));
  for (const std::string& line : calls) say("call " + n + ": " + line);
  say("after " + n + ": " + windowRects());
  if (!result) {
    removePage(page);
    return;
  }
  page.built = true;
  for (QObject* child : page.widget->children())
    if (auto* content = dynamic_cast<QWinWidget*>(child))
      say("content " + n + ": " + rectText(content->nativeWindow()));
}

void PropertySheet::removePage(Page& page) {
  page.removed = true;
  m_tabs->removeTab(m_tabs->indexOf(page.placeholder));
  delete page.placeholder;
  page.placeholder = nullptr;
  delete page.widget;  // its window goes with it
  page.widget = nullptr;
  page.window = nullptr;
}

void PropertySheet::showCurrentPage() {
  const QWidget* current = m_tabs->currentWidget();
  for (auto& page : m_pages) {
    if (page->removed || !page->widget) continue;
    const bool shown = current && page->placeholder == current;
    page->widget->setVisible(shown);
    if (shown) page->widget->raise();
  }
}

std::string PropertySheet::windowRects() const {
  std::string text = "sheet=" + rectText(m_sheetWindow) + " tab=" + rectText(m_tabWindow);
  for (const auto& page : m_pages)
    if (!page->removed && page->placeholder == m_tabs->currentWidget()) text += " page=" + rectText(page->window);
  for (const ButtonSpec& spec : kButtons)
    text += std::string(" ") + spec.text + "=" + rectText(user32::getDlgItem(m_sheetWindow, spec.id));
  return text;
}

void PropertySheet::pageChanged(void* cookie, int value) {
  auto* page = static_cast<Page*>(cookie);
  if (!page || !page->sheet) return;
  page->sheet->say("changed " + std::to_string(page->index) + ": " + std::to_string(value));
  if (value && page->sheet->m_open) page->sheet->button(kSheetApply)->setEnabled(true);
}

bool PropertySheet::applyPages() {
  bool stored = true;
  for (auto& page : m_pages) {
    if (!page->built) continue;
    int result = 0;
    {
      LibraryCall call(m_inLibrary);
      result = m_library.applyChanges(page->index);
    }
    say("apply " + std::to_string(page->index) + ": " + std::to_string(result));
    if (!result) stored = false;
  }
  // What could not be stored is still to be applied.
  if (stored) button(kSheetApply)->setEnabled(false);
  return stored;
}

void PropertySheet::click(int controlId) {
  QPushButton* b = button(controlId);
  if (b && b->isEnabled() && b->isVisible()) b->click();
}

void PropertySheet::handleClick(int controlId) {
  if (!m_open) return;
  if (m_inLibrary > 0) {
    // The library is in the middle of a call (its wait handles the dialog's events): the
    // click is taken up when that call has returned.
    QTimer::singleShot(kDeferredClickMs, m_dialog.get(), [this, controlId] { handleClick(controlId); });
    return;
  }
  switch (controlId) {
    case kSheetApply:
      say("click: apply");
      applyPages();
      break;
    case kSheetOk:
      say("click: ok");
      // A page that could not store its changes keeps the sheet open.
      if (applyPages()) closeSheet(QDialog::Accepted);
      break;
    case kSheetCancel:
      say("click: cancel");
      closeSheet(QDialog::Rejected);
      break;
    default:
      break;
  }
}

void PropertySheet::closeSheet(int result) {
  if (!m_open) return;
  m_open = false;
  for (auto& page : m_pages) {
    if (!page->built) continue;
    {
      LibraryCall call(m_inLibrary);
      m_library.destroyPage(page->index);
    }
    page->built = false;
    say("destroy " + std::to_string(page->index));
  }
  m_dialog->done(result);
}

}  // namespace plat::qthost
