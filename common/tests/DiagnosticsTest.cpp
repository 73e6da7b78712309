// The diagnostics sink end to end: StartDiagnostics and StopDiagnostics with the
// configuration server stand-in and the emitter libraries on a temporary machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Diagnostics.h"
#include "common/LogClient.h"
#include "common/LogInterface.h"
#include "common/NemroDiagSink.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/plx/diagnostics/DiagConfig.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace fsys = std::filesystem;

constexpr char kMakerFolder[] = "Program Files/Common Files/Merrowind";
constexpr char kMakerFolderWindows[] = "C:\\Program Files\\Common Files\\Merrowind\\";

// A logging class with a chosen feature name.
class Logger : public CLogClient {
 public:
  explicit Logger(std::u16string feature) : m_feature(std::move(feature)) { SetLogObject2(GetModuleLogHolder()); }
  const char16_t* LogFeatureLiteral() const override { return m_feature.c_str(); }

  // Lines as every call site writes them: tested before they are formatted.
  void error(const char16_t* text) {
    if ((_getFeatureFlag() & LogEntryError) && GetLogObject()) _LogFmtError(u"%s", text);
  }
  void info(const char16_t* text) {
    if ((_getFeatureFlag() & LogEntryInfo) && GetLogObject()) _LogFmtInfo(u"%s", text);
  }
  void dataInfo(const char16_t* text) {
    if ((_getDataFlag() & LogEntryInfo) && GetLogObject()) _LogDataFmtInfo(u"%s", text);
  }

 private:
  std::u16string m_feature;
};

DWORD levelWord(const std::string& feature) {
  return CLogInterface::ReadFlagWord(CLogInterface::FindOrInsertFeatureFlag(plat::toUtf16(feature)));
}

