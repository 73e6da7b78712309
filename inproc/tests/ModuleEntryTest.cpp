// FL5180IP.dll through its entry points: registration key by key, per machine and per
// user, its removal, DllInstall's command line, activation by class identity after
// registration, the panel's path beside the module, and the unload answer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/ClassIds.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Module.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/VersionResource.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/ClassFactory.h"
#include "platform/os/com/Variant.h"
#include "platform/os/registry/Key.h"
#include "platform/plx/diagnostics/DiagConfig.h"
#include "platform/plx/plxhal/PLXHAL.h"
#include "platform/plx/plxhal/PLXModule.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RunProgram.h"

namespace {

namespace reg = plat::registry;
using plat::com::ComPtr;

using RegisterFunction = HRESULT (*)();
using InstallFunction = HRESULT (*)(int, const char16_t*);

// Loads the built library, calls its exported functions through pointers and checks the registry
// entries, paths and unload answers that result. The fixture gives each test its own
// TempMachineRoot; load must run before the entry point pointers are used, and it also sets the
// module path that the registry checks expect. expectRegistered and expectNothingRegistered each
// look at one hive, so a test can show both where a registration landed and where it did not.
// Tests that create objects in this process open an apartment first and release their pointers
// before they expect S_OK from DllCanUnloadNow.
const std::u16string kClsid = plat::guidToString(CLSID_PLXHALFL5180InProc);
const std::u16string kProgId = u"PLXHALFL5180InProc.PLXHALFL5180InProc";
// Has to stand below kProgId: namespace-scope objects of one file are initialised in the order of
// their definitions.
const std::u16string kVersioned = kProgId + u".1";
const std::u16string kClassText = u"PLXHALFL5180InProc Class";

// Tells two kinds of absence apart: no result when the key cannot be opened, a marker text when
// the key is there but the value is not. A failed comparison thus shows which of the two is
// missing.
std::optional<std::u16string> ValueOf(reg::Hive hive, const std::u16string& path, const std::u16string& name = u"") {
  reg::Key key;
  if (reg::Key::open(hive, u"Software\\Classes\\" + path, reg::KEY_QUERY_VALUE, key) != 0) return std::nullopt;
  std::u16string value;
  if (key.getString(name, value) != 0) return std::u16string(u"<no value>");
  return value;
}

// Every failure to open counts as absent, whatever its error code.
bool KeyExists(reg::Hive hive, const std::u16string& path) {
  reg::Key key;
  return reg::Key::open(hive, u"Software\\Classes\\" + path, reg::KEY_QUERY_VALUE, key) == 0;
}

// Holds the library under test, its entry points and the registry checks shared by the tests.
class ModuleEntry : public ::testing::Test {
 protected:
  // Installs the library into the machine's drive and loads it from there.
  void load(bool intoMachine = true) {
    if (intoMachine) {
      const auto folder = root.path() / "drive_c/Program Files/Merrowind";
      std::filesystem::create_directories(folder);
      // Without an overwrite option copy_file throws when the target exists, so a test can load
      // into its machine only once.
      std::filesystem::copy_file(FL5180IP_PATH, folder / "FL5180IP.dll");
      // The same file as the copy above, written as the Windows path that the registration is
      // expected to store.
      modulePath = u"C:\\Program Files\\Merrowind\\FL5180IP.dll";
      library = plat::Module::open(folder / "FL5180IP.dll");
    } else {
      // Outside the machine's drives there is no Windows path, so the normalised host path is
      // expected instead.
      modulePath = plat::toUtf16(std::filesystem::path(FL5180IP_PATH).lexically_normal().string());
      library = plat::Module::open(FL5180IP_PATH);
    }
    // A fatal assertion only leaves this helper, not the test that called it; createRegistered
    // therefore wraps the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(library);
    registerServer = library.symbolAs<RegisterFunction>("DllRegisterServer");
    unregisterServer = library.symbolAs<RegisterFunction>("DllUnregisterServer");
    install = library.symbolAs<InstallFunction>("DllInstall");
    // DllCanUnloadNow also takes no arguments and returns an HRESULT, so the registration
    // functions' type fits it.
    canUnloadNow = library.symbolAs<RegisterFunction>("DllCanUnloadNow");
    ASSERT_TRUE(registerServer && unregisterServer && install && canUnloadNow);
  }

