// The wrapper's operations against the scanner's data source stand-in: opening with the
// bridge's identity, session ids, the feeder status, the transfer wait, memory transfers
// with the colour order turned round, the end of a page and of a batch, cancel, and the
// translation of results.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "frontends/twainsource/SyntheticPage.h"
#include "launcher/TWAINwrap.h"
#include "launcher/tests/WrapFixture.h"
#include "launcher/tests/WrapInterruption.h"
#include "platform/os/base/Process.h"
#include "platform/os/kernelobjects/MessageQueue.h"

namespace {

using namespace wraptest;
using twain::TW_UINT16;

// A source's script and the status it leads to.
struct ScriptCase {
  const char* script;
  _TPSTATUS status;
};

TEST(MapTwainResult, TranslatesEveryResultByOneTable) {
  struct Case {
    TwainResult result;
    _TPSTATUS status;
  };
  const Case cases[] = {
      {0x0, TPHARDWARE_STATUS_OK},                 // success
      {0x2, TPHARDWARE_STATUS_OK},                 // check status
      {0x50002, TPHARDWARE_STATUS_OK},             // check status with a condition
      {0x6, TPHARDWARE_STATUS_OK},                 // transfer done
      {0x3, TPHARDWARE_STATUS_USERCANCEL},         // cancel
      {0x20001, TPHARDWARE_STATUS_OUT_OF_MEMORY},  // low memory
      {0x40001, TPHARDWARE_STATUS_DRIVERBUSY},     // maximum connections
      {0x140001, TPHARDWARE_STATUS_PAPERJAM},
      {0x150001, TPHARDWARE_STATUS_DOUBLE_FEED},
      {0x170001, TPHARDWARE_STATUS_NOTFOUND},   // check device online
      {0x180001, TPHARDWARE_STATUS_LIDOPEN},    // interlock
      {0x1D0001, TPHARDWARE_STATUS_ADF_EMPTY},  // no media
      {0x80000001, TPHARDWARE_STATUS_DOCSKEW},
      {0x80010001, TPHARDWARE_STATUS_SHIPLOCK},
      {0x80020001, TPHARDWARE_STATUS_BLANK_PAGE},
      {0x80030001, TPHARDWARE_STATUS_FAIL},      // another private condition
      {0x10001, TPHARDWARE_STATUS_FAIL},         // bummer
      {0xB0001, TPHARDWARE_STATUS_FAIL},         // sequence error
      {0xD0001, TPHARDWARE_STATUS_FAIL},         // capability unsupported
      {0x1, TPHARDWARE_STATUS_FAIL},             // failure without a condition read
      {0x4, TPHARDWARE_STATUS_FAIL},             // source event
      {0x5, TPHARDWARE_STATUS_FAIL},             // not a source event
      {0x7, TPHARDWARE_STATUS_FAIL},             // above transfer done
      {0x140003, TPHARDWARE_STATUS_USERCANCEL},  // the condition counts only for a failure
      {0x140000, TPHARDWARE_STATUS_OK},
  };
  CTWAINwrap wrap;
  for (const Case& c : cases) {
    EXPECT_EQ(wrap.MapTwainResult(c.result), c.status) << std::hex << "result 0x" << c.result;
  }
}

TEST(WrapWithoutSource, AnswersFailureAndReleasesNothing) {
  CTWAINwrap wrap;
  _TPSCANINFO info = FeederRecord();
  EXPECT_EQ(wrap.Close(&info), TPHARDWARE_STATUS_OK);
  EXPECT_EQ(wrap.GetADFStatus(), TPHARDWARE_STATUS_FAIL);
  EXPECT_EQ(wrap.Config(&info), TPHARDWARE_STATUS_FAIL);
  EXPECT_EQ(wrap.Start(&info), TPHARDWARE_STATUS_FAIL);
  EXPECT_EQ(wrap.Finish(&info), TPHARDWARE_STATUS_FAIL);
  EXPECT_EQ(wrap.Cancel(), TPHARDWARE_STATUS_OK);
  EXPECT_EQ(wrap.SessionId(), 0u);
}

class Wrap : public WrapTest {};

TEST_F(Wrap, OpensWithTheBridgesIdentity) {
  Script("source synthetic\n");
  CTWAINwrap wrap;
  ASSERT_EQ(wrap.Open(nullptr, SourcePath()), TPHARDWARE_STATUS_OK);
  EXPECT_EQ(wrap.SessionId(), 1u);
  const auto opens = Matching(0, {"0x0001 0x0003 0x0401 "});
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_NE(opens[0].find("origin=1 "), std::string::npos) << opens[0];
  EXPECT_NE(opens[0].find("app=\"RI4vaZAZEV1\" manufacturer=\"Merrowind\" groups=0x20000003 protocol=2.2 version=5.1"),
            std::string::npos)
      << opens[0];
  // The feeder and the medium sensing are switched on at once.
  EXPECT_EQ(Matching(0, {"0x0001 0x0001 0x0006 ", "cap=0x1002 con=5 type=6 values=1 "}).size(), 1u);
  EXPECT_EQ(Matching(0, {"0x0001 0x0001 0x0006 ", "cap=0x103b con=5 type=6 values=1 "}).size(), 1u);
}

TEST_F(Wrap, TakesTheLowestFreeSessionId) {
  Script("source synthetic\n");
  CTWAINwrap first, second, third;
  ASSERT_EQ(first.Open(nullptr, SourcePath()), TPHARDWARE_STATUS_OK);
  ASSERT_EQ(second.Open(nullptr, SecondSourcePath()), TPHARDWARE_STATUS_OK);
  EXPECT_EQ(first.SessionId(), 1u);
  EXPECT_EQ(second.SessionId(), 2u);
  EXPECT_EQ(first.Close(nullptr), TPHARDWARE_STATUS_OK);
  EXPECT_EQ(first.SessionId(), 0u);
  ASSERT_EQ(third.Open(nullptr, SourcePath()), TPHARDWARE_STATUS_OK);
  EXPECT_EQ(third.SessionId(), 1u);
  EXPECT_EQ(Matching(0, {"app=\"RI4vaZAZEV2\""}).size(), 1u);
}

TEST_F(Wrap, AFailedOpenKeepsNoSession) {
  const ScriptCase cases[] = {
      // The source refuses to open.
      {"source synthetic\nfail 1 3 0x401 rc=1 cc=4\n", TPHARDWARE_STATUS_FAIL},
      // Switching the feeder on fails without a condition: fatal.
      {"source synthetic\nfail 1 1 6 cap=0x1002 rc=1 cc=1\n", TPHARDWARE_STATUS_FAIL},
      {"source synthetic\nfail 1 1 6 cap=0x103b rc=1 cc=1\n", TPHARDWARE_STATUS_FAIL},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.script);
    Script(c.script);
    CTWAINwrap wrap;
    EXPECT_EQ(wrap.Open(nullptr, SourcePath()), c.status);
    EXPECT_EQ(wrap.SessionId(), 0u);
    EXPECT_EQ(TwainSessionMap::Find(1), nullptr);
  }
}

