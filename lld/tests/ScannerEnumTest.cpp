// Scanner enumeration over the machine's still-image device interfaces.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/LogInterface.h"
#include "lld/protocol/ScannerEnum.h"
#include "platform/os/base/Text.h"
#include "platform/os/devices/DeviceNodes.h"
#include "testsupport/MachineRoot.h"

namespace {

// Checks how CScannerEnum picks device interfaces, using device nodes plugged into a temporary
// machine root. plug() adds a node and returns its interface path, forThisModel() sets the ids to
// look for, and FindScanners() then fills m_lstDevices while LineSink collects what it logs. The
// lines pile up over repeated calls within a test, so they are compared before the next
// FindScanners(). The path filter test needs no devices: it hands path texts straight to
// IsRecognizedDevice().
class LineSink : public CLogInterface {
 public:
  void Log(LogEntryClass, DWORD, DWORD, const char16_t*, const char16_t* feature, const char16_t* message) override {
    std::lock_guard<std::mutex> g(m_lock);
    lines.push_back(plat::toUtf8(feature) + ": " + plat::toUtf8(message));
  }
  std::vector<std::string> lines;

 private:
  std::mutex m_lock;
};

class ScannerEnumeration : public ::testing::Test {
 protected:
  ScannerEnumeration() {
    GetModuleLogHolder()->Set(sink);
    CLogInterface::SetFeatureLevel(u"Scanner Enumerator", 7);
  }
  // The sink is a raw pointer that member destruction would not free, so it is withdrawn from the
  // log holder and deleted here.
  ~ScannerEnumeration() override { delete GetModuleLogHolder()->Withdraw(); }

  std::u16string plug(WORD vendor, WORD product, const std::u16string& instance) {
    plat::devices::PlugRequest r;
    r.vendorId = vendor;
    r.productId = product;
    r.instance = instance;
    plat::devices::DeviceNode node;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(plat::devices::plugDevice(r, &node), 0u);
    return node.interfacePath;
  }

  static CScannerEnum forThisModel() {
    CScannerEnum e;
    e.m_dwVendorId = 0x3E8B;
    e.m_dwProductId = 0x5A17;
    return e;
  }

  testsupport::TempMachineRoot root;
  LineSink* sink = new LineSink;
};

TEST_F(ScannerEnumeration, NothingPresent) {
  CScannerEnum e = forThisModel();
  EXPECT_FALSE(e.FindScanners());
  EXPECT_TRUE(e.m_lstDevices.empty());
  EXPECT_EQ(sink->lines, std::vector<std::string>{"Scanner Enumerator: FindScanners Exit [FALSE]"});
}

TEST_F(ScannerEnumeration, OnlyPresentScannersOfThisModelInInterfaceOrder) {
  const std::u16string first = plug(0x3E8B, 0x5A17, u"5&1a2b3c4d&0&1");
  const std::u16string otherVendor = plug(0x04A9, 0x5A17, u"5&1a2b3c4d&0&2");
  const std::u16string otherProduct = plug(0x3E8B, 0x5A18, u"5&1a2b3c4d&0&3");
  const std::u16string second = plug(0x3E8B, 0x5A17, u"5&1a2b3c4d&0&4");
  const std::u16string unplugged = plug(0x3E8B, 0x5A17, u"5&1a2b3c4d&0&5");
  ASSERT_EQ(plat::devices::unplugDevice(unplugged), 0u);

  // Expected: the present interfaces in the machine's enumeration order.
  std::vector<std::u16string> ours, vendorAny;
  std::vector<std::string> expected;
  for (const plat::devices::DeviceNode& n : plat::devices::listDevices()) {
    if (!n.present) continue;
    const bool model = n.vendorId == 0x3E8B && n.productId == 0x5A17;
    if (model) ours.push_back(n.interfacePath);
    if (n.vendorId == 0x3E8B) vendorAny.push_back(n.interfacePath);
    expected.push_back("Scanner Enumerator: Device " + plat::toUtf8(n.interfacePath) +
                       (model ? " recognized, adding to list" : " not recognized, skipping"));
  }
  expected.push_back("Scanner Enumerator: FindScanners Exit [TRUE]");
  ASSERT_EQ(ours.size(), 2u);
  // Ties the list taken from listDevices() to the two plugged paths, so the expectation does not
  // rest on the enumeration alone.
  EXPECT_TRUE((ours == std::vector<std::u16string>{first, second}));

  CScannerEnum e = forThisModel();
  // An entry left from before must be gone afterwards: FindScanners() replaces the list and does
  // not append to it.
  e.m_lstDevices.push_back(u"stale");
  EXPECT_TRUE(e.FindScanners());
  EXPECT_EQ(e.m_lstDevices, ours);
  EXPECT_EQ(sink->lines, expected);
  (void)otherVendor;

  // Any product of the vendor; no device for vendor 0xFFFF.
  e.m_dwProductId = 0xFFFF;
  // Product 0xFFFF matches whatever product the vendor has: first, otherProduct and second give
  // three paths. As a vendor id, 0xFFFF is no such wildcard.
  EXPECT_TRUE(e.FindScanners());
  EXPECT_EQ(e.m_lstDevices, vendorAny);
  EXPECT_EQ(vendorAny.size(), 3u);
  (void)otherProduct;
  e.m_dwVendorId = 0xFFFF;
  e.m_dwProductId = 0x5A17;
  EXPECT_FALSE(e.FindScanners());
  EXPECT_TRUE(e.m_lstDevices.empty());
}

TEST_F(ScannerEnumeration, PathFilter) {
  struct Case {
    DWORD vendor, product;
    std::u16string path;
    bool recognised;
  };
  // The ids are matched as lower-case hex padded to four digits, in either order: 0x0001 finds
  // vid_0001 but not vid_1, and upper-case VID_3E8B fails. Vendor 0xFFFF is refused even when the
  // path holds vid_ffff.
  const Case cases[] = {
      {0x3E8B, 0x5A17, u"\\\\?\\usb#vid_3e8b&pid_5a17#x#{6bdd1fc6-810f-11d0-bec7-08002be2092f}", true},
      {0x3E8B, 0x5A17, u"pid_5a17 then vid_3e8b", true},
      {0x3E8B, 0x5A17, u"\\\\?\\USB#VID_3E8B&PID_5A17#X", false},
      {0x3E8B, 0x5A17, u"\\\\?\\usb#vid_3e8b&pid_5a18#x", false},
      {0x3E8B, 0xFFFF, u"\\\\?\\usb#vid_3e8b&pid_0001#x", true},
      {0x3E8B, 0xFFFF, u"\\\\?\\usb#vid_3e8c&pid_5a17#x", false},
      {0xFFFF, 0xFFFF, u"\\\\?\\usb#vid_ffff&pid_ffff#x", false},
      {0x0001, 0x0002, u"vid_0001&pid_0002", true},
      {0x0001, 0x0002, u"vid_1&pid_2", false},
      {0x3E8B, 0x5A17, u"", false},
  };
  for (const Case& c : cases) {
    CScannerEnum e;
    e.m_dwVendorId = c.vendor;
    e.m_dwProductId = c.product;
    EXPECT_EQ(e.IsRecognizedDevice(c.path), c.recognised) << plat::toUtf8(c.path);
  }
}

}  // namespace
