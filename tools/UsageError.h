// The machine program's refusal of a command line it cannot take: the message says why.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace machine_tool {

class UsageError {
 public:
  explicit UsageError(std::string m) : message(std::move(m)) {}
  std::string message;
};

// A numeric argument of 32 bits in the given base (0: decimal, 0x-hexadecimal or 0-octal);
// anything else is refused as a usage error.
inline std::uint32_t numberArgument(const std::string& text, int base) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, base);
  if (text.empty() || *end != '\0' || v > 0xFFFFFFFFul) throw UsageError("not a number: " + text);
  return static_cast<std::uint32_t>(v);
}

}  // namespace machine_tool
