// The session layer against a scripted in-process source: fixed-point values, unit
// conversion, the source manager's callback and memory functions, the states every
// operation is allowed in, the capability containers sent and read, and the global
// blocks freed on every path.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "launcher/TwainSession.h"
#include "launcher/tests/FakeSource.h"
#include "platform/os/kernelobjects/GlobalMemory.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace twain;
using fake::Call;
using fake::Fix;
using fake::FixRaw;

// Used both as the application's id, which the fake source records as the origin of each call, and
// as the key in the session table.
constexpr std::uint32_t kSessionId = 7;

// Builds an expected fixed-point value from a double. Values such as 8.5 are exact in steps of
// 1/65536; others are brought to such a step by Fix32FromDouble.
Fix32Value Fixed(double v) { return Fix32Value::FromFix32(Fix32FromDouble(v)); }

using fake::At;

// --- Fixed-point values ---------------------------------------------------------------

TEST(Fix32Value, Conversions) {
  // For a fixed value, `value` is the number times 65536, so 1.5 is 0x18000; for a plain one it is
  // the integer itself. `whole` and `frac` are the two halves of the TW_FIX32, where the fraction
  // is never negative: -1.5 is stored as -2 and 0x8000.
  struct Case {
    const char* what;
    Fix32Value v;
    std::int64_t value;
    bool fixed;
    std::int64_t integer;
    TW_INT16 whole;
    TW_UINT16 frac;
  };
  const Case cases[] = {
      {"1.5", Fix32Value::FromFix32({1, 0x8000}), 0x18000, true, 2, 1, 0x8000},
      {"-1.5", Fix32Value::FromFix32({-2, 0x8000}), -0x18000, true, -1, -2, 0x8000},
      {"-0.25", Fix32Value::FromFix32({-1, 0xC000}), -0x4000, true, 0, -1, 0xC000},
      {"2.4999", Fix32Value::FromFix32({2, 0x7FFF}), 0x27FFF, true, 2, 2, 0x7FFF},
      {"-32768", Fix32Value::FromFix32({-32768, 0}), -0x80000000LL, true, -32768, -32768, 0},
      {"plain 7", Fix32Value::Integer(7), 7, false, 7, 7, 0},
      {"plain -3", Fix32Value::Integer(-3), -3, false, -3, -3, 0},
      {"plain 70000 truncated", Fix32Value::Integer(70000), 70000, false, 70000, 4464, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.value, c.value) << c.what;
    EXPECT_EQ(c.v.fixed, c.fixed) << c.what;
    // Rounding adds a half and goes down: 1.5 gives 2, -1.5 gives -1 and -0.25 gives 0.
    EXPECT_EQ(c.v.ToInteger(), c.integer) << c.what;
    // The whole part has 16 bits, so a plain 70000 keeps only 70000 - 65536 = 4464.
    const TW_FIX32 f = c.v.ToFix32();
    EXPECT_EQ(f.Whole, c.whole) << c.what;
    EXPECT_EQ(f.Frac, c.frac) << c.what;
  }
}

// When a plain and a fixed operand meet, the plain one is first scaled by 65536: 2 + 0.5 is
// 0x20000 + 0x8000 = 0x28000. Division always gives a fixed value, cuts toward zero (-65536 / 3 =
// -21845, or -0x5555), and by 0 gives 0 instead of trapping.
TEST(Fix32Value, Arithmetic) {
  struct Case {
    const char* what;
    Fix32Value got;
    std::int64_t value;
    bool fixed;
  };
  const Fix32Value two = Fix32Value::Integer(2);
  const Fix32Value half = Fixed(0.5);
  // MulInt's second argument shifts the product right by 16, for a factor that is itself
  // fixed-point: 0x20000 * 0x30000 >> 16 = 0x60000, which is 2 * 3 = 6.
  const Case cases[] = {
      {"int + int", two + Fix32Value::Integer(3), 5, false},
      {"int - int", two - Fix32Value::Integer(3), -1, false},
      {"int + fixed", two + half, 0x28000, true},
      {"fixed + int", half + two, 0x28000, true},
      {"fixed - int", half - two, -0x18000, true},
      {"int - fixed", two - half, 0x18000, true},
      {"fixed * int", half.MulInt(3), 0x18000, true},
      {"int * int", two.MulInt(254), 508, false},
      {"fixed * int >> 16", Fixed(2.0).MulInt(0x30000, true), 0x60000, true},
      {"int / int is fixed", Fix32Value::Integer(3).DivInt(2), 0x18000, true},
      {"fixed / int", Fixed(3.0).DivInt(4), 0xC000, true},
      {"negative / int truncates", Fix32Value::Integer(-1).DivInt(3), -0x5555, true},
      {"divided by 0", Fixed(3.0).DivInt(0), 0, true},
      {"as fixed", Fix32Value::Integer(-2).AsFixed(), -0x20000, true},
      {"fixed as fixed", half.AsFixed(), 0x8000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.value, c.value) << c.what;
    EXPECT_EQ(c.got.fixed, c.fixed) << c.what;
  }
  // Comparison is of the 64-bit numbers, whatever the flag.
  EXPECT_TRUE(Fix32Value::Integer(0x10000) == Fixed(1.0));
  // The plain 2 counts as less than 0.5 because 2 is below 0x8000. Callers that want numeric order
  // have to bring both sides to the same form first, for instance with AsFixed.
  EXPECT_TRUE(Fix32Value::Integer(2) < half);
  EXPECT_TRUE(Fixed(-1.0) < Fix32Value::Integer(0));
}

// --- Unit conversion ------------------------------------------------------------------

TEST(UnitConversion, BothDirectionsForEveryUnit) {
  // Each input is converted in both directions on its own; toInches is not the way back from
  // toUnits. Pixels and unknown units have no fixed length and give a plain 0 either way.
  struct Case {
    const char* what;
    std::uint16_t units;
    Fix32Value in;
    Fix32Value toUnits;
    Fix32Value toInches;
  };
  const Fix32Value eight5 = Fixed(8.5);
  const Case cases[] = {
      {"inches", TWUN_INCHES, eight5, eight5, eight5},
      // 8.5 * 65536 * 254 / 100 = 1414922.24: 21.59 cm.
      {"centimetres", TWUN_CENTIMETERS, eight5, {1414922, true}, {219313, true}},
      {"picas", TWUN_PICAS, eight5, Fixed(51.0), {eight5.value / 6, true}},
      {"points", TWUN_POINTS, eight5, Fixed(612.0), {eight5.value / 72, true}},
      {"twips", TWUN_TWIPS, eight5, Fixed(12240.0), {eight5.value / 1440, true}},
      {"millimetres", TWUN_MILLIMETERS, eight5, {14149222, true}, {21931, true}},
      {"pixels", TWUN_PIXELS, eight5, {0, false}, {0, false}},
      {"unknown", 9, eight5, {0, false}, {0, false}},
      // Integers: a product keeps the flag, a quotient is fixed-point.
      {"integer picas", TWUN_PICAS, Fix32Value::Integer(2), Fix32Value::Integer(12), {0x5555, true}},
      // 300 inches are 762 cm; 300 per inch are 118.11 per centimetre.
      {"integer centimetres", TWUN_CENTIMETERS, Fix32Value::Integer(300), {762 << 16, true}, {7740472, true}},
  };
  for (const Case& c : cases) {
    const Fix32Value a = InchesToUnits(c.units, c.in);
    // This direction also serves resolutions, which scale the opposite way to lengths: 300 per
    // inch becomes 300 / 2.54 = 118.11 per centimetre. For 8.5 it gives 557056 * 100 / 254 =
    // 219313, with the remainder cut off.
    const Fix32Value b = UnitsToInches(c.units, c.in);
    EXPECT_EQ(a.value, c.toUnits.value) << c.what;
    EXPECT_EQ(a.fixed, c.toUnits.fixed) << c.what;
    EXPECT_EQ(b.value, c.toInches.value) << c.what;
    EXPECT_EQ(b.fixed, c.toInches.fixed) << c.what;
  }
  const TW_FIX32 cm = InchesToUnits(TWUN_CENTIMETERS, eight5).ToFix32();
  EXPECT_EQ(cm.Whole, 21);
  EXPECT_NEAR(Fix32ToDouble(cm), 21.59, 0.0001);
}

// --- Session fixture ------------------------------------------------------------------

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before anything else, so that TearDown compares against the blocks in use when the
    // test began and not against zero.
    m_blocks = plat::globalBlocksInUse();
    TW_IDENTITY identity{};
    std::strcpy(identity.ProductName, "Bridge");
    ASSERT_EQ(OpenDSM(s, kSessionId, identity), 0u);
    s.m_entry = fake::Source::Entry;
    s.SetState(kStateSourceOpen);
  }
  void TearDown() override {
    // Failures a test armed but did not use up are cleared, or they would hit the first allocation
    // or lock of a later test in the same process.
    plat::globalFailNextAllocations(0);
    plat::globalFailNextLocks(0);
    // This is the leak check for every test on the fixture: each container the session allocates
    // or receives from the fake must be freed, on the failing paths too.
    EXPECT_EQ(plat::globalBlocksInUse(), m_blocks) << "a global block was left allocated";
  }

  // Members are destroyed in reverse order, so the session goes first, then the fake source, and
  // the root last.
  testsupport::TempMachineRoot root;
  fake::Source source;
  TwainSession s;

 private:
  std::size_t m_blocks = 0;
};

// --- The callback and the memory functions ---------------------------------------------

class Callback : public Session {
 protected:
  void SetUp() override {
    Session::SetUp();
    s.SetState(kStateSourceEnabled);
    TwainSessionMap::Insert(kSessionId, &s);
  }
  void TearDown() override {
    // Removed before the base class checks its blocks and long before `s` is destroyed, so the
    // table never keeps a pointer to a dead session.
    TwainSessionMap::Erase(kSessionId);
    Session::TearDown();
  }
};

