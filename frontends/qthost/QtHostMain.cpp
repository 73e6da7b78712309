// The maker's Qt host as far as a scanner module needs it: it finds the scanner's module
// through the in-process module's DLLPath, loads it as a Qt plug-in, reaches it through
// its four interfaces, hands it the device and the service, and shows its panel under a
// header styled as the module asks.
//
//   PLXQtHost.exe [--report] [--screenshot FILE.png] [--device FRIENDLY-NAME]
//
// --report prints what the module answered, one "name: value" line each; --screenshot
// saves the window as a picture and ends. Exit status 0, or 1 with a message on stderr.
#include <QtCore/QPluginLoader>
#include <QtCore/QTimer>
#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QVBoxLayout>
#include <cstdio>
#include <memory>
#include <string>

#include "frontends/qthost/ImagingDevice.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Guid.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/qtbridge/QtMessagePump.h"
#include "platform/plx/plxhal/NemroModule.h"
#include "platform/plx/plxhal/PLXHAL.h"
#include "platform/plx/plxhal/PLXHALMarshal.h"
#include "platform/plx/plxhal/PLXModule.h"

namespace {

// Tells on standard output what the module signals.
class ModuleListener : public QObject {
  Q_OBJECT
 public slots:
  void settingsChanged(QObject*) {
    std::printf("signal: moduleSettingsHaveChanged\n");
    std::fflush(stdout);
  }
  void helpTopic(QString& topic, QString& subtopic) {
    std::printf("signal: invokeGlobalHelpTopic %s %s\n", topic.toUtf8().constData(), subtopic.toUtf8().constData());
    std::fflush(stdout);
  }
};

int fail(const std::string& message) {
  std::fprintf(stderr, "PLXQtHost: %s\n", message.c_str());
  return 1;
}

std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// The module's four interfaces, as its plug-in gave them.
struct ModuleFaces {
  INemroModuleBase* base = nullptr;
  INemroModuleScanner* scanner = nullptr;
  INemroModuleDocPanel* docPanel = nullptr;
  INemroModuleCfgPanel* cfgPanel = nullptr;
};

// Hands the module the device and connects the in-process module to the device's service;
// the connection's result.
HRESULT connectModule(const plat::qthost::ImagingDevice& device, plat::plx::IPLXUIModule& uiModule,
                      INemroModuleBase& base, plat::com::ComPtr<IPLXHAL>& hal) {
  QString guid = QString::fromStdU16String(device.halClsid);
  base.setGuid(guid);
  const HRESULT hr = uiModule.QueryInterface(IID_IPLXHAL, hal.putVoid());
  if (FAILED(hr)) return hr;
  CComBSTR connect(u"<HAL_CLSID>\r\n\t" + device.halClsid + u"\r\n</HAL_CLSID>");
  CComBSTR out;
  VARIANT in{}, result{};
  const HRESULT connected = hal->Control(PLXHAL_CC_CONNECT, connect.m_str, &out.m_str, &in, &result);
  base.setModule_Instance(hal.get());
  return connected;
}

// The window: the module's header (its style, image and display name) over its configuration
// panel. The module's image and panel (none when it has none) are handed out too.
std::unique_ptr<QWidget> makeWindow(const plat::qthost::ImagingDevice& device, const ModuleFaces& module,
                                    std::unique_ptr<QPixmap>& image, QWidget*& panel) {
  auto window = std::make_unique<QWidget>();
  window->setWindowTitle(QString::fromStdU16String(device.friendlyName));
  auto* layout = new QVBoxLayout(window.get());
  auto* header = new QFrame(window.get());
  header->setObjectName(QStringLiteral("moduleHeader"));
  header->setStyleSheet(QStringLiteral("QFrame#moduleHeader ") + module.scanner->getHeaderStyleSheet());
  auto* headerLayout = new QHBoxLayout(header);
  auto* picture = new QLabel(header);
  image.reset(module.base->getImage(0));
  if (image) picture->setPixmap(*image);
  auto* title = new QLabel(module.scanner->getDisplayName(), header);
  QFont titleFont = title->font();
  titleFont.setBold(true);
  titleFont.setPointSize(titleFont.pointSize() + 4);
  title->setFont(titleFont);
  headerLayout->addWidget(picture);
  headerLayout->addWidget(title, 1);
  layout->addWidget(header);
  auto* tabs = new QTabWidget(window.get());
  panel = module.cfgPanel->getCfgPanelUI(0);
  QWidget* page = panel ? panel : new QLabel(QStringLiteral("(this module has no configuration panel)"));
  tabs->addTab(page, module.cfgPanel->getCfgPanelTabName(0));
  layout->addWidget(tabs, 1);
  return window;
}

// What the module answered, one "name: value" line each.
void printReport(const std::string& hostPath, const plat::qthost::ImagingDevice& device, const ModuleFaces& module,
                 const QPixmap* image, const QWidget* panel, HRESULT connected) {
  const auto line = [](const char* name, const QString& value) {
    std::printf("%s: %s\n", name, value.toUtf8().constData());
  };
  line("panel", QString::fromStdString(hostPath));
  line("device", QString::fromStdU16String(device.friendlyName));
  line("kind", QString::number(module.base->getModuleKind()));
  line("models", module.base->getSupportedModels().join(QLatin1Char(',')));
  line("model", module.base->getModelName());
  line("enabled", module.base->isModuleEnabled() ? QStringLiteral("true") : QStringLiteral("false"));
  line("display", module.scanner->getDisplayName());
  line("font", module.scanner->getFontName());
  line("header", module.scanner->getHeaderStyleSheet());
  line("image", image && !image->isNull() ? QStringLiteral("%1x%2").arg(image->width()).arg(image->height())
                                          : QStringLiteral("none"));
  line("docpanel", module.docPanel->getDocPanelUI(0) ? QStringLiteral("yes") : QStringLiteral("none"));
  line("doctab", module.docPanel->getDocPanelTabName(0));
  line("cfgpanel", panel ? panel->objectName() : QStringLiteral("none"));
  line("cfgtab", module.cfgPanel->getCfgPanelTabName(0));
  line("connect", QString::fromStdString(hex(connected)));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The module's waits (for a program it starts, for the service) keep the window answering.
  plat::qthost::pumpQtEventsWhileWaiting();
  const QStringList args = app.arguments();
  const bool report = args.contains(QStringLiteral("--report"));
  const int shotAt = args.indexOf(QStringLiteral("--screenshot"));
  const QString screenshot = shotAt > 0 && shotAt + 1 < args.size() ? args[shotAt + 1] : QString();
  const int deviceAt = args.indexOf(QStringLiteral("--device"));
  const std::u16string wanted =
      deviceAt > 0 && deviceAt + 1 < args.size() ? args[deviceAt + 1].toStdU16String() : std::u16string();

  // The platform's proxy and stub of IPLXHAL, through which the module reaches the service.
  plat::plx::registerPLXHALMarshaller();
  plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
  DWORD registry = 0;
  const auto found = plat::qthost::findImagingDevice(plat::qthost::DeviceNeeds::ServiceAndModule, wanted, &registry);
  if (registry) return fail(plat::qthost::registryFailureWords(registry));
  if (!found) return fail("no imaging device with a scanner service and an in-process module");
  const plat::qthost::ImagingDevice& device = *found;
  GUID inprocClass{};
  if (!plat::parseGuid(device.inprocClsid, inprocClass)) return fail("INPROC_CLSID is no class identifier");

  // The in-process module names the panel: its own folder and the panel's file name.
  plat::com::ComPtr<plat::plx::IPLXUIModule> uiModule;
  HRESULT hr = plat::com::createInstance(inprocClass, nullptr, plat::com::CLSCTX_INPROC_SERVER,
                                         plat::plx::IID_IPLXUIModule, uiModule.putVoid());
  if (FAILED(hr)) return fail("the in-process module could not be created (" + hex(hr) + ")");
  CComBSTR dllPath;
  hr = uiModule->DLLPath(&dllPath.m_str);
  if (FAILED(hr) || !dllPath.m_str) return fail("the in-process module names no panel (" + hex(hr) + ")");
  const std::string hostPath = plat::fs::toHostPath(plat::bstrView(dllPath.m_str)).string();

  QPluginLoader loader(QString::fromStdString(hostPath));
  QObject* instance = loader.instance();
  if (!instance) return fail("the panel " + hostPath + " is no module: " + loader.errorString().toStdString());
  const ModuleFaces module{qobject_cast<INemroModuleBase*>(instance), qobject_cast<INemroModuleScanner*>(instance),
                           qobject_cast<INemroModuleDocPanel*>(instance),
                           qobject_cast<INemroModuleCfgPanel*>(instance)};
  if (!module.base || !module.scanner || !module.docPanel || !module.cfgPanel)
    return fail("the module lacks one of the four interfaces");

  ModuleListener listener;
  QObject::connect(instance, SIGNAL(moduleSettingsHaveChanged(QObject*)), &listener, SLOT(settingsChanged(QObject*)));
  QObject::connect(instance, SIGNAL(invokeGlobalHelpTopic(QString&, QString&)), &listener,
                   SLOT(helpTopic(QString&, QString&)));

  // The device and the service: the in-process module, connected to the device's service.
  plat::com::ComPtr<IPLXHAL> hal;
  const HRESULT connected = connectModule(device, *uiModule, *module.base, hal);

  std::unique_ptr<QPixmap> image;
  QWidget* panel = nullptr;
  auto window = makeWindow(device, module, image, panel);
  if (report) printReport(hostPath, device, module, image.get(), panel, connected);

  int status = 0;
  if (!screenshot.isEmpty()) {
    window->resize(window->sizeHint().expandedTo(QSize(420, 360)));
    window->show();
    QApplication::processEvents();
    if (!window->grab().save(screenshot)) status = fail("cannot save " + screenshot.toStdString());
  } else if (!report) {
    window->show();
    status = app.exec();
  }
  // The window holds the module's panel now: it goes with the window, then the module.
  window.reset();
  module.base->setModule_Instance(nullptr);
  delete instance;
  // The in-process module goes before the process ends, as a host frees its libraries.
  hal.reset();
  uiModule.reset();
  plat::com::freeUnusedLibraries();
  return status;
}

#include "QtHostMain.moc"
