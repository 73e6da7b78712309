// Logging client: resolution, flag words, line hand-over and data files.
#include <unistd.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/LogClient.h"
#include "common/Utilities.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RecordingSink.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Drives a logging client against a recording sink and a temporary machine root, and checks the
// lines, flag words and data files that result. A client binds its feature name and its two flag
// words on the first suitable call made while a sink is published. GetLogObject and
// _getFeatureFlag do this and _getDataFlag does not, so tests of data files call GetLogObject
// first. Levels sit in a table shared by all clients, which is why tests mostly use a fresh
// feature name. A test that replaces the sink stores the new one in published.sink for the fixture
// to clean up.
std::string u8(const std::u16string& s) { return plat::toUtf8(s); }

// True when text has pattern's shape: '9' stands for any digit, other characters for themselves.
bool hasShape(const std::string& text, const std::string& pattern) {
  // Equal lengths are required first, so the loop can index both strings with one counter.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast matters because std::isdigit is undefined for negative char values, which UTF-8
    // bytes can be.
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}
// Only the shape is compared, since the real time differs between runs.
const std::string kTimestamp = "9999-99-99 99:99:99:999";

class LogClientTest : public ::testing::Test {
 protected:
  testsupport::TempMachineRoot root;
  PublishedSink published;
  RecordingSink& sink = *published.sink;

  // The host directory that stands for the C: folder named in the LARGE FILE lines.
  fs::path dataFolder() const { return root.path() / "drive_c/ProgramData/Merrowind/Diagnostics/LOGDATA"; }
  // Logging does not create this folder, so a test that expects files has to call this first.
  void createDataFolder() const { fs::create_directories(dataFolder()); }
  // Read in binary so that line ends and UTF-8 bytes are compared exactly. A file that cannot be
  // opened reads as an empty string.
  static std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The data file's name from a "LARGE FILE <windows path>" line: the text after the last backslash.
  static std::string leafOf(const std::u16string& largeFileLine) {
    // Without a backslash rfind gives npos, and npos + 1 wraps to 0, so the whole text comes back.
    return u8(largeFileLine.substr(largeFileLine.rfind(u'\\') + 1));
  }
};

TEST_F(LogClientTest, ObjectUsedBeforeAnySinkStaysSilentThenResolvesOnFirstCallWithSink) {
  // Deletes the fixture's sink, so the sink reference must not be used in the rest of this test.
  delete GetModuleLogHolder()->Withdraw();
  const std::u16string feature = uniqueFeature();
  // The level is stored before any client asks for the feature and must still be there when the
  // client binds.
  CLogInterface::SetFeatureLevel(feature, 7);
  TestClient client(feature);
  EXPECT_EQ(client._getFeatureFlag(), 0u);
  EXPECT_EQ(client._getDataFlag(), 0u);
  EXPECT_EQ(client.GetLogObject(), nullptr);
  EXPECT_TRUE(client.GetFeatureName().empty());
  client._LogFmtError(u"not written");

  auto* sink2 = new RecordingSink;
  GetModuleLogHolder()->Set(sink2);
  EXPECT_EQ(client._getFeatureFlag(), 7u);  // binds on this call
  EXPECT_EQ(client.GetLogObject(), sink2);
  EXPECT_EQ(client.GetFeatureName(), feature);
  EXPECT_EQ(client.GetDataFeatureName(), feature + u".Data");
  client._LogFmtError(u"written");
  EXPECT_EQ(sink2->messages(), std::vector<std::u16string>{u"written"});
  published.sink = sink2;  // the fixture withdraws and deletes it
}

// One row per line operation. The operation name also serves as the trace label, as part of the
// feature name and in the expected debug text. data tells whether the line belongs to the ".Data"
// feature.
struct LineCase {
  const char* operation;
  void (*call)(CLogClient&);
  LogEntryClass cls;
  bool data;
};

