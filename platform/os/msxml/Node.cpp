// Node handles over the libxml2 tree: names, values, text, attributes, tree editing
// with MSXML's rules, and selection. Nodes leaving the tree are kept as orphans.
#include <libxml/tree.h>

#include "platform/os/msxml/Document.h"
#include "platform/os/msxml/DocumentState.h"

namespace plat::xml {

namespace {

// Gives "prefix:local" for an element or attribute with a prefixed namespace, and the plain name
// for the rest. The type is tested before ns because other libxml2 structs, such as the
// document's, hold different data at that place. An attribute may be cast to xmlNode here since
// both structs begin with the same fields up to ns.
std::string qnameOf(const xmlNode* n) {
  std::string s;
  if ((n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE) && n->ns != nullptr && n->ns->prefix != nullptr) {
    s = reinterpret_cast<const char*>(n->ns->prefix);
    s += ':';
  }
  if (n->name != nullptr) s += reinterpret_cast<const char*>(n->name);
  return s;
}

// Compares the name as written, prefix included, and not the namespace URI: "a:id" does not find
// "b:id" even when both prefixes stand for one URI. libxml2 keeps namespace declarations outside
// the properties list, so "xmlns" names are not found here.
xmlAttrPtr findAttribute(const xmlNode* element, const std::string& name) {
  for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next) {
    if (qnameOf(reinterpret_cast<const xmlNode*>(a)) == name) return a;
  }
  return nullptr;
}

// Appends to one shared buffer in document order, going down into elements. Comments, processing
// instructions and entity references add nothing: the content a<b>c</b><!--x-->d gives "acd".
void collectText(const xmlNode* n, std::u16string* out) {
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      *out += utf16(c->content);
    } else if (c->type == XML_ELEMENT_NODE) {
      collectText(c, out);
    }
  }
}

// The text goes to libxml2 as a C string, which ends at the first NUL, so the rest of such a value
// would be dropped without an error.
bool hasNul(std::u16string_view s) { return s.find(u'\0') != std::u16string_view::npos; }

// Guards the child walks as well as insertion. Attributes, entity references and document types
// also use the children field in libxml2, but for value text, the entity's declaration or DTD
// declarations, which must not appear as DOM children.
bool canHaveChildren(const xmlNode* n) {
  return n->type == XML_ELEMENT_NODE || n->type == XML_DOCUMENT_NODE || n->type == XML_DOCUMENT_FRAG_NODE;
}

// Whether child may stand under parent; replacing is the node child would replace.
HRESULT checkPlacement(const xmlNode* parent, const xmlNode* child, const xmlNode* replacing) {
  // Every check reads the tree without changing it, so a refused placement leaves both nodes where
  // they were.
  if (!canHaveChildren(parent)) {
    return fail(XML_E_HIERARCHY, u"this node type cannot have children");
  }
  switch (child->type) {
    case XML_ELEMENT_NODE:
    case XML_PI_NODE:
    case XML_COMMENT_NODE:
      break;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_ENTITY_REF_NODE:
      if (parent->type == XML_DOCUMENT_NODE) {
        return fail(XML_E_HIERARCHY, u"text cannot stand at the top level of a document");
      }
      break;
    // Attributes, document types, documents and fragments end here. An attribute is set through
    // setAttribute() instead.
    default:
      return fail(XML_E_HIERARCHY, u"this node type cannot be inserted here");
  }
  // The child itself is left out of the search so that the document element can be moved among its
  // sibling comments, and the replaced node so that replaceChild() can swap the element while the
  // old one is still linked.
  if (parent->type == XML_DOCUMENT_NODE && child->type == XML_ELEMENT_NODE) {
    for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
      if (c->type == XML_ELEMENT_NODE && c != child && c != replacing) {
        return fail(XML_E_HIERARCHY, u"only one top level element is allowed in an XML document");
      }
    }
  }
  // Starts at the parent itself, so appending a node to itself is refused as well as appending it
  // to a descendant. Either would make a cycle in the parent links.
  for (const xmlNode* a = parent; a != nullptr; a = a->parent) {
    if (a == child) return fail(XML_E_HIERARCHY, u"a node cannot be inserted under itself");
  }
  return S_OK;
}

