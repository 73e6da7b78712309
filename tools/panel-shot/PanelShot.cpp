// Takes a picture of a page of the configuration panel as the property sheet builds it,
// connected to the machine's first scanner through its in-process module:
//
//   fl5180-panel-shot --page N --out FILE.png
//
// A test tool for the screenshots of the panel's pages; exit status 0, or 1 with a message.
#include <QtWidgets/QApplication>
#include <cstdio>
#include <memory>

#include "configui/NHScannerQTModule.h"
#include "frontends/qthost/ImagingDevice.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Guid.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/Variant.h"
#include "platform/plx/plxhal/PLXHALMarshal.h"

namespace {

int fail(const char* message) {
  std::fprintf(stderr, "fl5180-panel-shot: %s\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  const int pageAt = args.indexOf(QStringLiteral("--page"));
  const int outAt = args.indexOf(QStringLiteral("--out"));
  if (pageAt < 0 || outAt < 0 || pageAt + 1 >= args.size() || outAt + 1 >= args.size())
    return fail("usage: fl5180-panel-shot --page N --out FILE.png");
  const int index = args[pageAt + 1].toInt();

  // The platform's proxy and stub of IPLXHAL, through which the module reaches the service.
  plat::plx::registerPLXHALMarshaller();
  plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
  const auto device = plat::qthost::findImagingDevice(plat::qthost::DeviceNeeds::ServiceAndModule);
  if (!device) return fail("no scanner with a service and an in-process module");
  const std::u16string& halClsid = device->halClsid;
  GUID inprocClass{};
  if (!plat::parseGuid(device->inprocClsid, inprocClass)) return fail("INPROC_CLSID is no class identifier");
  plat::com::ComPtr<IPLXHAL> hal;
  if (FAILED(
          plat::com::createInstance(inprocClass, nullptr, plat::com::CLSCTX_INPROC_SERVER, IID_IPLXHAL, hal.putVoid())))
    return fail("the in-process module could not be created");
  CComBSTR connect(u"<HAL_CLSID>\r\n\t" + halClsid + u"\r\n</HAL_CLSID>");
  CComBSTR out;
  plat::com::Variant in, result;
  hal->Control(PLXHAL_CC_CONNECT, connect.m_str, &out.m_str, &in, &result);

  auto page = std::make_unique<NHScannerQTModule>(nullptr, nullptr, nullptr, index, nullptr);
  QString guid = QString::fromStdU16String(halClsid);
  page->setGuid(guid);
  page->setModule_Instance(hal.get());
  page->InitControls();
  page->show();
  QApplication::processEvents();
  const bool saved = page->grab().save(args[outAt + 1]);
  page.reset();
  hal->Control(PLXHAL_CC_DISCONNECT, nullptr, &out.m_str, &in, &result);
  // The in-process module goes before the process ends, as a host frees its libraries.
  hal.reset();
  plat::com::freeUnusedLibraries();
  return saved ? 0 : fail("the picture could not be saved");
}
