// Node names, text, attributes, output and tree editing, including copies between
// documents and the lifetime of nodes that leave their tree.
#include <gtest/gtest.h>

#include "platform/os/msxml/Document.h"
#include "platform/os/msxml/tests/Corpus.h"

namespace plat::xml {
namespace {

using test::corpus;
using test::u8;

// Loads text into a new document. The check is an EXPECT because gtest's fatal assertions can be
// used only in functions that return void; after a failed load the caller goes on with the
// document as the load left it, and the parser's reason is in the log.
Document parse(const std::u16string& text) {
  Document doc = Document::create();
  EXPECT_EQ(doc.loadXML(text), S_OK) << u8(doc.parseError().reason);
  return doc;
}

// Returns the first node the path selects, and records a failure with the path and the thread's
// error text when the code is not S_OK. The caller still gets a node back then, so a test that
// depends on it checks it first.
Node select(const Document& doc, const std::u16string& path) {
  Node n;
  EXPECT_EQ(doc.selectSingleNode(path, &n), S_OK) << u8(path) << " " << u8(lastError().reason);
  return n;
}

// Each row pairs a path with the type, name and base name expected of the node it finds. The XML
// declaration counts as a node here: /node()[1] is the declaration and not the comment that
// follows it. The text "t" and the CDATA section beside it stay two nodes, so text()[1] and
// text()[2] find them separately.
TEST(NodeNames, EachKindHasItsDomTypeNameAndBaseName) {
  Document doc =
      parse(u"<?xml version=\"1.0\"?><!--c--><?pi data?><p:r xmlns:p=\"urn:p\" p:a=\"1\">t<![CDATA[d]]></p:r>");
  struct Case {
    const char16_t* path;
    NodeType type;
    const char16_t* name;
    const char16_t* base;
  };
  const Case cases[] = {
      {u"/", NodeType::Document, u"#document", u""},
      {u"/node()[1]", NodeType::ProcessingInstruction, u"xml", u"xml"},
      {u"/comment()", NodeType::Comment, u"#comment", u""},
      {u"/processing-instruction('pi')", NodeType::ProcessingInstruction, u"pi", u"pi"},
      {u"/*", NodeType::Element, u"p:r", u"r"},
      {u"/*/@*", NodeType::Attribute, u"p:a", u"a"},
      {u"/*/text()[1]", NodeType::Text, u"#text", u""},
      {u"/*/text()[2]", NodeType::CData, u"#cdata-section", u""},
  };
  for (const Case& c : cases) {
    const Node n = select(doc, c.path);
    // A null node ends the test here, so the checks below run on a real node.
    ASSERT_TRUE(n) << u8(c.path);
    EXPECT_EQ(n.nodeType(), c.type) << u8(c.path);
    EXPECT_EQ(n.nodeName(), c.name) << u8(c.path);
    EXPECT_EQ(n.baseName(), c.base) << u8(c.path);
  }
  EXPECT_EQ(select(doc, u"/*").namespaceURI(), u"urn:p");
  // The element's text joins its text node "t" and its CDATA section "d".
  EXPECT_EQ(select(doc, u"/*").text(), u"td");
  // An attribute reports no parent: the result equals a default-constructed Node, although the
  // path reached the attribute through its element.
  EXPECT_EQ(select(doc, u"/*/@*").parentNode(), Node());
  EXPECT_EQ(select(doc, u"/*").ownerDocument(), doc);
  EXPECT_FALSE(doc.node().ownerDocument());
}

TEST(DeviceDescription, EmptyDefaultNamespaceDeclarationsSurviveOutputAndCopies) {
  Document doc = parse(corpus("device-description.xml"));
  const Node buttons = select(doc, u"/Scanner/Buttons");
  EXPECT_EQ(buttons.namespaceURI(), u"");
  // rfind with position 0 can match only at the start, so a result of 0 means the markup begins
  // with this text; the rest of the element is left unchecked.
  EXPECT_EQ(buttons.xml().rfind(u"<Buttons xmlns=\"\"><List>", 0), 0u) << u8(buttons.xml());

  // A copy appended into another document keeps the declaration.
  Document target = parse(u"<Operation xmlns=\"urn:op\"/>");
  // appendChild hands back the node that is now in the target. As the source belongs to another
  // document, that is a new node and not the handle passed in.
  Node copy;
  ASSERT_EQ(target.documentElement().appendChild(buttons, &copy), S_OK);
  EXPECT_NE(copy, buttons);
  EXPECT_EQ(copy.ownerDocument(), target);
  EXPECT_EQ(copy.namespaceURI(), u"");
  const std::u16string out = target.documentElement().xml();
  EXPECT_EQ(out.rfind(u"<Operation xmlns=\"urn:op\"><Buttons xmlns=\"\"><List>", 0), 0u) << u8(out);
  // The source is unchanged, and the copy parses back to the same meaning.
  EXPECT_EQ(buttons.parentNode().nodeName(), u"Scanner");
  // An unprefixed name in XPath 1.0 means no namespace. Had the copy lost xmlns="", Buttons would
  // have fallen into urn:op on parsing and this path would not find the item.
  Document reparsed = parse(out);
  Node item;
  EXPECT_EQ(reparsed.selectSingleNode(u"/*/Buttons/List/Item[@ID='Button2']", &item), S_OK);

  // A shallow clone keeps attributes and declarations but no children.
  Node shallow;
  ASSERT_EQ(select(doc, u"//Item[@ID='Button1']").cloneNode(false, &shallow), S_OK);
  EXPECT_EQ(shallow.xml(), u"<Item Name=\"Button\" ID=\"Button1\" Type=\"Scan\" IsSet=\"true\"/>");
  EXPECT_FALSE(shallow.parentNode());
}

// Plain has no namespace but lands under a default of urn:a, so it needs xmlns="" to keep its
// meaning. The prefix x is declared nowhere above Spaced, so the declaration is written on Spaced
// itself. Child needs nothing while it is inside Root.
TEST(DeviceDescription, NamespaceFixUpDeclaresWhatIsNotInScope) {
  Document doc = parse(u"<Root xmlns=\"urn:a\"><Child/></Root>");
  Node plain, spaced;
  ASSERT_EQ(doc.createNode(NodeType::Element, u"Plain", u"", &plain), S_OK);
  ASSERT_EQ(doc.createNode(NodeType::Element, u"x:Spaced", u"urn:x", &spaced), S_OK);
  ASSERT_EQ(doc.documentElement().appendChild(plain), S_OK);
  ASSERT_EQ(plain.appendChild(spaced), S_OK);
  EXPECT_EQ(doc.documentElement().xml(),
            u"<Root xmlns=\"urn:a\"><Child/><Plain xmlns=\"\"><x:Spaced xmlns:x=\"urn:x\"/></Plain></Root>");
  // A node written alone declares the namespace it inherited.
  EXPECT_EQ(select(doc, u"/*/*[1]").xml(), u"<Child xmlns=\"urn:a\"/>");
}

TEST(Text, CDataIsReadAsTextAndWrittenAsCData) {
  Document doc = parse(corpus("device-description.xml"));
  const Node serial = select(doc, u"//SerialNumber");
  EXPECT_EQ(serial.text(), u"SN <0042> & co");
  EXPECT_EQ(serial.xml(), u"<SerialNumber><![CDATA[SN <0042> & co]]></SerialNumber>");

  Node cdata;
  // A CDATA section ends at the first "]]>", so this value cannot be written as one section. The
  // output cuts it between "]]" and ">": the first section holds "a]]", the second ">b", and
  // parsing them again gives the joined text.
  ASSERT_EQ(doc.createCDATASection(u"a]]>b", &cdata), S_OK);
  ASSERT_EQ(serial.replaceChild(cdata, serial.firstChild()), S_OK);
  EXPECT_EQ(serial.xml(), u"<SerialNumber><![CDATA[a]]]]><![CDATA[>b]]></SerialNumber>");
  EXPECT_EQ(parse(serial.xml()).documentElement().text(), u"a]]>b");
}

TEST(Text, SetTextReplacesContentAndEscapesMarkup) {
  Document doc = parse(u"<Settings><Resolution>200<!--dpi--><x/></Resolution><Empty></Empty></Settings>");
  const Node res = select(doc, u"//Resolution");
  // Taken before setText so that the replaced child can be looked at afterwards. Resolution starts
  // with three children: the text "200", a comment and x.
  const Node oldText = res.firstChild();
  ASSERT_EQ(res.setText(u"a<b & \"c\"\nd"), S_OK);
  ASSERT_EQ(res.childNodes().size(), 1u);
  // In element text the quotes stay as they are, while "<" and "&" are escaped and the line feed
  // is written as a carriage return and line feed.
  EXPECT_EQ(res.xml(), u"<Resolution>a&lt;b &amp; \"c\"\r\nd</Resolution>");
  EXPECT_EQ(oldText.nodeValue(), u"200");  // the old child is out of the tree but alive
  EXPECT_FALSE(oldText.parentNode());

  ASSERT_EQ(res.setText(u"300"), S_OK);
  const Node kept = res.firstChild();
  ASSERT_EQ(res.setText(u"-5"), S_OK);
  EXPECT_EQ(res.firstChild(), kept);  // a single text child is updated in place
  EXPECT_EQ(res.text(), u"-5");
  // Empty text leaves an element that is written in the short form, the same as the parsed
  // <Empty></Empty> below.
  ASSERT_EQ(res.setText(u""), S_OK);
  EXPECT_EQ(res.xml(), u"<Resolution/>");
  EXPECT_EQ(select(doc, u"//Empty").xml(), u"<Empty/>");
  EXPECT_TRUE(FAILED(doc.node().setText(u"x")));
  // The explicit length 3 keeps the NUL inside the string; without it the string would end after
  // "a" and the call would have nothing to refuse.
  EXPECT_TRUE(FAILED(res.setText(std::u16string(u"a\0b", 3))));
}

TEST(Attributes, GetSetRemoveAndRoundTripOfSpecialCharacters) {
  Document doc = parse(u"<Item ID='Lamp1' Type=\"Lamp\"/>");
  Node item = doc.documentElement();
  EXPECT_EQ(item.getAttribute(u"ID"), std::u16string(u"Lamp1"));
  // A missing attribute gives nullopt, which a caller can tell from an attribute whose value is
  // empty.
  EXPECT_EQ(item.getAttribute(u"Missing"), std::nullopt);

  // Tab and line feed have to be written as &#9; and &#10;, because a parser turns the bare
  // characters in an attribute value into spaces and the round trip below would fail. The double
  // quote is escaped since it delimits the value; the apostrophe and ">" need no escape.
  const std::u16string tricky = u"a\"b'c<d>&e\tf\ng";
  ASSERT_EQ(item.setAttribute(u"Value", tricky), S_OK);
  // Setting an attribute that exists changes its value in place: ID stays first in the output, and
  // the new Value comes last.
  ASSERT_EQ(item.setAttribute(u"ID", u"Lamp2"), S_OK);
  EXPECT_EQ(item.xml(), u"<Item ID=\"Lamp2\" Type=\"Lamp\" Value=\"a&quot;b'c&lt;d>&amp;e&#9;f&#10;g\"/>");
  EXPECT_EQ(parse(item.xml()).documentElement().getAttribute(u"Value"), tricky);

  const Node type = item.getAttributeNode(u"Type");
  EXPECT_EQ(item.removeAttribute(u"Type"), S_OK);
  // S_FALSE is a success code, so removing an absent attribute does not count as a failure under
  // FAILED.
  EXPECT_EQ(item.removeAttribute(u"Type"), S_FALSE);
  EXPECT_EQ(type.nodeValue(), u"Lamp");  // a removed attribute stays readable
  EXPECT_EQ(item.attributes().size(), 2u);

  EXPECT_TRUE(FAILED(item.setAttribute(u"1bad", u"x")));
  EXPECT_TRUE(FAILED(item.setAttribute(u"q:x", u"x")));  // undeclared prefix
  EXPECT_TRUE(FAILED(item.setAttribute(u"xmlns", u"urn:x")));
  // Item has no children, so firstChild gives a null node, and the call on it returns a failure
  // code.
  EXPECT_TRUE(FAILED(item.firstChild().setAttribute(u"a", u"b")));  // null node
  Node text;
  ASSERT_EQ(doc.createTextNode(u"t", &text), S_OK);
  EXPECT_TRUE(FAILED(text.setAttribute(u"a", u"b")));
  EXPECT_TRUE(FAILED(text.removeAttribute(u"a")));
}

TEST(TreeEditing, DocumentAcceptsOneElementAndOnlyMarkupAtTopLevel) {
  Document doc = Document::create();
  Node root, second, text, comment;
  ASSERT_EQ(doc.createElement(u"Operation", &root), S_OK);
  ASSERT_EQ(doc.appendChild(root), S_OK);
  EXPECT_EQ(doc.documentElement(), root);
  EXPECT_EQ(doc.xml(), u"<Operation/>\r\n");

  ASSERT_EQ(doc.createElement(u"Other", &second), S_OK);
  // The refused element stays usable: it replaces the root further down.
  EXPECT_EQ(doc.appendChild(second), XML_E_HIERARCHY);
  EXPECT_FALSE(lastError().reason.empty());
  ASSERT_EQ(doc.createTextNode(u"x", &text), S_OK);
  EXPECT_EQ(doc.appendChild(text), XML_E_HIERARCHY);
  ASSERT_EQ(doc.createComment(u"note", &comment), S_OK);
  EXPECT_EQ(doc.node().insertBefore(comment, root), S_OK);
  // Swapping the document element is allowed.
  EXPECT_EQ(doc.node().replaceChild(second, root), S_OK);
  // Each top-level node is followed by a line break in the document's output.
  EXPECT_EQ(doc.xml(), u"<!--note-->\r\n<Other/>\r\n");
  // Parsed documents already have their element.
  Document parsed = parse(u"<Settings/>");
  Node extra;
  ASSERT_EQ(parsed.createElement(u"Extra", &extra), S_OK);
  EXPECT_TRUE(FAILED(parsed.appendChild(extra)));
}

TEST(TreeEditing, InsertRemoveReplaceAndMoveKeepHandlesValid) {
  Document doc = parse(u"<a><b/><c/></a>");
  const Node a = doc.documentElement();
  const Node b = select(doc, u"/a/b");
  const Node c = select(doc, u"/a/c");
  Node d;
  ASSERT_EQ(doc.createElement(u"d", &d), S_OK);

  ASSERT_EQ(a.insertBefore(d, c), S_OK);
  EXPECT_EQ(a.xml(), u"<a><b/><d/><c/></a>");
  ASSERT_EQ(a.removeChild(b), S_OK);
  EXPECT_EQ(a.xml(), u"<a><d/><c/></a>");
  ASSERT_EQ(c.appendChild(b), S_OK);  // a removed node can be inserted again
  EXPECT_EQ(a.xml(), u"<a><d/><c><b/></c></a>");
  // Within one document appendChild moves the node: d leaves its place before c and becomes the
  // last child.
  ASSERT_EQ(a.appendChild(d), S_OK);  // moving a node that has a parent
  EXPECT_EQ(a.xml(), u"<a><c><b/></c><d/></a>");
  Node replaced;
  // Here b is a child of c, the node it replaces. It is taken out of c first, so c comes back
  // empty, as the check on its markup shows.
  ASSERT_EQ(a.replaceChild(b, c, &replaced), S_OK);
  EXPECT_EQ(replaced, c);
  EXPECT_EQ(a.xml(), u"<a><b/><d/></a>");
  EXPECT_EQ(c.xml(), u"<c/>");

  // Wrong requests fail with a code and change nothing.
  EXPECT_EQ(b.appendChild(a), XML_E_HIERARCHY);  // a node under its own child
  EXPECT_EQ(a.appendChild(a), XML_E_HIERARCHY);
  EXPECT_EQ(a.removeChild(c), E_INVALIDARG);                              // not a child
  // The element b is empty, so the reference node is null. The call succeeds and puts c at the
  // end, which is why c is in the final markup.
  EXPECT_EQ(a.insertBefore(c, select(doc, u"/a/b").firstChild()), S_OK);  // null reference appends
  // A null node gives E_POINTER, whereas a real node that is not a child gave E_INVALIDARG above.
  EXPECT_EQ(a.replaceChild(d, c.firstChild()), E_POINTER);
  Node attr = a.getAttributeNode(u"none");
  EXPECT_EQ(a.appendChild(attr), E_POINTER);
  Node text;
  ASSERT_EQ(doc.createTextNode(u"t", &text), S_OK);
  EXPECT_EQ(text.appendChild(d), XML_E_HIERARCHY);
  EXPECT_EQ(a.xml(), u"<a><b/><d/><c/></a>");
}

TEST(Lifetime, NodesKeepTheirTreeAliveAfterTheDocumentGoesOrReloads) {
  // Declared outside the block so that both handles outlive the document. One node stays attached
  // to the old tree and the other is removed from it before the reload.
  Node orphan, element;
  {
    Document doc = parse(u"<a><b>x</b><c>y</c></a>");
    element = select(doc, u"/a/b");
    orphan = select(doc, u"/a/c");
    ASSERT_EQ(doc.documentElement().removeChild(orphan), S_OK);
    ASSERT_EQ(doc.loadXML(u"<new/>"), S_OK);
    EXPECT_EQ(doc.documentElement().nodeName(), u"new");
    // The reload gave the document a new tree, while this handle still sees the old one with its
    // parent.
    EXPECT_EQ(element.parentNode().nodeName(), u"a");
  }
  EXPECT_EQ(element.text(), u"x");
  EXPECT_EQ(orphan.xml(), u"<c>y</c>");
  Node found;
  // Selecting the parent shows that the whole tree is still there, and that selection works from a
  // node whose document handle is gone.
  EXPECT_EQ(element.selectSingleNode(u"..", &found), S_OK);
  EXPECT_EQ(found.nodeName(), u"a");
}

}  // namespace
}  // namespace plat::xml