TEST_F(Wrap, AFeederTheSourceCannotSwitchStillOpens) {
  Script("source synthetic\nfail 1 1 6 cap=0x1002 rc=1 cc=13\nfail 1 1 6 cap=0x103b rc=1 cc=13\n");
  CTWAINwrap wrap;
  EXPECT_EQ(wrap.Open(nullptr, SourcePath()), TPHARDWARE_STATUS_OK);
  EXPECT_EQ(wrap.SessionId(), 1u);
}

TEST_F(Wrap, ClosingReleasesTheSource) {
  Script("source synthetic\n");
  {
    CTWAINwrap wrap;
    ASSERT_EQ(wrap.Open(nullptr, SourcePath()), TPHARDWARE_STATUS_OK);
    const std::size_t mark = Mark();
    EXPECT_EQ(wrap.Close(nullptr), TPHARDWARE_STATUS_OK);
    EXPECT_EQ(Matching(mark, {"0x0001 0x0003 0x0402 "}).size(), 1u);
    EXPECT_EQ(TwainSessionMap::Find(1), nullptr);
    EXPECT_EQ(wrap.Close(nullptr), TPHARDWARE_STATUS_OK);
  }
  // The destructor closes a wrapper that is still open.
  {
    CTWAINwrap wrap;
    ASSERT_EQ(wrap.Open(nullptr, SourcePath()), TPHARDWARE_STATUS_OK);
  }
  EXPECT_EQ(Matching(0, {"0x0001 0x0003 0x0402 "}).size(), 2u);
  EXPECT_EQ(TwainSessionMap::Find(1), nullptr);
}

