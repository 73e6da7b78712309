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
#include "platform/base/Bstr.h"
#include "platform/base/Guid.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Variant.h"
#include "platform/plxhal/PLXHALMarshal.h"
#include "platform/registry/Key.h"

namespace {

namespace reg = plat::registry;

int fail(const char* message) {
  std::fprintf(stderr, "fl5180-panel-shot: %s\n", message);
  return 1;
}

bool firstScanner(std::u16string& halClsid, std::u16string& inprocClsid) {
  reg::Key classKey;
  if (reg::Key::open(reg::Hive::LocalMachine, kImagingClassKey, reg::KEY_READ, classKey) != 0) return false;
  for (DWORD i = 0;; ++i) {
    std::u16string name;
    const DWORD r = classKey.enumKey(i, name);
    if (r == win_error::NoMoreItems) return false;
    reg::Key key;
    if (r != 0 || classKey.openSubKey(name, reg::KEY_READ, key) != 0) continue;
    if (key.getString(u"HAL_CLSID", halClsid) == 0 && key.getString(u"INPROC_CLSID", inprocClsid) == 0) return true;
  }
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
  std::u16string halClsid, inprocClsid;
  if (!firstScanner(halClsid, inprocClsid)) return fail("no scanner with a service and an in-process module");
  GUID inprocClass{};
  if (!plat::parseGuid(inprocClsid, inprocClass)) return fail("INPROC_CLSID is no class identifier");
  plat::com::ComPtr<IPLXHAL> hal;
  if (FAILED(plat::com::createInstance(inprocClass, nullptr, plat::com::CLSCTX_INPROC_SERVER, IID_IPLXHAL,
                                       hal.putVoid())))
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