  // Installs and registers the library, then makes its class in process by activation.
  void createRegistered(ComPtr<IPLXHAL>& hal) {
    // The order matters: activation finds the library through the class entry that registerServer
    // writes. The caller must already have opened an apartment and must release hal before it
    // expects the library to be free.
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_EQ(registerServer(), S_OK);
    ASSERT_EQ(plat::com::createInstance(CLSID_PLXHALFL5180InProc, nullptr, plat::com::CLSCTX_INPROC_SERVER, IID_IPLXHAL,
                                        hal.putVoid()),
              S_OK);
  }

  // Every key and value the registration writes, in the given classes tree.
  void expectRegistered(reg::Hive hive) {
    // The identity is read from the key named after the file and then used as a key name itself,
    // so the two AppID entries must lead to each other.
    const std::u16string appId = *ValueOf(hive, u"AppID\\FL5180IP.DLL", u"AppID");
    GUID parsed;
    // The marker text for a missing value does not parse as a GUID, so a missing identity stops
    // the check here.
    ASSERT_TRUE(plat::parseGuid(appId, parsed)) << plat::toUtf8(appId);
    EXPECT_EQ(ValueOf(hive, u"AppID\\" + appId), u"FL5180IP");

    EXPECT_EQ(ValueOf(hive, kVersioned), kClassText);
    EXPECT_EQ(ValueOf(hive, kVersioned + u"\\CLSID"), kClsid);
    EXPECT_EQ(ValueOf(hive, kProgId), kClassText);
    EXPECT_EQ(ValueOf(hive, kProgId + u"\\CLSID"), kClsid);
    EXPECT_EQ(ValueOf(hive, kProgId + u"\\CurVer"), kVersioned);

    const std::u16string clsidKey = u"CLSID\\" + kClsid;
    EXPECT_EQ(ValueOf(hive, clsidKey), kClassText);
    const auto progId = ValueOf(hive, clsidKey + u"\\ProgID");
    EXPECT_EQ(progId, kVersioned);
    EXPECT_TRUE(KeyExists(hive, *progId));  // the versioned identifier exists as a key
    EXPECT_EQ(ValueOf(hive, clsidKey + u"\\VersionIndependentProgID"), kProgId);
    EXPECT_TRUE(KeyExists(hive, clsidKey + u"\\Programmable"));
    // Compared with the path that load chose, so this one line covers both the Windows path and
    // the host path.
    EXPECT_EQ(ValueOf(hive, clsidKey + u"\\InprocServer32"), modulePath);
    // "Both" lets COM create the object directly in either kind of apartment, without a proxy.
    EXPECT_EQ(ValueOf(hive, clsidKey + u"\\InprocServer32", u"ThreadingModel"), u"Both");
    const auto tlbId = ValueOf(hive, clsidKey + u"\\TypeLib");
    // Fatal, because the type library keys below are built from this value.
    ASSERT_TRUE(tlbId);
    const std::u16string category = plat::guidToString(plat::plx::CATID_PLXModule);
    EXPECT_TRUE(KeyExists(hive, clsidKey + u"\\Implemented Categories\\" + category));
    EXPECT_EQ(ValueOf(hive, u"TypeLib\\" + *tlbId + u"\\1.0"), u"PLXHALFL5180InProcLib");
    EXPECT_EQ(ValueOf(hive, u"TypeLib\\" + *tlbId + u"\\1.0", u"HelpString"), u"PLXHALFL5180InProc 1.0 Type Library");
    EXPECT_EQ(ValueOf(hive, u"TypeLib\\" + *tlbId + u"\\1.0\\0\\win32"), modulePath);
  }

  // Looks only at keys whose names are fixed. The AppID and TypeLib keys named by an identity need
  // that identity first, so the removal test checks them itself.
  void expectNothingRegistered(reg::Hive hive) {
    for (const std::u16string& key : {u"CLSID\\" + kClsid, kProgId, kVersioned, std::u16string(u"AppID\\FL5180IP.DLL")})
      EXPECT_FALSE(KeyExists(hive, key)) << plat::toUtf8(key);
  }

