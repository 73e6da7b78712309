// TPFL5180.dll through its entry points, loaded from a copy in the test's machine:
// registration key by key per machine and per user in the process's registry view (the
// 32-bit one for the 32-bit build, kept below WOW6432Node of the 64-bit one), its
// removal, DllInstall's command line, the class object, activation after registration
// and the unload answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "common/ClassIds.h"
#include "launcher/TP4HALModule.h"
#include "platform/os/base/Module.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/ClassFactory.h"
#include "platform/os/registry/Key.h"
#include "platform/plx/launchermodule/HardwareInterface.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace reg = plat::registry;
using plat::com::ComPtr;

using RegisterFunction = HRESULT (*)();
using InstallFunction = HRESULT (*)(int, const char16_t*);
using GetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, void**);

// The registry holds ids as text, so they are turned into strings once here, and the keys and
// values below are built from them.
const std::u16string kClsid = plat::guidToString(CLSID_FL5180_Scanner);
const std::u16string kCategory = plat::guidToString(CATID_TP4HardwareModule);
const std::u16string kTypeLib = plat::guidToString(LIBID_FL5180TP4HALLib);
const std::u16string kAppId = plat::guidToString(APPID_TPFL5180);
constexpr char16_t kProgId[] = u"NemroTP4.Hardware.FL5180";
// The versioned name is the plain one with ".1" added. CurVer of the plain name must lead to it,
// while the class key refers back to both.
constexpr char16_t kVersioned[] = u"NemroTP4.Hardware.FL5180.1";
constexpr char16_t kClassText[] = u"Scanner_FL5180 Class";
// The path that registration writes for the copy made in SetUp: drive_c below the test's root is
// seen as C:. The folder appears here, in the HELPDIR check and in SetUp, and has to be changed in
// all three together.
constexpr char16_t kModulePath[] = u"C:\\Program Files (x86)\\Merrowind\\Tapwise 4.0\\Hardware\\TPFL5180.dll";

// The view this process's registration lands in, and the other one.
constexpr reg::REGSAM kOwnView = sizeof(void*) == 4 ? reg::KEY_WOW64_32KEY : reg::KEY_WOW64_64KEY;
// The opposite view, in which the class must not appear. A 32-bit build uses the 64-bit view here
// and the other way round.
constexpr reg::REGSAM kOtherView = sizeof(void*) == 4 ? reg::KEY_WOW64_64KEY : reg::KEY_WOW64_32KEY;

// Has three outcomes: nullopt when the key cannot be opened, the text "<no value>" when the key is
// there but the value cannot be read, and otherwise the value. A failed comparison thus shows
// whether the key or only the value is missing. An empty name means the key's default value.
std::optional<std::u16string> ValueOf(reg::Hive hive, const std::u16string& path, const std::u16string& name = u"",
                                      reg::REGSAM view = kOwnView) {
  reg::Key key;
  if (reg::Key::open(hive, u"Software\\Classes\\" + path, reg::KEY_QUERY_VALUE | view, key) != 0) return std::nullopt;
  std::u16string value;
  if (key.getString(name, value) != 0) return std::u16string(u"<no value>");
  return value;
}

// Any failure to open counts as absent. Query access is all it asks for, so looking does not
// create or change the key.
bool KeyExists(reg::Hive hive, const std::u16string& path, reg::REGSAM view = kOwnView) {
  reg::Key key;
  return reg::Key::open(hive, u"Software\\Classes\\" + path, reg::KEY_QUERY_VALUE | view, key) == 0;
}

