// The bridge's tests: a machine of their own, a COM object of the bridge's class made
// through its class object, and the launcher's texts at addresses a 32-bit record member
// can hold.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher/FL5180Scanner.h"
#include "launcher/tests/WrapperDouble.h"
#include "platform/os/com/ClassObject.h"
#include "testsupport/MachineRoot.h"

// Text that the launcher hands over by address in a 32-bit member of its record: kept
// in memory below 4 GiB (a 32-bit process has no other).
class LauncherText {
 public:
  explicit LauncherText(const char* text);
  ~LauncherText();
  LauncherText(const LauncherText&) = delete;
  LauncherText& operator=(const LauncherText&) = delete;
  std::int32_t address() const;

 private:
  void* m_block = nullptr;
  std::size_t m_size = 0;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetWrapper(); }
  void TearDown() override { ResetWrapper(); }

  // A new object of the bridge's class, as the launcher gets it.
  plat::com::ComPtr<IHardwareInterface> Create() {
    plat::com::ComPtr<IClassFactory> factory = plat::com::ComPtr<IClassFactory>::adopt(CreateFL5180ClassObject());
    EXPECT_TRUE(factory);
    plat::com::ComPtr<IHardwareInterface> object;
    if (factory) {
      EXPECT_EQ(factory->CreateInstance(nullptr, IID_IHardwareInterface, object.putVoid()), S_OK);
    }
    return object;
  }
  // The class's own object behind the interface.
  static CFL5180_Scanner& Object(const plat::com::ComPtr<IHardwareInterface>& p) {
    return *static_cast<CFL5180_Scanner*>(p.get());
  }

  testsupport::TempMachineRoot root;
};
