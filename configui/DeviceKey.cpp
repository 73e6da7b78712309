// The module base's outside stores: the scanner's entry in the imaging-device class key,
// the driver options file "HWProps.ini", the per-user firmware-update preference, the
// one call path to the service, and the administrator tests.
#include <QtCore/QPointer>
#include <cstring>
#include <vector>

#include "common/FuncTrace.h"
#include "common/Utilities.h"
#include "configui/NHScannerQTModuleBase.h"
#include "configui/QTPropSheetConnector.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/SystemMessage.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Unknown.h"
#include "platform/os/com/Variant.h"
#include "platform/os/fs/ProfileFile.h"
#include "platform/os/libraries/advapi32/AccessToken.h"
#include "platform/os/registry/Key.h"

namespace {

using plat::registry::Hive;
using plat::registry::Key;
namespace reg = plat::registry;

constexpr DWORD kValueBufferBytes = 1024;

// A value of any registry type read as text into a 1024-byte buffer: up to its first zero
// character, at most 511 characters. Empty when the value is missing.
bool ReadValueAsText(const Key& key, std::u16string_view name, std::u16string& out) {
  // The value's type is fetched but not looked at: whatever bytes the value holds are read as
  // UTF-16 text.
  BYTE buffer[kValueBufferBytes + sizeof(char16_t)] = {};  // room for a terminator the value may lack
  DWORD size = kValueBufferBytes;
  DWORD type = 0;
  // A missing value leaves out as the caller passed it, which is why the callers here start from
  // an empty string.
  if (key.queryValue(name, &type, buffer, &size) != win_error::Success) return false;
  out.clear();
  // The bound i + 1 < size drops an odd last byte: a size of 5 yields the characters at bytes 0
  // and 2 and ignores byte 4.
  for (DWORD i = 0; i + 1 < size; i += 2) {
    char16_t c;
    std::memcpy(&c, buffer + i, 2);
    if (c == 0) break;
    out += c;
  }
  return true;
}

// Only HRESULTs that wrap a Win32 error have a text here. 0x80070005 has facility 7 and code 5, so
// the system message for error 5 is returned; 0x8000FFFF has facility 0 and gives "Unknown error".
std::u16string SystemMessageText(HRESULT hr) {
  char text[512];
  const DWORD length =
      plat::formatSystemMessageA(static_cast<DWORD>(hr) & 0xFFFFu, plat::kLanguageNeutral, text, sizeof text);
  if (((static_cast<DWORD>(hr) >> 16) & 0x1FFFu) != 7 || length == 0) return u"Unknown error";
  // System messages end in a line break, which would split the log line, so the trailing CR and LF
  // characters are taken off.
  std::u16string message = plat::toUtf16(std::string_view(text, length));
  while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r')) message.pop_back();
  return message;
}

}  // namespace

// Walks the sub-keys of the imaging-device class key whose HAL_CLSID equals the module's
// identifier text (whole, with case), calling visit(sub-key name, open sub-key) for each
// until it answers false. Sub-keys that cannot be opened or have no HAL_CLSID are passed over.
template <class Visit>
static void ForEachMatchingDevice(const std::u16string& halClsid, std::size_t maxNameLength, Visit visit) {
  Key classKey;
  // When the class key cannot be opened, visit is not called at all, and the callers keep their
  // starting answer: an empty path or false.
  if (Key::open(Hive::LocalMachine, kImagingClassKey, reg::KEY_READ, classKey) != win_error::Success) return;
  for (DWORD index = 0;; ++index) {
    std::u16string name;
    const DWORD result = classKey.enumKey(index, name);
    if (result == win_error::NoMoreItems) return;
    // Only NoMoreItems ends the enumeration. An entry that fails or whose name is too long costs
    // just its own index.
    if (result != win_error::Success || name.size() > maxNameLength) continue;
    Key device;
    if (classKey.openSubKey(name, reg::KEY_READ, device) != win_error::Success) continue;
    std::u16string id;
    if (!ReadValueAsText(device, u"HAL_CLSID", id) || id != halClsid) continue;
    if (!visit(name, device)) return;
  }
}

// The first matching sub-key wins, since the visitor answers false at once. The path is relative
// to HKEY_LOCAL_MACHINE and is empty when nothing matches.
std::u16string CNHScannerQTModuleBase::FindDeviceKey() {
  std::u16string path;
  ForEachMatchingDevice(m_strHalClsid, 255, [&](const std::u16string& name, const Key&) {
    path = std::u16string(kImagingClassKey) + u"\\" + name;
    return false;
  });
  return path;
}

// True when a matching device has a non-empty CombineWith. An empty value lets the search go on, a
// missing one ends it: with an empty value on the first match and text on the second the answer is
// true, but if the first match lacks the value the second is not looked at.
bool CNHScannerQTModuleBase::HasCombineWith() {
  bool found = false;
  ForEachMatchingDevice(m_strHalClsid, 260, [&](const std::u16string&, const Key& device) {
    std::u16string combineWith;
    if (!ReadValueAsText(device, u"CombineWith", combineWith)) return false;  // missing: the search ends
    found = !combineWith.empty();
    return !found;
  });
  return found;
}

