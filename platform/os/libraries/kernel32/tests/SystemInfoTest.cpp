// The Windows version and the memory status: defaults, the machine's settings, and
// settings that are wrong.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"
#include "platform/os/libraries/kernel32/SystemInfo.h"
#include "platform/os/registry/Key.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace plat::kernel32;
using namespace plat::registry;

// Checks the version and memory queries against values stored under the machine settings key. Each
// test first makes a TempMachineRoot, then stores settings through settingsKey or the setters, and
// the queries after that must reflect them. queryVersion and queryMemory fill in the size field
// that the calls insist on, so that the tests deal with the returned figures alone. The table
// tests pair a stored value with its expected result, which is version 6.1.7601 or the host's own
// memory when the value is unusable.
constexpr ULONGLONG kMiB = 1024ull * 1024;
constexpr ULONGLONG kGiB = 1024 * kMiB;

// Creating must also succeed when the key is already there, since the table tests call this once
// per case under one root. The check is an EXPECT because ASSERT macros only work in functions
// that return void.
Key settingsKey() {
  Key key;
  EXPECT_EQ(Key::create(Hive::LocalMachine, kMachineSettingsKey, KEY_ALL_ACCESS, key), 0u);
  return key;
}

OSVERSIONINFOA queryVersion() {
  OSVERSIONINFOA info{};
  // The call compares this field with the size it knows before it writes anything; left at 0, it
  // would fail with InsufficientBuffer.
  info.dwOSVersionInfoSize = sizeof info;
  EXPECT_TRUE(getVersionExA(&info));
  return info;
}

MEMORYSTATUSEX queryMemory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  EXPECT_TRUE(globalMemoryStatusEx(&status));
  return status;
}

ULONGLONG hostPhysicalMemory() {
  // Both factors are widened before the multiplication, as a 32-bit long could not hold the
  // product for a host with 4 GiB or more.
  return static_cast<ULONGLONG>(::sysconf(_SC_PHYS_PAGES)) * static_cast<ULONGLONG>(::sysconf(_SC_PAGESIZE));
}

TEST(WindowsVersionTest, DefaultIsWindows7ServicePack1) {
  testsupport::TempMachineRoot root;
  OSVERSIONINFOA info;
  // A field the call forgot would keep the pattern: the major version would read 0x5A5A5A5A and
  // szCSDVersion would not be empty.
  std::memset(&info, 0x5A, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(getVersionExA(&info));
  // Five 4-byte fields and a 128-byte text make 20 + 128 = 148.
  EXPECT_EQ(info.dwOSVersionInfoSize, 148u);
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwMinorVersion, 1u);
  EXPECT_EQ(info.dwBuildNumber, 7601u);
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(std::string(info.szCSDVersion), "");
}

TEST(WindowsVersionTest, TheSettingIsHonouredAndAWrongOneGivesTheDefault) {
  testsupport::TempMachineRoot root;
  struct Case {
    const char* what;
    std::optional<std::u16string> text;  // nothing: a REG_DWORD value instead of text
    DWORD major, minor, build;
  };
  // A usable text is two or three decimal numbers, each fitting 32 bits; without a build the build
  // is 0. Any other form is dropped as a whole, not merged with the default: "6.2.9200.1" gives
  // minor 1, not 2. The limit lies between 4294967295, which is taken, and 4294967296, which is
  // not.
  const Case cases[] = {
      {"major and minor", u"5.1", 5, 1, 0},
      {"with a build", u"10.0.19045", 10, 0, 19045},
      {"an old release", u"4.0", 4, 0, 0},
      {"the largest numbers", u"4294967295.0.1", 4294967295u, 0, 1},
      {"no minor", u"6", 6, 1, 7601},
      {"four parts", u"6.2.9200.1", 6, 1, 7601},
      {"not a number", u"six.one", 6, 1, 7601},
      {"a sign", u"-1.0", 6, 1, 7601},
      {"too large", u"4294967296.0", 6, 1, 7601},
      {"empty part", u"6..1", 6, 1, 7601},
      {"blank", u" 6.1", 6, 1, 7601},
      {"empty", u"", 6, 1, 7601},
      {"of another type", std::nullopt, 6, 1, 7601},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one root, so each pass overwrites the value left by the one before,
    // including its type in the last case.
    Key key = settingsKey();
    if (c.text)
      ASSERT_EQ(key.setString(kWindowsVersionValue, *c.text), 0u);
    else
      ASSERT_EQ(key.setDword(kWindowsVersionValue, 5), 0u);
    const OSVERSIONINFOA info = queryVersion();
    EXPECT_EQ(info.dwMajorVersion, c.major);
    EXPECT_EQ(info.dwMinorVersion, c.minor);
    EXPECT_EQ(info.dwBuildNumber, c.build);
  }
}

