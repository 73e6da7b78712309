// Windows command lines taken apart: argument quoting rules, and finding the program
// in an unquoted path with blanks.
#include <gtest/gtest.h>

#include <set>

#include "platform/plx/sessions/CommandLine.h"

namespace {

using plat::plx::parseCommandLine;

// Checks how a command line is split, with a fixed set of paths standing in for the file system.
// The parser learns what exists only through the callback, so the cases need no real files. They
// cover an unquoted path with blanks, a quoted one, a name without its extension and leading
// blanks, then lines that must give no program.
TEST(CommandLine, FindsTheProgramAsWindowsDoes) {
  const std::set<std::u16string> files = {
      u"C:\\Program Files (x86)\\Common Files\\Merrowind\\PLXFWUpd.exe",
      u"C:\\Tools\\calib.exe",
  };
  // The match is exact, so "C:\Tools\calib" is found only once the parser tries it with ".exe"
  // added.
  auto exists = [&](std::u16string_view p) { return files.count(std::u16string(p)) != 0; };
  const std::u16string updater = u"C:\\Program Files (x86)\\Common Files\\Merrowind\\PLXFWUpd.exe";
  const struct {
    std::u16string line;
    std::u16string program;
    std::vector<std::u16string> arguments;
  } cases[] = {
      {updater + u" \\\\?\\usb#vid_3e8b 1", updater, {u"\\\\?\\usb#vid_3e8b", u"1"}},
      {u"\"" + updater + u"\" x", updater, {u"x"}},
      {u"C:\\Tools\\calib a", u"C:\\Tools\\calib.exe", {u"a"}},
      {u"  C:\\Tools\\calib.exe", u"C:\\Tools\\calib.exe", {}},
  };
  for (const auto& c : cases) {
    const auto parsed = parseCommandLine(c.line, exists);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->program, c.program);
    EXPECT_EQ(parsed->arguments, c.arguments);
  }
  // The last line names a quoted folder that is not in the set, so the quotes alone do not make it
  // a program.
  for (const std::u16string line : {u"", u"   ", u"C:\\Missing.exe a", u"\"C:\\Program Files\" x"})
    EXPECT_FALSE(parseCommandLine(line, exists));
}

}  // namespace
