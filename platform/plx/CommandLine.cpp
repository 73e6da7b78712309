/*
 * Splits a command line into a program path and its arguments, with a caller-supplied existence
 * test deciding which prefix names the program. A quoted first token gives one candidate path; an
 * unquoted line is cut at successive blanks, shortest prefix first, so paths containing spaces can
 * still resolve. Whatever follows the accepted prefix goes through the quote and backslash rules
 * of splitArguments.
 */
#include "platform/plx/CommandLine.h"

namespace plat::plx {

namespace {
bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

bool hasExtension(std::u16string_view path) {
  const auto slash = path.find_last_of(u"\\/");
  const auto dot = path.find_last_of(u'.');
  // A dot counts only after the last separator, so C:\v1.2\tool has no extension.
  return dot != std::u16string_view::npos && (slash == std::u16string_view::npos || dot > slash);
}
}  // namespace

std::vector<std::u16string> splitArguments(std::u16string_view text) {
  std::vector<std::u16string> args;
  std::size_t i = 0;
  const std::size_t n = text.size();
  for (;;) {
    while (i < n && isBlank(text[i])) ++i;
    if (i >= n) break;
    std::u16string arg;
    bool quoted = false;
    while (i < n && (quoted || !isBlank(text[i]))) {
      if (text[i] == u'\\') {
        std::size_t slashes = 0;
        while (i < n && text[i] == u'\\') ++slashes, ++i;
        if (i < n && text[i] == u'"') {
          // Backslashes are halved only before a quote: three and a quote give one backslash and a
          // literal quote, while two give one backslash and leave the quote to toggle quoting on
          // the next pass.
          arg.append(slashes / 2, u'\\');
          if (slashes % 2 == 1) {
            arg += u'"';
            ++i;
          }
        } else {
          arg.append(slashes, u'\\');
        }
      } else if (text[i] == u'"') {
        // Inside quotes, a doubled quote yields one literal quote and quoting stays on.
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
    // Pushed even when empty, so a bare "" still counts as an argument.
    args.push_back(std::move(arg));
  }
  return args;
}

std::optional<ParsedCommandLine> parseCommandLine(std::u16string_view commandLine,
                                                  const std::function<bool(std::u16string_view)>& exists) {
  std::size_t start = 0;
  while (start < commandLine.size() && isBlank(commandLine[start])) ++start;
  const std::u16string_view line = commandLine.substr(start);
  if (line.empty()) return std::nullopt;

  auto accept = [&](std::u16string candidate, std::u16string_view rest) -> std::optional<ParsedCommandLine> {
    if (!candidate.empty() && exists(candidate)) return ParsedCommandLine{std::move(candidate), splitArguments(rest)};
    if (!candidate.empty() && !hasExtension(candidate)) {
      candidate += u".exe";
      if (exists(candidate)) return ParsedCommandLine{std::move(candidate), splitArguments(rest)};
    }
    return std::nullopt;
  };

  if (line.front() == u'"') {
    const auto close = line.find(u'"', 1);
    if (close == std::u16string_view::npos) return accept(std::u16string(line.substr(1)), {});
    return accept(std::u16string(line.substr(1, close - 1)), line.substr(close + 1));
  }
  // For C:\My App\run x, this tries C:\My, C:\My.exe, C:\My App\run and so on, stopping at the
  // first that exists.
  for (std::size_t pos = 0;;) {
    const auto blank = line.find_first_of(u" \t", pos);
    const std::size_t end = blank == std::u16string_view::npos ? line.size() : blank;
    if (auto parsed = accept(std::u16string(line.substr(0, end)), line.substr(end))) return parsed;
    if (blank == std::u16string_view::npos) return std::nullopt;
    pos = blank + 1;
  }
}

}  // namespace plat::plx
