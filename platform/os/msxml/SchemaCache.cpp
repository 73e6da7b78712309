// Compiled XSD schemas by target namespace, and validation of trees against them with
// libxml2. Schemas come only from the text given: external references are refused.
#include "platform/os/msxml/SchemaCache.h"

#include <libxml/xmlschemas.h>

#include <map>
#include <mutex>

#include "platform/os/base/Text.h"
#include "platform/os/msxml/Document.h"
#include "platform/os/msxml/DocumentState.h"

namespace plat::xml {

namespace {

constexpr const char* kXsdNamespace = "http://www.w3.org/2001/XMLSchema";

struct FirstError {
  bool have = false;
  long line = 0;
  std::u16string reason;
};

void onSchemaError(void* data, xmlErrorPtr e) {
  auto* first = static_cast<FirstError*>(data);
  if (first->have || e == nullptr || e->level < XML_ERR_ERROR) return;
  first->have = true;
  first->line = e->line;
  first->reason = std::u16string(trimSpace(utf16(BAD_CAST(e->message != nullptr ? e->message : "error"))));
}

bool inXsd(const xmlNode* n) {
  return n->type == XML_ELEMENT_NODE && n->ns != nullptr && xmlStrcmp(n->ns->href, BAD_CAST kXsdNamespace) == 0;
}

// The first include, redefine, override or located import: each would load a document.
const xmlNode* externalReference(const xmlNode* n) {
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (inXsd(c)) {
      const std::string name = reinterpret_cast<const char*>(c->name);
      if (name == "include" || name == "redefine" || name == "override") return c;
      if (name == "import" && xmlHasProp(const_cast<xmlNode*>(c), BAD_CAST "schemaLocation") != nullptr) {
        return c;
      }
    }
    if (const xmlNode* found = externalReference(c)) return found;
  }
  return nullptr;
}

}  // namespace

struct CompiledSchema {
  xmlDocPtr doc = nullptr;
  xmlSchemaPtr schema = nullptr;
  CompiledSchema() = default;
  CompiledSchema(const CompiledSchema&) = delete;
  CompiledSchema& operator=(const CompiledSchema&) = delete;
  ~CompiledSchema() {
    if (schema != nullptr) xmlSchemaFree(schema);
    if (doc != nullptr) xmlFreeDoc(doc);
  }
};

struct SchemaCache::State {
  mutable std::mutex lock;
  std::map<std::u16string, std::shared_ptr<const CompiledSchema>> byNamespace;
};

SchemaCache SchemaCache::create() {
  ensureLibrary();
  SchemaCache cache;
  cache.state_ = std::make_shared<State>();
  return cache;
}

HRESULT SchemaCache::add(std::u16string_view namespaceURI, std::u16string_view schemaText) {
  if (!state_) return fail(E_POINTER, u"null schema cache");
  Document doc = Document::create();
  if (!doc) return fail(E_OUTOFMEMORY, u"out of memory");
  if (doc.loadXML(schemaText) != S_OK) {
    const ParseError& e = doc.parseError();
    return fail(e.errorCode, u"the schema does not parse (line " + toUtf16(std::to_string(e.line)) + u"): " + e.reason);
  }
  return add(namespaceURI, doc);
}

HRESULT SchemaCache::add(std::u16string_view namespaceURI, const Document& schema) {
  if (!state_) return fail(E_POINTER, u"null schema cache");
  const Node root = schema.documentElement();
  if (!root || !inXsd(root.raw()) || root.baseName() != u"schema") {
    return fail(XML_E_SCHEMA, u"the document is not an XML schema");
  }
  const std::u16string target = root.getAttribute(u"targetNamespace").value_or(u"");
  if (target != namespaceURI) {
    return fail(XML_E_SCHEMA, u"the namespace '" + std::u16string(namespaceURI) +
                                  u"' does not match the schema's targetNamespace '" + target + u"'");
  }
  if (const xmlNode* ext = externalReference(root.raw())) {
    return fail(XML_E_SCHEMA, u"the schema refers to another document (" + utf16(ext->name) +
                                  u"); only self-contained schemas are accepted");
  }
  QuietGenericErrors quiet;
  auto compiled = std::make_shared<CompiledSchema>();
  compiled->doc = xmlCopyDoc(root.tree()->doc, 1);
  if (compiled->doc == nullptr) return fail(E_OUTOFMEMORY, u"out of memory");
  FirstError first;
  xmlSchemaParserCtxtPtr pctxt = xmlSchemaNewDocParserCtxt(compiled->doc);
  if (pctxt == nullptr) return fail(E_OUTOFMEMORY, u"out of memory");
  xmlSchemaSetParserStructuredErrors(pctxt, onSchemaError, &first);
  compiled->schema = xmlSchemaParse(pctxt);
  xmlSchemaFreeParserCtxt(pctxt);
  if (compiled->schema == nullptr || first.have) {
    return fail(XML_E_SCHEMA,
                u"the schema does not compile: " + (first.have ? first.reason : std::u16string(u"unknown error")));
  }
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->byNamespace[std::u16string(namespaceURI)] = std::move(compiled);
  succeed();
  return S_OK;
}

HRESULT SchemaCache::remove(std::u16string_view namespaceURI) {
  if (!state_) return fail(E_POINTER, u"null schema cache");
  std::lock_guard<std::mutex> guard(state_->lock);
  if (state_->byNamespace.erase(std::u16string(namespaceURI)) == 0) {
    return fail(E_INVALIDARG, u"no schema is filed under '" + std::u16string(namespaceURI) + u"'");
  }
  succeed();
  return S_OK;
}

long SchemaCache::length() const {
  if (!state_) return 0;
  std::lock_guard<std::mutex> guard(state_->lock);
  return static_cast<long>(state_->byNamespace.size());
}

std::vector<std::u16string> SchemaCache::namespaceURIs() const {
  std::vector<std::u16string> out;
  if (!state_) return out;
  std::lock_guard<std::mutex> guard(state_->lock);
  for (const auto& entry : state_->byNamespace) out.push_back(entry.first);
  return out;
}

std::shared_ptr<const CompiledSchema> SchemaCache::find(std::u16string_view namespaceURI) const {
  if (!state_) return nullptr;
  std::lock_guard<std::mutex> guard(state_->lock);
  auto it = state_->byNamespace.find(std::u16string(namespaceURI));
  return it == state_->byNamespace.end() ? nullptr : it->second;
}

HRESULT validateWith(const CompiledSchema& schema, xmlDocPtr doc, xmlNodePtr element, ParseError* error) {
  QuietGenericErrors quiet;
  FirstError first;
  xmlSchemaValidCtxtPtr vctxt = xmlSchemaNewValidCtxt(schema.schema);
  if (vctxt == nullptr) {
    *error = ParseError{E_OUTOFMEMORY, 0, 0, u"out of memory"};
    return E_OUTOFMEMORY;
  }
  xmlSchemaSetValidStructuredErrors(vctxt, onSchemaError, &first);
  const int rc = element != nullptr ? xmlSchemaValidateOneElement(vctxt, element) : xmlSchemaValidateDoc(vctxt, doc);
  xmlSchemaFreeValidCtxt(vctxt);
  if (rc == 0) return S_OK;
  *error = ParseError{XML_E_INVALID, first.line, 0,
                      first.have ? first.reason : std::u16string(u"the document is not valid")};
  return XML_E_INVALID;
}

}  // namespace plat::xml
