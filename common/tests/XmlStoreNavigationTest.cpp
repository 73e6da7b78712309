// Moving the XML store's cursor: the root, XPath contexts and their selections,
// children and siblings, saved positions, and node copies between stores.
#include <string>
#include <vector>

#include <memory>

#include <gtest/gtest.h>

#include "XmlStoreCorpus.h"
#include "platform/os/msxml/Node.h"

namespace xmlstoretest {
namespace {

// Runs the same tests against each store type in StoreTypes, with two helpers that walk the cursor
// to the end of a run of siblings or of a selection and collect what they pass. A store keeps two
// things between calls: a cursor on one node, and the selection made by the last path. Most tests
// load a document, place the cursor with SetContext or SeekRootNode, move it, and then read the
// name, text or an attribute where it stopped. Much of what is checked is how a failing call
// behaves, since the cursor has to stay where it was. The later tests copy nodes between two
// stores, each with its own cursor and document.
template <class Store>
class XmlStoreNavigation : public StoreTest<Store> {
 protected:
  // Names of the current node and its following siblings.
  std::vector<std::string> siblingNames() {
    // Reads the name before the first move, so the result has at least one entry even for an only
    // child. The cursor ends on the last sibling, because a failing GoToNextSibling does not move
    // it. The base class depends on Store, so its members are found only through this->.
    std::vector<std::string> names{this->nodeName()};
    while (this->store.GoToNextSibling()) names.push_back(this->nodeName());
    return names;
  }
  // ID attributes of the current node and the rest of the selection.
  std::vector<std::string> selectedIds() {
    // Walks the store's own cursor and uses the selection up: called again without a new
    // SetContext, it would return just the ID of the last node.
    std::vector<std::string> ids{this->attribute(u"ID")};
    while (this->store.GoToNextSelected()) ids.push_back(this->attribute(u"ID"));
    return ids;
  }
};
TYPED_TEST_SUITE(XmlStoreNavigation, StoreTypes);

TYPED_TEST(XmlStoreNavigation, SeekRootNodeLandsOnTheFirstChildOfTheDocument) {
  struct Case {
    const char* file;
    const char* name;
  };
  // The first child of a document need not be an element, so one file opens with its element, one
  // with a declaration and one with a comment.
  for (const Case& c : {Case{"device-description.xml", "Scanner"}, Case{"declaration-first.xml", "xml"},
                        Case{"comment-first.xml", "#comment"}}) {
    SCOPED_TRACE(c.file);
    this->parseCorpus(c.file);
    ASSERT_TRUE(this->store.SeekRootNode());
    EXPECT_EQ(this->nodeName(), c.name);
    // The length leaves out any terminator: 7 for "Scanner", 3 for "xml", 8 for "#comment".
    EXPECT_EQ(this->store.GetNodeNameLength(), std::string(c.name).size());
    // Absolute paths still resolve from the root.
    EXPECT_TRUE(this->store.SetContext(u"/*"));
  }
}

TYPED_TEST(XmlStoreNavigation, TheDeclarationNodeOffersItsPseudoAttributes) {
  this->parseCorpus("declaration-first.xml");
  ASSERT_TRUE(this->store.SeekRootNode());
  EXPECT_EQ(this->attribute(u"version"), "1.0");
  EXPECT_EQ(this->attribute(u"encoding"), "UTF-16");
  // Getting the default 9 back shows that standalone is absent; an attribute that is present but
  // not numeric would read as 0.
  EXPECT_EQ(this->store.GetAttributeInt(u"standalone", 9), 9);
  // It is no element: attributes cannot be set on it.
  EXPECT_FALSE(this->store.SetAttribute(u"version", u"2.0"));
  EXPECT_FALSE(this->store.RemoveAttribute(u"version"));
}

TYPED_TEST(XmlStoreNavigation, NameQueriesWithoutACursorSeekTheRootFirst) {
  this->parseCorpus("device-description.xml");
  // No SeekRootNode comes first: the name query has to place the cursor itself.
  EXPECT_EQ(this->nodeName(), "Scanner");
  this->parseCorpus("comment-first.xml");
  EXPECT_EQ(this->store.GetNodeNameLength(), 8u);  // "#comment"
  // Parsing drops the cursor that the previous query had set, so GoToFirstChild starts without one
  // again.
  this->parseCorpus("device-description.xml");
  ASSERT_TRUE(this->store.GoToFirstChild());  // the root first, then its first child
  EXPECT_EQ(this->nodeName(), "#comment");
}

TYPED_TEST(XmlStoreNavigation, SetContextAbsoluteRelativeAndUpward) {
  auto& s = this->store;
  this->parseCorpus("device-description.xml");
  // Relative without a cursor: from the document element.
  ASSERT_TRUE(s.SetContext(u"HardwareSettings/SleepTimeout"));
  EXPECT_EQ(this->nodeName(), "SleepTimeout");
  // Relative with a cursor: from the current node.
  ASSERT_TRUE(s.SetContext(u"Range/Value"));
  EXPECT_EQ(s.GetNodeInt(-1), 15);
  EXPECT_FALSE(s.SetContext(u"HardwareSettings"));
  EXPECT_EQ(this->nodeName(), "Value");  // a path that matches nothing leaves the cursor
  // Absolute with a cursor: from the root.
  ASSERT_TRUE(s.SetContext(u"/Scanner/PLXScanner/PadScanCount"));
  EXPECT_EQ(s.GetNodeInt(-1), 1234);
  // A leading // also starts at the document in XPath, so the search does not depend on the
  // cursor, which stands on PadScanCount.
  ASSERT_TRUE(s.SetContext(u"//./HardwareSettings/OffTimeout/Range/Value"));
  EXPECT_EQ(this->nodeText(), "0");
  // ".." climbs to the document node and no further.
  ASSERT_TRUE(s.SetContext(u"/Scanner"));
  ASSERT_TRUE(s.SetContext(u".."));
  EXPECT_EQ(this->nodeName(), "#document");
  EXPECT_FALSE(s.SetContext(u".."));
  // SeekParent has the same limit as the ".." path, and both leave the cursor on the document node
  // when they fail.
  EXPECT_FALSE(s.SeekParent());
  EXPECT_EQ(this->nodeName(), "#document");
  // "/" alone selects the document node.
  ASSERT_TRUE(s.SetContext(u"/Scanner/Buttons"));
  ASSERT_TRUE(s.SetContext(u"/"));
  EXPECT_EQ(this->nodeName(), "#document");
}

TYPED_TEST(XmlStoreNavigation, SetContextRejectsBadPathsWithoutMovingTheCursor) {
  auto& s = this->store;
  this->parseCorpus("device-description.xml");
  ASSERT_TRUE(s.SetContext(u"/Scanner/PLXScanner"));
  // The paths fail for different reasons: null, empty, broken syntax, an expression that yields a
  // number instead of nodes, and a variable that nobody has bound.
  for (const char16_t* path : {static_cast<const char16_t*>(nullptr), u"", u"///", u"Item[", u"count(//Item)",
                               u"/Scanner/@Name/..[", u"$undefined"}) {
    SCOPED_TRACE(path ? u8(path) : "null");
    EXPECT_FALSE(s.SetContext(path));
    EXPECT_EQ(this->nodeName(), "PLXScanner");
    // False shows that a rejected path leaves no nodes behind to iterate.
    EXPECT_FALSE(s.GoToNextSelected());
  }
}

TYPED_TEST(XmlStoreNavigation, SelectionsIterateInDocumentOrder) {
  auto& s = this->store;
  this->parseCorpus("device-description.xml");
  ASSERT_TRUE(s.SetContext(u"//Item[@Name='Button']"));
  // SetContext has already put the cursor on Button1, so the helper makes two successful moves, to
  // Button2 and Button3, and a third that fails.
  EXPECT_EQ(this->selectedIds(), (std::vector<std::string>{"Button1", "Button2", "Button3"}));
  EXPECT_EQ(this->attribute(u"ID"), "Button3");  // the end of the list keeps the last node
  EXPECT_FALSE(s.GoToNextSelected());

  // An empty selection is left behind by a path that matches nothing.
  ASSERT_TRUE(s.SetContext(u"//Item[@Name='Control']"));
  EXPECT_FALSE(s.SetContext(u"//Item[@Name='Sensor']"));
  // The cursor is still on the first Control, yet the other Controls can no longer be reached by
  // stepping; that takes a new SetContext.
  EXPECT_FALSE(s.GoToNextSelected());
  // ".." keeps the selection.
  ASSERT_TRUE(s.SetContext(u"//Item[@Name='Control']"));
  // This path moves the cursor to the parent without touching the selection, so the next step goes
  // from there to the second Control, whose Type is Odd.
  ASSERT_TRUE(s.SetContext(u".."));
  ASSERT_TRUE(s.GoToNextSelected());
  EXPECT_EQ(this->attribute(u"Type"), "Odd");
}

TYPED_TEST(XmlStoreNavigation, ItemPathsWithIdPredicates) {
  auto& s = this->store;
  this->parseCorpus("device-description.xml");
  // The value readers need a cursor even for an absolute path; without one GetValueInt returns its
  // default.
  ASSERT_TRUE(s.SeekRootNode());
  EXPECT_EQ(s.GetValueInt(u"/Scanner/Controls/List/Item[@ID='Lamp1']/Value", -1), 1);
  EXPECT_EQ(this->value(u"//Item[@ID='Button2']/Event"), "Hold");
  // An ID holding both quote characters is reached through a quoted literal.
  const std::u16string path = u"//Item[@ID=" + plat::xml::xpathLiteral(u"it's \"quoted\"") + u"]/Value";
  EXPECT_EQ(s.GetValueInt(path.c_str(), -1), 2);
  // A literal keeps a hostile ID from widening the selection.
  const std::u16string hostile = u"//Item[@ID=" + plat::xml::xpathLiteral(u"x' or '1'='1") + u"]";
  EXPECT_FALSE(s.SetContext(hostile.c_str()));
}

TYPED_TEST(XmlStoreNavigation, ChildrenAndSiblings) {
  auto& s = this->store;
  this->parseCorpus("device-description.xml");
  ASSERT_TRUE(s.SetContext(u"/Scanner/PLXScanner"));
  ASSERT_TRUE(s.GoToFirstChild());
  // The helper leaves the cursor on FirmwareVersion, and the steps below start from there.
  EXPECT_EQ(this->siblingNames(),
            (std::vector<std::string>{"ProductName", "SerialNumber", "PadScanCount", "FirmwareVersion"}));
  EXPECT_EQ(this->nodeName(), "FirmwareVersion");  // the last sibling keeps the cursor
  EXPECT_EQ(this->nodeText(), "1.07");
  ASSERT_TRUE(s.GoToFirstChild());  // the CDATA section
  EXPECT_EQ(this->nodeName(), "#cdata-section");
  EXPECT_FALSE(s.GoToFirstChild());
  EXPECT_EQ(this->nodeName(), "#cdata-section");
  // Two climbs are needed, from the CDATA section to FirmwareVersion and from there to PLXScanner.
  ASSERT_TRUE(s.SeekParent());
  ASSERT_TRUE(s.SeekParent());
  EXPECT_EQ(this->nodeName(), "PLXScanner");
  ASSERT_TRUE(s.SetContext(u"/Scanner/Buttons/List/Item[@ID='Button3']"));
  EXPECT_FALSE(s.GoToFirstChild());  // an empty element
}

TYPED_TEST(XmlStoreNavigation, SavedPositionsRestoreCursorAndSelection) {
  auto& s = this->store;
  this->parseCorpus("device-description.xml");
  ASSERT_TRUE(s.SetContext(u"//Item"));
  // The caller holds the position until it passes it to FreePosition. It records the cursor
  // together with the selection, so stepping can go on after a restore.
  XmlStorePosition* pos = s.SavePosition();
  ASSERT_NE(pos, nullptr);
  ASSERT_TRUE(s.SetContext(u"/Scanner/PLXScanner/PadScanCount"));
  s.RestorePosition(pos);
  EXPECT_EQ(this->attribute(u"ID"), "Button1");
  ASSERT_TRUE(s.GoToNextSelected());
  EXPECT_EQ(this->attribute(u"ID"), "Button2");
  s.RestorePosition(pos);  // the position stays valid after a restore
  s.FreePosition(pos);
  EXPECT_EQ(this->attribute(u"ID"), "Button1");  // freeing leaves the cursor
  // The second restore put the cursor back on Button1 but did not rewind the iterator, which had
  // already handed out Button2. The step therefore reaches Button3 and not Button2 again.
  ASSERT_TRUE(s.GoToNextSelected());
  EXPECT_EQ(this->attribute(u"ID"), "Button3");  // the selection's iterator is shared

  // Null is accepted by both calls and changes nothing, so the result of a failed SavePosition can
  // be passed on unchecked.
  s.RestorePosition(nullptr);
  s.FreePosition(nullptr);
  EXPECT_EQ(this->attribute(u"ID"), "Button3");
}

TYPED_TEST(XmlStoreNavigation, APositionKeptAcrossANewParseStaysUsable) {
  auto& s = this->store;
  this->parseCorpus("device-description.xml");
  ASSERT_TRUE(s.SetContext(u"/Scanner/PLXScanner"));
  XmlStorePosition* pos = s.SavePosition();
  ASSERT_NE(pos, nullptr);
  // The parse gives the store a new document while the position still refers to a node of the old
  // one, so the old tree has to outlive the parse.
  this->parseCorpus("comment-first.xml");
  s.RestorePosition(pos);
  s.FreePosition(pos);
  // The cursor stands on the old document's node.
  EXPECT_EQ(s.GetValueInt(u"PadScanCount", -1), 1234);
  TypeParam other;
  ASSERT_TRUE(other.ParseXML(u"<Extra/>"));
  ASSERT_TRUE(other.SeekRootNode());
  // Both stores have a cursor here, but this one's node belongs to the old tree and not to the
  // store's present document, and in that state copies are refused.
  EXPECT_FALSE(s.AppendNodeCopy(&other));
  EXPECT_FALSE(s.ReplaceNodeCopy(&other));
  // An absolute path resolves in the new document and so brings the cursor back into it.
  EXPECT_TRUE(s.SetContext(u"/Parameters/ReqSize"));
}

TYPED_TEST(XmlStoreNavigation, AppendNodeCopyTakesADeepCopyAndLeavesTheSourceAlone) {
  TypeParam operation, chunk;
  ASSERT_TRUE(operation.ParseXML(u"<Operation/>"));
  ASSERT_TRUE(operation.SeekRootNode());
  ASSERT_TRUE(chunk.ParseXML(u"<Chunk Index=\"1\"><Lines>100</Lines></Chunk>"));
  ASSERT_TRUE(chunk.SeekRootNode());
  // A successful append moves the cursor onto the new copy, which is why SetNodeInt below changes
  // the copy and not Operation.
  ASSERT_TRUE(operation.AppendNodeCopy(&chunk));
  ASSERT_TRUE(operation.SetNodeInt(0));  // changes the copy only
  // Back to Operation; without this the second Chunk would end up inside the first.
  ASSERT_TRUE(operation.SeekParent());
  // Changes the source after the first copy was taken. That copy keeps Index 1, and the next one
  // gets Index 2.
  ASSERT_TRUE(chunk.SetAttributeInt(u"Index", 2));
  ASSERT_TRUE(operation.AppendNodeCopy(&chunk));
  EXPECT_EQ(operation.GetAttributeInt(u"Index", -1), 2);

  typename TestFixture::Value v{};
  // std::addressof gives the real address of the value even if its type overloads the & operator.
  ASSERT_TRUE(chunk.GetXML(std::addressof(v)));
  EXPECT_EQ(u8(TestFixture::Traits::text(v)), "<Chunk Index=\"2\"><Lines>100</Lines></Chunk>");
  ASSERT_TRUE(operation.GetXML(std::addressof(v)));
  EXPECT_EQ(u8(TestFixture::Traits::text(v)),
            "<Operation><Chunk Index=\"1\">0</Chunk><Chunk Index=\"2\"><Lines>100</Lines></Chunk></Operation>");
}

TYPED_TEST(XmlStoreNavigation, AppendNodeCopyWithinOneStoreCopiesRatherThanMoves) {
  auto& s = this->store;
  ASSERT_TRUE(s.ParseXML(u"<a><b>1</b></a>"));
  ASSERT_TRUE(s.SetContext(u"/a/b"));
  // Source and target are the same node, so the copy has to be complete before it is attached. The
  // inner b therefore holds the text 1 and no further b.
  ASSERT_TRUE(s.AppendNodeCopy(&s));
  EXPECT_EQ(this->xml(), "<a><b>1<b>1</b></b></a>");
}

TYPED_TEST(XmlStoreNavigation, NodeCopiesFailWithoutBothCursors) {
  // The copy methods take an XmlStoreRoot pointer, so this type compiles as an argument. Its
  // navigation calls report success, so a refusal has to come from recognising that it is not a
  // matching store and not from a call that failed.
  struct NotAStore : XmlStoreRoot {
    bool Initialize() override { return true; }
    void Close() override {}
    void Destroy() override {}
    bool SeekRootNode() override { return true; }
    bool SeekParent() override { return true; }
    bool GoToFirstChild() override { return true; }
    bool GoToNextSibling() override { return true; }
    bool GoToNextSelected() override { return true; }
    unsigned GetNodeNameLength() override { return 1; }
    bool AppendNodeCopy(XmlStoreRoot*) override { return true; }
    bool ReplaceNodeCopy(XmlStoreRoot*) override { return true; }
    bool RemoveNode() override { return true; }
    XmlStorePosition* SavePosition() override { return nullptr; }
    void FreePosition(XmlStorePosition*) override {}
    void RestorePosition(XmlStorePosition*) override {}
    bool SetNodeInt(int) override { return true; }
    unsigned GetNodeTextLength() override { return 0; }
    int GetNodeInt(int d) override { return d; }
    void ShowContext() override {}
  } foreign;
  auto& s = this->store;
  TypeParam empty;  // no document, no cursor
  ASSERT_TRUE(s.ParseXML(u"<a><b/></a>"));
  ASSERT_TRUE(s.SetContext(u"/a/b"));
  EXPECT_FALSE(s.AppendNodeCopy(&empty));
  EXPECT_FALSE(s.ReplaceNodeCopy(&empty));
  EXPECT_FALSE(s.AppendNodeCopy(&foreign));
  EXPECT_FALSE(s.AppendNodeCopy(nullptr));
  EXPECT_FALSE(s.ReplaceNodeCopy(nullptr));
  // The reverse case: the source has a cursor, but the target has none.
  EXPECT_FALSE(empty.AppendNodeCopy(&s));
  EXPECT_EQ(this->nodeName(), "b");
  EXPECT_EQ(this->xml(), "<a><b/></a>");
}

TYPED_TEST(XmlStoreNavigation, ReplaceNodeCopyPutsTheCopyInPlace) {
  auto& s = this->store;
  TypeParam source;
  ASSERT_TRUE(source.ParseXML(u"<New Kind=\"x\"><Deep/></New>"));
  ASSERT_TRUE(source.SeekRootNode());
  ASSERT_TRUE(s.ParseXML(u"<a><first/><old>1</old><last/></a>"));
  ASSERT_TRUE(s.SetContext(u"/a/old"));
  // The cursor moves to the copy, and the step to "last" below shows that the copy took over the
  // old node's place among its siblings.
  ASSERT_TRUE(s.ReplaceNodeCopy(&source));
  EXPECT_EQ(this->nodeName(), "New");
  ASSERT_TRUE(s.GoToNextSibling());
  EXPECT_EQ(this->nodeName(), "last");
  EXPECT_EQ(this->xml(), "<a><first/><New Kind=\"x\"><Deep/></New><last/></a>");
  // The document element has the document node as its parent, so it can be replaced too.
  ASSERT_TRUE(s.SetContext(u"/a"));
  // The same source serves a second time, which works because the first replacement took a copy
  // and left the source's node in place.
  ASSERT_TRUE(s.ReplaceNodeCopy(&source));
  EXPECT_EQ(this->xml(), "<New Kind=\"x\"><Deep/></New>");
  // The document node has no parent.
  ASSERT_TRUE(s.SetContext(u"/"));
  EXPECT_FALSE(s.ReplaceNodeCopy(&source));
}

TYPED_TEST(XmlStoreNavigation, RemoveNodeClimbsToTheParent) {
  auto& s = this->store;
  this->parseCorpus("device-description.xml");
  ASSERT_TRUE(s.SetContext(u"//Item[@ID='Button2']"));
  ASSERT_TRUE(s.RemoveNode());
  EXPECT_EQ(this->nodeName(), "List");
  // Relative to List, where the cursor landed, the removed item no longer matches, and a missing
  // value has length 0.
  EXPECT_EQ(s.GetValueLength(u"Item[@ID='Button2']"), 0u);
  ASSERT_TRUE(s.SetContext(u"Item"));
  EXPECT_EQ(this->selectedIds(), (std::vector<std::string>{"Button1", "Button3"}));
  ASSERT_TRUE(s.SetContext(u"/"));
  EXPECT_FALSE(s.RemoveNode());
}

TYPED_TEST(XmlStoreNavigation, ShowContextWritesWithoutACursorToo) {
  this->store.ShowContext();
  this->parseCorpus("comment-first.xml");
  ASSERT_TRUE(this->store.SetContext(u"/Parameters"));
  // Capturing starts after the first ShowContext, so the text checked below comes from the call
  // that has a cursor. The captured text has to be fetched to end the redirection of stderr.
  testing::internal::CaptureStderr();
  this->store.ShowContext();
  const std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find("Document from Context"), std::string::npos);
  EXPECT_NE(shown.find("<MMFName>Meta</MMFName>"), std::string::npos);
}

}  // namespace
}  // namespace xmlstoretest