TEST_F(Callback, Rules) {
  // The table separates the answer from the effect. An unknown session is answered with success
  // yet changes nothing, while a null identity or an unexpected data argument fails. A close
  // request is recorded and signalled but leaves state 5; only transfer ready moves to 6.
  struct Case {
    const char* what;
    bool nullOrigin, nullDest;
    std::uint32_t destId;
    TW_UINT16 dat, msg;
    bool withRecord;
    // Used with DAT_CALLBACK, where the notice's real message is inside the record and `msg` only
    // says that a callback is being invoked.
    TW_UINT16 recordMessage;
    TW_UINT16 rc;
    bool changes;  // last message, state and event
    TW_UINT16 lastMessage;
    std::uint32_t state;
  };
  const Case cases[] = {
      {"null origin", true, false, kSessionId, DAT_NULL, MSG_XFERREADY, false, 0, TWRC_FAILURE, false, 0, 5},
      {"null destination", false, true, kSessionId, DAT_NULL, MSG_XFERREADY, false, 0, TWRC_FAILURE, false, 0, 5},
      {"DAT_NULL transfer ready", false, false, kSessionId, DAT_NULL, MSG_XFERREADY, false, 0, TWRC_SUCCESS, true,
       MSG_XFERREADY, 6},
      {"DAT_NULL close request", false, false, kSessionId, DAT_NULL, MSG_CLOSEDSREQ, false, 0, TWRC_SUCCESS, true,
       MSG_CLOSEDSREQ, 5},
      {"invoke callback", false, false, kSessionId, DAT_CALLBACK, MSG_INVOKE_CALLBACK, true, MSG_XFERREADY,
       TWRC_SUCCESS, true, MSG_XFERREADY, 6},
      {"DAT_CALLBACK other message", false, false, kSessionId, DAT_CALLBACK, MSG_REGISTER_CALLBACK, true, MSG_XFERREADY,
       TWRC_FAILURE, false, 0, 5},
      {"invoke without record", false, false, kSessionId, DAT_CALLBACK, MSG_INVOKE_CALLBACK, false, 0, TWRC_FAILURE,
       false, 0, 5},
      {"other data argument", false, false, kSessionId, DAT_STATUS, MSG_GET, false, 0, TWRC_FAILURE, false, 0, 5},
      {"no such session", false, false, kSessionId + 1, DAT_NULL, MSG_XFERREADY, false, 0, TWRC_SUCCESS, false, 0, 5},
  };
  for (const Case& c : cases) {
    // All cases share one session, so state, last message and event are put back first; otherwise
    // a case that changes nothing would see what the previous one left behind.
    s.SetState(kStateSourceEnabled);
    s.m_lastMessage = 0;
    s.m_transferEvent.reset();
    TW_IDENTITY origin{};
    TW_IDENTITY dest{};
    dest.Id = c.destId;
    TW_CALLBACK record{};
    record.Message = c.recordMessage;
    const TW_UINT16 rc = DSMEntryCallback(c.nullOrigin ? nullptr : &origin, c.nullDest ? nullptr : &dest, DG_CONTROL,
                                          c.dat, c.msg, c.withRecord ? &record : nullptr);
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_EQ(s.LastMessage(), c.lastMessage) << c.what;
    EXPECT_EQ(s.State(), c.state) << c.what;
    // A timeout of 0 only polls. The poll also consumes the signal, as the event resets itself
    // after a successful wait.
    EXPECT_EQ(plat::wait(s.m_transferEvent, 0).status == plat::WaitStatus::Signalled, c.changes) << c.what;
  }
}

TEST_F(Callback, FromAnotherThreadSetsTheStateAndWakesTheWaiter) {
  std::thread source([] {
    TW_IDENTITY origin{};
    TW_IDENTITY dest{};
    dest.Id = kSessionId;
    DSMEntryCallback(&origin, &dest, DG_CONTROL, DAT_NULL, MSG_XFERREADY, nullptr);
  });
  const plat::WaitResult woken = plat::wait(s.m_transferEvent, 10000);
  // Joined before the ASSERT, because a failed ASSERT returns at once and destroying a thread that
  // is still joinable ends the whole process.
  source.join();
  ASSERT_EQ(woken.status, plat::WaitStatus::Signalled) << "the callback did not signal the event";
  EXPECT_EQ(s.State(), kStateTransferReady);
  EXPECT_EQ(s.LastMessage(), MSG_XFERREADY);
  // Auto-reset: the wait consumed the signal.
  EXPECT_EQ(plat::wait(s.m_transferEvent, 0).status, plat::WaitStatus::Timeout);
}

// A transfer-ready notice that lands when the source is not enabled (one in flight when
// the launcher cancelled) or while a transfer runs is stale: it changes nothing.
TEST_F(Callback, ATransferReadyNoticeCountsOnlyWhileTheSourceIsEnabled) {
  for (const std::uint32_t state : {kStateManagerOpen, kStateSourceOpen, kStateTransferReady, kStateTransferring}) {
    SCOPED_TRACE(state);
    // Both routes of a notice are tried, the direct one and the one wrapped in a TW_CALLBACK
    // record, since each must apply the same state rule.
    for (const TW_UINT16 dat : {DAT_NULL, DAT_CALLBACK}) {
      s.SetState(state);
      s.m_lastMessage = MSG_NULL;
      s.m_transferEvent.reset();
      TW_IDENTITY origin{};
      TW_IDENTITY dest{};
      dest.Id = kSessionId;
      TW_CALLBACK record{};
      record.Message = MSG_XFERREADY;
      const TW_UINT16 rc =
          dat == DAT_NULL ? DSMEntryCallback(&origin, &dest, DG_CONTROL, DAT_NULL, MSG_XFERREADY, nullptr)
                          : DSMEntryCallback(&origin, &dest, DG_CONTROL, DAT_CALLBACK, MSG_INVOKE_CALLBACK, &record);
      // The source is still told success: a stale notice is dropped by the session and is not an
      // error of the source.
      EXPECT_EQ(rc, TWRC_SUCCESS);
      EXPECT_EQ(s.State(), state);
      EXPECT_EQ(s.LastMessage(), MSG_NULL);
      EXPECT_EQ(plat::wait(s.m_transferEvent, 0).status, plat::WaitStatus::Timeout);
    }
  }
}

// A notice that lands while the source is being enabled (a late one of the last page, or
// the source's own) is either dropped as stale or taken with its signal: never taken as
// transfer ready while the enabling clears its signal, which would leave the transfer wait
// without a wake-up until its idle budget ends it as cancelled.
TEST_F(Callback, ANoticeRacingTheEnablingKeepsItsSignal) {
  // EnableDS accepts only the source-open state. The notifiers started below then send notices
  // without a pause, so some land before, during and after each change of state.
  s.SetState(kStateSourceOpen);
  std::atomic<bool> stop{false};
  std::vector<std::thread> notifiers;
  for (int n = 0; n < 3; ++n)
    notifiers.emplace_back([&stop] {
      TW_IDENTITY origin{};
      TW_IDENTITY dest{};
      dest.Id = kSessionId;
      while (!stop.load()) DSMEntryCallback(&origin, &dest, DG_CONTROL, DAT_NULL, MSG_XFERREADY, nullptr);
    });
  int taken = 0;
  for (int i = 0; i < 50000; ++i) {
    // A null event pointer is allowed when the caller does not want the event handed back; the
    // test waits on the session's own.
    ASSERT_EQ(EnableDS(s, nullptr), 0u);
    // A notice that lands after this check is harmless to the round: DisableDS leaves the ready
    // state as well, and the next EnableDS clears a signal left over.
    if (s.State() == kStateTransferReady) {
      ++taken;
      // Bounded: a notice taken without its signal fails here instead of hanging.
      if (plat::wait(s.m_transferEvent, 10000).status != plat::WaitStatus::Signalled) {
        ADD_FAILURE() << "a notice was taken as transfer ready and its signal lost (round " << i << ")";
        break;
      }
    }
    DisableDS(s);
  }
  stop.store(true);
  for (std::thread& t : notifiers) t.join();
  // Without at least one notice taken, the loop would have passed without meeting the race at all.
  EXPECT_GT(taken, 0) << "no notice landed while the source was enabled";
}

// One thread keeps calling back for an id while this one inserts, erases and deletes sessions
// under it. The rule tested is that once Erase has returned, no callback is still using the
// session, as the delete follows at once.
TEST(SessionTable, CallbacksRacingEraseNeverTouchAGoneSession) {
  testsupport::TempMachineRoot root;
  constexpr std::uint32_t id = 9001;
  std::atomic<bool> stop{false};
  std::thread caller([&stop] {
    TW_IDENTITY origin{};
    TW_IDENTITY dest{};
    dest.Id = id;
    while (!stop.load()) DSMEntryCallback(&origin, &dest, DG_CONTROL, DAT_NULL, MSG_XFERREADY, nullptr);
  });
  for (int i = 0; i < 2000; ++i) {
    // A new session is in the manager-closed state, so the notices that find it are stale and
    // change nothing; what is exercised is the lookup and the lifetime.
    auto* session = new TwainSession;
    TwainSessionMap::Insert(id, session);
    EXPECT_EQ(TwainSessionMap::Erase(id), session);
    delete session;
  }
  stop.store(true);
  caller.join();
  EXPECT_FALSE(TwainSessionMap::Contains(id));
}

TEST(SessionTable, LookUpAndTheLowestFreeId) {
  testsupport::TempMachineRoot root;
  TwainSession a, b;
  // Asked for instead of assumed to be a fixed number, so the test does not depend on which id the
  // table starts with.
  const std::uint32_t first = TwainSessionMap::LowestFreeId();
  TwainSessionMap::Insert(first, &a);
  EXPECT_TRUE(TwainSessionMap::Contains(first));
  EXPECT_EQ(TwainSessionMap::Find(first), &a);
  // LowestFreeId reserves nothing: the id counts as taken only after Insert, which is why the
  // second one is asked for after the first session is in the table.
  const std::uint32_t second = TwainSessionMap::LowestFreeId();
  EXPECT_GT(second, first);
  TwainSessionMap::Insert(second, &b);
  EXPECT_EQ(TwainSessionMap::Erase(first), &a);
  // An erased id is free again and, being lower than the second one, is the next to be given out.
  // Erasing it again gives null and does no harm.
  EXPECT_EQ(TwainSessionMap::LowestFreeId(), first);
  EXPECT_EQ(TwainSessionMap::Erase(first), nullptr);
  EXPECT_EQ(TwainSessionMap::Find(first), nullptr);
  int seen = 0;
  // WithSession runs the function only for an id in the table and returns whether it did. `seen`
  // ends at 1 only if the first call got the right session and the second did not run.
  EXPECT_TRUE(TwainSessionMap::WithSession(second, [&](TwainSession& found) { seen += &found == &b; }));
  EXPECT_FALSE(TwainSessionMap::WithSession(first, [&](TwainSession&) { ++seen; }));
  EXPECT_EQ(seen, 1);
  // Both sessions live on this stack frame, so the second must also leave the table before the
  // test returns.
  EXPECT_EQ(TwainSessionMap::Erase(second), &b);
}

