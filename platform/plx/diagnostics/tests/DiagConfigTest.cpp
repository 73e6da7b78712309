// The diagnostics-configuration server on a temporary machine: activation, level queries,
// feature lists, the emitter path, change announcements and a server that stops answering.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os/base/Bstr.h"
#include "platform/os/base/Text.h"
#include "platform/plx/diagnostics/DiagConfig.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace fsys = std::filesystem;
using namespace plat::plx;

// Liveness bound for changes the watcher has to notice; never reached when things work.
constexpr auto kPatience = std::chrono::seconds(30);

// Replaces the configuration file in one step, as an editor that saves atomically does.
void writeConfig(const std::string& text) {
  const fsys::path file = diagConfigFilePath();
  fsys::create_directories(file.parent_path());
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // replaces the target at once.
  const fsys::path temp = file.string() + ".new";
  {
    // The inner block closes the stream, which flushes the text, before the rename makes the file
    // visible under its real name.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fsys::rename(temp, file);
}

// Uses EXPECT because a fatal ASSERT needs a function returning void; callers therefore check the
// pointer themselves.
std::shared_ptr<IDiagConfig> createServer() {
  std::shared_ptr<IDiagConfig> server;
  EXPECT_EQ(createDiagConfig(&server), S_OK);
  return server;
}

// A null app leaves the server's application as it was. The level starts at -1 so that an output
// never written differs from a genuine 0.
LONG levelOf(IDiagConfig& server, const char16_t* app, const char16_t* feature, bool listed = false) {
  if (app) {
    EXPECT_EQ(server.SetApplication(CComBSTR(app)), S_OK);
  }
  LONG level = -1;
  const HRESULT hr = listed ? server.GetListedFeatureLevel(CComBSTR(feature), &level)
                            : server.GetFeatureLevel(CComBSTR(feature), &level);
  EXPECT_EQ(hr, S_OK);
  return level;
}

// Counts announcements and lets a test wait for the next one.
class CountingSink : public _INemroDiagConfigEvents {
 public:
  // Called on the server's watcher thread while the test thread reads the count, hence the mutex.
  HRESULT ConfigurationChanged() override {
    std::lock_guard lock(m_mutex);
    ++m_count;
    m_cv.notify_all();
    return S_OK;
  }
  int count() {
    std::lock_guard lock(m_mutex);
    return m_count;
  }
  // n is the total since the sink was made, not a number of further calls, so this returns at once
  // when the count is already reached. False means the time ran out.
  bool waitForCount(int n) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, kPatience, [&] { return m_count >= n; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_count = 0;
};

// Mixes a byte-order mark, one CRLF ending, blanks around '=', decimal and hexadecimal levels, and
// two lines in FL5180HAL that must be dropped.
const char kTwoApplications[] =
    "\xEF\xBB\xBF; machine diagnostics\n"
    "[Diagnostics]\n"
    "Emitter = C:\\Program Files\\Common Files\\Merrowind\\NemroEmit.dll\r\n"
    "[FL5180HAL]\n"
    "HAL Service Module = 7\n"
    "HAL Service Module.Data=0x4\n"
    "not a level line\n"
    "Broken=seven\n"
    "[FL5180]\n"
    "PLX 5180 LLD=3\n"
    "MSXML6StoreSTL=0x10\n";

// The server is there before any configuration is: it answers nothing until a file is
// made, then answers from it and announces it, wherever the folders' case differs.
TEST(DiagConfigServer, ExistsWithoutAConfigurationFileAndAnswersOnceOneIsMade) {
  // Declared before the server in each test, so it is destroyed after it, when the server's
  // destructor has already joined the watcher.
  testsupport::TempMachineRoot root;
  EXPECT_EQ(createDiagConfig(nullptr), E_POINTER);
  // Three steps up from the file: Diagnostics, Merrowind, then ProgramData.
  const fsys::path programData = diagConfigFilePath().parent_path().parent_path().parent_path();
  auto server = createServer();
  ASSERT_TRUE(server);
  auto sink = std::make_shared<CountingSink>();
  DWORD cookie = 0;
  ASSERT_EQ(server->Advise(sink, &cookie), S_OK);
  LONG level = 0;
  // Naming an application only stores the name, so it succeeds without a file; the level query
  // needs the configuration and fails.
  EXPECT_EQ(server->SetApplication(CComBSTR(u"App")), S_OK);
  EXPECT_EQ(server->GetFeatureLevel(CComBSTR(u"A"), &level), HRESULT_FROM_WIN32(2));

  const fsys::path folder = programData / "MERROWIND" / "diagnostics";
  fsys::create_directories(folder);
  // The file is written in place, so the watcher may announce it while it is still empty. The
  // statement's end closes the stream, and the queries below re-read the file when its stamp has
  // moved, so they see the full text.
  std::ofstream(folder / "diagconfig.ini") << "[Diagnostics]\nEmitter=C:\\x\\NemroEmit.dll\n[App]\nA=5\n";
  ASSERT_TRUE(sink->waitForCount(1)) << "the new file was not announced within 30 s";
  EXPECT_EQ(levelOf(*server, u"App", u"A"), 5);
  CComBSTR path;
  ASSERT_EQ(server->GetEmitterPath(&path), S_OK);
  EXPECT_EQ(path, u"C:\\x\\NemroEmit.dll");
  EXPECT_EQ(server->Unadvise(cookie), S_OK);
}

TEST(DiagConfigServer, AnswersLevelsOfTheApplicationLastNamed) {
  testsupport::TempMachineRoot root;
  writeConfig(kTwoApplications);
  auto server = createServer();
  ASSERT_TRUE(server);
  // The application name is still empty here and matches no section, which gives level 0, not an
  // error.
  EXPECT_EQ(levelOf(*server, nullptr, u"HAL Service Module"), 0) << "no application named yet";

  struct Case {
    const char16_t* app;
    const char16_t* feature;
    LONG level;
  };
  const Case cases[] = {
      {u"FL5180HAL", u"HAL Service Module", 7},
      {u"fl5180hal", u"hal service module.DATA", 4},  // names without regard to case, hex level
      {u"FL5180HAL", u"PLX 5180 LLD", 0},             // another application's feature
      {u"FL5180HAL", u"Broken", 0},                   // a line without a number is ignored
      {u"FL5180", u"PLX 5180 LLD", 3},
      {u"FL5180", u"MSXML6StoreSTL", 16},
      {u"Unknown", u"HAL Service Module", 0},
      {u"Diagnostics", u"Emitter", 0},  // the server's own section is no application
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::toUtf8(c.app) + " / " + plat::toUtf8(c.feature));
    EXPECT_EQ(levelOf(*server, c.app, c.feature), c.level);
    // Both getters must agree, as the server answers them through the same lookup.
    EXPECT_EQ(levelOf(*server, c.app, c.feature, true), c.level);
  }
  // The null output is refused before the configuration is looked at.
  EXPECT_EQ(server->GetFeatureLevel(CComBSTR(u"x"), nullptr), E_POINTER);
}

TEST(DiagConfigServer, ListsAnApplicationsFeaturesInFileOrder) {
  testsupport::TempMachineRoot root;
  writeConfig(kTwoApplications);
  auto server = createServer();
  ASSERT_TRUE(server);

  std::shared_ptr<IDiagAppFeatureList> list;
  ASSERT_EQ(server->GetAppFeatureList(CComBSTR(u"FL5180HAL"), &list), S_OK);
  LONG count = 0;
  ASSERT_EQ(list->GetCount(&count), S_OK);
  // Two of the section's four lines count: "not a level line" has no '=', and "seven" is not a
  // number.
  ASSERT_EQ(count, 2);
  CComBSTR name;
  EXPECT_EQ(list->GetFeatureName(1, &name), S_OK);
  EXPECT_EQ(name, u"HAL Service Module");
  EXPECT_EQ(list->GetFeatureName(2, &name), S_OK);
  EXPECT_EQ(name, u"HAL Service Module.Data");
  EXPECT_EQ(list->GetFeatureName(0, &name), E_INVALIDARG);
  EXPECT_EQ(list->GetFeatureName(3, &name), E_INVALIDARG);

  // An unknown application still gets a list object; only a missing file makes this call fail.
  ASSERT_EQ(server->GetAppFeatureList(CComBSTR(u"Unknown"), &list), S_OK);
  ASSERT_EQ(list->GetCount(&count), S_OK);
  EXPECT_EQ(count, 0);

  CComBSTR path;
  ASSERT_EQ(server->GetEmitterPath(&path), S_OK);
  // The line ends in CRLF in the file, so this also shows that the carriage return is trimmed.
  EXPECT_EQ(path, u"C:\\Program Files\\Common Files\\Merrowind\\NemroEmit.dll");
}

TEST(DiagConfigServer, AnnouncesChangesToAdvisedSinksUntilUnadvised) {
  testsupport::TempMachineRoot root;
  writeConfig("[App]\nA=1\n");
  // The server takes the content it finds at construction as already announced, so the first event
  // a sink gets is for a later change.
  auto server = createServer();
  ASSERT_TRUE(server);
  auto first = std::make_shared<CountingSink>();
  auto second = std::make_shared<CountingSink>();
  DWORD firstCookie = 0, secondCookie = 0;
  ASSERT_EQ(server->Advise(first, &firstCookie), S_OK);
  ASSERT_EQ(server->Advise(second, &secondCookie), S_OK);
  EXPECT_NE(firstCookie, 0u);
  EXPECT_NE(firstCookie, secondCookie);

  std::shared_ptr<IDiagAppFeatureList> list;
  // Taken before the change on purpose: the list keeps only the application's name and looks its
  // features up on each call.
  ASSERT_EQ(server->GetAppFeatureList(CComBSTR(u"App"), &list), S_OK);

  writeConfig("[App]\nA=1\nB=7\n");
  ASSERT_TRUE(first->waitForCount(1));
  ASSERT_TRUE(second->waitForCount(1));
  // The list handed out earlier reads the configuration as it is now.
  LONG count = 0;
  EXPECT_EQ(list->GetCount(&count), S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(levelOf(*server, u"App", u"B"), 7);

  EXPECT_EQ(server->Unadvise(firstCookie), S_OK);
  // The first call erased the cookie, so the second finds no connection.
  EXPECT_EQ(server->Unadvise(firstCookie), CONNECT_E_NOCONNECTION);
  writeConfig("[App]\nA=2\nB=7\n");
  ASSERT_TRUE(second->waitForCount(2));
  // Sinks are called in ascending cookie order, so first would have been called before second in
  // this round. Once second has counted 2, an unchanged 1 proves that first was left out.
  EXPECT_EQ(first->count(), 1);

  EXPECT_EQ(server->Advise(nullptr, &firstCookie), E_POINTER);
}

TEST(DiagConfigServer, StopsAnsweringWhileTheFileIsGone) {
  testsupport::TempMachineRoot root;
  writeConfig("[Diagnostics]\nEmitter=/x/NemroEmit.dll\n[App]\nA=5\n");
  auto server = createServer();
  ASSERT_TRUE(server);
  auto sink = std::make_shared<CountingSink>();
  DWORD cookie = 0;
  ASSERT_EQ(server->Advise(sink, &cookie), S_OK);

  // A missing file holds no configuration, which differs from the announced content, so the
  // removal is itself a change.
  fsys::remove(diagConfigFilePath());
  ASSERT_TRUE(sink->waitForCount(1));
  const HRESULT gone = HRESULT_FROM_WIN32(2);
  LONG level = 0;
  CComBSTR path;
  std::shared_ptr<IDiagAppFeatureList> list;
  EXPECT_EQ(server->SetApplication(CComBSTR(u"App")), S_OK);
  EXPECT_EQ(server->GetFeatureLevel(CComBSTR(u"A"), &level), gone);
  EXPECT_EQ(server->GetListedFeatureLevel(CComBSTR(u"A"), &level), gone);
  EXPECT_EQ(server->GetEmitterPath(&path), gone);
  // The list object needs no data yet, but the server probes the configuration first and hands out
  // no list while the file is gone.
  EXPECT_EQ(server->GetAppFeatureList(CComBSTR(u"App"), &list), gone);

  writeConfig("[App]\nA=6\n");
  ASSERT_TRUE(sink->waitForCount(2));
  EXPECT_EQ(levelOf(*server, u"App", u"A"), 6);
  EXPECT_EQ(server->Unadvise(cookie), S_OK);
}

// A sink may withdraw itself from inside its own announcement; Unadvise from elsewhere
// returns only once a running announcement to that sink has ended.
class SlowSink : public _INemroDiagConfigEvents {
 public:
  HRESULT ConfigurationChanged() override {
    m_entered = true;
    // Bounded so that a test that gave up does not keep the announcement running forever.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!m_unadviseStarted && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The flag is raised just before Unadvise is called, so this pause gives that call time to
    // begin while the announcement still runs. An Unadvise that did not wait would then return
    // before m_finished is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m_finished = true;
    return S_OK;
  }
  // Written and read by both the watcher and the test thread without a lock, so they are atomic.
  std::atomic<bool> m_entered{false}, m_unadviseStarted{false}, m_finished{false};
};

class SelfRemovingSink : public _INemroDiagConfigEvents {
 public:
  HRESULT ConfigurationChanged() override {
    // Runs on the announcing thread, which already holds the mutex that Unadvise otherwise waits
    // for. The server recognises its own thread and skips that wait; without this the call would
    // block itself.
    m_result = m_server->Unadvise(m_cookie);
    // Set after the result, so a test that sees m_done also sees the result.
    m_done = true;
    return S_OK;
  }
  // A plain pointer: the server holds its sinks by shared_ptr, and a shared_ptr back would keep
  // both alive in a cycle.
  IDiagConfig* m_server = nullptr;
  DWORD m_cookie = 0;
  std::atomic<HRESULT> m_result{E_FAIL};
  std::atomic<bool> m_done{false};
};

TEST(DiagConfigServer, UnadviseWaitsForARunningAnnouncement) {
  testsupport::TempMachineRoot root;
  writeConfig("[App]\nA=1\n");
  auto server = createServer();
  ASSERT_TRUE(server);
  auto slow = std::make_shared<SlowSink>();
  auto self = std::make_shared<SelfRemovingSink>();
  DWORD slowCookie = 0;
  ASSERT_EQ(server->Advise(slow, &slowCookie), S_OK);
  // The pointer and the cookie must be in place before the file changes below, since the sink uses
  // both on the watcher thread.
  self->m_server = server.get();
  ASSERT_EQ(server->Advise(self, &self->m_cookie), S_OK);

  // The slow sink was advised first and has the lower cookie, so it is called first and the
  // self-removing one waits behind it in the same round.
  writeConfig("[App]\nA=2\n");
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!slow->m_entered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Raised before the assertion, so that a failing test also releases the sink from its loop and
  // does not hold up the server's destructor for the full 30 s.
  slow->m_unadviseStarted = true;
  ASSERT_TRUE(slow->m_entered) << "the change was not announced to the slow sink within 30 s";
  EXPECT_EQ(server->Unadvise(slowCookie), S_OK);
  // Unadvise erases the sink, then waits for the mutex held throughout the round, so the sink's
  // call has ended when it returns.
  EXPECT_TRUE(slow->m_finished);

  deadline = std::chrono::steady_clock::now() + kPatience;
  while (!self->m_done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(self->m_done) << "the self-removing sink was not announced to within 30 s";
  EXPECT_EQ(self->m_result, S_OK);
}

}  // namespace
