/*
 * Sets the debug log's sources on the test machine, runs a log there and takes its file apart
 * again. The registry and ini helpers write what a log is to find, so a test calls them before
 * StartLog, which writes the level, builds the log and swaps it in as pDebugLog. Reading goes by
 * file: HostPath maps the log's Windows path, ReadLog parses the lines, and Logged and
 * LoggedWithin search their text. Each search reads the file afresh, so it sees lines written
 * since the last one.
 */
#include "devcore/tests/LogFixture.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/registry/Key.h"

namespace devcoretest {

namespace reg = plat::registry;

std::filesystem::path MachineLibraryPath() {
  return plat::fs::toHostPath(u"C:\\Windows\\twain_32\\Merrowind\\FL5180\\FL5180.dll");
}

std::filesystem::path MachineIniPath() {
  return plat::fs::toHostPath(u"C:\\Windows\\twain_32\\Merrowind\\FL5180\\FL5180.ini");
}

namespace {
reg::Key SettingsKey() {
  reg::Key key;
  EXPECT_EQ(reg::Key::create(reg::Hive::LocalMachine, u"Software\\Kovrel\\TWAIN", reg::KEY_ALL_ACCESS, key), 0u);
  return key;
}
}  // namespace

void SetRegistryLevel(std::optional<DWORD> level) {
  reg::Key key = SettingsKey();
  // Without a level the key is still created, but a DEBUGLEVEL already there keeps its value.
  if (level) {
    EXPECT_EQ(key.setDword(u"DEBUGLEVEL", *level), 0u);
  }
}

void SetRegistrySavePath(const std::string& windowsPath) {
  EXPECT_EQ(SettingsKey().setString(u"SAVEPATH", plat::toUtf16(windowsPath)), 0u);
}

void SetIniLevel(const std::string& level) {
  const std::filesystem::path ini = MachineIniPath();
  ASSERT_TRUE(plat::makeFolders(ini.parent_path()));
  std::ofstream(ini) << "[DEBUG]\r\nISISLevel=" << level << "\r\n";
}

std::filesystem::path HostPath(const std::string& windowsPath) {
  return plat::fs::toHostPath(plat::toUtf16(windowsPath));
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<LogLine> ReadLog(const std::string& logPath) {
  // Takes "12 (0.0012s)", a tab, "345.1a, ", a tab and the text: pid 345 is decimal, tid 1a is
  // hexadecimal and becomes 26.
  static const std::regex kLine(R"(^(-?\d+) \((-?\d+\.\d{4})s\)\t(\d+)\.([0-9a-f]+), \t(.*)$)");
  std::vector<LogLine> lines;
  const std::string text = ReadFile(HostPath(logPath));
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // After a last line with no line end, this passes the text's size and ends the loop.
    start = end + 2;
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) continue;
    lines.push_back({std::stoll(m[1]), m[2], static_cast<unsigned>(std::stoul(m[3])),
                     static_cast<unsigned>(std::stoul(m[4], nullptr, 16)), m[5]});
  }
  return lines;
}

std::vector<std::string> LogTexts(const std::string& logPath) {
  std::vector<std::string> texts;
  for (const LogLine& line : ReadLog(logPath)) texts.push_back(line.text);
  return texts;
}

PerformanceCounter SteppingCounter(LONGLONG start, LONGLONG step, LONGLONG frequency) {
  // The count lives on the heap so that copies of the reading function share one sequence.
  auto next = std::make_shared<LONGLONG>(start);
  return {[frequency](LONGLONG* f) {
            *f = frequency;
            return frequency != 0;
          },
          [next, step](LONGLONG* c) {
            *c = *next;
            *next += step;
            return true;
          }};
}

void LogTest::StartLog(DWORD level, PerformanceCounter counter, DebugLogLimits limits) {
  SetRegistryLevel(level);
  log = std::make_unique<CDebugLog>(MachineLibraryPath(), std::move(counter), limits);
  previous = pDebugLog.exchange(log.get());
  installed = true;
}

void LogTest::TearDown() {
  // The flag decides, not the pointer, since a null previous log must be put back too.
  if (installed) pDebugLog.exchange(previous);
}

bool LogTest::Logged(const std::string& text) const {
  for (const std::string& line : Texts())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

bool LogTest::LoggedWithin(const std::string& text, std::chrono::seconds bound) const {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!Logged(text)) {
    // The deadline is checked after a search, so even a bound of zero looks once.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace devcoretest
