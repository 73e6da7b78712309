// Reading the data source's script (see SourceScript.h).
#include "frontends/twainsource/SourceScript.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/os/base/Machine.h"

namespace twainds {

namespace {

// Parses an unsigned number with base 0, so "10" is ten, "0x10" sixteen and "010" eight. Signs are
// refused first because strtoull would accept "-1" and wrap it to a huge value. An empty text is
// refused because it would read as 0. Trailing characters fail the end check, and an overflowing
// number comes back as the largest 64-bit value, which is above the limits passed here.
std::optional<std::uint64_t> number(const std::string& text, std::uint64_t most) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (end == nullptr || *end != '\0' || value > most) return std::nullopt;
  return value;
}

// The limit passed to number makes the narrowing cast lossless: 0xFFFF is taken, 0x10000 is
// refused.
std::optional<std::uint16_t> number16(const std::string& text) {
  const auto v = number(text, 0xFFFF);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// "key=value" into value when the word has that key.
bool keyed(const std::string& word, const char* key, std::string& value) {
  // The search is pinned to position 0, so "xrc=1" does not match the key "rc". A bare "rc=" does
  // match and yields an empty value, which number then refuses.
  const std::string prefix = std::string(key) + "=";
  if (word.rfind(prefix, 0) != 0) return false;
  value = word.substr(prefix.size());
  return true;
}

// Reads words 1 to 3, word 0 being the directive. The outputs are written after the three numbers
// have parsed, so a refused line leaves them as they were. Further words are the caller's to
// judge.
bool triplet(const std::vector<std::string>& w, std::uint32_t& dg, std::uint16_t& dat, std::uint16_t& msg) {
  if (w.size() < 4) return false;
  const auto g = number(w[1], 0xFFFFFFFF);
  const auto a = number16(w[2]);
  const auto m = number16(w[3]);
  if (!g || !a || !m) return false;
  dg = static_cast<std::uint32_t>(*g);
  dat = *a;
  msg = *m;
  return true;
}

// The options may come in any order and a repeated one takes its last value. An unknown word
// refuses the whole line, so a misspelt option cannot widen the rule without notice.
bool readFail(const std::vector<std::string>& w, FailRule& rule) {
  if (!triplet(w, rule.dg, rule.dat, rule.msg)) return false;
  bool haveRc = false;
  bool haveCc = false;
  for (std::size_t i = 4; i < w.size(); ++i) {
    std::string value;
    if (keyed(w[i], "cap", value)) {
      rule.cap = number16(value);
      if (!rule.cap) return false;
    } else if (keyed(w[i], "rc", value)) {
      const auto rc = number16(value);
      if (!rc) return false;
      rule.rc = *rc;
      haveRc = true;
    } else if (keyed(w[i], "cc", value)) {
      const auto cc = number16(value);
      if (!cc) return false;
      rule.cc = *cc;
      haveCc = true;
    } else if (keyed(w[i], "times", value)) {
      const auto times = number(value, 0xFFFFFFFF);
      if (!times) return false;
      rule.times = static_cast<std::uint32_t>(*times);
    } else {
      return false;
    }
  }
  // A failure without its condition reports the general one.
  if (!haveCc) rule.cc = rule.rc == twain::TWRC_FAILURE ? twain::TWCC_BUMMER : twain::TWCC_SUCCESS;
  // rc has a default in the rule, so its presence is tracked apart: a line that names no rc is
  // refused. The default condition is chosen after the loop because it depends on the final rc:
  // "rc=1" alone gets TWCC_BUMMER, "rc=1 cc=0" keeps 0.
  return haveRc;
}

// Shared by "cap" and "cap-readback", which differ in the map they fill. A later line for the same
// capability replaces the earlier one, and a refused line leaves the map alone.
bool readCap(const std::vector<std::string>& w, std::map<std::uint16_t, CapValue>& into) {
  if (w.size() < 4) return false;
  const auto cap = number16(w[1]);
  const auto type = number16(w[2]);
  if (!cap || !type) return false;
  // A text may hold spaces: the value is the rest of the line's words.
  std::string text = w[3];
  // The words are rejoined with one space each, so a run of spaces inside a text comes out as a
  // single space.
  for (std::size_t i = 4; i < w.size(); ++i) text += " " + w[i];
  const auto bytes = ParseItem(*type, text);
  if (!bytes) return false;
  into[*cap] = CapValue::oneBytes(*type, *bytes);
  return true;
}

// Side 0 is the front and 1 the back. Each kind sets its condition here, so the page supply can
// copy it without looking at the kind again.
bool readFault(const std::vector<std::string>& w, FaultRule& rule) {
  if (w.size() != 4) return false;
  const auto sheet = number(w[1], kMostSheets);
  const auto side = number(w[2], 1);
  if (!sheet || !side) return false;
  rule.sheet = static_cast<std::uint32_t>(*sheet);
  rule.side = static_cast<std::uint32_t>(*side);
  std::string value;
  if (w[3] == "jam") {
    rule.kind = FaultKind::Jam;
    rule.cc = twain::TWCC_PAPERJAM;
  } else if (w[3] == "doublefeed") {
    rule.kind = FaultKind::DoubleFeed;
    rule.cc = twain::TWCC_PAPERDOUBLEFEED;
  } else if (w[3] == "cancel") {
    rule.kind = FaultKind::Cancel;
    // A cancelled side is told by its return code, so it carries no failure condition.
    rule.cc = twain::TWCC_SUCCESS;
  } else if (keyed(w[3], "cond", value)) {
    const auto cc = number16(value);
    if (!cc) return false;
    rule.kind = FaultKind::Condition;
    rule.cc = *cc;
  } else {
    return false;
  }
  return true;
}

// The list must be one word: "5,1" gives 5 then 1 in that order, "5, 1" is refused as two words,
// and "5,,1" is refused for its empty item.
bool readUnits(const std::vector<std::string>& w, std::vector<std::uint16_t>& units) {
  if (w.size() != 2) return false;
  std::vector<std::uint16_t> list;
  std::stringstream items(w[1]);
  for (std::string item; std::getline(items, item, ',');) {
    const auto unit = number16(item);
    if (!unit) return false;
    list.push_back(*unit);
  }
  if (list.empty()) return false;
  // The default units are replaced once the whole list has been read, so a bad item leaves them
  // standing.
  units = std::move(list);
  return true;
}

// Applies one directive; w must hold at least one word. False means an unknown directive, a wrong
// number of words or a bad value, and the settings are then unchanged. Plain settings take the
// last line given, while fail, throw and fault lines add up.
bool readLine(const std::vector<std::string>& w, SourceScript& s) {
  const std::string& d = w[0];
  const std::size_t n = w.size();
  if (d == "source" && n == 2) {
    if (w[1] == "devcore")
      s.origin = PageOrigin::DeviceCore;
    else if (w[1] == "synthetic")
      s.origin = PageOrigin::Synthetic;
    else
      return false;
    return true;
  }
  if (d == "pages" && n == 2) {
    const auto pages = number(w[1], kMostSheets);
    if (!pages) return false;
    s.pages = static_cast<std::uint32_t>(*pages);
    return true;
  }
  // The assignment is also the result: it sets the flag and answers true.
  if (d == "duplex" && n == 1) return s.duplex = true;
  if (d == "image" && n == 4) {
    const auto width = number(w[1], kMostWidth);
    const auto length = number(w[2], kMostLength);
    const auto bpp = number(w[3], 48);
    // A zero width or length is refused here because number checks the upper limit alone.
    if (!width || !length || !bpp || *width == 0 || *length == 0) return false;
    if (*bpp != 1 && *bpp != 8 && *bpp != 16 && *bpp != 24 && *bpp != 48) return false;
    s.width = static_cast<std::uint32_t>(*width);
    s.length = static_cast<std::uint32_t>(*length);
    s.bitsPerPixel = static_cast<std::uint32_t>(*bpp);
    return true;
  }
  if (d == "fail") {
    FailRule rule;
    if (!readFail(w, rule)) return false;
    s.fails.push_back(rule);
    return true;
  }
  if (d == "throw" && n == 4) {
    ThrowRule rule;
    if (!triplet(w, rule.dg, rule.dat, rule.msg)) return false;
    s.throws.push_back(rule);
    return true;
  }
  if (d == "no-ds2" && n == 1) return s.noDs2 = true;
  if (d == "refuse-entrypoint" && n == 1) return s.refuseEntryPoint = true;
  if (d == "units") return readUnits(w, s.units);
  if (d == "cap") return readCap(w, s.caps);
  if (d == "cap-readback") return readCap(w, s.readbacks);
  if (d == "feeder-enabled" && n == 2) {
    if (w[1] == "enum")
      s.feederEnabled = FeederEnabledAnswer::Enumeration;
    else if (w[1] == "onevalue")
      s.feederEnabled = FeederEnabledAnswer::OneValue;
    else if (w[1] == "fixed")
      s.feederEnabled = FeederEnabledAnswer::Fixed;
    else
      return false;
    return true;
  }
  if (d == "xferready" && n == 2) {
    if (w[1] != "thread" && w[1] != "inline") return false;
    s.xferReadyInline = w[1] == "inline";
    return true;
  }
  if (d == "callback" && n == 2) {
    if (w[1] != "null" && w[1] != "invoke") return false;
    s.callbackInvoke = w[1] == "invoke";
    return true;
  }
  if (d == "post-message" && n == 1) return s.postMessage = true;
  if (d == "fault") {
    FaultRule rule;
    if (!readFault(w, rule)) return false;
    s.faults.push_back(rule);
    return true;
  }
  if (d == "memxfer-done-late" && n == 1) return s.xferDoneLate = true;
  return false;
}

}  // namespace

// A bad line does not stop the reading: it is noted and the following lines still apply over the
// defaults.
SourceScript ParseScript(const std::string& text) {
  SourceScript s;
  std::istringstream lines(text);
  std::size_t lineNumber = 0;
  for (std::string line; std::getline(lines, line);) {
    // Counted before blank and comment lines are skipped, so the numbers in ignored match the
    // lines of the file.
    ++lineNumber;
    const std::size_t hash = line.find('#');
    // The cut comes before the words are split, so a '#' ends the line even inside a capability's
    // text, and an ignored line is listed without its comment.
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // readLine looks at the first word unconditionally, so a line without words must not reach it.
    if (w.empty()) continue;
    if (!readLine(w, s)) s.ignored.push_back(std::to_string(lineNumber) + ": " + line);
  }
  return s;
}

std::filesystem::path SourceFolder() { return plat::machineRoot() / "twain"; }

// Reads the file anew at each call. A file that cannot be opened gives the same defaults as an
// empty one.
SourceScript LoadScript() {
  std::ifstream in(SourceFolder() / "FL5180.ds.script");
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return ParseScript(text.str());
}

}  // namespace twainds