TEST(WindowsVersionTest, SettingAndRemovingTheVersion) {
  testsupport::TempMachineRoot root;
  ASSERT_EQ(setWindowsVersion(WindowsVersion{5, 0, 2195}), 0u);
  EXPECT_EQ(windowsVersion(), (WindowsVersion{5, 0, 2195}));
  std::u16string stored;
  // Reads the raw value, because windowsVersion would accept other spellings too; the stored form
  // is the three numbers joined by dots.
  ASSERT_EQ(settingsKey().getString(kWindowsVersionValue, stored), 0u);
  EXPECT_EQ(stored, u"5.0.2195");
  EXPECT_EQ(queryVersion().dwMajorVersion, 5u);
  ASSERT_EQ(setWindowsVersion(std::nullopt), 0u);
  EXPECT_EQ(windowsVersion(), WindowsVersion{});
  EXPECT_EQ(setWindowsVersion(std::nullopt), 0u) << "removing a missing setting succeeds";
}

TEST(WindowsVersionTest, ARecordOfAnotherSizeIsRefused) {
  testsupport::TempMachineRoot root;
  // The accepted size is exactly 148: one byte less is refused, and so are larger records.
  for (DWORD size : {0u, 147u, 156u, 276u}) {
    SCOPED_TRACE(size);
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = size;
    // Clears the code left by the previous pass, which would otherwise satisfy the check below.
    plat::setLastError(0);
    EXPECT_FALSE(getVersionExA(&info));
    EXPECT_EQ(plat::lastError(), win_error::InsufficientBuffer);
    EXPECT_EQ(info.dwMajorVersion, 0u);
  }
  plat::setLastError(0);
  EXPECT_FALSE(getVersionExA(nullptr));
  EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);
}

TEST(MemoryStatusTest, DefaultIsTheHostsMemory) {
  testsupport::TempMachineRoot root;
  const MEMORYSTATUSEX s = queryMemory();
  // Two 4-byte fields and seven 8-byte ones make 8 + 56 = 64.
  EXPECT_EQ(s.dwLength, 64u);
  EXPECT_EQ(s.ullTotalPhys, hostPhysicalMemory());
  // Free memory changes from moment to moment, so these checks use bounds and relations instead of
  // exact figures.
  EXPECT_GT(s.ullAvailPhys, 0u);
  EXPECT_LE(s.ullAvailPhys, s.ullTotalPhys);
  EXPECT_LE(s.dwMemoryLoad, 100u);
  EXPECT_GE(s.ullTotalPageFile, s.ullTotalPhys);
  EXPECT_GE(s.ullAvailPageFile, s.ullAvailPhys);
  // The user address space for the pointer width: 2 GiB or 128 TiB, each less 128 KiB (0x20000).
  EXPECT_EQ(s.ullTotalVirtual, sizeof(void*) == 4 ? 0x7FFE0000ull : 0x7FFFFFFE0000ull);
  EXPECT_GT(s.ullAvailVirtual, 0u);
  EXPECT_LT(s.ullAvailVirtual, s.ullTotalVirtual) << "this program's own mappings are in use";
  EXPECT_EQ(s.ullAvailExtendedVirtual, 0u);
}