// Waits for a change that arrives through the server's watcher; the bound is only there
// so that a broken build fails instead of hanging.
template <class P>
bool eventually(P done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> readLines(const fsys::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
  return fields;
}

// "YYYY-MM-DD hh:mm:ss:mmm"
bool isTimestamp(const std::string& text) {
  const std::string shape = "0000-00-00 00:00:00:000";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  return true;
}

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fsys::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class Diagnostics : public ::testing::Test {
 protected:
  Diagnostics() {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    m_feature = test + " Module";
    m_generation = test + " Generation";
    fsys::create_directories(m_root.path() / "drive_c" / kMakerFolder);
    m_emitter = installLibrary(NEMRO_EMITTER_PATH, "NemroEmit.dll");
  }
  ~Diagnostics() override { StopDiagnostics(); }

  // Copies a library into the maker's common-files folder; returns its Windows path.
  std::string installLibrary(const char* built, const std::string& name) {
    return installLibraryIn(built, kMakerFolder, name);
  }
  // Copies a library into a folder of drive C; returns its Windows path.
  std::string installLibraryIn(const char* built, const std::string& folder, const std::string& name) {
    fsys::create_directories(m_root.path() / "drive_c" / folder);
    fsys::copy_file(built, m_root.path() / "drive_c" / folder / name, fsys::copy_options::overwrite_existing);
    std::string windows = "C:\\" + folder + "\\" + name;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
  }

  // Replaces the configuration in one step. Each version carries a generation level,
  // which the sink stores after it has dealt with the emitter path.
  void writeConfig(const std::string& emitter, const std::string& features) {
    ++m_configVersion;
    std::ostringstream text;
    // The generation line last: the sink applies the levels in the file's order, so once
    // the generation word moved every level above it is in place.
    text << "[Diagnostics]\nEmitter=" << emitter << "\n[FL5180HAL]\n"
         << features << m_generation << "=" << m_configVersion << "\n";
    const fsys::path file = plat::plx::diagConfigFilePath();
    fsys::create_directories(file.parent_path());
    std::ofstream(file.string() + ".new", std::ios::trunc) << text.str();
    fsys::rename(file.string() + ".new", file);
  }

  // Waits until the sink has read the configuration last written.
  bool configurationRead() {
    return eventually([&] { return levelWord(m_generation) == static_cast<DWORD>(m_configVersion); });
  }

  std::vector<std::string> makerLog() const {
    return readLines(m_root.path() / "drive_c/ProgramData/Merrowind/Diagnostics/Merrowind.log");
  }
  std::vector<std::string> testEmitterLog() const { return readLines(m_root.path() / "test-emitter.log"); }

  testsupport::TempMachineRoot m_root;
  std::string m_feature;
  std::string m_generation;
  std::string m_emitter;
  int m_configVersion = 0;
};

// Without a configuration the server is there but answers nothing: every level reads 0
// and no emitter is loaded, so not even a line written without a test goes anywhere.
TEST_F(Diagnostics, WithoutConfigurationNothingIsLogged) {
  StartDiagnostics(u"Merrowind", u"FL5180HAL");

  Logger logger(plat::toUtf16(m_feature));
  EXPECT_EQ(logger._getFeatureFlag(), 0u);
  EXPECT_EQ(logger._getDataFlag(), 0u);
  logger._LogFmtError(u"never written");
  EXPECT_FALSE(fsys::exists(m_root.path() / "drive_c/ProgramData/Merrowind/Diagnostics/Merrowind.log"));

  StopDiagnostics();
  EXPECT_EQ(GetModuleLogHolder()->Get(), nullptr);
  EXPECT_EQ(CLogInterface::InstanceCount(), 0) << "the thread deleted its sink again";
}

// A configuration made while diagnostics run (a service started before it) takes effect:
// the emitter is loaded and objects bound before it see their levels.
TEST_F(Diagnostics, AConfigurationMadeWhileRunningTakesEffect) {
  StartDiagnostics(u"Merrowind", u"FL5180HAL");
  Logger logger(plat::toUtf16(m_feature));
  EXPECT_EQ(logger._getFeatureFlag(), 0u);

  writeConfig(m_emitter, m_feature + "=1\n");
  ASSERT_TRUE(configurationRead()) << "the new configuration was not read within 30 s";
  EXPECT_EQ(logger._getFeatureFlag(), 1u);
  logger.error(u"written");
  const auto lines = makerLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(split(lines[0]).back(), "written");
}

TEST_F(Diagnostics, LinesReachTheEmitterUnderTheApplicationsName) {
  writeConfig(m_emitter, m_feature + "=7\n" + m_feature + ".Data=4\n");
  StartDiagnostics(u"Merrowind", u"FL5180HAL");
  ASSERT_NE(GetModuleLogHolder()->Get(), nullptr);

  Logger logger(plat::toUtf16(m_feature));
  logger.error(u"failed 5");
  logger.info(u"note\r\nwith two lines");
  logger.dataInfo(u"dump");

  const auto lines = makerLog();
  ASSERT_EQ(lines.size(), 3u);
  const std::string app = "FL5180HAL." + m_feature;
  struct Expected {
    const char* cls;
    std::string feature;
    const char* message;
  };
  const Expected expected[] = {
      {"Error", app, "failed 5"},
      {"Info", app, "note\\r\\nwith two lines"},
      {"Info", app + ".Data", "dump"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto f = split(lines[i]);
    ASSERT_EQ(f.size(), 6u) << lines[i];
    EXPECT_TRUE(isTimestamp(f[0])) << f[0];
    EXPECT_EQ(f[1], std::to_string(plat::currentProcessId()));
    EXPECT_EQ(f[2], std::to_string(plat::currentThreadId()));
    EXPECT_EQ(f[3], expected[i].cls);
    EXPECT_EQ(f[4], expected[i].feature);
    EXPECT_EQ(f[5], expected[i].message);
  }
}

TEST_F(Diagnostics, LevelsComePerFeatureAndPerDataFeature) {
  struct Case {
    std::string feature;
    DWORD level;
    DWORD dataLevel;
  };
  const Case cases[] = {
      {m_feature + " A", 7, 0},
      {m_feature + " B", 1, 4},
      {m_feature + " C", 0, 7},
      {m_feature + " Unlisted", 0, 0},
  };
  std::string features;
  for (const auto& c : cases) {
    if (c.feature.ends_with("Unlisted")) continue;
    features += c.feature + "=" + std::to_string(c.level) + "\n";
    features += c.feature + ".Data=" + std::to_string(c.dataLevel) + "\n";
  }
  const std::string neverUsed = m_feature + " Never Used";
  features += neverUsed + "=2\n";
  writeConfig(m_emitter, features);
  StartDiagnostics(u"Merrowind", u"FL5180HAL");

  // A listed feature gets its word and its place in the list before any object asks.
  const auto list = CLogInterface::GetFeatureList();
  EXPECT_NE(std::find(list.begin(), list.end(), plat::toUtf16(neverUsed)), list.end());
  EXPECT_EQ(levelWord(neverUsed), 2u);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.feature);
    Logger logger(plat::toUtf16(c.feature));
    EXPECT_EQ(logger._getFeatureFlag(), c.level);
    EXPECT_EQ(logger._getDataFlag(), c.dataLevel);
  }
  Logger a(plat::toUtf16(cases[0].feature));
  Logger b(plat::toUtf16(cases[1].feature));
  a.error(u"a error");
  a.dataInfo(u"a data");  // data level 0: not written
  b.error(u"b error");
  b.info(u"b info");  // level 1: not written
  b.dataInfo(u"b data");
  std::vector<std::string> messages;
  for (const auto& line : makerLog()) messages.push_back(split(line).back());
  EXPECT_EQ(messages, (std::vector<std::string>{"a error", "b error", "b data"}));
}

