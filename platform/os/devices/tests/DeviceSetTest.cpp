// Device nodes, interface enumeration, driver keys and notifications.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/devices/DeviceNotification.h"
#include "platform/os/devices/DeviceSet.h"
#include "platform/os/registry/Key.h"
#include "platform/os/registry/RegistryTypes.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace plat::devices;

// The present interface paths, read the way the driver's enumeration does:
// a fresh set per index, the detail's size first, then the record.
std::vector<std::u16string> presentPaths() {
  std::vector<std::u16string> paths;
  for (DWORD i = 0;; ++i) {
    // Index i is applied to a new snapshot in each round, so the walk is only consistent while
    // nothing is plugged or unplugged during it.
    auto set = DeviceInfoSet::create(GUID_DEVINTERFACE_IMAGE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    DeviceInterfaceData data;
    if (!set.enumInterface(GUID_DEVINTERFACE_IMAGE, i, data)) {
      EXPECT_EQ(plat::lastError(), win_error::NoMoreItems);
      break;
    }
    DWORD size = 0;
    // The call that asks for the size is itself a failure: the size arrives through the pointer
    // and lastError must say that the buffer was insufficient.
    EXPECT_FALSE(set.interfaceDetail(data, nullptr, 0, &size));
    EXPECT_EQ(plat::lastError(), win_error::InsufficientBuffer);
    // Exactly the reported number of bytes, so the second call also proves that the reported size
    // is enough.
    std::vector<std::uint8_t> bytes(size);
    auto* detail = reinterpret_cast<DeviceInterfaceDetail*>(bytes.data());
    detail->cbSize = kDetailFixedSize;
    EXPECT_TRUE(set.interfaceDetail(data, detail, size, nullptr));
    // DevicePath is declared with one element, but the path runs on through the rest of bytes; it
    // is copied up to its zero before the buffer goes away.
    paths.emplace_back(detail->DevicePath);
  }
  return paths;
}

// The vendor stays at PlugRequest's default. The socket path is only a placeholder, as the tests
// using this helper never connect to it.
std::u16string plug(const char16_t* instance, WORD pid = 0x5A17) {
  PlugRequest r;
  r.instance = instance;
  r.productId = pid;
  r.socketPath = "/nowhere.sock";
  DeviceNode node;
  EXPECT_EQ(plugDevice(r, &node), 0u);
  return node.interfacePath;
}

TEST(DeviceSet, ListsPresentInterfacesInAStableOrderAndFollowsPlugAndUnplug) {
  testsupport::TempMachineRoot root;
  EXPECT_TRUE(presentPaths().empty());
  // Instance 2 is plugged in before instance 1, so a listing in plug order would not pass for the
  // expected one.
  const auto b = plug(u"5&1a2b3c4d&0&2");
  const auto a = plug(u"5&1a2b3c4d&0&1");
  const auto other = plug(u"5&1a2b3c4d&0&3", 0x1234);
  EXPECT_EQ(a, u"\\\\?\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
  // The order follows the node keys: product 1234 comes before 5A17, and within 5A17 instance
  // ...&1 comes before ...&2.
  EXPECT_EQ(presentPaths(), (std::vector<std::u16string>{other, a, b}));
  ASSERT_EQ(unplugDevice(a), 0u);
  EXPECT_EQ(presentPaths(), (std::vector<std::u16string>{other, b}));
  // Without DIGCF_PRESENT the absent device is listed too, not active.
  auto all = DeviceInfoSet::create(GUID_DEVINTERFACE_IMAGE, DIGCF_DEVICEINTERFACE);
  EXPECT_EQ(all.size(), 3u);
  // The revived node must return to its old place between the other two, not to the end.
  plug(u"5&1a2b3c4d&0&1");
  EXPECT_EQ(presentPaths(), (std::vector<std::u16string>{other, a, b}));
  EXPECT_EQ(unplugDevice(u"no-such-device"), win_error::FileNotFound);
}

// A registry that cannot be read gives no device list, rather than an empty one: the set is
// invalid with the registry's error, and the node list says the error.
TEST(DeviceSet, ADamagedRegistryGivesNoListRatherThanAnEmptyOne) {
  testsupport::TempMachineRoot root;
  plug(u"5&1a2b3c4d&0&1");
  // Both files are overwritten, so neither keeps what plug wrote to it.
  for (const char* file : {"registry.db", "registry.db-wal"})
    std::ofstream(root.path() / file, std::ios::binary | std::ios::trunc) << std::string(8192, 'R');
  // A child opens the registry afresh, as it now is.
  testsupport::ForkedChild child([] {
    // The child reports through its exit code, because a failed expectation inside a forked
    // process would not reach the parent's test result.
    const auto set = DeviceInfoSet::create(GUID_DEVINTERFACE_IMAGE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set.valid() || plat::lastError() != plat::registry::RegistryCorrupt) return 1;
    DWORD error = 0;
    if (!listDevices(&error).empty() || error != plat::registry::RegistryCorrupt) return 2;
    return 0;
  });
  EXPECT_EQ(child.wait(), 0) << "1: the set was valid, 2: the list said no error";
}

TEST(DeviceSet, DriverKeyHoldsTheInterfacePathAndKeepsItsNumberAcrossReplug) {
  testsupport::TempMachineRoot root;
  const auto path = plug(u"5&1a2b3c4d&0&1");
  plug(u"5&1a2b3c4d&0&2");
  // The first device leaves and returns while the second stays plugged in; it must still own
  // driver key 0000 afterwards.
  ASSERT_EQ(unplugDevice(u"5&1A2B3C4D&0&1"), 0u);  // instance without regard to case
  plug(u"5&1a2b3c4d&0&1");
  auto set = DeviceInfoSet::create(GUID_DEVINTERFACE_IMAGE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  plat::registry::Key key;
  // Device number 0 is instance ...&1, which comes first in key order.
  ASSERT_EQ(set.openDriverKey(0, plat::registry::KEY_READ, key), 0u);
  std::u16string symbolic, instanceId;
  ASSERT_EQ(key.getString(u"SymbolicName", symbolic), 0u);
  ASSERT_EQ(key.getString(u"DeviceInstanceID", instanceId), 0u);
  EXPECT_EQ(symbolic, path);
  EXPECT_EQ(instanceId, u"USB\\VID_3E8B&PID_5A17\\5&1a2b3c4d&0&1");
  EXPECT_EQ(findDevice(path)->driverKey, std::u16string(kImagingClassKey) + u"\\0000");
  // The set holds two devices, so 2 is the first number past the end.
  EXPECT_EQ(set.openDriverKey(2, plat::registry::KEY_READ, key), win_error::NoMoreItems);
}

TEST(DeviceSet, DetailRecordWithAWrongSizeFieldIsRefused) {
  testsupport::TempMachineRoot root;
  plug(u"5&1a2b3c4d&0&1");
  auto set = DeviceInfoSet::create(GUID_DEVINTERFACE_IMAGE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  DeviceInterfaceData data;
  ASSERT_TRUE(set.enumInterface(GUID_DEVINTERFACE_IMAGE, 0, data));
  // The path has 79 characters, so the record needs 4 + 80 * 2 = 164 bytes. With 512 the size
  // cannot be the reason for the refusal.
  std::vector<std::uint8_t> bytes(512);
  auto* detail = reinterpret_cast<DeviceInterfaceDetail*>(bytes.data());
  detail->cbSize = 6;
  EXPECT_FALSE(set.interfaceDetail(data, detail, 512, nullptr));
  EXPECT_EQ(plat::lastError(), ERROR_INVALID_USER_BUFFER);
  // cbSize is still wrong here, so the changed error shows that the interface is checked before
  // the record.
  data.index = 5;
  EXPECT_FALSE(set.interfaceDetail(data, detail, 512, nullptr));
  EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);
}

TEST(DeviceSet, AListCanBeMadeToFailOnRequest) {
  testsupport::TempMachineRoot root;
  PlugRequest request;
  request.vendorId = 0x3E8B;
  request.productId = 0x5A17;
  request.serialNumber = u"F1";
  ASSERT_EQ(plugDevice(request), 0u);
  // The two lists in the loop take the count from 2 to 1 and then to 0; the third list reads the
  // registry again and finds the device.
  failNextDeviceLists(2, win_error::AccessDenied);
  for (int i = 0; i < 2; ++i) {
    const auto set = DeviceInfoSet::create(GUID_DEVINTERFACE_IMAGE, DIGCF_DEVICEINTERFACE);
    EXPECT_FALSE(set.valid());
    EXPECT_EQ(plat::lastError(), win_error::AccessDenied);
    EXPECT_EQ(set.size(), 0u);
  }
  const auto set = DeviceInfoSet::create(GUID_DEVINTERFACE_IMAGE, DIGCF_DEVICEINTERFACE);
  EXPECT_TRUE(set.valid());
  EXPECT_EQ(set.size(), 1u);
}

// The device file looks its device up by the one key its path names; every path must get
// the socket the listing of all nodes gives it: the present node whose path matches without
// regard to case, or none.
TEST(DeviceNodes, ADeviceFilesPathFindsTheSocketTheListingOfEveryNodeGivesIt) {
  testsupport::TempMachineRoot root;
  // Each device gets a socket of its own, so a lookup that lands on the wrong node shows which one
  // it hit.
  auto plugAt = [](const char16_t* instance, WORD pid, const char* socket, WORD vid = 0x3E8B) {
    PlugRequest r;
    r.instance = instance;
    r.vendorId = vid;
    r.productId = pid;
    r.socketPath = socket;
    DeviceNode node;
    EXPECT_EQ(plugDevice(r, &node), 0u) << socket;
    return node.interfacePath;
  };
  const auto a = plugAt(u"5&1a2b3c4d&0&1", 0x5A17, "/a.sock");
  // The first device's instance is a prefix of this one, which catches a comparison that stops at
  // the shorter text.
  const auto a11 = plugAt(u"5&1a2b3c4d&0&11", 0x5A17, "/a11.sock");
  const auto otherProduct = plugAt(u"5&1a2b3c4d&0&1", 0x1234, "/other.sock");
  const auto capitals = plugAt(u"6&ABC&0&1", 0x5A17, "/capitals.sock");
  // The instance contains the character that separates the parts of a path, so the lookup cannot
  // simply end the instance at the next separator.
  const auto hash = plugAt(u"7&x#y", 0x5A17, "/hash.sock");
  // The vendor has a leading zero, which the path must keep as vid_03e8. The last case replaces
  // that zero with a space, which a number parser that skips blanks would read as the same vendor.
  const auto shortVendor = plugAt(u"5&1a2b3c4d&0&1", 0x5A17, "/short.sock", 0x03E8);
  const auto gone = plugAt(u"5&1a2b3c4d&0&4", 0x5A17, "/gone.sock");
  ASSERT_EQ(unplugDevice(gone), 0u);
  {
    // A subkey of a node that looks like one: no path may reach it.
    const auto node = findDevice(a);
    ASSERT_TRUE(node);
    plat::registry::Key sub;
    ASSERT_EQ(plat::registry::Key::open(plat::registry::Hive::LocalMachine, node->nodeKey + u"\\Device Parameters",
                                        plat::registry::KEY_ALL_ACCESS, sub),
              0u);
    // With these two values the subkey carries the marks of a present node, so a lookup that let a
    // backslash through in the instance would return its socket.
    ASSERT_EQ(sub.setDword(u"Present", 1), 0u);
    ASSERT_EQ(sub.setString(u"SimulatorSocket", u"/subkey.sock"), 0u);
  }
  const std::u16string guid = u"{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  // Taking off the 38 characters of the class leaves the head with its final separator. Cases cut
  // it further: dropping two characters removes "1#", and adding "9#" names an instance that was
  // never plugged in.
  const std::u16string aHead = a.substr(0, a.size() - guid.size());  // ...#5&1a2b3c4d&0&1#

  // The old rule: every node listed, the first present one whose path matches.
  auto listed = [](const std::u16string& path) {
    for (const auto& n : listDevices())
      if (n.present && plat::iequals(n.interfacePath, path)) return n.socketPath;
    return std::string();
  };
  struct Case {
    const char* what;
    std::u16string path;
    const char* socket;
  };
  const Case cases[] = {
      {"its own path", a, "/a.sock"},
      {"its path in capitals", plat::toUpper(a), "/a.sock"},
      {"an instance the first one's begins", a11, "/a11.sock"},
      {"the same instance of another product", otherProduct, "/other.sock"},
      {"an instance named in capitals, its path in small letters", capitals, "/capitals.sock"},
      {"the same in capitals", plat::toUpper(capitals), "/capitals.sock"},
      {"an instance holding the path's separator", hash, "/hash.sock"},
      {"an unplugged device", gone, ""},
      {"a device never plugged in", aHead.substr(0, aHead.size() - 2) + u"9#" + guid, ""},
      {"another interface class", aHead + u"{a5dcbf10-6530-11d2-901f-00c04fb951ed}", ""},
      {"text after the path", a + u"x", ""},
      {"the path cut short", a.substr(0, a.size() - 1), ""},
      {"no instance", a.substr(0, a.find(u"#5&")) + u"#" + u"#" + guid, ""},
      {"another prefix", u"\\\\.\\" + a.substr(4), ""},
      {"a subkey of the node's key", aHead.substr(0, aHead.size() - 1) + u"\\Device Parameters#" + guid, ""},
      {"a vendor of three digits", shortVendor, "/short.sock"},
      {"the same vendor written with a space for its zero", u"\\\\?\\usb#vid_ 3e8&pid_5a17#5&1a2b3c4d&0&1#" + guid, ""},
  };
  for (const auto& c : cases) {
    // The key lookup and the full listing are held to the same expected socket, so the two cannot
    // drift apart unnoticed, even where both should find nothing.
    EXPECT_EQ(socketOfPresentDevice(c.path), c.socket) << c.what;
    EXPECT_EQ(listed(c.path), c.socket) << c.what << " (the listing)";
  }
}

TEST(DeviceNotificationTest, ReportsArrivalAndRemoval) {
  testsupport::TempMachineRoot root;
  // The callback runs on the listener's thread, so seen is touched under this mutex while the
  // listener lives.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<DeviceChange, std::u16string>> seen;
  auto listener =
      DeviceNotification::registerFor(GUID_DEVINTERFACE_IMAGE, [&](DeviceChange c, const std::u16string& p) {
        std::lock_guard<std::mutex> lock(mu);
        seen.emplace_back(c, p);
        cv.notify_all();
      });
  ASSERT_TRUE(listener);
  const auto path = plug(u"5&1a2b3c4d&0&1");
  {
    std::unique_lock<std::mutex> lock(mu);
    // The arrival must be reported before the device is unplugged. If both changes came before the
    // listener looked, it would find the device absent as before and report nothing.
    cv.wait(lock, [&] { return !seen.empty(); });
  }
  ASSERT_EQ(unplugDevice(path), 0u);
  {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is tested before sleeping, so a removal reported before this wait began is not
    // missed.
    cv.wait(lock, [&] { return seen.size() >= 2; });
    EXPECT_EQ(seen[0], std::make_pair(DeviceChange::Arrival, path));
    EXPECT_EQ(seen[1], std::make_pair(DeviceChange::Removal, path));
  }
  // Destroying the listener joins its thread while the mutex, the condition variable and the
  // vector, which the callback holds by reference, still exist.
  listener.reset();
}

}  // namespace
