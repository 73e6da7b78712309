#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/registry/Key.h"
#include "platform/registry/ValueData.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RunProgram.h"

namespace {

using namespace plat::registry;

using Result = testsupport::ProgramResult;

// Runs the built program with args; it inherits this process's machine root.
Result run(std::vector<std::string> args) {
  args.insert(args.begin(), MACHINE_TOOL);
  return testsupport::runProgram(std::move(args));
}

TEST(MachineTool, CreateLaysOutARoot) {
  testsupport::TempMachineRoot root;
  const auto fresh = root.path() / "fresh";
  const Result r = run({"--root", fresh.string(), "create"});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* p : {"drive_c/ProgramData", "drive_c/Program Files/Common Files", "drive_c/Program Files (x86)/Common Files",
                        "drive_c/Windows/System32", "objects"})
    EXPECT_TRUE(std::filesystem::is_directory(fresh / p)) << p;
  EXPECT_TRUE(std::filesystem::exists(fresh / "registry.db"));
  EXPECT_FALSE(std::filesystem::exists(root.path() / "registry.db"));  // --root wins over the variable
}

TEST(MachineTool, RegAddWritesWindowsBytes) {
  testsupport::TempMachineRoot root;
  ASSERT_EQ(run({"create"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> bytes;
  } cases[] = {
      {{"/v", "FriendlyName", "/d", "FL5180 #2"}, u"FriendlyName", REG_SZ, stringBytes(u"FL5180 #2")},
      {{"/v", "DisablePowerOff", "/t", "REG_DWORD", "/d", "1"}, u"DisablePowerOff", REG_DWORD, {1, 0, 0, 0}},
      {{"/v", "NoButtonPoll", "/t", "reg_dword", "/d", "0x4477"}, u"NoButtonPoll", REG_DWORD, {0x77, 0x44, 0, 0}},
      {{"/v", "Big", "/t", "REG_QWORD", "/d", "0x0102030405060708"}, u"Big", REG_QWORD, {8, 7, 6, 5, 4, 3, 2, 1}},
      {{"/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%SystemRoot%"}, u"Path", REG_EXPAND_SZ, stringBytes(u"%SystemRoot%")},
      {{"/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0bc"}, u"List", REG_MULTI_SZ, multiStringBytes({u"a", u"bc"})},
      {{"/v", "Bin", "/t", "REG_BINARY", "/d", "0104aB"}, u"Bin", REG_BINARY, {1, 4, 0xAB}},
      {{"/ve", "/d", "default"}, u"", REG_SZ, stringBytes(u"default")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"reg", "add", "HKLM\\Software\\Merrowind"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.output;
    Key key;
    ASSERT_EQ(Key::open(Hive::LocalMachine, u"software\\merrowind", KEY_READ, key), 0u);
    std::vector<BYTE> bytes;
    DWORD type = 0;
    ASSERT_EQ(key.getBinary(c.name, bytes, &type), 0u) << r.output;
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST(MachineTool, RegQueryShowsValuesAndSubkeys) {
  testsupport::TempMachineRoot root;
  Key key;
  ASSERT_EQ(Key::create(Hive::LocalMachine, u"Software\\Merrowind\\FL5180\\SleepTime", KEY_ALL_ACCESS, key), 0u);
  Key top;
  ASSERT_EQ(Key::open(Hive::LocalMachine, u"Software\\Merrowind", KEY_ALL_ACCESS, top), 0u);
  ASSERT_EQ(top.setDword(u"DisablePowerOff", 1), 0u);
  ASSERT_EQ(top.setString(u"Name", u"\u00e9t\u00e9"), 0u);

  Result r = run({"reg", "query", "hklm\\software\\merrowind"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("HKEY_LOCAL_MACHINE\\software\\merrowind\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("    DisablePowerOff    REG_DWORD    0x1\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("    Name    REG_SZ    \xc3\xa9t\xc3\xa9\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("HKEY_LOCAL_MACHINE\\software\\merrowind\\FL5180\n"), std::string::npos) << r.output;

  r = run({"reg", "query", "HKLM\\Software\\Merrowind", "/v", "disablepoweroff"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("    DisablePowerOff    REG_DWORD    0x1\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Name"), std::string::npos) << r.output;
}

TEST(MachineTool, RegDeleteRemovesValuesAndTrees) {
  testsupport::TempMachineRoot root;
  ASSERT_EQ(run({"reg", "add", "HKCU\\Software\\Merrowind\\FWUpdater\\FL5180", "/v", "NotAsking", "/t", "REG_DWORD", "/d", "2"}).status, 0);
  ASSERT_EQ(run({"reg", "add", "HKCU\\Software\\Merrowind\\FWUpdater\\FL5180", "/v", "Other", "/d", "x"}).status, 0);
  ASSERT_EQ(run({"reg", "delete", "HKCU\\Software\\Merrowind\\FWUpdater\\FL5180", "/v", "notasking", "/f"}).status, 0);
  Key key;
  ASSERT_EQ(Key::open(Hive::CurrentUser, u"Software\\Merrowind\\FWUpdater\\FL5180", KEY_READ, key), 0u);
  DWORD d = 0;
  EXPECT_EQ(key.getDword(u"NotAsking", d), win_error::FileNotFound);
  ASSERT_EQ(run({"reg", "delete", "HKCU\\Software\\Merrowind", "/f"}).status, 0);
  EXPECT_EQ(Key::open(Hive::CurrentUser, u"Software\\Merrowind", KEY_READ, key), win_error::FileNotFound);
}

TEST(MachineTool, BadInputFailsWithAMessage) {
  testsupport::TempMachineRoot root;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{}, 2, "usage"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"--root"}, 2, "--root needs a folder"},
      {{"reg"}, 2, "query, add or delete"},
      {{"reg", "query"}, 2, "missing key path"},
      {{"reg", "query", "HKXX\\Software"}, 2, "not a key path"},
      {{"reg", "query", "HKLM\\Software\\Nothing"}, 1, "unable to find"},
      {{"reg", "query", "HKLM\\Software", "/v"}, 2, "missing argument after /v"},
      {{"reg", "query", "HKLM\\Software", "/v", "Missing"}, 1, "unable to find"},
      {{"reg", "add", "HKLM\\Software\\X", "/t", "REG_DWORD", "/d", "4294967296"}, 2, "not a 32-bit number"},
      {{"reg", "add", "HKLM\\Software\\X", "/t", "REG_DWORD", "/d", "12abc"}, 2, "not a 32-bit number"},
      {{"reg", "add", "HKLM\\Software\\X", "/t", "REG_BINARY", "/d", "abc"}, 2, "pairs of hex digits"},
      {{"reg", "add", "HKLM\\Software\\X", "/t", "REG_BINARY", "/d", "zz"}, 2, "not hex digits"},
      {{"reg", "add", "HKLM\\Software\\X", "/t", "REG_LINK"}, 2, "unknown type"},
      {{"reg", "add", "HKLM\\\\Software"}, 1, "not valid"},
      {{"reg", "delete", "HKLM"}, 2, "whole hive"},
      {{"reg", "delete", "HKLM\\Software\\Classes"}, 1, "access is denied"},
      {{"reg", "delete", "HKLM\\Software\\Nothing"}, 1, "unable to find"},
      {{"reg", "add", "HKLM\\Software\\X", "/bogus"}, 2, "unknown argument"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << joined << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << joined << "\n" << r.output;
  }
}

}  // namespace
