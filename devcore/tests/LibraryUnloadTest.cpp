// Unloading FL5180.dll while its driver is still initialised for a plugged scanner, as a
// front end that ends without TerminateDriver does: the library releases the scanner and
// its transport and the process carries on.
#include <gtest/gtest.h>

#include "platform/base/Module.h"
#include "platform/base/Process.h"
#include "devcore/tests/UsbTransportFixture.h"
#include "testsupport/MachineRoot.h"

namespace devcoretest {
namespace {

using InitializeDriverFn = BOOL (*)();

TEST_F(UsbTransportTest, UnloadingTheLibraryWithTheDriverInitialisedReleasesEverything) {
  const std::filesystem::path library = plat::mainExecutablePath().parent_path() / "FL5180.dll";
  // In a process of its own, so that the library's load and unload are the whole story.
  testsupport::ChildProcess child([&library] {
    plat::Module module = plat::Module::open(library);
    if (!module) return 2;
    const auto initializeDriver = module.symbolAs<InitializeDriverFn>("InitializeDriver");
    if (initializeDriver == nullptr || !initializeDriver()) return 3;
    module.close();
    return 0;
  });
  EXPECT_EQ(child.wait(30000), 0) << "-1: the process died while the library unloaded";
}

}  // namespace
}  // namespace devcoretest