// The child must already be unlinked, and before must be a child of parent, or null to append. The
// links are set by hand because libxml2's xmlAddChild can merge a text node into its neighbour and
// free it, which would leave handles to that node dangling.
void linkBefore(xmlNodePtr parent, xmlNodePtr child, xmlNodePtr before) {
  child->parent = parent;
  if (before == nullptr) {
    child->prev = parent->last;
    child->next = nullptr;
    if (parent->last != nullptr) parent->last->next = child;
    parent->last = child;
    if (parent->children == nullptr) parent->children = child;
  } else {
    // The child goes in front of an existing node, so parent->last stays right; parent->children
    // changes when before was the first child.
    child->next = before;
    child->prev = before->prev;
    if (before->prev != nullptr) before->prev->next = child;
    before->prev = child;
    if (parent->children == before) parent->children = child;
  }
}

}  // namespace

// A handle shares both the document state and the tree. The state supplies properties such as
// preserveWhiteSpace, while the tree keeps the node's memory alive even after a later load has
// given the state a new tree.
Node::Node(std::shared_ptr<DocumentState> owner, std::shared_ptr<Tree> tree, _xmlNode* node)
    : owner_(std::move(owner)), tree_(std::move(tree)), node_(node) {}

NodeType Node::nodeType() const { return domType(node_); }

std::u16string Node::nodeName() const {
  if (node_ == nullptr) return {};
  switch (node_->type) {
    case XML_TEXT_NODE:
      return u"#text";
    case XML_CDATA_SECTION_NODE:
      return u"#cdata-section";
    case XML_COMMENT_NODE:
      return u"#comment";
    case XML_DOCUMENT_NODE:
      return u"#document";
    case XML_DOCUMENT_FRAG_NODE:
      return u"#document-fragment";
    // Elements and attributes come out with their prefix; processing instructions and document
    // types have just a name.
    default:
      return utf16(BAD_CAST qnameOf(node_).c_str());
  }
}

// The name without its prefix. The types are listed because libxml2 also gives text and comment
// nodes internal names, which must not be reported as base names.
std::u16string Node::baseName() const {
  if (node_ == nullptr) return {};
  switch (node_->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
    case XML_PI_NODE:
    case XML_ENTITY_REF_NODE:
    case XML_DTD_NODE:
      return utf16(node_->name);
    default:
      return {};
  }
}

std::u16string Node::prefix() const {
  if (node_ == nullptr || (node_->type != XML_ELEMENT_NODE && node_->type != XML_ATTRIBUTE_NODE) ||
      node_->ns == nullptr) {
    return {};
  }
  return utf16(node_->ns->prefix);
}

std::u16string Node::namespaceURI() const {
  if (node_ == nullptr || (node_->type != XML_ELEMENT_NODE && node_->type != XML_ATTRIBUTE_NODE) ||
      node_->ns == nullptr) {
    return {};
  }
  return utf16(node_->ns->href);
}

std::u16string Node::nodeValue() const {
  if (node_ == nullptr) return {};
  switch (node_->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      return utf16(node_->content);
    // An attribute has no content field of its own in libxml2; its value is held in child text
    // nodes, which contentOf() gathers.
    case XML_ATTRIBUTE_NODE:
      return contentOf(node_);
    default:
      return {};
  }
}

std::u16string Node::text() const {
  if (node_ == nullptr) return {};
  switch (node_->type) {
    case XML_ELEMENT_NODE:
    case XML_DOCUMENT_NODE:
    case XML_DOCUMENT_FRAG_NODE: {
      std::u16string s;
      collectText(node_, &s);
      // Trimming touches the two ends of the gathered text and leaves inner white space alone: "
      // a <b>b</b> " gives "a b". Text, comment and attribute values take the default branch and
      // are not trimmed.
      if (owner_ && owner_->preserveWhiteSpace) return s;
      return std::u16string(trimSpace(s));
    }
    default:
      return nodeValue();
  }
}