// %s takes UTF-16 text and %S narrow text, so the arguments u"a", 5 and "n" give "a=5 n" in every
// row.
const LineCase kLineCases[] = {
    {"_LogFmtError", [](CLogClient& c) { c._LogFmtError(u"%s=%d %S", u"a", 5, "n"); }, LogEntryError, false},
    {"_LogFmtWarn", [](CLogClient& c) { c._LogFmtWarn(u"%s=%d %S", u"a", 5, "n"); }, LogEntryWarning, false},
    {"_LogFmtInfo", [](CLogClient& c) { c._LogFmtInfo(u"%s=%d %S", u"a", 5, "n"); }, LogEntryInfo, false},
    {"_LogDataFmtError", [](CLogClient& c) { c._LogDataFmtError(u"%s=%d %S", u"a", 5, "n"); }, LogEntryError, true},
    {"_LogDataFmtWarn", [](CLogClient& c) { c._LogDataFmtWarn(u"%s=%d %S", u"a", 5, "n"); }, LogEntryWarning, true},
    {"_LogDataFmtInfo", [](CLogClient& c) { c._LogDataFmtInfo(u"%s=%d %S", u"a", 5, "n"); }, LogEntryInfo, true},
};

TEST_F(LogClientTest, EachLineOperationHandsOverItsClassNameIdsTimestampAndBareText) {
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(c.operation);
    sink.clear();
    const std::u16string feature = uniqueFeature(c.operation);
    TestClient client(feature);
    c.call(client);  // the operation itself does not test the flag word: call sites do
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].cls, c.cls);
    EXPECT_EQ(lines[0].feature, c.data ? feature + u".Data" : feature);
    EXPECT_EQ(lines[0].message, u"a=5 n");
    // The call ran on this thread, so the ids in the line must be the test's own.
    EXPECT_EQ(lines[0].processId, plat::currentProcessId());
    EXPECT_EQ(lines[0].threadId, plat::currentThreadId());
    EXPECT_TRUE(hasShape(u8(lines[0].timestamp), kTimestamp)) << u8(lines[0].timestamp);
  }
}

TEST_F(LogClientTest, ExceptionInsideALineOperationIsReportedToDebugOutputOnly) {
  sink.throwOnLog = true;
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(c.operation);
    TestClient client(uniqueFeature(c.operation));
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(c.call(client));
    // The debug text arrives on stderr and names the operation without its class. It is captured
    // separately for each row, so a message from another operation would not match.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("Unhandled exception in ") + c.operation + "\n");
  }
}

TEST_F(LogClientTest, NullFormatAndMismatchedArgumentsNeverCrash) {
  TestClient client(uniqueFeature());
  client._LogFmtError(nullptr);
  client._LogDataFmtInfo(nullptr, 1, 2);
  client._LogFmtInfo(u"%s %d %s", 5);  // wrong kinds and too few
  client._LogFmtInfo(u"%s", static_cast<const char16_t*>(nullptr));
  const auto m = sink.messages();
  // Two of the four calls give a line. The text for the mismatched arguments is left open, and
  // only the last line, from the null string argument, is compared.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1], u"(null)");
}

TEST_F(LogClientTest, FlagWordsFollowTheSharedTablePerFeatureAndPerDataFeature) {
  const std::u16string feature = uniqueFeature();
  CLogInterface::SetFeatureLevel(feature, 1);
  CLogInterface::SetFeatureLevel(feature + u".Data", 6);
  TestClient client(feature);
  // The client is still unbound here, so the answer is 0 although the table already holds 6. The
  // feature query that follows does the binding, and after it the same data query gives 6.
  EXPECT_EQ(client._getDataFlag(), 0u) << "the data query does not resolve";
  EXPECT_EQ(client._getFeatureFlag(), 1u);
  EXPECT_EQ(client._getDataFlag(), 6u);
  CLogInterface::SetFeatureLevel(feature, 4);
  CLogInterface::SetFeatureLevel(feature + u".Data", 0);
  // The client reads the shared words, so a level changed after binding is seen without binding
  // again.
  EXPECT_EQ(client._getFeatureFlag(), 4u);
  EXPECT_EQ(client._getDataFlag(), 0u);
}

