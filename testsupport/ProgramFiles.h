// Files of the build that tests run or read (programs, modules, corpus folders), named by
// their path relative to the folder of the running test program. The build gives each
// test these names as macros, so that no compile command holds the folder of the clone.
#pragma once

// The full path of `relative` taken from the running program's folder; the text lives as
// long as the process.
const char* fl5180ProgramFile(const char* relative);
