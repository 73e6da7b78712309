// Device nodes in the registry: plug, unplug, list.
#include "platform/os/devices/DeviceNodes.h"

#include <algorithm>
#include <cstdio>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/devices/DeviceNotification.h"
#include "platform/os/devices/DeviceSet.h"
#include "platform/os/registry/Key.h"
#include "platform/os/registry/Transaction.h"

namespace plat::devices {

namespace {

using namespace plat::registry;

// Below this key lies one key for each vendor and product pair, and below that one for each
// instance, which holds the node's values.
constexpr std::u16string_view kUsbEnumKey = u"SYSTEM\\CurrentControlSet\\Enum\\USB";
// Ends each interface path and begins the Driver value of a new node, so parsing and plugging both
// depend on this exact text.
constexpr std::u16string_view kImagingGuidText = u"{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
constexpr std::u16string_view kUsbDeviceGuidText = u"{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// Pads to four digits, so 0x12 gives 0012. Key names use upper case and interface paths lower
// case.
std::u16string hex4(WORD v, bool upper) {
  char buf[8];
  std::snprintf(buf, sizeof buf, upper ? "%04X" : "%04x", static_cast<unsigned>(v));
  return plat::toUtf16(buf);
}

// For 0x12 and 0xAB this gives VID_0012&PID_00AB. The length is always 17, which both parsers
// below rely on.
std::u16string hardwareKeyName(WORD vid, WORD pid) { return u"VID_" + hex4(vid, true) + u"&PID_" + hex4(pid, true); }

bool parseHardwareKeyName(std::u16string_view name, WORD& vid, WORD& pid) {
  const std::string s = plat::toUtf8(name);
  unsigned v = 0, p = 0;
  int used = 0;
  // The starred one-letter sets accept either case and store nothing, so sscanf counts just the
  // two numbers. %n is not counted; it must reach 17 to show that the whole name matched. The
  // outputs are written only on success.
  if (s.size() != 17 ||
      std::sscanf(s.c_str(), "%*1[Vv]%*1[Ii]%*1[Dd]_%4x&%*1[Pp]%*1[Ii]%*1[Dd]_%4x%n", &v, &p, &used) != 2 || used != 17)
    return false;
  vid = static_cast<WORD>(v);
  pid = static_cast<WORD>(p);
  return true;
}

// The ids and paths are built from the key's position, not read from its stored SymbolicName
// values. A value that is missing leaves its field at the default.
DeviceNode readNode(const Key& key, WORD vid, WORD pid, const std::u16string& instance) {
  DeviceNode n;
  n.vendorId = vid;
  n.productId = pid;
  n.instance = instance;
  n.instanceId = u"USB\\" + hardwareKeyName(vid, pid) + u"\\" + instance;
  n.interfacePath = interfacePathOf(vid, pid, instance);
  n.nodeKey = std::u16string(kUsbEnumKey) + u"\\" + hardwareKeyName(vid, pid) + u"\\" + instance;
  std::u16string driver, socket;
  if (key.getString(u"Driver", driver) == win_error::Success) {
    n.driver = driver;
    n.driverKey = u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver;
  }
  // A missing or empty list is replaced by two ids, the more specific one with the revision first.
  if (key.getMultiString(u"HardwareID", n.hardwareIds) != win_error::Success || n.hardwareIds.empty())
    n.hardwareIds = {u"USB\\" + hardwareKeyName(vid, pid) + u"&REV_0100", u"USB\\" + hardwareKeyName(vid, pid)};
  key.getString(u"SerialNumber", n.serialNumber);
  if (key.getString(u"SimulatorSocket", socket) == win_error::Success) n.socketPath = plat::toUtf8(socket);
  DWORD present = 0;
  // A node without a Present value counts as unplugged.
  n.present = key.getDword(u"Present", present) == win_error::Success && present != 0;
  key.getDword(u"PlugCount", n.plugCount);
  return n;
}

// The lowest driver-key number not used under the class key.
DWORD newDriverKeyName(std::u16string& name) {
  Key cls;
  if (const DWORD e = Key::create(Hive::LocalMachine, kImagingClassKey, KEY_ALL_ACCESS, cls)) return e;
  // Tries 0000 to 9999 and takes the first name reported as not found; any other result counts as
  // in use. Nothing is reserved here: the name is taken once plugDevice creates the key.
  for (unsigned n = 0; n < 10000; ++n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04u", n);
    Key probe;
    if (cls.openSubKey(plat::toUtf16(buf), KEY_READ, probe) == win_error::FileNotFound) {
      name = plat::toUtf16(buf);
      return win_error::Success;
    }
  }
  return win_error::NoMoreItems;
}

// Counts up from 1, so with names ending in 1 and 2 in use the result ends in 3. It only probes;
// the caller creates the key.
std::u16string newInstanceName(const Key& hardwareKey) {
  for (unsigned n = 1;; ++n) {
    const std::u16string name = u"5&1a2b3c4d&0&" + plat::toUtf16(std::to_string(n));
    Key probe;
    if (hardwareKey.openSubKey(name, KEY_READ, probe) == win_error::FileNotFound) return name;
  }
}

// A missing value reads as 0, so the first change stores 1. Errors are dropped, and a plug or
// unplug does not fail because of the counter.
void bumpGeneration() {
  Key classes;
  if (Key::create(Hive::LocalMachine,
                  u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
                  KEY_ALL_ACCESS, classes) != win_error::Success)
    return;
  DWORD g = 0;
  classes.getDword(u"Generation", g);
  classes.setDword(u"Generation", g + 1);
}

// The ranges are compared directly because std::isxdigit is not defined for values beyond unsigned
// char.
bool isHexDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

// The vendor, product and instance an interface path names: the path interfacePathOf makes,
// read without regard to case. False for any other text.
bool parseInterfacePath(std::u16string_view path, WORD& vid, WORD& pid, std::u16string& instance) {
  constexpr std::u16string_view head = u"\\\\?\\usb#";   // \\?\usb#
  constexpr std::size_t hwEnd = head.size() + 17;        // vid_vvvv&pid_pppp
  const std::size_t tail = 1 + kImagingGuidText.size();  // #{guid}
  // The length is tested first so that the indexing and substr calls stay in range. With 8
  // characters of head, 17 of hardware name and a tail of 39, the path must be longer than 65,
  // which leaves at least one for the instance.
  if (path.size() <= hwEnd + 1 + tail || !plat::iequals(path.substr(0, head.size()), head) || path[hwEnd] != u'#' ||
      path[path.size() - tail] != u'#' || !plat::iequals(path.substr(path.size() - tail + 1), kImagingGuidText))
    return false;
  const std::u16string_view hw = path.substr(head.size(), 17);
  // The digits are checked here because %4x alone would also accept leading blanks, a sign or
  // fewer than four digits.
  if (!plat::iequals(hw.substr(0, 4), u"vid_") || !plat::iequals(hw.substr(8, 5), u"&pid_") ||
      !std::all_of(hw.begin() + 4, hw.begin() + 8, isHexDigit) || !std::all_of(hw.begin() + 13, hw.end(), isHexDigit) ||
      !parseHardwareKeyName(hw, vid, pid))
    return false;
  // For a path of 79 characters this takes 14, starting at 26: all that lies between the two #
  // signs.
  instance = std::u16string(path.substr(hwEnd + 1, path.size() - tail - hwEnd - 1));
  // A key name holds no backslash: such a path names no node (and must not reach a subkey).
  return instance.find(u'\\') == std::u16string::npos;
}

}  // namespace

// The instance is put in lower case, so its original spelling cannot be recovered from the path
// and lookups have to ignore case.
std::u16string interfacePathOf(WORD vendorId, WORD productId, std::u16string_view instance) {
  return u"\\\\?\\usb#vid_" + hex4(vendorId, false) + u"&pid_" + hex4(productId, false) + u"#" +
         plat::toLower(instance) + u"#" + std::u16string(kImagingGuidText);
}

// Predicts the instance plugDevice would choose for a request that names none, without changing
// the registry. An empty serial number matches no node. When the hardware key does not exist yet,
// the answer is the name newInstanceName would try first.
std::u16string instanceFor(WORD vendorId, WORD productId, std::u16string_view serialNumber) {
  for (auto& n : listDevices()) {
    if (n.vendorId == vendorId && n.productId == productId && !serialNumber.empty() && n.serialNumber == serialNumber)
      return n.instance;
  }
  Key hw;
  if (Key::open(Hive::LocalMachine, std::u16string(kUsbEnumKey) + u"\\" + hardwareKeyName(vendorId, productId),
                KEY_READ, hw) != win_error::Success)
    return u"5&1a2b3c4d&0&1";
  return newInstanceName(hw);
}

// Returns a Win32 error code and fills node, which may be null, only on success. An error on the
// way returns before the commit.
DWORD plugDevice(const PlugRequest& request, DeviceNode* node) {
  DeviceNode result;
  {
    Transaction tx;
    if (const DWORD e = tx.status()) return e;
    Key hw;
    const std::u16string hwName = hardwareKeyName(request.vendorId, request.productId);
    if (const DWORD e =
            Key::create(Hive::LocalMachine, std::u16string(kUsbEnumKey) + u"\\" + hwName, KEY_ALL_ACCESS, hw))
      return e;
    std::u16string instance = request.instance;
    // An instance named in the request is used as it stands; the search by serial number is only
    // for requests without one.
    if (instance.empty()) {
      // A device with the serial number seen before gets its node back.
      for (DWORD i = 0;; ++i) {
        std::u16string name;
        if (hw.enumKey(i, name) != win_error::Success) break;
        Key k;
        std::u16string serial;
        if (!request.serialNumber.empty() && hw.openSubKey(name, KEY_READ, k) == win_error::Success &&
            k.getString(u"SerialNumber", serial) == win_error::Success && serial == request.serialNumber) {
          instance = name;
          break;
        }
      }
      if (instance.empty()) instance = newInstanceName(hw);
    }
    Key dev;
    bool created = false;
    // Opens the node if it exists already; created tells the two cases apart for the serial number
    // below.
    if (const DWORD e = hw.createSubKey(instance, KEY_ALL_ACCESS, dev, &created)) return e;
    const std::u16string path = interfacePathOf(request.vendorId, request.productId, instance);
    std::u16string driver;
    // A node plugged before keeps its Driver value, and with it its class key. Only a node without
    // one takes a new number.
    if (dev.getString(u"Driver", driver) != win_error::Success) {
      std::u16string number;
      if (const DWORD e = newDriverKeyName(number)) return e;
      driver = std::u16string(kImagingGuidText) + u"\\" + number;
    }
    Key drv;
    if (const DWORD e = Key::create(Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver,
                                    KEY_ALL_ACCESS, drv))
      return e;
    const std::u16string instanceId = u"USB\\" + hwName + u"\\" + instance;
    Key params;
    if (const DWORD e = dev.createSubKey(u"Device Parameters", KEY_ALL_ACCESS, params)) return e;
    // From here e carries the first error, and each later write is skipped once it is set.
    DWORD e = dev.setString(u"ClassGUID", kImagingGuidText);
    if (!e) e = dev.setString(u"Driver", driver);
    if (!e) e = dev.setString(u"SymbolicName", path);
    if (!e) e = dev.setString(u"SimulatorSocket", plat::toUtf16(request.socketPath));
    // A new node gets the value even when it is empty. On an existing node an empty request leaves
    // the stored serial number alone, so the device can still be recognised by it.
    if (!e && (created || !request.serialNumber.empty())) e = dev.setString(u"SerialNumber", request.serialNumber);
    DWORD plugs = 0;
    // On a first plug the value is missing and plugs stays 0, so the stored count becomes 1.
    dev.getDword(u"PlugCount", plugs);
    if (!e) e = dev.setDword(u"Present", 1);
    if (!e) e = dev.setDword(u"PlugCount", plugs + 1);
    // This value differs from the interface path: it has another prefix, upper-case ids, the
    // instance as spelled and the other GUID.
    if (!e)
      e = params.setString(u"SymbolicName",
                           u"\\??\\USB#" + hwName + u"#" + instance + u"#" + std::u16string(kUsbDeviceGuidText));
    if (!e) e = drv.setString(u"SymbolicName", path);
    if (!e) e = drv.setString(u"DeviceInstanceID", instanceId);
    if (e) return e;
    bumpGeneration();
    if (const DWORD c = tx.commit()) return c;
    result = readNode(dev, request.vendorId, request.productId, instance);
  }
  // Called after the block has committed and closed the transaction, so listeners that read the
  // registry find the new state.
  notifyListeners();
  if (node) *node = std::move(result);
  return win_error::Success;
}

// Takes an interface path or an instance name. The node and its other values stay, which is how a
// later plug finds the same instance and driver key. A node that is already unplugged is no error:
// it succeeds and notifies again.
DWORD unplugDevice(std::u16string_view pathOrInstance) {
  {
    Transaction tx;
    if (const DWORD e = tx.status()) return e;
    const auto node = findDevice(pathOrInstance);
    if (!node) return win_error::FileNotFound;
    Key dev;
    if (const DWORD e = Key::open(Hive::LocalMachine,
                                  std::u16string(kUsbEnumKey) + u"\\" +
                                      hardwareKeyName(node->vendorId, node->productId) + u"\\" + node->instance,
                                  KEY_ALL_ACCESS, dev))
      return e;
    if (const DWORD e = dev.setDword(u"Present", 0)) return e;
    bumpGeneration();
    if (const DWORD c = tx.commit()) return c;
  }
  notifyListeners();
  return win_error::Success;
}

std::vector<DeviceNode> listDevices(DWORD* error) {
  std::vector<DeviceNode> nodes;
  // The first failure of the registry itself; a key that is not there is no failure.
  DWORD failure = win_error::Success;
  // True for anything but success, which ends or skips a loop step. Only errors other than not
  // found and no more items are kept, and the first one wins.
  auto failed = [&](DWORD e) {
    if (e != win_error::Success && e != win_error::FileNotFound && e != win_error::NoMoreItems && !failure) failure = e;
    return e != win_error::Success;
  };
  Key usb;
  if (!failed(Key::open(Hive::LocalMachine, kUsbEnumKey, KEY_READ, usb))) {
    for (DWORD i = 0;; ++i) {
      std::u16string hwName;
      if (failed(usb.enumKey(i, hwName))) break;
      WORD vid = 0, pid = 0;
      Key hw;
      // Keys whose names are not in the VID and PID form are skipped and do not count as failures.
      if (!parseHardwareKeyName(hwName, vid, pid) || failed(usb.openSubKey(hwName, KEY_READ, hw))) continue;
      for (DWORD j = 0;; ++j) {
        std::u16string instance;
        if (failed(hw.enumKey(j, instance))) break;
        Key dev;
        if (failed(hw.openSubKey(instance, KEY_READ, dev))) continue;
        nodes.push_back(readNode(dev, vid, pid, instance));
      }
    }
  }
  if (error) *error = failure;
  // The list is all or nothing: after a registry failure it is empty, and only the error output
  // tells that apart from having no devices. Unplugged nodes are listed too.
  if (failure) nodes.clear();
  return nodes;
}

std::optional<DeviceNode> findDevice(std::u16string_view pathOrInstance) {
  for (auto& n : listDevices()) {
    // Two hardware keys may hold the same instance name, and then the first one listed is
    // returned. An interface path also names the vendor and product.
    if (plat::iequals(n.interfacePath, pathOrInstance) || plat::iequals(n.instance, pathOrInstance)) return n;
  }
  return std::nullopt;
}

// Opens the one key the path names instead of listing all devices. The result is empty for a
// malformed path, an unknown or unplugged device, or a node without a socket; a bare instance name
// is not accepted, unlike in findDevice.
std::string socketOfPresentDevice(std::u16string_view interfacePath) {
  WORD vid = 0, pid = 0;
  std::u16string instance;
  if (!parseInterfacePath(interfacePath, vid, pid, instance)) return {};
  // Key names match without regard to case, as the path does.
  Key dev;
  if (Key::open(Hive::LocalMachine, std::u16string(kUsbEnumKey) + u"\\" + hardwareKeyName(vid, pid) + u"\\" + instance,
                KEY_READ, dev) != win_error::Success)
    return {};
  DWORD present = 0;
  std::u16string socket;
  if (dev.getDword(u"Present", present) != win_error::Success || present == 0 ||
      dev.getString(u"SimulatorSocket", socket) != win_error::Success)
    return {};
  return plat::toUtf8(socket);
}

}  // namespace plat::devices
