// The device property sheet: a dialog with one tab per page of a property-page library,
// the page windows the library builds its pages in, and the OK, Cancel, Apply and Help
// buttons. Every part the pages may reach is a native window backed by its widget, so
// what a page does to its sheet through the window functions shows in the dialog.
#pragma once

#include <QtCore/QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frontends/qthost/PropertyPageLibrary.h"
#include "platform/os/qtbridge/NativeWindows.h"

class QDialog;
class QPushButton;
class QTabWidget;

namespace plat::qthost {

// Control ids of the sheet's windows, as the window system's property sheets number them.
inline constexpr int kSheetOk = 1;
inline constexpr int kSheetCancel = 2;
inline constexpr int kSheetHelp = 9;
inline constexpr int kSheetTabControl = 0x3020;
inline constexpr int kSheetApply = 0x3021;

struct SheetDevice {
  std::u16string title;     // the sheet's caption
  std::u16string classId;   // the class serving the device's service interface, as text
  std::u16string halClsid;  // the device's HAL_CLSID text
};

class PropertySheet {
 public:
  // Lines of what the sheet asked and was answered ("count: 2", "create 0: 1", ...).
  using Report = std::function<void(const std::string& line)>;

  // instance is the module handle the pages are given. The library must outlive the sheet.
  PropertySheet(PropertyPageLibrary& library, SheetDevice device, void* instance, Report report = {});
  // Destroys the pages still built, then the dialog and its windows.
  ~PropertySheet();
  PropertySheet(const PropertySheet&) = delete;
  PropertySheet& operator=(const PropertySheet&) = delete;

  // Shows the sheet, asks the library for its pages and builds each in a tab of its own
  // (a page the library refuses gets no tab). Answers the number of pages built.
  int build();

  // Presses a button (kSheetOk, kSheetApply, ...) as the user does: a disabled one does
  // nothing. OK and Apply apply every page; OK and Cancel close the sheet.
  void click(int controlId);
  bool isOpen() const { return m_open; }

  int tabCount() const;
  QString tabName(int tab) const;
  void selectTab(int tab);
  QDialog& dialog() { return *m_dialog; }
  QPushButton* button(int controlId) const;

 private:
  struct Page;

  void makeWindows();
  void placePages();
  void buildPage(Page& page);
  void removePage(Page& page);
  void showCurrentPage();
  std::string windowRects() const;
  bool applyPages();
  void closeSheet(int result);
  void handleClick(int controlId);
  static void pageChanged(void* cookie, int value);
  void say(const std::string& line) const;

  PropertyPageLibrary& m_library;
  SheetDevice m_device;
  void* m_instance;
  Report m_report;
  std::unique_ptr<QDialog> m_dialog;
  QTabWidget* m_tabs = nullptr;
  std::vector<std::pair<int, QPushButton*>> m_buttons;
  plat::user32::HWND m_sheetWindow = nullptr;
  plat::user32::HWND m_tabWindow = nullptr;
  std::vector<std::unique_ptr<Page>> m_pages;  // in tab order; each is its page's cookie
  int m_inLibrary = 0;                         // depth of calls into the library now running
  bool m_open = true;
};

}  // namespace plat::qthost