TEST_F(Diagnostics, StartingTwiceStartsOneThreadAndStopAllowsANewStart) {
  writeConfig(m_emitter, "");
  StartDiagnostics(u"Merrowind", u"FL5180HAL");
  CLogInterface* const sink = GetModuleLogHolder()->Get();
  ASSERT_NE(sink, nullptr);
  const std::size_t threads = threadCount();
  StartDiagnostics(u"Merrowind", u"FL5180HAL");
  EXPECT_EQ(GetModuleLogHolder()->Get(), sink);
  EXPECT_EQ(CLogInterface::InstanceCount(), 1);
  EXPECT_EQ(threadCount(), threads);

  StopDiagnostics();
  EXPECT_EQ(GetModuleLogHolder()->Get(), nullptr);
  EXPECT_EQ(CLogInterface::InstanceCount(), 0);
  StopDiagnostics();  // nothing left to stop

  StartDiagnostics(u"Merrowind", u"FL5180HAL");
  EXPECT_NE(GetModuleLogHolder()->Get(), nullptr);
  EXPECT_EQ(CLogInterface::InstanceCount(), 1);
  Logger logger(plat::toUtf16(m_feature));
  EXPECT_NE(logger.GetLogObject(), nullptr);
}

TEST_F(Diagnostics, LevelChangesReachBoundObjectsInPlace) {
  writeConfig(m_emitter, m_feature + "=1\n" + m_feature + ".Data=0\n");
  StartDiagnostics(u"Merrowind", u"FL5180HAL");
  Logger first(plat::toUtf16(m_feature));
  ASSERT_EQ(first._getFeatureFlag(), 1u);
  const DWORD* word = first.FeatureFlagPtr();
  const DWORD* dataWord = first.DataFlagPtr();

  writeConfig(m_emitter, m_feature + "=6\n" + m_feature + ".Data=4\n");
  ASSERT_TRUE(configurationRead());
  EXPECT_EQ(first._getFeatureFlag(), 6u);
  EXPECT_EQ(first._getDataFlag(), 4u);
  EXPECT_EQ(first.FeatureFlagPtr(), word);
  EXPECT_EQ(first.DataFlagPtr(), dataWord);

  Logger second(plat::toUtf16(m_feature));
  EXPECT_EQ(second._getFeatureFlag(), 6u);
  EXPECT_EQ(second.FeatureFlagPtr(), word);
}

