// Shared helpers of the XML stand-in: library set-up, text conversion, error info,
// declaration handling, node lists and XPath literals.
#include <libxml/parser.h>

#include <mutex>

#include "platform/os/base/Text.h"
#include "platform/os/msxml/DocumentState.h"

namespace plat::xml {

namespace {

thread_local ErrorInfo tlsError;

// Nothing outside the text being parsed is ever read: not a DTD, not an entity, not
// a schema document, whatever the URI.
xmlParserInputPtr refuseExternal(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

}  // namespace

Tree::~Tree() {
  // Orphans first: freeing them reads the document's dictionary.
  for (xmlNodePtr n : orphans) xmlFreeNode(n);
  orphans.clear();
  if (doc != nullptr) xmlFreeDoc(doc);
}

void ensureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(refuseExternal);
  });
}

namespace {
void ignoreGenericError(void*, const char*, ...) {}
}  // namespace

QuietGenericErrors::QuietGenericErrors() : oldFunc_(xmlGenericError), oldContext_(xmlGenericErrorContext) {
  xmlSetGenericErrorFunc(nullptr, ignoreGenericError);
}

QuietGenericErrors::~QuietGenericErrors() { xmlSetGenericErrorFunc(oldContext_, oldFunc_); }

const ErrorInfo& lastError() { return tlsError; }

HRESULT fail(HRESULT code, std::u16string_view reason) {
  tlsError.code = code;
  tlsError.reason.assign(reason);
  return code;
}

HRESULT fail(HRESULT code, const std::string& reasonUtf8) { return fail(code, toUtf16(reasonUtf8)); }

void succeed() {
  tlsError.code = S_OK;
  tlsError.reason.clear();
}

std::string utf8(std::u16string_view s) { return toUtf8(s); }

std::u16string utf16(const xmlChar* s) {
  if (s == nullptr) return {};
  return toUtf16(reinterpret_cast<const char*>(s));
}

std::u16string contentOf(const xmlNode* n) {
  xmlChar* c = xmlNodeGetContent(n);
  std::u16string s = utf16(c);
  xmlFree(c);
  return s;
}

bool isXmlSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

