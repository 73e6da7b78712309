// The DOM document: loading from UTF-16 text or files, properties, node factories,
// output and saving, and validation against the document's schema cache.
#include "platform/os/msxml/Document.h"

#include <libxml/tree.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Text.h"
#include "platform/os/msxml/DocumentState.h"

namespace plat::xml {

namespace {

// Loads, builds, validates and saves an XML document kept as a libxml2 tree in a DocumentState,
// which is also passed to each Node handed out. Loading parses into a new tree; if parsing or
// validation fails, an empty tree takes its place and parseError holds the reason. The node
// factories have the tree adopt a new node before wrapping it. Methods returning HRESULT check for
// a missing state before they touch the tree, and report through fail or succeed. This helper
// returns null when libxml2 cannot allocate a document, which create turns into a null Document.
std::shared_ptr<Tree> emptyTree() {
  ensureLibrary();
  xmlDocPtr d = xmlNewDoc(BAD_CAST "1.0");
  return d != nullptr ? std::make_shared<Tree>(d) : nullptr;
}

// The first characters of a byte text as UTF-16, enough to find its declaration.
std::u16string decodePrefix(const std::string& bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  int unit = 1;
  bool bigEndian = false;
  // A byte-order mark decides the width and byte order and is skipped. Without one, a '<' next to
  // a zero byte reveals UTF-16, as in 3C 00 for little-endian; anything else is read as one byte
  // per character.
  if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    i = 3;
  } else if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    i = 2, unit = 2;
  } else if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    i = 2, unit = 2, bigEndian = true;
  } else if (n >= 2 && b[0] == '<' && b[1] == 0) {
    unit = 2;
  } else if (n >= 2 && b[0] == 0 && b[1] == '<') {
    unit = 2, bigEndian = true;
  }
  std::u16string out;
  // Stops after 512 characters, and the bound on i + unit drops an odd last byte of UTF-16. Single
  // bytes are widened without decoding UTF-8, which is enough for a declaration in ASCII.
  for (; i + unit <= n && out.size() < 512; i += unit) {
    out += unit == 1 ? static_cast<char16_t>(b[i])
                     : static_cast<char16_t>(bigEndian ? (b[i] << 8) | b[i + 1] : b[i] | (b[i + 1] << 8));
  }
  return out;
}

std::u16string upper(std::u16string_view s) { return plat::toUpper(s); }

}  // namespace

Document::Document(std::shared_ptr<DocumentState> state) : state_(std::move(state)) {}

Document Document::create() {
  auto state = std::make_shared<DocumentState>();
  state->tree = emptyTree();
  if (!state->tree) return Document();
  return Document(std::move(state));
}

// Returns S_FALSE when the text does not parse or validate. SUCCEEDED accepts that code, so
// callers must compare with S_OK to learn whether the document was loaded.
HRESULT Document::loadXML(std::u16string_view text) {
  if (!state_) return fail(E_POINTER, u"null document");
  if (!text.empty() && text.front() == u'\xFEFF') text.remove_prefix(1);
  ParseRequest request;
  const std::string bytes = utf8(text);
  request.bytes = bytes;
  // The text was converted to UTF-8 just above, so an encoding named in its declaration, such as
  // UTF-16, no longer describes the bytes.
  request.forceUtf8 = true;
  request.prohibitDtd = state_->prohibitDtd;
  request.preserveWhiteSpace = state_->preserveWhiteSpace;
  request.hasDeclaration = findDeclaration(text, &request.declaration);
  auto tree = parseTree(request, &state_->parseError);
  if (tree && state_->validateOnParse && state_->schemas && state_->schemas.length() > 0) {
    // validate works on the tree in the state, so the new one must be installed first. It also
    // overwrites parseError, which is where the failure branch below finds the reason.
    state_->tree = tree;
    if (FAILED(validate())) tree = nullptr;
  }
  if (!tree) {
    // The former content is not brought back: after a failed load the document is empty.
    state_->tree = emptyTree();
    fail(state_->parseError.errorCode, state_->parseError.reason);
    return S_FALSE;
  }
  state_->tree = std::move(tree);
  succeed();
  return S_OK;
}

