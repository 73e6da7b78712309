// The data source FL5180.ds loaded as the bridge loads it, in a machine root of the test's
// own, driven through DS_Entry by a small source manager: its identity and entry point,
// its states, its capabilities, its scripted faults, its synthetic pages and their
// transfer in memory, its notice of a ready transfer and its trace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "SourceManager.h"
#include "devcore/DevCoreInterface.h"
#include "frontends/twainsource/DataSource.h"
#include "frontends/twainsource/SourceTrace.h"
#include "frontends/twainsource/SyntheticPage.h"
#include "platform/os/base/Process.h"
#include "platform/os/kernelobjects/MessageQueue.h"
#include "platform/os/twain/Twain.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace twain;
using twainds::CapValue;
using twaintest::PageInfo;
using twaintest::SourceManager;
using twaintest::Transfer;

// A generous bound for a notice that by default comes from the source's own thread.
constexpr std::chrono::seconds kCallbackWait{20};

// Gives each test its own machine root, so scripts and traces do not carry over between tests.
// m_dsm stays empty until a derived fixture loads the source.
class DataSource : public ::testing::Test {
 protected:
  // Replaces the whole script. The temporary stream is closed at the end of the statement, so the
  // text is on disk when the function returns.
  void script(const std::string& text) {
    std::filesystem::create_directories(m_root.path() / "twain");
    std::ofstream(m_root.path() / "twain" / "FL5180.ds.script") << text;
  }
  // Reads the file again at each call, so it shows the lines written up to that moment.
  std::vector<twainds::TraceRecord> trace() const {
    return twainds::ReadTrace(m_root.path() / "twain" / "FL5180.ds.trace");
  }
  // The last trace record of the triplet.
  twainds::TraceRecord last(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg) const {
    // With no match the default record is returned, whose rc of -1 makes a check for TWRC_SUCCESS
    // fail rather than pass by accident.
    twainds::TraceRecord found;
    for (const auto& r : trace())
      if (r.is(dg, dat, msg)) found = r;
    return found;
  }
  // A failed ASSERT ends this helper and marks the test failed, but the calling test runs on.
  void openSource() {
    std::string why;
    ASSERT_TRUE(m_dsm->open(&why)) << why << " failed";
  }
  // Enabled, and the transfer announced.
  void enableAndWait() {
    ASSERT_EQ(m_dsm->enable(), TWRC_SUCCESS);
    // The source enters state 6 with the notice, so a test that transfers must wait here first:
    // enabling alone leaves it in state 5.
    ASSERT_TRUE(m_dsm->waitForCallback(MSG_XFERREADY, kCallbackWait)) << "no MSG_XFERREADY came";
  }

  // Declared before m_dsm and so destroyed after it: the source is unloaded while its folder still
  // exists.
  testsupport::TempMachineRoot m_root;
  std::unique_ptr<SourceManager> m_dsm;
};

// A source loaded after the test's script is written.
class LoadedSource : public DataSource {
 protected:
  // FL5180_TWAIN_DS is the path of the source's library. Calling this again replaces both the
  // script and the loaded source.
  void load(const std::string& text) {
    script(text);
    m_dsm = std::make_unique<SourceManager>(FL5180_TWAIN_DS);
    ASSERT_TRUE(m_dsm->loaded());
  }
  void TearDown() override {
    // A test that stopped before loading has nothing to wind down.
    if (!m_dsm) return;
    // Back to state 3 whatever the test left (7 or 6 to 5, 5 to 4, 4 to 3); unloading
    // never leaves a thread behind.
    TW_PENDINGXFERS p{};
    // The answers are left unchecked on purpose: a step that does not fit the state the test ended
    // in is refused and the next one is tried.
    m_dsm->call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p);
    m_dsm->call(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &p);
    m_dsm->disable();
    m_dsm->close();
    m_dsm.reset();
  }
};

// ------------------------------------------------------------------ identity and entry point

TEST_F(LoadedSource, TheIdentityQueryWithoutAnOriginNamesTheSourceAndItsVersionTwoGroups) {
  load("source synthetic\n");
  TW_IDENTITY id{};
  // This call passes no origin identity, as happens before the application is known to the source;
  // the trace then writes "null" in place of an id.
  ASSERT_EQ(m_dsm->call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_PRIVATE_IDENTITY, &id), TWRC_SUCCESS);
  EXPECT_NE(id.SupportedGroups & DF_DS2, 0u);
  // The mask strips the flag bits, so this checks the exact set of data groups, while the line
  // before checks the flag alone.
  EXPECT_EQ(id.SupportedGroups & DG_MASK, DG_CONTROL | DG_IMAGE);
  EXPECT_STREQ(id.Manufacturer, "Merrowind");
  EXPECT_STREQ(id.ProductName, "FL5180");
  EXPECT_EQ(id.ProtocolMajor, 2);
  EXPECT_EQ(id.ProtocolMinor, 2);
  const auto r = last(DG_CONTROL, DAT_IDENTITY, MSG_PRIVATE_IDENTITY);
  EXPECT_EQ(r.field("origin"), "null");
  EXPECT_EQ(r.rc, TWRC_SUCCESS);
}

TEST_F(LoadedSource, NoDs2LeavesTheFlagOut) {
  // Same query as the test before, with one directive added, so the directive alone accounts for
  // the missing flag.
  load("source synthetic\nno-ds2\n");
  TW_IDENTITY id{};
  ASSERT_EQ(m_dsm->call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_PRIVATE_IDENTITY, &id), TWRC_SUCCESS);
  EXPECT_EQ(id.SupportedGroups & DF_DS2, 0u);
}

TEST_F(LoadedSource, ARefusedEntryPointFailsAndTheSourceCannotAnswerContainers) {
  load("source synthetic\nrefuse-entrypoint\n");
  ASSERT_EQ(m_dsm->queryIdentity(), TWRC_SUCCESS);
  EXPECT_EQ(m_dsm->giveEntryPoint(), TWRC_FAILURE);
  // The failure is checked twice, as the condition the application asks for and as the rc and cc
  // of the trace line, since both must tell the same story.
  EXPECT_EQ(m_dsm->condition(), TWCC_BUMMER);
  const auto r = last(DG_CONTROL, DAT_ENTRYPOINT, MSG_SET);
  EXPECT_EQ(r.rc, TWRC_FAILURE);
  EXPECT_EQ(r.cc, TWCC_BUMMER);
}

TEST_F(LoadedSource, AnEntryPointWithoutItsFunctionsIsRefused) {
  load("source synthetic\n");
  ASSERT_EQ(m_dsm->queryIdentity(), TWRC_SUCCESS);
  TW_ENTRYPOINT empty{};
  // The size is right and the function pointers are null, so the refusal can only be about the
  // functions. Its condition differs from the scripted refusal, which answers TWCC_BUMMER.
  empty.Size = sizeof empty;
  EXPECT_EQ(m_dsm->call(DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &empty), TWRC_FAILURE);
  EXPECT_EQ(m_dsm->condition(), TWCC_BADVALUE);
}

// ------------------------------------------------------------------ states