TEST_F(Wrap, TheFeederStatusFollowsTheSource) {
  const ScriptCase cases[] = {
      {"source synthetic\ncap 0x1003 6 1\n", TPHARDWARE_STATUS_ADF_PAGE},
      {"source synthetic\ncap 0x1003 6 0\n", TPHARDWARE_STATUS_ADF_EMPTY},
      // A feeder switched off counts as loaded: the flatbed has its page.
      {"source synthetic\ncap 0x1003 6 0\ncap-readback 0x1002 6 0\n", TPHARDWARE_STATUS_ADF_PAGE},
      {"source synthetic\ncap 0x1003 4 0\n", TPHARDWARE_STATUS_ADF_PAGE},
      {"source synthetic\nfail 1 1 2 cap=0x1003 rc=1 cc=13\n", TPHARDWARE_STATUS_ADF_PAGE},
      {"source synthetic\nfail 1 1 2 cap=0x1003 rc=1 cc=1\n", TPHARDWARE_STATUS_FAIL},
      {"source synthetic\nfail 1 1 2 cap=0x1002 rc=1 cc=1\n", TPHARDWARE_STATUS_FAIL},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.script);
    Script(c.script);
    CTWAINwrap wrap;
    ASSERT_EQ(wrap.Open(nullptr, SourcePath()), TPHARDWARE_STATUS_OK);
    EXPECT_EQ(wrap.GetADFStatus(), c.status);
  }
}

TEST_F(Wrap, ALastPageEndsTheBatch) {
  CTWAINwrap wrap;
  _TPSCANINFO info = FeederRecord();
  ASSERT_TRUE(Ready(wrap, info, "source synthetic\npages 1\nimage 64 8 8\ncap 0x1003 6 1\n"));
  info.Value = 77;
  const std::size_t mark = Mark();
  const Page page = ScanPage(wrap, info);
  EXPECT_EQ(page.start, TPHARDWARE_STATUS_OK);
  EXPECT_EQ(page.read, TPHARDWARE_STATUS_OK);
  EXPECT_EQ(page.finish, TPHARDWARE_STATUS_OK);
  EXPECT_EQ(page.bytes.size(), 64u * 8u);
  EXPECT_EQ(info.Value, 1);
  EXPECT_EQ(Matching(mark, {"0x0001 0x0009 0x0501 "}).size(), 1u) << "disabled once";
  // The batch is over: the feeder reads empty without asking the source.
  const std::size_t after = Mark();
  EXPECT_EQ(wrap.GetADFStatus(), TPHARDWARE_STATUS_ADF_EMPTY);
  EXPECT_TRUE(TraceSince(after).empty());
  // Closed and opened again, the wrapper asks the source again.
  ASSERT_EQ(wrap.Close(nullptr), TPHARDWARE_STATUS_OK);
  EXPECT_EQ(wrap.GetADFStatus(), TPHARDWARE_STATUS_FAIL);
  ASSERT_EQ(wrap.Open(nullptr, SourcePath()), TPHARDWARE_STATUS_OK);
  const std::size_t reopened = Mark();
  EXPECT_EQ(wrap.GetADFStatus(), TPHARDWARE_STATUS_ADF_PAGE);
  EXPECT_EQ(Matching(reopened, {"0x0001 0x0001 0x0002 ", "cap=0x1003"}).size(), 1u);
}

TEST_F(Wrap, PendingPagesKeepTheSourceEnabled) {
  CTWAINwrap wrap;
  _TPSCANINFO info = FeederRecord();
  ASSERT_TRUE(Ready(wrap, info, "source synthetic\npages 2\nimage 64 8 8\n"));
  const std::size_t mark = Mark();
  const Page first = ScanPage(wrap, info);
  EXPECT_EQ(first.finish, TPHARDWARE_STATUS_OK);
  EXPECT_EQ(info.Value, 0);
  EXPECT_EQ(info.PagesScanned, 1);
  EXPECT_EQ(wrap.GetADFStatus(), TPHARDWARE_STATUS_ADF_PAGE);
  const Page second = ScanPage(wrap, info);
  EXPECT_EQ(second.start, TPHARDWARE_STATUS_OK);
  EXPECT_EQ(second.finish, TPHARDWARE_STATUS_OK);
  EXPECT_EQ(info.Value, 1);
  EXPECT_EQ(info.PagesScanned, 2);
  EXPECT_EQ(Matching(mark, {"0x0001 0x0009 0x0502 "}).size(), 1u) << "enabled once for both pages";
  EXPECT_EQ(wrap.GetADFStatus(), TPHARDWARE_STATUS_ADF_EMPTY);
}