// Each test works on its own copy of the library in a fresh machine root, so keys written by one
// test are not there for the next. The entry points are found by name, as a COM client would find
// them, and are not linked in.
class ModuleEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto folder = root.path() / "drive_c/Program Files (x86)/Merrowind/Tapwise 4.0/Hardware";
    std::filesystem::create_directories(folder);
    // The library is copied below drive_c before it is loaded, because registration writes the
    // path the module was loaded from. Loaded from the build folder, it would register another
    // path than kModulePath.
    std::filesystem::copy_file(TPFL5180_TEST_MODULE, folder / "TPFL5180.dll");
    library = plat::Module::open(folder / "TPFL5180.dll");
    // A fatal failure in SetUp keeps the test body from running, so a body does not call through a
    // null entry point.
    ASSERT_TRUE(library);
    registerServer = library.symbolAs<RegisterFunction>("DllRegisterServer");
    unregisterServer = library.symbolAs<RegisterFunction>("DllUnregisterServer");
    install = library.symbolAs<InstallFunction>("DllInstall");
    // Shares the type of the two registration functions, since all three take nothing and return
    // an HRESULT.
    canUnloadNow = library.symbolAs<RegisterFunction>("DllCanUnloadNow");
    getClassObject = library.symbolAs<GetClassObjectFunction>("DllGetClassObject");
    ASSERT_TRUE(registerServer && unregisterServer && install && canUnloadNow && getClassObject);
  }

  // Every key and value the registration writes, in the given classes tree.
  static void ExpectRegistered(reg::Hive hive) {
    EXPECT_EQ(ValueOf(hive, u"AppID\\" + kAppId), u"TPFL5180");
    // The key named after the file leads to the application id through a named value, while the
    // key named after the id holds the module's name as its default value.
    EXPECT_EQ(ValueOf(hive, u"AppID\\TPFL5180.DLL", u"AppID"), kAppId);

    // The names and the class refer to each other: each name has a CLSID subkey leading to the
    // class, and the class key leads back through ProgID and VersionIndependentProgID. A link
    // missing on either side breaks the lookup in that direction.
    EXPECT_EQ(ValueOf(hive, kVersioned), kClassText);
    EXPECT_EQ(ValueOf(hive, std::u16string(kVersioned) + u"\\CLSID"), kClsid);
    EXPECT_EQ(ValueOf(hive, kProgId), kClassText);
    EXPECT_EQ(ValueOf(hive, std::u16string(kProgId) + u"\\CLSID"), kClsid);
    EXPECT_EQ(ValueOf(hive, std::u16string(kProgId) + u"\\CurVer"), kVersioned);

    const std::u16string clsidKey = u"CLSID\\" + kClsid;
    EXPECT_EQ(ValueOf(hive, clsidKey), kClassText);
    EXPECT_EQ(ValueOf(hive, clsidKey + u"\\ProgID"), kVersioned);
    EXPECT_EQ(ValueOf(hive, clsidKey + u"\\VersionIndependentProgID"), kProgId);
    EXPECT_EQ(ValueOf(hive, clsidKey + u"\\InprocServer32"), kModulePath);
    // The threading model is a named value on the same key that holds the path as its default
    // value, so it needs the third argument.
    EXPECT_EQ(ValueOf(hive, clsidKey + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
    EXPECT_EQ(ValueOf(hive, clsidKey + u"\\TypeLib"), kTypeLib);
    // A category is marked by the presence of its key alone, so there is no value to compare.
    EXPECT_TRUE(KeyExists(hive, clsidKey + u"\\Implemented Categories\\" + kCategory));
    // The class is in this bitness's view of the classes only.
    EXPECT_FALSE(KeyExists(hive, clsidKey, kOtherView));
    // The 32-bit view of the classes is the one a 64-bit reader finds below WOW6432Node.
    if constexpr (sizeof(void*) == 4) {
      EXPECT_EQ(ValueOf(hive, u"WOW6432Node\\" + clsidKey + u"\\InprocServer32", u"", reg::KEY_WOW64_64KEY),
                kModulePath);
      EXPECT_TRUE(KeyExists(hive, u"WOW6432Node\\" + clsidKey + u"\\Implemented Categories\\" + kCategory,
                            reg::KEY_WOW64_64KEY));
    }

    // A type library is kept by id, version, language and platform, here version 1.0, language 0
    // and win32. The check is the same for both builds. The win32 key holds the whole file path,
    // HELPDIR only the folder with its closing backslash.
    const std::u16string tlbKey = u"TypeLib\\" + kTypeLib + u"\\1.0";
    EXPECT_EQ(ValueOf(hive, tlbKey), u"FL5180TP4HAL 1.0 Type Library");
    EXPECT_EQ(ValueOf(hive, tlbKey + u"\\0\\win32"), kModulePath);
    EXPECT_EQ(ValueOf(hive, tlbKey + u"\\FLAGS"), u"0");
    EXPECT_EQ(ValueOf(hive, tlbKey + u"\\HELPDIR"), u"C:\\Program Files (x86)\\Merrowind\\Tapwise 4.0\\Hardware\\");
  }

  // Looks only for the topmost keys that registration makes, since a subkey cannot exist without
  // its parent. Each is looked for in both views and, by its explicit path, below WOW6432Node, so
  // a key left in the wrong view is found as well.
  static void ExpectNothingRegistered(reg::Hive hive) {
    for (const std::u16string& key :
         {u"CLSID\\" + kClsid, std::u16string(kProgId), std::u16string(kVersioned), u"AppID\\" + kAppId,
          std::u16string(u"AppID\\TPFL5180.DLL"), u"TypeLib\\" + kTypeLib}) {
      EXPECT_FALSE(KeyExists(hive, key)) << plat::toUtf8(key);
      EXPECT_FALSE(KeyExists(hive, key, kOtherView)) << plat::toUtf8(key);
      EXPECT_FALSE(KeyExists(hive, u"WOW6432Node\\" + key, reg::KEY_WOW64_64KEY)) << plat::toUtf8(key);
    }
  }

  // Declared before the library, so it is destroyed after it: members go in reverse order, and the
  // module is let go before the folder it was loaded from.
  testsupport::TempMachineRoot root;
  plat::Module library;
  RegisterFunction registerServer = nullptr;
  RegisterFunction unregisterServer = nullptr;
  InstallFunction install = nullptr;
  RegisterFunction canUnloadNow = nullptr;
  GetClassObjectFunction getClassObject = nullptr;
};

TEST_F(ModuleEntry, ExportsOnlyTheFiveEntryPoints) {
  for (const char* name :
       {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer", "DllInstall"})
    EXPECT_NE(library.symbol(name), nullptr) << name;
  // Samples of the module's internal C++ functions, by their mangled names. They have to stay
  // hidden, and a build that exported symbols by default would fail here.
  for (const char* name : {"_Z22CreateFL5180ClassObjectv", "_Z12TP4HALModulev", "_ZN10CTWAINwrapD2Ev"})
    EXPECT_EQ(library.symbol(name), nullptr) << name;
}

TEST_F(ModuleEntry, RegistersPerMachine) {
  ASSERT_EQ(registerServer(), S_OK);
  ExpectRegistered(reg::Hive::LocalMachine);
  ExpectNothingRegistered(reg::Hive::CurrentUser);
}

TEST_F(ModuleEntry, InstallsPerUserForTheCommandLineUser) {
  // The word is compared without regard to case. Each round ends with a removal that is checked,
  // so the next one starts from an empty tree and cannot pass on keys left by the last.
  for (const char16_t* line : {u"user", u"USER", u"User"}) {
    ASSERT_EQ(install(1, line), S_OK) << plat::toUtf8(line);
    ExpectRegistered(reg::Hive::CurrentUser);
    ExpectNothingRegistered(reg::Hive::LocalMachine);
    // The removal needs the same command line as the installation, because the line also chooses
    // the hive to remove from.
    ASSERT_EQ(install(0, line), S_OK);
    ExpectNothingRegistered(reg::Hive::CurrentUser);
  }
}

TEST_F(ModuleEntry, InstallsPerMachineForAnyOtherCommandLine) {
  // One letter more, one letter less, an empty line and none at all: only the whole word selects
  // the user's hive. The cast is needed because a bare nullptr would have another type than the
  // strings, and the list's type could not be deduced.
  for (const char16_t* line : {u"users", u"use", u"", static_cast<const char16_t*>(nullptr)}) {
    ASSERT_EQ(install(1, line), S_OK);
    ExpectRegistered(reg::Hive::LocalMachine);
    ExpectNothingRegistered(reg::Hive::CurrentUser);
    ASSERT_EQ(install(0, line), S_OK);
    ExpectNothingRegistered(reg::Hive::LocalMachine);
  }
}

TEST_F(ModuleEntry, UnregistrationRemovesWhatItWroteAndKeepsTheRoots) {
  // Neighbours are put below CLSID, AppID and TypeLib before registration. They must survive the
  // removal, which would not be so if it deleted one of these shared parents with everything in
  // it.
  reg::Key other;
  for (const char16_t* neighbour :
       {u"Software\\Classes\\CLSID\\{00000000-1111-2222-3333-444444444444}", u"Software\\Classes\\AppID\\Other.EXE",
        u"Software\\Classes\\TypeLib\\{00000000-1111-2222-3333-444444444445}"})
    ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, neighbour, reg::KEY_WRITE | kOwnView, other), 0u);
  ASSERT_EQ(registerServer(), S_OK);
  ASSERT_EQ(unregisterServer(), S_OK);
  ExpectNothingRegistered(reg::Hive::LocalMachine);
  for (const char16_t* kept : {u"CLSID\\{00000000-1111-2222-3333-444444444444}", u"AppID\\Other.EXE",
                               u"TypeLib\\{00000000-1111-2222-3333-444444444445}"})
    EXPECT_TRUE(KeyExists(reg::Hive::LocalMachine, kept)) << plat::toUtf8(kept);
  EXPECT_EQ(unregisterServer(), S_OK);  // nothing left to remove
}

TEST_F(ModuleEntry, RegistrationRewritesTheClassKeyWhole) {
  reg::Key stale;
  ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, u"Software\\Classes\\CLSID\\" + kClsid + u"\\LocalServer32",
                             reg::KEY_WRITE | kOwnView, stale),
            0u);
  // Closed before registering, so the test holds no handle on a key that is about to be removed.
  stale.close();
  ASSERT_EQ(registerServer(), S_OK);
  // The old subkey is not one that registration writes, so it can only have gone because the class
  // key was cleared. Left in place, it would remain as an entry beside the new ones.
  EXPECT_FALSE(KeyExists(reg::Hive::LocalMachine, u"CLSID\\" + kClsid + u"\\LocalServer32"));
  ExpectRegistered(reg::Hive::LocalMachine);
}

