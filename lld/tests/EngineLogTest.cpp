// The engine object's log lines: entry and exit lines, the check-condition
// warning, the error line with the error text, and the command dumps, each
// under the class's feature and only at the levels that ask for them.
#include <mutex>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "common/LogInterface.h"
#include "platform/os/base/Text.h"

namespace lldtest {
namespace {

struct Line {
  LogEntryClass cls;
  std::string feature;
  std::string text;
};

class LineSink : public CLogInterface {
 public:
  void Log(LogEntryClass cls, DWORD, DWORD, const char16_t*, const char16_t* feature,
           const char16_t* message) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_lines.push_back({cls, plat::toUtf8(feature), plat::toUtf8(message)});
  }
  std::vector<Line> lines(const std::string& feature) {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<Line> out;
    for (const Line& l : m_lines)
      if (l.feature == feature) out.push_back(l);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_lines.clear();
  }

 private:
  std::mutex m_lock;
  std::vector<Line> m_lines;
};

class EngineLog : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    GetModuleLogHolder()->Set(sink);
    CLogInterface::SetFeatureLevel(u"Brontel Device", 7);
    CLogInterface::SetFeatureLevel(u"Brontel Device.Data", 4);
    CLogInterface::SetFeatureLevel(u"USB Device", 0);
    CLogInterface::SetFeatureLevel(u"USB Device.Data", 0);
  }
  void TearDown() override {
    delete GetModuleLogHolder()->Withdraw();
    EngineTest::TearDown();
  }
  LineSink* sink = new LineSink;
};

TEST_F(EngineLog, CheckConditionLinesInOrder) {
  engine.injectFault(sim::CommandFault::checkCondition(0x00, sim::proto::key::MediumError, {0x80, 0x01}));
  EXPECT_FALSE(scanner.TestUnitReady());
  const std::vector<std::pair<LogEntryClass, std::string>> expected = {
      {LogEntryInfo, "TestUnitReady Entered."},
      {LogEntryInfo, "DoSCSICommand Entered."},
      {LogEntryWarning, "Received a check condition status byte."},
      {LogEntryInfo, "RequestSense Entered"},
      {LogEntryInfo, "DoSCSICommand Entered."},
      {LogEntryInfo, "Actual bytes transferred = 32"},
      {LogEntryInfo, "Status Byte: 00"},
      {LogEntryInfo, "DoSCSICommand Exit. [TRUE]"},
      {LogEntryInfo, "RequestSense Exit. [TRUE]"},
      {LogEntryError, "Calling GetLastError(): An item is jammed in the scanner."},
      {LogEntryInfo, "DoSCSICommand Exit. [FALSE]"},
      {LogEntryInfo, "TestUnitReady Exit. [FALSE]"},
  };
  const std::vector<Line> lines = sink->lines("Brontel Device");
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].cls, expected[i].first) << i;
    EXPECT_EQ(lines[i].text, expected[i].second) << i;
  }
  const std::vector<Line> dumps = sink->lines("Brontel Device.Data");
  ASSERT_GE(dumps.size(), 4u);
  EXPECT_EQ(dumps[0].text, "Before Sending Command:\n(No Data)\nCmd [6]: 0x00,0x00,0x00,0x00,0x00,0x00\n");
  EXPECT_EQ(dumps[1].text, "Before Sending Command:\n(Read Data)\nCmd [6]: 0x03,0x00,0x00,0x00,0x20,0x00\n");
  EXPECT_EQ(dumps[2].text.rfind(
                "After Sending Command:\n(Read Data)\nCmd [6]: 0x03,0x00,0x00,0x00,0x20,0x00\nData [32]: 0x70,", 0),
            0u);
  EXPECT_NE(dumps[3].text.find("Additional Sense Code = 0x80\nAdditional Sense Qualifier= 0x01\n"), std::string::npos);
}

TEST_F(EngineLog, CorrectionsAndQuietCases) {
  const BYTE tur[6] = {};
  EXPECT_TRUE(scanner.DoSCSICommand(tur, 6, nullptr, 4, SCSI_DIR_OUT));
  EXPECT_EQ(sink->lines("Brontel Device").at(1).text,
            "Detected no data condition and incorrect direction flag, correcting");

  // No sense information is no error worth a line.
  sink->clear();
  engine.injectFault(sim::CommandFault::checkCondition(0x00, sim::proto::key::NoSense, {0x00, 0x00}));
  EXPECT_FALSE(scanner.TestUnitReady());
  EXPECT_EQ(scanner.GetLastError(), 29u);
  for (const Line& l : sink->lines("Brontel Device")) EXPECT_NE(l.cls, LogEntryError) << l.text;

  // Data dumps only at the data level; nothing at all without levels.
  CLogInterface::SetFeatureLevel(u"Brontel Device.Data", 0);
  CLogInterface::SetFeatureLevel(u"Brontel Device", 0);
  sink->clear();
  EXPECT_TRUE(scanner.TestUnitReady());
  EXPECT_TRUE(sink->lines("Brontel Device").empty());
  EXPECT_TRUE(sink->lines("Brontel Device.Data").empty());
}

TEST_F(EngineLog, SetWindowDumpListsEveryField) {
  WindowData w = grayFlatbedWindow(300, 2400, 1200);
  w.Desc.MFDlevel = 12;
  ASSERT_TRUE(scanner.SetWindow(reinterpret_cast<BYTE*>(&w)));
  std::string dump;
  for (const Line& l : sink->lines("Brontel Device.Data"))
    if (l.text.rfind("Data.Reserved: ", 0) == 0) dump = l.text;
  ASSERT_FALSE(dump.empty());
  EXPECT_EQ(dump.rfind("Data.Reserved: 0x00,0x00,0x00,0x00,0x00,0x00\nData.Length: 0x0047\nDesc.Identify: 0x00\n", 0),
            0u);
  EXPECT_NE(dump.find("\nDesc.XRes: 0x012C\nDesc.YRes: 0x012C\nDesc.XStart: 0x00000000\n"), std::string::npos);
  EXPECT_NE(dump.find("\nDesc.Reserved2: 0x00,0x00,0x00,0x00\n"), std::string::npos);
  EXPECT_NE(dump.find("\nDesc.MFDenable: 0x00\nDesc.MFDlevel: 12\n"), std::string::npos);
}

}  // namespace
}  // namespace lldtest