// Changes the value according to the node type, taking the string as literal text and not as
// markup. Nodes pushed out of an element become orphans, so handles to them stay valid.
HRESULT Node::setText(std::u16string_view value) const {
  if (node_ == nullptr) return fail(E_POINTER, u"null node");
  if (hasNul(value)) return fail(E_INVALIDARG, u"the text holds a NUL character");
  const std::string v = utf8(value);
  switch (node_->type) {
    case XML_ELEMENT_NODE: {
      // The common case keeps the one text node; otherwise the children leave the tree.
      xmlNodePtr only = node_->children;
      // Handles to the single text node see the new text. An empty value does not take this way:
      // it removes the text node, so that the element ends with no children.
      if (only != nullptr && only->next == nullptr && only->type == XML_TEXT_NODE && !v.empty()) {
        xmlNodeSetContent(only, xc(v));
        break;
      }
      // Each pass takes the current first child, since detach() moves the head of the list on.
      // Adopting the child hands it to the orphans, which are freed with the tree.
      while (node_->children != nullptr) {
        xmlNodePtr c = node_->children;
        detach(c);
        tree_->adopt(c);
      }
      if (!v.empty()) {
        // xmlNewDocText takes the characters as they are, so "a&b" stays those three characters.
        // xmlNodeSetContent on an element would read the ampersand as the start of an entity
        // reference.
        xmlNodePtr t = xmlNewDocText(tree_->doc, xc(v));
        if (t == nullptr) return fail(E_OUTOFMEMORY, u"out of memory");
        linkBefore(node_, t, nullptr);
      }
      break;
    }
    case XML_ATTRIBUTE_NODE: {
      // The new text node is made before the old value is freed, so running out of memory leaves
      // the attribute unchanged. An empty value still gets a text node.
      xmlNodePtr t = xmlNewDocText(tree_->doc, xc(v));
      if (t == nullptr) return fail(E_OUTOFMEMORY, u"out of memory");
      // The old text is freed at once instead of being adopted, because firstChild() and
      // lastChild() hand out no handles below an attribute.
      xmlFreeNodeList(node_->children);
      node_->children = node_->last = t;
      t->parent = node_;
      break;
    }
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      xmlNodeSetContent(node_, xc(v));
      break;
    default:
      return fail(XML_E_HIERARCHY, u"this node type has no text of its own");
  }
  succeed();
  return S_OK;
}

std::u16string Node::xml() const { return serialize(node_); }

// libxml2 links an attribute to its element through parent, but in the DOM an attribute has no
// parent, so the link is hidden. A top-level node gives the document node.
Node Node::parentNode() const {
  if (node_ == nullptr || node_->type == XML_ATTRIBUTE_NODE || node_->parent == nullptr) return {};
  return Node(owner_, tree_, node_->parent);
}

Node Node::firstChild() const {
  if (node_ == nullptr || !canHaveChildren(node_) || node_->children == nullptr) return {};
  return Node(owner_, tree_, node_->children);
}

Node Node::lastChild() const {
  if (node_ == nullptr || !canHaveChildren(node_) || node_->last == nullptr) return {};
  return Node(owner_, tree_, node_->last);
}

// For an attribute, next leads to the element's next attribute, which the DOM does not count as a
// sibling.
Node Node::nextSibling() const {
  if (node_ == nullptr || node_->type == XML_ATTRIBUTE_NODE || node_->next == nullptr) return {};
  return Node(owner_, tree_, node_->next);
}

Node Node::previousSibling() const {
  if (node_ == nullptr || node_->type == XML_ATTRIBUTE_NODE || node_->prev == nullptr) return {};
  return Node(owner_, tree_, node_->prev);
}

bool Node::hasChildNodes() const { return static_cast<bool>(firstChild()); }

// The vector is a snapshot: later insertions and removals do not change it, so a caller may edit
// the children while going through it.
std::vector<Node> Node::childNodes() const {
  std::vector<Node> out;
  for (Node c = firstChild(); c; c = c.nextSibling()) out.push_back(c);
  return out;
}

