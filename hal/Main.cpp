// The program entry of FL5180HV: the instance configuration first, then diagnostics,
// the registration switches, and otherwise the service or local server.
#include <string>

#include "common/Diagnostics.h"
#include "hal/ServiceModule.h"
#include "platform/os/base/Text.h"
#include "platform/plx/plxhal/PLXHALMarshal.h"

namespace {

// The program's one module object, made before the entry runs.
CPLXHALFL5180ServiceModule _Module;

int wWinMain(const std::u16string& strCommandLine, int nShowCmd) {
  const int config = _Module.LoadInstanceConfiguration();
  StartDiagnostics(u"Merrowind", u"FL5180HAL");
  if (config == -1 || !_Module.m_bInitialized) {
    StopDiagnostics();
    return -1;
  }
  HRESULT hr = S_OK;
  if (!_Module.ParseCommandLine(strCommandLine, &hr)) {
    StopDiagnostics();
    return hr;
  }
  const int result = _Module.Start(nShowCmd);
  StopDiagnostics();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    plat::plx::registerPLXHALMarshaller();
    std::u16string commandLine;
    for (int i = 1; i < argc; ++i) {
      if (i > 1) commandLine += u' ';
      commandLine += plat::toUtf16(argv[i]);
    }
    return wWinMain(commandLine, 0);
  } catch (...) {
    return -1;
  }
}
