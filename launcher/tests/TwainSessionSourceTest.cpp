// The session layer against the scanner's data source stand-in (FL5180.ds), scripted
// through its script file and watched through its trace: opening and closing, the
// identity the source sees, the negotiation at open, condition codes, feeder values and
// the transfer-ready callback from the source's own thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frontends/twainsource/SourceTrace.h"
#include "launcher/TwainSession.h"
#include "platform/os/kernelobjects/Wait.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace twain;

// The session's id serves twice: OpenDSM puts it into the application identity, which the source
// reports back as the origin, and it is the key under which the transfer-ready callback finds the
// session in TwainSessionMap.
constexpr std::uint32_t kId = 5;

class Source : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ofstream in Script creates no directories and would fail without a word, so the folder
    // has to exist before a test writes its script.
    std::filesystem::create_directories(root.path() / "twain");
    TW_IDENTITY identity{};
    identity.Version.MajorNum = 5;
    identity.Version.MinorNum = 1;
    identity.ProtocolMajor = 2;
    identity.ProtocolMinor = 2;
    identity.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2;
    std::strcpy(identity.Manufacturer, "Merrowind");
    std::strcpy(identity.ProductFamily, "Launcher");
    std::strcpy(identity.ProductName, "Button bridge");
    // OpenDS accepts only a session whose manager is open, so each test starts from that state.
    // The versions, protocol and groups set above are what SeesTheBridgesIdentity reads back from
    // the trace.
    ASSERT_EQ(OpenDSM(s, kId, identity), 0u);
  }
  void TearDown() override {
    // The session leaves the table first, so a late notice from the source's thread no longer
    // finds it while it is being closed and destroyed.
    TwainSessionMap::Erase(kId);
    // Takes down whatever state a test ended in, also after a failed ASSERT. The answers are
    // ignored because some of the steps are refused in the lower states; CloseDS is the one that
    // has to run last.
    if (s.State() >= kStateSourceOpen) {
      bool pending = false;
      EndXfer(s, pending);
      ResetXfers(s);
      DisableDS(s);
      CloseDS(s);
    }
  }

  void Script(const std::string& text) {
    // Each call replaces the previous script. The stream is a temporary, so the file is flushed
    // and closed by the end of the statement, before a following Open can load the source.
    std::ofstream(root.path() / "twain" / "FL5180.ds.script") << "source synthetic\n" << text << "\n";
  }
  std::vector<twainds::TraceRecord> Trace() const {
    // Reads the file anew on each call, so a result is a snapshot; lines the source writes later
    // need another call.
    return twainds::ReadTrace(root.path() / "twain" / "FL5180.ds.trace");
  }
  std::vector<twainds::TraceRecord> TraceOf(std::uint32_t dg, std::uint16_t dat, std::uint16_t msg) const {
    std::vector<twainds::TraceRecord> out;
    for (const auto& r : Trace())
      if (r.is(dg, dat, msg)) out.push_back(r);
    return out;
  }
  TwainResult Open() { return OpenDS(s, m_path.c_str()); }

  testsupport::TempMachineRoot root;
  TwainSession s;

 private:
  // m_path is built from m_host, and members are initialised in the order they are declared, so
  // m_host has to stay above it.
  const std::string m_host = FL5180_TWAIN_DS;
  const std::u16string m_path{m_host.begin(), m_host.end()};
};