TEST_F(Diagnostics, TheEmitterFollowsTheConfiguredPath) {
  std::ofstream(m_root.path() / "drive_c" / kMakerFolder / "NotALibrary.dll") << "text";
  const std::string testEmitter = installLibrary(TEST_EMITTER_PATH, "DiagTestEmitter.dll");
  const std::string noEntry = installLibrary(TEST_EMITTER_WITHOUT_ENTRY_PATH, "DiagTestNoEntry.dll");
  // Emitters are loaded from the maker's program folders and the system folder only.
  // (A 32-bit process naming System32 reaches SysWOW64.)
  const std::string inSystem = installLibraryIn(
      NEMRO_EMITTER_PATH, sizeof(void*) == 4 ? "Windows/SysWOW64" : "Windows/System32", "NemroEmit.dll");
  const std::string inData = installLibraryIn(NEMRO_EMITTER_PATH, "ProgramData/Merrowind", "NemroEmit.dll");
  installLibraryIn(NEMRO_EMITTER_PATH, "Program Files/Common Files/Other", "NemroEmit.dll");
  const std::string climbingOut = std::string(kMakerFolderWindows) + "..\\Other\\NemroEmit.dll";
  const std::string hostPathInMakerFolder = (m_root.path() / "drive_c" / kMakerFolder / "NemroEmit.dll").string();
  enum class Goes { ToMakerLog, ToTestLog, Nowhere };
  struct Step {
    std::string emitter;
    Goes goes;
  };
  const Step steps[] = {
      {m_emitter, Goes::ToMakerLog},
      {std::string(kMakerFolderWindows) + "Missing.dll", Goes::Nowhere},
      {std::string(kMakerFolderWindows) + "NotALibrary.dll", Goes::Nowhere},
      {noEntry, Goes::Nowhere},
      {testEmitter, Goes::ToTestLog},
      {m_emitter, Goes::ToMakerLog},
      {std::string(kMakerFolderWindows) + "Missing.dll", Goes::Nowhere},
      {m_emitter, Goes::ToMakerLog},     // the same path as before the failed load
      {"NemroEmit.dll", Goes::Nowhere},  // a bare name is not searched for
      {inSystem, Goes::ToMakerLog},
      {inData, Goes::Nowhere},
      {hostPathInMakerFolder, Goes::ToMakerLog},
      {NEMRO_EMITTER_PATH, Goes::Nowhere},  // outside the machine
      {climbingOut, Goes::Nowhere},
      {testEmitter, Goes::ToTestLog},
      {"", Goes::Nowhere},
  };
  writeConfig(steps[0].emitter, m_feature + "=1\n");
  StartDiagnostics(u"Merrowind", u"FL5180HAL");
  Logger logger(plat::toUtf16(m_feature));
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + ": " + steps[i].emitter);
    if (i > 0) {
      writeConfig(steps[i].emitter, m_feature + "=1\n");
      ASSERT_TRUE(configurationRead());
    }
    const std::string message = "step " + std::to_string(i);
    logger.error(plat::toUtf16(message).c_str());
    const auto count = [&](const std::vector<std::string>& lines) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(message); });
    };
    EXPECT_EQ(count(makerLog()), steps[i].goes == Goes::ToMakerLog ? 1 : 0);
    EXPECT_EQ(count(testEmitterLog()), steps[i].goes == Goes::ToTestLog ? 1 : 0);
  }
}

