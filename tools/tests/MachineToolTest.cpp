#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/libraries/advapi32/AccessToken.h"
#include "platform/os/libraries/advapi32/UserKind.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"
#include "platform/os/libraries/kernel32/SystemInfo.h"
#include "platform/os/registry/Key.h"
#include "platform/os/registry/KeyPath.h"
#include "platform/os/registry/ValueData.h"
#include "platform/os/scsi/HostAdapterTimeout.h"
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

// The command's words, for a trace.
std::string words(const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& a : args) joined += a + " ";
  return joined;
}

// Runs a command that must succeed and show the text.
void expectShown(const std::vector<std::string>& args, const char* shown) {
  const Result r = run(args);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(shown), std::string::npos) << r.output;
}

TEST(MachineTool, CreateLaysOutARoot) {
  testsupport::TempMachineRoot root;
  const auto fresh = root.path() / "fresh";
  const auto variable = root.path() / "variable";
  ::setenv("FL5180_MACHINE_ROOT", variable.c_str(), 1);
  const Result r = run({"--root", fresh.string(), "create"});
  ::setenv("FL5180_MACHINE_ROOT", root.path().c_str(), 1);
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* p : {"drive_c/ProgramData", "drive_c/Program Files/Common Files",
                        "drive_c/Program Files (x86)/Common Files", "drive_c/Windows/System32", "objects"})
    EXPECT_TRUE(std::filesystem::is_directory(fresh / p)) << p;
  EXPECT_TRUE(std::filesystem::exists(fresh / "registry.db"));
  EXPECT_FALSE(std::filesystem::exists(variable));  // --root wins over the variable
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
      {{"/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%SystemRoot%"},
       u"Path",
       REG_EXPAND_SZ,
       stringBytes(u"%SystemRoot%")},
      {{"/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0bc"}, u"List", REG_MULTI_SZ, multiStringBytes({u"a", u"bc"})},
      {{"/v", "Bin", "/t", "REG_BINARY", "/d", "0104aB"}, u"Bin", REG_BINARY, {1, 4, 0xAB}},
      {{"/ve", "/d", "default"}, u"", REG_SZ, stringBytes(u"default")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"reg", "add", "HKLM\\Software\\Merrowind"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.output;
    Key key;  // the tool's own view, the 64-bit one
    ASSERT_EQ(Key::open(Hive::LocalMachine, u"software\\merrowind", KEY_READ | KEY_WOW64_64KEY, key), 0u);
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
  ASSERT_EQ(
      Key::create(Hive::LocalMachine, u"Software\\Merrowind\\FL5180\\SleepTime", KEY_ALL_ACCESS | KEY_WOW64_64KEY, key),
      0u);
  Key top;
  ASSERT_EQ(Key::open(Hive::LocalMachine, u"Software\\Merrowind", KEY_ALL_ACCESS | KEY_WOW64_64KEY, top), 0u);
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

// The value "Bits" of the key in a view; 0 when the key or the value is missing.
DWORD bitsIn(const std::string& keyText, REGSAM view) {
  const auto parsed = parseKeyPath(plat::toUtf16(keyText));
  Key key;
  DWORD bits = 0;
  if (!parsed || Key::open(parsed->hive, parsed->path, KEY_READ | view, key) != 0 || key.getDword(u"Bits", bits) != 0)
    return 0;
  return bits;
}

// /reg:32 and /reg:64 choose the view as with Windows's reg; without either, the 64-bit one.
TEST(MachineTool, RegWorksInTheViewItIsGiven) {
  struct Case {
    const char* key;
    const char* view;  // the switch; null: none
    bool shared;       // the views share the key
  } cases[] = {
      {"HKLM\\Software\\Merrowind\\FL5180", "/reg:32", false},
      {"HKLM\\Software\\Merrowind\\FL5180", "/REG:64", false},
      {"HKLM\\Software\\Merrowind\\FL5180", nullptr, false},
      {"HKCR\\CLSID\\{11111111-2222-3333-4444-555555555555}", "/reg:32", false},
      {"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000", "/reg:32",
       true},
      {"HKCU\\Software\\Merrowind\\FWUpdater\\FL5180", "/reg:32", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + (c.view ? c.view : "(no view)"));
    testsupport::TempMachineRoot root;
    const bool to32 = c.view && plat::iequals(std::string_view(c.view), "/reg:32");
    const REGSAM view = to32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY, otherView = to32 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    const char* otherSwitch = to32 ? "/reg:64" : "/reg:32";
    auto withView = [&](std::vector<std::string> args) {
      if (c.view) args.push_back(c.view);
      return args;
    };

    Result r = run(withView({"reg", "add", c.key, "/v", "Bits", "/t", "REG_DWORD", "/d", "0x4477", "/f"}));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(bitsIn(c.key, view), 0x4477u);
    EXPECT_EQ(bitsIn(c.key, otherView), c.shared ? 0x4477u : 0u);

    r = run(withView({"reg", "query", c.key, "/v", "Bits"}));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("    Bits    REG_DWORD    0x4477\n"), std::string::npos) << r.output;
    r = run({"reg", "query", c.key, "/v", "Bits", otherSwitch});
    EXPECT_EQ(r.status, c.shared ? 0 : 1) << r.output;

    // Deleting in the view given leaves the other view's key alone.
    if (!c.shared) {
      r = run({"reg", "add", c.key, "/v", "Bits", "/t", "REG_DWORD", "/d", "7", otherSwitch});
      ASSERT_EQ(r.status, 0) << r.output;
    }
    r = run(withView({"reg", "delete", c.key, "/f"}));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(bitsIn(c.key, view), 0u);
    EXPECT_EQ(bitsIn(c.key, otherView), c.shared ? 0u : 7u);
  }
}