TEST_F(Source, OpensEnablesDisablesAndCloses) {
  Script("");
  ASSERT_EQ(Open(), 0u);
  EXPECT_EQ(s.State(), kStateSourceOpen);
  EXPECT_EQ(s.m_sourceIdentity.Id, kId);
  EXPECT_EQ(s.m_units, TWUN_INCHES);
  // In the table, so that the source's transfer-ready notice from its own thread reaches
  // the session; the source disables only once the ready transfer is given up.
  TwainSessionMap::Insert(kId, &s);
  plat::Event* event = nullptr;
  ASSERT_EQ(EnableDS(s, &event), 0u);
  EXPECT_EQ(event, &s.m_transferEvent);
  EXPECT_GE(s.State(), kStateSourceEnabled);
  // The notice may come from another thread, so the state is checked only after the event has been
  // signalled. Reading it right after EnableDS could give either state, which is why the check
  // above is only a lower bound.
  ASSERT_EQ(plat::wait(s.m_transferEvent, 10000).status, plat::WaitStatus::Signalled) << "no transfer-ready notice";
  EXPECT_EQ(s.State(), kStateTransferReady);
  EXPECT_EQ(ResetXfers(s), 0u);
  EXPECT_EQ(s.State(), kStateSourceEnabled);
  EXPECT_EQ(DisableDS(s), 0u);
  EXPECT_EQ(s.State(), kStateSourceOpen);
  EXPECT_EQ(CloseDS(s), 0u);
  EXPECT_EQ(s.State(), kStateManagerOpen);
  // Closing also unloads the source's library. The trace can still be read below because it is a
  // file and does not depend on the loaded source.
  EXPECT_FALSE(s.m_library);
  EXPECT_EQ(CloseDSM(s), 0u);
  EXPECT_EQ(s.State(), kStateManagerClosed);

  const auto enable = TraceOf(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS);
  ASSERT_EQ(enable.size(), 1u);
  EXPECT_EQ(enable[0].field("showui"), "0");
  EXPECT_EQ(enable[0].field("modalui"), "0");
  EXPECT_EQ(enable[0].field("parent"), "0");
  EXPECT_EQ(TraceOf(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS).size(), 1u);
  EXPECT_EQ(TraceOf(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS).size(), 1u);
}

TEST_F(Source, SeesTheBridgesIdentity) {
  Script("");
  ASSERT_EQ(Open(), 0u);
  const auto open = TraceOf(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].field("origin"), std::to_string(kId));
  EXPECT_EQ(open[0].field("app"), "Button bridge");
  EXPECT_EQ(open[0].field("manufacturer"), "Merrowind");
  EXPECT_EQ(std::strtoul(open[0].field("groups").c_str(), nullptr, 0), DG_CONTROL | DG_IMAGE | DF_APP2);
  EXPECT_EQ(open[0].field("protocol"), "2.2");
  EXPECT_EQ(open[0].field("version"), "5.1");
  EXPECT_EQ(open[0].rc, TWRC_SUCCESS);
  // The negotiation that follows, in order.
  std::vector<std::string> caps;
  // Callback lines are left out because the source sends those. The pairs are message and
  // capability: 6 sets and 2 reads the current value, so each of the indicators, the transfer
  // mechanism and the units is set and then read back before the next one.
  for (const auto& r : Trace())
    if (!r.callback && r.dat == DAT_CAPABILITY) caps.push_back(std::to_string(r.msg) + ":" + r.field("cap"));
  const std::vector<std::string> expected = {"6:0x100b", "2:0x100b", "6:0x0103", "2:0x0103", "6:0x0102", "2:0x0102"};
  EXPECT_EQ(caps, expected);
}

// The check comes before anything is sent to open the source: neither the entry points nor
// MSG_OPENDS appear in the trace, and both the library and the entry pointer are given up again.
TEST_F(Source, WithoutDs2ItIsNotOpened) {
  Script("no-ds2");
  EXPECT_EQ(Open(), kTwainSeqError);
  EXPECT_EQ(s.State(), kStateManagerOpen);
  EXPECT_FALSE(s.m_library);
  EXPECT_EQ(s.m_entry, nullptr);
  EXPECT_TRUE(TraceOf(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS).empty());
  EXPECT_TRUE(TraceOf(DG_CONTROL, DAT_ENTRYPOINT, MSG_SET).empty());
}

TEST_F(Source, IndicatorsUnsupportedStillOpens) {
  // The set of the indicators is answered with failure and condition 13, capability unsupported.
  // That alone does not stop the opening, but the value is not recorded as set.
  Script("fail 1 1 6 cap=0x100b rc=1 cc=13");
  ASSERT_EQ(Open(), 0u);
  EXPECT_EQ(s.State(), kStateSourceOpen);
  EXPECT_EQ(s.m_setValues.count(CAP_INDICATORS), 0u);
}