  // Declared before library, so it is destroyed after it: the module object goes first and the
  // machine's folder last.
  testsupport::TempMachineRoot root;
  plat::Module library;
  std::u16string modulePath;
  RegisterFunction registerServer = nullptr;
  RegisterFunction unregisterServer = nullptr;
  InstallFunction install = nullptr;
  RegisterFunction canUnloadNow = nullptr;
};

TEST_F(ModuleEntry, ExportsOnlyTheFiveEntryPoints) {
  load(false);
  for (const char* name :
       {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer", "DllInstall"})
    EXPECT_NE(library.symbol(name), nullptr) << name;
  // Internal functions must stay hidden. StartDiagnostics is tried under its plain and its mangled
  // name, since the linkage decides which of the two would appear.
  for (const char* name :
       {"_Z23CreateInProcClassObjectv", "_Z12InProcModulev", "StartDiagnostics", "_Z16StartDiagnosticsPKDsS0_"})
    EXPECT_EQ(library.symbol(name), nullptr) << name;
}

TEST_F(ModuleEntry, CarriesItsVersionRecord) {
  // The size is asked for first because the caller supplies the block that the record is copied
  // into.
  const DWORD size = plat::VersionResource::infoSize(FL5180IP_PATH);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(plat::VersionResource::info(FL5180IP_PATH, size, block.data()));
  for (const auto& [path, expected] :
       {std::pair<std::u16string, std::u16string>{u"\\StringFileInfo\\040904b0\\OriginalFilename", u"FL5180IP.dll"},
        {u"\\StringFileInfo\\040904b0\\FileVersion", u"1, 0, 0, 1"}}) {
    const void* value = nullptr;
    unsigned length = 0;
    ASSERT_TRUE(plat::VersionResource::query(block.data(), block.size(), path, &value, &length));
    // The length counts UTF-16 units, hence twice as many bytes in the copy. Comparing c_str()
    // stops at the first null, so the check holds whether or not the length includes a terminator.
    std::u16string text(length, u'\0');
    std::memcpy(text.data(), value, length * 2);
    EXPECT_EQ(text.c_str(), expected);
  }
}

TEST_F(ModuleEntry, RegistersPerMachineAsAWindowsPathInsideTheMachine) {
  load();
  ASSERT_EQ(registerServer(), S_OK);
  expectRegistered(reg::Hive::LocalMachine);
  // A machine registration must leave the user's classes untouched.
  expectNothingRegistered(reg::Hive::CurrentUser);
}

TEST_F(ModuleEntry, RegistersTheHostPathOfALibraryOutsideTheMachine) {
  load(false);
  ASSERT_EQ(registerServer(), S_OK);
  // expectRegistered compares with modulePath, here the host path, so a path changed on its way to
  // the registry would fail.
  expectRegistered(reg::Hive::LocalMachine);
}

TEST_F(ModuleEntry, UnregistrationRemovesWhatItWroteAndKeepsTheRoots) {
  load();
  // A neighbour under each root that the removal must leave alone.
  reg::Key other;
  for (const char16_t* neighbour :
       {u"Software\\Classes\\CLSID\\{00000000-1111-2222-3333-444444444444}", u"Software\\Classes\\AppID\\Other.EXE"})
    ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, neighbour, reg::KEY_WRITE, other), 0u);
  ASSERT_EQ(registerServer(), S_OK);
  // Both identities are read before the removal, since the keys that hold them go with it.
  const auto tlbId = *ValueOf(reg::Hive::LocalMachine, u"CLSID\\" + kClsid + u"\\TypeLib");
  const auto appId = *ValueOf(reg::Hive::LocalMachine, u"AppID\\FL5180IP.DLL", u"AppID");
  ASSERT_EQ(unregisterServer(), S_OK);
  expectNothingRegistered(reg::Hive::LocalMachine);
  EXPECT_FALSE(KeyExists(reg::Hive::LocalMachine, u"AppID\\" + appId));
  EXPECT_FALSE(KeyExists(reg::Hive::LocalMachine, u"TypeLib\\" + tlbId));
  // The neighbours show that only the module's own subkeys were deleted, not the CLSID and AppID
  // roots.
  EXPECT_TRUE(KeyExists(reg::Hive::LocalMachine, u"CLSID\\{00000000-1111-2222-3333-444444444444}"));
  EXPECT_TRUE(KeyExists(reg::Hive::LocalMachine, u"AppID\\Other.EXE"));
  // Unregistering again finds nothing to remove and still succeeds.
  EXPECT_EQ(unregisterServer(), S_OK);
}

TEST_F(ModuleEntry, RegistrationRewritesTheClassKeyWhole) {
  load();
  reg::Key stale;
  // A leftover subkey that this module's registration does not write; it can only disappear if the
  // class key is removed before it is written again.
  ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, u"Software\\Classes\\CLSID\\" + kClsid + u"\\LocalServer32",
                             reg::KEY_WRITE, stale),
            0u);
  // Closed so that the test holds no handle inside the class key while it is rewritten.
  stale.close();
  ASSERT_EQ(registerServer(), S_OK);
  EXPECT_FALSE(KeyExists(reg::Hive::LocalMachine, u"CLSID\\" + kClsid + u"\\LocalServer32"));
  expectRegistered(reg::Hive::LocalMachine);
}