TEST(MemoryFunctions, BlocksOfTheSourceManager) {
  testsupport::TempMachineRoot root;
  const std::size_t before = plat::globalBlocksInUse();
  // A request for 0 bytes gives null and allocates nothing, and the three calls below accept that
  // null, so a caller can pass a failed allocation on without a check of its own.
  EXPECT_EQ(DSMMemAllocate(0), nullptr);
  EXPECT_EQ(plat::globalBlocksInUse(), before);
  EXPECT_EQ(DSMMemLock(nullptr), nullptr);
  DSMMemUnlock(nullptr);
  DSMMemFree(nullptr);

  TW_HANDLE h = DSMMemAllocate(40);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(plat::globalSize(h), 40u);
  auto* p = static_cast<std::uint8_t*>(DSMMemLock(h));
  ASSERT_NE(p, nullptr);
  // Blocks come zeroed, so a source that fills only some of a container's fields hands over zeros
  // in the rest.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(p[i], 0) << "byte " << i;
  EXPECT_EQ(plat::globalLockCount(h), 1u);
  DSMMemUnlock(h);
  // Lock and unlock have to balance: one lock counts 1, one unlock brings it back to 0, and only
  // then is the block freed.
  EXPECT_EQ(plat::globalLockCount(h), 0u);
  DSMMemFree(h);
  EXPECT_EQ(plat::globalBlocksInUse(), before);
}

// --- Session manager ------------------------------------------------------------------

TEST(SessionManager, OpenAndClose) {
  testsupport::TempMachineRoot root;
  TwainSession s;
  EXPECT_EQ(s.State(), kStateManagerClosed);
  TW_IDENTITY identity{};
  // Fills the name to its last byte, with no terminator. OpenDSM must put a zero into the last
  // byte of its own copy, so that later readers of the string stop there.
  std::memset(identity.ProductName, 'x', sizeof identity.ProductName);
  // The caller's id of 99 must be replaced by the session id 3, and the source id of 5 left from
  // an earlier use must be cleared.
  identity.Id = 99;
  s.m_sourceIdentity.Id = 5;
  ASSERT_EQ(OpenDSM(s, 3, identity), 0u);
  EXPECT_EQ(s.State(), kStateManagerOpen);
  EXPECT_EQ(s.m_appIdentity.Id, 3u);
  EXPECT_EQ(s.m_appIdentity.ProductName[sizeof identity.ProductName - 1], 0);
  EXPECT_EQ(s.m_appIdentity.ProductName[0], 'x');
  EXPECT_EQ(s.m_sourceIdentity.Id, 0u);
  // A second open is refused before it touches the identity, so the id stays 3 and does not become
  // 4.
  EXPECT_EQ(OpenDSM(s, 4, identity), kTwainSeqError);
  EXPECT_EQ(s.m_appIdentity.Id, 3u);
  EXPECT_EQ(CloseDSM(s), 0u);
  EXPECT_EQ(s.State(), kStateManagerClosed);
  EXPECT_EQ(s.m_appIdentity.Id, 0u);
  // Set by hand after the close, to show that CloseDSM clears the id even when it answers with a
  // sequence error.
  s.m_appIdentity.Id = 3;
  EXPECT_EQ(CloseDSM(s), kTwainSeqError);
  EXPECT_EQ(s.m_appIdentity.Id, 0u);  // cleared in every state
}

TEST(SessionManager, ASessionWithoutItsEventDoesNotOpen) {
  testsupport::TempMachineRoot root;
  TwainSession s;
  // Without the event nobody could be woken for a transfer, so OpenDSM reports low memory and the
  // session stays closed.
  s.m_transferEvent.close();
  EXPECT_EQ(OpenDSM(s, 1, TW_IDENTITY{}), kTwainLowMemory);
  EXPECT_EQ(s.State(), kStateManagerClosed);
}

// --- States ---------------------------------------------------------------------------

TEST_F(Session, EveryOperationRefusesTheStatesItIsNotAllowedIn) {
  TW_ELEMENT8 table[256] = {};
  TW_SETUPMEMXFER setup{};
  TW_IMAGEINFO info{};
  TW_IMAGEMEMXFER xfer{};
  TW_EXTIMAGEINFO ext{};
  // `lowest` and `highest` are the first and last states in which the operation is allowed, by
  // number: 3 manager open, 4 source open, 5 enabled, 6 transfer ready, 7 transferring. The loop
  // below tries the states outside that range.
  struct Case {
    const char* what;
    std::uint32_t lowest, highest;
    std::function<TwainResult()> call;
  };
  const std::vector<Case> cases = {
      {"CloseDS", 4, 7, [&] { return CloseDS(s); }},
      {"EnableDS", 4, 4, [&] { return EnableDS(s, nullptr); }},
      {"DisableDS", 5, 7, [&] { return DisableDS(s); }},
      {"SendPrivateUIMessage", 4, 7, [&] { return SendPrivateUIMessage(s, MSG_PRIVATE_SCANDIRECTION, nullptr); }},
      {"ProcessEvent", 5, 7,
       [&] {
         bool handled = true;
         std::uint16_t message = 1;
         return ProcessEvent(s, nullptr, handled, message);
       }},
      {"ResetAllCapabilities", 4, 4, [&] { return ResetAllCapabilities(s); }},
      {"SetCapability", 4, 4,
       [&] { return SetCapability(s, CAP_INDICATORS, TWTY_BOOL, TWON_ONEVALUE, false, Fix32Value::Integer(0)); }},
      {"SetStringCapability", 4, 4, [&] { return SetStringCapability(s, "x", TWTY_STR32); }},
      {"GetCapability", 4, 7,
       [&] {
         std::uint16_t type = 0;
         Fix32Value v;
         return GetCapability(s, ICAP_UNITS, type, v);
       }},
      {"GetCapabilityValues", 4, 7,
       [&] {
         std::uint16_t type = 0;
         std::vector<Fix32Value> v;
         return GetCapabilityValues(s, ICAP_UNITS, type, v);
       }},
      {"GetFeederEnabledValues", 4, 7,
       [&] {
         std::vector<Fix32Value> v;
         return GetFeederEnabledValues(s, v);
       }},
      {"SetImageLayout", 4, 4, [&] { return SetImageLayout(s, Fixed(0), Fixed(0), Fixed(1), Fixed(1), 1, 1, 1); }},
      {"SetGrayResponse", 4, 4, [&] { return SetGrayResponse(s, table); }},
      {"SetRGBResponse", 4, 4, [&] { return SetRGBResponse(s, table); }},
      {"SetupMemXfer", 4, 6, [&] { return SetupMemXfer(s, setup); }},
      {"GetImageInfo", 6, 7, [&] { return GetImageInfo(s, info); }},
      {"ImageMemXfer", 6, 7, [&] { return ImageMemXfer(s, xfer); }},
      {"GetExtImageInfo", 7, 7, [&] { return GetExtImageInfo(s, &ext); }},
      {"GetPrivateImageInfo", 6, 7, [&] { return GetPrivateImageInfo(s, &ext); }},
      {"EndXfer", 5, 7,
       [&] {
         // Starts as true so that the check below proves EndXfer clears it even when it refuses to
         // run. A caller looping while pages are pending therefore ends.
         bool pending = true;
         const TwainResult r = EndXfer(s, pending);
         EXPECT_FALSE(pending);
         return r;
       }},
      {"ResetXfers", 5, 7, [&] { return ResetXfers(s); }},
      {"OpenDS without a path", 3, 3, [&] { return OpenDS(s, nullptr); }},
  };
  for (const Case& c : cases) {
    for (std::uint32_t state = kStateManagerClosed; state <= kStateTransferring; ++state) {
      // Allowed states are skipped: their effects are checked in the tests that follow, and
      // running them here would change the state under the loop.
      if (state >= c.lowest && state <= c.highest) continue;
      // OpenDS without a path above state 3 answers 0: the source is open already.
      const TwainResult expected = std::string(c.what) == "OpenDS without a path" && state > 3 ? 0u : kTwainSeqError;
      s.SetState(state);
      // The log is emptied before each call, so an empty log afterwards proves that the state is
      // checked before the source is reached.
      source.calls.clear();
      EXPECT_EQ(c.call(), expected) << c.what << " in state " << state;
      EXPECT_TRUE(source.calls.empty()) << c.what << " called the source in state " << state;
      EXPECT_EQ(s.State(), state) << c.what;
    }
  }
  // With a path, OpenDS wants state 3 exactly; the path is kept.
  for (std::uint32_t state : {2u, 4u, 5u, 6u, 7u}) {
    s.SetState(state);
    EXPECT_EQ(OpenDS(s, u"C:\\nowhere\\a.ds"), kTwainSeqError) << state;
  }
  // The path is stored before the state is checked, so it is there even though each of these calls
  // was refused.
  EXPECT_EQ(s.m_sourcePath, u"C:\\nowhere\\a.ds");
}

TEST_F(Session, EnableAndDisable) {
  plat::Event* event = nullptr;
  // Leftovers of an earlier run: a close request and a signalled event. EnableDS has to clear
  // both, or the next wait would wake at once for a page that is not ready.
  s.m_lastMessage = MSG_CLOSEDSREQ;
  s.m_transferEvent.set();
  std::uint32_t stateDuringCall = 0;
  // The fake asks this function first for each call; a value is taken as the return code, and
  // nullopt leaves the answer to the fake.
  source.answer = [&](Call& call) -> std::optional<TW_UINT16> {
    if (call.dat == DAT_USERINTERFACE) {
      stateDuringCall = s.State();
      const auto* ui = static_cast<TW_USERINTERFACE*>(call.data);
      EXPECT_EQ(ui->ShowUI, TW_FALSE);
      EXPECT_EQ(ui->ModalUI, TW_FALSE);
      EXPECT_EQ(TW_HANDLE{ui->hParent}, nullptr);
    }
    return std::nullopt;
  };
  ASSERT_EQ(EnableDS(s, &event), 0u);
  EXPECT_EQ(event, &s.m_transferEvent);
  // The state is already 5 while the source is being enabled. A source may send its transfer-ready
  // notice from inside this call, and a notice in state 4 would be dropped as stale.
  EXPECT_EQ(stateDuringCall, kStateSourceEnabled);
  EXPECT_EQ(s.State(), kStateSourceEnabled);
  EXPECT_EQ(s.LastMessage(), 0);
  EXPECT_EQ(plat::wait(s.m_transferEvent, 0).status, plat::WaitStatus::Timeout);
  EXPECT_EQ(source.CallsOf(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS).size(), 1u);

  // Disabling leaves state 4 even when the source fails.
  s.SetState(kStateTransferring);
  source.answer = [&](Call& call) -> std::optional<TW_UINT16> {
    if (call.dat == DAT_USERINTERFACE) {
      stateDuringCall = s.State();
      return TWRC_FAILURE;
    }
    return std::nullopt;
  };
  source.condition = TWCC_SEQERROR;
  EXPECT_EQ(DisableDS(s), kTwainSeqError);
  // Disabling moves to state 4 before the source is called and stays there whatever it answers, so
  // a notice arriving during the call is already stale.
  EXPECT_EQ(stateDuringCall, kStateSourceOpen);
  EXPECT_EQ(s.State(), kStateSourceOpen);
}