TEST(MachineTool, RegDeleteRemovesValuesAndTrees) {
  testsupport::TempMachineRoot root;
  ASSERT_EQ(run({"reg", "add", "HKCU\\Software\\Merrowind\\FWUpdater\\FL5180", "/v", "NotAsking", "/t", "REG_DWORD",
                 "/d", "2"})
                .status,
            0);
  ASSERT_EQ(run({"reg", "add", "HKCU\\Software\\Merrowind\\FWUpdater\\FL5180", "/v", "Other", "/d", "x"}).status, 0);
  ASSERT_EQ(run({"reg", "delete", "HKCU\\Software\\Merrowind\\FWUpdater\\FL5180", "/v", "notasking", "/f"}).status, 0);
  Key key;
  ASSERT_EQ(Key::open(Hive::CurrentUser, u"Software\\Merrowind\\FWUpdater\\FL5180", KEY_READ, key), 0u);
  DWORD d = 0;
  EXPECT_EQ(key.getDword(u"NotAsking", d), win_error::FileNotFound);
  ASSERT_EQ(run({"reg", "delete", "HKCU\\Software\\Merrowind", "/f"}).status, 0);
  EXPECT_EQ(Key::open(Hive::CurrentUser, u"Software\\Merrowind", KEY_READ, key), win_error::FileNotFound);
}

