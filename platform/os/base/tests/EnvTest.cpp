/*
 * Checks process environment variables named and valued in UTF-16: setting, reading, removing and
 * expanding %NAME% references. Each test first creates a temporary machine root, then works on
 * variables whose names carry a common prefix. The variables are state shared by the whole
 * process, so the single-threaded tests remove what they set, and the threaded one gives each
 * thread a name of its own. Failures are read in two steps, first the returned value and then the
 * last error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/base/Env.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Types.h"
#include "testsupport/MachineRoot.h"

namespace {

// Names unique to this test program, so parallel test processes do not meet.
std::u16string name(const char16_t* base) { return std::u16string(u"FL5180_ENVTEST_") + base; }

TEST(Env, SetGetUnset) {
  testsupport::TempMachineRoot root;
  const auto n = name(u"A");
  EXPECT_TRUE(plat::setEnv(n, u"v\u00e9rt"));
  EXPECT_EQ(plat::getEnv(n), u"v\u00e9rt");
  EXPECT_TRUE(plat::setEnv(n, u""));
  EXPECT_EQ(plat::getEnv(n), u"") << "an empty value is still set";
  EXPECT_TRUE(plat::unsetEnv(n));
  // Cleared first, so that the code checked below can only come from this getEnv and not from an
  // earlier call.
  plat::setLastError(0);
  EXPECT_FALSE(plat::getEnv(n).has_value());
  EXPECT_EQ(plat::lastError(), win_error::EnvvarNotFound);
  EXPECT_TRUE(plat::unsetEnv(n)) << "removing what is not there succeeds";
}

TEST(Env, NamesMatchWithoutRegardToCase) {
  testsupport::TempMachineRoot root;
  EXPECT_TRUE(plat::setEnv(name(u"Mixed"), u"1"));
  EXPECT_EQ(plat::getEnv(name(u"MIXED")), u"1");
  // Setting under another spelling replaces the variable rather than adding a second.
  EXPECT_TRUE(plat::setEnv(name(u"mixed"), u"2"));
  EXPECT_EQ(plat::getEnv(name(u"Mixed")), u"2");
  // std::getenv compares names exactly, so this shows that the first spelling does not linger in
  // the process's environment after the set under the second.
  EXPECT_EQ(std::getenv("FL5180_ENVTEST_Mixed"), nullptr);
  EXPECT_TRUE(plat::unsetEnv(name(u"MIXED")));
  EXPECT_FALSE(plat::getEnv(name(u"mixed")).has_value());
}

TEST(Env, InvalidNamesAreRejected) {
  testsupport::TempMachineRoot root;
  // The explicit length 3 keeps the embedded zero; built from the pointer alone the string would
  // end at "A", a valid name.
  for (const std::u16string& bad : {std::u16string(), std::u16string(u"A=B"), std::u16string(u"A\0B", 3)}) {
    plat::setLastError(0);
    EXPECT_FALSE(plat::setEnv(bad, u"x"));
    EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);
    EXPECT_FALSE(plat::getEnv(bad).has_value());
    EXPECT_FALSE(plat::unsetEnv(bad));
  }
  EXPECT_FALSE(plat::setEnv(name(u"Z"), std::u16string(u"a\0b", 3)));
}

TEST(Env, Expansion) {
  testsupport::TempMachineRoot root;
  ASSERT_TRUE(plat::setEnv(u"FL5180_ENVTEST_DIR", u"C:\\Data"));
  ASSERT_TRUE(plat::setEnv(u"FL5180_ENVTEST_N", u"7"));
  const struct {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"%FL5180_ENVTEST_DIR%\\x.ini", u"C:\\Data\\x.ini"},
      {u"%fl5180_envtest_dir%", u"C:\\Data"},
      {u"a%FL5180_ENVTEST_N%b%FL5180_ENVTEST_N%", u"a7b7"},
      {u"%FL5180_ENVTEST_NONE%", u"%FL5180_ENVTEST_NONE%"},
      {u"%FL5180_ENVTEST_NONE%FL5180_ENVTEST_N%", u"%FL5180_ENVTEST_NONE7"},
      {u"100%", u"100%"},
      {u"%%", u"%%"},
      {u"50% of %FL5180_ENVTEST_N%", u"50% of 7"},  // "% of " is an unknown name
      {u"PLXHAL%SHORT_NAME_FL5180_UNSET%InProc", u"PLXHAL%SHORT_NAME_FL5180_UNSET%InProc"},
      {u"", u""},
  };
  // An unknown name keeps its text, and its closing '%' can still open the next reference: in
  // "%..NONE%..N%" the second '%' starts the known name, which gives "%..NONE7".
  for (const auto& c : cases) EXPECT_EQ(plat::expandEnv(c.in), c.out);
  plat::unsetEnv(u"FL5180_ENVTEST_DIR");
  plat::unsetEnv(u"FL5180_ENVTEST_N");
}

TEST(Env, ConcurrentUseIsSafe) {
  testsupport::TempMachineRoot root;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // For t = 2 the name ends in "T2". No other thread touches it, so the expansion must see the
      // value just set however the threads interleave.
      const std::u16string n = u"FL5180_ENVTEST_T" + std::u16string(1, static_cast<char16_t>(u'0' + t));
      for (int i = 0; i < 300; ++i) {
        plat::setEnv(n, u"value");
        EXPECT_EQ(plat::expandEnv(u"%" + n + u"%"), u"value");
        plat::unsetEnv(n);
        plat::getEnv(u"PATH");
      }
    });
  }
  // Joined before the vector goes, because destroying a joinable std::thread ends the process.
  for (auto& th : threads) th.join();
}

}  // namespace
