// Node operations of the MSXML 6 stores.
#include "common/MSXML6StoreBase.h"

#include <cstdio>
#include <new>
#include <string>

#include "platform/os/base/Text.h"

using plat::xml::Document;
using plat::xml::Node;
using plat::xml::NodeList;
using plat::xml::NodeType;

// Implements the cursor-based part of a DOM store. Initialize creates the document, SelectContext
// or SeekRootNode places the cursor, and the moves, edits and text reads work from there. Current
// and context node move together, while the last selection is kept apart from them so that
// GoToNextSelected can resume it after other moves. Failure comes back as false, zero, null or the
// caller's default, never as an exception, and edits leave their HRESULT in m_hrLast.
MSXML6StoreBase::MSXML6StoreBase() { SetLogObject2(GetModuleLogHolder()); }

MSXML6StoreBase::~MSXML6StoreBase() { Close(); }

bool MSXML6StoreBase::Initialize() {
  return XmlStoreNoThrow(false, [&] {
    if (m_document) Close();
    m_currentNode = Node();
    m_contextNode = Node();
    m_document = Document::create();
    m_hrLast = m_document ? S_OK : E_OUTOFMEMORY;
    if (FAILED(m_hrLast)) {
      ErrorLine(u"MSXML6StoreBase::Initialize failed, hr=%x\n", m_hrLast);
      m_document = Document();
      m_schemaCache = plat::xml::SchemaCache();
      return false;
    }
    m_document.setProperty(u"SelectionLanguage", std::u16string_view(u"XPath"));
    return true;
  });
}

void MSXML6StoreBase::Close() { ReleaseState(); }

// The object must have been created with new, and the caller may not touch it afterwards.
void MSXML6StoreBase::Destroy() { delete this; }

bool MSXML6StoreBase::SelectContext(std::u16string_view xpath) {
  if (xpath == u"..") return SeekParent();
  // Dropped before the new query runs, so after a failed selection GoToNextSelected has no old
  // list to continue, although the cursor stays put. The ".." case returns earlier and keeps the
  // list.
  m_selection.reset();
  Node from = m_currentNode;
  if (!from || (!xpath.empty() && xpath.front() == u'/')) {
    from = m_document ? m_document.documentElement() : Node();
    if (!from) return false;
  }
  NodeList list;
  m_hrLast = from.selectNodes(xpath, &list);
  if (m_hrLast != S_OK) return false;
  m_selection = list;
  // This takes the first match out of the list, so GoToNextSelected goes on with the second: with
  // three matches it succeeds twice and then returns false.
  const Node first = m_selection->nextNode();
  if (!first) return false;
  SetCursor(first);
  return true;
}

// Ends on the document node's first child, whatever its type, or on the document node itself if
// that move fails. It also replaces the stored selection with the one for "/".
bool MSXML6StoreBase::SeekRootNode() {
  return XmlStoreNoThrow(false, [&] {
    if (!SelectContext(u"/")) return false;
    GoToFirstChild();
    return true;
  });
}

bool MSXML6StoreBase::SeekParent() {
  return XmlStoreNoThrow(false, [&] {
    const Node parent = m_currentNode.parentNode();
    if (!parent) return false;
    SetCursor(parent);
    return true;
  });
}

// The moves below keep the cursor where it was when there is nowhere to go, so a
// caller that walks siblings until false still stands on the last one.
bool MSXML6StoreBase::GoToFirstChild() {
  // Without a cursor the fallback already stands on the document's first child, so for <a><b/></a>
  // the first call lands on b, not a. SeekRootNode calls back into this method, but only once the
  // context node is set, so the recursion ends.
  return XmlStoreNoThrow(false, [&] {
    if (!m_contextNode && !SeekRootNode()) return false;
    const Node child = m_contextNode.firstChild();
    if (!child) return false;
    SetCursor(child);
    return true;
  });
}

bool MSXML6StoreBase::GoToNextSibling() {
  return XmlStoreNoThrow(false, [&] {
    if (!m_contextNode && !SeekRootNode()) return false;
    const Node next = m_contextNode.nextSibling();
    if (!next) return false;
    SetCursor(next);
    return true;
  });
}

bool MSXML6StoreBase::GoToNextSelected() {
  return XmlStoreNoThrow(false, [&] {
    if (!m_currentNode || !m_selection) return false;
    const Node next = m_selection->nextNode();
    if (!next) return false;
    SetCursor(next);
    return true;
  });
}

unsigned MSXML6StoreBase::GetNodeNameLength() {
  return XmlStoreNoThrow(0u, [&] {
    if (!m_contextNode && !SeekRootNode()) return 0u;
    return static_cast<unsigned>(m_contextNode.nodeName().size());
  });
}