TEST_F(Session, AFailedEnableGoesBackToState4) {
  struct Case {
    const char* what;
    TW_UINT16 rc;
    bool raise;
    TwainResult expected;
  };
  const Case cases[] = {
      {"failure", TWRC_FAILURE, false, 0x40001},
      {"check status", TWRC_CHECKSTATUS, false, 0x40002},
      {"exception", 0, true, kTwainBummer},
      {"cancel passes", TWRC_CANCEL, false, TWRC_CANCEL},
  };
  for (const Case& c : cases) {
    s.SetState(kStateSourceOpen);
    source.condition = TWCC_MAXCONNECTIONS;
    source.answer = [&c](Call& call) -> std::optional<TW_UINT16> {
      if (call.dat != DAT_USERINTERFACE) return std::nullopt;
      if (c.raise) throw std::runtime_error("source failed");
      return c.rc;
    };
    EXPECT_EQ(EnableDS(s, nullptr), c.expected) << c.what;
    // Cancel is passed on as it is and is not a failed enable, so the session stays enabled; the
    // other three cases fall back to source open.
    EXPECT_EQ(s.State(), c.rc == TWRC_CANCEL ? kStateSourceEnabled : kStateSourceOpen) << c.what;
  }
}

TEST_F(Session, TransfersMoveThroughTheStates) {
  // ProcessEvent: not the source's, a failure, and transfer ready.
  s.SetState(kStateSourceEnabled);
  // Stands for a window message. The value is never used: the test only checks that its address
  // reaches the source unchanged.
  int message = 42;
  TW_UINT16 eventAnswer = TWRC_NOTDSEVENT;
  TW_UINT16 eventMessage = MSG_NULL;
  source.answer = [&](Call& call) -> std::optional<TW_UINT16> {
    if (call.dat == DAT_EVENT) {
      auto* e = static_cast<TW_EVENT*>(call.data);
      EXPECT_EQ(e->pEvent, &message);
      EXPECT_EQ(e->TWMessage, MSG_NULL);
      e->TWMessage = eventMessage;
      return eventAnswer;
    }
    return std::nullopt;
  };
  bool handled = true;
  // Preset to a value the source does not send, so that MSG_NULL afterwards shows the argument is
  // written even for an event that is not the source's.
  std::uint16_t twainMessage = 9;
  EXPECT_EQ(ProcessEvent(s, &message, handled, twainMessage), 0u);
  EXPECT_FALSE(handled);
  EXPECT_EQ(twainMessage, MSG_NULL);
  eventAnswer = TWRC_FAILURE;
  source.condition = TWCC_BADVALUE;
  EXPECT_EQ(ProcessEvent(s, &message, handled, twainMessage), kTwainBadValue);
  EXPECT_FALSE(handled);
  // The source took the event but has nothing to announce: handled is true and the state does not
  // move. Only MSG_XFERREADY leads to state 6.
  eventAnswer = TWRC_DSEVENT;
  eventMessage = MSG_NULL;
  EXPECT_EQ(ProcessEvent(s, &message, handled, twainMessage), 0u);
  EXPECT_TRUE(handled);
  EXPECT_EQ(s.State(), kStateSourceEnabled);
  eventMessage = MSG_XFERREADY;
  EXPECT_EQ(ProcessEvent(s, &message, handled, twainMessage), 0u);
  EXPECT_TRUE(handled);
  EXPECT_EQ(twainMessage, MSG_XFERREADY);
  EXPECT_EQ(s.State(), kStateTransferReady);

  // ImageMemXfer: more data keeps state 6, done moves to 7.
  TW_UINT16 xferAnswer = TWRC_SUCCESS;
  TW_IMAGEMEMXFER record{};
  source.answer = [&](Call& call) -> std::optional<TW_UINT16> {
    if (call.dat == DAT_IMAGEMEMXFER) {
      EXPECT_EQ(call.data, &record);
      return xferAnswer;
    }
    return std::nullopt;
  };
  EXPECT_EQ(ImageMemXfer(s, record), 0u);
  EXPECT_EQ(s.State(), kStateTransferReady);
  xferAnswer = TWRC_XFERDONE;
  EXPECT_EQ(ImageMemXfer(s, record), TWRC_XFERDONE);
  EXPECT_EQ(s.State(), kStateTransferring);
  // A failure in the middle of a page keeps state 7, so the caller can still end the transfer. The
  // paper jam is condition 20, which is 0x14, hence 0x140001.
  xferAnswer = TWRC_FAILURE;
  source.condition = TWCC_PAPERJAM;
  EXPECT_EQ(ImageMemXfer(s, record), 0x140001u);
  EXPECT_EQ(s.State(), kStateTransferring);

  // EndXfer: pages left stay in 6, none go to 5; a failure leaves 6.
  TW_UINT16 count = 2;
  TW_UINT16 endAnswer = TWRC_SUCCESS;
  source.answer = [&](Call& call) -> std::optional<TW_UINT16> {
    if (call.dat == DAT_PENDINGXFERS) {
      auto* p = static_cast<TW_PENDINGXFERS*>(call.data);
      EXPECT_EQ(p->Count, 0);
      EXPECT_EQ(TW_UINT32{p->EOJ}, 0u);
      // Both calls change the state before the source is asked: ending a transfer puts it at 6,
      // resetting at 5. What the source answers can then lower 6 to 5 if no pages are left.
      EXPECT_EQ(s.State(), call.msg == MSG_ENDXFER ? kStateTransferReady : kStateSourceEnabled);
      p->Count = count;
      return endAnswer;
    }
    return std::nullopt;
  };
  bool pending = false;
  EXPECT_EQ(EndXfer(s, pending), 0u);
  EXPECT_TRUE(pending);
  EXPECT_EQ(s.State(), kStateTransferReady);
  count = 0;
  EXPECT_EQ(EndXfer(s, pending), 0u);
  EXPECT_FALSE(pending);
  EXPECT_EQ(s.State(), kStateSourceEnabled);
  s.SetState(kStateTransferring);
  // A count of 3 with a failing answer must not be believed: pending comes back false, though the
  // state stays at 6.
  count = 3;
  endAnswer = TWRC_FAILURE;
  source.condition = TWCC_BUMMER;
  EXPECT_EQ(EndXfer(s, pending), kTwainBummer);
  EXPECT_FALSE(pending);
  EXPECT_EQ(s.State(), kStateTransferReady);

  // ResetXfers: state 5 before the call, whatever the answer.
  s.SetState(kStateTransferring);
  EXPECT_EQ(ResetXfers(s), kTwainBummer);
  EXPECT_EQ(s.State(), kStateSourceEnabled);
  EXPECT_EQ(source.CallsOf(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET).size(), 1u);
}

TEST_F(Session, RecordsAreZeroedAndPassedThrough) {
  s.SetState(kStateTransferring);
  TW_SETUPMEMXFER setup{1, 2, 3};
  TW_IMAGEINFO info{};
  // Both records start out filled with junk, here and in the setup above. Seeing zeros inside the
  // source shows that the session clears them before the call, so nothing old is taken for an
  // answer.
  std::memset(&info, 0x5A, sizeof info);
  std::vector<std::uint8_t> seen;
  source.answer = [&](Call& call) -> std::optional<TW_UINT16> {
    if (call.dat == DAT_SETUPMEMXFER) {
      auto* p = static_cast<std::uint8_t*>(call.data);
      seen.assign(p, p + sizeof(TW_SETUPMEMXFER));
    } else if (call.dat == DAT_IMAGEINFO) {
      auto* p = static_cast<std::uint8_t*>(call.data);
      seen.assign(p, p + sizeof(TW_IMAGEINFO));
    }
    return std::nullopt;
  };
  // SetupMemXfer is allowed up to state 6 only, and GetImageInfo from 6 on, so this is the one
  // state in which both can run. The later steps switch to 7 and 4 for the same kind of reason.
  s.SetState(kStateTransferReady);
  EXPECT_EQ(SetupMemXfer(s, setup), 0u);
  EXPECT_EQ(seen, std::vector<std::uint8_t>(sizeof(TW_SETUPMEMXFER), 0));
  EXPECT_EQ(GetImageInfo(s, info), 0u);
  EXPECT_EQ(seen, std::vector<std::uint8_t>(sizeof(TW_IMAGEINFO), 0));

  s.SetState(kStateTransferring);
  TW_EXTIMAGEINFO ext{};
  TW_ELEMENT8 table[256] = {};
  int data = 0;
  EXPECT_EQ(GetExtImageInfo(s, &ext), 0u);
  EXPECT_EQ(GetPrivateImageInfo(s, &ext), 0u);
  EXPECT_EQ(SendPrivateUIMessage(s, MSG_PRIVATE_RAWDATAFORMAT, &data), 0u);
  s.SetState(kStateSourceOpen);
  EXPECT_EQ(SetGrayResponse(s, table), 0u);
  EXPECT_EQ(SetRGBResponse(s, table), 0u);
  // The argument travels in the pointer itself. 1 is not an address, so it must be passed on as it
  // is and never read through.
  EXPECT_EQ(SendPrivateUIMessage(s, MSG_PRIVATE_SCANDIRECTION, reinterpret_cast<void*>(1)), 0u);
  EXPECT_EQ(ResetAllCapabilities(s), 0u);

  struct Expect {
    TW_UINT32 dg;
    TW_UINT16 dat, msg;
    const void* data;
  };
  const Expect expected[] = {
      {DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup},
      {DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info},
      {DG_IMAGE, DAT_EXTIMAGEINFO, MSG_GET, &ext},
      {DG_IMAGE, DAT_PRIVATE_PAGEINFO, MSG_GET, &ext},
      {DG_CONTROL, DAT_USERINTERFACE, MSG_PRIVATE_RAWDATAFORMAT, &data},
      {DG_IMAGE, DAT_GRAYRESPONSE, MSG_SET, table},
      {DG_IMAGE, DAT_RGBRESPONSE, MSG_SET, table},
      {DG_CONTROL, DAT_USERINTERFACE, MSG_PRIVATE_SCANDIRECTION, reinterpret_cast<void*>(1)},
  };
  // One call more than the table: the reset of the capabilities uses a record the session builds
  // itself, whose address the test cannot know, so it is checked by its fields further down.
  ASSERT_EQ(source.calls.size(), std::size(expected) + 1);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(source.calls[i].dg, expected[i].dg) << i;
    EXPECT_EQ(source.calls[i].dat, expected[i].dat) << i;
    EXPECT_EQ(source.calls[i].msg, expected[i].msg) << i;
    EXPECT_EQ(source.calls[i].data, expected[i].data) << i;
    EXPECT_EQ(source.calls[i].originId, kSessionId) << i;
  }
  const Call& reset = source.calls.back();
  EXPECT_EQ(reset.msg, MSG_RESETALL);
  EXPECT_EQ(reset.cap, CAP_SUPPORTEDCAPS);
  EXPECT_EQ(reset.conType, 4);
  EXPECT_TRUE(reset.container.empty());
}

