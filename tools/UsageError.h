// The machine program's refusal of a command line it cannot take: the message says why.
#pragma once

#include <string>

namespace machine_tool {

class UsageError {
 public:
  explicit UsageError(std::string m) : message(std::move(m)) {}
  std::string message;
};

}  // namespace machine_tool
