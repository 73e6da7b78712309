// Function traces: entry, detail, output-parameter and exit lines; FormatByteArray.
#include <gtest/gtest.h>

#include "common/FuncTrace.h"
#include "platform/os/base/Text.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RecordingSink.h"

using namespace testsupport;

namespace {

// Runs traced operations against a recording sink and compares the text, feature name and class of
// the lines they write. A test sets the levels of a feature and of its ".Data" twin, starts a
// trace through BeginFuncTrace or the CFuncTrace constructor, and registers results and output
// parameters by address. Ending the trace writes the pending output line and then the exit line,
// so tests let the holder go out of scope before they read the sink. Variables registered with a
// trace must outlive it. The byte array formatter is tested on its own, without the fixture.
class FuncTraceTest : public ::testing::Test {
 protected:
  testsupport::TempMachineRoot root;
  PublishedSink published;
  // Bound once to the sink the fixture starts with. A test that deletes that sink must read
  // published.sink from then on, not this reference.
  RecordingSink& sink = *published.sink;
  std::u16string feature = uniqueFeature();
  // Declared after feature because members are initialised in declaration order and the client is
  // built from that name.
  TestClient client{feature};

  // The feature and its ".Data" twin have separate flag words, so a test can switch entry lines
  // and argument lines independently.
  void setLevels(DWORD featureLevel, DWORD dataLevel) {
    CLogInterface::SetFeatureLevel(feature, featureLevel);
    CLogInterface::SetFeatureLevel(feature + u".Data", dataLevel);
  }

  // A traced operation written as every traced operation of the system is.
  HRESULT GetStatus(LONG lPID, LONG* lpStatus, DWORD dwTimeout) {
    HRESULT hr = S_OK;
    // hr is declared before the holder and so destroyed after it. The exit line, written when the
    // holder ends the trace, can still read hr through the registered address.
    CFuncTraceHolder trace(BeginFuncTrace(client, u"CTest::GetStatus"));
    // Arguments are formatted only when bit 4 of the data word is set. With the bit clear hr is
    // not registered either, which is why the exit line then shows no result.
    if (trace.get() && (client._getDataFlag() & 4) && client.GetLogObject())
      CFuncTrace::SetReturnHR(trace.get(), &hr, u"LONG lPID = 0x%08X, LONG* lpStatus = 0x%08X, DWORD dwTimeout = %d",
                              lPID, 0x10, dwTimeout);
    // Registers the address, not the value. The assignment of 7 below comes later, yet the output
    // line shows 0x00000007 because it is put together when the trace ends.
    CFuncTrace::AddParams(trace.get(), u"*lpStatus = 0x%08X", lpStatus, ParamDword);
    *lpStatus = 7;
    // Set after hr was registered, so the exit line has to show this value, 0x80070057, and not
    // the initial S_OK.
    hr = E_INVALIDARG;
    return hr;
  }
};

TEST_F(FuncTraceTest, FeatureBitOnlyWritesEntryAndPlainExit) {
  // With the data word at 0 the argument and output lines are held back, and the exit line has no
  // result in parentheses.
  setLevels(4, 0);
  LONG status = 0;
  GetStatus(42, &status, 100);
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, u"CTest::GetStatus Entered.");
  EXPECT_EQ(lines[1].message, u"CTest::GetStatus Exited.");
  for (const auto& l : lines) {
    EXPECT_EQ(l.feature, feature);
    EXPECT_EQ(l.cls, LogEntryInfo);
  }
}

TEST_F(FuncTraceTest, DataBitOnlyWritesArgumentsOutputsAndWatchedResult) {
  // Bit 4 in the data word alone is enough to start a trace. The entry line is missing because it
  // depends on the feature word.
  setLevels(0, 4);
  LONG status = 0;
  GetStatus(42, &status, 100);
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 3u);
  // 42 is 0x2A, padded to eight digits. GetStatus passes the literal 0x10 in place of the real
  // pointer so that this text is the same in every run.
  EXPECT_EQ(lines[0].message,
            u"CTest::GetStatus: LONG lPID = 0x0000002A, LONG* lpStatus = 0x00000010, DWORD dwTimeout = 100");
  EXPECT_EQ(lines[0].feature, feature + u".Data");
  EXPECT_EQ(lines[1].message, u"CTest::GetStatus: *lpStatus = 0x00000007");
  EXPECT_EQ(lines[1].feature, feature + u".Data");
  EXPECT_EQ(lines[2].message, u"CTest::GetStatus Exited: (0x80070057)");
  EXPECT_EQ(lines[2].feature, feature);
  for (const auto& l : lines) EXPECT_EQ(l.cls, LogEntryInfo);
}