TEST_F(ModuleEntry, ServesItsOneClass) {
  ComPtr<IClassFactory> factory;
  // A valid id of another class is refused with its own code, which keeps it apart from the
  // missing out pointer in the next call.
  EXPECT_EQ(getClassObject(CLSID_PLXHALFL5180InProc, IID_IClassFactory, factory.putVoid()), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(getClassObject(CLSID_FL5180_Scanner, IID_IClassFactory, nullptr), E_POINTER);
  ASSERT_EQ(getClassObject(CLSID_FL5180_Scanner, IID_IClassFactory, factory.putVoid()), S_OK);
  EXPECT_EQ(canUnloadNow(), S_OK);  // the class object alone holds nothing
  ComPtr<IHardwareInterface> hw;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IHardwareInterface, hw.putVoid()), S_OK);
  // A living object keeps the module loaded. Unloading now would leave hw pointing at code that is
  // gone.
  EXPECT_EQ(canUnloadNow(), S_FALSE);
  CComBSTR name;
  EXPECT_EQ(hw->get_ShortName(&name), S_OK);
  EXPECT_EQ(name.view(), u"FL 5180");
  // The object is released before the server lock is tried, so the next S_FALSE can only come from
  // the lock. At the end of the test, factory goes before the fixture closes the library that
  // holds its code.
  hw = nullptr;
  EXPECT_EQ(canUnloadNow(), S_OK);
  factory->LockServer(1);
  EXPECT_EQ(canUnloadNow(), S_FALSE);
  factory->LockServer(0);
  EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(ModuleEntry, IsCreatedByItsClassAfterRegistration) {
  // createInstance is given only the class id and has to find the module through the registry, so
  // the registration must come first.
  ASSERT_EQ(registerServer(), S_OK);
  // An apartment-threaded scope, which agrees with the registered threading model. It is declared
  // before hw, so the object is released while the apartment still exists.
  plat::com::ApartmentScope apartment{plat::com::COINIT_APARTMENTTHREADED};
  ComPtr<IHardwareInterface> hw;
  ASSERT_EQ(plat::com::createInstance(CLSID_FL5180_Scanner, nullptr, plat::com::CLSCTX_INPROC_SERVER,
                                      IID_IHardwareInterface, hw.putVoid()),
            S_OK);
  GUID id{};
  EXPECT_EQ(hw->GetInterface(&id), S_OK);
  EXPECT_EQ(id, CLSID_FL5180_Scanner);
}

}  // namespace