// Enabling and disabling have their own functions, which keep the session's state in step with the
// source; sent through here they would bypass that. 0x8004 lies in TWAIN's custom range and is
// refused too, so only the messages the session knows pass.
TEST_F(Session, OnlyThePrivateUserInterfaceMessagesAreForwarded) {
  for (TW_UINT16 msg : {MSG_ENABLEDS, MSG_DISABLEDS, MSG_NULL, TW_UINT16{0x8004}}) {
    EXPECT_EQ(SendPrivateUIMessage(s, msg, nullptr), kTwainBadValue) << msg;
  }
  EXPECT_TRUE(source.calls.empty());
  EXPECT_EQ(s.State(), kStateSourceOpen);
}

TEST_F(Session, NullResponseTablesAreRefused) {
  // The state allows both calls, so the refusal comes from the null pointer alone, and the source
  // is not bothered with it.
  EXPECT_EQ(SetGrayResponse(s, nullptr), kTwainBadValue);
  EXPECT_EQ(SetRGBResponse(s, nullptr), kTwainBadValue);
  EXPECT_TRUE(source.calls.empty());
}

// --- Condition codes ----------------------------------------------------------------

TEST_F(Session, ConditionCodes) {
  // `condition` is what the source reports, `statusAnswer` the return code of the status query
  // itself, and `asks` says whether that query may be sent at all.
  struct Case {
    const char* what;
    std::uint32_t state;
    TW_UINT16 rc;
    TW_UINT16 condition;
    TW_UINT16 statusAnswer;
    bool raise;
    TwainResult expected;
    bool asks;
  };
  const Case cases[] = {
      {"success passes", 4, TWRC_SUCCESS, 5, 0, false, 0, false},
      {"cancel passes", 4, TWRC_CANCEL, 5, 0, false, TWRC_CANCEL, false},
      {"done passes", 6, TWRC_XFERDONE, 5, 0, false, TWRC_XFERDONE, false},
      {"failure in state 3", 3, TWRC_FAILURE, 5, 0, false, kTwainSeqError, false},
      {"failure in state 2", 2, TWRC_FAILURE, 5, 0, false, kTwainSeqError, false},
      {"failure with a condition", 4, TWRC_FAILURE, TWCC_OPERATIONERROR, 0, false, 0x50001, true},
      {"check status with a condition", 5, TWRC_CHECKSTATUS, TWCC_BADVALUE, 0, false, 0xA0002, true},
      {"failure with condition 0 is success", 4, TWRC_FAILURE, TWCC_SUCCESS, 0, false, 0, true},
      {"unreadable condition", 4, TWRC_FAILURE, 5, TWRC_FAILURE, false, 1, true},
      {"status raising", 4, TWRC_FAILURE, 5, 0, true, kTwainBummer, true},
  };
  for (const Case& c : cases) {
    // Below state 4 there is no open source to ask, so a failure there becomes a sequence error
    // without a status query.
    s.SetState(c.state);
    source.calls.clear();
    source.condition = c.condition;
    source.statusAnswer = c.statusAnswer;
    source.answer = [&c](Call& call) -> std::optional<TW_UINT16> {
      // An int is thrown on purpose: it is not derived from std::exception, so a handler for that
      // class alone would let it through.
      if (c.raise && call.dat == DAT_STATUS) throw 5;
      return std::nullopt;
    };
    // If the condition cannot be read, the bare return code 1 is the result. Condition 5 with
    // failure gives 0x50001, while a reported condition of 0 turns the failure into success.
    EXPECT_EQ(GetConditionCode(s, c.rc), c.expected) << c.what;
    EXPECT_EQ(source.CallsOf(DG_CONTROL, DAT_STATUS, MSG_GET).size(), c.asks ? 1u : 0u) << c.what;
  }
}

TEST_F(Session, AnExceptionInTheSourceIsABummer) {
  source.answer = [](Call&) -> std::optional<TW_UINT16> { throw std::logic_error("inside the source"); };
  std::uint16_t type = 0;
  Fix32Value v;
  EXPECT_EQ(SetCapability(s, CAP_INDICATORS, TWTY_BOOL, TWON_ONEVALUE, false, Fix32Value::Integer(0)), kTwainBummer);
  EXPECT_EQ(GetCapability(s, ICAP_UNITS, type, v), kTwainBummer);
  EXPECT_EQ(ResetAllCapabilities(s), kTwainBummer);
  // The transfer calls are refused below this state and would never reach the throwing source.
  s.SetState(kStateTransferReady);
  TW_IMAGEMEMXFER record{};
  EXPECT_EQ(ImageMemXfer(s, record), kTwainBummer);
  bool pending = true;
  EXPECT_EQ(EndXfer(s, pending), kTwainBummer);
  EXPECT_FALSE(pending);
  // The set that raised must leave no trace among the values taken as accepted.
  EXPECT_TRUE(s.m_setValues.empty());
}

// --- Setting capabilities -------------------------------------------------------------

TEST_F(Session, SetCapabilityContainers) {
  s.m_units = TWUN_CENTIMETERS;
  struct Case {
    const char* what;
    TW_UINT16 cap, type, con;
    bool empty;
    Fix32Value value;
    // Applies to arrays and enumerations only; a one-value container has no count. An empty array
    // has count 0 but still carries its item, whereas an empty enumeration is sent as one item of
    // 0.
    std::uint32_t count;  // NumItems of an array or enumeration
    std::uint32_t item;   // the item's bytes
    // What m_setValues keeps is the value before it is narrowed to the item type: 2.5 is sent as a
    // 16-bit 3 but kept as 2.5. Lengths and resolutions are kept as converted to the source's
    // units.
    Fix32Value remembered;
  };
  const Case cases[] = {
      {"bool one value", CAP_INDICATORS, TWTY_BOOL, TWON_ONEVALUE, false, Fix32Value::Integer(5), 0, 1,
       Fix32Value::Integer(5)},
      {"uint16 from fixed, rounded", ICAP_PIXELTYPE, TWTY_UINT16, TWON_ONEVALUE, false, Fixed(2.5), 0, 3, Fixed(2.5)},
      {"int8 truncated", ICAP_BRIGHTNESS, TWTY_INT8, TWON_ONEVALUE, false, Fix32Value::Integer(-2), 0, 0xFE,
       Fix32Value::Integer(-2)},
      {"uint8 truncated", ICAP_BRIGHTNESS, TWTY_UINT8, TWON_ONEVALUE, false, Fix32Value::Integer(0x1FF), 0, 0xFF,
       Fix32Value::Integer(0x1FF)},
      {"int16", ICAP_CONTRAST, TWTY_INT16, TWON_ONEVALUE, false, Fix32Value::Integer(-300), 0, 0xFED4,
       Fix32Value::Integer(-300)},
      {"int32 from fixed", ICAP_AUTODISCARDBLANKPAGES, TWTY_INT32, TWON_ONEVALUE, false, Fixed(-1.5), 0, 0xFFFFFFFF,
       Fixed(-1.5)},
      {"uint32", CAP_XFERCOUNT, TWTY_UINT32, TWON_ONEVALUE, false, Fix32Value::Integer(0x12345678), 0, 0x12345678,
       Fix32Value::Integer(0x12345678)},
      {"fix32 plain", ICAP_THRESHOLD, TWTY_FIX32, TWON_ONEVALUE, false, Fix32Value::Integer(128), 0, FixRaw(128 << 16),
       Fix32Value::Integer(128)},
      // 8.5 inches in centimetres; 300 per inch is 118.11 per centimetre.
      {"length in units",
       ICAP_PHYSICALHEIGHT,
       TWTY_FIX32,
       TWON_ONEVALUE,
       false,
       Fixed(8.5),
       0,
       FixRaw(1414922),
       {1414922, true}},
      {"resolution in units",
       ICAP_XRESOLUTION,
       TWTY_FIX32,
       TWON_ONEVALUE,
       false,
       Fix32Value::Integer(300),
       0,
       FixRaw(7740472),
       {7740472, true}},
      {"array", ICAP_FILTER, TWTY_UINT16, TWON_ARRAY, false, Fix32Value::Integer(2), 1, 2, Fix32Value::Integer(2)},
      {"empty array", ICAP_FILTER, TWTY_UINT16, TWON_ARRAY, true, Fix32Value::Integer(2), 0, 2, Fix32Value::Integer(2)},
      {"enumeration", ICAP_BITDEPTH, TWTY_UINT16, TWON_ENUMERATION, false, Fix32Value::Integer(8), 1, 8,
       Fix32Value::Integer(8)},
      {"empty enumeration", ICAP_BITDEPTH, TWTY_UINT16, TWON_ENUMERATION, true, Fix32Value::Integer(8), 1, 0,
       Fix32Value::Integer(8)},
  };
  for (const Case& c : cases) {
    source.calls.clear();
    s.m_setValues.clear();
    ASSERT_EQ(SetCapability(s, c.cap, c.type, c.con, c.empty, c.value), 0u) << c.what;
    const auto sets = source.CallsOf(DG_CONTROL, DAT_CAPABILITY, MSG_SET, c.cap);
    ASSERT_EQ(sets.size(), 1u) << c.what;
    const Call& call = sets[0];
    EXPECT_EQ(call.conType, c.con) << c.what;
    // The block has the same 22 bytes for each container kind, so unused bytes lie behind the
    // item; the loop further down checks that they stay zero.
    EXPECT_EQ(call.containerSize, 22u) << c.what;
    EXPECT_EQ(At<TW_UINT16>(call.container, 0), c.type) << c.what;
    // The records are packed, so the offsets have no padding: the type takes 2 bytes and a single
    // value follows at 2. An array adds a 4-byte count, which puts its item at 6; an enumeration
    // adds count, current and default index, 2 + 3 * 4 = 14.
    std::size_t itemAt = 2;
    if (c.con == TWON_ARRAY) {
      EXPECT_EQ(At<TW_UINT32>(call.container, 2), c.count) << c.what;
      itemAt = 6;
    } else if (c.con == TWON_ENUMERATION) {
      EXPECT_EQ(At<TW_UINT32>(call.container, 2), c.count) << c.what;
      EXPECT_EQ(At<TW_UINT32>(call.container, 6), 0u) << c.what;
      EXPECT_EQ(At<TW_UINT32>(call.container, 10), 0u) << c.what;
      itemAt = 14;
    }
    std::uint32_t item = 0;
    // Only the item's own size is copied into the zeroed variable, so a one-byte -2 compares as
    // 0xFE and a two-byte -300 as 0xFED4.
    std::memcpy(&item, call.container.data() + itemAt, ItemSize(c.type));
    EXPECT_EQ(item, c.item) << c.what;
    // Nothing written after the item.
    for (std::size_t i = itemAt + ItemSize(c.type); i < 22; ++i) EXPECT_EQ(call.container[i], 0) << c.what << i;
    ASSERT_EQ(s.m_setValues.count(c.cap), 1u) << c.what;
    EXPECT_EQ(s.m_setValues[c.cap].value, c.remembered.value) << c.what;
  }
}

