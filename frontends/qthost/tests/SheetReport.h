// What the device property sheet program reports: its lines in order, the value of each
// "key: value" line and the window rectangles of its "before N" and "after N" lines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qthost_test {

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

// The program's report: its lines in order, and the value of each "key: value" line.
struct Report {
  std::vector<std::string> lines;
  std::map<std::string, std::string> values;
  explicit Report(const std::string& output) {
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
      const auto colon = line.find(": ");
      if (colon != std::string::npos) values.emplace(line.substr(0, colon), line.substr(colon + 2));
    }
  }
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  // The lines of wanted that the report lacks.
  std::vector<std::string> missing(const std::vector<std::string>& wanted) const {
    std::vector<std::string> absent;
    for (const std::string& line : wanted)
      if (!has(line)) absent.push_back(line);
    return absent;
  }
  std::ptrdiff_t position(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  }
  bool hasKey(const std::string& key) const { return values.count(key) != 0; }
  // A window's rectangle in a "before N"/"after N" line ("sheet=l,t,r,b tab=...").
  Rect rect(const std::string& key, const std::string& window) const {
    const auto it = values.find(key);
    if (it == values.end()) return {};
    const auto at = it->second.find(window + "=");
    if (at == std::string::npos) return {};
    Rect r;
    std::sscanf(it->second.c_str() + at + window.size() + 1, "%d,%d,%d,%d", &r.left, &r.top, &r.right, &r.bottom);
    return r;
  }
};

}  // namespace qthost_test
