// Reading the diagnostics configuration file's text.
#include "platform/plx/diagnostics/DiagConfigText.h"

#include <optional>

namespace plat::plx::diag_text {

namespace {

constexpr std::u16string_view kServerSection = u"Diagnostics";
constexpr std::u16string_view kEmitterKey = u"Emitter";

std::string_view trim(std::string_view s) {
  // Lines are split at '\n' only, so '\r' counts as blank here and a CRLF file gives the same
  // names and values as an LF one.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<LONG> parseLevel(std::string_view s) {
  int base = 10;
  // More than two characters are required, so a bare "0x" stays decimal and fails at its 'x'. A
  // sign fails too, as only digits pass.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Checked after each digit, so v stays below 2^32 before the next multiplication and cannot
    // wrap in 64 bits.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  // Levels above 0x7FFFFFFF turn negative: 0xFFFFFFFF becomes -1.
  return static_cast<LONG>(static_cast<DWORD>(v));
}

}  // namespace

Configuration parseConfiguration(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Configuration config;
  Application* app = nullptr;
  bool serverSection = false;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = trim(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      // Without a closing bracket the rest of the line is the name; text after a bracket is
      // dropped.
      const std::u16string name =
          toUtf16(trim(line.substr(1, close == std::string_view::npos ? line.npos : close - 1)));
      serverSection = iequals(name, kServerSection);
      app = nullptr;
      if (!serverSection) {
        for (auto& a : config.applications)
          if (iequals(a.name, name)) app = &a;
        // A repeated section continues the earlier one. Growing the vector may move its elements,
        // so app is looked up anew at each header and not kept across an insertion.
        if (!app) app = &config.applications.emplace_back(Application{name, {}});
      }
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::u16string key = toUtf16(trim(line.substr(0, eq)));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key.empty()) continue;
    if (serverSection) {
      if (iequals(key, kEmitterKey)) config.emitterPath = toUtf16(value);
    } else if (app) {
      const auto level = parseLevel(value);
      if (!level) continue;
      bool known = false;
      for (auto& f : app->features)
        if (iequals(f.name, key)) {
          // A repeated feature keeps its first place but takes the last level: A=1, B=2, A=3 lists
          // A=3, then B=2.
          f.level = *level;
          known = true;
        }
      if (!known) app->features.push_back({key, *level});
    }
  }
  return config;
}

}  // namespace plat::plx::diag_text
