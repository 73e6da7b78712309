// The device-core front end as a user runs it: it loads FL5180.dll from beside itself and
// runs its steps in one process, in a machine of its own.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/tests/UsbTransportFixture.h"
#include "testsupport/MachineRoot.h"
#include "sim/EngineProtocol.h"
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
  const std::string file = (root.path() / "flash.bin").string();
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{},
           {"scan"},
           {"select"},
           {"list", "describe", "frobnicate"},
           {"list", "2x"},
           {"list", "-2"},
           {"lamp-on", "1"},
           {"power-save"},
           {"power-save", "init"},
           {"power-save", "-1"},
           {"power-save", "+20"},
           {"power-save", " 20"},
           {"power-save", "20 "},
           {"power-save", "20min"},
           {"power-save", "65536"},
           {"power-save", "0x"},
           {"power-off", "0x10000"},
           {"power-off", "1e2"},
           {"power-off", ""},
           {"nvram-set", "RollerCount"},
           {"nvram-set", "NoSuchField", "1"},
           {"nvram-set", "AutoFeed", "256"},
           {"nvram-set", "RollerCount", "4294967296"},
           {"nvram-set", "byReserved124", "1"},
           {"nvram-set", "SN", std::string(25, 'S')},
           {"nvram-value", "9"},
           {"nvram-value", "3", "1"},
           {"nvram-value", "nine", "1"},
           {"nvram-value", "14", "256"},
           {"nvram-value", "10", "-1"},
           {"nvram-value", "1", std::string(17, 'N')},
           {"nvram-init"},
           {"nvram-init", std::string(25, 'S')},
           {"flash-read", "0", "70000"},
           {"flash-read", "256", "16", file},
           {"flash-read", "x", "16", file},
           {"flash-read", "0", "-16", file},
           {"flash-read", "0", "16777217", file},
           {"flash-read", "0", "99999999999999999999999", file},
           {"flash-read", "0", "16", ""},
           {"terminate", "power-off", "x"},
       }) {
    const testsupport::ProgramResult r = run(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args) << ": " << r.output;
    EXPECT_NE(r.output.find("usage:"), std::string::npos) << testing::PrintToString(args) << ": " << r.output;
    EXPECT_EQ(r.output.find("terminated"), std::string::npos) << "no step runs: " << r.output;
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

// What a step failing in the device core prints: the call and the status; nothing after it runs.
TEST(DevcoreFront, AStepTheDeviceCoreFailsEndsTheRunWithTheStatus) {
  testsupport::TempMachineRoot root;
  const std::string file = (root.path() / "flash.bin").string();
  struct Row {
    bool plugged;
    std::vector<std::string> args;
    std::string error;
  };
  const Row rows[] = {
      // Without a scanner object the exports change nothing, the status included.
      {false, {"lamp-on", "describe"}, "ERROR: LampOn failed, status 0\n"},
      {false, {"nvram-read", "describe"}, "ERROR: ReadNVMData failed, status 0\n"},
      {true,
       {"init", "terminate", "flash-read", "0", "16", file, "describe"},
       "ERROR: ReadFlashRAMData failed, status 0\n"},
      // An area the engine lacks: the engine refuses the READ (illegal request).
      {true, {"init", "flash-read", "1", "16", file, "describe"}, "ERROR: ReadFlashRAMData failed, status 159\n"},
  };
  for (const Row& row : rows) {
    std::optional<devcoretest::PluggedScanner> scanner;
    if (row.plugged) {
      scanner.emplace(root.path(), devcoretest::kFirstInstance, devcoretest::MakersEngine());
      ASSERT_TRUE(scanner->started);
    }
    const testsupport::ProgramResult r = run(row.args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(row.error), std::string::npos) << row.error << " in:\n" << r.output;
    EXPECT_EQ(r.output.find("selection:"), std::string::npos) << "no step runs after a failed one: " << r.output;
    EXPECT_FALSE(std::filesystem::exists(file)) << r.output;
  }
}

// A run that leaves the driver initialised ends it before the library goes: the process
// ends normally, after a failed step as well.
TEST(DevcoreFront, ARunLeavingTheDriverInitialisedEndsNormally) {
  testsupport::TempMachineRoot root;
  devcoretest::PluggedScanner scanner(root.path(), devcoretest::kFirstInstance, devcoretest::MakersEngine());
  ASSERT_TRUE(scanner.started);
  const testsupport::ProgramResult r = run({"init", "light-status"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "initialized\nlight status: 0\n");
  const testsupport::ProgramResult failed = run({"init", "flash-read", "1", "16", (root.path() / "f.bin").string()});
  EXPECT_EQ(failed.status, 1) << failed.output;
}

std::vector<std::uint8_t> fileBytes(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// The lengths of the engine's READs of a flash area, in order.
std::vector<std::uint32_t> flashReads(const devcoretest::PluggedScanner& scanner, std::uint8_t area) {
  std::vector<std::uint32_t> lengths;
  for (const std::vector<std::uint8_t>& block : scanner.CommandBlocks())
    if (block[0] == sim::proto::op::Read10 && block[2] == sim::proto::read_type::FlashData && block[3] == area)
      lengths.push_back(std::uint32_t{block[6]} << 16 | std::uint32_t{block[7]} << 8 | block[8]);
  return lengths;
}

// The data of the engine's SENDs of one type, in order.
std::vector<std::vector<std::uint8_t>> sends(const devcoretest::PluggedScanner& scanner, std::uint8_t type) {
  std::vector<std::vector<std::uint8_t>> data;
  for (const sim::CommandRecord& record : scanner.engine->commandLog())
    if (record.commandBlock[0] == sim::proto::op::Send10 && record.commandBlock[2] == type)
      data.push_back(record.dataOut);
  return data;
}

TEST(DevcoreFront, AUserRunsTheScannersOperationsInOneProcess) {
  testsupport::TempMachineRoot root;
  devcoretest::PluggedScanner scanner(root.path(), devcoretest::kFirstInstance, devcoretest::MakersEngine());
  ASSERT_TRUE(scanner.started);
  const std::filesystem::path file = root.path() / "flash0.bin";
  // The NVRAM is initialised and tested before the power times and fields are changed: an
  // initialisation writes the whole record afresh.
  const testsupport::ProgramResult r = run({"select", "usb:0x3e8b:0x5a17", "init", "abilities", "lamp-on",
                                            "light-status", "lamp-off", "nvram-init", "FLNEW00042", "nvram-test",
                                            "power-save", "20", "power-off", "0x78", "nvram-read", "nvram-value", "9",
                                            "4242", "nvram-set", "FormalName", "Feedlark Test", "flash-info",
                                            "flash-read", "0", "70000", file.string(), "terminate"});
  ASSERT_EQ(r.status, 0) << r.output;

  // What each step printed, in order.
  std::size_t at = 0;
  for (const std::string& line : std::vector<std::string>{
           "selected: usb:0x3e8b:0x5a17\n",
           "initialized\n",
           "ScannerAbility\n",
           "  Model                    Feedlark\n",
           "  FWversion                1.07\n",
           "  ADFMaxLength             4200\n",
           "ScannerAbilityEx\n",
           "  VendorName               MERROWIND\n",
           "  ModelName                Feedlark 5180\n",
           "  ButtonNumber             2\n",
           "  UltraSonicSensorCount    1\n",
           "lamp: on\n",
           "light status: 1\n",
           "lamp: off\n",
           "nvram initialized: FLNEW00042\n",
           "nvram test: passed\n",
           "power-saving time: 20 minutes\n",
           "power-off time: 120 minutes\n",
           "NVMData\n",
           "  FirstScanYear            0\n",
           "  SN                       FLNEW00042\n",
           "  PowerSavingTime          20\n",
           "  PowerOffTime             120\n",
           "NVMData after SetNVRAMValue\n  RollerCount              4242\n",
           "NVMData after WriteNVMData\n  FormalName               Feedlark Test\n",
           "FlashRAMInfo\n",
           "  FlashRamSize             131072 0 ",
           "flash area 0: 70000 bytes written to " + file.string() + "\n",
           "terminated\n",
       }) {
    const std::size_t found = r.output.find(line, at);
    ASSERT_NE(found, std::string::npos) << "after offset " << at << ": " << line << " in:\n" << r.output;
    at = found + line.size();
  }
  EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;

  // The engine afterwards: the lamp off after it was switched on and off, the power times in
  // the engine and its record, the record as initialised (the self-test put it back) with the
  // two fields written.
  EXPECT_FALSE(scanner.engine->lampOn());
  EXPECT_EQ(sends(scanner, sim::proto::send_type::Lamp), (std::vector<std::vector<std::uint8_t>>{{1}, {0}}));
  EXPECT_EQ(scanner.engine->powerSavingMinutes(), 20);
  EXPECT_EQ(scanner.engine->powerOffMinutes(), 120);
  const sim::NvramRecord nvram = scanner.engine->nvram();
  EXPECT_EQ(nvram.powerSavingTime, 20);
  EXPECT_EQ(nvram.powerOffTime, 120);
  EXPECT_EQ(nvram.serialNumber, "FLNEW00042");
  EXPECT_EQ(nvram.ccdType, 0x02) << "kept from the record";
  EXPECT_GE(nvram.bornYear, 2024) << "the initialisation's date, not the self-test's";
  EXPECT_EQ(nvram.firstScanMonth, 0);
  EXPECT_EQ(nvram.firstScanDay, 0);
  EXPECT_EQ(nvram.firstScanYear, 0);
  EXPECT_EQ(nvram.rollerCount, 4242u);
  EXPECT_EQ(nvram.formalName, "Feedlark Test");

  // The flash area's first 70000 bytes, read in pieces of at most 32768.
  std::vector<std::uint8_t> area = scanner.engine->flashArea(0);
  ASSERT_GE(area.size(), 70000u);
  area.resize(70000);
  EXPECT_EQ(fileBytes(file), area);
  EXPECT_EQ(flashReads(scanner, 0), (std::vector<std::uint32_t>{32768, 32768, 4464}));
}

}  // namespace