TEST_F(FuncTraceTest, NoTraceWithoutBitFourOrWithoutSink) {
  // 3 sets bits 1 and 2 but leaves bit 4 clear in both words.
  setLevels(3, 3);
  LONG status = 0;
  GetStatus(1, &status, 1);
  EXPECT_TRUE(sink.lines().empty());
  // Both words now allow a trace, so the withdrawn sink is the only reason left for a null result.
  setLevels(4, 4);
  RecordingSink* held = static_cast<RecordingSink*>(GetModuleLogHolder()->Withdraw());
  EXPECT_EQ(BeginFuncTrace(client, u"X"), nullptr);
  // Put back so that the fixture finds its sink published when it is torn down.
  GetModuleLogHolder()->Set(held);
}

TEST_F(FuncTraceTest, EmptyArgumentFormatGivesNameAndColonAlone) {
  setLevels(0, 4);
  {
    int result = 3;  // outlives the trace, whose exit line reads it
    CFuncTraceHolder trace(BeginFuncTrace(client, u"CTest::NoArgs"));
    CFuncTrace::SetReturnInt(trace.get(), &result, u"");
    // A detail line carries the same "name: " prefix and is written at once, ahead of the exit
    // line.
    trace.get()->Trace(u"detail %d", 9);
  }
  EXPECT_EQ(sink.messages(), (std::vector<std::u16string>{u"CTest::NoArgs: ", u"CTest::NoArgs: detail 9",
                                                          u"CTest::NoArgs Exited: (3)"}));
}