TEST(MemoryStatusTest, TheSettingIsHonouredAndAWrongOneGivesTheHostsFigure) {
  testsupport::TempMachineRoot root;
  const ULONGLONG host = hostPhysicalMemory();
  struct Value {
    DWORD type;  // REG_NONE: no value
    std::vector<BYTE> bytes;
  };
  // Lays the number out low byte first, as a REG_QWORD is stored: 64 MiB is 0x04000000 and becomes
  // 0, 0, 0, 4, 0, 0, 0, 0.
  const auto qword = [](ULONGLONG v) {
    Value value{REG_QWORD, {}};
    for (int i = 0; i < 8; ++i) value.bytes.push_back(static_cast<BYTE>(v >> (8 * i)));
    return value;
  };
  const auto dword = [](DWORD v) {
    return Value{
        REG_DWORD,
        {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)}};
  };
  const Value none{REG_NONE, {}};
  struct Case {
    const char* what;
    Value total, available;
    std::optional<ULONGLONG> expectedTotal;      // nothing: the host's
    std::optional<ULONGLONG> expectedAvailable;  // nothing: at most the total
    std::optional<DWORD> expectedLoad;
  };
  // The load is the used share in whole percent, rounded down: (64 - 16) / 64 gives 75, and (6 -
  // 5) / 6 gives 16. An available figure above the total is cut to the total, hence 8 MiB and load
  // 0. A zero total counts as not set, while the available figure beside it still applies. The
  // short QWORD holds the first four bytes of 64 MiB, so reading it as a 32-bit number would show
  // up as that total.
  const Case cases[] = {
      {"a small machine", qword(64 * kMiB), qword(16 * kMiB), 64 * kMiB, 16 * kMiB, 75},
      {"a total only", qword(64 * kMiB), none, 64 * kMiB, std::nullopt, std::nullopt},
      {"a total as REG_DWORD", dword(32 * kMiB), dword(32 * kMiB), 32 * kMiB, 32 * kMiB, 0},
      {"a large machine", qword(6 * kGiB), qword(5 * kGiB), 6 * kGiB, 5 * kGiB, 16},
      {"an available figure only", none, qword(1 * kMiB), std::nullopt, 1 * kMiB, std::nullopt},
      {"more available than in all", qword(8 * kMiB), qword(64 * kMiB), 8 * kMiB, 8 * kMiB, 0},
      {"a zero total", qword(0), qword(1 * kMiB), std::nullopt, 1 * kMiB, std::nullopt},
      {"text", Value{REG_SZ, {'6', 0, '4', 0, 'M', 0, 0, 0}}, none, std::nullopt, std::nullopt, std::nullopt},
      {"a short QWORD", Value{REG_QWORD, {0, 0, 0, 4}}, none, std::nullopt, std::nullopt, std::nullopt},
      {"binary", Value{REG_BINARY, qword(64 * kMiB).bytes}, none, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Key key = settingsKey();
    for (const auto& [name, value] :
         {std::pair{kTotalMemoryValue, c.total}, std::pair{kAvailableMemoryValue, c.available}}) {
      // Removes what the previous case stored, or a case with no value would inherit it. The
      // result is ignored because the value may not exist, as in the first pass.
      key.deleteValue(name);
      if (value.type != REG_NONE) {
        ASSERT_EQ(key.setValue(name, value.type, value.bytes.data(), static_cast<DWORD>(value.bytes.size())), 0u);
      }
    }
    const MEMORYSTATUSEX s = queryMemory();
    EXPECT_EQ(s.ullTotalPhys, c.expectedTotal.value_or(host));
    if (c.expectedAvailable) {
      EXPECT_EQ(s.ullAvailPhys, *c.expectedAvailable);
    }
    EXPECT_LE(s.ullAvailPhys, s.ullTotalPhys);
    if (c.expectedLoad) {
      EXPECT_EQ(s.dwMemoryLoad, *c.expectedLoad);
    }
    EXPECT_GE(s.ullTotalPageFile, s.ullTotalPhys);
    EXPECT_GE(s.ullAvailPageFile, s.ullAvailPhys);
  }
}