TEST_F(ModuleEntry, InstallChoosesTheClassesByItsCommandLine) {
  struct Case {
    const char16_t* commandLine;
    bool perUser;
  };
  // Only the whole word, in any case, selects the user's classes. "users", a leading space, an
  // empty text and null all mean the machine.
  const Case cases[] = {{u"user", true}, {u"USER", true},  {u"uSeR", true},  {u"users", false},
                        {u"", false},    {nullptr, false}, {u" user", false}};
  load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commandLine ? plat::toUtf8(c.commandLine) : "null");
    const reg::Hive written = c.perUser ? reg::Hive::CurrentUser : reg::Hive::LocalMachine;
    const reg::Hive untouched = c.perUser ? reg::Hive::LocalMachine : reg::Hive::CurrentUser;
    // 1 installs and 0 removes. Each round ends with a removal under the same command line, so the
    // next one starts with both hives empty.
    ASSERT_EQ(install(1, c.commandLine), S_OK);
    expectRegistered(written);
    expectNothingRegistered(untouched);
    ASSERT_EQ(install(0, c.commandLine), S_OK);
    expectNothingRegistered(written);
  }
  // DllRegisterServer after a per-user install writes the machine's classes again.
  ASSERT_EQ(install(1, u"user"), S_OK);
  ASSERT_EQ(registerServer(), S_OK);
  expectRegistered(reg::Hive::LocalMachine);
}

// A per-user choice left in state shared by the whole module would send some of the machine's
// entries to the user's hive; the worker thread gives that many chances to happen.
TEST_F(ModuleEntry, MachineRegistrationIsNotSwayedByAPerUserInstallOnAnotherThread) {
  load();
  constexpr int kRounds = 20;
  std::atomic<bool> done{false};
  std::atomic<int> installFailures{0};
  std::thread perUser([&] {
    while (!done)
      if (install(1, u"user") != S_OK) ++installFailures;
  });
  // Each machine registration and removal lands in the machine's classes, however the
  // per-user installs run beside it.
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(registerServer(), S_OK);
    EXPECT_TRUE(KeyExists(reg::Hive::LocalMachine, u"CLSID\\" + kClsid));
    ASSERT_EQ(unregisterServer(), S_OK);
    EXPECT_FALSE(KeyExists(reg::Hive::LocalMachine, u"CLSID\\" + kClsid));
  }
  done = true;
  perUser.join();
  EXPECT_EQ(installFailures, 0);
  // The worker never uninstalls, so its last completed install must still be there in full, while
  // the loop's last step removed the machine's entries.
  expectRegistered(reg::Hive::CurrentUser);
  expectNothingRegistered(reg::Hive::LocalMachine);
}

