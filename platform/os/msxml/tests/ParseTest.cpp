// Parsing from UTF-16 text and files: declarations and comments as nodes, white space,
// errors with line and reason, and refusal of DTDs and entity declarations.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>

#include "platform/os/msxml/Document.h"
#include "platform/os/msxml/tests/Corpus.h"

namespace plat::xml {
namespace {

using test::corpus;
using test::u8;

// One refused input with the code and line expected. The label becomes part of the test's name, so
// it must be unique in the list and hold only letters, digits and underscores.
struct BadText {
  const char* label;
  std::u16string text;
  bool prohibitDtd;
  HRESULT code;
  long line;  // 0: any
  // gtest finds this by argument-dependent lookup and prints the label in place of the struct's
  // bytes.
  friend void PrintTo(const BadText& c, std::ostream* os) { *os << c.label; }
};

class RefusedText : public ::testing::TestWithParam<BadText> {};

TEST_P(RefusedText, FailsWithCodeLineAndReasonAndLeavesNoDocument) {
  const BadText& c = GetParam();
  Document doc = Document::create();
  // Set before the load, since the setting decides whether a DTD is refused as such or read as far
  // as its entity declarations.
  ASSERT_EQ(doc.setProperty(u"ProhibitDTD", c.prohibitDtd), S_OK);
  // A good document is loaded first, so that the check for a missing document element proves the
  // failed load dropped the old content.
  ASSERT_EQ(doc.loadXML(u"<Old/>"), S_OK);

  // loadXML reports bad text with S_FALSE, which FAILED does not catch. A caller has to compare
  // with S_OK or look at parseError, whose own code does have the failure bit.
  EXPECT_EQ(doc.loadXML(c.text), S_FALSE);
  const ParseError& e = doc.parseError();
  EXPECT_EQ(e.errorCode, c.code) << std::hex << e.errorCode << " " << u8(e.reason);
  EXPECT_TRUE(FAILED(e.errorCode));
  if (c.line != 0) {
    EXPECT_EQ(e.line, c.line) << u8(e.reason);
  }
  EXPECT_FALSE(e.reason.empty());
  EXPECT_EQ(lastError().code, e.errorCode);
  EXPECT_FALSE(doc.documentElement());
  // Nothing of an entity's text ever reaches the document.
  EXPECT_EQ(doc.xml().find(u"lollol"), std::u16string::npos);
  EXPECT_EQ(doc.xml().find(u"root:"), std::u16string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, RefusedText,
    ::testing::Values(
        BadText{"malformed", corpus("malformed-line4.xml"), true, XML_E_PARSE, 4},
        BadText{"empty", u"", true, XML_E_EMPTY, 0},
        BadText{"only_a_comment", u"<!-- nothing -->", true, XML_E_EMPTY, 0},
        BadText{"two_roots", u"<a/>\n<b/>", true, XML_E_PARSE, 2},
        BadText{"undeclared_prefix", u"<a>\n<p:b/></a>", true, XML_E_PARSE, 2},
        BadText{"undefined_entity", u"<a>&nbsp;</a>", true, XML_E_PARSE, 1},
        BadText{"billion_laughs", corpus("billion-laughs.xml"), true, XML_E_DTD_PROHIBITED, 2},
        BadText{"billion_laughs_dtd_allowed", corpus("billion-laughs.xml"), false, XML_E_ENTITY_REFUSED, 3},
        BadText{"external_entity", corpus("external-entity.xml"), true, XML_E_DTD_PROHIBITED, 2},
        BadText{"external_entity_dtd_allowed", corpus("external-entity.xml"), false, XML_E_ENTITY_REFUSED, 2},
        // The external subset is never loaded, so the reference stays undefined.
        BadText{"external_dtd_dtd_allowed", corpus("external-dtd.xml"), false, XML_E_PARSE, 3},
        BadText{"parameter_entity", u"<!DOCTYPE a [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><a/>", false,
                XML_E_ENTITY_REFUSED, 1}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Parse, DeclarationNamingUtf16IsANodeAndTheTextStillParses) {
  Document doc = Document::create();
  // The corpus helper reads the file's bytes as UTF-8 and passes UTF-16 text, so the encoding
  // named in the declaration plays no part in decoding.
  ASSERT_EQ(doc.loadXML(corpus("declaration-utf16.xml")), S_OK) << u8(doc.parseError().reason);

  const Node decl = doc.node().firstChild();
  ASSERT_TRUE(decl);
  EXPECT_EQ(decl.nodeType(), NodeType::ProcessingInstruction);
  EXPECT_EQ(decl.nodeName(), u"xml");
  // The declaration's value is its content as one string, and getAttribute can still pick a single
  // item such as encoding out of it.
  EXPECT_EQ(decl.nodeValue(), u"version=\"1.0\" encoding=\"UTF-16\"");
  EXPECT_EQ(decl.getAttribute(u"encoding"), std::u16string(u"UTF-16"));
  EXPECT_EQ(decl.nextSibling().nodeType(), NodeType::Comment);
  EXPECT_EQ(doc.documentElement().nodeName(), u"Result");
  EXPECT_EQ(doc.xml(),
            u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<!-- Result of a control code -->\r\n"
            u"<Result><ErrorCode>0</ErrorCode><Description>Ready</Description></Result>\r\n");
  // The element's own markup has no declaration.
  EXPECT_EQ(doc.documentElement().xml(), u"<Result><ErrorCode>0</ErrorCode><Description>Ready</Description></Result>");
}

TEST(Parse, LeadingCommentIsTheFirstChildAndNoDeclarationIsAdded) {
  Document doc = Document::create();
  ASSERT_EQ(doc.loadXML(corpus("leading-comment.xml")), S_OK);
  EXPECT_EQ(doc.node().firstChild().nodeType(), NodeType::Comment);
  // The blanks around a comment's text are kept.
  EXPECT_EQ(doc.node().firstChild().nodeValue(), u" metadata template ");
  EXPECT_EQ(doc.xml(), u"<!-- metadata template -->\r\n<Metadata><Page>1</Page></Metadata>\r\n");
}

TEST(Parse, ByteOrderMarkAndNonAsciiText) {
  Document doc = Document::create();
  // The declaration names an encoding that has neither the euro sign nor the emoji, so the text
  // survives only if that name is ignored. The byte order mark must be dropped as well, since an
  // XML declaration is allowed only at the very start. The \xFEFF escape ends at "<", which is not
  // a hex digit.
  const std::u16string text =
      u"\xFEFF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>Gr\u00FC\u00DFe \u20AC \U0001F600</a>";
  ASSERT_EQ(doc.loadXML(text), S_OK) << u8(doc.parseError().reason);
  EXPECT_EQ(doc.documentElement().text(), u"Gr\u00FC\u00DFe \u20AC \U0001F600");
}

TEST(Parse, WhiteSpaceOnlyTextIsDroppedUnlessPreserved) {
  // There are four runs of white space between the tags inside a, around three child elements. By
  // default the runs are dropped and 3 children remain; when preserved, the count is 4 + 3 = 7.
  const std::u16string text = u"<a>\r\n  <b> x </b>\r\n  <c xml:space=\"preserve\">  </c>\r\n  <d>  </d>\r\n</a>";
  Document doc = Document::create();
  ASSERT_EQ(doc.loadXML(text), S_OK);
  const Node a = doc.documentElement();
  ASSERT_EQ(a.childNodes().size(), 3u);
  EXPECT_EQ(a.firstChild().text(), u"x");  // leading and trailing blanks trimmed
  // Trimming happens in text(); the text node itself keeps its blanks.
  EXPECT_EQ(a.firstChild().firstChild().nodeValue(), u" x ");
  EXPECT_TRUE(a.childNodes()[1].hasChildNodes());  // xml:space="preserve"
  // The blanks in d go because nothing preserves them, so d is written as <d/>, while c keeps the
  // same two blanks.
  EXPECT_FALSE(a.childNodes()[2].hasChildNodes());
  EXPECT_EQ(a.xml(), u"<a><b> x </b><c xml:space=\"preserve\">  </c><d/></a>");

  Document keep = Document::create();
  // Set before loadXML, because white space is dropped while the text is parsed.
  keep.setPreserveWhiteSpace(true);
  ASSERT_EQ(keep.loadXML(text), S_OK);
  EXPECT_EQ(keep.documentElement().childNodes().size(), 7u);
  // The first child is now white space, so b is its next sibling. With preservation on, text()
  // does not trim either.
  EXPECT_EQ(keep.documentElement().firstChild().nextSibling().text(), u" x ");
}

TEST(Parse, GammaTableKeepsItsInnerLineBreaks) {
  Document doc = Document::create();
  ASSERT_EQ(doc.loadXML(u"<Red>\r\n    0x00 0x01\r\n    0x02 0x03\r\n  </Red>"), S_OK);
  // Parsing turns each CR LF into a single LF, and trimming touches only the two ends. The inner
  // line break and the four blanks after it therefore stay, and code that splits the table must
  // accept both.
  EXPECT_EQ(doc.documentElement().text(), u"0x00 0x01\n    0x02 0x03");
}

// Gives each test its own directory, named from the process id and the test's name, so tests
// running at the same time do not share files. gtest calls TearDown even after a fatal assertion
// in the test body, so the directory is removed then too.
class FileRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("fl5180-msxml-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FileRoundTrip, Utf16FileWithBomAndCrLfLoadsAndSavesInItsDeclaredEncoding) {
  const std::u16string text =
      u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<a Name=\"\u00C4\">\r\n<b>1</b>\r\n</a>\r\n";
  // The file is built byte by byte in little-endian order: the mark FF FE, then the low byte of
  // each unit before the high one. U+00C4 becomes C4 00.
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  const auto in = dir_ / "in.xml";
  {
    std::ofstream f(in, std::ios::binary);
    f << bytes;
  }
  Document doc = Document::create();
  ASSERT_EQ(doc.load(in), S_OK) << u8(doc.parseError().reason);
  EXPECT_EQ(doc.node().firstChild().nodeName(), u"xml");
  EXPECT_EQ(doc.documentElement().getAttribute(u"Name"), std::u16string(u"\u00C4"));

  const auto out = dir_ / "out.xml";
  ASSERT_EQ(doc.save(out), S_OK);
  Document again = Document::create();
  ASSERT_EQ(again.load(out), S_OK) << u8(again.parseError().reason);
  EXPECT_EQ(again.xml(), doc.xml());
  std::ifstream f(out, std::ios::binary);
  // Zeroed, so a file too short to hold a mark fails the checks below. The casts matter where char
  // is signed: the byte 0xFF would otherwise compare as -1.
  char bom[2] = {};
  f.read(bom, 2);
  EXPECT_EQ(static_cast<unsigned char>(bom[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(bom[1]), 0xFE);
}

TEST_F(FileRoundTrip, MissingFileAndRefusedFileGiveParseErrors) {
  Document doc = Document::create();
  // A missing file gives the same S_FALSE as bad content; only the code in parseError tells them
  // apart.
  EXPECT_EQ(doc.load(dir_ / "absent.xml"), S_FALSE);
  EXPECT_EQ(doc.parseError().errorCode, HRESULT_FROM_WIN32(win_error::FileNotFound));

  // Loading allows a DTD, but never an entity declaration.
  ASSERT_EQ(doc.setProperty(u"ProhibitDTD", false), S_OK);
  EXPECT_EQ(doc.load(test::corpusPath("external-entity.xml")), S_FALSE);
  EXPECT_EQ(doc.parseError().errorCode, XML_E_ENTITY_REFUSED);
}

TEST(Parse, AllowedDtdWithoutEntitiesStaysInPlace) {
  Document doc = Document::create();
  ASSERT_EQ(doc.setProperty(u"ProhibitDTD", false), S_OK);
  ASSERT_EQ(doc.loadXML(u"<!DOCTYPE a [<!ELEMENT a (#PCDATA)>]><a>x</a>"), S_OK) << u8(doc.parseError().reason);
  const Node dtd = doc.node().firstChild();
  ASSERT_EQ(dtd.nodeType(), NodeType::DocumentType);
  // The DOCTYPE is a child of the document but can be neither removed nor replaced, and the
  // content is still readable after both refusals.
  EXPECT_EQ(doc.node().removeChild(dtd), XML_E_HIERARCHY);
  Node other;
  ASSERT_EQ(doc.createComment(u"c", &other), S_OK);
  EXPECT_EQ(doc.node().replaceChild(other, dtd), XML_E_HIERARCHY);
  EXPECT_EQ(doc.documentElement().text(), u"x");
}

TEST(Parse, PropertiesRefuseUnsafeOrUnknownSettings) {
  Document doc = Document::create();
  // Starts as false, so the check that it is true shows both that getProperty wrote to it and that
  // a new document prohibits DTDs.
  bool prohibit = false;
  ASSERT_EQ(doc.getProperty(u"ProhibitDTD", &prohibit), S_OK);
  EXPECT_TRUE(prohibit);
  EXPECT_EQ(doc.setProperty(u"SelectionLanguage", u"XPath"), S_OK);
  EXPECT_TRUE(FAILED(doc.setProperty(u"SelectionLanguage", u"XSLPattern")));
  EXPECT_TRUE(FAILED(doc.setProperty(u"ResolveExternals", true)));
  EXPECT_TRUE(FAILED(doc.setProperty(u"NoSuchProperty", true)));
  EXPECT_FALSE(lastError().reason.empty());
}

}  // namespace
}  // namespace plat::xml
