// The buttons thread's poller: how interrupt-pipe reports fill the button table, how the
// polls take presses out of it, and a lock whose device file cannot be opened.
#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "lld/LLDInterface.h"
#include "lld/engine/ButtonPoller.h"
#include "testsupport/MachineRoot.h"

namespace {

class SilentLog : public CLogClient {
 public:
  const char16_t* LogFeatureLiteral() const override { return u"Button Poller Test"; }
};

struct ReportCase {
  const char* name;
  std::vector<BYTE> report;                           // the bytes that arrived
  std::vector<std::pair<std::size_t, BYTE>> presses;  // the table's entries afterwards, the rest 0
};

// clang-format off
const ReportCase kReports[] = {
    {"short press of button 1", {0x81, 1}, {{1, 1}}},
    {"long press of button 2", {0xC1, 2}, {{2, 2}}},
    {"two buttons in one report", {0x82, 1, 2}, {{1, 1}, {2, 1}}},
    {"a report without the valid bit clears the table", {0x01, 1}, {}},
    {"indices of 16 and above are ignored", {0x82, 16, 3}, {{3, 1}}},
    {"only the indices that arrived count", {0x83, 4, 5}, {{4, 1}, {5, 1}}},
    {"a count beyond the report is bounded by its 16 bytes", {0x8F, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7},
     {{0, 1}, {6, 1}, {7, 1}}},
};
// clang-format on

TEST(ButtonPollerTest, ReportsFillTheTableAsTheyArrive) {
  SilentLog log;
  const std::u16string path = u"\\\\?\\usb#none";
  CButtonPoller poller(log, path);
  for (const ReportCase& c : kReports) {
    SCOPED_TRACE(c.name);
    // A press left from the case before is replaced by the new report.
    BYTE earlier[16] = {0x81, 9};
    poller.StoreReport(earlier, 2);
    BYTE report[16] = {};
    std::copy(c.report.begin(), c.report.end(), report);
    poller.StoreReport(report, static_cast<DWORD>(c.report.size()));
    CButtonPoller::Presses expected{};
    for (const auto& [index, press] : c.presses) expected[index] = press;
    EXPECT_EQ(poller.TakePresses(), expected);
  }
}

TEST(ButtonPollerTest, EmptyReportKeepsTheTable) {
  SilentLog log;
  const std::u16string path = u"\\\\?\\usb#none";
  CButtonPoller poller(log, path);
  BYTE press[16] = {0x81, 1};
  poller.StoreReport(press, 2);
  BYTE none[16] = {};
  poller.StoreReport(none, 0);
  EXPECT_EQ(poller.TakePress(1), 1);
}

TEST(ButtonPollerTest, TakingAPressClearsOnlyItsEntry) {
  SilentLog log;
  const std::u16string path = u"\\\\?\\usb#none";
  CButtonPoller poller(log, path);
  BYTE report[16] = {0xC2, 1, 2};
  poller.StoreReport(report, 3);
  EXPECT_EQ(poller.TakePress(1), 2);
  EXPECT_EQ(poller.TakePress(1), 0);
  EXPECT_EQ(poller.TakePress(CButtonPoller::kButtonCount), 0);  // outside the table
  CButtonPoller::Presses expected{};
  expected[2] = 2;
  EXPECT_EQ(poller.TakePresses(), expected);
  EXPECT_EQ(poller.TakePresses(), CButtonPoller::Presses{});
}

// The table is the process's: what one scanner object's thread recorded, another's poll reads.
TEST(ButtonPollerTest, TableIsSharedByThePollersOfTheProcess) {
  SilentLog log;
  const std::u16string first = u"\\\\?\\usb#first";
  const std::u16string second = u"\\\\?\\usb#second";
  CButtonPoller a(log, first);
  CButtonPoller b(log, second);
  BYTE report[16] = {0x81, 1};
  a.StoreReport(report, 2);
  EXPECT_EQ(b.TakePress(1), 1);
  EXPECT_EQ(a.TakePress(1), 0);
}

TEST(ButtonPollerTest, LockFailsWhenTheDeviceFileCannotBeOpened) {
  testsupport::TempMachineRoot root;
  SilentLog log;
  const std::u16string path = u"\\\\?\\usb#vid_3e8b&pid_5a17#missing#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  CButtonPoller poller(log, path);
  ASSERT_TRUE(poller.CreateEvents());
  EXPECT_EQ(poller.Start(), static_cast<DWORD>(LLD_ERR_CANNOT_CONNECT));
  EXPECT_FALSE(poller.HasThread());
  EXPECT_EQ(poller.Stop(true), 0u);
  poller.CloseEvents();
}

}  // namespace
