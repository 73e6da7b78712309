// XPath selection: the paths the system uses, selection namespaces, errors as codes,
// safe literals and variables for client text, and the shared list iterator.
#include <gtest/gtest.h>

#include "platform/os/msxml/Document.h"
#include "platform/os/msxml/tests/Corpus.h"

namespace plat::xml {
namespace {

using test::corpus;
using test::u8;

// Checks node selection by path: which nodes come back, in what order, and which code reports a
// bad expression. The fixture loads one device description for the tests that query a realistic
// tree, while the others build small documents whose texts show which node was found. Many checks
// are table driven, with the expression attached to the failure message. The later tests compare
// ways that must agree, such as literal against variable, one list copy against another, and
// selectSingleNode against selectNodes.
class DeviceDescriptionPaths : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a loaded
  // document.
  void SetUp() override { ASSERT_EQ(doc_.loadXML(corpus("device-description.xml")), S_OK); }
  Document doc_ = Document::create();
};

TEST_F(DeviceDescriptionPaths, PathsOfTheSystemSelectTheExpectedNodes) {
  struct Case {
    const char16_t* path;
    long count;
    // A null pointer skips the text check, while an empty string demands that the first node has
    // no text.
    const char16_t* firstText;
  };
  // Counts and texts mirror device-description.xml and change with it. The path ending in /@ID
  // selects an attribute, whose text is its value.
  const Case cases[] = {
      {u"/Scanner/Buttons/List/Item[@ID='Button1']/Event", 1, u"Long1"},
      {u"//Item[@ID='Lamp1']", 1, u""},
      {u"/.//HardwareSettings/SleepTimeout/Range/Value", 1, u"15"},
      {u"//SleepTimeout/Range/Value", 1, u"15"},
      {u"//./HardwareSettings/OffTimeout/Range/Value", 1, u"0"},
      {u"/Scanner/PLXScanner/ProductName", 1, u"Orbek Feedlark 5180"},
      {u"//Item", 5, u""},
      {u"//Item[@IsSet='true']/@ID", 1, u"Button1"},
      {u"/Scanner/Missing", 0, nullptr},
  };
  for (const Case& c : cases) {
    NodeList list;
    // A path that matches nothing still returns S_OK with an empty list, unlike selectSingleNode,
    // which answers S_FALSE.
    ASSERT_EQ(doc_.documentElement().selectNodes(c.path, &list), S_OK) << u8(c.path);
    EXPECT_EQ(list.length(), c.count) << u8(c.path);
    if (c.firstText != nullptr) {
      EXPECT_EQ(list.item(0).text(), c.firstText) << u8(c.path);
    }
  }
}

TEST_F(DeviceDescriptionPaths, RelativePathsStartAtTheContextAndSlashIsTheDocument) {
  Node buttons, item, root;
  ASSERT_EQ(doc_.selectSingleNode(u"/Scanner/Buttons", &buttons), S_OK);
  // Positions in XPath count from 1, so this is the second Item.
  EXPECT_EQ(buttons.selectSingleNode(u"List/Item[2]", &item), S_OK);
  EXPECT_EQ(item.getAttribute(u"ID"), std::u16string(u"Button2"));
  EXPECT_EQ(item.selectSingleNode(u"/", &root), S_OK);
  // The path "/" leads to the document node, one level above the root element.
  EXPECT_EQ(root.nodeType(), NodeType::Document);
  EXPECT_EQ(item.selectSingleNode(u"ancestor::Scanner/@Name", &root), S_OK);
  EXPECT_EQ(root.text(), u"Orbek Feedlark 5180");
  // The variable starts with a node in it, so the check below proves that a miss clears the output
  // instead of leaving the old value.
  Node none = item;
  EXPECT_EQ(item.selectSingleNode(u"Nothing", &none), S_FALSE);
  EXPECT_FALSE(none);
}

TEST_F(DeviceDescriptionPaths, BadExpressionsFailWithACodeAndAReason) {
  struct Case {
    std::u16string expression;
    HRESULT code;
  };
  // The embedded null needs the explicit length: six characters of //Item, the null and three of
  // [1] make 10, whereas a plain literal would end at the null. The 5000 open parentheses must
  // come back as an ordinary error code however deep the nesting goes.
  const Case cases[] = {
      {u"//Item[", XML_E_XPATH},
      {u"", XML_E_XPATH},
      {u"///", XML_E_XPATH},
      {u"//Item[@ID=$undefined]", XML_E_XPATH},
      {u"//x:Item", XML_E_XPATH},  // prefix not bound
      {u"unknown-function()", XML_E_XPATH},
      {u"count(//Item)", XML_E_XPATH_NOT_NODES},
      {u"'text'", XML_E_XPATH_NOT_NODES},
      {std::u16string(u"//Item\0[1]", 10), E_INVALIDARG},
      {std::u16string(5000, u'('), XML_E_XPATH},
  };
  for (const Case& c : cases) {
    NodeList list;
    EXPECT_EQ(doc_.documentElement().selectNodes(c.expression, &list), c.code) << u8(c.expression);
    EXPECT_EQ(list.length(), 0);
    EXPECT_EQ(lastError().code, c.code);
    EXPECT_FALSE(lastError().reason.empty());
  }
}

TEST(SelectionNamespaces, PrefixesBindOnlyThroughTheProperty) {
  Document doc = Document::create();
  ASSERT_EQ(doc.loadXML(u"<op:Operation xmlns:op=\"urn:op\" xmlns=\"urn:d\"><Code>7</Code></op:Operation>"), S_OK);
  Node code;
  // The document declares both namespaces, but its declarations do not bind prefixes for a path.
  EXPECT_TRUE(FAILED(doc.selectSingleNode(u"/o:Operation/d:Code", &code)));
  // Two spaces and both kinds of quote are accepted on purpose; the text must be read back
  // unchanged at the end.
  ASSERT_EQ(doc.setProperty(u"SelectionNamespaces", u"xmlns:o='urn:op'  xmlns:d=\"urn:d\""), S_OK);
  ASSERT_EQ(doc.selectSingleNode(u"/o:Operation/d:Code", &code), S_OK);
  EXPECT_EQ(code.text(), u"7");
  // In XPath 1.0 an unprefixed name means no namespace, and this Code is in urn:d through the
  // default declaration.
  EXPECT_EQ(doc.selectSingleNode(u"/o:Operation/Code", &code), S_FALSE);  // no default namespace

  // In turn: no quotes, no closing quote, no xmlns, no prefix, a prefix starting with a digit, and
  // an empty URI.
  const char16_t* malformed[] = {u"xmlns:o=urn:op", u"xmlns:o='urn:op", u"o='urn:op'",
                                 u"xmlns='urn:d'",  u"xmlns:1='urn:x'", u"xmlns:o=''"};
  for (const char16_t* value : malformed) {
    EXPECT_EQ(doc.setProperty(u"SelectionNamespaces", value), E_INVALIDARG) << u8(value);
  }
  std::u16string kept;
  // The refused values must not have disturbed the one set before them.
  ASSERT_EQ(doc.getProperty(u"SelectionNamespaces", &kept), S_OK);
  EXPECT_EQ(kept, u"xmlns:o='urn:op'  xmlns:d=\"urn:d\"");
}

// Selections on one thread share what they can keep (context, compiled expressions): a
// prefix, a variable or a document of one selection must never reach the next.
TEST(SelectionSequence, NothingOfOneSelectionCarriesOverToTheNext) {
  // Both documents have the same shape; the texts 7 and 8 tell which of them a node came from.
  Document bound = Document::create();
  ASSERT_EQ(bound.loadXML(u"<op:Operation xmlns:op=\"urn:op\"><Code>7</Code></op:Operation>"), S_OK);
  ASSERT_EQ(bound.setProperty(u"SelectionNamespaces", u"xmlns:o='urn:op'"), S_OK);
  Document unbound = Document::create();
  ASSERT_EQ(unbound.loadXML(u"<op:Operation xmlns:op=\"urn:op\"><Code>8</Code></op:Operation>"), S_OK);
  // Repeating lets the state left at the end of one round meet the first selection of the next.
  for (int round = 0; round < 3; ++round) {
    Node code;
    ASSERT_EQ(bound.selectSingleNode(u"/o:Operation/Code", &code), S_OK) << round;
    EXPECT_EQ(code.text(), u"7");
    // The same expression has just succeeded on the other document, so a kept compiled form must
    // not bring its prefix along.
    EXPECT_TRUE(FAILED(unbound.selectSingleNode(u"/o:Operation/Code", &code))) << round;
    ASSERT_EQ(unbound.documentElement().selectSingleNode(u"Code[. = $v]", {{u"v", u"8"}}, &code), S_OK) << round;
    EXPECT_EQ(code.text(), u"8");
    // The variable was bound for the previous call alone; the same text without it has to fail.
    EXPECT_TRUE(FAILED(unbound.documentElement().selectSingleNode(u"Code[. = $v]", &code))) << round;
    // The same expression on the other document finds that document's node.
    ASSERT_EQ(unbound.selectSingleNode(u"//Code", &code), S_OK);
    EXPECT_EQ(code.text(), u"8");
    ASSERT_EQ(bound.selectSingleNode(u"//Code", &code), S_OK);
    EXPECT_EQ(code.text(), u"7");
  }
}

TEST(XPathLiteral, QuotesAnyTextSoThatItSelectsExactlyThatValue) {
  struct Case {
    std::u16string value;
    std::u16string literal;
  };
  // Text without a single quote goes in single quotes, text with single quotes alone goes in
  // double quotes, and text with both is split at each single quote and joined by concat. In the
  // last row two adjacent quotes give two "'" pieces with no empty piece between them.
  const Case cases[] = {
      {u"Lamp1", u"'Lamp1'"},
      {u"", u"''"},
      {u"it's", u"\"it's\""},
      {u"say \"hi\"", u"'say \"hi\"'"},
      {u"it's \"odd\"", u"concat('it', \"'\", 's \"odd\"')"},
      {u"'\"", u"concat(\"'\", '\"')"},
      {u"a''b\"", u"concat('a', \"'\", \"'\", 'b\"')"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xpathLiteral(c.value), c.literal) << u8(c.value);
    Document doc = Document::create();
    Node item;
    ASSERT_EQ(doc.createElement(u"Item", &item), S_OK);
    ASSERT_EQ(doc.appendChild(item), S_OK);
    // The value is set through the node and not parsed from markup, so quotes need no XML escaping
    // here.
    ASSERT_EQ(item.setAttribute(u"ID", c.value), S_OK);
    Node found;
    ASSERT_EQ(doc.selectSingleNode(u"/Item[@ID=" + xpathLiteral(c.value) + u"]", &found), S_OK) << u8(c.value);
    EXPECT_EQ(found, item);
  }
}

TEST_F(DeviceDescriptionPaths, ClientTextBoundAsVariableOrLiteralCannotChangeTheQuery) {
  // Pasted between single quotes this would read @ID='x' or '1'='1', which is true for each Item.
  // Bound or quoted, it is one odd id that matches nothing.
  const std::u16string attack = u"x' or '1'='1";
  // This id exists in the corpus file and holds both kinds of quote, so its literal takes the
  // concat form.
  const std::u16string realId = u"it's \"odd\"";
  Node found;
  const Node root = doc_.documentElement();
  EXPECT_EQ(root.selectSingleNode(u"//Item[@ID=$id]", {{u"id", attack}}, &found), S_FALSE);
  EXPECT_EQ(root.selectSingleNode(u"//Item[@ID=" + xpathLiteral(attack) + u"]", &found), S_FALSE);
  ASSERT_EQ(root.selectSingleNode(u"//Item[@ID=$id]", {{u"id", realId}}, &found), S_OK);
  EXPECT_EQ(found.getAttribute(u"Type"), std::u16string(u"Quotes"));
  ASSERT_EQ(root.selectSingleNode(u"//Item[@ID=" + xpathLiteral(realId) + u"]", &found), S_OK);
  EXPECT_EQ(found.getAttribute(u"Type"), std::u16string(u"Quotes"));
  // A variable name must be a valid name; the space makes it a bad argument rather than an XPath
  // error.
  EXPECT_EQ(root.selectSingleNode(u"//Item[@ID=$id]", {{u"bad name", u"x"}}, &found), E_INVALIDARG);
}

TEST_F(DeviceDescriptionPaths, CopiesOfAListShareItsIterator) {
  NodeList list;
  ASSERT_EQ(doc_.selectNodes(u"//Item", &list), S_OK);
  NodeList saved = list;
  EXPECT_EQ(list.nextNode().getAttribute(u"ID"), std::u16string(u"Ready"));
  EXPECT_EQ(saved.nextNode().getAttribute(u"ID"), std::u16string(u"Button1"));
  // Two of the five items are already taken, one through each copy, so three remain before the
  // end.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(list.nextNode());
  EXPECT_FALSE(list.nextNode());
  list.reset();
  // The reset made through one copy rewinds the other as well.
  EXPECT_EQ(saved.nextNode().getAttribute(u"ID"), std::u16string(u"Ready"));
  EXPECT_FALSE(list.item(-1));
  EXPECT_FALSE(list.item(5));
}

// selectSingleNode gives the first node that selectNodes gives, whether the expression
// is a plain path of names (followed through the children) or any other.
TEST(SingleNodeSelection, IsTheFirstOfTheSelectedNodes) {
  // The first Address has no Side, so following Address/Side must go on to the second. Page under
  // Spaced inherits urn:d, while Page under p:Prefixed has no namespace.
  const char16_t* kText =
      u"<Result xmlns:p='urn:p'>"
      u"<Address><Page>1</Page></Address>"
      u"<Address><Side>Front</Side><Page>2</Page></Address>"
      u"<Format><Pixels>RGB</Pixels><a.b-c_1>dotted</a.b-c_1><Inner><Pixels>deep</Pixels></Inner></Format>"
      u"<Spaced xmlns='urn:d'><Page>in a namespace</Page></Spaced>"
      u"<p:Prefixed><Page>prefixed</Page></p:Prefixed>"
      u"<Mixed>a<!-- c --><Page>after a comment</Page><?pi x?></Mixed>"
      u"</Result>";
  Document doc = Document::create();
  ASSERT_EQ(doc.loadXML(kText), S_OK);
  Node root = doc.documentElement();
  Node format, side, text;
  ASSERT_EQ(root.selectSingleNode(u"Format", &format), S_OK);
  ASSERT_EQ(root.selectSingleNode(u"Address/Side", &side), S_OK);
  ASSERT_EQ(side.selectSingleNode(u"text()", &text), S_OK);
  Node detached;
  ASSERT_EQ(doc.createNode(NodeType::Element, u"Loose", u"", &detached), S_OK);
  // The contexts cover the root, inner and leaf elements, a text node, and an element that was
  // never put into the tree.
  const Node contexts[] = {root, format, side, text, doc.documentElement(), detached};
  // Alongside plain name paths stand near misses, such as a trailing slash, a space before a slash
  // or a leading digit, which must not be mistaken for them.
  const char16_t* paths[] = {
      u"Address/Page",
      u"/Result/Address/Page",
      u"Address/Side",
      u"/Result/Address/Side",
      u"Page",
      u"Pixels",
      u"Format/Pixels",
      u"Format/a.b-c_1",
      u"Spaced/Page",
      u"Prefixed/Page",
      u"Mixed/Page",
      u"Result",
      u"/Result",
      u"/Missing/Page",
      u"Address/Missing",
      u"/",
      u"//Pixels",
      u"Format//Pixels",
      u"./Address/Page",
      u"../Address/Page",
      u"Address[2]/Page",
      u"Address/Page[.='2']",
      u"*/Page",
      u"p:Prefixed/Page",
      u"Address/",
      u"/Result//Page",
      u"Address /Page",
      u"1Address",
      u"Address/Page/text()",
  };
  for (const Node& context : contexts) {
    for (const char16_t* path : paths) {
      SCOPED_TRACE(u8(context.nodeName()) + " " + u8(path));
      NodeList all;
      const HRESULT listed = context.selectNodes(path, &all);
      Node first;
      const HRESULT single = context.selectSingleNode(path, &first);
      // When the list form fails, the single form must fail with the same code, and there is no
      // list to compare.
      if (FAILED(listed)) {
        EXPECT_EQ(single, listed);
        continue;
      }
      EXPECT_EQ(single, all.length() > 0 ? S_OK : S_FALSE);
      // For an empty list both sides are empty nodes, so the comparison also holds when nothing
      // matches.
      EXPECT_TRUE(first == all.item(0));
    }
  }
  // With selection namespaces, a prefixed path selects too.
  ASSERT_EQ(doc.setProperty(u"SelectionNamespaces", u"xmlns:p='urn:p'"), S_OK);
  Node prefixed;
  EXPECT_EQ(root.selectSingleNode(u"p:Prefixed/Page", &prefixed), S_OK);
  EXPECT_EQ(prefixed.text(), u"prefixed");
  // Binding a prefix must leave unprefixed paths working as before.
  EXPECT_EQ(root.selectSingleNode(u"Address/Page", &prefixed), S_OK);
  EXPECT_EQ(prefixed.text(), u"1");
}

}  // namespace
}  // namespace plat::xml