// A document node has no owner in the DOM and gives a null handle.
Document Node::ownerDocument() const {
  if (node_ == nullptr || node_->type == XML_DOCUMENT_NODE) return Document();
  return Document(owner_);
}

// A missing attribute gives nullopt and an empty one an empty string, so callers can tell them
// apart.
std::optional<std::u16string> Node::getAttribute(std::u16string_view name) const {
  if (node_ == nullptr) return std::nullopt;
  // The XML declaration is kept as a processing instruction, so its version, encoding and
  // standalone values are parsed out of the content at each call. They have no attribute nodes,
  // which is why getAttributeNode() and attributes() give nothing for it.
  if (isDeclaration(node_)) {
    for (auto& [n, v] : declarationAttributes(utf16(node_->content))) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
  if (node_->type != XML_ELEMENT_NODE) return std::nullopt;
  xmlAttrPtr a = findAttribute(node_, utf8(name));
  if (a == nullptr) return std::nullopt;
  return contentOf(reinterpret_cast<xmlNodePtr>(a));
}

Node Node::getAttributeNode(std::u16string_view name) const {
  if (node_ == nullptr || node_->type != XML_ELEMENT_NODE) return {};
  xmlAttrPtr a = findAttribute(node_, utf8(name));
  if (a == nullptr) return {};
  return Node(owner_, tree_, reinterpret_cast<xmlNodePtr>(a));
}

std::vector<Node> Node::attributes() const {
  std::vector<Node> out;
  if (node_ == nullptr || node_->type != XML_ELEMENT_NODE) return out;
  for (xmlAttrPtr a = node_->properties; a != nullptr; a = a->next) {
    out.emplace_back(owner_, tree_, reinterpret_cast<xmlNodePtr>(a));
  }
  return out;
}

HRESULT Node::setAttribute(std::u16string_view name, std::u16string_view value) const {
  if (node_ == nullptr) return fail(E_POINTER, u"null node");
  if (node_->type != XML_ELEMENT_NODE) return fail(E_FAIL, u"only elements have settable attributes");
  if (hasNul(value)) return fail(E_INVALIDARG, u"the value holds a NUL character");
  const std::string n = utf8(name);
  // xmlValidateQName returns 0 for a valid name. Namespace declarations are refused because
  // libxml2 stores them apart from attributes: one added as a property would not declare anything
  // to xmlSearchNs.
  if (n.empty() || xmlValidateQName(xc(n), 0) != 0 || n == "xmlns" || n.rfind("xmlns:", 0) == 0) {
    return fail(E_INVALIDARG, u"'" + std::u16string(name) + u"' is not a valid attribute name");
  }
  const std::string v = utf8(value);
  // Reusing the attribute keeps its node, so handles from getAttributeNode() see the new value.
  if (xmlAttrPtr existing = findAttribute(node_, n)) {
    Node(owner_, tree_, reinterpret_cast<xmlNodePtr>(existing)).setText(value);
    succeed();
    return S_OK;
  }
  xmlNsPtr ns = nullptr;
  std::string local = n;
  if (const auto colon = n.find(':'); colon != std::string::npos) {
    const std::string prefix = n.substr(0, colon);
    // The search goes from the element up through its ancestors, so for "a:id" the prefix may be
    // declared on an outer element. The attribute is then stored as local name "id" with that
    // namespace.
    ns = xmlSearchNs(tree_->doc, node_, xc(prefix));
    if (ns == nullptr) {
      return fail(E_INVALIDARG, u"the prefix of '" + std::u16string(name) + u"' is not declared");
    }
    local = n.substr(colon + 1);
  }
  if (xmlNewNsProp(node_, ns, xc(local), xc(v)) == nullptr) return fail(E_OUTOFMEMORY, u"out of memory");
  succeed();
  return S_OK;
}

HRESULT Node::removeAttribute(std::u16string_view name) const {
  if (node_ == nullptr) return fail(E_POINTER, u"null node");
  if (node_->type != XML_ELEMENT_NODE) return fail(E_FAIL, u"only elements have removable attributes");
  xmlAttrPtr a = findAttribute(node_, utf8(name));
  // A missing attribute is not an error: the error info is cleared and S_FALSE returned, which
  // still passes SUCCEEDED().
  succeed();
  if (a == nullptr) return S_FALSE;
  detach(reinterpret_cast<xmlNodePtr>(a));
  tree_->adopt(reinterpret_cast<xmlNodePtr>(a));
  return S_OK;
}

// The common path of appendChild(), insertBefore() and replaceChild(). A null before appends. A
// child of this tree is moved, while one from another tree is deep-copied and the original stays
// put, so callers need *inserted to reach the node that was linked.
HRESULT Node::insert(const Node& child, _xmlNode* before, Node* inserted, const _xmlNode* replacing) const {
  if (node_ == nullptr || child.node_ == nullptr) return fail(E_POINTER, u"null node");
  xmlNodePtr c = child.node_;
  const bool foreign = child.tree_ != tree_;
  if (foreign) {
    // Checked before copying too, so a refused insertion leaves no unused copy among the orphans.
    if (HRESULT hr = checkPlacement(node_, c, replacing); FAILED(hr)) return hr;
    c = xmlDocCopyNode(child.node_, tree_->doc, 1);
    if (c == nullptr) return fail(E_OUTOFMEMORY, u"the node could not be copied");
    // The copy is an orphan until it is linked, so an early return still leaves it with an owner,
    // and it then follows the same path as a created node.
    tree_->adopt(c);
  }
  if (HRESULT hr = checkPlacement(node_, c, replacing); FAILED(hr)) return hr;
  // Inserting a node before itself must leave it in place. With children a, b, c and b before b,
  // the target becomes c. The link has to be read before b is detached.
  if (before == c) before = c->next;
  // A node with a parent is not in the orphan set, even when it sits inside an orphaned subtree.
  // One without a parent is, and must be claimed, or it would be freed both as an orphan and as
  // part of the tree.
  if (c->parent != nullptr) {
    detach(c);
  } else {
    tree_->claim(c);
  }
  linkBefore(node_, c, before);
  if (inserted != nullptr) *inserted = Node(owner_, tree_, c);
  succeed();
  return S_OK;
}

HRESULT Node::appendChild(const Node& child, Node* inserted) const { return insert(child, nullptr, inserted); }

HRESULT Node::insertBefore(const Node& child, const Node& reference, Node* inserted) const {
  if (!reference) return insert(child, nullptr, inserted);
  // The type test is needed because an attribute's parent is the element too, though it is not in
  // the child list.
  if (reference.tree_ != tree_ || reference.node_->parent != node_ || reference.node_->type == XML_ATTRIBUTE_NODE) {
    return fail(E_INVALIDARG, u"the reference node is not a child of this node");
  }
  return insert(child, reference.node_, inserted);
}

HRESULT Node::removeChild(const Node& child, Node* removed) const {
  if (node_ == nullptr || child.node_ == nullptr) return fail(E_POINTER, u"null node");
  if (child.tree_ != tree_ || child.node_->parent != node_ || child.node_->type == XML_ATTRIBUTE_NODE) {
    return fail(E_INVALIDARG, u"the node is not a child of this node");
  }
  // The document type is also held by the document itself; it stays where it is.
  if (child.node_->type == XML_DTD_NODE) return fail(XML_E_HIERARCHY, u"the document type cannot be removed");
  detach(child.node_);
  tree_->adopt(child.node_);
  if (removed != nullptr) *removed = child;
  succeed();
  return S_OK;
}

HRESULT Node::replaceChild(const Node& newChild, const Node& oldChild, Node* replaced) const {
  if (node_ == nullptr || newChild.node_ == nullptr || oldChild.node_ == nullptr) {
    return fail(E_POINTER, u"null node");
  }
  if (oldChild.tree_ != tree_ || oldChild.node_->parent != node_ || oldChild.node_->type == XML_ATTRIBUTE_NODE) {
    return fail(E_INVALIDARG, u"the node to replace is not a child of this node");
  }
  if (oldChild.node_->type == XML_DTD_NODE) return fail(XML_E_HIERARCHY, u"the document type cannot be replaced");
  // Without this return, the node would be put back in its own place and then detached as the old
  // one, and so vanish from the tree.
  if (newChild == oldChild) {
    if (replaced != nullptr) *replaced = oldChild;
    succeed();
    return S_OK;
  }
  // The new node takes the old one's place, so a document may swap its element.
  xmlNodePtr old = oldChild.node_;
  // Inserting comes first, so a failure leaves the old node in place. The new node may come from
  // inside the old one, as insert() detaches it before linking.
  if (HRESULT hr = insert(newChild, old, nullptr, old); FAILED(hr)) return hr;
  detach(old);
  tree_->adopt(old);
  if (replaced != nullptr) *replaced = oldChild;
  succeed();
  return S_OK;
}

HRESULT Node::cloneNode(bool deep, Node* clone) const {
  if (clone == nullptr) return fail(E_POINTER, u"null result");
  *clone = Node();
  if (node_ == nullptr) return fail(E_POINTER, u"null node");
  // A document clone gets its own tree and state with the same properties, so edits to one do not
  // show in the other. Other nodes are copied within this tree and become orphans until inserted.
  if (node_->type == XML_DOCUMENT_NODE) {
    Document copy = Document::create();
    xmlDocPtr d = xmlCopyDoc(tree_->doc, deep ? 1 : 0);
    if (d == nullptr) return fail(E_OUTOFMEMORY, u"the document could not be copied");
    auto state = copy.state();
    if (owner_) {
      state->prohibitDtd = owner_->prohibitDtd;
      state->validateOnParse = owner_->validateOnParse;
      state->preserveWhiteSpace = owner_->preserveWhiteSpace;
      state->selectionNamespaces = owner_->selectionNamespaces;
      state->selectionNamespacesText = owner_->selectionNamespacesText;
      state->schemas = owner_->schemas;
    }
    state->tree = std::make_shared<Tree>(d);
    *clone = copy.node();
    succeed();
    return S_OK;
  }
  // In libxml2, 1 copies the whole subtree and 2 just the node with its attributes and namespaces.
  // A shallow clone uses 2 because 0 would lose the attributes.
  xmlNodePtr c = xmlDocCopyNode(node_, tree_->doc, deep ? 1 : 2);
  if (c == nullptr) return fail(E_FAIL, u"this node type cannot be copied");
  tree_->adopt(c);
  *clone = Node(owner_, tree_, c);
  succeed();
  return S_OK;
}

HRESULT Node::selectNodes(std::u16string_view expression, NodeList* result) const {
  if (result == nullptr) return fail(E_POINTER, u"null result");
  if (node_ == nullptr) return fail(E_POINTER, u"null node");
  std::vector<Node> nodes;
  // The result is replaced whatever hr says, so after a failure the caller's earlier list is gone.
  const HRESULT hr = selectRaw(owner_, tree_, node_, expression, nullptr, &nodes);
  *result = NodeList(std::move(nodes));
  return hr;
}

HRESULT Node::selectNodes(std::u16string_view expression, const XPathVariables& variables, NodeList* result) const {
  if (result == nullptr) return fail(E_POINTER, u"null result");
  if (node_ == nullptr) return fail(E_POINTER, u"null node");
  std::vector<Node> nodes;
  const HRESULT hr = selectRaw(owner_, tree_, node_, expression, &variables, &nodes);
  *result = NodeList(std::move(nodes));
  return hr;
}

namespace {

// The steps of a path of plain element names ("a/b/c", "/a/b"): ASCII names without a
// prefix; nothing for any other expression.
bool ChildPathSteps(std::u16string_view expression, bool* fromRoot, std::vector<std::string>* steps) {
  *fromRoot = !expression.empty() && expression.front() == u'/';
  if (*fromRoot) expression.remove_prefix(1);
  if (expression.empty()) return false;
  steps->clear();
  std::string step;
  // Runs one past the end so that the last step is stored too: "a/b" stores "a" at index 1 and "b"
  // at index 3, the length.
  for (std::size_t i = 0; i <= expression.size(); ++i) {
    if (i == expression.size() || expression[i] == u'/') {
      // An empty step means "//", a trailing slash or a doubled one, which are left to XPath.
      if (step.empty()) return false;
      steps->push_back(std::move(step));
      step.clear();
      continue;
    }
    const char16_t c = expression[i];
    const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
    const bool later = (c >= u'0' && c <= u'9') || c == u'-' || c == u'.';
    // Digits, '-' and '.' may follow a first letter but not begin a step, so "item-2" passes while
    // "." and ".." do not. Characters such as '*', '@', ':', '[' and '(' also end the attempt.
    if (!letter && !(later && !step.empty())) return false;
    step += static_cast<char>(c);
  }
  return true;
}

// The first element in document order on the steps below parent: elements of no
// namespace with the step's name, as an XPath child step without a prefix tests them.
xmlNodePtr FirstOnSteps(xmlNodePtr parent, const std::vector<std::string>& steps, std::size_t at) {
  // Depth first with backtracking: for "a/b" under <r><a/><a><b/></a></r>, the first a yields
  // nothing and the search goes on to the second. The caller must pass at least one step, which a
  // successful ChildPathSteps() guarantees.
  for (xmlNodePtr c = parent->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE || c->ns != nullptr || c->name == nullptr) continue;
    if (steps[at] != reinterpret_cast<const char*>(c->name)) continue;
    if (at + 1 == steps.size()) return c;
    if (xmlNodePtr found = FirstOnSteps(c, steps, at + 1)) return found;
  }
  return nullptr;
}

}  // namespace

