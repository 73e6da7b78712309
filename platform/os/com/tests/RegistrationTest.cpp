// Class registrations under HKEY_CLASSES_ROOT as activation reads them, command
// lines, and the security settings record.
#include <gtest/gtest.h>

#include "platform/os/base/Text.h"
#include "platform/os/com/Registration.h"
#include "platform/os/com/Security.h"
#include "platform/os/registry/Key.h"
#include "testsupport/MachineRoot.h"

using namespace plat::com;
using plat::registry::Hive;
using plat::registry::Key;

namespace {
// Stores class, AppID and ProgID registrations under a temporary machine root and looks them up
// again, once through the registration functions and once from registry keys laid out by hand. A
// class leads to its AppID, and the AppID to a service. The security test stands apart, as its
// settings belong to the process and not to a machine root.
constexpr CLSID kClass = plat::guidConstant("0A1B2C3D-0000-4000-8000-000000000001");
constexpr GUID kAppId = plat::guidConstant("0A1B2C3D-0000-4000-8000-000000000002");

// An empty name sets the key's default value. A failed ASSERT returns from this helper only, so
// the calling test carries on.
void writeString(std::u16string_view path, std::u16string_view name, std::u16string_view value) {
  Key key;
  ASSERT_EQ(Key::create(Hive::ClassesRoot, path, plat::registry::KEY_ALL_ACCESS, key), 0u);
  ASSERT_EQ(key.setString(name, value), 0u);
}
}  // namespace

TEST(Registration, WritersAndReadersAgree) {
  testsupport::TempMachineRoot root;
  EXPECT_FALSE(findInprocServer(kClass));
  EXPECT_FALSE(findLocalServerCommandLine(kClass));

  ASSERT_EQ(registerInprocServer(kClass, u"C:\\Program Files\\X\\x.dll", u"Both"), S_OK);
  // The quotes and the flag must come back unchanged, since the value is a whole command line and
  // its path contains spaces.
  ASSERT_EQ(registerLocalServer(kClass, u"\"C:\\Program Files\\X\\x.exe\" -flag", &kAppId), S_OK);
  ASSERT_EQ(registerAppIdService(kAppId, u"XService"), S_OK);

  auto inproc = findInprocServer(kClass);
  ASSERT_TRUE(inproc);
  EXPECT_EQ(inproc->path, u"C:\\Program Files\\X\\x.dll");
  EXPECT_EQ(inproc->threadingModel, u"Both");
  EXPECT_EQ(findLocalServerCommandLine(kClass).value_or(u""), u"\"C:\\Program Files\\X\\x.exe\" -flag");
  ASSERT_TRUE(findAppId(kClass));
  EXPECT_EQ(*findAppId(kClass), kAppId);
  EXPECT_EQ(findLocalService(kAppId).value_or(u""), u"XService");

  // Removing the class also removes its link to the AppID, which is stored with the class.
  ASSERT_EQ(unregisterClass(kClass), S_OK);
  EXPECT_FALSE(findInprocServer(kClass));
  EXPECT_FALSE(findAppId(kClass));
}

TEST(Registration, KeysWrittenByTheSystemAreReadAsWindowsLaysThemOut) {
  testsupport::TempMachineRoot root;
  const std::u16string clsidText = plat::guidToString(kClass);
  // Lower-case text, as some registration scripts write it; no ThreadingModel value.
  writeString(u"CLSID\\" + clsidText + u"\\InprocServer32", u"", u"/opt/x.dll");
  writeString(u"CLSID\\" + clsidText, u"AppID", plat::guidToString(kAppId, true, false));
  // This sets the default value of the AppID key, not LocalService, so the lookup below must not
  // take the text for a service name.
  writeString(u"AppID\\" + plat::guidToString(kAppId), u"", u"XService");
  writeString(u"Vendor.Thing.1\\CLSID", u"", clsidText);
  // Vendor.Thing has no CLSID key of its own: the lookup follows CurVer to Vendor.Thing.1 and
  // takes the class id from there.
  writeString(u"Vendor.Thing\\CurVer", u"", u"Vendor.Thing.1");

  auto inproc = findInprocServer(kClass);
  ASSERT_TRUE(inproc);
  // A missing threading model reads as empty text and does not make the lookup fail.
  EXPECT_EQ(inproc->threadingModel, u"");
  ASSERT_TRUE(findAppId(kClass));
  EXPECT_EQ(*findAppId(kClass), kAppId);
  EXPECT_FALSE(findLocalService(kAppId)) << "an AppID without LocalService names no service";
  EXPECT_EQ(findClsidOfProgId(u"Vendor.Thing.1").value_or(GUID{}), kClass);
  EXPECT_EQ(findClsidOfProgId(u"Vendor.Thing").value_or(GUID{}), kClass);
  EXPECT_FALSE(findClsidOfProgId(u"Vendor.Other"));
}

TEST(Security, FirstSettingsAreKeptAndLaterOnesAreTooLate) {
  // Process-wide and set once: this is the only test that sets them (a repeated run
  // finds its own earlier settings).
  int descriptor = 0;
  const HRESULT first = initializeSecurity(&descriptor, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE, EOAC_NONE);
  EXPECT_TRUE(first == S_OK || first == RPC_E_TOO_LATE);
  // Each value differs from the first call's, so the checks below would notice if this refused
  // call had changed the record.
  EXPECT_EQ(initializeSecurity(nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IDENTIFY, EOAC_NONE), RPC_E_TOO_LATE);
  auto settings = securitySettings();
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->descriptorGiven);
  EXPECT_EQ(settings->authenticationLevel, RPC_C_AUTHN_LEVEL_PKT);
  EXPECT_EQ(settings->impersonationLevel, RPC_C_IMP_LEVEL_IMPERSONATE);
}
