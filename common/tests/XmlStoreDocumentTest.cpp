// The XML store's document: parsing, loading and saving files, markup out, and the
// parse-error lines written under the store's own feature.
#include <filesystem>
#include <fstream>

#include <memory>

#include <gtest/gtest.h>

#include "XmlStoreCorpus.h"
#include "testsupport/MachineRoot.h"

namespace xmlstoretest {
namespace {

// Gives these tests their own suite name over the shared fixture. The base depends on the template
// parameter, so the tests reach its members through this->.
template <class Store>
class XmlStoreDocument : public StoreTest<Store> {};
// Each test below runs once for every type in StoreTypes, so both stores must behave alike.
TYPED_TEST_SUITE(XmlStoreDocument, StoreTypes);

// Before Initialize or a parse, every operation refuses and does not crash. The integer readers
// hand back the default they were given, here 7 and 42.
TYPED_TEST(XmlStoreDocument, ANewStoreHasNoDocumentAndAnswersDefaults) {
  auto& s = this->store;
  EXPECT_FALSE(s.SeekRootNode());
  EXPECT_FALSE(s.SetContext(u"/Scanner"));
  EXPECT_EQ(this->xml(), "<false>");
  EXPECT_EQ(this->nodeName(), "<false>");
  EXPECT_EQ(s.GetNodeInt(7), 7);
  EXPECT_EQ(s.GetValueInt(u"/a", 42), 42);
  EXPECT_EQ(s.GetNodeNameLength(), 0u);
  EXPECT_FALSE(s.AddElement(u"Root"));
  EXPECT_FALSE(s.Save(u"C:\\out.xml"));
  EXPECT_EQ(s.SavePosition(), nullptr);
}

TYPED_TEST(XmlStoreDocument, GetXmlGivesTheDocumentElementWithCdataAndEmptyNamespaces) {
  this->parseCorpus("device-description.xml");
  const std::string out = this->xml();
  // rfind with position 0 can match only at the very start, so this is a prefix check.
  EXPECT_EQ(out.rfind("<Scanner Name=\"Feedlark 5180\"", 0), 0u) << out;
  EXPECT_NE(out.find("<Buttons xmlns=\"\">"), std::string::npos) << out;
  EXPECT_NE(out.find("<![CDATA[FL<0042> & more]]>"), std::string::npos) << out;
  EXPECT_NE(out.find("<!-- Item paths"), std::string::npos) << out;

  // The text survives a second parse unchanged.
  TypeParam again;
  // A second, new store parses the output, so the comparison cannot be met by anything the first
  // one still holds.
  ASSERT_TRUE(again.ParseXML(plat::toUtf16(out).c_str()));
  typename TestFixture::Value v{};
  ASSERT_TRUE(again.GetXML(std::addressof(v)));
  EXPECT_EQ(u8(TestFixture::Traits::text(v)), out);
}

// The declaration and the leading comment stand outside the document element, and GetXML writes
// only that element.
TYPED_TEST(XmlStoreDocument, GetXmlLeavesOutTheDeclarationAndLeadingComment) {
  for (const char* name : {"declaration-first.xml", "comment-first.xml"}) {
    SCOPED_TRACE(name);
    this->parseCorpus(name);
    const std::string out = this->xml();
    EXPECT_EQ(out.find("<?xml"), std::string::npos) << out;
    EXPECT_EQ(out.find("<!--"), std::string::npos) << out;
    EXPECT_EQ(out.front(), '<');
  }
}

// The file's bytes are UTF-8 and corpusText has already converted them, so the encoding named in
// the declaration must not make the parser decode the text again.
TYPED_TEST(XmlStoreDocument, TextDeclaringUtf16ParsesAsTheWideTextItIs) {
  this->parseCorpus("declaration-first.xml");
  ASSERT_TRUE(this->store.SetContext(u"/Allocate"));
  EXPECT_EQ(this->store.GetValueInt(u"/Allocate/MemSize", -1), 4096);
  // A relative path, resolved from the cursor that SetContext put on /Allocate. The line above
  // uses an absolute one.
  EXPECT_EQ(this->value(u"Name"), "Raster");
}

TYPED_TEST(XmlStoreDocument, NonAsciiTextRoundTrips) {
  ASSERT_TRUE(this->store.ParseXML(u"<Info><Owner>Jürgen Øster 日本</Owner></Info>"));
  ASSERT_TRUE(this->store.SetContext(u"/Info/Owner"));
  EXPECT_EQ(this->nodeText(), "Jürgen Øster 日本");
}

TYPED_TEST(XmlStoreDocument, GetNodeXmlGivesTheCurrentNode) {
  this->parseCorpus("device-description.xml");
  // A successful parse alone sets no cursor, so there is no current node until SetContext finds
  // one.
  EXPECT_EQ(this->nodeXml(), "<false>");
  ASSERT_TRUE(this->store.SetContext(u"/Scanner/Buttons/List/Item[@ID='Button2']/Event"));
  EXPECT_EQ(this->nodeXml(), "<Event>Hold</Event>");
}

struct BadText {
  const char* what;
  const char16_t* text;
};

// A failed parse also drops the document that was there before: afterwards there is no root to
// seek, no current node and no markup.
TYPED_TEST(XmlStoreDocument, TextsThatDoNotParseFailAndLeaveNoCursor) {
  const BadText cases[] = {
      {"null", nullptr},
      {"empty", u""},
      {"blank", u"  \r\n"},
      {"only a comment", u"<!-- nothing -->"},
      {"unclosed", u"<Settings><Resolution>300</Settings>"},
      {"two document elements", u"<a/><b/>"},
      {"DOCTYPE in a text", u"<!DOCTYPE a [<!ELEMENT a (#PCDATA)>]><a>x</a>"},
  };
  for (const BadText& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a good document with its cursor set. Without that, the checks after
    // the failure would also pass on a store that never held anything.
    this->parseCorpus("comment-first.xml");
    ASSERT_TRUE(this->store.SeekRootNode());
    EXPECT_FALSE(this->store.ParseXML(c.text));
    EXPECT_FALSE(this->store.SeekRootNode());
    EXPECT_EQ(this->store.GetNodeInt(-3), -3);
    EXPECT_EQ(this->xml(), "<false>");
  }
}

// One failed parse gives exactly one message, which starts with the line number and ends with a
// line feed.
TYPED_TEST(XmlStoreDocument, ParseErrorIsLoggedWithItsLineUnderTheStoreFeature) {
  testsupport::TempMachineRoot root;
  StoreLog log(TestFixture::Traits::kFeature, LogEntryError);
  EXPECT_FALSE(this->store.ParseXML(corpusText("malformed-line5.xml").c_str()));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(u"Parse error in line 5: ", 0), 0u) << u8(lines[0]);
  EXPECT_EQ(lines[0].back(), u'\n');
  // The class is read from the sink itself because lines() returns only the message texts.
  EXPECT_EQ(log.sink().lines()[0].cls, LogEntryError);
}

// The level is a set of separate bits, so warning and info together do not let errors through. The
// sink is checked unfiltered, so a line under another feature would fail the test too.
TYPED_TEST(XmlStoreDocument, ParseErrorIsNotLoggedWithoutTheErrorBit) {
  testsupport::TempMachineRoot root;
  StoreLog log(TestFixture::Traits::kFeature, LogEntryWarning | LogEntryInfo);
  EXPECT_FALSE(this->store.ParseXML(corpusText("malformed-line5.xml").c_str()));
  EXPECT_TRUE(log.sink().lines().empty());
}

// Two refused calls must give two lines, one for the text and one for the file.
TYPED_TEST(XmlStoreDocument, EntityExpansionIsRefusedFromTextAndFromFile) {
  testsupport::TempMachineRoot root;
  StoreLog log(TestFixture::Traits::kFeature, LogEntryError);
  EXPECT_FALSE(this->store.ParseXML(corpusText("entity-expansion.xml").c_str()));
  EXPECT_FALSE(this->store.Load(plat::toUtf16(corpusPath("entity-expansion.xml").string()).c_str()));
  EXPECT_FALSE(this->store.SeekRootNode());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line.rfind(u"Parse error in line ", 0), 0u) << u8(line);
}

