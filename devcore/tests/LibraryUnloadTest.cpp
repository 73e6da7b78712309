// Unloading FL5180.dll while its driver is still initialised for a plugged scanner, as a
// front end that ends without TerminateDriver does: the library releases the scanner and
// its transport and the process carries on.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/records/ScannerRecords.h"
#include "devcore/tests/UsbTransportFixture.h"
#include "platform/os/base/Module.h"
#include "platform/os/base/Process.h"
#include "testsupport/MachineRoot.h"

namespace devcoretest {
namespace {

using InitializeDriverFn = BOOL (*)();
using SelectDeviceFn = BOOL (*)(const char*);

// A scanner of each transport class: the plain USB transport's, and the two multifunction
// families' own USB transports with their own device lists.
struct UnloadCase {
  const char* name;
  sim::ModelProfile (*profile)();
  const char* selection;
};

class UnloadWithTheDriverInitialised : public UsbTransportTest, public ::testing::WithParamInterface<UnloadCase> {};

TEST_P(UnloadWithTheDriverInitialised, UnloadingTheLibraryWithTheDriverInitialisedReleasesEverything) {
  sim::EngineConfig config = MakersEngine();
  config.profile = GetParam().profile();
  scanner.reset();
  scanner = std::make_unique<PluggedScanner>(root.path(), kFirstInstance, config);
  ASSERT_TRUE(scanner->started);
  const std::filesystem::path library = plat::mainExecutablePath().parent_path() / "FL5180.dll";
  const char* selection = GetParam().selection;
  // In a process of its own, so that the library's load and unload are the whole story.
  testsupport::ForkedChild child([&library, selection] {
    plat::Module module = plat::Module::open(library);
    if (!module) return 2;
    const auto selectDevice = module.symbolAs<SelectDeviceFn>("SelectDevice");
    const auto initializeDriver = module.symbolAs<InitializeDriverFn>("InitializeDriver");
    if (selectDevice == nullptr || initializeDriver == nullptr) return 3;
    if (!selectDevice(selection) || !initializeDriver()) return 4;
    module.close();
    return 0;
  });
  EXPECT_EQ(child.wait(30000), 0) << "the process that unloaded the library";
}

INSTANTIATE_TEST_SUITE_P(TransportClasses, UnloadWithTheDriverInitialised,
                         ::testing::Values(UnloadCase{"PlainUsb", &sim::ModelProfile::feedlark5180,
                                                      "usb:0x3e8b:0x5a17"},
                                           UnloadCase{"KQ4100", &sim::ModelProfile::kq4100Model, "usb:0x2f4c:0x4000"},
                                           UnloadCase{"KQ8100", &sim::ModelProfile::kq8100Model, "usb:0x2f4c:0x3000"}),
                         [](const ::testing::TestParamInfo<UnloadCase>& info) { return std::string(info.param.name); });

using NoArgumentFn = BOOL (*)();
using SetScanParameterFn = BOOL (*)(ScanParam*);
using ReadScanEx2Fn = BOOL (*)(IO_Status2*);

// The ids of this process's threads.
std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(entry.path().filename());
  return ids;
}

// Whether every thread of ids has left the process within the bound. A thread that has
// ended, and been joined, stays listed until the kernel has reaped it, a moment later.
bool AllLeft(const std::set<std::string>& ids) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLongWaitMs);
  for (;;) {
    const bool anyListed = std::any_of(ids.begin(), ids.end(), [](const std::string& id) {
      return std::filesystem::exists(std::filesystem::path("/proc/self/task") / id);
    });
    if (!anyListed) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Unloaded in the middle of a page: the unload step ends the job, waiting on the stages'
// progress while the reader still signals it, and every thread of the job ends with it.
TEST_F(UsbTransportTest, UnloadingTheLibraryInTheMiddleOfAPageEndsTheJobsThreads) {
  scanner->engine->loadFeederPattern(2);
  const std::filesystem::path library = plat::mainExecutablePath().parent_path() / "FL5180.dll";
  testsupport::ForkedChild child([&library] {
    const std::set<std::string> before = ThreadIds();
    plat::Module module = plat::Module::open(library);
    if (!module) return 2;
    const auto initializeDriver = module.symbolAs<NoArgumentFn>("InitializeDriver");
    const auto lampOn = module.symbolAs<NoArgumentFn>("LampOn");
    const auto setScanParameter = module.symbolAs<SetScanParameterFn>("SetScanParameter");
    const auto startScan = module.symbolAs<NoArgumentFn>("StartScan");
    const auto readScanEx2 = module.symbolAs<ReadScanEx2Fn>("ReadScanEx2");
    if (!initializeDriver || !lampOn || !setScanParameter || !startScan || !readScanEx2) return 3;
    if (!initializeDriver() || !lampOn()) return 4;
    ScanParam p{};
    p.Width = 2400;
    p.Length = 3300;
    p.PixelNum = 2400;
    p.LineNum = 3300;
    p.ScanMode = 2;
    p.ScanMethod = 1;
    p.BitsPerPixel = 8;
    p.ColorFilter = 2;
    p.Xres = 300;
    p.YRes = 300;
    if (!setScanParameter(&p) || !startScan()) return 5;
    std::vector<BYTE> buffer(100000);
    IO_Status2 io{};
    io.dwSize = sizeof io;
    io.pBuffer = buffer.data();
    io.dwBufferSize = static_cast<DWORD>(buffer.size());
    if (!readScanEx2(&io) || io.dwEffective == 0) return 6;
    // The library's threads: the job's, its reading thread among them.
    std::set<std::string> library;
    std::ranges::set_difference(ThreadIds(), before, std::inserter(library, library.end()));
    if (library.empty()) return 7;
    module.close();
    return AllLeft(library) ? 0 : 8;
  });
  EXPECT_EQ(child.wait(60000 + static_cast<int>(testsupport::kLongWaitMs)), 0)
      << "7: no thread of the job ran; 8: a thread outlived it";
}

}  // namespace
}  // namespace devcoretest
