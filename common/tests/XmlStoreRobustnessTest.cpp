// Every store operation with the cursor on every kind of node and with hostile
// arguments: answers come back as results, never as crashes (run under the sanitizers).
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "XmlStoreCorpus.h"

namespace xmlstoretest {
namespace {

// Runs a long list of store operations on a pair of stores and ignores their results, so a test
// passes if the calls return without a crash or a sanitizer report. The calls come in a fixed
// order and repeat for each argument text, moving cursors and editing both documents, so later
// rounds work on trees that earlier rounds have changed. The tests choose the starting state: the
// kind of node under the cursor, no document at all, a closed store, or a very deep or wide tree.
template <class Store>
class XmlStoreRobustness : public StoreTest<Store> {
 protected:
  // Runs every operation once; the cursor moves as the operations move it.
  void exerciseAll(Store& s, Store& other) {
    using Value = typename StoreTraits<Store>::Value;
    Value v{};
    // One list serves as paths, names, values and schema texts, so most entries are wrong for some
    // of the calls. U+FFFF is not a character XML allows, "a b" is no valid name, and the last
    // entry holds markup characters and the end mark of a CDATA section.
    const char16_t* texts[] = {nullptr, u"", u"..", u"/", u"x\uFFFFy", u"a b", u"//@*", u"]]>&<"};
    for (const char16_t* t : texts) {
      s.GetCurrentNodeName(std::addressof(v));
      s.GetNodeNameLength();
      s.GetNodeTextLength();
      s.GetNodeInt(INT_MIN);
      s.GetNodeText(std::addressof(v));
      s.GetNodeXML(std::addressof(v));
      s.GetXML(std::addressof(v));
      s.GetValue(t, std::addressof(v));
      s.GetValueLength(t);
      s.GetValueInt(t, 1);
      s.GetAttribute(t, std::addressof(v));
      s.GetAttributeLength(t);
      s.GetAttributeInt(t, 1);
      s.SetAttribute(t, t);
      s.SetAttributeInt(t, INT_MIN);
      s.RemoveAttribute(t);
      // Saved before the edits on purpose: the replacements below can take this node out of the
      // document, and RestorePosition then has to cope with a cursor on a detached node.
      XmlStorePosition* pos = s.SavePosition();
      s.SetNodeText(t);
      s.SetNodeInt(-1);
      s.SetString(t, t);
      s.SetInt(t, 0);
      s.AddElementNS(t, t);
      s.AppendNodeCopy(&other);
      other.AppendNodeCopy(&s);
      s.ReplaceNodeCopy(&other);
      s.AppendNodeCopy(&s);
      s.ReplaceNodeCopy(&s);
      s.RestorePosition(pos);
      s.FreePosition(pos);
      s.GoToFirstChild();
      s.GoToNextSibling();
      s.GoToNextSelected();
      s.SetContext(t);
      s.RemoveNode();
      s.SeekParent();
      s.AddSchema(t, t);
      s.Validate();
    }
  }
};
TYPED_TEST_SUITE(XmlStoreRobustness, StoreTypes);

TYPED_TEST(XmlStoreRobustness, EveryOperationOnEveryKindOfCursor) {
  struct Placement {
    const char* file;
    const char16_t* path;  // null: SeekRootNode
  };
  const Placement placements[] = {
      {nullptr, nullptr},
      {"declaration-first.xml", nullptr},
      {"comment-first.xml", nullptr},
      {"device-description.xml", u"/"},
      {"device-description.xml", u"/Scanner"},
      {"device-description.xml", u"/Scanner/@Name"},
      {"device-description.xml", u"//Item/@ID"},
      {"device-description.xml", u"/Scanner/PLXScanner/SerialNumber/node()"},
      {"device-description.xml", u"//Event/text()"},
      {"device-description.xml", u"//comment()"},
      {"device-description.xml", u"//namespace::*"},
  };
  for (const Placement& p : placements) {
    SCOPED_TRACE(p.file ? p.file : "no document");
    SCOPED_TRACE(p.path ? u8(p.path) : "root");
    TypeParam s, other;
    if (p.file) {
      ASSERT_TRUE(s.ParseXML(corpusText(p.file).c_str()));
      ASSERT_TRUE(other.ParseXML(corpusText(p.file).c_str()));
      if (p.path) {
        // The result is not asserted, because the operations should also return properly when a
        // path was not accepted.
        s.SetContext(p.path);
        other.SetContext(p.path);
      } else {
        ASSERT_TRUE(s.SeekRootNode());
        ASSERT_TRUE(other.SeekRootNode());
      }
    }
    this->exerciseAll(s, other);
    this->exerciseAll(other, s);
    s.Close();
    // The closed store is now the target, while the other one still has its document.
    this->exerciseAll(s, other);
  }
}

TYPED_TEST(XmlStoreRobustness, LargeAndDeepTexts) {
  std::u16string deep;
  for (int i = 0; i < 2000; ++i) deep += u"<d>";
  for (int i = 0; i < 2000; ++i) deep += u"</d>";
  std::u16string wide = u"<w>";
  for (int i = 0; i < 5000; ++i) wide += u"<i n=\"" + plat::toUtf16(std::to_string(i)) + u"\"/>";
  wide += u"</w>";
  for (const std::u16string* text : {&deep, &wide}) {
    // The result is not asserted, so a parser may refuse 2000 nested levels; the operations then
    // run in whatever state that leaves.
    this->store.ParseXML(text->c_str());
    // The predicate applies per parent. In the deep text it matches the whole chain of d elements,
    // each being its parent's last element; in the wide text it matches w and the i with n=4999.
    this->store.SetContext(u"//*[last()]");
    // With one store in both roles, the copies between two stores become copies of a node into or
    // over itself.
    this->exerciseAll(this->store, this->store);
  }
  // Parsed afresh because the run above has edited the document. The numbering starts at 0, so
  // 4999 is the last of the 5000 elements.
  ASSERT_TRUE(this->store.ParseXML(wide.c_str()));
  ASSERT_TRUE(this->store.SetContext(u"/w/i[@n='4999']"));
  EXPECT_EQ(this->store.GetAttributeInt(u"n", -1), 4999);
}

}  // namespace
}  // namespace xmlstoretest
