// Splitting a Windows command line into its arguments, as Windows programs'
// start-up code does, so a service's image path becomes an argument list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plat::services {

// The first argument (the program) ends at the first blank outside quotes and
// takes quotes literally apart from toggling. The others follow the C runtime's
// rules: 2n backslashes before a quote give n backslashes and the quote
// toggles quoting; 2n+1 give n backslashes and a literal quote; "" inside
// quotes is a literal quote; other backslashes are literal.
std::vector<std::u16string> splitCommandLine(std::u16string_view commandLine);

}  // namespace plat::services