TEST(MachineTool, SettingsReachTheVersionAndMemoryQueries) {
  testsupport::TempMachineRoot root;
  ASSERT_EQ(run({"create"}).status, 0);
  const auto version = [] {
    plat::kernel32::OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    EXPECT_TRUE(plat::kernel32::getVersionExA(&info));
    return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
           std::to_string(info.dwBuildNumber);
  };
  const auto memory = [] {
    plat::kernel32::MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    EXPECT_TRUE(plat::kernel32::globalMemoryStatusEx(&status));
    return std::pair{status.ullTotalPhys, status.ullAvailPhys};
  };
  const auto hostTotal = memory().first;
  struct Case {
    std::vector<std::string> args;
    const char* shown;
    std::string version;
    std::optional<ULONGLONG> total, available;  // nothing: the host's (available: at most the total)
  };
  const Case cases[] = {
      {{"setting"}, "windows-version 6.1.7601 (default)", "6.1.7601", std::nullopt, std::nullopt},
      {{"setting", "windows-version", "5.1"}, "windows-version 5.1.0", "5.1.0", std::nullopt, std::nullopt},
      {{"setting", "windows-version", "10.0.19045"},
       "windows-version 10.0.19045",
       "10.0.19045",
       std::nullopt,
       std::nullopt},
      {{"setting", "memory", "64M", "16M"},
       "memory total 67108864, available 16777216",
       "10.0.19045",
       64ull << 20,
       16ull << 20},
      {{"setting", "memory", "2g"}, "memory total 2147483648, available", "10.0.19045", 2ull << 30, std::nullopt},
      {{"setting", "memory", "1048576"}, "memory total 1048576", "10.0.19045", 1ull << 20, std::nullopt},
      {{"setting"}, "windows-version 10.0.19045\nmemory total 1048576", "10.0.19045", 1ull << 20, std::nullopt},
      {{"setting", "memory", "host"}, "(host)", "10.0.19045", std::nullopt, std::nullopt},
      {{"setting", "windows-version", "default"},
       "windows-version 6.1.7601 (default)",
       "6.1.7601",
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(words(c.args));
    ASSERT_NO_FATAL_FAILURE(expectShown(c.args, c.shown));
    EXPECT_EQ(version(), c.version);
    const auto [total, available] = memory();
    EXPECT_EQ(total, c.total.value_or(hostTotal));
    if (c.available) {
      EXPECT_EQ(available, *c.available);
    }
    EXPECT_LE(available, total);
  }
}

// The user kind the tool sets is the one the security tokens show: membership of the
// Administrators alias, and the alias in the process token's groups.
TEST(MachineTool, TheUserKindSettingReachesTheTokenChecks) {
  namespace adv = plat::advapi32;
  testsupport::TempMachineRoot root;
  ASSERT_EQ(run({"create"}).status, 0);
  const auto tokenAnswers = [] {
    bool member = false;
    EXPECT_TRUE(adv::checkTokenMembership(nullptr, adv::administratorsAliasSid(), member));
    adv::AccessToken token;
    EXPECT_TRUE(adv::openProcessToken(adv::TOKEN_QUERY, token));
    std::vector<adv::TokenGroup> groups;
    EXPECT_TRUE(token.groups(groups));
    bool inGroups = false;
    for (const auto& g : groups) inGroups = inGroups || g.sid == adv::administratorsAliasSid();
    return std::pair{member, inGroups};
  };
  const bool superuser = plat::currentUserId() == 0;
  const char* defaultShown = superuser ? "user-kind elevated-admin (default)" : "user-kind standard (default)";
  struct Case {
    std::vector<std::string> args;
    const char* shown;
    bool member, inGroups;
    const char16_t* stored;  // the setting's text; null: no setting
  };
  const Case cases[] = {
      {{"setting", "user-kind"}, defaultShown, superuser, superuser, nullptr},
      {{"setting", "user-kind", "admin"}, "user-kind admin\n", false, true, u"Administrator"},
      {{"setting", "user-kind"}, "user-kind admin\n", false, true, u"Administrator"},
      {{"setting", "user-kind", "standard"}, "user-kind standard\n", false, false, u"StandardUser"},
      {{"setting", "user-kind", "elevated-admin"}, "user-kind elevated-admin\n", true, true, u"ElevatedAdministrator"},
      {{"setting"}, "user-kind elevated-admin\n", true, true, u"ElevatedAdministrator"},
      {{"setting", "user-kind", "default"}, defaultShown, superuser, superuser, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(words(c.args));
    ASSERT_NO_FATAL_FAILURE(expectShown(c.args, c.shown));
    EXPECT_EQ(tokenAnswers(), std::pair(c.member, c.inGroups));
    const auto stored = plat::kernel32::machineSettingText(adv::kUserKindValue);
    EXPECT_EQ(stored.has_value(), c.stored != nullptr);
    if (c.stored && stored) {
      EXPECT_EQ(plat::toUtf8(*stored), plat::toUtf8(c.stored));
    }
  }
}

// The SCSI host adapters' time-out the tool sets is the one the class driver and the ASPI
// library take.
TEST(MachineTool, TheScsiTimeoutSettingReachesTheHostAdapters) {
  testsupport::TempMachineRoot root;
  ASSERT_EQ(run({"create"}).status, 0);
  const char* defaultShown = "scsi-timeout default (the class driver 30 seconds, ASPI none)\n";
  const struct {
    std::vector<std::string> args;
    const char* shown;
    unsigned classDriverMs, aspiMs;
  } cases[] = {
      {{"setting", "scsi-timeout"}, defaultShown, 30000, 0},
      {{"setting", "scsi-timeout", "5"}, "scsi-timeout 5 seconds\n", 5000, 5000},
      {{"setting"}, "scsi-timeout 5 seconds\n", 5000, 5000},
      {{"setting", "scsi-timeout", "86400"}, "scsi-timeout 86400 seconds\n", 86400000, 86400000},
      {{"setting", "scsi-timeout", "default"}, defaultShown, 30000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(words(c.args));
    ASSERT_NO_FATAL_FAILURE(expectShown(c.args, c.shown));
    EXPECT_EQ(plat::scsi::classDriverTimeoutMs(), c.classDriverMs);
    EXPECT_EQ(plat::scsi::aspiTimeoutMs(), c.aspiMs);
  }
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
      {{"reg", "query", "HKLM\\Software", "/reg:32", "/reg:64"}, 2, "/reg:32 and /reg:64 together"},
      {{"reg", "query", "HKLM\\Software\\Classes\\CLSID", "/reg:32"}, 1, "unable to find"},
      {{"devices", "extra"}, 2, "ERROR: devices takes no arguments"},
      {{"devices", "--bogus"}, 2, "ERROR: devices takes no arguments"},
      {{"devices", "--device", "nosuch"}, 2, "ERROR: devices takes no arguments"},
      {{"devices", "--device"}, 2, "ERROR: --device takes <instance|path>"},
      {{"setting", "frobnicate"}, 2, "unknown setting"},
      {{"setting", "windows-version", "6"}, 2, "not a version"},
      {{"setting", "windows-version", "6.1.2.3"}, 2, "not a version"},
      {{"setting", "windows-version", "5.1", "6.1"}, 2, "one value"},
      {{"setting", "memory", "64X"}, 2, "not a size"},
      {{"setting", "memory", "M"}, 2, "not a size"},
      {{"setting", "memory", "-1"}, 2, "not a size"},
      {{"setting", "memory", "0"}, 2, "zero"},
      {{"setting", "memory", "16M", "0"}, 2, "zero"},
      {{"setting", "memory", "16M", "32M"}, 2, "more memory available"},
      {{"setting", "memory", "99999999999999999999"}, 2, "too large"},
      {{"setting", "memory", "99999999T"}, 2, "too large"},
      {{"setting", "memory", "1", "1", "1"}, 2, "a total and an available"},
      {{"setting", "user-kind", "root"}, 2, "not a user kind"},
      {{"setting", "user-kind", "Administrator"}, 2, "not a user kind"},
      {{"setting", "user-kind", "admin", "standard"}, 2, "one value"},
      {{"setting", "scsi-timeout", "0"}, 2, "not a number of seconds from 1 to 86400"},
      {{"setting", "scsi-timeout", "86401"}, 2, "not a number of seconds"},
      {{"setting", "scsi-timeout", "1.5"}, 2, "not a number of seconds"},
      {{"setting", "scsi-timeout", "-1"}, 2, "not a number of seconds"},
      {{"setting", "scsi-timeout", "99999999999999999999"}, 2, "not a number of seconds"},
      {{"setting", "scsi-timeout", "1", "2"}, 2, "one value"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << joined << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << joined << "\n" << r.output;
  }
}

// The listing, asked for (--help) or shown for a missing command, names every way of
// loading the feeder, the sheets printed with image files among them.
TEST(MachineTool, TheListingShowsFeederSheetsFromImageFiles) {
  testsupport::TempMachineRoot root;
  const struct {
    std::vector<std::string> args;
    int status;
  } listings[] = {{{"--help"}, 0}, {{}, 2}};
  for (const auto& l : listings) {
    const Result r = run(l.args);
    const std::string shown = words(l.args) + "\n" + r.output;
    EXPECT_EQ(r.status, l.status) << shown;
    EXPECT_NE(r.output.find("paper feeder <count>"), std::string::npos) << shown;
    EXPECT_NE(r.output.find("paper feeder --image FRONT[:BACK]"), std::string::npos) << shown;
  }
}

// A registry that cannot be read through fails every command with a message naming its
// file, instead of reading as a machine without devices, services or settings: a file
// that is no database, and one whose pages were damaged.
TEST(MachineTool, ADamagedRegistryFailsEveryCommandNamingIt) {
  const struct {
    const char* what;
    std::size_t offset;  // where the damage starts in registry.db (the journal goes)
  } damages[] = {{"no database at all", 0}, {"pages after the first damaged", 4096}};
  const std::vector<std::vector<std::string>> commands = {
      {"create"},
      {"install", "--from", "/nonexistent"},
      {"reg", "query", "HKLM\\SYSTEM"},
      {"plug"},
      {"devices"},
      {"unplug"},
      {"replug"},
      {"paper", "feeder", "1"},
      {"button", "1"},
      {"cover", "open"},
      {"service", "query", "FL5180HV_0000_0"},
      {"session", "lock"},
      {"power", "suspend"},
      {"eventlog"},
      {"setting", "windows-version"},
      {"setting", "user-kind"},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    testsupport::TempMachineRoot root;
    ASSERT_EQ(run({"create"}).status, 0);
    ASSERT_EQ(run({"reg", "add", "HKLM\\Software\\Merrowind", "/v", "Kept", "/d", "x"}).status, 0);
    const auto file = root.path() / "registry.db";
    {
      // The changes reach the database file first, so that its pages hold the keys.
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      const auto size = static_cast<std::size_t>(std::filesystem::file_size(file));
      ASSERT_GT(size, d.offset);
      f.seekp(static_cast<std::streamoff>(d.offset));
      f << std::string(size - d.offset, 'R');
      ASSERT_TRUE(f.good());
    }
    for (const auto& c : commands) {
      std::string joined;
      for (const auto& a : c) joined += a + " ";
      const Result r = run(c);
      EXPECT_EQ(r.status, 1) << joined << "\n" << r.output;
      EXPECT_NE(r.output.find("the machine's registry " + file.string() + " is damaged"), std::string::npos)
          << joined << "\n"
          << r.output;
    }
  }
}

// Every command that reads a machine, each with arguments that take it as far as that.
const std::vector<std::vector<std::string>>& commandsOnAMachine() {
  static const std::vector<std::vector<std::string>> commands = {
      {"reg", "query", "HKLM\\SYSTEM"},
      {"reg", "add", "HKLM\\Software\\Merrowind", "/v", "Made", "/d", "x"},
      {"reg", "delete", "HKLM\\Software\\Merrowind", "/f"},
      {"devices"},
      {"unplug"},
      {"unplug", "--for-good"},
      {"replug"},
      {"paper", "feeder", "1"},
      {"paper", "flatbed"},
      {"button", "1"},
      {"cover", "open"},
      {"service", "query", "FL5180HV_0000_0"},
      {"service", "start", "FL5180HV_0000_0"},
      {"service", "stop", "FL5180HV_0000_0"},
      {"session", "logon"},
      {"power", "suspend"},
      {"eventlog"},
      {"setting"},
      {"setting", "memory", "1M"},
      {"setting", "user-kind"},
  };
  return commands;
}

// A machine root that this account cannot read (its permissions taken away, the command run
// without the superuser's right to pass them) is refused by every command, the makers too,
// naming the root and why, as a missing one is: not read as an empty machine (exit 0) nor
// failed with words that name neither ("no device is plugged in", "error 5"). Nothing is made.
TEST(MachineTool, ARootThatCannotBeReadIsRefusedByEveryCommandNamingIt) {
  testsupport::TempMachineRoot root;
  const std::filesystem::path machine = root.path() / "closed";
  ASSERT_EQ(run({"--root", machine.string(), "create"}).status, 0);
  std::vector<std::vector<std::string>> commands = {{"create"}, {"install"}, {"plug"}};
  commands.insert(commands.end(), commandsOnAMachine().begin(), commandsOnAMachine().end());
  const std::string refusal = "ERROR: the machine root " + machine.string() + " cannot be read: Permission denied\n";
  const auto contents = [&] {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(machine)) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const std::vector<std::string> before = contents();
  std::filesystem::permissions(machine, std::filesystem::perms::none);
  for (const auto& c : commands) {
    std::vector<std::string> args = {MACHINE_TOOL, "--root", machine.string()};
    args.insert(args.end(), c.begin(), c.end());
    const Result r = testsupport::runProgram(args, 120000, /*obeyFolderPermissions=*/true);
    EXPECT_EQ(r.status, 1) << words(c) << "\n" << r.output;
    EXPECT_NE(r.output.find(refusal), std::string::npos) << words(c) << "\n" << r.output;
  }
  std::filesystem::permissions(machine, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                            std::filesystem::perms::others_exec);
  EXPECT_EQ(contents(), before) << "the machine was changed";
}

// Every command on a machine, the makers too.
std::vector<std::vector<std::string>> everyCommand() {
  std::vector<std::vector<std::string>> commands = {{"create"}, {"install"}, {"plug"}, {"plug", "--scsi", "0"}};
  commands.insert(commands.end(), commandsOnAMachine().begin(), commandsOnAMachine().end());
  return commands;
}

// Whether a command only reads the machine: a query, or a setting shown.
bool onlyReads(const std::vector<std::string>& command) {
  const std::string verb = command.size() > 1 ? command[1] : std::string();
  return command[0] == "devices" || command[0] == "eventlog" || (command[0] == "setting" && command.size() <= 2) ||
         ((command[0] == "reg" || command[0] == "service") && verb == "query");
}

// A query's answer, without the host's free memory (which changes from one moment to the next).
std::string answerOf(const Result& r) {
  std::istringstream lines(r.output);
  std::string answer;
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("memory total ")) answer += line + "\n";
  return std::to_string(r.status) + ": " + answer;
}

// The paths below a folder, with the sizes of its files: what a command must leave as it is.
std::vector<std::string> contentsOf(const std::filesystem::path& folder) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    paths.push_back(entry.path().string() + (entry.is_regular_file() ? " " + std::to_string(entry.file_size()) : ""));
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A machine whose root or one of whose folders this account may not read or write (the
// command run without the superuser's right to pass permissions) is refused by every
// command that needs what is missing, the makers too, naming the folder and the cause,
// instead of failing with words that name neither ("error 5", "does not answer", "is the
// suite installed?") or answering as if nothing were there. A query on a machine it may read
// but not write answers as on one it may write. Nothing is changed.
TEST(MachineTool, AMachineFolderThatCannotBeReadOrWrittenIsNamedByEveryCommand) {
  if (testsupport::runProgram({"/bin/true"}, 120000, /*obeyFolderPermissions=*/true).status != 0)
    GTEST_SKIP() << "the capabilities that pass folder permissions cannot be given up here";
  testsupport::TempMachineRoot root;
  const std::filesystem::path machine = root.path() / "closed";
  ASSERT_EQ(run({"--root", machine.string(), "create"}).status, 0);
  using std::filesystem::perms;
  const struct {
    const char* what;
    std::filesystem::path folder;
    perms mode;
    std::string said;
    bool readable;  // the machine may still be read
  } closings[] = {
      {"root searched only", machine, perms::owner_exec, "the machine root " + machine.string() + " cannot be read",
       false},
      {"root read only", machine, perms::owner_read | perms::owner_exec,
       "the machine root " + machine.string() + " cannot be written", true},
      {"devices closed", machine / "devices", perms::none,
       "the machine's folder " + (machine / "devices").string() + " cannot be read", false},
      {"objects closed", machine / "objects", perms::none,
       "the machine's folder " + (machine / "objects").string() + " cannot be read", false},
      {"services closed", machine / "services", perms::none,
       "the machine's folder " + (machine / "services").string() + " cannot be read", false},
      {"drive_c closed", machine / "drive_c", perms::none,
       "the machine's folder " + (machine / "drive_c").string() + " cannot be read", false},
      {"registry read only", machine / "registry.db", perms::owner_read,
       "the machine's registry " + (machine / "registry.db").string() + " cannot be written", true},
  };
  const auto runIn = [&](const std::vector<std::string>& c) {
    std::vector<std::string> args = {MACHINE_TOOL, "--root", machine.string()};
    args.insert(args.end(), c.begin(), c.end());
    return testsupport::runProgram(args, 120000, /*obeyFolderPermissions=*/true);
  };
  // The answers to the queries on the machine as it may be written (asked twice: the first
  // query lays out a key or two of the registry).
  std::map<std::vector<std::string>, std::string> answered;
  for (int round = 0; round < 2; ++round)
    for (const auto& c : everyCommand())
      if (onlyReads(c)) answered[c] = answerOf(runIn(c));
  const std::vector<std::string> before = contentsOf(machine);
  for (const auto& closing : closings) {
    SCOPED_TRACE(closing.what);
    const perms mode = std::filesystem::status(closing.folder).permissions();
    std::filesystem::permissions(closing.folder, closing.mode);
    for (const auto& c : everyCommand()) {
      const Result r = runIn(c);
      if (closing.readable && onlyReads(c)) {
        EXPECT_EQ(answerOf(r), answered.at(c)) << words(c);
        continue;
      }
      EXPECT_EQ(r.status, 1) << words(c) << "\n" << r.output;
      EXPECT_NE(r.output.find("ERROR: " + closing.said + ": Permission denied\n"), std::string::npos)
          << words(c) << "\n"
          << r.output;
    }
    std::filesystem::permissions(closing.folder, mode);
    EXPECT_EQ(contentsOf(machine), before) << "the machine was changed";
  }
}

// A machine on a read-only mount is refused the same way, with the cause the system gives,
// whatever rights the command has, by every command that writes; a query answers as on a
// machine that may be written. Each command runs in a mount namespace of its own (in a user
// namespace of its own, for an account that may not mount), where the machine is mounted
// read-only over itself.
TEST(MachineTool, AMachineOnAReadOnlyMountIsNamedByEveryCommand) {
  const std::string unshare = "/usr/bin/unshare";
  if (!std::filesystem::exists(unshare)) GTEST_SKIP() << "no " << unshare << " to mount a machine read-only";
  testsupport::TempMachineRoot root;
  const std::filesystem::path machine = root.path() / "read-only";
  ASSERT_EQ(run({"--root", machine.string(), "create"}).status, 0);
  const std::string refusal =
      "ERROR: the machine root " + machine.string() + " cannot be written: Read-only file system\n";
  constexpr int kNoMount = 125;
  const auto runIn = [&](const std::vector<std::string>& c, bool readOnly) {
    const std::string mountThenRun =
        std::string(readOnly ? "mount --bind -o ro \"$0\" \"$0\"" : "true") + " || exit 125; exec \"$@\"";
    std::vector<std::string> args = {
        unshare, "-Urm", "sh", "-c", mountThenRun, machine.string(), MACHINE_TOOL, "--root", machine.string()};
    args.insert(args.end(), c.begin(), c.end());
    return testsupport::runProgram(args);
  };
  // The queries asked once on the machine as it may be written: the first lays out a key or
  // two of the registry.
  for (const auto& c : everyCommand())
    if (onlyReads(c)) runIn(c, false);
  const std::vector<std::string> before = contentsOf(machine);
  for (const auto& c : everyCommand()) {
    const Result r = runIn(c, true);
    if (r.status == kNoMount) GTEST_SKIP() << "a read-only mount cannot be made here: " << r.output;
    if (onlyReads(c)) {
      EXPECT_EQ(answerOf(r), answerOf(runIn(c, false))) << words(c);
      continue;
    }
    EXPECT_EQ(r.status, 1) << words(c) << "\n" << r.output;
    EXPECT_NE(r.output.find(refusal), std::string::npos) << words(c) << "\n" << r.output;
  }
  EXPECT_EQ(contentsOf(machine), before) << "the machine was changed";
}

// A machine that does not exist, its root not there or a folder without a registry, is
// refused by every command but those that make one, naming the root and how to make it,
// instead of reading as a machine without devices, services or settings; nothing is made.
TEST(MachineTool, AMachineThatDoesNotExistIsRefusedByEveryCommandButThoseThatMakeIt) {
  testsupport::TempMachineRoot root;
  const std::vector<std::vector<std::string>>& commands = commandsOnAMachine();
  const struct {
    const char* what;
    std::filesystem::path machine;
    const char* words;
  } machines[] = {
      {"no root", root.path() / "never-made", "ERROR: no machine root at "},
      {"a folder without a registry", root.path() / "empty-folder", "ERROR: no machine at "},
  };
  std::filesystem::create_directory(root.path() / "empty-folder");
  for (const auto& m : machines) {
    SCOPED_TRACE(m.what);
    const std::string refusal = m.words + m.machine.string();
    for (const auto& c : commands) {
      std::vector<std::string> args = {"--root", m.machine.string()};
      args.insert(args.end(), c.begin(), c.end());
      const Result r = run(args);
      EXPECT_EQ(r.status, 1) << words(c) << "\n" << r.output;
      EXPECT_NE(r.output.find(refusal), std::string::npos) << words(c) << "\n" << r.output;
      EXPECT_NE(r.output.find("(fl5180-machine create makes one)\n"), std::string::npos) << words(c) << "\n"
                                                                                         << r.output;
      EXPECT_FALSE(std::filesystem::exists(m.machine / "registry.db")) << words(c);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(machines[0].machine));
  // The commands that make a machine make it.
  const Result made = run({"--root", machines[1].machine.string(), "create"});
  EXPECT_EQ(made.status, 0) << made.output;
  EXPECT_EQ(run({"--root", machines[1].machine.string(), "devices"}).status, 0);
}

// A command that runs in a machine while it is removed (a loop of them, as a script or a
// test that polls its machine) makes nothing there again, so the one removal of the root,
// as rm -rf does it, succeeds and the root stays gone. However long the tries take on a
// loaded machine: only each command is bounded, so that one that hangs fails the case.
TEST(MachineTool, ACommandRunningWhileItsMachineIsRemovedMakesNothingThere) {
  testsupport::TempMachineRoot root;
  const std::filesystem::path machine = root.path() / "removed";
  const std::vector<std::vector<std::string>> commands = {
      {"service", "query", "LoopSvc"}, {"devices"}, {"eventlog"}, {"paper", "feeder", "1"}};
  constexpr int kTries = 4;
  constexpr int kCommandBoundMs = static_cast<int>(testsupport::kLongWaitMs);
  for (const auto& c : commands) {
    SCOPED_TRACE(words(c));
    std::vector<std::string> command = {MACHINE_TOOL, "--root", machine.string()};
    command.insert(command.end(), c.begin(), c.end());
    for (int attempt = 1; attempt <= kTries; ++attempt) {
      ASSERT_EQ(run({"--root", machine.string(), "create"}).status, 0);
      // A service known to the machine, so that its query looks for its status as well.
      ASSERT_EQ(
          run({"--root", machine.string(), "reg", "add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\LoopSvc"}).status,
          0);
      std::atomic<bool> removed{false}, hung{false};
      std::atomic<int> ran{0}, ranAfter{0};
      std::string hangOutput;  // written before hung is set, read after the join
      // Runs until a few commands have started after the removal, or one is killed at its
      // bound (or dies by a signal).
      std::thread loop([&] {
        while (ranAfter < 3) {
          const bool after = removed;
          const Result r = testsupport::runProgram(command, kCommandBoundMs);
          if (r.status == -1) {
            hangOutput = r.output;
            hung = true;
            return;
          }
          ++(after ? ranAfter : ran);
        }
      });
      // Each command that runs is bounded, so this wait is too.
      while (ran < 2 && !hung) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::error_code ec;
      std::filesystem::remove_all(machine, ec);
      removed = true;
      loop.join();
      ASSERT_FALSE(hung) << "a command did not end by itself in try " << attempt << ":\n" << hangOutput;
      EXPECT_FALSE(ec) << "the removal failed in try " << attempt << ": " << ec.message();
      ASSERT_FALSE(std::filesystem::exists(machine)) << "the machine was made again in try " << attempt;
    }
  }
}

}  // namespace
