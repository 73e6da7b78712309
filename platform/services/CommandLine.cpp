// Windows command-line splitting.
#include "platform/services/CommandLine.h"

namespace plat::services {

namespace {

bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<std::u16string> splitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n && isBlank(line[i])) ++i;
  // A blank line gives an empty list, without even a program name.
  if (i == n) return args;

  // The program name: quotes toggle, nothing is escaped.
  std::u16string program;
  bool quoted = false;
  for (; i < n; ++i) {
    const char16_t c = line[i];
    if (c == u'"') {
      quoted = !quoted;
    } else if (isBlank(c) && !quoted) {
      break;
    } else {
      program += c;
    }
  }
  args.push_back(std::move(program));

  for (;;) {
    while (i < n && isBlank(line[i])) ++i;
    if (i >= n) break;
    std::u16string arg;
    quoted = false;
    while (i < n) {
      const char16_t c = line[i];
      if (c == u'\\') {
        std::size_t slashes = 0;
        while (i < n && line[i] == u'\\') ++slashes, ++i;
        if (i < n && line[i] == u'"') {
          // Three backslashes and a quote give 3 / 2 = 1 backslash, and the odd one left over
          // makes the quote literal.
          arg.append(slashes / 2, u'\\');
          if (slashes % 2 == 1) {
            arg += u'"';
            ++i;
          }
          // An even count leaves the quote to the next turn, where it toggles.
        } else {
          arg.append(slashes, u'\\');
        }
      } else if (c == u'"') {
        // Quoting stays on after the doubled quote, so "a""b" is the single argument a"b.
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          arg += u'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else if (isBlank(c) && !quoted) {
        break;
      } else {
        arg += c;
        ++i;
      }
    }
    // Reached only when a non-blank character began the argument, so an empty arg is kept: a bare
    // "" counts as an argument.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace plat::services