TEST_F(LoadedSource, OpeningAndClosingFollowTheStates) {
  // Walks up from state 3 and back down, trying at each stop a call that does not belong there.
  // The order of the steps matters, as each one relies on the state the last one left.
  load("source synthetic\n");
  openSource();
  EXPECT_EQ(m_dsm->call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &m_dsm->source), TWRC_FAILURE) << "open twice";
  EXPECT_EQ(m_dsm->condition(), TWCC_SEQERROR);
  ASSERT_EQ(m_dsm->enable(), TWRC_SUCCESS);
  // The notice may or may not have come by now, so the source is in state 5 or 6; closing is
  // refused in both.
  EXPECT_EQ(m_dsm->close(), TWRC_FAILURE) << "closed while enabled";
  EXPECT_EQ(m_dsm->condition(), TWCC_SEQERROR);
  EXPECT_EQ(m_dsm->enable(), TWRC_FAILURE) << "enabled twice";
  // Without this wait the next disable could still find state 5 and succeed.
  ASSERT_TRUE(m_dsm->waitForCallback(MSG_XFERREADY, kCallbackWait));
  EXPECT_EQ(m_dsm->disable(), TWRC_FAILURE) << "state 6 is left through the pending transfers";
  TW_PENDINGXFERS p{};
  // The reset drops the pending sides and brings the source from state 6 to 5, where disabling is
  // allowed.
  ASSERT_EQ(m_dsm->call(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &p), TWRC_SUCCESS);
  EXPECT_EQ(m_dsm->disable(), TWRC_SUCCESS);
  EXPECT_EQ(m_dsm->disable(), TWRC_FAILURE);
  EXPECT_EQ(m_dsm->close(), TWRC_SUCCESS);
  EXPECT_EQ(m_dsm->close(), TWRC_FAILURE);
  EXPECT_EQ(m_dsm->condition(), TWCC_SEQERROR);
  // Open again after closing.
  m_dsm->source.Id = m_dsm->app.Id;
  // Neither the library is loaded again nor the entry point given again: both outlive the closing.
  EXPECT_EQ(m_dsm->call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &m_dsm->source), TWRC_SUCCESS);
}

// One call that needs a later state than 4; the name serves as the test's suffix and in its
// failure messages.
struct WrongStateCase {
  const char* name;
  TW_UINT32 dg;
  TW_UINT16 dat;
  TW_UINT16 msg;
};

class CallsOfLaterStates : public LoadedSource, public ::testing::WithParamInterface<WrongStateCase> {};

// An opened source that was not enabled must answer these calls with a sequence error, not with
// bad protocol: the triplets are known, the moment is wrong.
TEST_P(CallsOfLaterStates, FailWithASequenceErrorInStateFour) {
  load("source synthetic\n");
  openSource();
  std::vector<std::uint8_t> data(4096, 0);  // room for any record the call takes
  const WrongStateCase& c = GetParam();
  EXPECT_EQ(m_dsm->call(c.dg, c.dat, c.msg, data.data()), TWRC_FAILURE) << c.name;
  EXPECT_EQ(m_dsm->condition(), TWCC_SEQERROR) << c.name;
}

// The last argument names each test. gtest requires such names to be unique and made of letters,
// digits and underscores, so new cases must keep to that.
INSTANTIATE_TEST_SUITE_P(States, CallsOfLaterStates,
                         ::testing::Values(WrongStateCase{"DisableDs", DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS},
                                           WrongStateCase{"ProcessEvent", DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT},
                                           WrongStateCase{"EndXfer", DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER},
                                           WrongStateCase{"ResetXfers", DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET},
                                           WrongStateCase{"ImageInfo", DG_IMAGE, DAT_IMAGEINFO, MSG_GET},
                                           WrongStateCase{"ImageMemXfer", DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET},
                                           WrongStateCase{"ExtImageInfo", DG_IMAGE, DAT_EXTIMAGEINFO, MSG_GET},
                                           WrongStateCase{"PageInfo", DG_IMAGE, DAT_PRIVATE_PAGEINFO, MSG_GET}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both kinds of setting are tried, a capability and the image layout. The frame of 8 by 11 is a
// reasonable one, so that the state is what refuses it.
TEST_F(LoadedSource, SettingsAreRefusedOnceEnabled) {
  load("source synthetic\n");
  openSource();
  ASSERT_EQ(m_dsm->enable(), TWRC_SUCCESS);
  EXPECT_EQ(m_dsm->setOne(CAP_INDICATORS, TWTY_BOOL, 0), TWRC_FAILURE);
  EXPECT_EQ(m_dsm->condition(), TWCC_SEQERROR);
  TW_IMAGELAYOUT layout{};
  layout.Frame.Right = Fix32FromInt(8);
  layout.Frame.Bottom = Fix32FromInt(11);
  EXPECT_EQ(m_dsm->call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_FAILURE);
  EXPECT_EQ(m_dsm->condition(), TWCC_SEQERROR);
  // Reading stays allowed.
  EXPECT_TRUE(m_dsm->get(ICAP_UNITS).has_value());
}

// In state 4 a native transfer would also come too early, yet the answer is TWCC_BADPROTOCOL: a
// triplet the source does not know is refused as such before its state matters.
TEST_F(LoadedSource, UnknownTripletsAreRefusedAsBadProtocol) {
  load("source synthetic\n");
  openSource();
  std::vector<std::uint8_t> data(64, 0);
  EXPECT_EQ(m_dsm->call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, data.data()), TWRC_FAILURE);
  EXPECT_EQ(m_dsm->condition(), TWCC_BADPROTOCOL);
  EXPECT_EQ(m_dsm->call(DG_AUDIO, DAT_NULL, MSG_GET, data.data()), TWRC_FAILURE);
  EXPECT_EQ(m_dsm->condition(), TWCC_BADPROTOCOL);
}

// The thread may be about to send its notice when the library goes. The unloading has to end it
// first, or it would run on in code that is no longer there.
TEST_F(LoadedSource, UnloadingAnEnabledSourceStopsItsThread) {
  load("source synthetic\nxferready thread\n");
  openSource();
  ASSERT_EQ(m_dsm->enable(), TWRC_SUCCESS);
  m_dsm.reset();  // no disable, no close: the library's own unloading ends its thread
  // Unloaded for good: the next load is a fresh source in state 3.
  m_dsm = std::make_unique<SourceManager>(FL5180_TWAIN_DS);
  openSource();
}

// ------------------------------------------------------------------ capabilities

struct RoundTripCase {
  // Doubles as the suffix of the test's name.
  const char* name;
  TW_UINT16 cap;
  // Sent as it stands, and compared with what the source answers.
  CapValue value;
  const char* traced;  // the trace's "values" field
};

// The terminating zero is left out of the bytes handed to oneBytes.
CapValue stringValue(TW_UINT16 type, const char* text) {
  std::vector<std::uint8_t> bytes(text, text + std::strlen(text));
  return CapValue::oneBytes(type, bytes);
}

// Built as an enumeration because both keep their items in the same form, then relabelled. The two
// indexes passed are zeros that an array does not use. An empty list is allowed.
CapValue arrayOf(TW_UINT16 type, const std::vector<std::uint32_t>& values) {
  CapValue v = CapValue::enumeration(type, values, 0, 0);
  v.conType = TWON_ARRAY;
  return v;
}

CapValue rangeOf(TW_UINT16 type, std::uint32_t low, std::uint32_t high, std::uint32_t step, std::uint32_t def,
                 std::uint32_t current) {
  CapValue v;
  v.conType = TWON_RANGE;
  v.itemType = type;
  // The order must be that of CapValue::range: min, max, step, default, current. The items stay
  // empty, as a range is held in these five numbers.
  std::uint32_t r[5] = {low, high, step, def, current};
  std::memcpy(v.range, r, sizeof r);
  return v;
}

// The raw 16.16 bits that CapValue works with: 11.5 becomes 0x000B8000 and -12.25 becomes
// 0xFFF3C000.
std::uint32_t fix(double value) { return static_cast<std::uint32_t>(Fix32Raw(Fix32FromDouble(value))); }

class CapabilityRoundTrip : public LoadedSource, public ::testing::WithParamInterface<RoundTripCase> {};

// Sends a value out and back by three ways: the trace of the set, MSG_GET for the whole container
// and MSG_GETCURRENT for the value it holds now.
TEST_P(CapabilityRoundTrip, TheSetValueIsKeptAnsweredAndTraced) {
  load("source synthetic\n");
  openSource();
  const RoundTripCase& c = GetParam();
  ASSERT_EQ(m_dsm->setContainer(c.cap, c.value), TWRC_SUCCESS) << c.name;
  // Taken before the get calls below, though those use other messages and would not displace this
  // record.
  const auto set = last(DG_CONTROL, DAT_CAPABILITY, MSG_SET);
  EXPECT_EQ(set.field("values"), c.traced);
  EXPECT_EQ(set.field("con"), std::to_string(c.value.conType));
  EXPECT_EQ(set.field("type"), std::to_string(c.value.itemType));
  char cap[8];
  // Four lower-case hex digits, so CAP_INDICATORS is traced as "0x100b". The text and its zero
  // take 7 of the 8 bytes.
  std::snprintf(cap, sizeof cap, "0x%04x", c.cap);
  EXPECT_EQ(set.field("cap"), cap);

  // A get must bring back the container kind that was set, not just its current value. The range
  // is compared for the other kinds too, where its five numbers are zeros on both sides.
  const auto all = m_dsm->get(c.cap, MSG_GET);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->conType, c.value.conType);
  EXPECT_EQ(all->itemType, c.value.itemType);
  EXPECT_EQ(all->items, c.value.items);
  EXPECT_EQ(std::vector<std::uint32_t>(all->range, all->range + 5),
            std::vector<std::uint32_t>(c.value.range, c.value.range + 5));

  const auto now = m_dsm->get(c.cap, MSG_GETCURRENT);
  ASSERT_TRUE(now.has_value());
  // The expected value is worked out by the same class the source uses: the enumeration 0,1,2 at
  // index 2 becomes the one value 2, the range becomes its current 33.5, an array stays whole.
  const CapValue expected = c.value.current();
  EXPECT_EQ(now->conType, expected.conType);
  EXPECT_EQ(now->items, expected.items);
  EXPECT_EQ(m_dsm->liveBlocks(), 0) << "every answered container was freed by the test";
}

