// A node of an XML DOM document: a small handle that shares ownership of its document,
// with MSXML's navigation, text, attribute, tree-editing and XPath selection behaviour.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/msxml/XmlResult.h"

struct _xmlNode;

namespace plat::xml {

class Document;
struct DocumentState;
struct Tree;
class NodeList;

// DOM node types, numbered as the DOM numbers them.
enum class NodeType {
  Invalid = 0,
  Element = 1,
  Attribute = 2,
  Text = 3,
  CData = 4,
  EntityReference = 5,
  Entity = 6,
  ProcessingInstruction = 7,
  Comment = 8,
  Document = 9,
  DocumentType = 10,
  DocumentFragment = 11,
  Notation = 12,
};

// Values bound to XPath variables ($name) of one selection; client text goes here,
// never into the expression itself.
using XPathVariables = std::vector<std::pair<std::u16string, std::u16string>>;

class Node {
 public:
  Node() = default;

  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const Node& other) const { return node_ == other.node_; }

  NodeType nodeType() const;
  // "#text", "#cdata-section", "#comment", "#document", the qualified name otherwise;
  // the XML declaration is a processing instruction named "xml".
  std::u16string nodeName() const;
  std::u16string baseName() const;  // the local part of the name
  std::u16string prefix() const;
  std::u16string namespaceURI() const;
  // Content of text, CDATA, comment and processing-instruction nodes, an attribute's
  // value; empty for elements and documents.
  std::u16string nodeValue() const;

  // Concatenated text and CDATA content of the node and its descendants. Unless the
  // document preserves white space, leading and trailing white space is removed.
  std::u16string text() const;
  // Replaces the content of an element by one text node (none for empty text), or
  // sets the value of any other node that has one.
  HRESULT setText(std::u16string_view value) const;

  // The node as markup (MSXML's xml property); a document gives each of its
  // children followed by CR LF, and has no declaration unless it was given one.
  std::u16string xml() const;

  Node parentNode() const;
  Node firstChild() const;
  Node lastChild() const;
  Node nextSibling() const;
  Node previousSibling() const;
  bool hasChildNodes() const;
  std::vector<Node> childNodes() const;
  // Null for the document node itself, as in the DOM.
  Document ownerDocument() const;

  // Attributes through the attribute map, on any node that has one (elements, and the
  // XML declaration's pseudo-attributes). nullopt when absent.
  std::optional<std::u16string> getAttribute(std::u16string_view name) const;
  Node getAttributeNode(std::u16string_view name) const;
  std::vector<Node> attributes() const;
  // Elements only.
  HRESULT setAttribute(std::u16string_view name, std::u16string_view value) const;
  // Elements only; S_FALSE when there was no such attribute.
  HRESULT removeAttribute(std::u16string_view name) const;

  // Tree editing. A node of another document is deep-copied into this one first; the
  // node actually inserted is given in *inserted. A node that has a parent is moved.
  HRESULT appendChild(const Node& child, Node* inserted = nullptr) const;
  HRESULT insertBefore(const Node& child, const Node& reference, Node* inserted = nullptr) const;
  HRESULT removeChild(const Node& child, Node* removed = nullptr) const;
  HRESULT replaceChild(const Node& newChild, const Node& oldChild, Node* replaced = nullptr) const;
  // A copy owned by the same document, without a parent.
  HRESULT cloneNode(bool deep, Node* clone) const;

  // XPath 1.0 with this node as context, using the owner document's selection
  // namespaces. selectSingleNode answers S_FALSE and a null node when nothing matches.
  HRESULT selectNodes(std::u16string_view expression, NodeList* result) const;
  HRESULT selectNodes(std::u16string_view expression, const XPathVariables& variables, NodeList* result) const;
  HRESULT selectSingleNode(std::u16string_view expression, Node* result) const;
  HRESULT selectSingleNode(std::u16string_view expression, const XPathVariables& variables, Node* result) const;

  // For the stand-in's own implementation.
  Node(std::shared_ptr<DocumentState> owner, std::shared_ptr<Tree> tree, _xmlNode* node);
  _xmlNode* raw() const { return node_; }
  const std::shared_ptr<Tree>& tree() const { return tree_; }
  const std::shared_ptr<DocumentState>& owner() const { return owner_; }

 private:
  HRESULT insert(const Node& child, _xmlNode* before, Node* inserted, const _xmlNode* replacing = nullptr) const;
  // The first element on a path of plain element names below this node, as the XPath
  // expression selects it (null when none); nothing when the expression is not such a path.
  std::optional<_xmlNode*> firstOnChildPath(std::u16string_view expression) const;

  std::shared_ptr<DocumentState> owner_;
  std::shared_ptr<Tree> tree_;
  _xmlNode* node_ = nullptr;
};

// The result of a selection: a snapshot of nodes in document order with its own
// iterator. Copies share the list and its iterator, as references to one list do.
class NodeList {
 public:
  NodeList();
  explicit NodeList(std::vector<Node> nodes);

  long length() const;
  Node item(long index) const;  // null outside the list
  Node nextNode();              // null at the end
  void reset();
  const std::vector<Node>& nodes() const;

 private:
  struct State {
    std::vector<Node> nodes;
    std::size_t next = 0;
  };
  std::shared_ptr<State> state_;
};

// An XPath string literal that denotes exactly value: quoted with ' or ", or built
// with concat() when value holds both quote characters.
std::u16string xpathLiteral(std::u16string_view value);

}  // namespace plat::xml