bool MSXML6StoreBase::CopyForTarget(const Node& source, const Node& target, Node* copy) {
  if (source.tree() == target.tree()) {
    m_hrLast = source.cloneNode(true, copy);
  } else if (m_document && m_document.node().tree() == target.tree()) {
    m_hrLast = m_document.importNode(source, true, copy);
  } else {
    // The cursor stands in an earlier document of this store (a position restored
    // after a new parse): no copy can be made there.
    m_hrLast = E_FAIL;
  }
  return m_hrLast == S_OK && *copy;
}

// The cast goes to the untyped base, so a store with the other value type is accepted as source;
// its cursor does not move. This cursor ends on the copy, so a second call nests inside the first
// unless SeekParent comes between.
bool MSXML6StoreBase::AppendNodeCopy(XmlStoreRoot* other) {
  return XmlStoreNoThrow(false, [&] {
    auto* source = dynamic_cast<MSXML6StoreBase*>(other);
    if (source == nullptr || !source->m_currentNode || !m_currentNode) return false;
    Node clone;
    if (!CopyForTarget(source->m_currentNode, m_currentNode, &clone)) return false;
    Node appended;
    m_hrLast = m_currentNode.appendChild(clone, &appended);
    if (m_hrLast != S_OK || !appended) return false;
    SetCursor(appended);
    return true;
  });
}

bool MSXML6StoreBase::ReplaceNodeCopy(XmlStoreRoot* other) {
  return XmlStoreNoThrow(false, [&] {
    auto* source = dynamic_cast<MSXML6StoreBase*>(other);
    if (source == nullptr || !source->m_currentNode || !m_currentNode) return false;
    const Node parent = m_currentNode.parentNode();
    if (!parent) return false;
    Node clone;
    if (!CopyForTarget(source->m_currentNode, m_currentNode, &clone)) return false;
    m_hrLast = parent.replaceChild(clone, m_currentNode);
    if (m_hrLast != S_OK) return false;
    // The replaced node has left the tree; a cursor still on it would send later edits to a
    // detached node.
    SetCursor(clone);
    return true;
  });
}

bool MSXML6StoreBase::RemoveNode() {
  return XmlStoreNoThrow(false, [&] {
    // Fetched before the removal, because a detached node no longer has a parent to return to.
    const Node parent = m_currentNode.parentNode();
    if (!parent) return false;
    m_hrLast = parent.removeChild(m_currentNode);
    if (m_hrLast != S_OK) return false;
    SetCursor(parent);
    return true;
  });
}

// The caller owns the result and gives it to FreePosition; RestorePosition does not consume it, so
// one position can be restored repeatedly. Null means no cursor or no memory.
XmlStorePosition* MSXML6StoreBase::SavePosition() {
  return XmlStoreNoThrow<XmlStorePosition*>(nullptr, [&]() -> XmlStorePosition* {
    if (!m_currentNode) return nullptr;
    return new (std::nothrow) XmlStorePosition{m_currentNode, m_contextNode, m_selection};
  });
}

void MSXML6StoreBase::FreePosition(XmlStorePosition* pos) { delete pos; }

void MSXML6StoreBase::RestorePosition(XmlStorePosition* pos) {
  if (pos == nullptr) return;
  m_currentNode = pos->currentNode;
  m_contextNode = pos->contextNode;
  m_selection = pos->selection;
}

bool MSXML6StoreBase::SetNodeInt(int value) {
  return XmlStoreNoThrow(false, [&] {
    if (!m_currentNode) return false;
    char16_t buffer[32] = {};
    if (FormatBufferC(buffer, 32, u"%d", value) < 0) return false;
    m_hrLast = m_currentNode.setText(buffer);
    return m_hrLast == S_OK;
  });
}

unsigned MSXML6StoreBase::GetNodeTextLength() {
  return XmlStoreNoThrow(0u, [&] {
    if (!m_currentNode) return 0u;
    return static_cast<unsigned>(m_currentNode.text().size());
  });
}

// The default covers a missing cursor or an exception, not bad text: "abc" yields 0 and "42px"
// yields 42.
int MSXML6StoreBase::GetNodeInt(int defaultValue) {
  return XmlStoreNoThrow(defaultValue, [&] {
    if (!m_currentNode) return defaultValue;
    return ReadDecimal(m_currentNode.text());
  });
}

// The machine has no message boxes: the box's title and text go to the standard error.
void MSXML6StoreBase::ShowContext() {
  XmlStoreNoThrow(0, [&] {
    const std::u16string text = m_currentNode ? m_currentNode.xml() : std::u16string(u"Context is Null.");
    std::fprintf(stderr, "Document from Context\n%s\n", plat::toUtf8(text).c_str());
    return 0;
  });
}