TEST(MemoryStatusTest, TheOlderRecordSaturatesWhatItCannotHold) {
  testsupport::TempMachineRoot root;
  struct Case {
    ULONGLONG total, available;
  };
  for (const Case c : {Case{64 * kMiB, 16 * kMiB}, Case{6 * kGiB, 5 * kGiB}}) {
    SCOPED_TRACE(c.total);
    ASSERT_EQ(setMemorySetting({c.total, c.available}), 0u);
    MEMORYSTATUS s{};
    globalMemoryStatus(&s);
    // Where SIZE_T has 32 bits, 6 GiB becomes 4294967295 and 64 MiB passes unchanged; where it has
    // 64 bits, both pass unchanged.
    const auto fit = [](ULONGLONG v) {
      return v > std::numeric_limits<SIZE_T>::max() ? std::numeric_limits<SIZE_T>::max() : static_cast<SIZE_T>(v);
    };
    // The record starts zeroed and the caller sets no length, so this value comes from the call.
    EXPECT_EQ(s.dwLength, sizeof(MEMORYSTATUS));
    EXPECT_EQ(s.dwTotalPhys, fit(c.total));
    EXPECT_EQ(s.dwAvailPhys, fit(c.available));
    // The load must come from the full figures. With 32-bit fields both 6 GiB and 5 GiB saturate
    // to the same number, which would give 0 instead of 16.
    EXPECT_EQ(s.dwMemoryLoad, queryMemory().dwMemoryLoad);
    EXPECT_EQ(s.dwTotalVirtual, fit(queryMemory().ullTotalVirtual));
  }
}

TEST(MemoryStatusTest, ARecordOfAnotherLengthIsRefused) {
  testsupport::TempMachineRoot root;
  // Only 64 is accepted; 63 and 65 test the lengths directly on either side.
  for (DWORD length : {0u, 32u, 56u, 63u, 65u}) {
    SCOPED_TRACE(length);
    MEMORYSTATUSEX s{};
    s.dwLength = length;
    plat::setLastError(0);
    EXPECT_FALSE(globalMemoryStatusEx(&s));
    // Unlike getVersionExA, which answers a wrong size with InsufficientBuffer, this call reports
    // InvalidParameter.
    EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);
    EXPECT_EQ(s.ullTotalPhys, 0u);
  }
  EXPECT_FALSE(globalMemoryStatusEx(nullptr));
}

TEST(MemoryStatusTest, StoringTheSettingRefusesWrongFigures) {
  testsupport::TempMachineRoot root;
  // A valid pair is stored first, so that the loop can show that a refused call leaves both
  // figures as they were.
  ASSERT_EQ(setMemorySetting({128 * kMiB, 64 * kMiB}), 0u);
  struct Case {
    const char* what;
    MemorySetting setting;
  };
  const Case cases[] = {
      {"zero total", {0, std::nullopt}},
      {"zero available", {128 * kMiB, 0}},
      {"more available than in all", {16 * kMiB, 32 * kMiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(setMemorySetting(c.setting), win_error::InvalidParameter);
    const MemorySetting kept = memorySetting();
    EXPECT_EQ(kept.total, 128 * kMiB);
    EXPECT_EQ(kept.available, 64 * kMiB);
  }
  ASSERT_EQ(setMemorySetting({}), 0u);  // back to the host's figures
  EXPECT_FALSE(memorySetting().total);
  EXPECT_FALSE(memorySetting().available);
  EXPECT_EQ(queryMemory().ullTotalPhys, hostPhysicalMemory());
}

}  // namespace
