/*
 * Builds "Suite.Test" plus the suffix from GoogleTest's current test, so it must be called while
 * one runs.
 */
#include "testsupport/RecordingSink.h"

#include <gtest/gtest.h>

#include "platform/os/base/Text.h"

namespace testsupport {

std::u16string uniqueFeature(const char* suffix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name() + suffix;
  return plat::toUtf16(name);
}

}  // namespace testsupport