// The signed cases check that the trace extends the sign, 0xFFFF as an INT16 reading "-1". The
// enumeration has different current and default indexes, so mixing them up shows. The empty array
// checks that no items is a value of its own.
INSTANTIATE_TEST_SUITE_P(
    Containers, CapabilityRoundTrip,
    ::testing::Values(
        RoundTripCase{"OneValueBool", CAP_INDICATORS, CapValue::one(TWTY_BOOL, 0), "0"},
        RoundTripCase{"OneValueInt16", CAP_XFERCOUNT, CapValue::one(TWTY_INT16, 0xFFFF), "-1"},
        RoundTripCase{"OneValueInt32", ICAP_AUTODISCARDBLANKPAGES, CapValue::one(TWTY_INT32, 0xFFFFFFFE), "-2"},
        RoundTripCase{"OneValueFix32", ICAP_BRIGHTNESS, CapValue::one(TWTY_FIX32, fix(-12.25)), "-12.25"},
        RoundTripCase{"OneValueStr32", ICAP_HALFTONES, stringValue(TWTY_STR32, "Bayer"), "Bayer"},
        RoundTripCase{"Enumeration", ICAP_PIXELTYPE, CapValue::enumeration(TWTY_UINT16, {0, 1, 2}, 2, 1), "0,1,2"},
        RoundTripCase{"EmptyArray", CAP_DOUBLEFEEDDETECTION, arrayOf(TWTY_UINT16, {}), ""},
        RoundTripCase{"Array", ICAP_ROTATION, arrayOf(TWTY_FIX32, {0, fix(90), fix(180.5)}), "0,90,180.5"},
        RoundTripCase{"Range", ICAP_CONTRAST, rangeOf(TWTY_FIX32, fix(-100), fix(100), fix(1), 0, fix(33.5)),
                      "-100,100,1,0,33.5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadedSource, ResetAllForgetsTheSetValues) {
  load("source synthetic\n");
  openSource();
  // Set to 0 because the capability answers 1 by default: after the reset a 1 can come from
  // nothing but the default.
  ASSERT_EQ(m_dsm->setOne(CAP_INDICATORS, TWTY_BOOL, 0), TWRC_SUCCESS);
  TW_CAPABILITY all{};
  all.Cap = CAP_SUPPORTEDCAPS;
  all.ConType = TWON_ENUMERATION;
  ASSERT_EQ(m_dsm->call(DG_CONTROL, DAT_CAPABILITY, MSG_RESETALL, &all), TWRC_SUCCESS);
  const auto r = last(DG_CONTROL, DAT_CAPABILITY, MSG_RESETALL);
  // The trace names the capability and container type that came in the record, although the reset
  // reaches CAP_INDICATORS, which the record does not name.
  EXPECT_EQ(r.field("cap"), "0x1005");
  EXPECT_EQ(r.field("con"), "4");
  const auto now = m_dsm->get(CAP_INDICATORS);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->item(0), 1u);
}

TEST_F(LoadedSource, ScriptedValuesAreAnsweredAndASetValueReadsBack) {
  // Type 7 is TWTY_FIX32 and type 4 TWTY_UINT16, as the checks below confirm, so "11.5" is read as
  // a decimal and "1" as a whole number.
  load("source synthetic\ncap 0x1112 7 11.5\ncap 0x112C 4 1\n");
  openSource();
  auto height = m_dsm->get(ICAP_PHYSICALHEIGHT);
  ASSERT_TRUE(height.has_value());
  EXPECT_EQ(height->itemType, TWTY_FIX32);
  EXPECT_EQ(height->item(0), fix(11.5));
  auto reduction = m_dsm->get(ICAP_BITDEPTHREDUCTION);
  ASSERT_TRUE(reduction.has_value());
  EXPECT_EQ(reduction->item(0), 1u);
  // A capability the script does not mention still keeps what the application sets.
  ASSERT_EQ(m_dsm->setOne(CAP_INDICATORS, TWTY_BOOL, 0), TWRC_SUCCESS);
  const auto indicators = m_dsm->get(CAP_INDICATORS);
  ASSERT_TRUE(indicators.has_value());
  EXPECT_EQ(indicators->itemType, TWTY_BOOL);
  EXPECT_EQ(indicators->item(0), 0u);
}

// The set succeeds and the get still answers the scripted 1, not the 0 just set. This plays a
// device that accepts a setting without applying it, which an application can notice only by
// reading back.
TEST_F(LoadedSource, AReadbackIsAnsweredWhateverWasSet) {
  load("source synthetic\ncap-readback 0x100B 6 1\n");
  openSource();
  ASSERT_EQ(m_dsm->setOne(CAP_INDICATORS, TWTY_BOOL, 0), TWRC_SUCCESS);
  const auto indicators = m_dsm->get(CAP_INDICATORS);
  ASSERT_TRUE(indicators.has_value());
  EXPECT_EQ(indicators->item(0), 1u);
}

// The same width is asked for twice with the units changed in between: 8.5 inches has to come back
// as 8.5 * 2.54 = 21.59 centimetres, converted at the time of the answer.
TEST_F(LoadedSource, LengthsAreAnsweredInTheCurrentUnits) {
  load("source synthetic\n");
  openSource();
  const auto inches = m_dsm->get(ICAP_PHYSICALWIDTH);
  ASSERT_TRUE(inches.has_value());
  EXPECT_EQ(inches->item(0), fix(8.5));
  ASSERT_EQ(m_dsm->setOne(ICAP_UNITS, TWTY_UINT16, TWUN_CENTIMETERS), TWRC_SUCCESS);
  const auto centimetres = m_dsm->get(ICAP_PHYSICALWIDTH);
  ASSERT_TRUE(centimetres.has_value());
  EXPECT_EQ(centimetres->item(0), fix(8.5 * 2.54));
}

TEST_F(LoadedSource, AnUnknownCapabilityIsUnsupported) {
  load("source synthetic\n");
  openSource();
  // Starts as success, so the check below proves that the call filled it in.
  TW_UINT16 rc = 0;
  EXPECT_FALSE(m_dsm->get(0x7777, MSG_GETCURRENT, &rc).has_value());
  EXPECT_EQ(rc, TWRC_FAILURE);
  EXPECT_EQ(m_dsm->condition(), TWCC_CAPUNSUPPORTED);
}

TEST_F(LoadedSource, AContainerOfAnUnknownItemTypeIsABadValue) {
  load("source synthetic\n");
  openSource();
  // Starts from a valid value and spoils the type alone, so nothing else in the container can
  // cause the refusal.
  CapValue odd = CapValue::one(TWTY_UINT16, 1);
  odd.itemType = 0x20;
  EXPECT_EQ(m_dsm->setContainer(CAP_INDICATORS, odd), TWRC_FAILURE);
  EXPECT_EQ(m_dsm->condition(), TWCC_BADVALUE);
}

// ------------------------------------------------------------------ units

struct UnitsCase {
  // Doubles as the suffix of the test's name.
  const char* name;
  // Added after the "source synthetic" line; empty keeps the default units.
  const char* script;
  std::vector<std::uint32_t> listed;
  std::uint32_t refused;  // a value outside the list
};

class Units : public LoadedSource, public ::testing::WithParamInterface<UnitsCase> {};

// The list is checked in its scripted order, not sorted: "units 5,1" must be answered as 5 then 1.
// Its refused value, 0, is one the default list would accept, so the refusal comes from the
// script.
TEST_P(Units, AreListedAndOnlyListedValuesAreTaken) {
  const UnitsCase& c = GetParam();
  load(std::string("source synthetic\n") + c.script);
  openSource();
  const auto listed = m_dsm->get(ICAP_UNITS, MSG_GET);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->conType, TWON_ENUMERATION);
  EXPECT_EQ(listed->itemType, TWTY_UINT16);
  std::vector<std::uint32_t> values;
  for (std::uint32_t i = 0; i < listed->numItems; ++i) values.push_back(listed->item(i));
  EXPECT_EQ(values, c.listed);
  EXPECT_EQ(m_dsm->setOne(ICAP_UNITS, TWTY_UINT16, c.refused), TWRC_FAILURE);
  EXPECT_EQ(m_dsm->condition(), TWCC_BADVALUE);
  // The last listed value is chosen so that the current index has to move: for 5,1 it becomes 1.
  // An index stuck at 0 would be noticed.
  ASSERT_EQ(m_dsm->setOne(ICAP_UNITS, TWTY_UINT16, c.listed.back()), TWRC_SUCCESS);
  const auto now = m_dsm->get(ICAP_UNITS, MSG_GET);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->currentIndex, c.listed.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(Lists, Units,
                         ::testing::Values(UnitsCase{"Default", "", {0, 1, 2, 3, 4, 5, 6}, 7},
                                           UnitsCase{"PixelsAndCentimetres", "units 5,1\n", {5, 1}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ feeder enabled

TEST_F(LoadedSource, FeederEnabledIsAnEnumerationByDefault) {
  // With 1 set, the answer must offer both values and point at the second, so the current index
  // equals the value here.
  load("source synthetic\n");
  openSource();
  ASSERT_EQ(m_dsm->setOne(CAP_FEEDERENABLED, TWTY_BOOL, 1), TWRC_SUCCESS);
  const auto values = m_dsm->get(CAP_FEEDERENABLED, MSG_GET);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->conType, TWON_ENUMERATION);
  EXPECT_EQ(values->itemType, TWTY_BOOL);
  ASSERT_EQ(values->numItems, 2u);
  EXPECT_EQ(values->item(0), 0u);
  EXPECT_EQ(values->item(1), 1u);
  EXPECT_EQ(values->currentIndex, 1u);
}

// The one value container does not show that the other value is possible, so the test sets 0 and
// reads it back to prove it.
TEST_F(LoadedSource, FeederEnabledAsOneValueTakesBothValues) {
  load("source synthetic\nfeeder-enabled onevalue\n");
  openSource();
  const auto values = m_dsm->get(CAP_FEEDERENABLED, MSG_GET);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->conType, TWON_ONEVALUE);
  EXPECT_EQ(m_dsm->setOne(CAP_FEEDERENABLED, TWTY_BOOL, 0), TWRC_SUCCESS);
  EXPECT_EQ(m_dsm->get(CAP_FEEDERENABLED)->item(0), 0u);
}

TEST_F(LoadedSource, AFixedFeederEnabledRefusesTheOppositeValue) {
  load("source synthetic\nfeeder-enabled fixed\n");
  openSource();
  const auto values = m_dsm->get(CAP_FEEDERENABLED, MSG_GET);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->conType, TWON_ONEVALUE);
  EXPECT_EQ(values->item(0), 1u);
  EXPECT_EQ(m_dsm->setOne(CAP_FEEDERENABLED, TWTY_BOOL, 0), TWRC_FAILURE);
  EXPECT_EQ(m_dsm->condition(), TWCC_BADVALUE);
  // Setting the value it already has is accepted; the refusal concerns a change, not the act of
  // setting.
  EXPECT_EQ(m_dsm->setOne(CAP_FEEDERENABLED, TWTY_BOOL, 1), TWRC_SUCCESS);
}

// ------------------------------------------------------------------ scripted faults

TEST_F(LoadedSource, AFailRuleAnswersItsCodeForItsCapabilityAsOftenAsTold) {
  // The rule matches group 1, data type 1 and message 6, a capability set, for capability 0x102,
  // which is ICAP_UNITS. The cc of 13 comes back as TWCC_CAPUNSUPPORTED.
  load("source synthetic\nfail 1 1 6 cap=0x102 rc=1 cc=13 times=1\n");
  openSource();
  EXPECT_EQ(m_dsm->setOne(ICAP_UNITS, TWTY_UINT16, 0), TWRC_FAILURE);
  EXPECT_EQ(m_dsm->condition(), TWCC_CAPUNSUPPORTED);
  // Asking clears the condition, so a test must read it once and right after the failed call.
  EXPECT_EQ(m_dsm->condition(), TWCC_SUCCESS) << "the condition is reported once";
  // This call comes between the two matches to show that the rule looks at the capability and not
  // just at the triplet.
  EXPECT_EQ(m_dsm->setOne(CAP_INDICATORS, TWTY_BOOL, 0), TWRC_SUCCESS) << "another capability";
  EXPECT_EQ(m_dsm->setOne(ICAP_UNITS, TWTY_UINT16, 0), TWRC_SUCCESS) << "only the first match fails";
}

TEST_F(LoadedSource, AFailRuleWithoutTimesFailsEveryMatchAndMayReportNoCondition) {
  // The explicit cc=0 has to survive: without it a failure would report TWCC_BUMMER. The second
  // rule names no capability, so it applies to a get of the current value whichever capability is
  // asked for.
  load("source synthetic\nfail 1 1 6 cap=0x100b rc=1 cc=0\nfail 1 1 2 rc=2 cc=0x8001\n");
  openSource();
  // Three rounds, since a rule without a count must not wear out.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m_dsm->setOne(CAP_INDICATORS, TWTY_BOOL, 0), TWRC_FAILURE);
    EXPECT_EQ(m_dsm->condition(), TWCC_SUCCESS);
  }
  TW_UINT16 rc = 0;
  m_dsm->get(ICAP_UNITS, MSG_GETCURRENT, &rc);
  EXPECT_EQ(rc, TWRC_CHECKSTATUS);
  // A condition outside the standard's own range is passed on unchanged, as is the return code 2
  // with it.
  EXPECT_EQ(m_dsm->condition(), 0x8001);
  const auto r = last(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT);
  EXPECT_EQ(r.rc, TWRC_CHECKSTATUS);
  EXPECT_EQ(r.cc, 0x8001);
}

