// Discovery of the model's installed units in the device registry, their friendly names,
// their launcher profiles, and the DisableButtons setting.
#include <cstring>
#include <filesystem>
#include <system_error>

#include "launcher/SourcePath.h"
#include "launcher/TP4PLXHAL.h"
#include "platform/os/base/Text.h"
#include "platform/os/devices/DeviceSet.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/fs/ShellFolders.h"
#include "platform/os/registry/Key.h"

namespace reg = plat::registry;
namespace dev = plat::devices;

namespace {

// Walks the image-class device interfaces, recognises the model's units by a hardware id text, and
// follows each unit's driver property to its key under the class keys. IsInstalled settles on one
// unit and leaves its paths and class ids in the object, where Initialize later takes the
// data-source path or the reason for its refusal. PutListInFriendlyName instead gathers the names
// of all matching units and replaces the friendly name, the same text IsInstalled compares with
// when the multi-scanner bit is set. The DisableButtons part stands apart and changes only the
// description.
constexpr std::u16string_view kClassKeys = u"SYSTEM\\CurrentControlSet\\Control\\Class\\";
constexpr DWORD kRoomChars = 260;  // registry texts are read into room for 260 characters
// 260 bytes hold 130 UTF-16 units, half the room of a registry text.
constexpr DWORD kRoomBytes = 260;  // device properties into 260 bytes
// IsInstalled makes six tries with a pause after each failure; PutListInFriendlyName makes seven
// with a pause between them. Both wait 3 s at most per read.
constexpr int kTries = 6;
constexpr DWORD kPauseMs = 500;

// A string value read into room for kRoomChars characters with the terminator: REG_SZ
// or REG_EXPAND_SZ, ended at its first zero.
bool ReadRoomString(const reg::Key& key, std::u16string_view name, std::u16string& out) {
  char16_t room[kRoomChars] = {};
  DWORD type = 0;
  DWORD size = sizeof room;
  if (key.queryValue(name, &type, reinterpret_cast<BYTE*>(room), &size) != win_error::Success) return false;
  if (type != reg::REG_SZ && type != reg::REG_EXPAND_SZ) return false;
  // The size comes back in bytes; the scan for the zero stays within what was read.
  const std::size_t chars = size / sizeof(char16_t);
  std::size_t length = 0;
  while (length < chars && room[length] != u'\0') ++length;
  // 259 characters and a zero are taken; 260 characters without a zero are refused. A shorter text
  // stored without its zero is still accepted.
  if (length == chars && length == kRoomChars) return false;  // no room left for the terminator
  out.assign(room, length);
  return true;
}

// A string device property read into kRoomBytes bytes: the first string of a list.
bool ReadDeviceProperty(const dev::DeviceInfoSet& set, DWORD index, DWORD property, std::u16string& out) {
  // No size is asked back, so the zero filling is what ends a text that came without a terminator.
  char16_t room[kRoomBytes / sizeof(char16_t)] = {};
  if (!set.registryProperty(index, property, nullptr, reinterpret_cast<BYTE*>(room), sizeof room, nullptr))
    return false;
  std::size_t length = 0;
  while (length < std::size(room) && room[length] != u'\0') ++length;
  out.assign(room, length);
  return true;
}

// "<Program Files>\Merrowind\Tapwise 4.0\Profiles\<name>.tp" as a host path.
std::filesystem::path ProfilePath(const std::u16string& programFiles, const std::u16string& name) {
  return plat::fs::toHostPath(programFiles + u"\\Merrowind\\Tapwise 4.0\\Profiles\\" + name + u".tp");
}

}  // namespace

bool ReadDriverKeyValues(const std::u16string& driverKeyPath, bool friendlyNameOnly, DriverKeyValues& values) {
  reg::Key key;
  if (reg::Key::open(reg::Hive::LocalMachine, driverKeyPath, reg::KEY_READ, key) != win_error::Success) return false;
  if (friendlyNameOnly) return ReadRoomString(key, u"FriendlyName", values.friendlyName);
  // Each read stands to the left of "&& all", so a missing value does not keep the later ones from
  // being read.
  bool all = ReadRoomString(key, u"TWAIN_DS_PATH", values.twainDsPath);
  all = ReadRoomString(key, u"INPROC_CLSID", values.inprocClsid) && all;
  all = ReadRoomString(key, u"HAL_CLSID", values.halClsid) && all;
  return all;
}

