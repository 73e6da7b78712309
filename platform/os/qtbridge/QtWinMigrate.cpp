// The Qt application made inside a native host on demand, and the widget that lives in a
// window of the host.
#include "platform/os/qtbridge/QtWinMigrate.h"

#include <dlfcn.h>

#include <QtWidgets/QApplication>

#include "platform/os/qtbridge/QtMessagePump.h"

namespace {

// Qt keeps the argument count and vector it was given for the application's whole life,
// and an application made here may be destroyed and made again: they are static.
int g_argc = 1;
char g_programName[] = "QMfcApp";
char* g_argv[] = {g_programName, nullptr};

// One more reference to the module that holds the address, taken without loading
// anything: null when the address lies in no module loaded by name (the main program
// itself, which stays loaded anyway).
void* referenceModuleOf(void* address) {
  Dl_info info{};
  if (!address || !dladdr(address, &info) || !info.dli_fname) return nullptr;
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

}  // namespace

bool QMfcApp::pluginInstance(void* moduleHandle) {
  if (QCoreApplication::instance()) return false;
  void* module = referenceModuleOf(moduleHandle);
  auto* app = new QApplication(g_argc, g_argv);
  // The module that asked stays loaded while the application it asked for lives (its
  // code may be running the application's objects until then).
  if (module) QObject::connect(app, &QObject::destroyed, [module] { dlclose(module); });
  plat::qthost::pumpQtEventsWhileWaiting();
  return true;
}

QWinWidget::QWinWidget(plat::user32::HWND parentWindow, QObject* parent, Qt::WindowFlags flags)
    : QWidget(nullptr, flags), m_parentWindow(parentWindow) {
  // Shown inside the widget that stands for the native parent, if there is one;
  // otherwise a widget of its own. The Qt object given owns it (deletes it when it goes)
  // without being its parent widget.
  if (QWidget* host = plat::user32::widgetOf(parentWindow)) setParent(host, windowFlags() & ~Qt::WindowType_Mask);
  if (parent) connect(parent, &QObject::destroyed, this, [this] { delete this; });
  const QSize size = this->size();
  m_window = plat::user32::createWindow(parentWindow, plat::user32::RECT{0, 0, size.width(), size.height()}, 0,
                                        "QWinWidget", this);
  // A widget of its own is placed where its window is: at the native parent's corner.
  if (m_window && parentWindow && !parentWidget())
    plat::user32::setWindowPos(m_window, nullptr, 0, 0, 0, 0, plat::user32::SWP_NOSIZE | plat::user32::SWP_NOZORDER);
}

QWinWidget::~QWinWidget() { plat::user32::destroyWindow(m_window); }

void QWinWidget::setVisible(bool visible) {
  const bool sizeChosen = testAttribute(Qt::WA_Resized);
  QWidget::setVisible(visible);
  if (visible && !sizeChosen) {
    adjustSize();
    setAttribute(Qt::WA_Resized, false);  // still no size chosen: the next showing fits again
  }
}
