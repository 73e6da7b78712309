// Windows command lines taken apart without a shell, by the rules Windows programs'
// start-up code reads its own with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plat {

// The arguments of a text: blanks and tabs separate; double quotes group (a doubled
// quote inside quotes is one quote); 2n backslashes before a quote give n backslashes
// and the quote acts, 2n+1 give n and a literal quote; other backslashes are literal.
std::vector<std::u16string> splitArguments(std::u16string_view text);

// A whole command line: the program first, which ends at the first blank outside
// quotes and escapes nothing (quotes only toggle), then the arguments after it as
// splitArguments takes them.
std::vector<std::u16string> splitCommandLine(std::u16string_view commandLine);

// One argument written so that splitArguments gives it back whole: unchanged when it
// has no blank, tab or quote and is not empty, else in quotes with its quotes and the
// backslashes before them (and before the closing quote) escaped.
std::u16string quoteArgument(std::u16string_view argument);

}  // namespace plat