TEST_F(Wrap, DuplexPagesReportTheirSide) {
  Script("source synthetic\npages 1\nduplex\nimage 64 8 8\n");
  CTWAINwrap wrap;
  ASSERT_EQ(wrap.Open(nullptr, SourcePath()), TPHARDWARE_STATUS_OK);
  _TPSCANINFO info = FeederRecord();
  info.ADF = 2;
  info.Duplex = 1;
  ASSERT_EQ(wrap.Config(&info), TPHARDWARE_STATUS_OK);
  const Page front = ScanPage(wrap, info);
  EXPECT_EQ(front.finish, TPHARDWARE_STATUS_OK);
  EXPECT_EQ(info.PagesScanned, 1);
  EXPECT_EQ(info.ActiveSide, 0);
  const Page back = ScanPage(wrap, info);
  EXPECT_EQ(back.finish, TPHARDWARE_STATUS_OK);
  EXPECT_EQ(info.PagesScanned, 1);
  EXPECT_EQ(info.ActiveSide, 1);
  EXPECT_EQ(back.bytes[0], twainds::SyntheticByte(1, 1, 0, 0));
  EXPECT_EQ(info.Value, 1);
}

TEST_F(Wrap, ASizeBelowOneLineAsksForNothing) {
  CTWAINwrap wrap;
  _TPSCANINFO info = FeederRecord();
  ASSERT_TRUE(Ready(wrap, info, "source synthetic\npages 1\nimage 100 4 8\n"));
  ASSERT_EQ(wrap.Start(&info), TPHARDWARE_STATUS_OK);
  ASSERT_EQ(info.WidthBytes, 100);
  const std::size_t mark = Mark();
  std::vector<std::uint8_t> buffer(250, 0xEE);
  bool end = true;
  _TPSTATUS status = TPHARDWARE_STATUS_FAIL;
  EXPECT_EQ(wrap.Read(&info, buffer.data(), 99, &status, &end), 0);
  EXPECT_FALSE(end);
  const auto nothing = Matching(mark, {"0x0002 0x0103 0x0001 "});
  ASSERT_EQ(nothing.size(), 1u);
  EXPECT_NE(nothing[0].find("length=0 "), std::string::npos) << nothing[0];
  // 250 bytes hold two whole lines.
  EXPECT_EQ(wrap.Read(&info, buffer.data(), 250, &status, &end), 200);
  EXPECT_EQ(status, TPHARDWARE_STATUS_OK);
  EXPECT_EQ(info.LinesScanned, 2);
  EXPECT_EQ(buffer[200], 0xEE);
  const auto two = Matching(mark, {"0x0002 0x0103 0x0001 ", "length=200 "});
  EXPECT_EQ(two.size(), 1u);
}

TEST_F(Wrap, ALineSizeOfZeroIsRefused) {
  CTWAINwrap wrap;
  _TPSCANINFO info = FeederRecord();
  ASSERT_TRUE(Ready(wrap, info, "source synthetic\npages 1\nimage 100 4 8\n"));
  ASSERT_EQ(wrap.Start(&info), TPHARDWARE_STATUS_OK);
  info.WidthBytes = 0;
  const std::size_t mark = Mark();
  std::vector<std::uint8_t> buffer(400);
  bool end = true;
  _TPSTATUS status = TPHARDWARE_STATUS_OK;
  EXPECT_EQ(wrap.Read(&info, buffer.data(), 400, &status, &end), 0);
  EXPECT_EQ(status, TPHARDWARE_STATUS_FAIL);
  EXPECT_FALSE(end);
  EXPECT_TRUE(Matching(mark, {"0x0002 0x0103 "}).empty());
}

// The image of one page as the launcher receives it: red and blue exchanged in each
// pixel of a colour image, unless it is a JPEG stream.
TEST_F(Wrap, ColourArrivesBlueFirst) {
  struct Case {
    int bpp;
    std::int32_t compression;
    bool swapped;
  };
  const Case cases[] = {
      {24, 0, true}, {24, 1, false}, {24, 0x10004, true}, {8, 0, false}, {1, 0, false}, {48, 0, true},
  };
  constexpr int kWidth = 10, kLines = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE("bpp " + std::to_string(c.bpp) + " compression " + std::to_string(c.compression));
    CTWAINwrap wrap;
    _TPSCANINFO info = FeederRecord();
    ASSERT_TRUE(Ready(wrap, info,
                      "source synthetic\npages 1\nimage " + std::to_string(kWidth) + " " + std::to_string(kLines) +
                          " " + std::to_string(c.bpp) + "\n"));
    info.Compression = c.compression;
    const Page page = ScanPage(wrap, info);
    ASSERT_EQ(page.start, TPHARDWARE_STATUS_OK);
    EXPECT_EQ(page.read, TPHARDWARE_STATUS_OK);
    const int stride = ((c.bpp * kWidth + 7) / 8 + 3) / 4 * 4;
    EXPECT_EQ(info.WidthBytes, stride);
    EXPECT_EQ(info.PixelBits, c.bpp);
    ASSERT_EQ(page.bytes.size(), static_cast<std::size_t>(stride * kLines));
    // Where each byte of a line comes from: with the swap, byte k of a pixel group of
    // three samples takes the byte of the mirror sample.
    const int sample = c.bpp == 48 ? 2 : 1;
    const int group = 3 * sample;
    for (int line = 0; line < kLines; ++line) {
      for (int k = 0; k < stride; ++k) {
        int from = k;
        if (c.swapped && k < stride / group * group) {
          const int inGroup = k % group;
          const int s = inGroup / sample;
          from = k - inGroup + (2 - s) * sample + inGroup % sample;
        }
        ASSERT_EQ(page.bytes[static_cast<std::size_t>(line * stride + k)], twainds::SyntheticByte(1, 0, line, from))
            << "line " << line << " byte " << k;
      }
    }
  }
}

