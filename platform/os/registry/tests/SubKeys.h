// The registry tests' listing of a key's subkeys.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/registry/Key.h"

namespace registry_tests {

// The names enumKey gives, in order; the enumeration must end with NoMoreItems.
inline std::vector<std::u16string> subKeys(const plat::registry::Key& key) {
  std::vector<std::u16string> names;
  std::u16string name;
  DWORD i = 0, err;
  while ((err = key.enumKey(i++, name)) == 0) names.push_back(name);
  EXPECT_EQ(err, win_error::NoMoreItems);
  return names;
}

}  // namespace registry_tests
