/*
 * Splits Windows command lines into UTF-16 arguments and quotes a single argument so that
 * splitting restores it. Both splitters rely on appendArguments, a forward scan with one quote
 * flag; splitCommandLine first reads the program by simpler rules, then passes on the index where
 * it stopped. Nothing is kept between calls.
 */
#include "platform/os/base/CommandLine.h"

namespace plat {

namespace {

bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Appends the arguments of text from i on.
void appendArguments(std::u16string_view text, std::size_t i, std::vector<std::u16string>& args) {
  const std::size_t n = text.size();
  for (;;) {
    while (i < n && isBlank(text[i])) ++i;
    if (i >= n) break;
    std::u16string arg;
    bool quoted = false;
    // The argument has already begun, so "" yields an empty one, and an unclosed quote runs to the
    // end of the text.
    while (i < n && (quoted || !isBlank(text[i]))) {
      if (text[i] == u'\\') {
        // The run is counted first because its meaning depends on what follows: \\\" gives one
        // backslash and a literal quote.
        std::size_t slashes = 0;
        while (i < n && text[i] == u'\\') ++slashes, ++i;
        if (i < n && text[i] == u'"') {
          arg.append(slashes / 2, u'\\');
          // An odd count escapes the quote; an even one leaves it to toggle.
          if (slashes % 2 == 1) {
            arg += u'"';
            ++i;
          }
        } else {
          arg.append(slashes, u'\\');
        }
      } else if (text[i] == u'"') {
        // The doubled quote leaves quoting on: "a""b" gives a"b.
        if (quoted && i + 1 < n && text[i + 1] == u'"') {
          arg += u'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += text[i++];
      }
    }
    args.push_back(std::move(arg));
  }
}

}  // namespace

std::vector<std::u16string> splitArguments(std::u16string_view text) {
  std::vector<std::u16string> args;
  appendArguments(text, 0, args);
  return args;
}

std::vector<std::u16string> splitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n && isBlank(line[i])) ++i;
  if (i == n) return args;
  std::u16string program;
  bool quoted = false;
  for (; i < n && (quoted || !isBlank(line[i])); ++i) {
    if (line[i] == u'"')
      quoted = !quoted;
    else
      program += line[i];
  }
  args.push_back(std::move(program));
  appendArguments(line, i, args);
  return args;
}

std::u16string quoteArgument(std::u16string_view argument) {
  if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string_view::npos)
    return std::u16string(argument);
  std::u16string quoted(1, u'"');
  std::size_t slashes = 0;
  for (const char16_t c : argument) {
    if (c == u'\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; others stay as they are.
    quoted.append(c == u'"' ? 2 * slashes + 1 : slashes, u'\\');
    quoted += c;
    slashes = 0;
  }
  quoted.append(2 * slashes, u'\\');
  quoted += u'"';
  return quoted;
}

}  // namespace plat