// A key that cannot be opened, a missing value and an empty value all come back as an empty
// string, so callers cannot tell them apart.
std::u16string CNHScannerQTModuleBase::ReadDeviceKeyString(const std::u16string& valueName) {
  Key device;
  if (Key::open(Hive::LocalMachine, m_strDeviceKey, reg::KEY_READ, device) != win_error::Success) return {};
  std::u16string text;
  ReadValueAsText(device, valueName, text);
  return text;
}

// Writing below HKEY_LOCAL_MACHINE normally needs administrator rights; without them the open for
// KEY_WRITE fails and the answer is false.
bool CNHScannerQTModuleBase::SetDeviceKeyString(const std::u16string& valueName, const std::u16string& value) {
  Key device;
  return Key::open(Hive::LocalMachine, m_strDeviceKey, reg::KEY_WRITE, device) == win_error::Success &&
         device.setString(valueName, value) == win_error::Success;
}

// When the key cannot be opened, value keeps what the caller put there, so preset it if false is
// not checked.
bool CNHScannerQTModuleBase::GetDeviceKeyDword(const std::u16string& valueName, DWORD& value) {
  Key device;
  return Key::open(Hive::LocalMachine, m_strDeviceKey, reg::KEY_READ, device) == win_error::Success &&
         device.getDword(valueName, value) == win_error::Success;
}

bool CNHScannerQTModuleBase::SetDeviceKeyDword(const std::u16string& valueName, DWORD value) {
  Key device;
  return Key::open(Hive::LocalMachine, m_strDeviceKey, reg::KEY_WRITE, device) == win_error::Success &&
         device.setDword(valueName, value) == win_error::Success;
}

// The parts are joined without a separator, so m_strInstallFolder must already end in a backslash.
std::u16string CNHScannerQTModuleBase::DriverOptionsFile() const { return m_strInstallFolder + u"HWProps.ini"; }

std::u16string CNHScannerQTModuleBase::ReadHWPropsString(const std::u16string& key, const std::u16string& defaultValue,
                                                         const std::u16string& section) {
  char16_t buffer[1024] = {};
  const DWORD read = plat::fs::getPrivateProfileString(section, key, defaultValue, buffer, 1024, DriverOptionsFile());
  // A length of 0 also covers an entry that is present but empty: it reads as the default, not as
  // an empty string.
  return read == 0 ? defaultValue : std::u16string(buffer, read);
}

int CNHScannerQTModuleBase::ReadHWPropsInt(const std::u16string& key, int defaultValue, const std::u16string& section) {
  return static_cast<int>(plat::fs::getPrivateProfileInt(section, key, defaultValue, DriverOptionsFile()));
}

bool CNHScannerQTModuleBase::WriteHWPropsString(const std::u16string& key, const std::u16string& value,
                                                const std::u16string& section) {
  return plat::fs::writePrivateProfileString(section, key, value, DriverOptionsFile());
}

bool CNHScannerQTModuleBase::WriteHWPropsInt(const std::u16string& key, int value, const std::u16string&) {
  return plat::fs::writePrivateProfileString(kDriverOptionsSection, key, FormatStringC(u"%d", value),
                                             DriverOptionsFile());
}

HRESULT CNHScannerQTModuleBase::SendHALControl(LONG lControlCode, BSTR strXMLIn, BSTR* pstrXMLOut, VARIANT* pvBufIn,
                                               VARIANT* pvBufOut) {
  // This is the answer when the module has no service; it is a failed HRESULT, so callers testing
  // for S_OK or FAILED both notice it.
  HRESULT hr = E_NOINTERFACE;
  BSTR ownXml = nullptr;
  plat::com::Variant ownIn, ownOut;
  // The service is given a real place for each output even when the caller passes null. XML that
  // nobody asked for lands in ownXml and is freed below; XML stored through pstrXMLOut belongs to
  // the caller, who must free it even after a failure.
  BSTR* xmlOut = pstrXMLOut ? pstrXMLOut : &ownXml;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"SendHALControl"));
  if (CFuncTrace* detail = DetailTrace(*this, trace)) {
    // The trace is handed the addresses of hr and xmlOut. Both are declared before it and so
    // outlive it; keep that order.
    CFuncTrace::SetReturnHR(
        detail, &hr, u"lControlCode = [0x%08X], strXMLIn=%s, pstrXMLOut=[0x%08X], pvBufIn=[0x%08X], pvBufOut=[0x%08X]",
        static_cast<DWORD>(lControlCode), strXMLIn ? static_cast<const char16_t*>(strXMLIn) : u"NULL",
        AddressWord(pstrXMLOut), AddressWord(pvBufIn), AddressWord(pvBufOut));
    CFuncTrace::AddParams(trace.get(), u"*pstrXMLOut=[0x%08X]", xmlOut, ParamDword);
  }
  if (!m_pService) return hr;
  // The call handles window messages: the page may be deleted before it returns, so the
  // call keeps the service for itself and nothing of the page is used after it.
  const QPointer<CNHScannerQTModuleBase> self(this);
  const plat::com::ComPtr<IPLXHAL> service(m_pService);
  try {
    // The PageCall lives only as long as the try block, so it has ended before the page is tested
    // below.
    const QTPropSheetConnector::PageCall call;
    hr = service->Control(lControlCode, strXMLIn, xmlOut, pvBufIn ? pvBufIn : &ownIn, pvBufOut ? pvBufOut : &ownOut);
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  // With the page gone only locals may be touched, so this path frees the stray XML and skips the
  // logging.
  if (!self) {
    plat::bstrFree(ownXml);
    return hr;
  }
  // FAILED looks at the sign only, so positive results such as ERROR_BUSY (170) reach the caller
  // without a log line. Failures returned by the service are logged here as well as raised ones.
  if (FAILED(hr))
    ErrorLine(u"SendHALControl Exception caught. Error = 0x%08X, Description: %s", static_cast<DWORD>(hr),
              SystemMessageText(hr).c_str());
  if (ownXml) {
    WarnLine(u"SendHALControl losing orphaned XML output: %s", static_cast<const char16_t*>(ownXml));
    plat::bstrFree(ownXml);
  }
  return hr;
}