TEST_F(Session, SetCapabilityFailures) {
  struct Case {
    const char* what;
    TW_UINT16 type, con;
    // The numbers of allocations and locks to fail next. A failed lock is the more delicate case:
    // the block exists by then and has to be freed, which the fixture's tear-down checks.
    int failAllocs, failLocks;
    TW_UINT16 rc;
    TwainResult expected;
    bool sent;
  };
  const Case cases[] = {
      {"refused", TWTY_UINT16, TWON_ONEVALUE, 0, 0, TWRC_FAILURE, kTwainCapUnsupported, true},
      {"item type not a number", TWTY_STR32, TWON_ONEVALUE, 0, 0, TWRC_SUCCESS, kTwainBadValue, false},
      {"frame item", TWTY_FRAME, TWON_ONEVALUE, 0, 0, TWRC_SUCCESS, kTwainBadValue, false},
      {"range container", TWTY_UINT16, TWON_RANGE, 0, 0, TWRC_SUCCESS, kTwainBadValue, false},
      {"no memory", TWTY_UINT16, TWON_ONEVALUE, 1, 0, TWRC_SUCCESS, kTwainLowMemory, false},
      {"no lock", TWTY_UINT16, TWON_ONEVALUE, 0, 1, TWRC_SUCCESS, kTwainLowMemory, false},
  };
  for (const Case& c : cases) {
    source.calls.clear();
    s.m_setValues.clear();
    source.condition = TWCC_CAPUNSUPPORTED;
    source.answer = [&c](Call& call) -> std::optional<TW_UINT16> {
      if (call.dat == DAT_CAPABILITY) return c.rc;
      return std::nullopt;
    };
    // Armed directly before the call, so that the failure hits the session's own allocation or
    // lock and not one made by the test.
    plat::globalFailNextAllocations(c.failAllocs);
    plat::globalFailNextLocks(c.failLocks);
    EXPECT_EQ(SetCapability(s, ICAP_PIXELTYPE, c.type, c.con, false, Fix32Value::Integer(1)), c.expected) << c.what;
    EXPECT_EQ(source.CallsOf(DG_CONTROL, DAT_CAPABILITY, MSG_SET).size(), c.sent ? 1u : 0u) << c.what;
    // Whatever the reason, a set that failed is not remembered, whether or not the source was
    // asked.
    EXPECT_TRUE(s.m_setValues.empty()) << c.what;
  }
}

