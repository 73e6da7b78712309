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
  const auto found = plat::qthost::findImagingDevice(plat::qthost::DeviceNeeds::ServiceAndModule, wanted);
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
  auto* base = qobject_cast<INemroModuleBase*>(instance);
  auto* scanner = qobject_cast<INemroModuleScanner*>(instance);
  auto* docPanel = qobject_cast<INemroModuleDocPanel*>(instance);
  auto* cfgPanel = qobject_cast<INemroModuleCfgPanel*>(instance);
  if (!base || !scanner || !docPanel || !cfgPanel) return fail("the module lacks one of the four interfaces");

  ModuleListener listener;
  QObject::connect(instance, SIGNAL(moduleSettingsHaveChanged(QObject*)), &listener, SLOT(settingsChanged(QObject*)));
  QObject::connect(instance, SIGNAL(invokeGlobalHelpTopic(QString&, QString&)), &listener,
                   SLOT(helpTopic(QString&, QString&)));

  // The device and the service: the in-process module, connected to the device's service.
  QString guid = QString::fromStdU16String(device.halClsid);
  base->setGuid(guid);
  plat::com::ComPtr<IPLXHAL> hal;
  hr = uiModule->QueryInterface(IID_IPLXHAL, hal.putVoid());
  HRESULT connected = hr;
  if (SUCCEEDED(hr)) {
    CComBSTR connect(u"<HAL_CLSID>\r\n\t" + device.halClsid + u"\r\n</HAL_CLSID>");
    CComBSTR out;
    VARIANT in{}, result{};
    connected = hal->Control(PLXHAL_CC_CONNECT, connect.m_str, &out.m_str, &in, &result);
    base->setModule_Instance(hal.get());
  }

  // The window: the module's header over its configuration panel.
  auto window = std::make_unique<QWidget>();
  window->setWindowTitle(QString::fromStdU16String(device.friendlyName));
  auto* layout = new QVBoxLayout(window.get());
  auto* header = new QFrame(window.get());
  header->setObjectName(QStringLiteral("moduleHeader"));
  header->setStyleSheet(QStringLiteral("QFrame#moduleHeader ") + scanner->getHeaderStyleSheet());
  auto* headerLayout = new QHBoxLayout(header);
  auto* picture = new QLabel(header);
  std::unique_ptr<QPixmap> image(base->getImage(0));
  if (image) picture->setPixmap(*image);
  auto* title = new QLabel(scanner->getDisplayName(), header);
  QFont titleFont = title->font();
  titleFont.setBold(true);
  titleFont.setPointSize(titleFont.pointSize() + 4);
  title->setFont(titleFont);
  headerLayout->addWidget(picture);
  headerLayout->addWidget(title, 1);
  layout->addWidget(header);
  auto* tabs = new QTabWidget(window.get());
  QWidget* panel = cfgPanel->getCfgPanelUI(0);
  QWidget* page = panel ? panel : new QLabel(QStringLiteral("(this module has no configuration panel)"));
  tabs->addTab(page, cfgPanel->getCfgPanelTabName(0));
  layout->addWidget(tabs, 1);

  if (report) {
    const auto line = [](const char* name, const QString& value) {
      std::printf("%s: %s\n", name, value.toUtf8().constData());
    };
    line("panel", QString::fromStdString(hostPath));
    line("device", QString::fromStdU16String(device.friendlyName));
    line("kind", QString::number(base->getModuleKind()));
    line("models", base->getSupportedModels().join(QLatin1Char(',')));
    line("model", base->getModelName());
    line("enabled", base->isModuleEnabled() ? QStringLiteral("true") : QStringLiteral("false"));
    line("display", scanner->getDisplayName());
    line("font", scanner->getFontName());
    line("header", scanner->getHeaderStyleSheet());
    line("image", image && !image->isNull() ? QStringLiteral("%1x%2").arg(image->width()).arg(image->height())
                                            : QStringLiteral("none"));
    line("docpanel", docPanel->getDocPanelUI(0) ? QStringLiteral("yes") : QStringLiteral("none"));
    line("doctab", docPanel->getDocPanelTabName(0));
    line("cfgpanel", panel ? panel->objectName() : QStringLiteral("none"));
    line("cfgtab", cfgPanel->getCfgPanelTabName(0));
    line("connect", QString::fromStdString(hex(connected)));
    std::fflush(stdout);
  }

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
  base->setModule_Instance(nullptr);
  delete instance;
  // The in-process module goes before the process ends, as a host frees its libraries.
  hal.reset();
  uiModule.reset();
  plat::com::freeUnusedLibraries();
  return status;
}

#include "QtHostMain.moc"
