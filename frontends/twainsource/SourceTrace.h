// Reading the data source's trace file, one record per line. The source writes a line
// per call of its entry point:
//   0xDDDD 0xAAAA 0xMMMM origin=<id> key=value ... -> rc=R [cc=C]
// (data group, data argument type, message; values with spaces are double-quoted), and
// a line per call it makes to the source manager:
//   callback dat=0xAAAA msg=0xMMMM thread=other|same -> rc=R
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace twainds {

struct TraceRecord {
  bool callback = false;  // a call the source made to the source manager
  std::uint32_t dg = 0;
  std::uint16_t dat = 0;
  std::uint16_t msg = 0;
  int rc = -1;                                // the answer after "->"; -1 when the line has none
  int cc = -1;                                // the condition after the answer; -1 when none
  std::string text;                           // the whole line
  std::map<std::string, std::string> fields;  // key=value before "->", quotes removed

  bool is(std::uint32_t g, std::uint16_t a, std::uint16_t m) const {
    return !callback && dg == g && dat == a && msg == m;
  }
  std::string field(const std::string& key) const {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  }
};

namespace trace_detail {

// The words of a line: spaces separate them, except inside double quotes (a backslash
// escapes the next character there).
inline std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) out.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) out.push_back(word);
  return out;
}

inline long number(const std::string& text) { return std::strtol(text.c_str(), nullptr, 0); }

}  // namespace trace_detail

inline TraceRecord ParseTraceLine(const std::string& line) {
  TraceRecord r;
  r.text = line;
  const std::vector<std::string> words = trace_detail::words(line);
  std::size_t i = 0;
  if (!words.empty() && words[0] == "callback") {
    r.callback = true;
    i = 1;
  } else if (words.size() >= 3) {
    r.dg = static_cast<std::uint32_t>(trace_detail::number(words[0]));
    r.dat = static_cast<std::uint16_t>(trace_detail::number(words[1]));
    r.msg = static_cast<std::uint16_t>(trace_detail::number(words[2]));
    i = 3;
  }
  bool answer = false;
  for (; i < words.size(); ++i) {
    if (words[i] == "->") {
      answer = true;
      continue;
    }
    const std::size_t eq = words[i].find('=');
    if (eq == std::string::npos) continue;
    const std::string key = words[i].substr(0, eq);
    const std::string value = words[i].substr(eq + 1);
    if (answer && key == "rc") {
      r.rc = static_cast<int>(trace_detail::number(value));
    } else if (answer && key == "cc") {
      r.cc = static_cast<int>(trace_detail::number(value));
    } else if (!answer) {
      r.fields[key] = value;
    }
  }
  if (r.callback) {
    r.dat = static_cast<std::uint16_t>(trace_detail::number(r.field("dat")));
    r.msg = static_cast<std::uint16_t>(trace_detail::number(r.field("msg")));
  }
  return r;
}

// The records of the trace file at path, in order; none when it cannot be read.
inline std::vector<TraceRecord> ReadTrace(const std::filesystem::path& path) {
  std::vector<TraceRecord> records;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) records.push_back(ParseTraceLine(line));
  return records;
}

}  // namespace twainds