TEST_F(Session, StringCapability) {
  struct Case {
    const char* what;
    std::string text;
    TW_UINT16 type;
    TwainResult expected;
    // The size of the block sent: 2 bytes for the type plus the type's full length and a
    // terminator, however short the text. TWTY_STR32 gives 2 + 32 + 1 = 35, also for the 9 letters
    // of the first case; 0 means nothing is sent.
    std::size_t blockSize;
  };
  const Case cases[] = {
      {"str32", "Diffusion", TWTY_STR32, 0, 35},
      {"str32 full", std::string(32, 'a'), TWTY_STR32, 0, 35},
      {"str32 too long", std::string(33, 'a'), TWTY_STR32, kTwainSeqError, 0},
      {"str64", std::string(64, 'b'), TWTY_STR64, 0, 67},
      {"str128", "x", TWTY_STR128, 0, 131},
      {"str255", std::string(255, 'c'), TWTY_STR255, 0, 258},
      {"str255 too long", std::string(256, 'c'), TWTY_STR255, kTwainSeqError, 0},
      {"not a text type", "x", TWTY_UINT16, kTwainBadValue, 0},
  };
  for (const Case& c : cases) {
    source.calls.clear();
    s.m_setValues.clear();
    EXPECT_EQ(SetStringCapability(s, c.text.c_str(), c.type), c.expected) << c.what;
    const auto sets = source.CallsOf(DG_CONTROL, DAT_CAPABILITY, MSG_SET, ICAP_HALFTONES);
    if (c.expected != 0) {
      EXPECT_TRUE(sets.empty()) << c.what;
      EXPECT_TRUE(s.m_setValues.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(sets.size(), 1u) << c.what;
    EXPECT_EQ(sets[0].conType, TWON_ONEVALUE) << c.what;
    EXPECT_EQ(sets[0].containerSize, c.blockSize) << c.what;
    EXPECT_EQ(At<TW_UINT16>(sets[0].container, 0), c.type) << c.what;
    // Read up to the terminator. With a text of full length, 32 or 255 characters, this holds only
    // if the session left room for the closing zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sets[0].container.data() + 2)), c.text) << c.what;
    ASSERT_EQ(s.m_setValues.count(ICAP_HALFTONES), 1u) << c.what;
    // The map holds numbers, so a text is entered as 0: the entry says that the capability was
    // set, not to what.
    EXPECT_EQ(s.m_setValues[ICAP_HALFTONES].value, 0) << c.what;
  }
  EXPECT_EQ(SetStringCapability(s, nullptr, TWTY_STR32), kTwainBadValue);
  plat::globalFailNextAllocations(1);
  EXPECT_EQ(SetStringCapability(s, "x", TWTY_STR32), kTwainLowMemory);
  // This time the allocation succeeds and the lock fails, so the block must be given back on that
  // path; the fixture counts it.
  plat::globalFailNextLocks(1);
  EXPECT_EQ(SetStringCapability(s, "x", TWTY_STR32), kTwainLowMemory);
  source.answer = [](Call& call) -> std::optional<TW_UINT16> {
    return call.dat == DAT_CAPABILITY ? std::optional<TW_UINT16>(TWRC_FAILURE) : std::nullopt;
  };
  source.condition = TWCC_BADVALUE;
  EXPECT_EQ(SetStringCapability(s, "x", TWTY_STR32), kTwainBadValue);
  // The last rows of the table fail and empty the map first, so this covers the calls made after
  // the loop.
  EXPECT_TRUE(s.m_setValues.empty());
}

TEST_F(Session, ImageLayoutInTheSourcesUnits) {
  s.m_units = TWUN_CENTIMETERS;
  TW_IMAGELAYOUT seen{};
  source.answer = [&](Call& call) -> std::optional<TW_UINT16> {
    // Copied during the call, because the record belongs to the session and need not outlive it.
    if (call.dat == DAT_IMAGELAYOUT) std::memcpy(&seen, call.data, sizeof seen);
    return std::nullopt;
  };
  ASSERT_EQ(SetImageLayout(s, Fixed(0), Fixed(1.0), Fixed(8.5), Fix32Value::Integer(11), 1, 2, 3), 0u);
  EXPECT_EQ(Fix32Raw(seen.Frame.Left), 0);
  EXPECT_EQ(Fix32Raw(seen.Frame.Top), 166461);      // 2.54 cm
  EXPECT_EQ(Fix32Raw(seen.Frame.Right), 1414922);   // 21.59 cm
  EXPECT_EQ(Fix32Raw(seen.Frame.Bottom), 1831075);  // 27.94 cm
  EXPECT_EQ(seen.DocumentNumber, 1u);
  EXPECT_EQ(seen.PageNumber, 2u);
  EXPECT_EQ(seen.FrameNumber, 3u);
  // The session keeps the layout in inches as raw fixed-point numbers, not in the units sent: 8.5
  // * 65536 = 0x88000. The plain integer 11 is scaled in the same way.
  EXPECT_EQ(s.m_imageLayout.right, 0x88000);
  EXPECT_EQ(s.m_imageLayout.bottom, 11 << 16);
  EXPECT_EQ(s.m_imageLayout.frame, 3);

  source.answer = [](Call& call) -> std::optional<TW_UINT16> {
    return call.dat == DAT_IMAGELAYOUT ? std::optional<TW_UINT16>(TWRC_FAILURE) : std::nullopt;
  };
  source.condition = TWCC_BADVALUE;
  EXPECT_EQ(SetImageLayout(s, Fixed(1), Fixed(1), Fixed(2), Fixed(2), 4, 5, 6), kTwainBadValue);
  EXPECT_EQ(s.m_imageLayout.frame, 3);  // the last successful layout stays
}

// --- Reading capabilities -------------------------------------------------------------

TEST_F(Session, GetCapabilityDecodesTheCurrentItem) {
  struct Case {
    const char* what;
    // A function instead of a ready handle, since the session frees the container it is given and
    // each call needs a new one.
    std::function<TW_HANDLE()> container;
    TW_UINT16 con;
    TW_UINT16 cap;
    TwainResult expected;
    TW_UINT16 type;
    Fix32Value value;
  };
  using fake::Array;
  using fake::Enumeration;
  using fake::OneValue;
  using fake::Range;
  const Case cases[] = {
      {"int8", [] { return OneValue(TWTY_INT8, 0xFF); }, TWON_ONEVALUE, ICAP_BRIGHTNESS, 0, TWTY_INT8,
       Fix32Value::Integer(-1)},
      {"uint8", [] { return OneValue(TWTY_UINT8, 0xFF); }, TWON_ONEVALUE, ICAP_BRIGHTNESS, 0, TWTY_UINT8,
       Fix32Value::Integer(255)},
      {"int16", [] { return OneValue(TWTY_INT16, 0xFFFE); }, TWON_ONEVALUE, ICAP_BRIGHTNESS, 0, TWTY_INT16,
       Fix32Value::Integer(-2)},
      {"uint16", [] { return OneValue(TWTY_UINT16, 0xFFFE); }, TWON_ONEVALUE, ICAP_UNITS, 0, TWTY_UINT16,
       Fix32Value::Integer(65534)},
      {"bool", [] { return OneValue(TWTY_BOOL, 7); }, TWON_ONEVALUE, CAP_INDICATORS, 0, TWTY_BOOL,
       Fix32Value::Integer(1)},
      {"int32", [] { return OneValue(TWTY_INT32, 0xFFFFFFFE); }, TWON_ONEVALUE, ICAP_AUTODISCARDBLANKPAGES, 0,
       TWTY_INT32, Fix32Value::Integer(-2)},
      {"uint32", [] { return OneValue(TWTY_UINT32, 0xFFFFFFFE); }, TWON_ONEVALUE, CAP_XFERCOUNT, 0, TWTY_UINT32,
       Fix32Value::Integer(0xFFFFFFFE)},
      {"fix32", [] { return OneValue(TWTY_FIX32, Fix(-1.25)); }, TWON_ONEVALUE, ICAP_BRIGHTNESS, 0, TWTY_FIX32,
       Fixed(-1.25)},
      {"enumeration current",
       [] {
         // The current index counts from 0, so index 2 selects the third item, 3. In the next case
         // index 3 with three items is already past the end and is refused.
         return Enumeration(TWTY_UINT16, {1, 2, 3}, 2);
       },
       TWON_ENUMERATION, ICAP_UNITS, 0, TWTY_UINT16, Fix32Value::Integer(3)},
      {"enumeration index at the end",
       [] {
         return Enumeration(TWTY_UINT16, {1, 2, 3}, 3);
       },
       TWON_ENUMERATION,
       ICAP_UNITS,
       kTwainBadValue,
       0,
       {}},
      {"array first",
       [] {
         return Array(TWTY_UINT16, {4, 5});
       },
       TWON_ARRAY, ICAP_UNITS, 0, TWTY_UINT16, Fix32Value::Integer(4)},
      {"empty array", [] { return Array(TWTY_UINT16, {}); }, TWON_ARRAY, ICAP_UNITS, kTwainBadValue, 0, {}},
      {"range current", [] { return Range(TWTY_INT32, 0, 100, 5, 45); }, TWON_RANGE, ICAP_BRIGHTNESS, 0, TWTY_INT32,
       Fix32Value::Integer(45)},
      {"text item", [] { return OneValue(TWTY_STR32, 0); }, TWON_ONEVALUE, ICAP_HALFTONES, kTwainBadValue, 0, {}},
      {"frame item", [] { return OneValue(TWTY_FRAME, 0); }, TWON_ONEVALUE, ICAP_BRIGHTNESS, kTwainBadValue, 0, {}},
      {"unknown container", [] { return OneValue(TWTY_UINT16, 0); }, 9, ICAP_UNITS, kTwainBadValue, 0, {}},
      {"no container", [] { return static_cast<TW_HANDLE>(nullptr); }, TWON_ONEVALUE, ICAP_UNITS, kTwainBummer, 0, {}},
      // A count the block cannot hold is not read past the block.
      {"enumeration longer than its block",
       [] { return Enumeration(TWTY_UINT32, {1}, 1000, 100000); },
       TWON_ENUMERATION,
       ICAP_UNITS,
       kTwainBadValue,
       0,
       {}},
      // Lengths and resolutions come back in inches and per inch.
      {"length from centimetres",
       [] { return OneValue(TWTY_FIX32, Fix(21.59)); },
       TWON_ONEVALUE,
       ICAP_PHYSICALWIDTH,
       0,
       TWTY_FIX32,
       {557055, true}},
      {"resolution from per centimetre",
       [] { return OneValue(TWTY_FIX32, FixRaw(100 << 16)); },
       TWON_ONEVALUE,
       ICAP_YRESOLUTION,
       0,
       TWTY_FIX32,
       {254u << 16, true}},
      {"integer length untouched", [] { return OneValue(TWTY_UINT16, 11); }, TWON_ONEVALUE, ICAP_PHYSICALWIDTH, 0,
       TWTY_UINT16, Fix32Value::Integer(11)},
  };
  // With centimetres, fixed-point lengths and resolutions are converted on reading. 1414922 * 100
  // / 254 gives 557055, one step below 8.5 inches because the remainder is cut twice; 100 per
  // centimetre becomes 254 per inch. Integer items stay as they are.
  s.m_units = TWUN_CENTIMETERS;
  for (const Case& c : cases) {
    source.answer = [&c](Call& call) -> std::optional<TW_UINT16> {
      if (call.dat != DAT_CAPABILITY) return std::nullopt;
      EXPECT_EQ(call.msg, MSG_GETCURRENT) << c.what;
      // The session asks for any container kind and sends none; the source allocates it and the
      // session has to free it.
      EXPECT_EQ(call.conType, TWON_DONTCARE16) << c.what;
      EXPECT_TRUE(call.container.empty()) << c.what;
      return fake::Hand(call, c.con, c.container());
    };
    std::uint16_t type = 0xEEEE;
    Fix32Value v;
    EXPECT_EQ(GetCapability(s, c.cap, type, v), c.expected) << c.what;
    // After a failure the type and value are not compared; callers may rely on them only when the
    // result is 0.
    if (c.expected != 0) continue;
    EXPECT_EQ(type, c.type) << c.what;
    EXPECT_EQ(v.value, c.value.value) << c.what;
    EXPECT_EQ(v.fixed, c.value.fixed) << c.what;
  }
}

TEST_F(Session, ContainersAreFreedOnEveryPath) {
  // A failure that still hands a container back, and a container that cannot be locked.
  source.condition = TWCC_BADCAP;
  source.answer = [](Call& call) -> std::optional<TW_UINT16> {
    if (call.dat != DAT_CAPABILITY) return std::nullopt;
    fake::Hand(call, TWON_ONEVALUE, fake::OneValue(TWTY_UINT16, 1));
    // The source reports a failure although it handed over a container. The session must free it
    // all the same, and still return the condition, 6, in the upper half of the result.
    return TWRC_FAILURE;
  };
  std::uint16_t type = 0;
  Fix32Value v;
  std::vector<Fix32Value> values;
  EXPECT_EQ(GetCapability(s, ICAP_UNITS, type, v), 0x60001u);
  EXPECT_EQ(GetCapabilityValues(s, ICAP_UNITS, type, values), 0x60001u);
  EXPECT_EQ(GetFeederEnabledValues(s, values), 0x60001u);
  source.answer = [](Call& call) -> std::optional<TW_UINT16> {
    if (call.dat != DAT_CAPABILITY) return std::nullopt;
    fake::Hand(call, TWON_ONEVALUE, fake::OneValue(TWTY_BOOL, 1));
    // Armed after the container has been built, so that the failure meets the session's lock on it
    // and not one taken while filling it.
    plat::globalFailNextLocks(1);
    return TWRC_SUCCESS;
  };
  EXPECT_EQ(GetCapability(s, ICAP_UNITS, type, v), kTwainLowMemory);
  EXPECT_EQ(GetCapabilityValues(s, ICAP_UNITS, type, values), kTwainLowMemory);
  EXPECT_EQ(GetFeederEnabledValues(s, values), kTwainLowMemory);
  EXPECT_TRUE(values.empty());
  // The fixture's tear-down checks that no block is left.
}

TEST_F(Session, GetCapabilityValuesListsEveryAllowedValue) {
  struct Case {
    const char* what;
    std::function<TW_HANDLE()> container;
    TW_UINT16 con;
    TW_UINT16 cap;
    TwainResult expected;
    std::vector<Fix32Value> values;
  };
  using fake::Array;
  using fake::Enumeration;
  using fake::OneValue;
  using fake::Range;
  // Short form for the plain integers in the table.
  const auto I = [](std::int64_t v) { return Fix32Value::Integer(v); };
  // A range is listed from the current value outward, not from the minimum: 0 to 10 by 3 with
  // current 4 gives 1, 4, 7, 10, where counting from 0 would give 0, 3, 6, 9. The step must be
  // positive and the current value within the limits. More than 65536 values are refused, exactly
  // 65536 are accepted.
  const Case cases[] = {
      {"one value", [] { return OneValue(TWTY_UINT16, 6); }, TWON_ONEVALUE, ICAP_UNITS, 0, {I(6)}},
      {"enumeration",
       [] {
         return Enumeration(TWTY_UINT16, {5, 1, 0}, 2);
       },
       TWON_ENUMERATION,
       ICAP_UNITS,
       0,
       {I(5), I(1), I(0)}},
      {"array",
       [] {
         return Array(TWTY_INT16, {0xFFFF, 2});
       },
       TWON_ARRAY,
       ICAP_UNITS,
       0,
       {I(-1), I(2)}},
      {"range grid through the current value",
       [] { return Range(TWTY_INT32, 0, 10, 3, 4); },
       TWON_RANGE,
       ICAP_BRIGHTNESS,
       0,
       {I(1), I(4), I(7), I(10)}},
      {"range of one", [] { return Range(TWTY_INT32, 5, 5, 1, 5); }, TWON_RANGE, ICAP_BRIGHTNESS, 0, {I(5)}},
      {"negative range",
       [] { return Range(TWTY_INT32, static_cast<std::uint32_t>(-100), 100, 50, 0); },
       TWON_RANGE,
       ICAP_BRIGHTNESS,
       0,
       {I(-100), I(-50), I(0), I(50), I(100)}},
      {"fixed-point range",
       [] { return Range(TWTY_FIX32, Fix(-1), Fix(1), Fix(0.5), Fix(0)); },
       TWON_RANGE,
       ICAP_CONTRAST,
       0,
       {Fixed(-1), Fixed(-0.5), Fixed(0), Fixed(0.5), Fixed(1)}},
      {"resolution range per centimetre",
       [] { return Range(TWTY_FIX32, FixRaw(100 << 16), FixRaw(200 << 16), FixRaw(100 << 16), FixRaw(100 << 16)); },
       TWON_RANGE,
       ICAP_XRESOLUTION,
       0,
       {{254u << 16, true}, {508u << 16, true}}},
      {"step 0", [] { return Range(TWTY_INT32, 0, 10, 0, 4); }, TWON_RANGE, ICAP_BRIGHTNESS, kTwainBadValue, {}},
      {"negative step",
       [] { return Range(TWTY_INT32, 0, 10, static_cast<std::uint32_t>(-1), 4); },
       TWON_RANGE,
       ICAP_BRIGHTNESS,
       kTwainBadValue,
       {}},
      {"current below", [] { return Range(TWTY_INT32, 5, 10, 1, 4); }, TWON_RANGE, ICAP_BRIGHTNESS, kTwainBadValue, {}},
      {"current above",
       [] { return Range(TWTY_INT32, 0, 10, 1, 11); },
       TWON_RANGE,
       ICAP_BRIGHTNESS,
       kTwainBadValue,
       {}},
      {"range beyond 65536 values",
       [] { return Range(TWTY_UINT32, 0, 0xFFFFFFFF, 1, 0); },
       TWON_RANGE,
       ICAP_BRIGHTNESS,
       kTwainBadValue,
       {}},
      {"range of exactly 65536 values",
       [] { return Range(TWTY_UINT32, 0, 65535, 1, 0); },
       TWON_RANGE,
       ICAP_BRIGHTNESS,
       0,
       {}},
      {"empty enumeration",
       [] { return Enumeration(TWTY_UINT16, {}, 0); },
       TWON_ENUMERATION,
       ICAP_UNITS,
       kTwainBadValue,
       {}},
      {"array longer than its block",
       [] {
         return Array(TWTY_UINT16, {1, 2}, 0x40000000);
       },
       TWON_ARRAY,
       ICAP_UNITS,
       kTwainBadValue,
       {}},
  };
  s.m_units = TWUN_CENTIMETERS;
  for (const Case& c : cases) {
    source.answer = [&c](Call& call) -> std::optional<TW_UINT16> {
      if (call.dat != DAT_CAPABILITY) return std::nullopt;
      // Listing uses MSG_GET, which returns all allowed values, while GetCapability uses
      // MSG_GETCURRENT for the one in force.
      EXPECT_EQ(call.msg, MSG_GET) << c.what;
      return fake::Hand(call, c.con, c.container());
    };
    std::uint16_t type = 0;
    // Starts with a stray entry, to show that the list is replaced on success and emptied on
    // failure, never added to.
    std::vector<Fix32Value> values = {Fix32Value::Integer(99)};
    EXPECT_EQ(GetCapabilityValues(s, c.cap, type, values), c.expected) << c.what;
    if (c.expected != 0) {
      EXPECT_TRUE(values.empty()) << c.what;
      continue;
    }
    // The row's own list is left empty because 65536 entries would not fit the table; size and
    // last value are checked instead.
    if (std::string(c.what) == "range of exactly 65536 values") {
      ASSERT_EQ(values.size(), 65536u);
      EXPECT_EQ(values.back().value, 65535);
      continue;
    }
    ASSERT_EQ(values.size(), c.values.size()) << c.what;
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(values[i].value, c.values[i].value) << c.what << " #" << i;
      EXPECT_EQ(values[i].fixed, c.values[i].fixed) << c.what << " #" << i;
    }
  }
}

// --- Feeder-enabled values ------------------------------------------------------------

TEST_F(Session, FeederEnabledFromAnEnumeration) {
  struct Case {
    const char* what;
    TW_UINT16 type;
    std::vector<std::uint32_t> items;
    std::uint32_t current;
    // Overrides the count written into the container, so that it can claim more items than it
    // holds; left empty, the real number is used.
    std::optional<std::uint32_t> numItems;
    TwainResult expected;
    std::vector<std::int64_t> values;
    // What must be recorded as the feeder's present setting. An index past the end still lets the
    // values be listed, but there is no current item to record, so the entry has to be missing.
    std::optional<std::int64_t> remembered;
  };
  const Case cases[] = {
      {"both", TWTY_BOOL, {0, 1}, 1, {}, 0, {0, 1}, 1},
      {"true only, as 1", TWTY_BOOL, {5}, 0, {}, 0, {1}, 1},
      {"index past the end", TWTY_BOOL, {0, 1}, 2, {}, 0, {0, 1}, std::nullopt},
      {"not bool", TWTY_UINT16, {0, 1}, 0, {}, kTwainBadValue, {}, std::nullopt},
      {"no items", TWTY_BOOL, {}, 0, {}, kTwainBadValue, {}, std::nullopt},
      {"count of all ones", TWTY_BOOL, {0, 1}, 0, 0xFFFFFFFF, kTwainLowMemory, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    s.m_setValues.clear();
    source.answer = [&c](Call& call) -> std::optional<TW_UINT16> {
      if (call.dat != DAT_CAPABILITY) return std::nullopt;
      EXPECT_EQ(call.msg, MSG_GET) << c.what;
      EXPECT_EQ(call.cap, CAP_FEEDERENABLED) << c.what;
      return fake::Hand(call, TWON_ENUMERATION, fake::Enumeration(c.type, c.items, c.current, c.numItems));
    };
    std::vector<Fix32Value> values = {Fix32Value::Integer(7)};
    EXPECT_EQ(GetFeederEnabledValues(s, values), c.expected) << c.what;
    std::vector<std::int64_t> got;
    // Items are brought to 0 or 1, so a source that writes 5 for true is listed as 1.
    for (const Fix32Value& v : values) got.push_back(v.value);
    EXPECT_EQ(got, c.values) << c.what;
    if (c.remembered) {
      ASSERT_EQ(s.m_setValues.count(CAP_FEEDERENABLED), 1u) << c.what;
      EXPECT_EQ(s.m_setValues[CAP_FEEDERENABLED].value, *c.remembered) << c.what;
    } else {
      EXPECT_EQ(s.m_setValues.count(CAP_FEEDERENABLED), 0u) << c.what;
    }
  }
}

// A single value does not tell whether the other one is allowed, so the session tries it: it sets
// the opposite, reads it back and restores the original. The fake therefore keeps its own current
// value, which sets change and reads return.
TEST_F(Session, FeederEnabledFromOneValueIsProbed) {
  struct Case {
    const char* what;
    std::uint32_t current;
    bool takesOther;         // the source accepts the opposite value
    TW_UINT16 setFailure;    // answer to a refused set
    TW_UINT16 statusAnswer;  // answer to the condition query
    TwainResult expected;
    std::vector<std::int64_t> values;
  };
  const Case cases[] = {
      {"both allowed", 1, true, TWRC_FAILURE, TWRC_SUCCESS, 0, {1, 0}},
      {"both allowed from false", 0, true, TWRC_FAILURE, TWRC_SUCCESS, 0, {0, 1}},
      {"fixed value", 1, false, TWRC_FAILURE, TWRC_SUCCESS, 0, {1}},
      {"refusal with an unreadable condition", 1, false, TWRC_FAILURE, TWRC_FAILURE, kTwainBummer, {1}},
  };
  for (const Case& c : cases) {
    s.m_setValues.clear();
    source.calls.clear();
    source.condition = TWCC_BADVALUE;
    source.statusAnswer = c.statusAnswer;
    std::uint32_t current = c.current;
    source.answer = [&](Call& call) -> std::optional<TW_UINT16> {
      if (call.dat != DAT_CAPABILITY) return std::nullopt;
      if (call.msg == MSG_SET) {
        const auto v = At<TW_BOOL>(call.container, 2);
        // Only the opposite value can be refused. Setting the original back always works here, as
        // the restoring step expects.
        if (v != c.current && !c.takesOther) return c.setFailure;
        current = v;
        return TWRC_SUCCESS;
      }
      return fake::Hand(call, TWON_ONEVALUE, fake::OneValue(TWTY_BOOL, current));
    };
    std::vector<Fix32Value> values;
    // A normal refusal means that the value is fixed and is no error. If the condition behind the
    // refusal cannot be read, the result is an error, yet the list still holds the value the
    // source reported.
    EXPECT_EQ(GetFeederEnabledValues(s, values), c.expected) << c.what;
    std::vector<std::int64_t> got;
    for (const Fix32Value& v : values) got.push_back(v.value);
    EXPECT_EQ(got, c.values) << c.what;
    // Set to the other value, read back, set back.
    const auto sets = source.CallsOf(DG_CONTROL, DAT_CAPABILITY, MSG_SET, CAP_FEEDERENABLED);
    // The second set is sent even if the first was refused, so the source ends at its original
    // value on each of these paths.
    ASSERT_EQ(sets.size(), 2u) << c.what;
    EXPECT_EQ(At<TW_BOOL>(sets[0].container, 2), c.current ? 0 : 1) << c.what;
    EXPECT_EQ(At<TW_BOOL>(sets[1].container, 2), c.current) << c.what;
    EXPECT_EQ(source.CallsOf(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, CAP_FEEDERENABLED).size(), 1u) << c.what;
    EXPECT_EQ(current, c.current) << c.what;
    ASSERT_EQ(s.m_setValues.count(CAP_FEEDERENABLED), 1u) << c.what;
    // The original value is recorded, not the one tried in between.
    EXPECT_EQ(s.m_setValues[CAP_FEEDERENABLED].value, c.current) << c.what;
  }
}

TEST_F(Session, FeederEnabledOtherAnswers) {
  struct Case {
    const char* what;
    TW_UINT16 con;
    std::function<TW_HANDLE()> container;
    TwainResult expected;
  };
  // Arrays and ranges are refused here although GetCapability can read them: the feeder switch is
  // accepted only as an enumeration or a single value, and only with the type TWTY_BOOL.
  const Case cases[] = {
      {"one value not bool", TWON_ONEVALUE, [] { return fake::OneValue(TWTY_UINT16, 1); }, kTwainBadValue},
      {"array", TWON_ARRAY,
       [] {
         return fake::Array(TWTY_BOOL, {0, 1});
       },
       kTwainBadValue},
      {"range", TWON_RANGE, [] { return fake::Range(TWTY_BOOL, 0, 1, 1, 1); }, kTwainBadValue},
      {"no container", TWON_ONEVALUE, [] { return static_cast<TW_HANDLE>(nullptr); }, kTwainBummer},
  };
  for (const Case& c : cases) {
    source.calls.clear();
    source.answer = [&c](Call& call) -> std::optional<TW_UINT16> {
      if (call.dat != DAT_CAPABILITY) return std::nullopt;
      return fake::Hand(call, c.con, c.container());
    };
    std::vector<Fix32Value> values;
    EXPECT_EQ(GetFeederEnabledValues(s, values), c.expected) << c.what;
    EXPECT_TRUE(values.empty()) << c.what;
    // A bad first answer ends the matter with that one query, so a source that was not understood
    // never has its feeder setting changed.
    EXPECT_EQ(source.calls.size(), 1u) << c.what;  // no probing
  }
}

}  // namespace