// The set succeeds but the read-back says the indicators are still on, which ends the opening. By
// then the source itself was open, so it has to receive exactly one MSG_CLOSEDS before the library
// goes.
TEST_F(Source, IndicatorsReadingBackTrueDoNotOpen) {
  Script("cap-readback 0x100b 6 1");
  EXPECT_EQ(Open(), kTwainBummer);
  EXPECT_EQ(s.State(), kStateManagerOpen);
  EXPECT_FALSE(s.m_library);
  EXPECT_EQ(TraceOf(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS).size(), 1u);
}

TEST_F(Source, UnitsFallBackToCentimetres) {
  Script("units 5,1");
  ASSERT_EQ(Open(), 0u);
  EXPECT_EQ(s.m_units, TWUN_CENTIMETERS);
  std::vector<std::string> unitsSet;
  for (const auto& r : TraceOf(DG_CONTROL, DAT_CAPABILITY, MSG_SET))
    if (r.field("cap") == "0x0102") unitsSet.push_back(r.field("values") + "/" + std::to_string(r.rc));
  // Inches, value 0, are tried first and refused with return code 1; centimetres, value 1, are
  // then accepted.
  EXPECT_EQ(unitsSet, (std::vector<std::string>{"0/1", "1/0"}));

  const Fix32Value right = Fix32Value::FromFix32(Fix32FromDouble(8.5));
  ASSERT_EQ(SetImageLayout(s, Fix32Value::Integer(0), Fix32Value::Integer(0), right, Fix32Value::Integer(11), 1, 1, 1),
            0u);
  const auto layout = TraceOf(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET);
  ASSERT_EQ(layout.size(), 1u);
  const std::string frame = layout[0].field("frame");
  double l = -1, t = -1, r = -1, b = -1;
  ASSERT_EQ(std::sscanf(frame.c_str(), "%lf,%lf,%lf,%lf", &l, &t, &r, &b), 4) << frame;
  EXPECT_NEAR(l, 0, 0.0001);
  EXPECT_NEAR(t, 0, 0.0001);
  // The caller speaks inches and the source receives its own unit: 8.5 * 2.54 = 21.59 and 11 *
  // 2.54 = 27.94. The tolerance of 0.0001 leaves room for the 1/65536 steps of the fixed-point
  // fields.
  EXPECT_NEAR(r, 21.59, 0.0001);
  EXPECT_NEAR(b, 27.94, 0.0001);
}

TEST_F(Source, AFailureWithConditionZeroIsSuccess) {
  Script("fail 1 1 6 cap=0x1101 rc=1 cc=0");
  ASSERT_EQ(Open(), 0u);
  EXPECT_EQ(SetCapability(s, ICAP_BRIGHTNESS, TWTY_INT32, TWON_ONEVALUE, false, Fix32Value::Integer(10)), 0u);
  const auto status = TraceOf(DG_CONTROL, DAT_STATUS, MSG_GET);
  ASSERT_FALSE(status.empty());
  // The status query itself must have succeeded, so the zero is a condition the source really
  // reported and not the result of a failed query.
  EXPECT_EQ(status.back().rc, TWRC_SUCCESS);
}

TEST_F(Source, ConditionsOfRefusals) {
  Script("fail 1 1 6 cap=0x1101 rc=1 cc=10");
  ASSERT_EQ(Open(), 0u);
  EXPECT_EQ(SetCapability(s, ICAP_BRIGHTNESS, TWTY_INT32, TWON_ONEVALUE, false, Fix32Value::Integer(10)),
            kTwainBadValue);
  // A refused value must not be remembered, since m_setValues stands for what the source has
  // accepted.
  EXPECT_EQ(s.m_setValues.count(ICAP_BRIGHTNESS), 0u);
}