// ---------------------------------------------------------------------------------------------
// The per-user firmware-update preference.

namespace {
constexpr char16_t kPreferenceRoot[] = u"Software\\Merrowind\\FWUpdater\\";
}

// Cuts the name before the character in front of the first '#': "Scanner #2" has its '#' at index
// 8 and gives the 7 characters "Scanner". Devices that differ only after that point therefore
// share one preference. A '#' at index 0 or 1 would leave nothing, so such a name is kept whole.
std::u16string CNHScannerQTModuleBase::PreferenceDeviceName() {
  const std::u16string name = ReadDeviceKeyString(u"FriendlyName");
  const std::size_t hash = name.find(u'#');
  if (hash != std::u16string::npos && hash > 1) return name.substr(0, hash - 1);
  return name;
}

// The result is true when the user should still be asked: only a stored 2 gives false. A missing
// key, a missing value or a value of another type counts as 0 and so gives true.
bool CNHScannerQTModuleBase::getNotAsking() {
  Key key;
  DWORD value = 0;
  if (Key::open(Hive::CurrentUser, kPreferenceRoot + PreferenceDeviceName(), reg::KEY_READ, key) ==
      win_error::Success) {
    DWORD type = 0;
    DWORD size = sizeof value;
    // A string longer than the four bytes of value can fail this query yet still report its type,
    // so the REG_SZ branch below tests the type on its own and reads the text anew.
    if (key.queryValue(u"NotAsking", &type, reinterpret_cast<BYTE*>(&value), &size) != win_error::Success ||
        (type != reg::REG_DWORD && type != reg::REG_SZ))
      value = 0;
    if (type == reg::REG_SZ) {
      std::u16string text;
      key.getString(u"NotAsking", text);
      // The raw bytes of a string are not its number, so the text is converted: "2" becomes 2, and
      // text without leading digits becomes 0.
      value = static_cast<DWORD>(std::atoi(plat::toUtf8(text).c_str()));
    }
  }
  return value != 2;
}

// Creates the key if needed, so the first store for a device works too. A stored 2 makes
// getNotAsking answer false; other numbers make it answer true.
bool CNHScannerQTModuleBase::setNotAsking(int value) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"plxfwupdater::setNotAsking"));
  if (CFuncTrace* detail = DetailTrace(*this, trace)) detail->Trace(u"Value: %d", value);
  Key key;
  const std::u16string path = kPreferenceRoot + PreferenceDeviceName();
  if (Key::create(Hive::CurrentUser, path, reg::KEY_WRITE, key) != win_error::Success ||
      key.setDword(u"NotAsking", static_cast<DWORD>(value)) != win_error::Success) {
    ErrorLine(u"plxfwupdater::setNotAsking: the preference could not be stored under %s", path.c_str());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The administrator tests.

int CNHScannerQTModuleBase::IsUserAdmin() {
  // A null token means the calling thread's effective identity. The group counts only when it is
  // enabled there, so an administrator running without elevation gets 0; a failed check gives 0
  // too.
  bool member = false;
  return plat::advapi32::checkTokenMembership(nullptr, plat::advapi32::administratorsAliasSid(), member) && member;
}

int CNHScannerQTModuleBase::IsUserInAdminGroup() {
  plat::advapi32::AccessToken token;
  // A thread that impersonates a user has its own token, which goes first; other threads fall back
  // to the token of the process.
  if (!plat::advapi32::openThreadToken(plat::advapi32::TOKEN_QUERY, true, token) &&
      !plat::advapi32::openProcessToken(plat::advapi32::TOKEN_QUERY, token))
    return 0;
  std::vector<plat::advapi32::TokenGroup> groups;
  if (!token.groups(groups)) return 0;
  // Groups are compared by SID alone, without regard to whether the group is enabled. An
  // administrator without elevation can thus get 1 here and 0 from IsUserAdmin.
  const plat::Sid administrators = plat::advapi32::administratorsAliasSid();
  for (const plat::advapi32::TokenGroup& group : groups)
    if (group.sid == administrators) return 1;
  return 0;
}
