// The property-sheet connector: application and catalogues, the sheet's service object,
// the pages and the fitting of the sheet around them.
#include "configui/QTPropSheetConnector.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtWidgets/QApplication>
#include <algorithm>
#include <functional>
#include <new>
#include <vector>

#include "configui/DriverConfigResources.h"
#include "configui/NHScannerQTModule.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Guid.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Variant.h"
#include "platform/os/kernelobjects/Wait.h"
#include "platform/os/qtbridge/QtWinMigrate.h"

namespace u32 = plat::user32;

namespace {
// Hosts Qt pages inside a native property sheet. Creating a page connects the shared service
// object if there is none yet, makes the Qt application and its catalogues, builds a host widget
// with the module in it and enlarges the sheet to fit. Destroying the last page ends the
// application and disconnects the service. Because pages handle window messages while they work, a
// page can be destroyed inside its own call; a count of running page calls then postpones deleting
// the application until the outermost call returns.
bool g_connectorGone = false;
// Page calls now running on the thread of the pages.
int g_pageCalls = 0;
}  // namespace

QTPropSheetConnector::PageCall::PageCall() { ++g_pageCalls; }

QTPropSheetConnector::PageCall::~PageCall() {
  // Nested calls only lower the count; the outermost one does the postponed work. The flag is
  // tested before Instance(), since the static connector may already be destroyed.
  if (--g_pageCalls > 0 || g_connectorGone) return;
  QTPropSheetConnector& connector = Instance();
  // A page created since the request keeps the application, so the list is checked again here.
  if (connector.m_bEndApplicationPending && connector.m_pages.empty()) connector.EndApplication();
  connector.m_bEndApplicationPending = false;
}

QTPropSheetConnector& QTPropSheetConnector::Instance() {
  static QTPropSheetConnector connector;
  return connector;
}

// Reads a plain namespace variable, so it can still be asked after the connector has been
// destroyed.
bool QTPropSheetConnector::Alive() { return !g_connectorGone; }

QTPropSheetConnector::~QTPropSheetConnector() {
  // Set before anything is torn down, so that a page call ending later leaves the connector alone.
  g_connectorGone = true;
  // The library's process detach; a connection kept without a live page (its page could
  // not be built) goes with the library.
  Detach();
  if (m_pService) m_pService->Release();
  m_pService = nullptr;
}

void QTPropSheetConnector::MakeApplication(void* moduleHandle) {
  m_bEndApplicationPending = false;  // an application still here is used again
  // Also keeps the message pump below from being wrapped a second time for the same application.
  if (m_bAppCreated) return;
  m_bAppCreated = QMfcApp::pluginInstance(moduleHandle);
  if (!m_bAppCreated) return;
  // Qt handles the pages' events only inside the host's message-pumping waits: that
  // handling is a page call too, so that the application is not deleted under it.
  const std::function<void()> qtEvents = plat::setThreadMessagePump({});
  if (qtEvents)
    plat::setThreadMessagePump([qtEvents] {
      const PageCall call;
      qtEvents();
    });
}

void QTPropSheetConnector::EndApplication() {
  m_bEndApplicationPending = false;
  // An application that was not made here belongs to the host process and is left alone.
  if (!QCoreApplication::instance() || !m_bAppCreated) return;
  m_bTranslationsLoaded = false;
  UnregisterDriverConfigResources();
  delete QCoreApplication::instance();
  m_bAppCreated = false;
}

bool QTPropSheetConnector::InitApplication() {
  MakeApplication(nullptr);
  // Only the language part of the locale counts: "de_DE" becomes "de", which selects
  // ":translations/scannerqv_de".
  const QString language = QLocale::system().name().left(2);
  if (!m_bTranslationsLoaded) {
    if (m_deviceTranslator.load(QStringLiteral(":translations/scannerqv_") + language))
      QCoreApplication::installTranslator(&m_deviceTranslator);
    if (m_flatbedTranslator.load(QStringLiteral(":flatbed_translations/scannerqv_") + language))
      QCoreApplication::installTranslator(&m_flatbedTranslator);
    RegisterDriverConfigResources();
    if (m_driverTranslator.load(QStringLiteral(":translations/plxdriverconfigui_") + language))
      QCoreApplication::installTranslator(&m_driverTranslator);
    // Set even when a catalogue was not found, so a missing language is not searched for again;
    // the texts then stay in their source language.
    m_bTranslationsLoaded = true;
  }
  return true;
}

