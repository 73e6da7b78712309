// In-process activation: the library named by InprocServer32 is loaded, its
// DllGetClassObject makes the object, and unused libraries are unloaded.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/os/base/Text.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/Registration.h"
#include "platform/os/com/tests/TestCalls.h"
#include "testsupport/MachineRoot.h"

using namespace plat::com;

namespace {

// Activation is run against a real shared library, and /proc/self/maps is searched for its path to
// see whether it is mapped. The first test creates an object through the library and checks that
// freeUnusedLibraries unmaps it once the object and the class object are released, but not before.
// The second gives createInstance registrations that cannot work and compares the results. Both
// need the temporary root before registering and an apartment before activating.
bool moduleIsLoaded(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(path) != std::string::npos) return true;
  return false;
}

const std::string kModule = COM_TEST_MODULE_PATH;

}  // namespace

TEST(InprocActivation, CreatesThroughTheLibraryAndUnloadsItWhenUnused) {
  testsupport::TempMachineRoot root;
  ApartmentScope apartment(COINIT_APARTMENTTHREADED);
  ASSERT_EQ(registerInprocServer(comtest::CLSID_TestServer, plat::toUtf16(kModule), u"Both"), S_OK);

  // Declared after the apartment, so a failed ASSERT releases the object before the apartment
  // ends.
  ComPtr<comtest::ITestCalls> object;
  ASSERT_EQ(createInstance(comtest::CLSID_TestServer, nullptr, CLSCTX_ALL, comtest::IID_ITestCalls, object.putVoid()),
            S_OK);
  ASSERT_TRUE(moduleIsLoaded(kModule));
  freeUnusedLibraries();  // an object lives: the library stays
  ASSERT_TRUE(moduleIsLoaded(kModule));
  LONG live = 0, maxConcurrent = 0, offThread = 0, pid = 0;
  ASSERT_EQ(object->Stats(&live, &maxConcurrent, &offThread, &pid), S_OK);  // its code is still there
  EXPECT_EQ(live, 1);
  // The object reports this process's own id, so no server process was involved.
  EXPECT_EQ(pid, static_cast<LONG>(::getpid()));

  ComPtr<IClassFactory> factory;
  ASSERT_EQ(getClassObject(comtest::CLSID_TestServer, CLSCTX_INPROC_SERVER, IID_IClassFactory, factory.putVoid()),
            S_OK);
  factory.reset();

  object.reset();
  // No pointer into the library may be left at this point, since its code is about to be unmapped.
  freeUnusedLibraries();
  EXPECT_FALSE(moduleIsLoaded(kModule));
  // And loads again on demand.
  ASSERT_EQ(createInstance(comtest::CLSID_TestServer, nullptr, CLSCTX_INPROC_SERVER, comtest::IID_ITestCalls,
                           object.putVoid()),
            S_OK);
  object.reset();
  freeUnusedLibraries();
}

TEST(InprocActivation, FailuresNameTheirCause) {
  // A new root has none of the first test's registrations, so CLSID_TestServer is an unknown class
  // here.
  testsupport::TempMachineRoot root;
  ApartmentScope apartment(COINIT_MULTITHREADED);
  const CLSID missingFile = plat::guidConstant("7D000000-0000-4000-8000-000000000001");
  const CLSID noExport = plat::guidConstant("7D000000-0000-4000-8000-000000000002");
  const CLSID unregistered = plat::guidConstant("7D000000-0000-4000-8000-000000000003");
  ASSERT_EQ(registerInprocServer(missingFile, u"C:\\Nowhere\\missing.dll", u"Both"), S_OK);
  // This library can be loaded but has no DllGetClassObject, so the failure comes after loading
  // and has a different code from a missing file.
  ASSERT_EQ(registerInprocServer(noExport, plat::toUtf16(PLAT_BASE_LIBRARY_PATH), u"Both"), S_OK);
  struct Case {
    CLSID clsid;
    DWORD clsctx;
    HRESULT result;
  } cases[] = {
      {missingFile, CLSCTX_INPROC_SERVER, CO_E_DLLNOTFOUND},
      {noExport, CLSCTX_INPROC_SERVER, CO_E_ERRORINDLL},
      {unregistered, CLSCTX_ALL, REGDB_E_CLASSNOTREG},
      {comtest::CLSID_TestServer, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
  };
  for (const Case& c : cases) {
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(createInstance(c.clsid, nullptr, c.clsctx, IID_IUnknown, &object), c.result)
        << plat::toUtf8(plat::guidToString(c.clsid));
    EXPECT_EQ(object, nullptr);
  }
}