TEST_F(LogClientTest, ClassesAskingForOneFeatureShareOneWordListedOnce) {
  const std::u16string feature = uniqueFeature();
  TestClient a(feature), b(feature);
  ASSERT_NE(a.GetLogObject(), nullptr);
  ASSERT_NE(b.GetLogObject(), nullptr);
  // The addresses are compared, not the values: two separate words with equal contents would pass
  // a value check and then drift apart.
  EXPECT_EQ(a.FeatureFlagPtr(), b.FeatureFlagPtr());
  EXPECT_EQ(a.DataFlagPtr(), b.DataFlagPtr());
  CLogInterface::SetFeatureLevel(feature, 2);
  EXPECT_EQ(a._getFeatureFlag(), 2u);
  EXPECT_EQ(b._getFeatureFlag(), 2u);

  // A later sink hands out the same addresses, and the name stays listed once.
  RecordingSink other;
  // This sink is never published. Asking it directly shows that the words do not belong to one
  // particular sink.
  EXPECT_EQ(other.GetFeatureFlagPtr(feature), a.FeatureFlagPtr());
  const auto list = CLogInterface::GetFeatureList();
  EXPECT_EQ(std::count(list.begin(), list.end(), feature), 1);
  EXPECT_EQ(std::count(list.begin(), list.end(), feature + u".Data"), 1);
  const auto pos = std::find(list.begin(), list.end(), feature);
  // Checked before the dereference below, because the name could be the last entry. The data name
  // is expected directly after its feature.
  ASSERT_NE(pos + 1, list.end());
  EXPECT_EQ(*(pos + 1), feature + u".Data");
}

// A base logging class that logs from its constructor, and a class derived from it.
class BaseLogger : public CLogClient {
 public:
  BaseLogger() {
    // During this constructor the virtual LogFeatureLiteral still resolves to BaseLogger, so the
    // client binds to the base name and the line below is logged under it.
    SetLogObject2(GetModuleLogHolder());
    _LogFmtInfo(u"base ctor");
  }
  const char16_t* LogFeatureLiteral() const override { return u"Test Base Logger"; }
};
class DerivedLogger : public BaseLogger {
 public:
  // Binds a second time. By now the virtual call reaches the override in this class, so later
  // lines carry the derived name. Without this call the base name would remain.
  DerivedLogger() { SetLogObject2(GetModuleLogHolder()); }
  const char16_t* LogFeatureLiteral() const override { return u"Test Derived Logger"; }
};

TEST_F(LogClientTest, TheMostDerivedClassesFeatureNameIsWritten) {
  DerivedLogger d;
  d._LogFmtInfo(u"after");
  d._LogDataFmtInfo(u"data");
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].feature, u"Test Base Logger");  // logged while only the base existed
  EXPECT_EQ(lines[1].feature, u"Test Derived Logger");
  EXPECT_EQ(lines[2].feature, u"Test Derived Logger.Data");
}

TEST_F(LogClientTest, WithdrawnSinkStopsOutputButBoundWordsKeepTheirValues) {
  const std::u16string feature = uniqueFeature();
  CLogInterface::SetFeatureLevel(feature, 7);
  TestClient client(feature);
  ASSERT_EQ(client._getFeatureFlag(), 7u);
  // Withdrawn but not deleted, so the test can look into it afterwards and hand it back.
  RecordingSink* old = static_cast<RecordingSink*>(GetModuleLogHolder()->Withdraw());
  EXPECT_EQ(client.GetLogObject(), nullptr);
  // The word is still readable through the bound address, although GetLogObject already returns
  // null.
  EXPECT_EQ(client._getFeatureFlag(), 7u);
  client._LogFmtError(u"dropped");
  EXPECT_TRUE(old->lines().empty());
  // Returned to the holder so that the fixture can withdraw and delete it as usual.
  GetModuleLogHolder()->Set(old);
}

TEST_F(LogClientTest, DataFileGetsPrefixCounterFeatureNameAndExtension) {
  createDataFolder();
  // A fixed name instead of a unique one, so that whole file names can be written out below. It
  // has no 9, which hasShape would take as any digit.
  const std::u16string feature = u"MSXML6StoreSTL";
  TestClient client(feature);
  // Binds the client. Data files are written only after that.
  ASSERT_NE(client.GetLogObject(), nullptr);
  client._LogDataFileXML(u"Current", u"<a>\u00e9</a>\n", LogEntryInfo);
  client._LogDataFile(u"Dump", u"two", LogEntryWarning);
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].cls, LogEntryInfo);
  EXPECT_EQ(lines[1].cls, LogEntryWarning);
  EXPECT_EQ(lines[0].feature, u"MSXML6StoreSTL.Data");
  // The time in a file name uses dots, since Windows does not allow colons there. The counter
  // starts at 0000, and the XML call supplies the xml extension.
  EXPECT_TRUE(hasShape(u8(lines[0].message),
                       "LARGE FILE C:\\ProgramData\\Merrowind\\Diagnostics\\LOGDATA\\\\"
                       "9999-99-99 99.99.99-0000-MSXML6StoreSTL-Current.xml"))
      << u8(lines[0].message);
  const std::string first = leafOf(lines[0].message), second = leafOf(lines[1].message);
  // The stem "9999-99-99 99.99.99" is 10 + 1 + 8 = 19 characters long. The counter, not the time,
  // keeps the names of one object apart.
  EXPECT_EQ(second.substr(0, 19), first.substr(0, 19)) << "one date-time stem per object";
  EXPECT_EQ(second.substr(19), "-0001-MSXML6StoreSTL-Dump.txt");
  // The text is stored as UTF-8: U+00E9 becomes the two bytes C3 A9, with no byte order mark in
  // front and the line feed unchanged.
  EXPECT_EQ(readFile(dataFolder() / first), "<a>\xc3\xa9</a>\n");
  EXPECT_EQ(readFile(dataFolder() / second), "two");
}

