// Diagnostics through the installed suite: the service FL5180HV_<key>_<digit>.exe, the
// driver FL5180V.dll it loads and the in-process module FL5180IP.dll write their lines
// through the machine's diagnostics configuration to the emitter's log file. Each test
// installs the suite into its own machine with fl5180-machine and plugs a simulated
// scanner; one scans with the capture host under the README's configuration, the other
// hosts the module itself and changes the levels while the three run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "inproc/tests/InstalledSuiteFixture.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Guid.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/Variant.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/registry/Key.h"
#include "platform/plx/plxhal/PLXHAL.h"
#include "platform/plx/plxhal/PLXHALMarshal.h"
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

class Diagnostics : public InstalledSuite {
 protected:
  Diagnostics() : InstalledSuite("SN-DIAG") {}

  // Replaces the configuration in one step, as an editor that saves atomically does.
  void WriteConfiguration(const std::string& text) {
    const fs::path folder = bench.root() / "drive_c/ProgramData/Merrowind/Diagnostics";
    fs::create_directories(folder);
    std::ofstream(folder / "DiagConfig.new", std::ios::trunc) << text;
    fs::rename(folder / "DiagConfig.new", folder / "DiagConfig.ini");
  }

  // The log's lines from byte offset from on; from is moved past the whole lines read.
  std::vector<LogLine> LogLines(std::size_t* from = nullptr) {
    std::ifstream in(bench.root() / "drive_c/ProgramData/Merrowind/Diagnostics/Merrowind.log", std::ios::binary);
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
      {CAPTURE_HOST, "--out", (bench.root() / "out").string(), "--mode", "gray", "--dpi", "100", "--quiet"});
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

// The test process hosts the in-process module as a capture host does: connected to the
// service, which has the driver open. All three run before any configuration exists;
// then levels are given and lowered while they run. Every call below goes from the
// module through the service to the driver, and each of the three writes information
// lines for it while its level has bit 4.
class Host {
 public:
  Host() : m_apartment(plat::com::COINIT_APARTMENTTHREADED) {}
  ~Host() {
    if (m_hal) {
      LONG status = 0;
      if (m_locked) m_hal->UnlockScanner(&status);
      Control(PLXHAL_CC_DISCONNECT);
      m_hal.reset();
    }
    plat::com::freeUnusedLibraries();
  }

  // Creates the module by the device key's INPROC_CLSID, connects it and locks the scanner.
  HRESULT Open() {
    plat::plx::registerPLXHALMarshaller();
    std::u16string halText, inprocText;
    for (const auto& node : plat::devices::listDevices()) {
      plat::registry::Key key;
      if (!node.present || plat::registry::Key::open(plat::registry::Hive::LocalMachine, node.driverKey,
                                                     plat::registry::KEY_READ, key) != 0)
        continue;
      key.getString(u"HAL_CLSID", halText);
      key.getString(u"INPROC_CLSID", inprocText);
    }
    GUID inproc{};
    if (!plat::parseGuid(inprocText, inproc)) return E_FAIL;
    HRESULT hr =
        plat::com::createInstance(inproc, nullptr, plat::com::CLSCTX_INPROC_SERVER, IID_IPLXHAL, m_hal.putVoid());
    if (hr == S_OK) hr = Control(PLXHAL_CC_CONNECT, u"<HAL_CLSID>" + halText + u"</HAL_CLSID>");
    LONG status = 0;
    if (hr == S_OK) hr = m_hal->LockScanner(static_cast<LONG>(plat::currentProcessId()), &status, 20000);
    m_locked = hr == S_OK;
    return hr;
  }

  // Asks for the scanner's current settings, which the driver answers.
  HRESULT Call() { return Control(PLXHAL_CC_GET_CURRENT); }

 private:
  HRESULT Control(LONG code, const std::u16string& in = {}) {
    CComBSTR xmlIn(in);
    BSTR xmlOut = nullptr;
    plat::com::Variant a, b;
    const HRESULT hr = m_hal->Control(code, in.empty() ? nullptr : xmlIn.m_str, &xmlOut, &a, &b);
    plat::bstrFree(xmlOut);
    return hr;
  }

  plat::com::ApartmentScope m_apartment;
  plat::com::ComPtr<IPLXHAL> m_hal;
  bool m_locked = false;
};

// A configuration of one feature per application at a level.
std::string LevelsOf(int level) {
  const std::string l = std::to_string(level);
  return std::string("[Diagnostics]\nEmitter=C:\\Program Files\\Common Files\\Merrowind\\NemroEmit.dll\n") +
         "[FL5180HAL]\nCPLXHALScannerBase Interface=" + l + "\n[FL5180]\nFL5180 LLD API=" + l +
         "\n[FL5180IPHAL]\nCPLXHALScannerInProc Interface=" + l + "\n";
}

TEST_F(Diagnostics, LevelsChangedWhileTheyRunTakeEffect) {
  Host host;
  ASSERT_EQ(host.Open(), S_OK);
  ASSERT_EQ(host.Call(), S_OK);
  std::size_t offset = 0;
  EXPECT_TRUE(LogLines(&offset).empty()) << "lines without a configuration";

  // Calls until every application has shown the level in force (information lines
  // present or absent in what one call wrote), within a bound.
  const auto callUntil = [&](bool informationWanted) {
    std::set<std::string> waiting = {kService, kDriver, kModule};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
      EXPECT_EQ(host.Call(), S_OK);
      std::set<std::string> informed;
      for (const LogLine& l : LogLines(&offset))
        if (l.cls == "Info") informed.insert(l.application);
      for (const char* app : {kService, kDriver, kModule})
        if (informed.count(app) == (informationWanted ? 1u : 0u)) waiting.erase(app);
      if (!waiting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string names;
    for (const std::string& app : waiting) names += " " + app;
    return names;
  };

  // A configuration made while the three run is read by each.
  WriteConfiguration(LevelsOf(7));
  std::string late = callUntil(true);
  EXPECT_TRUE(late.empty()) << "no information lines within 60 s from:" << late;

  // Lowered to errors alone: the objects that logged go on without information lines.
  WriteConfiguration(LevelsOf(1));
  late = callUntil(false);
  EXPECT_TRUE(late.empty()) << "information lines went on for 60 s from:" << late;

  // And raised again.
  WriteConfiguration(LevelsOf(4));
  late = callUntil(true);
  EXPECT_TRUE(late.empty()) << "no information lines within 60 s from:" << late;
}

}  // namespace
