// The device-core front end as a user runs it: it loads FL5180.dll from beside itself and
// runs its steps in one process, in a machine of its own.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/tests/UsbTransportFixture.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RunProgram.h"

namespace {

testsupport::ProgramResult run(std::vector<std::string> args) {
  args.insert(args.begin(), DEVCORE_FRONT);
  return testsupport::runProgram(std::move(args));
}

TEST(DevcoreFront, ListingAMachineWithoutScannersFindsNone) {
  testsupport::TempMachineRoot root;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"list", "0"}, {"list", "-1"}}) {
    const testsupport::ProgramResult r = run(args);
    EXPECT_EQ(r.status, 0) << args.back() << ": " << r.output;
    EXPECT_EQ(r.output, "devices: 0\n") << args.back();
  }
}

TEST(DevcoreFront, SelectionIsReadBackInTheSameProcess) {
  testsupport::TempMachineRoot root;
  const testsupport::ProgramResult r = run({"describe", "select", "usb:0x3e8b:0x5a17", "describe"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "selection: \n"
            "  no device of this name is attached\n"
            "status: 0\n"
            "selected: usb:0x3e8b:0x5a17\n"
            "selection: usb:0x3e8b:0x5a17\n"
            "  no device of this name is attached\n"
            "status: 0\n");
}

TEST(DevcoreFront, APluggedScannerIsListedSelectedAndDescribed) {
  testsupport::TempMachineRoot root;
  devcoretest::PluggedScanner scanner(root.path(), devcoretest::kFirstInstance, devcoretest::MakersEngine());
  ASSERT_TRUE(scanner.started);
  const testsupport::ProgramResult r = run({"list", "select", "usb:0x3e8b:0x5a17", "describe"});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* line : {"devices: 1\n", "  szDeviceName    usb:0x3e8b:0x5a17:FLSIM00001\n",
                           "  szVendorName    Merrowind\n", "  szModelName     Feedlark 5180\n",
                           "  szSerialNumber  FLSIM00001\n", "  wVendorId       0x3e8b\n", "  LinkType        1\n",
                           "selection: usb:0x3e8b:0x5a17\n", "status: 0\n"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << " in:\n" << r.output;
  EXPECT_EQ(r.output.find("no device of this name"), std::string::npos) << r.output;
}

TEST(DevcoreFront, ThePluggedScannerIsInitialisedAndTerminated) {
  testsupport::TempMachineRoot root;
  devcoretest::PluggedScanner scanner(root.path(), devcoretest::kFirstInstance, devcoretest::MakersEngine());
  ASSERT_TRUE(scanner.started);
  const testsupport::ProgramResult r = run({"init", "describe", "terminate", "describe"});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::size_t initialized = r.output.find("initialized\n");
  const std::size_t named = r.output.find("selection: usb:0x3e8b:0x5a17:FLSIM00001\n");
  const std::size_t terminated = r.output.find("terminated\n");
  const std::size_t cleared = r.output.find("selection: \n");
  ASSERT_NE(initialized, std::string::npos) << r.output;
  ASSERT_NE(named, std::string::npos) << "the initialised device names the selection: " << r.output;
  ASSERT_NE(terminated, std::string::npos) << r.output;
  ASSERT_NE(cleared, std::string::npos) << "terminating clears it: " << r.output;
  EXPECT_LT(initialized, named);
  EXPECT_LT(named, terminated);
  EXPECT_LT(terminated, cleared);
}

TEST(DevcoreFront, InitialisingWithoutAScannerFailsTheRunWithTheStatus) {
  testsupport::TempMachineRoot root;
  const testsupport::ProgramResult r = run({"init", "describe"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("ERROR: InitializeDriver failed, status 129"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("selection:"), std::string::npos) << "no step runs after a failed one: " << r.output;
}

TEST(DevcoreFront, ASelectionTheLibraryRefusesFailsTheRun) {
  testsupport::TempMachineRoot root;
  const testsupport::ProgramResult r = run({"select", std::string(256, 'u'), "describe"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("SelectDevice refused"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("selection:"), std::string::npos) << "no step runs after a failed one: " << r.output;
}

TEST(DevcoreFront, ACommandLineItCannotTakeIsRefusedBeforeLoading) {
  testsupport::TempMachineRoot root;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"scan"}, {"select"}, {"list", "describe", "frobnicate"}}) {
    const testsupport::ProgramResult r = run(args);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("usage:"), std::string::npos) << r.output;
  }
}

}  // namespace
