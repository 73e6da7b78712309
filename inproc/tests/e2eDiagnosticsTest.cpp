// Diagnostics through the installed suite: the service FL5180HV_<key>_<digit>.exe, the
// driver FL5180V.dll it loads and the in-process module FL5180IP.dll write their lines
// through the machine's diagnostics configuration to the emitter's log file. Each test
// installs the suite into its own machine with fl5180-machine and plugs a simulated
// scanner and scans with the capture host under the README's configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "testsupport/RunProgram.h"

namespace {

namespace fs = std::filesystem;

// The application names of the three deliverables in the log's feature field.
constexpr char kService[] = "FL5180HAL";
constexpr char kDriver[] = "FL5180";
constexpr char kModule[] = "FL5180IPHAL";

// One line of the maker's log: "<time>\t<pid>\t<tid>\t<class>\t<application>.<feature>\t<message>".
struct LogLine {
  std::string processId;
  std::string cls;
  std::string application;
  std::string feature;
  std::string message;
};

// The configuration block of the README's diagnostics section, as a user copies it.
std::string ReadmeConfiguration() {
  std::ifstream in(README_PATH);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t section = text.find("\n## Diagnostics");
  const std::size_t open = text.find("```ini\n", section);
  const std::size_t close = text.find("```", open + 7);
  if (section == std::string::npos || open == std::string::npos || close == std::string::npos) return {};
  return text.substr(open + 7, close - open - 7);
}

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Machine({"create"}).status, 0);
    const auto installed = Machine({"install", "--from", BIN_FOLDER});
    ASSERT_EQ(installed.status, 0) << installed.output;
    const auto plugged = Machine({"plug", "--serial", "SN-DIAG"});
    ASSERT_EQ(plugged.status, 0) << plugged.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(plugged.output, m, std::regex("service (FL5180HV_[0-9]{4}_[0-9])"))) << plugged.output;
    service = m[1];
  }

  void TearDown() override {
    Machine({"service", "stop", service});
    Machine({"unplug", "--for-good"});
  }

  testsupport::ProgramResult Machine(std::vector<std::string> args) {
    args.insert(args.begin(), MACHINE_TOOL);
    return testsupport::runProgram(args);
  }

  // Replaces the configuration in one step, as an editor that saves atomically does.
  void WriteConfiguration(const std::string& text) {
    const fs::path folder = root.path() / "drive_c/ProgramData/Merrowind/Diagnostics";
    fs::create_directories(folder);
    std::ofstream(folder / "DiagConfig.new", std::ios::trunc) << text;
    fs::rename(folder / "DiagConfig.new", folder / "DiagConfig.ini");
  }

  // The log's lines from byte offset from on; from is moved past the whole lines read.
  std::vector<LogLine> LogLines(std::size_t* from = nullptr) {
    std::ifstream in(root.path() / "drive_c/ProgramData/Merrowind/Diagnostics/Merrowind.log", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t start = from ? std::min(*from, text.size()) : 0;
    const std::size_t end = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
    std::vector<LogLine> lines;
    std::istringstream whole(start < end ? text.substr(start, end - start) : std::string());
    for (std::string line; std::getline(whole, line);) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
      EXPECT_EQ(f.size(), 6u) << line;
      if (f.size() != 6) continue;
      const std::size_t dot = f[4].find('.');
      lines.push_back({f[1], f[3], f[4].substr(0, dot), dot == std::string::npos ? "" : f[4].substr(dot + 1), f[5]});
    }
    if (from) *from = std::max(start, end);
    return lines;
  }

  std::string ServiceProcessId() {
    std::smatch m;
    const std::string text = Machine({"service", "query", service}).output;
    return std::regex_search(text, m, std::regex("PID: ([0-9]+)")) ? m[1].str() : std::string();
  }

  testsupport::TempMachineRoot root;
  std::string service;
};

// With the README's configuration a scan writes lines of the service (its module and a
// client's session), of the driver in the service's process and of the in-process
// module in the capture host's process.
TEST_F(Diagnostics, AScanWithTheReadmesConfigurationWritesLinesOfEachPart) {
  const std::string configuration = ReadmeConfiguration();
  ASSERT_NE(configuration.find("Emitter="), std::string::npos) << "no configuration in " << README_PATH;
  WriteConfiguration(configuration);
  ASSERT_EQ(Machine({"paper", "feeder", "1"}).status, 0);
  const auto scanned = testsupport::runProgram(
      {CAPTURE_HOST, "--out", (root.path() / "out").string(), "--mode", "gray", "--dpi", "100", "--quiet"});
  ASSERT_EQ(scanned.status, 0) << scanned.output;
  const std::string servicePid = ServiceProcessId();
  ASSERT_FALSE(servicePid.empty());

  std::map<std::string, std::set<std::string>> features;  // per application
  std::set<std::string> modulePids;
  for (const LogLine& l : LogLines()) {
    features[l.application].insert(l.feature);
    if (l.application == kModule)
      modulePids.insert(l.processId);
    else
      EXPECT_EQ(l.processId, servicePid) << l.application << "." << l.feature << ": " << l.message;
  }
  EXPECT_TRUE(features[kService].count("HAL Service Module")) << "no line of the service module";
  EXPECT_TRUE(features[kService].count("CPLXHALScannerBase Interface")) << "no line of the client's session";
  EXPECT_FALSE(features[kDriver].empty()) << "no line of the driver";
  EXPECT_TRUE(features[kModule].count("CPLXHALScannerInProc Interface")) << "no line of the in-process module";
  EXPECT_EQ(modulePids.size(), 1u);
  EXPECT_FALSE(modulePids.count(servicePid)) << "the module's lines come from the capture host";
}

}  // namespace
