// The device property sheet as the device manager shows it for a scanner: it finds the
// scanner's device key, loads the property-page library the key names (CONFIG_UI) and
// shows the library's pages in a sheet.
//
//   PLXPropSheet.exe [--device FRIENDLY-NAME] [--report] [--click ok|cancel|apply]...
//                    [--screenshot FOLDER]
//
// --report prints what the library answered and what its pages did to the sheet's windows,
// one "name: value" line each, then closes the sheet. --click presses a button once the
// pages are built (in the order given). --screenshot saves one picture per tab,
// FOLDER/sheet-<tab name>.png, then closes the sheet. Exit status 0, or 1 with a message
// on stderr.
#include <QtCore/QDir>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <cstdio>
#include <optional>
#include <string>

#include "frontends/qthost/ImagingDevice.h"
#include "frontends/qthost/PropertyPageLibrary.h"
#include "frontends/qthost/PropertySheet.h"
#include "platform/os/base/Guid.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/qtbridge/QtMessagePump.h"
#include "platform/plx/plxhal/PLXHALMarshal.h"

namespace {

namespace qthost = plat::qthost;

// An address inside this program: the module handle the pages are given.
const char kProgramImage = 0;

int fail(const std::string& message) {
  std::fprintf(stderr, "PLXPropSheet: %s\n", message.c_str());
  return 1;
}

void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

struct Options {
  bool report = false;
  QString screenshots;
  std::u16string device;
  std::vector<int> clicks;
};

std::optional<Options> parseOptions(const QStringList& args, std::string& error) {
  Options o;
  for (int i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == QLatin1String("--report")) {
      o.report = true;
    } else if (a == QLatin1String("--screenshot") && hasValue) {
      o.screenshots = args[++i];
    } else if (a == QLatin1String("--device") && hasValue) {
      o.device = args[++i].toStdU16String();
    } else if (a == QLatin1String("--click") && hasValue) {
      const QString which = args[++i];
      if (which == QLatin1String("ok"))
        o.clicks.push_back(qthost::kSheetOk);
      else if (which == QLatin1String("cancel"))
        o.clicks.push_back(qthost::kSheetCancel);
      else if (which == QLatin1String("apply"))
        o.clicks.push_back(qthost::kSheetApply);
      else {
        error = "--click takes ok, cancel or apply, not " + which.toStdString();
        return std::nullopt;
      }
    } else {
      error =
          "unknown option " + a.toStdString() +
          " (usage: PLXPropSheet.exe [--device NAME] [--report] [--click ok|cancel|apply]... [--screenshot FOLDER])";
      return std::nullopt;
    }
  }
  return o;
}

// "Device settings" -> "device-settings": the tab's name as a file name.
QString fileNameOf(const QString& tabName) {
  QString name;
  for (const QChar c : tabName.toLower()) {
    if (c.isLetterOrNumber() && c.unicode() < 0x80)
      name += c;
    else if (!name.isEmpty() && !name.endsWith(QLatin1Char('-')))
      name += QLatin1Char('-');
  }
  while (name.endsWith(QLatin1Char('-'))) name.chop(1);
  return name.isEmpty() ? QStringLiteral("page") : name;
}

bool savePictures(qthost::PropertySheet& sheet, const QString& folder) {
  if (!QDir().mkpath(folder) || sheet.tabCount() == 0) return false;
  for (int tab = 0; tab < sheet.tabCount(); ++tab) {
    sheet.selectTab(tab);
    QApplication::processEvents();
    const QString file = QDir(folder).filePath(QStringLiteral("sheet-") + fileNameOf(sheet.tabName(tab)) + ".png");
    if (!sheet.dialog().grab().save(file)) return false;
    printLine("picture: " + file.toStdString());
  }
  return true;
}

int runSheet(const Options& options, qthost::PropertyPageLibrary& library, const qthost::ImagingDevice& device) {
  const auto report = options.report ? qthost::PropertySheet::Report(printLine) : qthost::PropertySheet::Report();
  const std::u16string title = (device.friendlyName.empty() ? u"Scanner" : device.friendlyName) + u" Properties";
  qthost::PropertySheet sheet(library, {title, device.inprocClsid, device.halClsid}, const_cast<char*>(&kProgramImage),
                              report);
  sheet.build();
  for (int id : options.clicks) sheet.click(id);
  int status = 0;
  if (!options.screenshots.isEmpty() && sheet.isOpen() && !savePictures(sheet, options.screenshots))
    status = fail("cannot save the pictures of the sheet's pages in " + options.screenshots.toStdString());
  if (!options.report && options.screenshots.isEmpty() && sheet.isOpen()) {
    QApplication::setQuitOnLastWindowClosed(true);
    QApplication::exec();
  }
  return status;  // the sheet destroys its pages as it goes
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  qthost::pumpQtEventsWhileWaiting();
  std::string error;
  const std::optional<Options> options = parseOptions(app.arguments(), error);
  if (!options) return fail(error);

  // The platform's proxy and stub of IPLXHAL, through which the pages reach the service.
  plat::plx::registerPLXHALMarshaller();
  plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
  DWORD registry = 0;
  const auto device =
      qthost::findImagingDevice(qthost::DeviceNeeds::ServiceModuleAndPropertyPages, options->device, &registry);
  if (registry) return fail(qthost::registryFailureWords(registry));
  if (!device) return fail("no imaging device with a scanner service, an in-process module and property pages");
  GUID inprocClass{};
  plat::parseGuid(device->inprocClsid, inprocClass);  // a text that is no class finds no server folder
  std::optional<qthost::PropertyPageLibrary> library =
      qthost::PropertyPageLibrary::load(device->configUi, inprocClass, error);
  if (!library) return fail(error);
  if (options->report) {
    printLine("panel: " + library->path().string());
    printLine("device: " + plat::toUtf8(device->friendlyName));
  }
  const int status = runSheet(*options, *library, *device);
  // The in-process module goes before the process ends (its threads must not run into the
  // process's end), then the library, while the application still exists.
  plat::com::freeUnusedLibraries();
  library.reset();
  return status;
}
