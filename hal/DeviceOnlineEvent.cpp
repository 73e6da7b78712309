// The device-online event: a named manual-reset event, set while the served scanner
// is present, which the driver tests before it opens the device.
#include "common/FuncTrace.h"
#include "common/Utilities.h"
#include "hal/ServiceModule.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/devices/DeviceSet.h"

namespace reg = plat::registry;

std::u16string CPLXHALServiceModuleT::DeviceOnlineEventName(const std::u16string& strSymbolicName) {
  const std::u16string upper = ToUpperCopy(strSymbolicName);
  const std::size_t vid = upper.find(u"VID_");
  if (vid == std::u16string::npos) return {};
  const std::size_t suffix = upper.find(u"#{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}");
  if (suffix == std::u16string::npos || suffix < vid) return {};
  std::u16string part = upper.substr(vid, suffix - vid);
  ReplaceChar(part, u'&', u'_');
  return u"Global\\PLX_" + part + u"_ON";
}

void CPLXHALServiceModuleT::CreateDeviceOnlineEvent() {
  const std::u16string name = DeviceOnlineEventName(m_strSymbolicName);
  if (name.empty()) return;
  // Everyone may wait on it and read its state; only the service changes it. The
  // stand-in's named objects carry no access control: any local process may open it.
  plat::Event event = plat::Event::create(true, false, name);
  std::lock_guard guard(m_handlesLock);
  m_hDeviceOnline = std::move(event);
}

BOOL CPLXHALServiceModuleT::IsOnLine() {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALScannerServiceModuleT::IsOnLine"));
  const plat::devices::DeviceInfoSet set = plat::devices::DeviceInfoSet::create(
      plat::devices::GUID_DEVINTERFACE_IMAGE, plat::devices::DIGCF_DEVICEINTERFACE | plat::devices::DIGCF_PRESENT);
  for (DWORD i = 0; i < set.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    reg::Key key;
    const DWORD open = set.openDriverKey(i, reg::KEY_READ, key);
    if (open != 0) {
      ErrorLine(u"SetupDiOpenDevRegKey FAILED with error %08X dwIndex = %i", open, index);
      continue;
    }
    BYTE buffer[520];
    DWORD size = sizeof buffer;
    DWORD type = 0;
    const DWORD read = key.queryValue(u"SymbolicName", &type, buffer, &size);
    if (read != 0 || type != reg::REG_SZ) {
      ErrorLine(u"RegQueryValueEx FAILED with error %08X dwIndex = %i", read, index);
      continue;
    }
    std::u16string value(reinterpret_cast<const char16_t*>(buffer), size / 2);
    value.resize(std::char_traits<char16_t>::length(value.c_str()));
    InfoLine(u"IsOnLine compare '%s' vs '%s' dwIndex = %i", value, m_strSymbolicName, index);
    if (!value.empty() && plat::iequals(value, m_strSymbolicName)) {
      InfoLine(u"IsOnLine found our device '%s' dwIndex = %i", value, index);
      return TRUE;
    }
  }
  return FALSE;
}