TEST_F(LogClientTest, CounterRisesEvenWhenTheFileCannotBeOpened) {
  TestClient client(uniqueFeature());
  ASSERT_NE(client.GetLogObject(), nullptr);
  // The line is still written and names file 0000, although nothing could be opened.
  client._LogDataFile(u"x", u"lost", LogEntryInfo);  // the folder is never created by logging
  EXPECT_FALSE(fs::exists(dataFolder()));
  createDataFolder();
  client._LogDataFile(u"x", u"kept", LogEntryInfo);
  const auto m = sink.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_NE(m[0].find(u"-0000-"), std::u16string::npos);
  EXPECT_NE(m[1].find(u"-0001-"), std::u16string::npos);
  EXPECT_EQ(readFile(dataFolder() / leafOf(m[1])), "kept");
  // One file only: number 0000 was used up by the failed attempt and is not tried again.
  EXPECT_EQ(std::distance(fs::directory_iterator(dataFolder()), fs::directory_iterator()), 1);
}

TEST_F(LogClientTest, EmptyDataWritesNoFileAndReportsNullString) {
  createDataFolder();
  const std::u16string feature = uniqueFeature();
  TestClient client(feature);
  ASSERT_NE(client.GetLogObject(), nullptr);
  client._LogDataFile(u"x", u"", LogEntryError);  // feature bit 4 clear: no <NULLSTRING>
  CLogInterface::SetFeatureLevel(feature, 4);
  client._LogDataFile(u"x", u"", LogEntryError);
  const auto lines = sink.lines();
  // One line from the first call and two from the second, which runs with bit 4 set.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, u"LARGE FILE ");
  EXPECT_EQ(lines[0].cls, LogEntryError);
  EXPECT_EQ(lines[1].message, u"<NULLSTRING>");
  // The <NULLSTRING> line goes to the plain feature with the info class, although the call asked
  // for a data file with the error class.
  EXPECT_EQ(lines[1].feature, feature);
  EXPECT_EQ(lines[1].cls, LogEntryInfo);
  EXPECT_EQ(lines[2].message, u"LARGE FILE ");
  EXPECT_TRUE(fs::is_empty(dataFolder()));
}

TEST_F(LogClientTest, ClassOutsideOneTwoFourWritesTheFileWithoutALine) {
  createDataFolder();
  TestClient client(uniqueFeature());
  ASSERT_NE(client.GetLogObject(), nullptr);
  // The class picks the line operation. 3 matches none of the three classes, so the file is
  // written but nothing announces it.
  client._LogLargeFile(u"x", u"body", u"bin", static_cast<LogEntryClass>(3));
  EXPECT_TRUE(sink.lines().empty());
  // Must hold before the next statement, which dereferences the first directory entry.
  ASSERT_EQ(std::distance(fs::directory_iterator(dataFolder()), fs::directory_iterator()), 1);
  EXPECT_EQ(readFile(fs::directory_iterator(dataFolder())->path()), "body");
}