TEST_F(ModuleEntry, TheRegisteredClassIsCreatedInProcessFromTheMachineFolder) {
  plat::com::ApartmentScope apartment{plat::com::COINIT_MULTITHREADED};
  {
    ComPtr<IPLXHAL> hal;
    ASSERT_NO_FATAL_FAILURE(createRegistered(hal));
    EXPECT_EQ(canUnloadNow(), S_FALSE);

    BSTR list = nullptr;
    plat::com::Variant a, b;
    ASSERT_EQ(hal->Control(PLXHAL_CC_GET_SCANNERS, nullptr, &list, &a, &b), S_OK);
    // The first 33 characters are exactly the opening tag with the model, so the check does not
    // depend on which scanners are listed.
    EXPECT_EQ(plat::bstrView(list).substr(0, 33), u"<HALIDList ScannerModel=\"FL5180\">");
    plat::bstrFree(list);

    ComPtr<plat::plx::IPLXUIModule> ui;
    ASSERT_EQ(hal.queryInterface(plat::plx::IID_IPLXUIModule, ui), S_OK);
    BSTR panel = nullptr;
    ASSERT_EQ(ui->DLLPath(&panel), S_OK);
    // No panel file was copied into the folder, so this path can only come from the module's own
    // location and the panel's name.
    EXPECT_EQ(plat::bstrView(panel), u"C:\\Program Files\\Merrowind\\FL5180QV.dll");
    plat::bstrFree(panel);

    ComPtr<plat::plx::IPLXModule> pipeline;
    // Asked through the same object, since the pipeline and memory interfaces must be reachable
    // from the scanner interface.
    EXPECT_EQ(hal.queryInterface(plat::plx::IID_IPLXModule, pipeline), S_OK);
    ComPtr<plat::plx::IPLXMemMgr> memory;
    EXPECT_EQ(hal.queryInterface(plat::plx::IID_IPLXMemMgr, memory), S_OK);
  }
  EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(ModuleEntry, TheClassObjectRefusesOtherClassesAndAggregationWithoutIUnknown) {
  plat::com::ApartmentScope apartment{plat::com::COINIT_MULTITHREADED};
  load(false);
  using GetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, void**);
  auto getClassObject = library.symbolAs<GetClassObjectFunction>("DllGetClassObject");
  ASSERT_NE(getClassObject, nullptr);
  // Starts as a non-null value, so the check below proves that a refusal writes null and does not
  // just leave the pointer alone.
  void* object = reinterpret_cast<void*>(1);
  // A class of the service, not of this module.
  EXPECT_EQ(getClassObject(kPLXHALFL5180Classes[0], IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(getClassObject(CLSID_PLXHALFL5180InProc, IID_IClassFactory, factory.putVoid()), S_OK);
  EXPECT_EQ(canUnloadNow(), S_FALSE);  // a class object handed out holds the library
  ComPtr<IUnknown> dummyOuter;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, dummyOuter.putVoid()), S_OK);
  ComPtr<IPLXHAL> aggregated;
  // With an outer object COM allows only IUnknown as the first interface; asking for IPLXHAL must
  // therefore fail.
  EXPECT_EQ(factory->CreateInstance(dummyOuter.get(), IID_IPLXHAL, aggregated.putVoid()), CLASS_E_NOAGGREGATION);
  // Loaded from outside the machine: the panel is named by its host path, beside the module.
  ComPtr<plat::plx::IPLXUIModule> ui;
  ASSERT_EQ(factory->CreateInstance(nullptr, plat::plx::IID_IPLXUIModule, ui.putVoid()), S_OK);
  BSTR panel = nullptr;
  ASSERT_EQ(ui->DLLPath(&panel), S_OK);
  const auto folder = std::filesystem::path(FL5180IP_PATH).lexically_normal().parent_path();
  EXPECT_EQ(plat::bstrView(panel), plat::toUtf16((folder / "FL5180QV.dll").string()));
  plat::bstrFree(panel);
  ui = nullptr;
  // From here on the lock alone is to hold the library: the panel object is already released, and
  // the outer object and the factory follow.
  EXPECT_EQ(factory->LockServer(1), S_OK);
  dummyOuter = nullptr;
  factory = nullptr;
  EXPECT_EQ(canUnloadNow(), S_FALSE);  // still locked
  // The lock belongs to the module and not to the factory that set it, so a new class object can
  // take it back.
  ASSERT_EQ(getClassObject(CLSID_PLXHALFL5180InProc, IID_IClassFactory, factory.putVoid()), S_OK);
  EXPECT_EQ(factory->LockServer(0), S_OK);
  factory = nullptr;
  EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(ModuleEntry, TheFirstClassRequestStartsTheModulesDiagnostics) {
  // The module's application and feature as the diagnostics configuration names them.
  const std::filesystem::path config = plat::plx::diagConfigFilePath();
  std::filesystem::create_directories(config.parent_path());
  // The emitter in the maker's folder, the place the machine loads emitters from.
  const auto makerFolder = root.path() / "drive_c/Program Files/Common Files/Merrowind";
  std::filesystem::create_directories(makerFolder);
  std::filesystem::copy_file(NEMRO_EMITTER_PATH, makerFolder / "NemroEmit.dll",
                             std::filesystem::copy_options::overwrite_existing);
  // Written before the library is loaded, because the first class request reads the configuration;
  // the emitter it names must already be in place as well.
  std::ofstream(config) << "[Diagnostics]\nEmitter=C:\\Program Files\\Common Files\\Merrowind\\NemroEmit.dll"
                        << "\n[FL5180IPHAL]\nCPLXHALScannerInProc Interface=7\n"
                           "CPLXHALScannerInProc Interface.Data=4\n";
  plat::com::ApartmentScope apartment{plat::com::COINIT_MULTITHREADED};
  {
    ComPtr<IPLXHAL> hal;
    ASSERT_NO_FATAL_FAILURE(createRegistered(hal));
    BSTR out = nullptr;
    plat::com::Variant a, b;
    // No scanner service is registered in this machine, so the forwarded code fails with E_FAIL
    // and leaves the "No HAL Service opened" line. The cast is needed because 0x8000000E lies
    // above the largest positive LONG.
    EXPECT_EQ(hal->Control(LONG(0x8000000E), nullptr, &out, &a, &b), E_FAIL);
  }
  EXPECT_EQ(canUnloadNow(), S_OK);  // also ends the module's diagnostics
  // Opened only after the diagnostics have ended, so that the destructor's line can be expected in
  // it too.
  std::ifstream log(root.path() / "drive_c/ProgramData/Merrowind/Diagnostics/Merrowind.log");
  std::stringstream text;
  text << log.rdbuf();
  // The lines follow one object's life from constructor to destructor, with the failed control
  // call between them.
  for (const char* line : {"ctor<FL5180IP> Entered.", "raw_Control Entered.", "No HAL Service opened",
                           "raw_Control: lCC = 0x8000000E", "~ctor(FL5180IP)"})
    EXPECT_NE(text.str().find(line), std::string::npos) << line << "\n" << text.str();
}

// A host may end while the module's diagnostics thread runs: the module's teardown ends the
// thread, which deletes its sink, before the statics they use go (the module's log holder
// among them), so the host ends without a crash.
TEST_F(ModuleEntry, AHostThatEndsWhileTheModulesDiagnosticsRunEndsCleanly) {
  // The library is loaded by a separate host program and not by load(), since it is the end of a
  // process that is tested.
  const auto folder = root.path() / "drive_c/Program Files/Merrowind";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(FL5180IP_PATH, folder / "FL5180IP.dll");
  // The host's end and the diagnostics thread can meet at different moments, so several runs give
  // a bad order more than one chance to show.
  for (int run = 0; run < 3; ++run) {
    const testsupport::ProgramResult ended =
        testsupport::runProgram({MODULE_EXIT_HOST, (folder / "FL5180IP.dll").string()});
    EXPECT_EQ(ended.status, 0) << "run " << run << ":\n" << ended.output;
    // The whole output is compared, so an extra message during teardown fails the test even when
    // the exit status is 0.
    EXPECT_EQ(ended.output, "diagnostics started\n") << "run " << run;
  }
}

}  // namespace