// Load accepts a DOCTYPE that ParseXML refuses in a text, as the bad-text cases above show. What
// Load refuses is the file with entity expansion.
TYPED_TEST(XmlStoreDocument, LoadAllowsAnInternalDtdWithoutEntities) {
  testsupport::TempMachineRoot root;
  EXPECT_TRUE(this->store.Load(plat::toUtf16(corpusPath("internal-dtd.xml").string()).c_str()));
  ASSERT_TRUE(this->store.SetContext(u"/Result"));
  EXPECT_EQ(this->store.GetValueInt(u"/Result/ErrorCode", -1), 0);
}

TYPED_TEST(XmlStoreDocument, SaveAndLoadThroughMachinePaths) {
  testsupport::TempMachineRoot root;
  // The target folder has to exist first, because Save fails when it is missing.
  std::filesystem::create_directories(root.path() / "drive_c" / "ProgramData");
  this->parseCorpus("declaration-first.xml");
  ASSERT_TRUE(this->store.SetContext(u"/Allocate/MemSize"));
  ASSERT_TRUE(this->store.SetNodeInt(8192));
  ASSERT_TRUE(this->store.Save(u"C:\\ProgramData\\store.xml"));

  // The declaration names UTF-16, so that is what the file holds.
  std::ifstream in(root.path() / "drive_c" / "ProgramData" / "store.xml", std::ios::binary);
  ASSERT_TRUE(in.good());
  // FF FE is the byte order mark of little-endian UTF-16, so the file follows its declaration and
  // not the UTF-8 of the corpus file.
  char bom[2] = {};
  in.read(bom, 2);
  EXPECT_EQ(static_cast<unsigned char>(bom[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(bom[1]), 0xFE);

  TypeParam loaded;
  // The case differs from the saved name on purpose: machine paths are matched without regard to
  // case, as on Windows. The 8192 read below replaced the 4096 of the corpus file.
  ASSERT_TRUE(loaded.Load(u"c:\\programdata\\STORE.XML"));
  ASSERT_TRUE(loaded.SeekRootNode());
  EXPECT_EQ(loaded.GetValueInt(u"/Allocate/MemSize", -1), 8192);
}

TYPED_TEST(XmlStoreDocument, LoadOfAMissingFileFailsAndIsLogged) {
  testsupport::TempMachineRoot root;
  StoreLog log(TestFixture::Traits::kFeature, LogEntryError);
  EXPECT_FALSE(this->store.Load(u"C:\\nowhere\\missing.xml"));
  EXPECT_FALSE(this->store.Load(nullptr));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(u"Parse error in line 0: ", 0), 0u) << u8(lines[0]);
}

TYPED_TEST(XmlStoreDocument, SaveToAFolderThatDoesNotExistFails) {
  testsupport::TempMachineRoot root;
  this->parseCorpus("comment-first.xml");
  EXPECT_FALSE(this->store.Save(u"C:\\missing folder\\x.xml"));
  EXPECT_FALSE(this->store.Save(nullptr));
}

// AddElement moves the cursor onto the new element, so SetNodeText fills MMFName, and the cursor
// must go back up before a sibling is added. Going to ".." and SeekParent both do that. In the
// output <, > and & are escaped, while quotes in text stay as they are.
TYPED_TEST(XmlStoreDocument, BuildingADocumentFromNothing) {
  auto& s = this->store;
  ASSERT_TRUE(s.Initialize());
  EXPECT_FALSE(s.SeekRootNode());  // no document element yet
  ASSERT_TRUE(s.AddElement(u"Parameters"));
  ASSERT_TRUE(s.AddElement(u"MMFName"));
  ASSERT_TRUE(s.SetNodeText(u"Meta <1> & \"2\""));
  ASSERT_TRUE(s.SetContext(u".."));
  ASSERT_TRUE(s.AddElement(u"ReqSize"));
  ASSERT_TRUE(s.SetNodeInt(1048576));
  ASSERT_TRUE(s.SeekParent());
  ASSERT_TRUE(s.AddElementNS(u"Extra", u"urn:feedlark:extra"));
  EXPECT_EQ(this->xml(),
            "<Parameters><MMFName>Meta &lt;1&gt; &amp; \"2\"</MMFName><ReqSize>1048576</ReqSize>"
            "<Extra xmlns=\"urn:feedlark:extra\"/></Parameters>");
}

// Initialize replaces a loaded document with an empty one. It also drops the cursor, so the text
// length reads 0.
TYPED_TEST(XmlStoreDocument, InitializeStartsAnEmptyDocument) {
  this->parseCorpus("device-description.xml");
  ASSERT_TRUE(this->store.SeekRootNode());
  ASSERT_TRUE(this->store.Initialize());
  EXPECT_EQ(this->xml(), "<false>");
  EXPECT_FALSE(this->store.SeekRootNode());
  EXPECT_EQ(this->store.GetNodeTextLength(), 0u);
}

TYPED_TEST(XmlStoreDocument, CloseReleasesEverythingAndDestroyDeletes) {
  this->parseCorpus("device-description.xml");
  // Selects by //Item so that there is a selection to step through. After Close even
  // GoToNextSelected must answer false.
  ASSERT_TRUE(this->store.SetContext(u"//Item"));
  this->store.Close();
  EXPECT_FALSE(this->store.GoToNextSelected());
  EXPECT_EQ(this->xml(), "<false>");

  // Held through the base class, so Destroy has to delete the concrete store correctly from there.
  // The pointer must not be used or deleted after that call.
  XmlStoreRoot* heap = new TypeParam;
  EXPECT_TRUE(heap->Initialize());
  heap->Destroy();  // AddressSanitizer reports a leak or a bad delete
}

}  // namespace
}  // namespace xmlstoretest
