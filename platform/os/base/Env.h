// The process's environment as wide text, with names matched without regard to case
// (as Windows does), and "%NAME%" expansion.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// The value, or nothing (lastError 203, not found). A name containing '=' or empty is never found.
std::optional<std::u16string> getEnv(std::u16string_view name);
// Sets or replaces (the existing name's spelling is replaced too). False and lastError 87
// for an empty name, a name with '=', or a zero character in name or value.
bool setEnv(std::u16string_view name, std::u16string_view value);
// Removes the variable; removing one that is not set succeeds.
bool unsetEnv(std::u16string_view name);
// Replaces each "%NAME%" with the variable's value; unknown names and a lone '%' stay as written.
std::u16string expandEnv(std::u16string_view text);
// The same expansion with the values from lookup (nothing for an unknown name), for an
// environment other than this process's.
using EnvLookup = std::function<std::optional<std::u16string>(std::u16string_view name)>;
std::u16string expandEnv(std::u16string_view text, const EnvLookup& lookup);

}  // namespace plat