HRESULT Document::load(const std::filesystem::path& file) {
  if (!state_) return fail(E_POINTER, u"null document");
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    state_->tree = emptyTree();
    // Whatever kept the file from opening, the error recorded is file not found.
    state_->parseError = ParseError{HRESULT_FROM_WIN32(win_error::FileNotFound), 0, 0,
                                    u"the file " + toUtf16(file.string()) + u" cannot be opened"};
    fail(state_->parseError.errorCode, state_->parseError.reason);
    return S_FALSE;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ParseRequest request;
  request.bytes = bytes;
  request.prohibitDtd = state_->prohibitDtd;
  request.preserveWhiteSpace = state_->preserveWhiteSpace;
  // The parser gets the raw bytes here, without forceUtf8, so the encoding still matters. The
  // decoded prefix only serves to find the declaration.
  request.hasDeclaration = findDeclaration(decodePrefix(bytes), &request.declaration);
  auto tree = parseTree(request, &state_->parseError);
  if (tree && state_->validateOnParse && state_->schemas && state_->schemas.length() > 0) {
    state_->tree = tree;
    if (FAILED(validate())) tree = nullptr;
  }
  if (!tree) {
    state_->tree = emptyTree();
    fail(state_->parseError.errorCode, state_->parseError.reason);
    return S_FALSE;
  }
  state_->tree = std::move(tree);
  succeed();
  return S_OK;
}

