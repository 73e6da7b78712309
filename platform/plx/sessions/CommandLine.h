// Windows command lines taken apart without a shell: the program a command line names
// and the arguments after it, by the rules Windows programs read their own with.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::plx {

struct ParsedCommandLine {
  std::u16string program;                 // as named, a Windows path
  std::vector<std::u16string> arguments;  // after the program
};

// Finds the program at the start of a command line as Windows does: a quoted first
// token is the program; otherwise the shortest run of blank-separated words that names
// a file (tried as written, then with ".exe" when it has no extension) is. exists
// answers whether a Windows path names a file. Nothing when no candidate exists.
std::optional<ParsedCommandLine> parseCommandLine(std::u16string_view commandLine,
                                                  const std::function<bool(std::u16string_view)>& exists);

}  // namespace plat::plx
