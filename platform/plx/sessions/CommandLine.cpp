/*
 * Splits a Windows command line into a program and its arguments, letting the caller's predicate
 * decide which candidate is a file. Leading blanks are dropped. A quoted first token yields one
 * candidate, while unquoted text yields longer and longer ones until one is accepted. Whatever
 * follows the accepted candidate goes to splitArguments.
 */
#include "platform/plx/sessions/CommandLine.h"

#include "platform/os/base/CommandLine.h"

namespace plat::plx {

namespace {
bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Only a dot after the last separator counts, so "C:\v1.2\tool" has no extension and may still get
// ".exe".
bool hasExtension(std::u16string_view path) {
  const auto slash = path.find_last_of(u"\\/");
  const auto dot = path.find_last_of(u'.');
  return dot != std::u16string_view::npos && (slash == std::u16string_view::npos || dot > slash);
}
}  // namespace

std::optional<ParsedCommandLine> parseCommandLine(std::u16string_view commandLine,
                                                  const std::function<bool(std::u16string_view)>& exists) {
  std::size_t start = 0;
  while (start < commandLine.size() && isBlank(commandLine[start])) ++start;
  const std::u16string_view line = commandLine.substr(start);
  if (line.empty()) return std::nullopt;

  auto accept = [&](std::u16string candidate, std::u16string_view rest) -> std::optional<ParsedCommandLine> {
    if (!candidate.empty() && exists(candidate))
      return ParsedCommandLine{std::move(candidate), plat::splitArguments(rest)};
    if (!candidate.empty() && !hasExtension(candidate)) {
      candidate += u".exe";
      if (exists(candidate)) return ParsedCommandLine{std::move(candidate), plat::splitArguments(rest)};
    }
    return std::nullopt;
  };

  if (line.front() == u'"') {
    const auto close = line.find(u'"', 1);
    if (close == std::u16string_view::npos) return accept(std::u16string(line.substr(1)), {});
    return accept(std::u16string(line.substr(1, close - 1)), line.substr(close + 1));
  }
  // For "C:\My App\run x" this tries "C:\My", then "C:\My App\run", each also with ".exe", before
  // the whole line.
  for (std::size_t pos = 0;;) {
    const auto blank = line.find_first_of(u" \t", pos);
    const std::size_t end = blank == std::u16string_view::npos ? line.size() : blank;
    if (auto parsed = accept(std::u16string(line.substr(0, end)), line.substr(end))) return parsed;
    if (blank == std::u16string_view::npos) return std::nullopt;
    pos = blank + 1;
  }
}

}  // namespace plat::plx