TEST_F(Source, FeederEnabledValues) {
  struct Case {
    const char* script;
    std::vector<std::int64_t> values;
  };
  // An enumeration is listed in the source's order. A single value is listed first and followed by
  // the opposite one if the source accepts it, hence {1, 0}; a source that refuses the opposite
  // yields just {1}.
  const Case cases[] = {
      {"feeder-enabled enum\ncap 0x1002 6 1", {0, 1}},
      {"feeder-enabled onevalue\ncap 0x1002 6 1", {1, 0}},
      {"feeder-enabled fixed\ncap 0x1002 6 1", {1}},
  };
  for (const Case& c : cases) {
    Script(c.script);
    ASSERT_EQ(Open(), 0u) << c.script;
    std::vector<Fix32Value> values;
    EXPECT_EQ(GetFeederEnabledValues(s, values), 0u) << c.script;
    std::vector<std::int64_t> got;
    for (const Fix32Value& v : values) got.push_back(v.value);
    EXPECT_EQ(got, c.values) << c.script;
    // The count is checked first because operator[] would insert a default entry and hide a
    // missing one.
    ASSERT_EQ(s.m_setValues.count(CAP_FEEDERENABLED), 1u) << c.script;
    EXPECT_EQ(s.m_setValues[CAP_FEEDERENABLED].value, 1) << c.script;
    // Probing leaves the source at the value it had.
    std::uint16_t type = 0;
    Fix32Value now;
    EXPECT_EQ(GetCapability(s, CAP_FEEDERENABLED, type, now), 0u) << c.script;
    EXPECT_EQ(now.value, 1) << c.script;
    // Closing returns the session to the manager-open state, without which the next case's Open
    // would be refused.
    EXPECT_EQ(CloseDS(s), 0u);
  }
}

TEST_F(Source, TransferReadyFromTheSourcesThread) {
  struct Case {
    const char* script;
    const char* dat;
    const char* msg;  // MSG_XFERREADY itself, or inside a TW_CALLBACK
    const char* thread;
  };
  // In the inline case the source calls back on the thread that is still inside EnableDS, so the
  // session must accept the notice before that call has returned.
  const Case cases[] = {
      {"xferready thread\ncallback null", "0x0000", "0x0101", "other"},
      {"xferready thread\ncallback invoke", "0x0010", "0x0903", "other"},
      {"xferready inline\ncallback null", "0x0000", "0x0101", "same"},
  };
  for (const Case& c : cases) {
    Script(c.script);
    // Starts each case with an empty trace, so that the single callback line counted below belongs
    // to this case.
    std::filesystem::remove(root.path() / "twain" / "FL5180.ds.trace");
    ASSERT_EQ(Open(), 0u) << c.script;
    TwainSessionMap::Insert(kId, &s);
    plat::Event* event = nullptr;
    ASSERT_EQ(EnableDS(s, &event), 0u) << c.script;
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(plat::wait(*event, 10000).status, plat::WaitStatus::Signalled)
        << c.script << ": no transfer-ready callback within 10 s";
    EXPECT_EQ(s.State(), kStateTransferReady) << c.script;
    EXPECT_EQ(s.LastMessage(), MSG_XFERREADY) << c.script;
    // The source writes its callback line once the callback has answered: wait for it.
    std::vector<twainds::TraceRecord> callbacks;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      // Every round reads the whole trace again, so the list is emptied first or the same line
      // would be counted twice.
      callbacks.clear();
      for (const auto& r : Trace())
        if (r.callback) callbacks.push_back(r);
      if (!callbacks.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(callbacks.size(), 1u) << c.script << ": no callback line in the trace within 10 s";
    EXPECT_EQ(callbacks[0].field("dat"), c.dat) << c.script;
    EXPECT_EQ(callbacks[0].field("msg"), c.msg) << c.script;
    EXPECT_EQ(callbacks[0].field("thread"), c.thread) << c.script;
    EXPECT_EQ(callbacks[0].rc, TWRC_SUCCESS) << c.script;
    // Removed from the table before the session steps down, so no further notice can move the
    // state during the three calls below.
    TwainSessionMap::Erase(kId);
    EXPECT_EQ(ResetXfers(s), 0u) << c.script;
    EXPECT_EQ(DisableDS(s), 0u) << c.script;
    EXPECT_EQ(CloseDS(s), 0u) << c.script;
  }
}

TEST_F(Source, AnExceptionInsideTheSourceIsCaught) {
  Script("throw 1 1 2");
  ASSERT_EQ(Open(), kTwainBummer);  // the read-back of the indicators raises
  EXPECT_EQ(s.State(), kStateManagerOpen);
  EXPECT_FALSE(s.m_library);
}

}  // namespace
