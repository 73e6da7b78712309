// The property-sheet face of the panel: one connector per process behind the five
// exports, which makes the Qt application when the host has none, loads the catalogues,
// connects the sheet's one service object and builds, fits and keeps the pages.
#pragma once

#include <QtCore/QTranslator>
#include <list>

#include "platform/os/base/Types.h"
#include "platform/os/qtbridge/NativeWindows.h"
#include "platform/plx/plxhal/PLXHAL.h"

class NHScannerQTModule;
class QWinWidget;

class QTPropSheetConnector {
 public:
  QTPropSheetConnector() = default;
  ~QTPropSheetConnector();
  QTPropSheetConnector(const QTPropSheetConnector&) = delete;
  QTPropSheetConnector& operator=(const QTPropSheetConnector&) = delete;

  // The process's connector.
  static QTPropSheetConnector& Instance();
  // False once the library's connector has gone at unload (a module the toolkit deletes
  // after that finds no connector to tell).
  static bool Alive();

  // A call of a page that handles window messages while it waits (a message box, a call
  // to the service, a program's run), or Qt handling the pages' events inside a wait of a
  // host that is no Qt program. The host may close the sheet meanwhile, and the page and
  // Qt go on after it: the application this library made is deleted only when no such
  // call runs.
  class PageCall {
   public:
    PageCall();
    ~PageCall();
    PageCall(const PageCall&) = delete;
    PageCall& operator=(const PageCall&) = delete;
  };

  // Makes sure the Qt application exists and the catalogues are installed; always true.
  bool InitApplication();
  void ClearTranslationsLoaded() { m_bTranslationsLoaded = false; }

  int GetHWPPCount() const { return m_nPageCount; }
  int GetHWPPName(int index, BSTR* name);
  int CreateHWPropPage(int index, void* instance, plat::user32::HWND page, void* cookie, const char16_t* classId,
                       const char16_t* halClsid, void (*changed)(void* cookie, int value));
  // 1, or 0 when a page could not store what it changed.
  int ApplyChanges(int index);
  void DestroyHWPropPage(int index);

  std::size_t LivePages() const { return m_pages.size(); }
  bool HoldsService() const { return m_pService != nullptr; }

 private:
  // Process detach: the catalogues are to be loaded again and one registration of the
  // driver-settings translations goes.
  void Detach();
  bool ConnectService(const char16_t* classId, const char16_t* halClsid);
  // Makes the Qt application when there is none (the host is no Qt program).
  void MakeApplication(void* moduleHandle);
  // Deletes the application this library made, with its catalogues.
  void EndApplication();
  void FitSheet(plat::user32::HWND page, QWinWidget* widget);

  struct Page {
    NHScannerQTModule* module;
    QWinWidget* host;
  };
  bool m_bAppCreated = false;
  // The last page went while a page call ran: the application goes when none runs.
  bool m_bEndApplicationPending = false;
  std::list<Page> m_pages;
  IPLXHAL* m_pService = nullptr;
  int m_nPageCount = 2;
  QTranslator m_driverTranslator;
  QTranslator m_deviceTranslator;
  QTranslator m_flatbedTranslator;
  bool m_bTranslationsLoaded = false;
};