// A path of element names from an element or a document is followed through the
// children instead of compiling and running the XPath expression; the node is the one
// the expression selects first.
std::optional<xmlNodePtr> Node::firstOnChildPath(std::u16string_view expression) const {
  // Nullopt means the path is not handled here and XPath must run; a null pointer inside the
  // optional means it was followed and nothing matched. The caller has to make sure that node_ is
  // not null.
  if (node_->type != XML_ELEMENT_NODE && node_->type != XML_DOCUMENT_NODE) return std::nullopt;
  // Names of the selection namespaces are left to XPath.
  if (owner_ && !owner_->selectionNamespaces.empty()) return std::nullopt;
  bool fromRoot = false;
  // Kept per thread so that repeated lookups reuse its storage. ChildPathSteps() clears it before
  // filling, and the search below does not call back into this method.
  thread_local std::vector<std::string> steps;
  if (!ChildPathSteps(expression, &fromRoot, &steps)) return std::nullopt;
  xmlNodePtr start = fromRoot ? reinterpret_cast<xmlNodePtr>(tree_->doc) : node_;
  if (start == nullptr) return std::nullopt;
  return FirstOnSteps(start, steps, 0);
}

HRESULT Node::selectSingleNode(std::u16string_view expression, Node* result) const {
  return selectSingleNode(expression, XPathVariables{}, result);
}

HRESULT Node::selectSingleNode(std::u16string_view expression, const XPathVariables& variables, Node* result) const {
  if (result == nullptr) return fail(E_POINTER, u"null result");
  *result = Node();
  if (node_ != nullptr) {
    // The variables can be ignored on this path, since an expression with a '$' is not a plain
    // name path.
    if (const auto found = firstOnChildPath(expression)) {
      if (*found != nullptr) *result = Node(owner_, tree_, *found);
      succeed();
      return *result ? S_OK : S_FALSE;
    }
  }
  NodeList list;
  // A null node also comes this way, and selectNodes() reports it as E_POINTER. No match is
  // S_FALSE with a null handle, not a failure.
  const HRESULT hr = selectNodes(expression, variables, &list);
  if (FAILED(hr)) return hr;
  *result = list.item(0);
  return *result ? S_OK : S_FALSE;
}

}  // namespace plat::xml