TEST_F(Wrap, ColourIsSwappedOnlyInWholeDeliveredLines) {
  CTWAINwrap wrap;
  _TPSCANINFO info = FeederRecord();
  ASSERT_TRUE(Ready(wrap, info, "source synthetic\npages 1\nimage 4 3 24\n"));
  ASSERT_EQ(wrap.Start(&info), TPHARDWARE_STATUS_OK);
  ASSERT_EQ(info.WidthBytes, 12);
  // Room for two lines and a bit: two lines are asked for and swapped, the rest untouched.
  std::vector<std::uint8_t> buffer(30, 0xEE);
  bool end = false;
  _TPSTATUS status = TPHARDWARE_STATUS_FAIL;
  ASSERT_EQ(wrap.Read(&info, buffer.data(), 30, &status, &end), 24);
  EXPECT_EQ(buffer[0], twainds::SyntheticByte(1, 0, 0, 2));
  EXPECT_EQ(buffer[2], twainds::SyntheticByte(1, 0, 0, 0));
  EXPECT_EQ(buffer[12], twainds::SyntheticByte(1, 0, 1, 2));
  EXPECT_EQ(buffer[24], 0xEE);
  EXPECT_EQ(buffer[26], 0xEE);
}

TEST_F(Wrap, TransferFailuresReachTheLauncherAsStatuses) {
  struct Case {
    const char* fault;
    _TPSTATUS status;
  };
  const Case cases[] = {
      {"jam", TPHARDWARE_STATUS_PAPERJAM},         {"doublefeed", TPHARDWARE_STATUS_DOUBLE_FEED},
      {"cancel", TPHARDWARE_STATUS_USERCANCEL},    {"cond=0x8000", TPHARDWARE_STATUS_DOCSKEW},
      {"cond=0x8001", TPHARDWARE_STATUS_SHIPLOCK}, {"cond=0x8002", TPHARDWARE_STATUS_BLANK_PAGE},
      {"cond=29", TPHARDWARE_STATUS_ADF_EMPTY},    {"cond=24", TPHARDWARE_STATUS_LIDOPEN},
      {"cond=0x8003", TPHARDWARE_STATUS_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    CTWAINwrap wrap;
    _TPSCANINFO info = FeederRecord();
    ASSERT_TRUE(Ready(wrap, info, std::string("source synthetic\npages 1\nimage 64 8 8\nfault 1 0 ") + c.fault + "\n"));
    info.Value = 5;
    const Page page = ScanPage(wrap, info);
    EXPECT_EQ(page.read, c.status);
    EXPECT_TRUE(page.bytes.empty());
    // A failed page does not end the batch normally.
    EXPECT_EQ(info.Value, 0);
  }
}

TEST_F(Wrap, CancelEndsTheBatch) {
  CTWAINwrap wrap;
  _TPSCANINFO info = FeederRecord();
  ASSERT_TRUE(Ready(wrap, info, "source synthetic\npages 3\nimage 64 8 8\n"));
  ASSERT_EQ(wrap.Start(&info), TPHARDWARE_STATUS_OK);
  const std::size_t mark = Mark();
  EXPECT_EQ(wrap.Cancel(), TPHARDWARE_STATUS_OK);
  EXPECT_EQ(Matching(mark, {"0x0001 0x0005 0x0701 "}).size(), 1u);
  EXPECT_EQ(Matching(mark, {"0x0001 0x0005 0x0007 "}).size(), 1u);
  EXPECT_EQ(Matching(mark, {"0x0001 0x0009 0x0501 "}).size(), 1u);
  EXPECT_EQ(wrap.GetADFStatus(), TPHARDWARE_STATUS_ADF_EMPTY);
  // The source is back in its set-up state: a new set-up and scan work.
  ASSERT_EQ(wrap.Config(&info), TPHARDWARE_STATUS_OK);
  EXPECT_EQ(ScanPage(wrap, info).finish, TPHARDWARE_STATUS_OK);
}

// A transfer-ready notice in flight when the launcher cancels lands after the source
// was disabled; it is stale, and the next page starts as usual.
TEST_F(Wrap, ALateTransferReadyNoticeLeavesTheNextStartWorking) {
  CTWAINwrap wrap;
  _TPSCANINFO info = FeederRecord();
  ASSERT_TRUE(Ready(wrap, info, "source synthetic\npages 3\nimage 64 8 8\n"));
  ASSERT_EQ(wrap.Start(&info), TPHARDWARE_STATUS_OK);
  EXPECT_EQ(wrap.Cancel(), TPHARDWARE_STATUS_OK);
  twain::TW_IDENTITY source{};
  twain::TW_IDENTITY bridge{};
  bridge.Id = wrap.SessionId();
  EXPECT_EQ(DSMEntryCallback(&source, &bridge, twain::DG_CONTROL, twain::DAT_NULL, twain::MSG_XFERREADY, nullptr),
            twain::TWRC_SUCCESS);
  ASSERT_EQ(wrap.Config(&info), TPHARDWARE_STATUS_OK);
  const Page page = ScanPage(wrap, info);
  EXPECT_EQ(page.start, TPHARDWARE_STATUS_OK);
  EXPECT_EQ(page.finish, TPHARDWARE_STATUS_OK);
  EXPECT_EQ(page.bytes.size(), 64u * 8u);
}

// The launcher's window procedure cancels, ends the page (its FINISH re-entered) or
// releases the device from a message the transfer wait dispatches: the start ends as
// cancelled at once (not after the wait's idle budget, nor as a failure of the next
// message), the source stays disabled, and the next page (or the next open) starts as
// usual. (One sheet: a page the source had ready by then is its last, so the end of the
// page ends the batch too.)
TEST_F(Wrap, ACancelFinishOrCloseDuringTheTransferWaitEndsTheStartAndIsKept) {
  for (const Interruption by : kInterruptions) {
    SCOPED_TRACE(NameOf(by));
    CTWAINwrap wrap;
    _TPSCANINFO info = FeederRecord();
    ASSERT_TRUE(Ready(wrap, info, "source synthetic\npages 1\nimage 64 8 8\n"));
    ASSERT_TRUE(PostInterruption(wrap, info, by));
    // And the launcher's next message, which the source is no longer there to look at.
    ASSERT_TRUE(plat::postThreadMessage(plat::currentThreadId(), plat::msg::App + 3));
    const std::size_t mark = Mark();
    EXPECT_EQ(wrap.Start(&info), TPHARDWARE_STATUS_USERCANCEL);
    plat::Message m;
    while (plat::peekMessage(m, true)) {
    }
    // Disabled once, by the cancel, finish or close (a transfer-ready notice that crossed
    // it is reset first), and not set up for a transfer afterwards.
    EXPECT_EQ(Matching(mark, {"0x0001 0x0009 0x0501 ", "-> rc=0"}).size(), 1u);
    EXPECT_TRUE(Matching(mark, {"0x0001 0x0006 0x0001 "}).empty());
    if (by == Interruption::Close) {
      EXPECT_EQ(wrap.SessionId(), 0u);
      ASSERT_EQ(wrap.Open(nullptr, SourcePath()), TPHARDWARE_STATUS_OK);
    } else if (by == Interruption::Cancel) {
      EXPECT_EQ(wrap.GetADFStatus(), TPHARDWARE_STATUS_ADF_EMPTY);
    }
    // The set-up of the next page, with no settings text (an end of the batch has left 1
    // in Value).
    info.Value = 0;
    ASSERT_EQ(wrap.Config(&info), TPHARDWARE_STATUS_OK);
    const Page page = ScanPage(wrap, info);
    EXPECT_EQ(page.start, TPHARDWARE_STATUS_OK);
    EXPECT_EQ(page.finish, TPHARDWARE_STATUS_OK);
  }
}

// The source fails on a message the transfer wait offers it: no transfer is ready, the
// start ends with the source's failure and sets up no transfer, and the launcher's
// message still reaches its window.
TEST_F(Wrap, ASourceFailingAMessageOfTheWaitEndsTheStartWithItsFailure) {
  const ScriptCase cases[] = {
      {"fail 1 2 0x0601 rc=1 cc=24\n", TPHARDWARE_STATUS_LIDOPEN},
      {"fail 1 2 0x0601 rc=1 cc=4\n", TPHARDWARE_STATUS_DRIVERBUSY},
      {"fail 1 2 0x0601 rc=1 cc=1\n", TPHARDWARE_STATUS_FAIL},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.script);
    CTWAINwrap wrap;
    _TPSCANINFO info = FeederRecord();
    ASSERT_TRUE(Ready(wrap, info, std::string("source synthetic\npages 1\nimage 64 8 8\n") + c.script));
    plat::ensureMessageQueue();
    bool ran = false;
    ASSERT_TRUE(plat::postThreadMessage(plat::currentThreadId(), plat::msg::App + 1, 0, 0, [&ran] { ran = true; }));
    const std::size_t mark = Mark();
    EXPECT_EQ(wrap.Start(&info), c.status);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(Matching(mark, {"0x0001 0x0006 0x0001 "}).empty());
    wrap.Cancel();
  }
}