int QTPropSheetConnector::GetHWPPName(int index, BSTR* name) {
  // The catalogues have to be installed before translate() below, as the sheet may ask for names
  // before any page exists.
  InitApplication();
  static const char* const kNames[] = {"Device settings", "Driver settings", "Application settings"};
  if (index < 0 || index > 2 || !name) return 0;
  BSTR text = plat::bstrAlloc(QCoreApplication::translate("Global", kNames[index]).toStdU16String());
  if (!text) return 0;
  *name = text;
  return 1;
}

// False only when the object was created but refused the connection. A missing or malformed class
// id, or a failed creation, gives true with m_pService still null, and the next page created tries
// again.
bool QTPropSheetConnector::ConnectService(const char16_t* classId, const char16_t* halClsid) {
  GUID clsid{};
  if (!classId || !plat::parseGuid(classId, clsid)) return true;  // built without a service object
  void* object = nullptr;
  if (FAILED(plat::com::createInstance(clsid, nullptr, plat::com::CLSCTX_ALL, IID_IPLXHAL, &object)) || !object)
    return true;
  m_pService = static_cast<IPLXHAL*>(object);
  CComBSTR input(u"<HAL_CLSID>\r\n\t" + std::u16string(halClsid ? halClsid : u"") + u"\r\n</HAL_CLSID>");
  BSTR output = nullptr;
  plat::com::Variant in, out;
  HRESULT hr = E_FAIL;
  try {
    hr = m_pService->Control(PLXHAL_CC_CONNECT, input.m_str, &output, &in, &out);
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  plat::bstrFree(output);
  // Only S_OK counts as connected; another success code such as S_FALSE also releases the object.
  if (hr == S_OK) return true;
  m_pService->Release();
  m_pService = nullptr;
  return false;
}

int QTPropSheetConnector::CreateHWPropPage(int index, void* instance, u32::HWND page, void* cookie,
                                           const char16_t* classId, const char16_t* halClsid,
                                           void (*changed)(void* cookie, int value)) {
  if (index < 0 || index >= m_nPageCount) return 0;
  // Done before any widget exists, so a refused connection leaves nothing to undo. Later pages
  // share the object already connected.
  if (!m_pService && !ConnectService(classId, halClsid)) return 0;
  // Must come before InitApplication, which passes a null handle; once the application exists, the
  // handle of a later call is not used.
  MakeApplication(instance);
  InitApplication();

  auto* host = new (std::nothrow) QWinWidget(page);
  if (!host) return 0;
  auto* module = new (std::nothrow) NHScannerQTModule(nullptr, host, cookie, index, changed);
  if (!module) {
    delete host;
    return 0;
  }
  // FitSheet measures the host's native window, so the host needs its final size first.
  host->adjustSize();
  host->show();
  FitSheet(page, host);

  QString guid = QString::fromStdU16String(halClsid ? halClsid : u"");
  module->setGuid(guid);
  // The module gets its identity and the service, which may be null, before InitControls runs.
  module->setModule_Instance(m_pService);
  module->InitControls();
  m_pages.push_back({module, host});
  module->show();
  return 1;
}

// Enlarges the page, then the tab control, then the sheet, and moves the sheet's buttons by the
// same amount; the tab control and sheet are never shrunk. Drawing is locked meanwhile, so each
// way out has to unlock it.
void QTPropSheetConnector::FitSheet(u32::HWND page, QWinWidget* widget) {
  const u32::HWND sheet = u32::getParent(page);
  u32::lockWindowUpdate(sheet);
  const u32::HWND tab = reinterpret_cast<u32::HWND>(u32::sendMessage(sheet, u32::PSM_GETTABCONTROL, 0, 0));
  // A window that cannot be found is not fitted: nothing is sized from a rectangle that
  // was never read.
  u32::RECT sheetRect{}, tabRect{}, widgetRect{}, pageRect{};
  const bool sheetFound = u32::getWindowRect(sheet, &sheetRect) && u32::getWindowRect(tab, &tabRect);
  if (!u32::getWindowRect(widget->nativeWindow(), &widgetRect) || !u32::getWindowRect(page, &pageRect)) {
    u32::lockWindowUpdate(nullptr);
    return;
  }
  const LONG widgetWidth = widgetRect.right - widgetRect.left;
  const LONG widgetHeight = widgetRect.bottom - widgetRect.top;

  // The 12 extra units are a margin of 6 on each side, matching the offset 6, 6 given to the
  // widget next.
  u32::setWindowPos(page, nullptr, 0, 0, widgetWidth + 12, widgetHeight + 12,
                    u32::SWP_NOMOVE | u32::SWP_NOZORDER | u32::SWP_SHOWWINDOW);
  u32::setWindowPos(widget->nativeWindow(), nullptr, 6, 6, 0, 0,
                    u32::SWP_NOSIZE | u32::SWP_NOZORDER | u32::SWP_SHOWWINDOW);

  // The tab control holds the page at its offset inside it, the page and a dialog frame.
  const LONG neededWidth =
      u32::getSystemMetrics(u32::SM_CXDLGFRAME) + widgetWidth + 12 + (pageRect.left - tabRect.left);
  const LONG neededHeight =
      u32::getSystemMetrics(u32::SM_CYDLGFRAME) + widgetHeight + 12 + (pageRect.top - tabRect.top);
  const LONG tabWidth = tabRect.right - tabRect.left;
  const LONG tabHeight = tabRect.bottom - tabRect.top;
  if (!sheetFound || (tabWidth >= neededWidth && tabHeight >= neededHeight)) {
    u32::lockWindowUpdate(nullptr);
    return;
  }
  u32::setWindowPos(tab, nullptr, 0, 0, std::max(neededWidth, tabWidth), std::max(neededHeight, tabHeight),
                    u32::SWP_NOMOVE | u32::SWP_NOZORDER);
  // Starts as the old rectangle, so if the new one cannot be read, dx and dy are 0 and the sheet
  // keeps its size.
  u32::RECT grown = tabRect;
  u32::getWindowRect(tab, &grown);
  const LONG dx = grown.right - tabRect.right;
  const LONG dy = grown.bottom - tabRect.bottom;
  u32::setWindowPos(sheet, nullptr, 0, 0, (sheetRect.right - sheetRect.left) + dx,
                    (sheetRect.bottom - sheetRect.top) + dy, u32::SWP_NOMOVE | u32::SWP_NOZORDER);
  for (int id : {1, 2, 0x3021, 9}) {
    const u32::HWND button = u32::getDlgItem(sheet, id);
    u32::RECT r{};
    if (!button || !u32::getWindowRect(button, &r)) continue;
    u32::POINT corner{r.left, r.top};
    // getWindowRect gives screen coordinates, but a child window is placed in its parent's client
    // coordinates.
    u32::mapWindowPoints(nullptr, sheet, &corner, 1);
    u32::setWindowPos(button, nullptr, corner.x + dx, corner.y + dy, 0, 0, u32::SWP_NOSIZE | u32::SWP_NOZORDER);
  }
  u32::lockWindowUpdate(nullptr);
  u32::redrawWindow(sheet, nullptr, nullptr, u32::RDW_INVALIDATE);
}

// Pages with another index or without changes are skipped and count as success, so 0 means that a
// matching page failed to apply.
int QTPropSheetConnector::ApplyChanges(int index) {
  // A page's Apply may show a box, which handles window messages: the sheet may destroy
  // pages meanwhile, so the pages are taken from a list of their own.
  std::vector<QPointer<NHScannerQTModule>> pages;
  for (const Page& p : m_pages) pages.emplace_back(p.module);
  int result = 1;
  // The QPointer turns null when its module is deleted, so a page destroyed during an earlier
  // Apply is skipped.
  for (const QPointer<NHScannerQTModule>& module : pages)
    if (module && module->pageIndex() == index && module->changedFlag() && !module->ApplyChanges()) result = 0;
  return result;
}

void QTPropSheetConnector::DestroyHWPropPage(int index) {
  const auto found =
      std::find_if(m_pages.begin(), m_pages.end(), [&](const Page& p) { return p.module->pageIndex() == index; });
  if (found == m_pages.end()) return;
  // Copied because erase invalidates the iterator. The entry leaves the list before the deletes,
  // so a call arriving during them no longer finds the page.
  const Page page = *found;
  m_pages.erase(found);
  // The module goes before the host it was built in; a Qt parent deletes its children, so the
  // other order could delete it twice.
  delete page.module;
  delete page.host;
  if (!m_pages.empty()) return;
  // Deleting the application under a running page call would pull it away from code still on the
  // stack, so the end of the outermost PageCall does it.
  if (g_pageCalls > 0)
    m_bEndApplicationPending = m_bAppCreated;
  else
    EndApplication();
  if (m_pService) {
    LONG status = 0;
    // Exceptions from the service are swallowed here and at the disconnect, so the reference is
    // still released and the pointer cleared.
    try {
      m_pService->UnlockScanner(&status);
    } catch (...) {
    }
    BSTR output = nullptr;
    plat::com::Variant in, out;
    try {
      m_pService->Control(PLXHAL_CC_DISCONNECT, nullptr, &output, &in, &out);
    } catch (...) {
    }
    plat::bstrFree(output);
    m_pService->Release();
    m_pService = nullptr;
  }
}

// Leaves the application and the service alone; clearing the flag makes a later InitApplication
// register the resources again.
void QTPropSheetConnector::Detach() {
  m_bTranslationsLoaded = false;
  UnregisterDriverConfigResources();
}
