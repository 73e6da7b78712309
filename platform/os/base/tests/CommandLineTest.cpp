// Windows command lines taken apart: the program's own rule, and the quoting rules of
// the arguments after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/base/CommandLine.h"
#include "platform/os/base/Text.h"

namespace {

// The program name follows its own rule: quotes group, but a backslash never escapes, so a quote
// after one still opens or closes a quoted part. The arguments after it use the backslash rules.
TEST(CommandLine, WholeLinesSplitAsWindowsProgramsSplitThem) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> args;
  };
  // In the arguments, backslashes matter only in front of a quote, where each pair becomes one and
  // an odd one left over makes the quote literal. Three backslashes and a quote therefore give one
  // backslash and a quote, while two in front of a plain letter stay two.
  const Case cases[] = {
      {u"", {}},
      {u"   ", {}},
      {u"C:\\a\\prog.exe", {u"C:\\a\\prog.exe"}},
      {u"\"C:\\Program Files\\a b.exe\" -Service", {u"C:\\Program Files\\a b.exe", u"-Service"}},
      {u"  prog   one\ttwo  ", {u"prog", u"one", u"two"}},
      {u"prog \"two words\" x\"y z\"w", {u"prog", u"two words", u"xy zw"}},
      {u"prog a\\\\b a\\\\\\\"b", {u"prog", u"a\\\\b", u"a\\\"b"}},
      {u"prog \"a\\\\\" b", {u"prog", u"a\\", u"b"}},
      {u"prog \"a\"\"b\"", {u"prog", u"a\"b"}},
      {u"prog \"\"", {u"prog", u""}},
      {u"C:\\dir\\\"x\" y", {u"C:\\dir\\x", u"y"}},  // the program name escapes nothing
      {u"prog \\\\?\\usb#vid_3e8b&pid_5a17#x 1", {u"prog", u"\\\\?\\usb#vid_3e8b&pid_5a17#x", u"1"}},
  };
  for (const auto& c : cases) {
    // Names the line being split when a check fails, as the cases share one loop.
    SCOPED_TRACE(plat::toUtf8(c.line));
    EXPECT_EQ(plat::splitCommandLine(c.line), c.args);
  }
}

TEST(CommandLine, LinesOfRegisteredServersSplitTheSameWay) {
  struct Case {
    std::u16string_view line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"", {}},
      {u"prog", {u"prog"}},
      {u"  prog   a\tb ", {u"prog", u"a", u"b"}},
      {u"\"C:\\Program Files\\x.exe\" /a", {u"C:\\Program Files\\x.exe", u"/a"}},
      {u"p \"a b\"c d", {u"p", u"a bc", u"d"}},
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
      {u"p a\\b", {u"p", u"a\\b"}},
      {u"p \"\"", {u"p", u""}},
      {u"p \"say \"\"hi\"\"\"", {u"p", u"say \"hi\""}},
  };
  // An even run of backslashes leaves the quote active: with two before it, the argument keeps one
  // and the quoted part opens, so the blank inside does not split.
  for (const Case& c : cases) EXPECT_EQ(plat::splitCommandLine(c.line), c.args) << plat::toUtf8(c.line);
}

// Here the text has no program name, so the backslash rules hold from the first word on. A quote
// left open runs to the end of the text.
TEST(CommandLine, SplitsArgumentsByTheQuotingRules) {
  const struct {
    std::u16string text;
    std::vector<std::u16string> expected;
  } cases[] = {
      {u"", {}},
      {u"  a\tb  ", {u"a", u"b"}},
      {u"\"a b\" c", {u"a b", u"c"}},
      {u"a\"b c\"d", {u"ab cd"}},
      {u"\"\"", {u""}},
      {u"\"a\"\"b\"", {u"a\"b"}},
      {u"a\\\\b", {u"a\\\\b"}},
      {u"a\\\"b", {u"a\"b"}},
      {u"a\\\\\"b c\"", {u"a\\b c"}},
      {u"a\\\\\\\"b", {u"a\\\"b"}},
      {u"\\\\?\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&2#{6bdd1fc6-810f-11d0-bec7-08002be2092f} 1",
       {u"\\\\?\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&2#{6bdd1fc6-810f-11d0-bec7-08002be2092f}", u"1"}},
      {u"\"unterminated arg", {u"unterminated arg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::splitArguments(c.text), c.expected);
}

// Quotes are added only where needed: for blanks, tabs, quotes, or an empty argument, which would
// otherwise vanish from the line.
TEST(CommandLine, AQuotedArgumentSplitsBackWhole) {
  const struct {
    std::u16string argument;
    std::u16string quoted;
  } cases[] = {
      {u"\\\\?\\usb#vid_3e8b&pid_5a17#S1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
       u"\\\\?\\usb#vid_3e8b&pid_5a17#S1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}"},
      {u"", u"\"\""},
      {u"a b", u"\"a b\""},
      {u"a\tb", u"\"a\tb\""},
      {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
      {u"C:\\My Folder\\", u"\"C:\\My Folder\\\\\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"\\\\?\\usb#vid_3e8b&pid_5a17#A B#{x}", u"\"\\\\?\\usb#vid_3e8b&pid_5a17#A B#{x}\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat::quoteArgument(c.argument), c.quoted);
    // The extra word shows that the closing quote really closes. For a quoted folder ending in a
    // backslash, that backslash must be doubled, or it would escape the quote and "next" would
    // join the first argument.
    EXPECT_EQ(plat::splitArguments(plat::quoteArgument(c.argument) + u" next"),
              (std::vector<std::u16string>{c.argument, u"next"}));
  }
}

}  // namespace