TEST_F(LogClientTest, NullArgumentsOrUnresolvedObjectWriteNothing) {
  createDataFolder();
  // No query is made on this client, so it stays unbound although a sink is published.
  TestClient unresolved(uniqueFeature("u"));
  unresolved._LogDataFile(u"x", u"data", LogEntryInfo);  // not data-ready before resolution
  TestClient client(uniqueFeature());
  ASSERT_NE(client.GetLogObject(), nullptr);
  // Each of these three calls has exactly one null argument, so each null is checked on its own.
  client._LogLargeFile(nullptr, u"d", u"txt", LogEntryInfo);
  client._LogLargeFile(u"n", nullptr, u"txt", LogEntryInfo);
  client._LogLargeFile(u"n", u"d", nullptr, LogEntryInfo);
  EXPECT_TRUE(sink.lines().empty());
  EXPECT_TRUE(fs::is_empty(dataFolder()));
}

TEST_F(LogClientTest, PlantedLinksInTheDataFolderAreReplacedNeverWrittenThrough) {
  createDataFolder();
  TestClient client(uniqueFeature());
  ASSERT_NE(client.GetLogObject(), nullptr);
  client._LogDataFile(u"n", u"first", LogEntryInfo);
  const std::string first = leafOf(sink.messages().at(0));
  // The stem is the same for all files of one object, so the test can work out the next names:
  // 0000 is used, 0001 and 0002 follow.
  const std::string stem = first.substr(0, 19);
  const std::string feature = u8(client.GetFeatureName());
  const fs::path victim = root.path() / "victim.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before any
  // link is made.
  std::ofstream(victim) << "precious";

  const fs::path symlinkName = dataFolder() / (stem + "-0001-" + feature + "-n.txt");
  fs::create_symlink(victim, symlinkName);
  client._LogDataFile(u"n", u"second", LogEntryInfo);
  const fs::path hardlinkName = dataFolder() / (stem + "-0002-" + feature + "-n.txt");
  // A hard link shares its content with victim.txt. Truncating and rewriting the existing file
  // would change both, so the old name has to be removed before the new file is created.
  fs::create_hard_link(victim, hardlinkName);
  client._LogDataFile(u"n", u"third", LogEntryInfo);

  EXPECT_EQ(readFile(victim), "precious");
  // The name must now be a regular file of its own. Reading "second" through a link that was still
  // there would prove nothing.
  EXPECT_FALSE(fs::is_symlink(symlinkName));
  EXPECT_EQ(readFile(symlinkName), "second");
  EXPECT_EQ(readFile(hardlinkName), "third");
}

TEST_F(LogClientTest, SeparatorsInTheNameStayInsideTheDataFolder) {
  createDataFolder();
  TestClient client(uniqueFeature());
  ASSERT_NE(client.GetLogObject(), nullptr);
  client._LogDataFile(u"..\\..\\escape/x", u"data", LogEntryInfo);
  const auto m = sink.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_NE(m[0].find(u"-..\\..\\escape/x.txt"), std::u16string::npos) << "the line names the file as asked";
  ASSERT_EQ(std::distance(fs::directory_iterator(dataFolder()), fs::directory_iterator()), 1);
  // Both kinds of separator become underscores and the dots stay, so "..\..\escape/x" turns into
  // ".._.._escape_x".
  EXPECT_NE(fs::directory_iterator(dataFolder())->path().filename().string().find("-.._.._escape_x.txt"),
            std::string::npos);
}

TEST_F(LogClientTest, TooLongFileNameWritesNoFile) {
  createDataFolder();
  TestClient client(uniqueFeature());
  ASSERT_NE(client.GetLogObject(), nullptr);
  client._LogDataFile(std::u16string(2100, u'n').c_str(), u"data", LogEntryInfo);
  // The line has an empty file name, the same form as for empty data.
  EXPECT_EQ(sink.messages(), std::vector<std::u16string>{u"LARGE FILE "});
  EXPECT_TRUE(fs::is_empty(dataFolder()));
}

TEST_F(LogClientTest, ManyThreadsResolveAndLogThroughOneObjectWhileLevelsChange) {
  const std::u16string feature = uniqueFeature();
  TestClient client(feature);
  // Set before any logger starts, since a logger that read a level of 0 would skip its line and
  // spoil the count.
  CLogInterface::SetFeatureLevel(feature, 3);
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    // The level switches between 3 and 7. The error bit is set in both, so the loggers' check
    // passes whichever value they read.
    for (DWORD i = 0; !stop.load(); ++i) CLogInterface::SetFeatureLevel(feature, (i & 1) ? 7 : 3);
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t)
    loggers.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if ((client._getFeatureFlag() & LogEntryError) && client.GetLogObject()) client._LogFmtError(u"%d", i);
    });
  // The loggers are joined before stop is set, so levels keep changing for as long as anything is
  // logged.
  for (auto& t : loggers) t.join();
  stop = true;
  changer.join();
  const auto lines = sink.lines();
  // 4 threads with 200 lines each: none may be lost or written twice.
  EXPECT_EQ(lines.size(), 800u);
  for (const auto& l : lines) ASSERT_EQ(l.feature, feature);
}