HRESULT Document::save(const std::filesystem::path& file) const {
  if (!state_) return fail(E_POINTER, u"null document");
  // The output encoding is the one named in the declaration, compared in upper case; without a
  // declaration or an encoding in it, UTF-8 is used.
  std::u16string encoding = u"UTF-8";
  xmlNodePtr first = reinterpret_cast<xmlNodePtr>(state_->tree->doc)->children;
  if (isDeclaration(first)) {
    for (auto& [name, value] : declarationAttributes(utf16(first->content))) {
      if (name == u"encoding") encoding = upper(value);
    }
  }
  const std::u16string text = xml();
  std::string bytes;
  if (encoding == u"UTF-8") {
    bytes = utf8(text);
  } else if (encoding == u"UTF-16" || encoding == u"UTF-16LE" || encoding == u"UCS-2" || encoding == u"UTF-16BE") {
    const bool be = encoding == u"UTF-16BE";
    // UTF-16BE goes out without a byte-order mark and with the high byte first, so 'A' is 00 41.
    // The other names of this branch write FF FE and then 41 00.
    if (!be) bytes = "\xFF\xFE";
    for (char16_t c : text) {
      const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
      bytes += be ? hi : lo;
      bytes += be ? lo : hi;
    }
  } else {
    // All conversion happens before the file is opened, since O_TRUNC empties it. An unsupported
    // encoding therefore leaves an existing file as it was.
    return fail(E_INVALIDARG, u"the encoding " + encoding + u" is not supported for saving");
  }
  // A new file is readable by every account and written by its maker's, whatever the umask.
  const int fd = plat::openFile(file, O_WRONLY | O_CREAT | O_TRUNC, plat::machine_mode::SharedFile);
  if (fd < 0) return fail(E_ACCESSDENIED, u"the file " + toUtf16(file.string()) + u" cannot be written");
  bool written = true;
  // write may take only part of the data, so the loop goes on from done. An interrupted call is
  // repeated, while a result of 0 counts as a failure and cannot loop forever.
  for (std::size_t done = 0; written && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  // Closed even after a failed write, so the descriptor is not leaked. close can itself report a
  // delayed write error, which makes the save fail too.
  if (::close(fd) != 0) written = false;
  if (!written) return fail(E_FAIL, u"the file " + toUtf16(file.string()) + u" could not be written");
  succeed();
  return S_OK;
}

const ParseError& Document::parseError() const {
  // Gives the returned reference something to refer to when there is no state. Otherwise it refers
  // to the state's own record, whose content changes with the next load or validate.
  static const ParseError none;
  return state_ ? state_->parseError : none;
}

Node Document::documentElement() const {
  if (!state_) return {};
  xmlNodePtr root = xmlDocGetRootElement(state_->tree->doc);
  if (root == nullptr) return {};
  return Node(state_, state_->tree, root);
}

Node Document::node() const {
  if (!state_) return {};
  // libxml2 lays out a document with the same leading fields as a node, which is what permits this
  // cast.
  return Node(state_, state_->tree, reinterpret_cast<xmlNodePtr>(state_->tree->doc));
}

std::u16string Document::xml() const { return node().xml(); }
std::u16string Document::text() const { return node().text(); }

HRESULT Document::setProperty(std::u16string_view name, std::u16string_view value) {
  if (!state_) return fail(E_POINTER, u"null document");
  if (name == u"SelectionLanguage") {
    if (value != u"XPath") return fail(E_INVALIDARG, u"only the XPath selection language is supported");
    succeed();
    return S_OK;
  }
  if (name == u"SelectionNamespaces") {
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    if (!parsePairs(value, &pairs)) {
      return fail(E_INVALIDARG, u"SelectionNamespaces must read xmlns:prefix='uri' ...");
    }
    // Bindings are collected apart and moved into the state only when every pair has passed, so a
    // bad declaration leaves the earlier ones in force. For example, xmlns:a='urn:x' gives prefix
    // a and URI urn:x, while a plain xmlns has no prefix and is refused.
    std::vector<std::pair<std::string, std::string>> bindings;
    for (auto& [attr, uri] : pairs) {
      const std::u16string_view head = u"xmlns:";
      const std::string prefix = attr.size() > head.size() && attr.compare(0, head.size(), head) == 0
                                     ? utf8(std::u16string_view(attr).substr(head.size()))
                                     : std::string();
      if (prefix.empty() || xmlValidateNCName(xc(prefix), 0) != 0 || uri.empty()) {
        return fail(E_INVALIDARG, u"'" + attr + u"' is not a prefixed namespace declaration");
      }
      bindings.emplace_back(prefix, utf8(uri));
    }
    state_->selectionNamespaces = std::move(bindings);
    // Kept as written, because getProperty returns this text and does not rebuild it from the
    // bindings.
    state_->selectionNamespacesText.assign(value);
    succeed();
    return S_OK;
  }
  return fail(E_INVALIDARG, u"unknown or non-text property " + std::u16string(name));
}

HRESULT Document::setProperty(std::u16string_view name, bool value) {
  if (!state_) return fail(E_POINTER, u"null document");
  if (name == u"ProhibitDTD") {
    state_->prohibitDtd = value;
  } else if (name == u"ResolveExternals" || name == u"AllowDocumentFunction") {
    // Asking for false is accepted since that is already the behaviour. NewParser and
    // MultipleErrorMessages pass with either value but are not stored, so getProperty still reads
    // them as false.
    if (value) return fail(E_INVALIDARG, std::u16string(name) + u" can only be false here");
  } else if (name != u"NewParser" && name != u"MultipleErrorMessages") {
    return fail(E_INVALIDARG, u"unknown or non-boolean property " + std::u16string(name));
  }
  succeed();
  return S_OK;
}

HRESULT Document::getProperty(std::u16string_view name, std::u16string* value) const {
  if (!state_ || value == nullptr) return fail(E_POINTER, u"null document or result");
  if (name == u"SelectionLanguage") {
    *value = u"XPath";
  } else if (name == u"SelectionNamespaces") {
    *value = state_->selectionNamespacesText;
  } else {
    return fail(E_INVALIDARG, u"unknown or non-text property " + std::u16string(name));
  }
  succeed();
  return S_OK;
}

HRESULT Document::getProperty(std::u16string_view name, bool* value) const {
  if (!state_ || value == nullptr) return fail(E_POINTER, u"null document or result");
  if (name == u"ProhibitDTD") {
    *value = state_->prohibitDtd;
  } else if (name == u"ResolveExternals" || name == u"AllowDocumentFunction" || name == u"NewParser" ||
             name == u"MultipleErrorMessages") {
    *value = false;
  } else {
    return fail(E_INVALIDARG, u"unknown or non-boolean property " + std::u16string(name));
  }
  succeed();
  return S_OK;
}

bool Document::preserveWhiteSpace() const { return state_ && state_->preserveWhiteSpace; }
// The flag is copied into the request at the next load; a tree already loaded stays as it is.
void Document::setPreserveWhiteSpace(bool preserve) {
  if (state_) state_->preserveWhiteSpace = preserve;
}
bool Document::validateOnParse() const { return state_ && state_->validateOnParse; }
void Document::setValidateOnParse(bool validate) {
  if (state_) state_->validateOnParse = validate;
}

// Passes no namespace URI, so a prefixed name such as a:b is refused by createNode.
HRESULT Document::createElement(std::u16string_view name, Node* out) {
  return createNode(NodeType::Element, name, u"", out);
}

HRESULT Document::createNode(NodeType type, std::u16string_view name, std::u16string_view namespaceURI, Node* out) {
  if (out == nullptr) return fail(E_POINTER, u"null result");
  *out = Node();
  if (!state_) return fail(E_POINTER, u"null document");
  const std::string n = utf8(name);
  xmlDocPtr doc = state_->tree->doc;
  xmlNodePtr created = nullptr;
  switch (type) {
    case NodeType::Element: {
      // The libxml2 name checks return 0 for a valid name.
      if (n.empty() || xmlValidateQName(xc(n), 0) != 0) {
        return fail(E_INVALIDARG, u"'" + std::u16string(name) + u"' is not a valid element name");
      }
      const auto colon = n.find(':');
      if (colon != std::string::npos && namespaceURI.empty()) {
        return fail(E_INVALIDARG, u"a prefixed name needs a namespace URI");
      }
      // For a:b the colon is at 1, giving the local name b and the prefix a. A name without a
      // colon but with a URI gets a null prefix, which declares the default namespace on the
      // element.
      const std::string local = colon == std::string::npos ? n : n.substr(colon + 1);
      created = xmlNewDocNode(doc, nullptr, xc(local), nullptr);
      if (created != nullptr && !namespaceURI.empty()) {
        const std::string prefix = colon == std::string::npos ? std::string() : n.substr(0, colon);
        xmlNsPtr ns = xmlNewNs(created, xc(utf8(namespaceURI)), prefix.empty() ? nullptr : xc(prefix));
        if (ns == nullptr) {
          // The tree has not adopted the element yet, so nothing else would free it.
          xmlFreeNode(created);
          return fail(E_INVALIDARG, u"the namespace cannot be declared");
        }
        xmlSetNs(created, ns);
      }
      break;
    }
    case NodeType::Attribute:
      if (!namespaceURI.empty()) return fail(E_NOTIMPL, u"attributes in a namespace are not supported");
      if (n.empty() || xmlValidateNCName(xc(n), 0) != 0) {
        return fail(E_INVALIDARG, u"'" + std::u16string(name) + u"' is not a valid attribute name");
      }
      created = reinterpret_cast<xmlNodePtr>(xmlNewDocProp(doc, xc(n), BAD_CAST ""));
      break;
    case NodeType::Text:
      // The text, CDATA, comment and processing-instruction factories adopt the node and set the
      // result themselves, so these cases return directly and skip the steps after the switch.
      return createTextNode(u"", out);
    case NodeType::CData:
      return createCDATASection(u"", out);
    case NodeType::Comment:
      return createComment(u"", out);
    case NodeType::ProcessingInstruction:
      return createProcessingInstruction(name, u"", out);
    default:
      return fail(E_NOTIMPL, u"this node type cannot be created");
  }
  if (created == nullptr) return fail(E_OUTOFMEMORY, u"out of memory");
  // The new node has no parent, so freeing the document would not reach it; the tree has to take
  // charge of it before it is handed out.
  state_->tree->adopt(created);
  *out = Node(state_, state_->tree, created);
  succeed();
  return S_OK;
}

namespace {

// Last step of the factories and of importNode. It expects a node that has just been created and
// is not yet linked anywhere, and treats null as libxml2 running out of memory.
HRESULT makeNode(const std::shared_ptr<DocumentState>& state, xmlNodePtr created, Node* out) {
  if (created == nullptr) return fail(E_OUTOFMEMORY, u"out of memory");
  state->tree->adopt(created);
  *out = Node(state, state->tree, created);
  succeed();
  return S_OK;
}

}  // namespace

HRESULT Document::createTextNode(std::u16string_view data, Node* out) {
  if (out == nullptr || !state_) return fail(E_POINTER, u"null document or result");
  // libxml2 strings end at the first NUL, so an embedded one would silently cut the text short.
  if (data.find(u'\0') != data.npos) return fail(E_INVALIDARG, u"the text holds a NUL character");
  return makeNode(state_, xmlNewDocText(state_->tree->doc, xc(utf8(data))), out);
}

HRESULT Document::createCDATASection(std::u16string_view data, Node* out) {
  if (out == nullptr || !state_) return fail(E_POINTER, u"null document or result");
  if (data.find(u'\0') != data.npos) return fail(E_INVALIDARG, u"the text holds a NUL character");
  const std::string d = utf8(data);
  return makeNode(state_, xmlNewCDataBlock(state_->tree->doc, xc(d), static_cast<int>(d.size())), out);
}

HRESULT Document::createComment(std::u16string_view data, Node* out) {
  if (out == nullptr || !state_) return fail(E_POINTER, u"null document or result");
  if (data.find(u'\0') != data.npos) return fail(E_INVALIDARG, u"the text holds a NUL character");
  return makeNode(state_, xmlNewDocComment(state_->tree->doc, xc(utf8(data))), out);
}

HRESULT Document::createProcessingInstruction(std::u16string_view target, std::u16string_view data, Node* out) {
  if (out == nullptr || !state_) return fail(E_POINTER, u"null document or result");
  const std::string t = utf8(target);
  if (t.empty() || xmlValidateName(xc(t), 0) != 0 || data.find(u'\0') != data.npos) {
    return fail(E_INVALIDARG, u"invalid processing-instruction target or data");
  }
  return makeNode(state_, xmlNewDocPI(state_->tree->doc, xc(t), xc(utf8(data))), out);
}

HRESULT Document::importNode(const Node& node, bool deep, Node* out) {
  if (out == nullptr || !state_ || !node) return fail(E_POINTER, u"null document, node or result");
  *out = Node();
  if (node.nodeType() == NodeType::Document) return fail(XML_E_HIERARCHY, u"a document cannot be imported");
  // In libxml2, 1 copies the whole subtree and 2 copies the node with its attributes and
  // namespaces but no children. A shallow import of an element thus keeps its attributes.
  return makeNode(state_, xmlDocCopyNode(node.raw(), state_->tree->doc, deep ? 1 : 2), out);
}

HRESULT Document::appendChild(const Node& child, Node* inserted) {
  if (!state_) return fail(E_POINTER, u"null document");
  return node().appendChild(child, inserted);
}

HRESULT Document::selectNodes(std::u16string_view expression, NodeList* result) const {
  if (!state_) return fail(E_POINTER, u"null document");
  return node().selectNodes(expression, result);
}

HRESULT Document::selectSingleNode(std::u16string_view expression, Node* result) const {
  if (!state_) return fail(E_POINTER, u"null document");
  return node().selectSingleNode(expression, result);
}

void Document::setSchemas(const SchemaCache& schemas) {
  if (state_) state_->schemas = schemas;
}

SchemaCache Document::schemas() const { return state_ ? state_->schemas : SchemaCache(); }

HRESULT Document::validate() {
  if (!state_) return fail(E_POINTER, u"null document");
  ParseError error;
  const HRESULT hr = validateNode(documentElement(), &error);
  // Replaced after success as well, so an error from an earlier load or validation does not
  // linger.
  state_->parseError = error;
  return hr;
}

HRESULT Document::validateNode(const Node& element, ParseError* error) {
  if (error == nullptr) return fail(E_POINTER, u"null result");
  *error = ParseError{};
  // Records a failure in two places at once, the caller's error record and fail, with no line or
  // column because nothing has been parsed here.
  auto report = [&](HRESULT code, std::u16string reason) {
    *error = ParseError{code, 0, 0, std::move(reason)};
    return fail(code, error->reason);
  };
  if (!state_) return report(E_POINTER, u"null document");
  // Comparing the trees refuses elements of another document, and also those obtained from this
  // one before a later load replaced its tree.
  if (!element || element.nodeType() != NodeType::Element || element.tree() != state_->tree) {
    return report(XML_E_NO_SCHEMA, u"there is no element of this document to validate");
  }
  if (!state_->schemas || state_->schemas.length() == 0) {
    return report(XML_E_NO_SCHEMA, u"no schema is loaded for this document");
  }
  const std::u16string ns = element.namespaceURI();
  auto schema = state_->schemas.find(ns);
  if (!schema) {
    return report(XML_E_NO_SCHEMA, u"no schema is loaded for the namespace '" + ns + u"'");
  }
  // The root element is passed on as null, meaning the whole document; any other element is passed
  // itself, so that only its part is validated. In both cases the schema is the one for the
  // element's own namespace.
  const bool whole = element == documentElement();
  const HRESULT hr = validateWith(*schema, state_->tree->doc, whole ? nullptr : element.raw(), error);
  if (FAILED(hr)) return fail(hr, error->reason);
  succeed();
  return S_OK;
}

}  // namespace plat::xml