std::u16string DevicePathFromSymbolicName(std::u16string_view symbolicName) {
  std::size_t from = symbolicName.find(u"\\USB");
  if (from == std::u16string_view::npos) from = symbolicName.find(u"\\usb");
  if (from == std::u16string_view::npos) return {};
  std::u16string path = u"\\\\?" + plat::toLower(symbolicName.substr(from));
  constexpr std::u16string_view usbClass = u"{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  constexpr std::u16string_view imageClass = u"{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  // The search goes on behind the text just put in, so it moves forward with every replacement.
  for (std::size_t at = path.find(usbClass); at != std::u16string::npos;
       at = path.find(usbClass, at + imageClass.size()))
    path.replace(at, usbClass.size(), imageClass);
  return path;
}

bool IsPlainProfileName(std::u16string_view name) {
  // The name comes from the registry and becomes part of a file path, so "..\x" or "C:x" could
  // lead out of the Profiles folder. "Scanner #2" passes; ".." is refused anywhere in the name.
  return !name.empty() && name.find_first_of(u"\\/:") == std::u16string_view::npos &&
         name.find(u"..") == std::u16string_view::npos;
}

// S_OK with *status 0 means that the list was read and no unit matched. The old results are
// cleared first, so neither that outcome nor E_FAIL leaves an earlier unit's paths behind.
HRESULT CTP4PLXHAL::IsInstalled(LONG* status) {
  if (status) *status = 0;
  m_strDevicePath.clear();
  m_strDataSourcePath.clear();
  m_strInprocClsid.clear();
  m_strHalClsid.clear();
  m_strSourcePathRefusal.clear();

  const dev::DeviceInfoSet set = dev::DeviceInfoSet::create(dev::GUID_DEVINTERFACE_IMAGE, dev::DIGCF_DEVICEINTERFACE);
  // Without the device list nothing can be said about the unit: a failure, not "absent".
  if (!set.valid()) return E_FAIL;
  // Both sides are compared in lower case and as part of the text, so the wanted id may be shorter
  // than the device's. An empty wanted id would match every device.
  const std::u16string wantedId = plat::toLower(m_strHardwareId);
  for (DWORD index = 0; index < set.size(); ++index) {
    std::u16string driver;
    if (!ReadDeviceProperty(set, index, dev::SPDRP_DRIVER, driver)) continue;
    const std::u16string driverKey = std::u16string(kClassKeys) + driver;

    // A name that stays unreadable does not rule the device out by itself; it remains empty and
    // counts only in the comparison below.
    DriverKeyValues named;
    for (int attempt = 0; attempt < kTries; ++attempt) {
      if (ReadDriverKeyValues(driverKey, true, named)) break;
      Pause(kPauseMs);
    }
    // With several units allowed, only the one bearing the selected name will do: "X #2" does not
    // match "X". Without this bit the name is not compared.
    if (m_scanInfo.SupportedDataTypes & TPSCANMODE_SUPPORT_MULTISCANNER) {
      if (!plat::iequals(named.friendlyName, m_bstrFriendlyName.view())) continue;
    }
    std::u16string hardwareId;
    if (!ReadDeviceProperty(set, index, dev::SPDRP_HARDWAREID, hardwareId)) continue;
    ULONG nodeStatus = 0, problem = 0;
    // nodeStatus is looked at only after a successful query; a unit that is present but not
    // started is passed over.
    const bool running =
        set.devNodeStatus(index, nodeStatus, problem) == dev::CR_SUCCESS && (nodeStatus & dev::DN_STARTED);
    if (plat::toLower(hardwareId).find(wantedId) == std::u16string::npos || !running) continue;

    // The unit sought.
    if (status) *status = 1;
    DriverKeyValues values;
    for (int attempt = 0; attempt < kTries; ++attempt) {
      // Starts each try afresh, so values from two tries are never mixed. If all fail, what the
      // last one read is used, and the unit still counts as installed.
      values = DriverKeyValues{};
      if (ReadDriverKeyValues(driverKey, false, values)) break;
      Pause(kPauseMs);
    }
    // The source is a library the launcher's process will load: only a path that opening
    // the source takes is kept; of another, why it is not.
    m_strSourcePathRefusal = SourcePathRefusal(values.twainDsPath);
    // For a unit that was found, either the path or the refusal is set, never both. Initialize
    // answers a refusal with TPHARDWARE_STATUS_DRIVERNOLOAD.
    if (m_strSourcePathRefusal.empty()) m_strDataSourcePath = values.twainDsPath;
    m_strInprocClsid = values.inprocClsid;
    m_strHalClsid = values.halClsid;
    // The device path is optional: if the key or its value cannot be read, it stays empty and the
    // result is still S_OK.
    reg::Key hardwareKey;
    std::u16string symbolicName;
    if (set.openHardwareKey(index, reg::KEY_READ, hardwareKey) == dev::CR_SUCCESS) {
      char16_t room[kRoomBytes / sizeof(char16_t)] = {};
      DWORD type = 0, size = sizeof room;
      if (hardwareKey.queryValue(u"SymbolicName", &type, reinterpret_cast<BYTE*>(room), &size) == win_error::Success &&
          (type == reg::REG_SZ || type == reg::REG_EXPAND_SZ)) {
        // Bounded by the size read, so a text that fills all 130 characters is taken without a
        // terminator.
        std::size_t length = 0;
        while (length < size / sizeof(char16_t) && room[length] != u'\0') ++length;
        m_strDevicePath = DevicePathFromSymbolicName(std::u16string_view(room, length));
      }
    }
    // The first match ends the search; later units are not looked at.
    break;
  }
  return S_OK;
}

void CTP4PLXHAL::PutListInFriendlyName() {
  m_bstrFriendlyName.Empty();
  const dev::DeviceInfoSet set = dev::DeviceInfoSet::create(dev::GUID_DEVINTERFACE_IMAGE, dev::DIGCF_DEVICEINTERFACE);
  if (!set.valid()) return;
  const std::u16string wantedId = plat::toLower(m_strHardwareId);
  std::u16string programFiles;
  // Without the Program Files folder the names are still listed; only the making of profiles is
  // left out.
  const bool haveProgramFiles = plat::fs::shellFolderPath(plat::fs::ShellFolder::ProgramFiles, programFiles) == 0;
  std::u16string list;
  for (DWORD index = 0; index < set.size(); ++index) {
    std::u16string hardwareId, driver;
    if (!ReadDeviceProperty(set, index, dev::SPDRP_HARDWAREID, hardwareId) ||
        plat::toLower(hardwareId).find(wantedId) == std::u16string::npos)
      continue;
    if (!ReadDeviceProperty(set, index, dev::SPDRP_DRIVER, driver)) continue;
    const std::u16string driverKey = std::u16string(kClassKeys) + driver;

    // One try and six more, 500 ms apart.
    reg::Key key;
    std::u16string name;
    bool named = false;
    for (int retry = 0; retry <= kTries; ++retry) {
      if (retry > 0) Pause(kPauseMs);
      // A key that cannot be opened ends the tries at once; only a missing name is worth waiting
      // for. After success the key stays open, as "Uninstalled" is read from it below.
      if (reg::Key::open(reg::Hive::LocalMachine, driverKey, reg::KEY_READ, key) != win_error::Success) break;
      if (ReadRoomString(key, u"FriendlyName", name)) {
        named = true;
        break;
      }
      key.close();
    }
    if (!named) continue;

    // A further unit of the model gets its own profile, made from the base one.
    if (name.find(u'#') != std::u16string::npos && haveProgramFiles && IsPlainProfileName(name)) {
      const std::filesystem::path unitProfile = ProfilePath(programFiles, name);
      std::error_code ec;
      // The error_code forms do not throw. A failed check counts as "no profile", and the copy
      // then leaves a file that does exist untouched.
      if (!unitProfile.empty() && !std::filesystem::exists(unitProfile, ec)) {
        DWORD uninstalled = 0;
        // A missing value counts as 0, so the profile is made unless the key explicitly marks the
        // unit as uninstalled.
        if (key.getDword(u"Uninstalled", uninstalled) != win_error::Success) uninstalled = 0;
        if (uninstalled == 0) {
          const std::filesystem::path baseProfile = ProfilePath(programFiles, m_strBaseFriendlyName);
          if (!baseProfile.empty())
            std::filesystem::copy_file(baseProfile, unitProfile, std::filesystem::copy_options::none, ec);
        }
      }
    }
    // Two units give "X:X #2". A name is listed whether or not its profile could be copied.
    if (!list.empty()) list += u':';
    list += name;
  }
  if (!list.empty()) m_bstrFriendlyName = list;
}

DWORD CTP4PLXHAL::GetDisableButtonsMask() const {
  reg::Key key;
  DWORD value = 0;
  if (reg::Key::open(reg::Hive::LocalMachine, u"Software\\Merrowind\\" + m_strShortModelName,
                     reg::KEY_QUERY_VALUE | reg::KEY_WOW64_32KEY, key) != win_error::Success ||
      key.getDword(u"DisableButtons", value) != win_error::Success)
    return 0;
  // Keeps bits 15 and 14 only: 0xFFFF gives 0xC000, and 0x3FFF gives 0, the same as no setting.
  return value & 0xC000;
}

bool CTP4PLXHAL::ApplyDisableButtons() {
  // Acts only while both sources are present, so one always remains. Bit 15 wins: 0x8000 and
  // 0xC000 remove the ADF, 0x4000 the flatbed.
  if (m_scanInfo.Flatbed != 0 && m_scanInfo.ADF != 0) {
    const DWORD mask = GetDisableButtonsMask();
    if (mask & 0x8000)
      m_scanInfo.ADF = 0;
    else if (mask != 0)
      m_scanInfo.Flatbed = 0;
  }
  // True in every case, also when nothing was removed.
  return true;
}