TEST_F(LoadedSource, AThrowRuleThrowsOutOfTheEntryPoint) {
  load("source synthetic\nthrow 1 3 0x401\n");
  // The opening is done step by step instead of through openSource, so that the throwing call
  // itself stands inside the EXPECT below.
  ASSERT_EQ(m_dsm->queryIdentity(), TWRC_SUCCESS);
  ASSERT_EQ(m_dsm->giveEntryPoint(), TWRC_SUCCESS);
  m_dsm->source.Id = m_dsm->app.Id;
  EXPECT_ANY_THROW(m_dsm->call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &m_dsm->source));
  const auto r = last(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS);
  // The line has to be written before the exception leaves the source. It holds no rc, so the
  // parsed record keeps -1 and the text itself is searched.
  EXPECT_NE(r.text.find("-> throw"), std::string::npos) << r.text;
}

// ------------------------------------------------------------------ synthetic pages

// The first byte that differs from the synthetic page, or -1.
long long firstWrongByte(const std::vector<std::uint8_t>& bytes, std::uint32_t sheet, std::uint32_t side,
                         std::uint32_t stride) {
  // Splits each offset into row and place by the stride, so padding bytes are checked as well. The
  // offset is returned, not a yes or no, so a failed check shows where the data went wrong. An
  // empty buffer has no wrong byte, hence the separate size checks.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto line = static_cast<std::uint32_t>(i / stride);
    const auto k = static_cast<std::uint32_t>(i % stride);
    if (bytes[i] != twainds::SyntheticByte(sheet, side, line, k)) return static_cast<long long>(i);
  }
  return -1;
}

