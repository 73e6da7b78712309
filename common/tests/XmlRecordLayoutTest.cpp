// Records written from a template's pieces: every record is the text the XML store
// itself gives for the same template and steps, whichever way it was made.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "XmlStoreCorpus.h"
#include "common/MSXML6StoreBSTR.h"
#include "common/XmlRecordLayout.h"

namespace xmlstoretest {
namespace {

// Both texts go to the layout and are also used by ThroughStore, so a failure before the first
// step or after the last compares equal on both sides.
constexpr const char16_t* kParseFailure = u"the template does not parse";
constexpr const char16_t* kTextFailure = u"no text";

// There is no EstimateLength here although Chunk sets it, so such a record has to gain an element.
// Empty and GammaApplied are not touched by Chunk and must come through as the store writes them.
constexpr char16_t kTemplate[] =
    u"<Result>\n"
    u"  <Address>\n"
    u"    <Page>1</Page>\n"
    u"    <Side>Front</Side>\n"
    u"    <LineOffset>0</LineOffset>\n"
    u"    <NumberOfLines>100</NumberOfLines>\n"
    u"    <Empty></Empty>\n"
    u"  </Address>\n"
    u"  <Format>\n"
    u"    <Pixels>BGR</Pixels>\n"
    u"    <BytesPerLine>5100</BytesPerLine>\n"
    u"  </Format>\n"
    u"  <GammaApplied>0</GammaApplied>\n"
    u"</Result>\n";

// One step as the test describes it; value steps hold text or a number.
struct Op {
  XmlRecordSteps::Kind kind;
  // Holds the new text, not a path, when the kind is NodeText, and is empty for Remove.
  const char16_t* path;
  std::u16string text;
  // Chooses between the two value fields: n is used when true, text when false.
  bool number = false;
  int n = 0;
};

Op Text(const char16_t* path, std::u16string text) { return {XmlRecordSteps::Kind::Value, path, std::move(text)}; }
Op Number(const char16_t* path, int n) { return {XmlRecordSteps::Kind::Value, path, {}, true, n}; }
Op Context(const char16_t* path) { return {XmlRecordSteps::Kind::Context, path, {}}; }
Op Remove() { return {XmlRecordSteps::Kind::Remove, u"", {}}; }
Op NodeText(const char16_t* text) { return {XmlRecordSteps::Kind::NodeText, text, {}}; }

// Each step's failure text names its place in the list.
const char16_t* FailureOf(std::size_t i) {
  // Built once and kept for the whole run, so the pointers handed out stay valid however long the
  // steps or a failure result hold them. There are 64 texts, "step 0 failed" to "step 63 failed",
  // and at() throws for a longer list.
  static const std::vector<std::u16string> texts = [] {
    std::vector<std::u16string> t;
    for (int k = 0; k < 64; ++k) t.push_back(u"step " + plat::toUtf16(std::to_string(k)) + u" failed");
    return t;
  }();
  return texts.at(i).c_str();
}

void Fill(XmlRecordSteps& steps, const std::vector<Op>& ops) {
  // The fixture uses one steps object for all its records, so the previous record's steps have to
  // go first.
  steps.clear();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    switch (op.kind) {
      case XmlRecordSteps::Kind::Value:
        // Numbers and texts go to different overloads of value, so both are covered by the
        // comparison with the store.
        if (op.number) {
          steps.value(op.path, op.n, FailureOf(i));
        } else {
          steps.value(op.path, op.text, FailureOf(i));
        }
        break;
      case XmlRecordSteps::Kind::Context:
        steps.context(op.path, FailureOf(i));
        break;
      case XmlRecordSteps::Kind::Remove:
        steps.remove(FailureOf(i));
        break;
      case XmlRecordSteps::Kind::NodeText:
        steps.nodeText(op.path, FailureOf(i));
        break;
    }
  }
}

// What the store itself makes of the template and the steps, called as a record's
// builder calls it; the failure text of the first failing step otherwise.
struct Expected {
  // When ok is false only failure is filled, and when it is true only text.
  bool ok = false;
  std::u16string text;
  std::u16string failure;
};

// Each call uses a new store, so no earlier record can affect the reference result.
Expected ThroughStore(const std::u16string& templateText, const std::vector<Op>& ops) {
  MSXML6StoreBSTR store;
  Expected e;
  // SeekRootNode puts the cursor on the document element, which is why steps can use relative
  // paths such as Address/Page. A failure of any of the three calls counts as a template that does
  // not parse.
  if (!store.Initialize() || !store.ParseXML(templateText.c_str()) || !store.SeekRootNode()) {
    e.failure = kParseFailure;
    return e;
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    bool ok = false;
    switch (op.kind) {
      case XmlRecordSteps::Kind::Value:
        ok = op.number ? store.SetInt(op.path, op.n) : store.SetString(op.path, op.text.c_str());
        break;
      case XmlRecordSteps::Kind::Context:
        ok = store.SetContext(op.path);
        break;
      case XmlRecordSteps::Kind::Remove:
        ok = store.RemoveNode();
        break;
      case XmlRecordSteps::Kind::NodeText:
        ok = store.SetNodeText(op.path);
        break;
    }
    // The first failing step ends the run and its text becomes the result, so the layout must
    // report that same step and none after it.
    if (!ok) {
      e.failure = FailureOf(i);
      return e;
    }
  }
  CComBSTR text;
  if (!store.GetXML(std::addressof(text))) {
    e.failure = kTextFailure;
    return e;
  }
  e.ok = true;
  e.text = std::u16string(text.view());
  return e;
}

class XmlRecordLayoutTest : public ::testing::Test {
 protected:
  // Writes one record with the layout and checks it against the store's own.
  void ExpectSame(const std::u16string& templateText, const std::vector<Op>& ops) {
    Fill(steps, ops);
    CComBSTR out;
    const char16_t* failure = nullptr;
    const bool ok = layout.write(templateText, steps, kParseFailure, kTextFailure, std::addressof(out), &failure);
    const Expected e = ThroughStore(templateText, ops);
    // Fatal, because the checks below read either the text or the failure and mean nothing if the
    // two sides disagree on success.
    ASSERT_EQ(ok, e.ok) << (failure ? u8(failure) : std::string("-")) << " / " << u8(e.failure);
    if (ok) {
      EXPECT_EQ(u8(std::u16string(out.view())), u8(e.text));
    } else {
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(u8(failure), u8(e.failure));
      // A failed write must leave the output empty, with no partly written record in it.
      EXPECT_TRUE(!out);
    }
  }