TEST_F(LogClientTest, SinkWithdrawnAndDeletedWhileOtherThreadsLog) {
  TestClient client(uniqueFeature());
  // Counts running loggers, so the sink is not withdrawn before all three are at work.
  std::atomic<int> started{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t)
    loggers.emplace_back([&] {
      started.fetch_add(1);
      while (!stop.load()) client._LogFmtInfo(u"line");
    });
  // Bounded so that loggers that never start or never log fail the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((started.load() < 3 || sink.lines().size() < 10) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // The loop above also ends at the deadline, so the condition has to be tested again.
  if (started.load() < 3 || sink.lines().size() < 10) {
    stop = true;
    // Joined before FAIL, which returns from the test. Destroying a std::thread that is still
    // joinable would terminate the process.
    for (auto& t : loggers) t.join();
    FAIL() << "within 30 s " << started.load() << " of 3 loggers started and " << sink.lines().size()
           << " of 10 lines arrived";
  }
  // Kept because published.sink is about to change. It points to the same object as withdrawn and
  // must not be used once that is deleted.
  RecordingSink* old = published.sink;
  CLogInterface* withdrawn = GetModuleLogHolder()->Withdraw();
  EXPECT_EQ(withdrawn, old);
  // Once Withdraw returns no Log is inside the old sink and none reaches it any more,
  // which is what makes deleting it safe while the loggers keep going.
  const std::size_t atWithdraw = old->lines().size();
  // Gives a late line time to arrive, so that the comparison with the count taken before can catch
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(old->lines().size(), atWithdraw) << "lines reached the sink after it was withdrawn";
  delete withdrawn;
  // Lines logged between Withdraw and the next Set have no sink and are dropped. The loggers do
  // not stop for the change.
  published.sink = new RecordingSink;
  GetModuleLogHolder()->Set(published.sink);
  // The loggers go on into the sink published next.
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (published.sink->lines().size() < 10 && std::chrono::steady_clock::now() < later) std::this_thread::yield();
  // Set before the joins, because the loggers run until they see it.
  stop = true;
  for (auto& t : loggers) t.join();
  const auto lines = published.sink->lines();
  EXPECT_GE(lines.size(), 10u) << "the loggers did not reach the new sink within 30 s";
  for (const auto& l : lines) {
    // The client was bound under the first sink and must keep its feature name under the second.
    EXPECT_EQ(l.feature, client.LogFeatureLiteral());
    EXPECT_EQ(l.message, u"line");
    EXPECT_EQ(l.cls, LogEntryInfo);
  }
}

TEST(LogFormatTest, TimestampHasMillisecondsAfterAColon) { EXPECT_TRUE(hasShape(u8(FormatTimestamp()), kTimestamp)); }

TEST(LogFormatTest, FormatBufferCFormatsInCLocaleAndNeverOverruns) {
  char16_t buf[8];
  // The result counts characters without the terminator, so "1.50" gives 4.
  EXPECT_EQ(FormatBufferC(buf, 8, u"%.2f", 1.5), 4);
  EXPECT_EQ(std::u16string(buf), u"1.50");
  // Ten characters do not fit into eight units. The result is -1, and the buffer keeps the first
  // seven characters and a terminator.
  EXPECT_EQ(FormatBufferC(buf, 8, u"%s", u"0123456789"), -1);
  EXPECT_EQ(std::u16string(buf), u"0123456");
  EXPECT_EQ(FormatBufferC(buf, 0, u"x"), -1);
  EXPECT_EQ(FormatBufferC(nullptr, 8, u"x"), -1);
  // A null format fails too, but leaves an empty string in the buffer, as the check of buf[0]
  // shows.
  EXPECT_EQ(FormatBufferC(buf, 8, nullptr), -1);
  EXPECT_EQ(buf[0], u'\0');
  EXPECT_EQ(FormatString(u"%d-%s", 3, u"x"), u"3-x");
  EXPECT_EQ(FormatString(nullptr), u"");
}

}  // namespace