// What the image description must say for one pixel depth.
struct DepthCase {
  std::uint32_t bpp;
  TW_INT16 pixelType;
  TW_INT16 samples;
};

class SyntheticDepth : public LoadedSource, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(SyntheticDepth, EveryRowIsTheSyntheticPatternAtThePaddedStride) {
  const DepthCase& c = GetParam();
  // An odd width, so that rows need padding.
  load("source synthetic\npages 1\nimage 37 23 " + std::to_string(c.bpp) + "\n");
  openSource();
  enableAndWait();
  // Asks for 4 rows a call: 23 rows make five full blocks and a last one of 3, six answers in all.
  const Transfer t = m_dsm->transferSide(4);
  EXPECT_EQ(t.info.ImageWidth, 37);
  EXPECT_EQ(t.info.ImageLength, 23);
  EXPECT_EQ(t.info.BitsPerPixel, static_cast<TW_INT16>(c.bpp));
  EXPECT_EQ(t.info.PixelType, c.pixelType);
  EXPECT_EQ(t.info.SamplesPerPixel, c.samples);
  EXPECT_EQ(t.info.Compression, TWCP_NONE);
  // Width 37 leaves a remainder at each depth tested: 5 bytes become 8, 37 become 40, 74 become
  // 76, 111 become 112 and 222 become 224.
  const std::uint32_t stride = twainds::PaddedStride(c.bpp, 37);
  EXPECT_EQ(stride % 4, 0u);
  // Must hold before the bytes are compared: a short buffer with correct content would otherwise
  // pass.
  ASSERT_EQ(t.bytes.size(), std::size_t{stride} * 23);
  EXPECT_EQ(firstWrongByte(t.bytes, 1, 0, stride), -1);
  EXPECT_EQ(t.answers.size(), 6u) << "23 rows in blocks of 4";
  EXPECT_EQ(t.answers.back(), TWRC_XFERDONE);
  // The single page is done, so nothing is pending.
  EXPECT_EQ(m_dsm->endXfer(), 0);
}

INSTANTIATE_TEST_SUITE_P(Depths, SyntheticDepth,
                         ::testing::Values(DepthCase{1, TWPT_BW, 1}, DepthCase{8, TWPT_GRAY, 1},
                                           DepthCase{16, TWPT_GRAY, 1}, DepthCase{24, TWPT_RGB, 3},
                                           DepthCase{48, TWPT_RGB, 3}),
                         [](const auto& info) { return "Bpp" + std::to_string(info.param.bpp); });

struct SheetsCase {
  // Doubles as the suffix of the test's name.
  const char* name;
  const char* script;
  // Whether the application asks for duplex, as opposed to the script offering it.
  bool duplexEnabled;
  std::vector<PageInfo> sides;  // page and TWCS side of each transfer, in order
};

class SyntheticSheets : public LoadedSource, public ::testing::WithParamInterface<SheetsCase> {};

TEST_P(SyntheticSheets, EachSideCarriesItsPageAndSideAndTheCountGoesDown) {
  const SheetsCase& c = GetParam();
  // 16 pixels of 8 bits fill a row of 16 bytes without padding, which is why 16 is the stride in
  // the check below.
  load(std::string("source synthetic\nimage 16 3 8\n") + c.script);
  openSource();
  if (c.duplexEnabled) {
    // Has to be set before enabling, since settings are refused from then on.
    ASSERT_EQ(m_dsm->setOne(CAP_DUPLEXENABLED, TWTY_BOOL, 1), TWRC_SUCCESS);
  }
  enableAndWait();
  for (std::size_t i = 0; i < c.sides.size(); ++i) {
    SCOPED_TRACE("transfer " + std::to_string(i));
    // The page and side are asked for twice, before the transfer through the private record and
    // after it through the extended image information. Both must name the same side, so the source
    // may not move on until the transfer is ended.
    const PageInfo before = m_dsm->pageInfo(DAT_PRIVATE_PAGEINFO);
    EXPECT_EQ(before.page, c.sides[i].page);
    EXPECT_EQ(before.side, c.sides[i].side);
    const Transfer t = m_dsm->transferSide(100);
    ASSERT_EQ(t.answers.back(), TWRC_XFERDONE);
    // The pattern counts sides as 0 and 1, so the standard's side constants are translated here.
    EXPECT_EQ(firstWrongByte(t.bytes, c.sides[i].page, c.sides[i].side == TWCS_BOTTOM ? 1 : 0, 16), -1);
    const PageInfo after = m_dsm->pageInfo(DAT_EXTIMAGEINFO);
    EXPECT_EQ(after.page, c.sides[i].page);
    EXPECT_EQ(after.side, c.sides[i].side);
    // The count left goes down by one a side: with four sides the answers are 3, 2, 1 and 0.
    EXPECT_EQ(m_dsm->endXfer(), c.sides.size() - i - 1);
  }
  EXPECT_EQ(m_dsm->disable(), TWRC_SUCCESS) << "the source is back in state 5";
}