std::u16string_view trimSpace(std::u16string_view s) {
  while (!s.empty() && isXmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isXmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

void detach(xmlNodePtr n) {
  if (n->type == XML_ATTRIBUTE_NODE) {
    xmlAttrPtr a = reinterpret_cast<xmlAttrPtr>(n);
    xmlNodePtr parent = a->parent;
    if (parent != nullptr) {
      if (parent->properties == a) parent->properties = a->next;
      if (a->prev != nullptr) a->prev->next = a->next;
      if (a->next != nullptr) a->next->prev = a->prev;
    }
    a->parent = nullptr;
    a->prev = nullptr;
    a->next = nullptr;
    return;
  }
  xmlNodePtr parent = n->parent;
  if (parent != nullptr) {
    if (parent->children == n) parent->children = n->next;
    if (parent->last == n) parent->last = n->prev;
  }
  if (n->prev != nullptr) n->prev->next = n->next;
  if (n->next != nullptr) n->next->prev = n->prev;
  n->parent = nullptr;
  n->prev = nullptr;
  n->next = nullptr;
}

bool isDeclaration(const xmlNode* n) {
  return n != nullptr && n->type == XML_PI_NODE && n->name != nullptr && xmlStrcmp(n->name, BAD_CAST "xml") == 0;
}

NodeType domType(const xmlNode* n) {
  if (n == nullptr) return NodeType::Invalid;
  switch (n->type) {
    case XML_ELEMENT_NODE:
      return NodeType::Element;
    case XML_ATTRIBUTE_NODE:
      return NodeType::Attribute;
    case XML_TEXT_NODE:
      return NodeType::Text;
    case XML_CDATA_SECTION_NODE:
      return NodeType::CData;
    case XML_ENTITY_REF_NODE:
      return NodeType::EntityReference;
    case XML_ENTITY_NODE:
    case XML_ENTITY_DECL:
      return NodeType::Entity;
    case XML_PI_NODE:
      return NodeType::ProcessingInstruction;
    case XML_COMMENT_NODE:
      return NodeType::Comment;
    case XML_DOCUMENT_NODE:
      return NodeType::Document;
    case XML_DOCUMENT_TYPE_NODE:
    case XML_DTD_NODE:
      return NodeType::DocumentType;
    case XML_DOCUMENT_FRAG_NODE:
      return NodeType::DocumentFragment;
    case XML_NOTATION_NODE:
      return NodeType::Notation;
    default:
      return NodeType::Invalid;
  }
}

bool findDeclaration(std::u16string_view text, std::u16string* content) {
  if (!text.empty() && text.front() == u'\xFEFF') text.remove_prefix(1);
  if (text.size() < 6 || text.substr(0, 5) != u"<?xml" || !isXmlSpace(text[5])) return false;
  const auto end = text.find(u"?>");
  if (end == std::u16string_view::npos) return false;
  *content = std::u16string(trimSpace(text.substr(5, end - 5)));
  return true;
}

bool parsePairs(std::u16string_view s, std::vector<std::pair<std::u16string, std::u16string>>* out) {
  std::size_t i = 0;
  for (;;) {
    while (i < s.size() && isXmlSpace(s[i])) ++i;
    if (i >= s.size()) return true;
    const std::size_t nameStart = i;
    while (i < s.size() && s[i] != u'=' && !isXmlSpace(s[i])) ++i;
    std::u16string name(s.substr(nameStart, i - nameStart));
    while (i < s.size() && isXmlSpace(s[i])) ++i;
    if (name.empty() || i >= s.size() || s[i] != u'=') return false;
    ++i;
    while (i < s.size() && isXmlSpace(s[i])) ++i;
    if (i >= s.size() || (s[i] != u'"' && s[i] != u'\'')) return false;
    const char16_t quote = s[i++];
    const std::size_t valueStart = i;
    while (i < s.size() && s[i] != quote) ++i;
    if (i >= s.size()) return false;
    out->emplace_back(std::move(name), std::u16string(s.substr(valueStart, i - valueStart)));
    ++i;
    if (i < s.size() && !isXmlSpace(s[i])) return false;
  }
}

std::vector<std::pair<std::u16string, std::u16string>> declarationAttributes(std::u16string_view content) {
  std::vector<std::pair<std::u16string, std::u16string>> out;
  parsePairs(content, &out);
  return out;
}

std::u16string xpathLiteral(std::u16string_view value) {
  if (value.find(u'\'') == std::u16string_view::npos) return u"'" + std::u16string(value) + u"'";
  if (value.find(u'"') == std::u16string_view::npos) return u"\"" + std::u16string(value) + u"\"";
  // Both quote kinds: 'pieces without apostrophes' joined by "'".
  std::u16string out = u"concat(";
  bool first = true;
  auto add = [&](std::u16string_view part) {
    if (!first) out += u", ";
    out += part;
    first = false;
  };
  std::size_t start = 0;
  for (;;) {
    const auto apos = value.find(u'\'', start);
    const auto piece = value.substr(start, apos == std::u16string_view::npos ? value.npos : apos - start);
    if (!piece.empty()) add(u"'" + std::u16string(piece) + u"'");
    if (apos == std::u16string_view::npos) break;
    add(u"\"'\"");
    start = apos + 1;
  }
  out += u")";
  return out;
}

NodeList::NodeList() : state_(std::make_shared<State>()) {}
NodeList::NodeList(std::vector<Node> nodes) : state_(std::make_shared<State>()) { state_->nodes = std::move(nodes); }
long NodeList::length() const { return static_cast<long>(state_->nodes.size()); }
Node NodeList::item(long index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= state_->nodes.size()) return {};
  return state_->nodes[static_cast<std::size_t>(index)];
}
Node NodeList::nextNode() {
  if (state_->next >= state_->nodes.size()) return {};
  return state_->nodes[state_->next++];
}
void NodeList::reset() { state_->next = 0; }
const std::vector<Node>& NodeList::nodes() const { return state_->nodes; }

}  // namespace plat::xml