// The launcher's scan direction is its double-feed flag up to 100 and the address of its
// data above; only an address reaches the source as a pointer.
TEST_F(Wrap, OnlyLauncherAddressesAreHandedOnAsPointers) {
  LauncherBlock block(4096);
  const std::int32_t address = block.Address();
  char expected[32];
  std::snprintf(expected, sizeof expected, "data=0x%08x ", static_cast<unsigned>(address));
  struct Case {
    std::int32_t scanDirection;
    std::int32_t rawDataFormat;
    std::vector<std::string> start;   // the private messages' data at Start, in order
    std::vector<std::string> finish;  // at Finish
  };
  const Case cases[] = {
      {0, 0, {"0x8002 origin=1 data=0x00000000 "}, {}},
      {1, 0, {"0x8002 origin=1 data=0x00000000 "}, {}},
      {100, 0, {"0x8002 origin=1 data=0x00000000 "}, {}},
      {address, 0, {std::string("0x8002 origin=1 ") + expected}, {std::string("0x8002 origin=1 ") + expected}},
      {1, address, {"0x8002 origin=1 data=0x00000000 ", std::string("0x8003 origin=1 ") + expected}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scanDirection);
    Script("source synthetic\npages 1\nimage 64 8 8\n");
    CTWAINwrap wrap;
    ASSERT_EQ(wrap.Open(nullptr, SourcePath()), TPHARDWARE_STATUS_OK);
    _TPSCANINFO info = FeederRecord();
    info.ScanDirection = c.scanDirection;
    info.RawDataFormat = c.rawDataFormat;
    ASSERT_EQ(wrap.Config(&info), TPHARDWARE_STATUS_OK);
    std::size_t mark = Mark();
    ASSERT_EQ(wrap.Start(&info), TPHARDWARE_STATUS_OK);
    std::vector<std::string> sent;
    for (const std::string& line : Matching(mark, {"0x0001 0x0009 0x800"})) sent.push_back(line);
    ASSERT_EQ(sent.size(), c.start.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_NE(sent[i].find(c.start[i]), std::string::npos) << sent[i];
    std::vector<std::uint8_t> buffer(64 * 8);
    bool end = false;
    _TPSTATUS status = TPHARDWARE_STATUS_FAIL;
    wrap.Read(&info, buffer.data(), static_cast<long>(buffer.size()), &status, &end);
    mark = Mark();
    EXPECT_EQ(wrap.Finish(&info), TPHARDWARE_STATUS_OK);
    sent = Matching(mark, {"0x0001 0x0009 0x800"});
    ASSERT_EQ(sent.size(), c.finish.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_NE(sent[i].find(c.finish[i]), std::string::npos) << sent[i];
  }
}

TEST_F(Wrap, APrivateMessageFailureClosesTheSource) {
  CTWAINwrap wrap;
  _TPSCANINFO info = FeederRecord();
  ASSERT_TRUE(Ready(wrap, info, "source synthetic\nfail 1 9 0x8002 rc=1 cc=1\n"));
  const std::size_t mark = Mark();
  EXPECT_EQ(wrap.Start(&info), TPHARDWARE_STATUS_FAIL);
  EXPECT_EQ(Matching(mark, {"0x0001 0x0003 0x0402 "}).size(), 1u);
  EXPECT_TRUE(Matching(mark, {"0x0001 0x0009 0x0502 "}).empty());
}

// A source that could not be enabled is enabled again by the next start.
TEST_F(Wrap, AFailedEnableIsTriedAgain) {
  CTWAINwrap wrap;
  _TPSCANINFO info = FeederRecord();
  ASSERT_TRUE(Ready(wrap, info, "source synthetic\npages 1\nimage 64 8 8\nfail 1 9 0x0502 rc=1 cc=24 times=1\n"));
  EXPECT_EQ(wrap.Start(&info), TPHARDWARE_STATUS_LIDOPEN);
  EXPECT_EQ(wrap.GetADFStatus(), TPHARDWARE_STATUS_ADF_PAGE);
  const std::size_t mark = Mark();
  const Page page = ScanPage(wrap, info);
  EXPECT_EQ(page.start, TPHARDWARE_STATUS_OK);
  EXPECT_EQ(page.finish, TPHARDWARE_STATUS_OK);
  EXPECT_EQ(Matching(mark, {"0x0001 0x0009 0x0502 "}).size(), 1u);
}

// The source says a transfer is ready through the callback from its own thread and puts
// nothing into the thread's queue: the start goes on at once. The test ends the wait
// with a quit request if it lasts far longer than any such call could, and fails then.
TEST_F(Wrap, ACallbackAloneStartsTheTransfer) {
  for (const char* callback : {"callback null\n", "callback invoke\n"}) {
    SCOPED_TRACE(callback);
    Script(std::string("source synthetic\npages 1\nimage 64 8 8\nxferready thread\n") + callback);
    std::promise<DWORD> thread;
    std::promise<bool> quitSeen;
    auto done = std::async(std::launch::async, [&] {
      thread.set_value(plat::currentThreadId());
      plat::ensureMessageQueue();
      CTWAINwrap wrap;
      _TPSCANINFO info = FeederRecord();
      _TPSTATUS status = wrap.Open(nullptr, SourcePath());
      if (status == TPHARDWARE_STATUS_OK) status = wrap.Config(&info);
      if (status == TPHARDWARE_STATUS_OK) status = wrap.Start(&info);
      plat::Message m;
      bool quit = false;
      while (plat::peekMessage(m, true)) quit = quit || m.id == plat::msg::Quit;
      quitSeen.set_value(quit);
      return status;
    });
    const DWORD id = thread.get_future().get();
    if (done.wait_for(std::chrono::milliseconds(testsupport::kLongWaitMs)) != std::future_status::ready) {
      plat::postThreadMessage(id, plat::msg::Quit);
      ADD_FAILURE() << "the start waited for a message";
    }
    EXPECT_EQ(done.get(), TPHARDWARE_STATUS_OK);
    EXPECT_FALSE(quitSeen.get_future().get());
  }
}

// The source also posts its notice to the thread's queue and claims it when offered.
TEST_F(Wrap, ATransferReadyMessageStartsTheTransfer) {
  CTWAINwrap wrap;
  _TPSCANINFO info = FeederRecord();
  ASSERT_TRUE(Ready(wrap, info, "source synthetic\npages 1\nimage 64 8 8\nxferready thread\npost-message\n"));
  const Page page = ScanPage(wrap, info);
  EXPECT_EQ(page.start, TPHARDWARE_STATUS_OK);
  EXPECT_EQ(page.finish, TPHARDWARE_STATUS_OK);
  EXPECT_EQ(page.bytes.size(), 64u * 8u);
}

// A quit request that arrives while the start waits ends the wait and stays in the
// thread's queue for its own loop.
TEST_F(Wrap, AQuitRequestDuringTheWaitIsKept) {
  CTWAINwrap wrap;
  _TPSCANINFO info = FeederRecord();
  ASSERT_TRUE(Ready(wrap, info, "source synthetic\npages 1\nimage 64 8 8\nxferready inline\n"));
  plat::ensureMessageQueue();
  ASSERT_TRUE(plat::postThreadMessage(plat::currentThreadId(), plat::msg::Quit, 3));
  wrap.Start(&info);
  plat::Message m;
  ASSERT_TRUE(plat::peekMessage(m, true));
  EXPECT_EQ(m.id, plat::msg::Quit);
  EXPECT_EQ(m.wParam, 3u);
  wrap.Cancel();
}

TEST_F(Wrap, ForeignMessagesAreDispatchedDuringTheWait) {
  CTWAINwrap wrap;
  _TPSCANINFO info = FeederRecord();
  ASSERT_TRUE(Ready(wrap, info, "source synthetic\npages 1\nimage 64 8 8\nxferready thread\npost-message\n"));
  plat::ensureMessageQueue();
  bool ran = false;
  ASSERT_TRUE(plat::postThreadMessage(plat::currentThreadId(), plat::msg::App + 1, 0, 0, [&ran] { ran = true; }));
  EXPECT_EQ(wrap.Start(&info), TPHARDWARE_STATUS_OK);
  EXPECT_TRUE(ran);
  wrap.Cancel();
}

}  // namespace