// Back sides appear when the script offers duplex and the application enables it; the last two
// cases leave out one condition each and get fronts alone. The first case relies on the script's
// default of 3 pages.
INSTANTIATE_TEST_SUITE_P(
    Sheets, SyntheticSheets,
    ::testing::Values(SheetsCase{"ThreeFronts", "", false, {{1, TWCS_TOP}, {2, TWCS_TOP}, {3, TWCS_TOP}}},
                      SheetsCase{"Duplex",
                                 "pages 2\nduplex\n",
                                 true,
                                 {{1, TWCS_TOP}, {1, TWCS_BOTTOM}, {2, TWCS_TOP}, {2, TWCS_BOTTOM}}},
                      SheetsCase{"DuplexNotEnabled", "pages 2\nduplex\n", false, {{1, TWCS_TOP}, {2, TWCS_TOP}}},
                      SheetsCase{"SimplexAsked", "pages 2\n", true, {{1, TWCS_TOP}, {2, TWCS_TOP}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadedSource, TheTransferCountLimitsTheSides) {
  load("source synthetic\nimage 8 2 8\npages 5\n");
  openSource();
  // The limit of 2 is lower than the 5 scripted pages, so the count has to come from the
  // capability: 1 is pending after the first side and 0 after the second.
  ASSERT_EQ(m_dsm->setOne(CAP_XFERCOUNT, TWTY_INT16, 2), TWRC_SUCCESS);
  enableAndWait();
  ASSERT_EQ(m_dsm->transferSide(10).answers.back(), TWRC_XFERDONE);
  EXPECT_EQ(m_dsm->endXfer(), 1);
  ASSERT_EQ(m_dsm->transferSide(10).answers.back(), TWRC_XFERDONE);
  EXPECT_EQ(m_dsm->endXfer(), 0);
}

TEST_F(LoadedSource, AnotherTransferAfterXferDoneIsASequenceError) {
  load("source synthetic\nimage 8 2 8\npages 1\n");
  openSource();
  enableAndWait();
  ASSERT_EQ(m_dsm->transferSide(10).answers.back(), TWRC_XFERDONE);
  // 64 bytes would hold the whole page of 16, so the buffer cannot be the reason for the refusal.
  // A finished side has to be ended before another transfer.
  std::vector<std::uint8_t> buffer(64);
  TW_IMAGEMEMXFER x{};
  x.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
  x.Memory.Length = 64;
  x.Memory.TheMem = buffer.data();
  EXPECT_EQ(m_dsm->call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_FAILURE);
  EXPECT_EQ(m_dsm->condition(), TWCC_SEQERROR);
}

TEST_F(LoadedSource, ABufferShorterThanARowIsABadValue) {
  load("source synthetic\nimage 100 2 8\npages 1\n");
  openSource();
  enableAndWait();
  // A row takes 100 bytes here, so this buffer is one byte short: the nearest size that must fail.
  std::vector<std::uint8_t> buffer(99);
  TW_IMAGEMEMXFER x{};
  x.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
  x.Memory.Length = 99;
  x.Memory.TheMem = buffer.data();
  EXPECT_EQ(m_dsm->call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_FAILURE);
  EXPECT_EQ(m_dsm->condition(), TWCC_BADVALUE);
  // Now the length is enough and the pointer is missing. That the answer is again a bad value, not
  // a sequence error, shows that the first refusal did not end the transfer.
  x.Memory.Length = 100;
  x.Memory.TheMem = nullptr;
  EXPECT_EQ(m_dsm->call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_FAILURE);
  EXPECT_EQ(m_dsm->condition(), TWCC_BADVALUE);
}

TEST_F(LoadedSource, XferDoneLateComesOneCallAfterTheLastBytes) {
  load("source synthetic\nimage 8 4 8\npages 1\nmemxfer-done-late\n");
  openSource();
  enableAndWait();
  // 4 rows in blocks of 2 are complete after two calls. By default the second would answer
  // TWRC_XFERDONE; with the directive a third call does so and brings no bytes.
  const Transfer t = m_dsm->transferSide(2);
  EXPECT_EQ(t.answers, (std::vector<TW_UINT16>{TWRC_SUCCESS, TWRC_SUCCESS, TWRC_XFERDONE}));
  EXPECT_EQ(t.bytes.size(), 32u);
  const auto r = last(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET);
  EXPECT_EQ(r.field("written"), "0");
  // This is the field written before the arrow; the answer after the arrow is kept apart in r.rc.
  EXPECT_EQ(r.field("rc"), "6");
}

struct FaultCase {
  const char* name;
  // The words that follow "fault 2 0" in the script: the front of the second sheet.
  const char* fault;
  TW_UINT16 rc;
  TW_UINT16 cc;
  TW_UINT16 countAfter;  // pending after the faulted side (3 sheets, the second faults)
};

class SyntheticFault : public LoadedSource, public ::testing::WithParamInterface<FaultCase> {};

// The first sheet goes through normally, which shows that the rule is bound to its sheet. The
// second one then fails without delivering bytes, and the count tells whether the third is still
// to come.
TEST_P(SyntheticFault, TheFaultedSideFailsWithItsCondition) {
  const FaultCase& c = GetParam();
  load(std::string("source synthetic\nimage 8 2 8\nfault 2 0 ") + c.fault + "\n");
  openSource();
  enableAndWait();
  ASSERT_EQ(m_dsm->transferSide(10).answers.back(), TWRC_XFERDONE);
  ASSERT_EQ(m_dsm->endXfer(), 2);
  const Transfer t = m_dsm->transferSide(10);
  EXPECT_EQ(t.answers.back(), c.rc);
  EXPECT_TRUE(t.bytes.empty());
  // A cancel is an answer of its own and not a failure, so no condition is looked for.
  if (c.rc == TWRC_FAILURE) {
    EXPECT_EQ(m_dsm->condition(), c.cc);
  }
  // The faulted side still has to be ended like a good one. A jam or double feed leaves 0 because
  // the feeder has stopped, the other two leave the third sheet.
  EXPECT_EQ(m_dsm->endXfer(), c.countAfter);
}

// The last case uses a condition of the script's own choosing, which must arrive unchanged.
INSTANTIATE_TEST_SUITE_P(Faults, SyntheticFault,
                         ::testing::Values(FaultCase{"Jam", "jam", TWRC_FAILURE, TWCC_PAPERJAM, 0},
                                           FaultCase{"DoubleFeed", "doublefeed", TWRC_FAILURE, TWCC_PAPERDOUBLEFEED, 0},
                                           FaultCase{"Cancel", "cancel", TWRC_CANCEL, TWCC_SUCCESS, 1},
                                           FaultCase{"Condition", "cond=0x8000", TWRC_FAILURE, 0x8000, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ the notice of a ready transfer

struct NoticeCase {
  // Doubles as the suffix of the test's name.
  const char* name;
  const char* script;
  // The data type and message under which the notice reaches the source manager.
  TW_UINT16 dat;
  TW_UINT16 msg;
  // True when the notice is sent from inside the enabling call.
  bool sameThread;
};

class ReadyNotice : public LoadedSource, public ::testing::WithParamInterface<NoticeCase> {};

// Checks the notice from both ends: as the source manager received it and as the source recorded
// it in its trace.
TEST_P(ReadyNotice, ReachesTheSourceManagerAsScripted) {
  const NoticeCase& c = GetParam();
  load(std::string("source synthetic\n") + c.script);
  openSource();
  ASSERT_EQ(m_dsm->enable(), TWRC_SUCCESS);
  if (c.sameThread) {
    // Looked at before waiting, as the wait below would hide a notice that came late from another
    // thread.
    EXPECT_EQ(m_dsm->callbacks().size(), 1u) << "the notice came inside the enabling call";
  }
  ASSERT_TRUE(m_dsm->waitForCallback(MSG_XFERREADY, kCallbackWait));
  const auto calls = m_dsm->callbacks();
  // Exactly one notice: a second for the same transfer would mislead the application.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dg, DG_CONTROL);
  EXPECT_EQ(calls[0].dat, c.dat);
  EXPECT_EQ(calls[0].msg, c.msg);
  // The notice travels from the source to the application, so the source is its origin and the
  // application its destination.
  EXPECT_EQ(calls[0].originId, m_dsm->source.Id);
  EXPECT_EQ(calls[0].destId, m_dsm->app.Id);
  EXPECT_EQ(calls[0].thread == std::this_thread::get_id(), c.sameThread);
  // The trace has the callback's line (written after the call returned: waited for).
  twainds::TraceRecord line;
  // Up to 200 tries with 50 ms between them, about 10 seconds in all.
  for (int i = 0; i < 200 && !line.callback; ++i) {
    for (const auto& r : trace())
      if (r.callback) line = r;
    if (!line.callback) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(line.callback) << "no callback line in the trace";
  EXPECT_EQ(line.dat, c.dat);
  EXPECT_EQ(line.msg, c.msg);
  EXPECT_EQ(line.field("thread"), c.sameThread ? "same" : "other");
  EXPECT_EQ(line.rc, TWRC_SUCCESS);
  // The source is in state 6: the image can be described.
  TW_IMAGEINFO info{};
  EXPECT_EQ(m_dsm->call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
}

// The four combinations of two independent settings: which thread sends the notice and in which
// form. An empty script stands for the defaults, another thread and DAT_NULL.
INSTANTIATE_TEST_SUITE_P(
    Ways, ReadyNotice,
    ::testing::Values(NoticeCase{"ThreadNull", "", DAT_NULL, MSG_XFERREADY, false},
                      NoticeCase{"ThreadInvoke", "callback invoke\n", DAT_CALLBACK, MSG_INVOKE_CALLBACK, false},
                      NoticeCase{"InlineNull", "xferready inline\n", DAT_NULL, MSG_XFERREADY, true},
                      NoticeCase{"InlineInvoke", "xferready inline\ncallback invoke\n", DAT_CALLBACK,
                                 MSG_INVOKE_CALLBACK, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadedSource, APostedMessageIsClaimedAsTheReadyTransferAndForeignOnesAreNot) {
  load("source synthetic\npost-message\n");
  openSource();
  // The thread needs a queue before a message can be posted to it, by the next line or by the
  // source.
  plat::ensureMessageQueue();
  // Posted before enabling, so that it is first in the queue and messages[0] below is known to be
  // the foreign one.
  ASSERT_TRUE(plat::postThreadMessage(plat::currentThreadId(), plat::msg::User + 7, 1, 2));
  enableAndWait();
  std::vector<plat::Message> messages;
  // Collects both messages, giving up after 400 waits of 25 ms, about 10 seconds. The message is
  // posted in addition to the callback, so its arrival has to be waited for separately.
  for (int i = 0; i < 400 && messages.size() < 2; ++i) {
    plat::Message m;
    if (plat::peekMessage(m)) {
      messages.push_back(m);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ASSERT_EQ(messages.size(), 2u) << "the source posted no message";
  // The odd starting value shows that the source writes MSG_NULL itself for a message it does not
  // claim.
  TW_EVENT foreign{&messages[0], 0x7777};
  EXPECT_EQ(m_dsm->call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &foreign), TWRC_NOTDSEVENT);
  EXPECT_EQ(foreign.TWMessage, MSG_NULL);
  TW_EVENT own{&messages[1], 0};
  EXPECT_EQ(m_dsm->call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &own), TWRC_DSEVENT);
  EXPECT_EQ(own.TWMessage, MSG_XFERREADY);
  EXPECT_EQ(messages[1].id, plat::msg::User);
  // The source's message carries a tag in wParam beside its plain User id, which other programs
  // may use too.
  EXPECT_EQ(messages[1].wParam, twainds::kXferReadyMessageTag);
}

TEST_F(LoadedSource, DisablingBeforeTheNoticeStopsTheThread) {
  load("source synthetic\n");
  openSource();
  // Repeated because the outcome is a race between the disabling and the thread's notice. Each
  // round ends in state 4, so the next enable also shows that the stopped thread left nothing
  // behind.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(m_dsm->enable(), TWRC_SUCCESS);
    // Either still state 5, or the notice came first (state 6, left through a reset).
    if (m_dsm->disable() != TWRC_SUCCESS) {
      TW_PENDINGXFERS p{};
      ASSERT_EQ(m_dsm->call(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &p), TWRC_SUCCESS);
      ASSERT_EQ(m_dsm->disable(), TWRC_SUCCESS);
    }
  }
}

// ------------------------------------------------------------------ the trace

TEST_F(LoadedSource, TheTraceDescribesEachCall) {
  // The page is 8 by 2 pixels of 8 bits, 16 bytes, the number the transfer's record is held
  // against further down.
  load("source synthetic\nimage 8 2 8\npages 1\n");
  openSource();
  const auto open = last(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS);
  EXPECT_EQ(open.field("origin"), "7");
  EXPECT_EQ(open.field("app"), "RI4vaZAZEV7");
  EXPECT_EQ(open.field("manufacturer"), "Merrowind");
  EXPECT_EQ(open.field("groups"), "0x20000003");
  EXPECT_EQ(open.field("protocol"), "2.2");
  EXPECT_EQ(open.field("version"), "5.1");
  // The parser removes quotes, so the quoting can be checked on the whole line alone.
  EXPECT_NE(open.text.find("app=\"RI4vaZAZEV7\""), std::string::npos) << open.text;
  // Three numbers of 6 characters and the two spaces between them make the 20 characters compared.
  EXPECT_EQ(open.text.substr(0, 20), "0x0001 0x0003 0x0401");
  // The line must end here: a success has no cc after its rc.
  EXPECT_EQ(open.text.substr(open.text.size() - 8), " -> rc=0");

  TW_IMAGELAYOUT layout{};
  // Top is left at zero, so the traced order is plain to see: left, top, right, bottom.
  layout.Frame.Left = Fix32FromDouble(0.5);
  layout.Frame.Right = Fix32FromDouble(8.25);
  layout.Frame.Bottom = Fix32FromInt(11);
  layout.DocumentNumber = layout.PageNumber = layout.FrameNumber = 1;
  ASSERT_EQ(m_dsm->call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_SUCCESS);
  const auto l = last(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET);
  EXPECT_EQ(l.field("frame"), "0.5,0,8.25,11");
  EXPECT_EQ(l.field("doc"), "1");
  EXPECT_EQ(l.field("page"), "1");
  EXPECT_EQ(l.field("frame#"), "1");

  std::vector<TW_ELEMENT8> curve(256);
  // The first channel rises, the second falls and the third stays 1, so swapped channels would
  // show in the first and last entries.
  for (int i = 0; i < 256; ++i)
    curve[i] = {static_cast<TW_UINT8>(i), static_cast<TW_UINT8>(i), static_cast<TW_UINT8>(255 - i), 1};
  ASSERT_EQ(m_dsm->call(DG_IMAGE, DAT_RGBRESPONSE, MSG_SET, curve.data()), TWRC_SUCCESS);
  const auto rgb = last(DG_IMAGE, DAT_RGBRESPONSE, MSG_SET);
  EXPECT_EQ(rgb.field("entries"), "256");
  EXPECT_EQ(rgb.field("first"), "0:0,255,1");
  EXPECT_EQ(rgb.field("last"), "255:255,0,1");
  // Each entry adds up to i + (255 - i) + 1 = 256, and 256 entries make 65536, so a wrong or
  // missing entry in the middle is likely to change the sum.
  EXPECT_EQ(rgb.field("sum"), std::to_string(256 * 255 + 256));
  ASSERT_EQ(m_dsm->call(DG_IMAGE, DAT_GRAYRESPONSE, MSG_SET, curve.data()), TWRC_SUCCESS);
  EXPECT_EQ(last(DG_IMAGE, DAT_GRAYRESPONSE, MSG_SET).field("entries"), "256");

  // The data pointer carries the number itself here, not an address. The trace writes it as eight
  // hex digits, and the source must not read through it.
  ASSERT_EQ(m_dsm->call(DG_CONTROL, DAT_USERINTERFACE, MSG_PRIVATE_SCANDIRECTION, reinterpret_cast<void*>(1)),
            TWRC_SUCCESS);
  EXPECT_EQ(last(DG_CONTROL, DAT_USERINTERFACE, MSG_PRIVATE_SCANDIRECTION).field("data"), "0x00000001");
  ASSERT_EQ(m_dsm->call(DG_CONTROL, DAT_USERINTERFACE, MSG_PRIVATE_RAWDATAFORMAT, reinterpret_cast<void*>(0x1234)),
            TWRC_SUCCESS);
  EXPECT_EQ(last(DG_CONTROL, DAT_USERINTERFACE, MSG_PRIVATE_RAWDATAFORMAT).field("data"), "0x00001234");

  // The settings above had to come first, as they are refused once the source is enabled.
  enableAndWait();
  const auto enable = last(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS);
  EXPECT_EQ(enable.field("showui"), "0");
  EXPECT_EQ(enable.field("modalui"), "0");
  EXPECT_EQ(enable.field("parent"), "0");
  std::vector<std::uint8_t> buffer(64);
  TW_IMAGEMEMXFER x{};
  x.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
  x.Memory.Length = 64;
  x.Memory.TheMem = buffer.data();
  // The buffer holds the whole page, so the first call is also the last: 64 bytes offered, 16
  // written.
  ASSERT_EQ(m_dsm->call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_XFERDONE);
  const auto mem = last(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET);
  EXPECT_EQ(mem.field("length"), "64");
  EXPECT_EQ(mem.field("written"), "16");
  EXPECT_EQ(mem.field("rc"), "6");
  EXPECT_EQ(mem.rc, TWRC_XFERDONE);

  // A failure ends with its condition.
  EXPECT_EQ(m_dsm->setOne(CAP_INDICATORS, TWTY_BOOL, 0), TWRC_FAILURE);
  const auto refused = last(DG_CONTROL, DAT_CAPABILITY, MSG_SET);
  EXPECT_EQ(refused.rc, TWRC_FAILURE);
  EXPECT_EQ(refused.cc, TWCC_SEQERROR);
  // The text is checked besides the parsed numbers, to fix the form of the ending itself.
  EXPECT_NE(refused.text.find(" -> rc=1 cc=11"), std::string::npos) << refused.text;
}

// ------------------------------------------------------------------ device-core mode without a device

TEST_F(LoadedSource, WithoutAScannerTheDeviceCoreCannotBeEnabled) {
  // An empty script selects the device core, and no scanner is there to be found. Opening still
  // works, so the missing device is told at the enabling.
  load("");  // device-core mode is the default
  openSource();
  EXPECT_EQ(m_dsm->enable(), TWRC_FAILURE);
  EXPECT_EQ(m_dsm->condition(), TWCC_CHECKDEVICEONLINE);
  // The failed enabling must not leave the source half enabled.
  EXPECT_EQ(m_dsm->disable(), TWRC_FAILURE) << "still state 4";
}

// ------------------------------------------------------------------ the device core

// A job whose reads bring nothing and never end the side while the device core says it is
// busy (its reading stage could not get the scanner, another program's job holding it):
// the side fails as busy, as the other lost races do, not as an unexplained failure.
class FakeCoreSource : public LoadedSource {
 protected:
  // The source loaded from beside the fake device core.
  void loadBesideTheFakeCore() {
    // Empty, so that the source uses the device core rather than synthetic pages.
    script("");
    const std::filesystem::path folder = m_root.path() / "fake-core";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(FL5180_TWAIN_DS, folder / "FL5180.ds");
    // The fake takes the name FL5180.dll in the folder of the copied source, so this pair is
    // loaded together and the library in its build folder is left alone.
    std::filesystem::copy_file(FAKE_DEVICE_CORE, folder / "FL5180.dll");
    m_dsm = std::make_unique<SourceManager>(folder / "FL5180.ds");
    ASSERT_TRUE(m_dsm->loaded());
  }
};

TEST_F(FakeCoreSource, ReadsThatBringNothingWhileTheCoreIsBusyFailTheSideAsBusy) {
  loadBesideTheFakeCore();
  openSource();
  // The transfer is announced as usual; the trouble shows when the image is first asked for.
  enableAndWait();
  TW_IMAGEINFO info{};
  EXPECT_EQ(m_dsm->call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_FAILURE);
  // The busy condition lets an application tell the user to try again, where an operation error
  // would say nothing of the cause.
  EXPECT_EQ(m_dsm->condition(), TWCC_MAXCONNECTIONS);
}

// A frame given in pixels is scanned at those pixels: its edges travel as fixed-point inches,
// 384 pixels at 300 dpi as a step short of 1.28 inches, and the window starts at pixel 384 and
// holds 384 pixels and lines, not one from before the frame.
TEST_F(FakeCoreSource, AFrameInPixelsIsScannedAtThosePixels) {
  const std::filesystem::path record = m_root.path() / "scan-parameters";
  // Set before the core is loaded, so the path is in place whenever the fake looks for it. The
  // fake writes the scan parameters it was given to that file.
  ASSERT_EQ(::setenv("FL5180_FAKE_CORE_PARAMS", record.c_str(), 1), 0);
  loadBesideTheFakeCore();
  openSource();
  ASSERT_EQ(m_dsm->setOne(ICAP_UNITS, TWTY_UINT16, TWUN_PIXELS), TWRC_SUCCESS);
  // The resolution ties pixels to inches, so it is set before the frame: at 300 dpi pixel 384 lies
  // at 1.28 inches.
  ASSERT_EQ(m_dsm->setOne(ICAP_XRESOLUTION, TWTY_FIX32, static_cast<std::uint32_t>(Fix32Raw(Fix32FromInt(300)))),
            TWRC_SUCCESS);
  TW_IMAGELAYOUT layout{};
  layout.Frame.Left = layout.Frame.Top = Fix32FromInt(384);
  layout.Frame.Right = layout.Frame.Bottom = Fix32FromInt(768);
  // In 16.16 bits 1.28 inches is cut to 83886, which times 300 gives 383.9996 pixels. Simply
  // dropping the fraction on the way back would start the window at pixel 383.
  ASSERT_EQ(m_dsm->call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_SUCCESS);
  enableAndWait();
  ::unsetenv("FL5180_FAKE_CORE_PARAMS");
  ScanParam p{};
  std::ifstream in(record, std::ios::binary);
  // Read back as the raw bytes of the structure, so the test and the fake core must be built with
  // the same ScanParam.
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(&p), sizeof p)) << "the device core was given no scan parameters";
  EXPECT_EQ(p.Xres, 300);
  EXPECT_EQ(p.Left, 384) << "in 1/300 inch";
  EXPECT_EQ(p.Top, 384) << "in 1/300 inch";
  // The size of the window is the difference of the edges, 768 - 384, and must not grow or shrink
  // by a pixel through rounding.
  EXPECT_EQ(p.PixelNum, 384);
  EXPECT_EQ(p.LineNum, 384);
}

}  // namespace