TEST_F(FuncTraceTest, ExitLineShowsTheFirstWatchedResultInWatcherOrder) {
  setLevels(0, 0);  // the exit line needs no flag
  HRESULT hr = E_INVALIDARG;
  bool yes = true, no = false;
  int i = -5;
  std::u16string s = u"abc";
  void* p = reinterpret_cast<void*>(std::uintptr_t{0x1234});
  DWORD dw = 0xAB;
  WORD w = 0xCD;
  float f = 1.5f;
  // Captureless lambdas convert to plain function pointers, and void* lets one table hold
  // variables of different types. The cast inside a row's lambda must match the type of the
  // variable in that row.
  struct Case {
    const char* what;
    void (*set)(CFuncTrace*, void*);
    void* var;
    const char16_t* expected;
  };
  // Hex results are padded with spaces after "0x": to eight places for pointers and DWORDs (0xAB
  // gives six spaces and AB), to four for a WORD (0xCD gives two spaces and CD).
  const Case cases[] = {
      {"hr", [](CFuncTrace* t, void* v) { CFuncTrace::SetReturnHR(t, static_cast<HRESULT*>(v), nullptr); }, &hr,
       u"F Exited: (0x80070057)"},
      {"true", [](CFuncTrace* t, void* v) { CFuncTrace::SetReturnBool(t, static_cast<bool*>(v), nullptr); }, &yes,
       u"F Exited: (TRUE)"},
      {"false", [](CFuncTrace* t, void* v) { CFuncTrace::SetReturnBool(t, static_cast<bool*>(v), nullptr); }, &no,
       u"F Exited: (FALSE)"},
      {"int", [](CFuncTrace* t, void* v) { CFuncTrace::SetReturnInt(t, static_cast<int*>(v), nullptr); }, &i,
       u"F Exited: (-5)"},
      {"string",
       [](CFuncTrace* t, void* v) { CFuncTrace::SetReturnString(t, static_cast<std::u16string*>(v), nullptr); }, &s,
       u"F Exited: (abc)"},
      {"ptr", [](CFuncTrace* t, void* v) { CFuncTrace::SetReturnPtr(t, static_cast<void**>(v), nullptr); }, &p,
       u"F Exited: (0x    1234)"},
      {"dword", [](CFuncTrace* t, void* v) { CFuncTrace::SetReturnDWORD(t, static_cast<DWORD*>(v), nullptr); }, &dw,
       u"F Exited: (0x      AB)"},
      {"word", [](CFuncTrace* t, void* v) { t->WatchWORD(static_cast<WORD*>(v)); }, &w, u"F Exited: (0x  CD)"},
      {"float", [](CFuncTrace* t, void* v) { t->WatchFloat(static_cast<float*>(v)); }, &f, u"F Exited: (1.500000)"},
      {"none", [](CFuncTrace*, void*) {}, nullptr, u"F Exited."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink.clear();
    {
      // Built through the constructor so that a trace exists although both levels are 0.
      CFuncTraceHolder trace(new CFuncTrace(u"F", published.sink, &client.GetFeatureName(), client.FeatureFlagPtr(),
                                            &client.GetDataFeatureName(), client.DataFlagPtr()));
      c.set(trace.get(), c.var);
    }
    EXPECT_EQ(sink.messages(), std::vector<std::u16string>{c.expected});
  }
  // Precedence: the HRESULT watcher wins over the int and DWORD watchers.
  sink.clear();
  {
    // Without feature names and flag words the exit line is still written.
    CFuncTraceHolder trace(new CFuncTrace(u"F", published.sink, nullptr, nullptr, nullptr, nullptr));
    // The DWORD is registered first and the HRESULT last. If the first registration won, the line
    // would show 0x      AB.
    CFuncTrace::SetReturnDWORD(trace.get(), &dw, nullptr);
    CFuncTrace::SetReturnInt(trace.get(), &i, nullptr);
    CFuncTrace::SetReturnHR(trace.get(), &hr, nullptr);
  }
  EXPECT_EQ(sink.messages(), std::vector<std::u16string>{u"F Exited: (0x80070057)"});
}

TEST_F(FuncTraceTest, OutputParametersOfEveryTypeCodeJoinedInIndexOrder) {
  setLevels(0, 4);
  const unsigned char u8v = 200;
  const signed char s8v = -3;
  const std::uint16_t u16v = 65535;
  const std::int32_t i32v = -7;
  const std::int16_t s16v = -2;
  const DWORD dwv = 0xDEADBEEF;
  const float fv = 2.25f;
  const double dv = -0.5;
  // Needs more than 32 bits, so a value cut to 32 bits on the way would show up in the text.
  const std::int64_t i64v = -1234567890123LL;
  const std::uint64_t u64v = 0x1122334455667788ULL;
  const std::u16string strv = u"text";
  const char16_t* textv = u"<x/>";
  // ParamTextPtr takes the address of a text pointer. The address is valid here while the pointer
  // in it is null, which prints as (null) and does not end the list.
  const char16_t* nullText = nullptr;
  const int unknown = 5;
  {
    CFuncTraceHolder trace(BeginFuncTrace(client, u"P"));
    ASSERT_NE(trace.get(), nullptr);
    // The list is made of triples: format, address, type code. The code decides how the address is
    // read, so it must match the variable's type. Code 99 is unknown, and its whole item, "o="
    // included, is replaced by the placeholder.
    CFuncTrace::AddParams(trace.get(), u"a=%d", &u8v, ParamU8, u"b=%d", &s8v, ParamS8, u"c=%d", &u8v, ParamByte,
                          u"d=%u", &u16v, ParamU16, u"e=%d", &i32v, ParamInt32, u"f=%d", &s16v, ParamS16, u"g=0x%08X",
                          &dwv, ParamDword, u"h=%.2f", &fv, ParamFloat, u"i=%.1f", &dv, ParamDouble, u"j=%lld", &i64v,
                          ParamInt64, u"k=0x%llX", &u64v, ParamU64, u"l=%s", &strv, ParamString, u"*pstrOut = \r\n%s",
                          &textv, ParamTextPtr, u"n=%s", &nullText, ParamTextPtr, u"o=%d", &unknown, 99);
  }
  const auto m = sink.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0],
            u"P: a=200, b=-3, c=200, d=65535, e=-7, f=-2, g=0xDEADBEEF, h=2.25, i=-0.5, j=-1234567890123, "
            u"k=0x1122334455667788, l=text, *pstrOut = \r\n<x/>, n=(null), [Unknown Param Type]");
  EXPECT_EQ(m[1], u"P Exited.");
}

