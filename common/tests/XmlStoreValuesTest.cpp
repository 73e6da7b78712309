// Texts, integers and attributes through the XML store, and the elements it creates.
#include <climits>
#include <string>

#include <memory>

#include <gtest/gtest.h>

#include "XmlStoreCorpus.h"

namespace xmlstoretest {
namespace {

// Covers reading and writing texts, numbers and attributes at the cursor or at a path, and the
// elements that SetString, SetInt and AddElement create. Reads fall back to a default or to false
// when the thing asked for is absent, and a present but empty or non-numeric text still counts as
// a value. Writes need a cursor and a target that can hold them, and the tests compare the
// resulting XML to show that refused writes leave no trace.
template <class Store>
class XmlStoreValues : public StoreTest<Store> {};
TYPED_TEST_SUITE(XmlStoreValues, StoreTypes);

struct NumberCase {
  const char16_t* text;
  int expected;
};

// Read as _wtoi reads: blanks, a sign, digits up to the first other character.
const NumberCase kNumbers[] = {
    {u"42", 42},
    {u"  -17", -17},
    {u"+8", 8},
    {u"12abc", 12},
    {u"abc", 0},
    {u"", 0},
    {u"- 5", 0},
    {u"\t\n 3 4", 3},
    {u"2147483647", INT_MAX},
    {u"99999999999", INT_MAX},
    {u"-2147483648", INT_MIN},
    {u"-99999999999", INT_MIN},
    {u"0x1F", 0},
    {u"007", 7},
};

TYPED_TEST(XmlStoreValues, IntegerReadersReadLikeWtoi) {
  auto& s = this->store;
  for (const NumberCase& c : kNumbers) {
    SCOPED_TRACE(u8(c.text));
    // Starts each round with an empty document, since a document takes one root element and a
    // second AddElement at that level would be refused.
    ASSERT_TRUE(s.Initialize());
    ASSERT_TRUE(s.AddElement(u"Root"));
    ASSERT_TRUE(s.SetAttribute(u"N", c.text));
    ASSERT_TRUE(s.SetString(u"Value", c.text));
    // Reading stops at the first character that does not fit: "0x1F" gives 0 because of the x, and
    // "- 5" gives 0 because a blank follows the sign. Values out of range are clamped, so
    // 99999999999 becomes INT_MAX.
    EXPECT_EQ(s.GetAttributeInt(u"N", 9), c.expected);
    EXPECT_EQ(s.GetValueInt(u"Value", 42), c.expected);
    // Has to come after the read of Value, because it replaces the whole content of Root,
    // including that child.
    ASSERT_TRUE(s.SetNodeText(c.text));
    EXPECT_EQ(s.GetNodeInt(7), c.expected);
  }
}

TYPED_TEST(XmlStoreValues, DefaultsOnlyForAbsence) {
  auto& s = this->store;
  EXPECT_EQ(s.GetNodeInt(7), 7);  // no document
  ASSERT_TRUE(s.ParseXML(u"<Settings Letters=\"abc\"><Resolution>300</Resolution></Settings>"));
  // Even an absolute path gives the default here, as parsing alone sets no cursor.
  EXPECT_EQ(s.GetValueInt(u"/Settings/Resolution", 42), 42);  // no cursor yet
  EXPECT_EQ(s.GetAttributeInt(u"Letters", 9), 9);
  ASSERT_TRUE(s.SeekRootNode());
  EXPECT_EQ(s.GetValueInt(u"/Settings/Resolution", 42), 300);
  EXPECT_EQ(s.GetValueInt(u"/Settings/Missing", 42), 42);
  // A malformed path is treated like a missing value and not reported in another way.
  EXPECT_EQ(s.GetValueInt(u"Missing[", 42), 42);
  EXPECT_EQ(s.GetAttributeInt(u"Missing", 9), 9);
  // The attribute exists, so "abc" is converted and gives 0; the default is for absence.
  EXPECT_EQ(s.GetAttributeInt(u"Letters", 9), 0);
  EXPECT_EQ(s.GetAttributeInt(nullptr, 9), 9);
  EXPECT_EQ(s.GetNodeInt(7), 300);  // the text of the element and its descendants
}

TYPED_TEST(XmlStoreValues, TextsAndTheirLengths) {
  auto& s = this->store;
  this->parseCorpus("device-description.xml");
  ASSERT_TRUE(s.SetContext(u"/Scanner/PLXScanner"));
  EXPECT_EQ(this->value(u"SerialNumber"), "FL<0042> & more");
  // Counts the characters of the resolved text and not its escaped form: 2 for FL, 6 for <0042>
  // and 7 for the rest with its blanks.
  EXPECT_EQ(s.GetValueLength(u"SerialNumber"), 15u);
  EXPECT_EQ(s.GetValueLength(u"Missing"), 0u);
  // The helper's marker for a failed read, which keeps a missing node apart from one with empty
  // text.
  EXPECT_EQ(this->value(u"Missing"), "<false>");
  EXPECT_EQ(this->value(u"/Scanner/@Name"), "Feedlark 5180");
  ASSERT_TRUE(s.SetContext(u"ProductName"));
  EXPECT_EQ(this->nodeText(), "Feedlark 5180");
  EXPECT_EQ(s.GetNodeTextLength(), 13u);
  ASSERT_TRUE(s.SetNodeText(u"Renamed"));
  // The CDATA section that held the old text is gone; the new text is written as plain content.
  EXPECT_EQ(this->nodeXml(), "<ProductName>Renamed</ProductName>");
  ASSERT_TRUE(s.SetNodeText(u""));
  EXPECT_EQ(s.GetNodeTextLength(), 0u);
  EXPECT_EQ(this->nodeText(), "");
}

TYPED_TEST(XmlStoreValues, GetValueLeavesOutputAloneWhenNothingMatches) {
  auto& s = this->store;
  this->parseCorpus("comment-first.xml");
  ASSERT_TRUE(s.SetContext(u"/Parameters"));
  // Filled beforehand so that a failing read that writes to its output would show.
  typename TestFixture::Value v(u"kept");
  EXPECT_FALSE(s.GetValue(u"Nothing", std::addressof(v)));
  EXPECT_FALSE(s.GetAttribute(u"Nothing", std::addressof(v)));
  EXPECT_EQ(u8(TestFixture::Traits::text(v)), "kept");
  // MMFName exists, so it is the null output that makes this fail.
  EXPECT_FALSE(s.GetValue(u"MMFName", nullptr));
  EXPECT_FALSE(s.GetAttribute(u"x", nullptr));
  EXPECT_FALSE(s.GetXML(nullptr));
  EXPECT_FALSE(s.GetNodeText(nullptr));
  EXPECT_FALSE(s.GetCurrentNodeName(nullptr));
}

TYPED_TEST(XmlStoreValues, Attributes) {
  auto& s = this->store;
  this->parseCorpus("device-description.xml");
  ASSERT_TRUE(s.SetContext(u"/Scanner/HardwareSettings/SleepTimeout/Range"));
  EXPECT_EQ(s.GetAttributeInt(u"Maximum", -1), 240);
  EXPECT_EQ(s.GetAttributeLength(u"Maximum"), 3u);
  EXPECT_EQ(s.GetAttributeLength(u"Absent"), 0u);
  ASSERT_TRUE(s.SetAttributeInt(u"Maximum", -5));
  EXPECT_EQ(this->attribute(u"Maximum"), "-5");
  // Quotes and markup characters are passed in raw and come back raw; the caller does no escaping.
  ASSERT_TRUE(s.SetAttribute(u"Unit", u"min <\"&\">"));
  EXPECT_EQ(this->attribute(u"Unit"), "min <\"&\">");
  ASSERT_TRUE(s.RemoveAttribute(u"Unit"));
  EXPECT_EQ(this->attribute(u"Unit"), "<false>");
  EXPECT_FALSE(s.RemoveAttribute(u"Unit"));  // nothing left to remove
  EXPECT_FALSE(s.SetAttribute(u"bad name", u"1"));
  EXPECT_FALSE(s.SetAttribute(nullptr, u"1"));
  // This name declares a namespace and is not accepted as an ordinary attribute.
  EXPECT_FALSE(s.SetAttribute(u"xmlns", u"urn:x"));
  // A null value creates the attribute with empty text. It is then present, which is why the
  // integer read below gives 0 and not the default 9.
  ASSERT_TRUE(s.SetAttribute(u"Empty", nullptr));
  EXPECT_EQ(this->attribute(u"Empty"), "");
  EXPECT_EQ(s.GetAttributeInt(u"Empty", 9), 0);

  ASSERT_TRUE(s.SetContext(u"/Scanner/PLXScanner/ProductName"));
  ASSERT_TRUE(s.GoToFirstChild());  // a CDATA section: no element
  EXPECT_FALSE(s.SetAttribute(u"A", u"1"));
  EXPECT_FALSE(s.SetAttributeInt(u"A", 1));
  EXPECT_EQ(s.GetAttributeInt(u"A", 9), 9);
}

TYPED_TEST(XmlStoreValues, SetStringFindsTheChildOrTheNodeItselfOrCreatesAChild) {
  struct Case {
    const char* what;
    const char16_t* document;
    const char16_t* context;
    const char* expected;
  };
  // The same call is made from four starting points. In the second the cursor is on Resolution,
  // which has no child of that name, so the node's own text changes and no nested Resolution
  // appears.
  const Case cases[] = {
      {"existing child", u"<Settings><Resolution>200</Resolution></Settings>", u"/Settings",
       "<Settings><Resolution>300</Resolution></Settings>"},
      {"the current node itself", u"<Settings><Resolution>200</Resolution></Settings>", u"/Settings/Resolution",
       "<Settings><Resolution>300</Resolution></Settings>"},
      {"new child", u"<Settings/>", u"/Settings", "<Settings><Resolution>300</Resolution></Settings>"},
      {"new child after others", u"<Settings><Source>ADF</Source></Settings>", u"/Settings",
       "<Settings><Source>ADF</Source><Resolution>300</Resolution></Settings>"},
  };
  auto& s = this->store;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(s.ParseXML(c.document));
    ASSERT_TRUE(s.SetContext(c.context));
    const std::string before = this->nodeName();
    ASSERT_TRUE(s.SetString(u"Resolution", u"300"));
    EXPECT_EQ(this->nodeName(), before);  // the cursor does not move
    EXPECT_EQ(this->xml(), c.expected);
  }
}

TYPED_TEST(XmlStoreValues, SetStringAndSetIntLimits) {
  auto& s = this->store;
  ASSERT_TRUE(s.ParseXML(u"<Settings><Scan><Resolution>200</Resolution></Scan></Settings>"));
  EXPECT_FALSE(s.SetString(u"Resolution", u"1"));  // no cursor
  ASSERT_TRUE(s.SetContext(u"/Settings"));
  ASSERT_TRUE(s.SetInt(u"Brightness", -5));
  EXPECT_EQ(this->value(u"Brightness"), "-5");
  ASSERT_TRUE(s.SetInt(u"Scan/Resolution", INT_MIN));  // a path finds existing nodes
  EXPECT_EQ(s.GetValueInt(u"Scan/Resolution", 0), INT_MIN);
  // Creating works from a plain element name, and "Scan/Duplex" is a path with no match.
  EXPECT_FALSE(s.SetString(u"Scan/Duplex", u"1"));  // but cannot create them
  EXPECT_FALSE(s.SetString(nullptr, u"1"));
  EXPECT_FALSE(s.SetString(u"/", u"text"));  // the document node takes no text
  EXPECT_EQ(this->xml(),
            "<Settings><Scan><Resolution>-2147483648</Resolution></Scan><Brightness>-5</Brightness></Settings>");
}

TYPED_TEST(XmlStoreValues, SetNodeIntNeedsACursor) {
  auto& s = this->store;
  ASSERT_TRUE(s.ParseXML(u"<Count>1</Count>"));
  // Unlike the name queries, a write does not seek the root by itself.
  EXPECT_FALSE(s.SetNodeInt(5));
  ASSERT_TRUE(s.SeekRootNode());
  ASSERT_TRUE(s.SetNodeInt(INT_MAX));
  EXPECT_EQ(this->nodeText(), "2147483647");
}

TYPED_TEST(XmlStoreValues, AddElementNeedsAPlaceForTheElement) {
  auto& s = this->store;
  ASSERT_TRUE(s.ParseXML(u"<Operation/>"));
  // Without a cursor the element would go directly under the document.
  EXPECT_FALSE(s.AddElement(u"Second"));  // the document already has its element
  ASSERT_TRUE(s.SeekRootNode());
  EXPECT_FALSE(s.AddElement(u"bad name"));
  EXPECT_FALSE(s.AddElement(nullptr));
  // Namespaces in XML gives no meaning to a prefix without a namespace name, so p cannot go with
  // an empty one.
  EXPECT_FALSE(s.AddElementNS(u"p:Prefixed", u""));
  ASSERT_TRUE(s.AddElement(u"Chunk"));
  EXPECT_EQ(this->nodeName(), "Chunk");
  ASSERT_TRUE(s.SetContext(u"/"));
  EXPECT_FALSE(s.AddElement(u"Another"));
  EXPECT_EQ(this->xml(), "<Operation><Chunk/></Operation>");
}

TYPED_TEST(XmlStoreValues, ElementsAddedUnderEmptyNamespaceDeclarationsStayInNoNamespace) {
  auto& s = this->store;
  this->parseCorpus("device-description.xml");
  ASSERT_TRUE(s.SetContext(u"/Scanner/Buttons/List"));
  ASSERT_TRUE(s.AddElement(u"Item"));
  // AddElement left the cursor on the new Item, so the attribute goes there and not on List.
  ASSERT_TRUE(s.SetAttribute(u"ID", u"Button4"));
  // A name without a prefix matches only elements in no namespace in XPath 1.0, so this fails if
  // the new Item was put into one. The XML below also shows that no xmlns declaration was added.
  ASSERT_TRUE(s.SetContext(u"/Scanner/Buttons/List/Item[@ID='Button4']"));
  EXPECT_EQ(this->nodeXml(), "<Item ID=\"Button4\"/>");
}

}  // namespace
}  // namespace xmlstoretest