  XmlRecordSteps steps;
  // Lives through a whole test, so a later record can reuse what an earlier one prepared. Repeated
  // ExpectSame calls depend on this.
  XmlRecordLayout layout;
};

// The same seven steps in the same order whatever the arguments, so two chunks differ only in
// their values and share one shape.
std::vector<Op> Chunk(int page, const std::u16string& side, int offset, int lines) {
  return {Number(u"Address/Page", page),         Text(u"Address/Side", side),
          Number(u"Address/LineOffset", offset), Number(u"Address/NumberOfLines", lines),
          Text(u"Format/Pixels", u"RGB"),        Number(u"Format/BytesPerLine", 7656),
          Number(u"EstimateLength", -3300)};
}

// Even the first record must come from the pieces, since the check runs from k = 0. For k = 3 the
// values are Back, offset 96 and 35 lines.
TEST_F(XmlRecordLayoutTest, RecordsOfOneShapeAreTheStoresOwnAndComeFromThePieces) {
  const std::u16string t = kTemplate;
  for (int k = 0; k < 6; ++k) {
    ExpectSame(t, Chunk(k, k % 2 ? u"Back" : u"Front", 32 * k, 32 + k));
    EXPECT_TRUE(layout.lastFromPieces()) << k;
  }
  // The extremes of int. The lowest is written as a subtraction because 2147483648 does not fit in
  // an int literal.
  ExpectSame(t, Chunk(2147483647, u"Both", -2147483647 - 1, 0));
  EXPECT_TRUE(layout.lastFromPieces());
}

// Values the document writes otherwise than as they are go through the store.
TEST_F(XmlRecordLayoutTest, ValuesThatTheDocumentEscapesOrDropsAreWrittenAsTheStoreWrites) {
  const std::u16string t = kTemplate;
  // The length 9 keeps the characters after the embedded null, which a plain literal would lose.
  // The store gets this value through c_str() and sees only "nul", so the layout's record must end
  // the text there too.
  const std::u16string values[] = {
      u"a&b",       u"<x>",        u"",     u"line\r\nend",   u"lf\nonly",
      u"tab\there", u"say \"hi\"", u"cr\r", u"x\u00e9\u4e2d", std::u16string(u"nul\0after", 9),
      u"\U0001F600"};
  // An ordinary record comes first, so the unusual values meet a layout that has already written
  // this shape.
  ExpectSame(t, Chunk(1, u"Front", 0, 32));
  for (const auto& v : values) {
    SCOPED_TRACE(u8(v));
    ExpectSame(t, Chunk(1, v, 0, 32));
  }
  // One unusual value must not turn the pieces off for good: the next ordinary record uses them
  // again.
  ExpectSame(t, Chunk(3, u"Back", 64, 32));
  EXPECT_TRUE(layout.lastFromPieces());
}

// Nodes removed, values set twice, a new element, the cursor moved, a node's own text.
TEST_F(XmlRecordLayoutTest, StepsThatChangeTheDocumentsShape) {
  const std::u16string t = kTemplate;
  // LineOffset is set to 5 and later to offset, and NumberOfLines is set to 9 and then removed.
  // After the move to /Result/Address the paths are relative to that element. So bytes(1000, 2345)
  // ends with LineOffset and ByteOffset 1000, NumberOfBytes 2345, and neither NumberOfLines nor
  // BytesPerLine.
  auto bytes = [](int offset, int count) {
    return std::vector<Op>{Number(u"Address/LineOffset", 5),
                           Number(u"Address/NumberOfLines", 9),
                           Context(u"/Result/Address/NumberOfLines"),
                           Remove(),
                           Context(u"/Result/Format/BytesPerLine"),
                           Remove(),
                           Context(u"/Result/Address"),
                           Number(u"LineOffset", offset),
                           Number(u"ByteOffset", offset),
                           Number(u"NumberOfBytes", count),
                           Context(u"/Result/GammaApplied"),
                           NodeText(u"1")};
  };
  ExpectSame(t, bytes(0, 1000));
  ExpectSame(t, bytes(1000, 2345));
  EXPECT_TRUE(layout.lastFromPieces());
  // Another shape, then the first again: each is the store's own.
  ExpectSame(t, Chunk(1, u"Front", 0, 32));
  ExpectSame(t, bytes(3345, 7));
}

// The steps keep one shape while the template changes, so pieces chosen by shape alone would put
// the first template's text into the second one's records.
TEST_F(XmlRecordLayoutTest, ANewTemplateMakesNewPieces) {
  const std::u16string first = kTemplate;
  // Without EstimateLength: the record adds it.
  const std::u16string second =
      u"<Result><Address><Page>7</Page><Side/><LineOffset/><NumberOfLines/></Address>"
      u"<Format><Pixels/><BytesPerLine/></Format></Result>";
  ExpectSame(first, Chunk(1, u"Front", 0, 32));
  ExpectSame(second, Chunk(1, u"Front", 0, 32));
  ExpectSame(second, Chunk(2, u"Back", 32, 32));
  EXPECT_TRUE(layout.lastFromPieces());
  ExpectSame(first, Chunk(2, u"Back", 32, 32));
}

// Templates and paths the pieces cannot stand for: every record through the store.
TEST_F(XmlRecordLayoutTest, TemplatesAndPathsThePiecesCannotStandFor) {
  const std::u16string privateUse = u"<Result><Address><Page>\ue000</Page><Side>\ue001</Side></Address></Result>";
  ExpectSame(privateUse, Chunk(1, u"Front", 0, 32));
  ExpectSame(privateUse, Chunk(2, u"Back", 0, 32));
  EXPECT_FALSE(layout.lastFromPieces());
  // A predicate could select by a value written before.
  const std::vector<Op> predicate = {Text(u"Address/Side", u"Back"), Text(u"Address[Side='Back']/Page", u"9")};
  ExpectSame(kTemplate, predicate);
  ExpectSame(kTemplate, predicate);
  EXPECT_FALSE(layout.lastFromPieces());
}

struct FailingCase {
  const char* name;
  std::u16string templateText;
  std::vector<Op> ops;
};

TEST_F(XmlRecordLayoutTest, AFailingStepOrTemplateFailsEveryRecordWithItsText) {
  const FailingCase cases[] = {
      {"unparsable template", u"<Result><Address>", Chunk(1, u"Front", 0, 32)},
      {"empty template", u"", Chunk(1, u"Front", 0, 32)},
      {"missing context", kTemplate, {Number(u"Address/Page", 2), Context(u"/Result/Nothing"), Remove()}},
      {"path through a missing element", kTemplate, {Number(u"Address/Page", 2), Number(u"Nothing/Page", 3)}},
      {"text of the document node", kTemplate, {Context(u"/"), Text(u"Page", u"4")}},
  };
  // Each case runs twice on the same layout, so the second write meets one that has already failed
  // on this input and must still give the same text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSame(c.templateText, c.ops);
    ExpectSame(c.templateText, c.ops);
  }
  // A layout that failed still writes the next good record.
  ExpectSame(kTemplate, Chunk(1, u"Front", 0, 32));
  ExpectSame(kTemplate, Chunk(2, u"Front", 32, 32));
  EXPECT_TRUE(layout.lastFromPieces());
}

}  // namespace
}  // namespace xmlstoretest