// A binding refreshes the feature's word: a level the server no longer confirms gives way
// to 0 for every object bound to the word, until the server answers again.
TEST_F(Diagnostics, AFailedLevelQueryGivesLevelZero) {
  writeConfig(m_emitter, m_feature + "=7\n");
  StartDiagnostics(u"Merrowind", u"FL5180HAL");
  Logger bound(plat::toUtf16(m_feature));
  ASSERT_EQ(bound._getFeatureFlag(), 7u);

  // The server stops answering while its configuration is gone.
  fsys::remove(plat::plx::diagConfigFilePath());
  Logger later(plat::toUtf16(m_feature));
  EXPECT_EQ(later._getFeatureFlag(), 0u);
  EXPECT_EQ(bound._getFeatureFlag(), 0u);

  writeConfig(m_emitter, m_feature + "=3\n");
  Logger again(plat::toUtf16(m_feature));
  EXPECT_EQ(again._getFeatureFlag(), 3u);
  EXPECT_EQ(bound._getFeatureFlag(), 3u);
}

// Lines written by worker threads while the main thread changes the configuration
// (levels and emitter, among them a path that does not load) or stops diagnostics.
class LoggingThreads {
 public:
  // Sporadic threads pause for a moment after each round, as threads that log now and
  // then do; the others log without a pause.
  LoggingThreads(const std::string& feature, int count, bool sporadic = false) {
    for (int t = 0; t < count; ++t)
      m_threads.emplace_back([this, sporadic, feature = plat::toUtf16(feature)] {
        Logger steady(feature);
        while (!m_stop) {
          steady.error(u"steady line");
          Logger fresh(feature);  // binds its words anew, as short-lived objects do
          fresh.error(u"fresh line");
          ++m_rounds;
          if (sporadic) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
  }
  ~LoggingThreads() { stop(); }
  void stop() {
    m_stop = true;
    for (auto& t : m_threads)
      if (t.joinable()) t.join();
  }
  int rounds() const { return m_rounds; }

 private:
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_rounds{0};
  std::vector<std::thread> m_threads;
};

TEST_F(Diagnostics, ConfigurationChangesWhileOtherThreadsLog) {
  const std::string testEmitter = installLibrary(TEST_EMITTER_PATH, "DiagTestEmitter.dll");
  const std::string emitters[] = {m_emitter, testEmitter, std::string(kMakerFolderWindows) + "Missing.dll"};
  writeConfig(m_emitter, m_feature + "=1\n");
  StartDiagnostics(u"Merrowind", u"FL5180HAL");
  {
    LoggingThreads threads(m_feature, 4);
    for (int change = 0; change < 9; ++change) {
      writeConfig(emitters[change % 3], m_feature + "=" + std::to_string(change % 2) + "\n");
      ASSERT_TRUE(configurationRead());
      const int seen = threads.rounds();
      ASSERT_TRUE(eventually([&] { return threads.rounds() > seen; }));
    }
  }
  for (const auto& line : makerLog()) {
    const auto f = split(line);
    ASSERT_EQ(f.size(), 6u) << line;
    EXPECT_TRUE(f[5] == "steady line" || f[5] == "fresh line") << line;
  }
  for (const auto& line : testEmitterLog()) {
    EXPECT_TRUE(line == "FL5180HAL." + m_feature + "\tsteady line" || line == "FL5180HAL." + m_feature + "\tfresh line")
        << line;
  }
}

TEST_F(Diagnostics, StopAndStartWhileOtherThreadsLog) {
  writeConfig(m_emitter, m_feature + "=1\n");
  StartDiagnostics(u"Merrowind", u"FL5180HAL");
  // Sporadic: withdrawing the sink waits for a moment in which no line is being handed
  // over, which loggers that never pause may not leave.
  LoggingThreads threads(m_feature, 4, true);
  for (int cycle = 0; cycle < 3; ++cycle) {
    const int seen = threads.rounds();
    ASSERT_TRUE(eventually([&] { return threads.rounds() > seen; }));
    StopDiagnostics();
    EXPECT_EQ(GetModuleLogHolder()->Get(), nullptr);
    StartDiagnostics(u"Merrowind", u"FL5180HAL");
    EXPECT_NE(GetModuleLogHolder()->Get(), nullptr);
  }
  threads.stop();
  for (const auto& line : makerLog()) EXPECT_EQ(split(line).size(), 6u) << line;
}

}  // namespace