TEST_F(FuncTraceTest, SecondAddParamsOverwritesFromIndexZeroAndNullEndsTheList) {
  setLevels(0, 4);
  const int a = 1, b = 2, c = 3;
  {
    CFuncTraceHolder trace(BeginFuncTrace(client, u"P"));
    // Fills index 0 with a=1 and index 1 with b=2.
    CFuncTrace::AddParams(trace.get(), u"a=%d", &a, ParamInt32, u"b=%d", &b, ParamInt32);
    // Starts again at index 0, so c=3 replaces a=1 while b=2 stays. The null format ends the list,
    // and the x item after it is never taken.
    CFuncTrace::AddParams(trace.get(), u"c=%d", &c, ParamInt32, nullptr, &a, ParamInt32, u"x=%d", &a, ParamInt32);
    // A null address ends the list too, here before anything is stored, so index 0 keeps c=3.
    CFuncTrace::AddParams(trace.get(), u"y=%d", static_cast<const int*>(nullptr), ParamInt32);
  }
  EXPECT_EQ(sink.messages(), (std::vector<std::u16string>{u"P: c=3, b=2", u"P Exited."}));
}

TEST_F(FuncTraceTest, DataFlagIsTestedWhenTheLineIsWritten) {
  setLevels(4, 0);
  const int v = 8;
  {
    CFuncTraceHolder trace(BeginFuncTrace(client, u"P"));
    CFuncTrace::AddParams(trace.get(), u"v=%d", &v, ParamInt32);
    // Dropped, because the data word is 0 at this moment.
    trace.get()->Trace(u"not yet");
    setLevels(0, 4);  // a level change during the operation
  }
  EXPECT_EQ(sink.messages(), (std::vector<std::u16string>{u"P Entered.", u"P: v=8", u"P Exited."}));
}

TEST_F(FuncTraceTest, TraceOutlivingItsSinkWritesNothingAndNeverThrows) {
  setLevels(4, 4);
  // Held as a raw pointer so that the test can replace the sink before it ends the trace.
  auto* trace = BeginFuncTrace(client, u"P");
  ASSERT_NE(trace, nullptr);
  delete GetModuleLogHolder()->Withdraw();
  // The fixture must own a live sink again, since the first one has just been deleted.
  published.sink = new RecordingSink;
  GetModuleLogHolder()->Set(published.sink);  // a new sink: the old trace's lines are dropped
  trace->Trace(u"x");
  delete trace;
  EXPECT_TRUE(published.sink->lines().empty());
}

TEST_F(FuncTraceTest, ThrowingSinkLeavesTheTracedOperationUnharmed) {
  setLevels(4, 4);
  sink.throwOnLog = true;
  LONG status = 0;
  // The exit line is written while the holder is being destroyed. An exception leaving a
  // destructor would end the process, so it has to be caught inside the trace.
  EXPECT_NO_THROW(GetStatus(1, &status, 1));
  EXPECT_EQ(status, 7);
}

TEST(FormatByteArrayTest, ShowsAtMostTenBytes) {
  const unsigned char bytes[12] = {1, 2, 255, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    int count;
    const char16_t* expected;
  };
  // Ten bytes is the limit: a count of 10 prints them all without a marker, while 11 and 12 print
  // the same ten followed by " (...)".
  const Case cases[] = {
      {-1, u""},
      {0, u""},
      {1, u"0x01"},
      {3, u"0x01,0x02,0xFF"},
      {10, u"0x01,0x02,0xFF,0x04,0x05,0x06,0x07,0x08,0x09,0x0A"},
      {11, u"0x01,0x02,0xFF,0x04,0x05,0x06,0x07,0x08,0x09,0x0A (...)"},
      {12, u"0x01,0x02,0xFF,0x04,0x05,0x06,0x07,0x08,0x09,0x0A (...)"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatByteArray(bytes, c.count), c.expected) << c.count;
  EXPECT_EQ(FormatByteArray(nullptr, 5), u"");
}

}  // namespace
