// Safe parsing into a libxml2 tree: no entity is ever expanded or loaded, no DTD is
// fetched, DTDs are refused unless allowed, and entity declarations are always refused.
// The first error gives the code, line and reason.
#include <libxml/SAX2.h>
#include <libxml/parser.h>

#include "platform/os/msxml/DocumentState.h"

namespace plat::xml {

namespace {

struct ParseState {
  bool prohibitDtd = true;
  bool refused = false;
  bool haveError = false;
  ParseError first;
  internalSubsetSAXFunc internalSubset = nullptr;
};

ParseState* stateOf(void* ctx) { return static_cast<ParseState*>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }

std::u16string reasonText(const char* message) {
  return std::u16string(trimSpace(message != nullptr ? utf16(BAD_CAST message) : u"unknown error"));
}

void record(ParseState* st, HRESULT code, long line, long column, std::u16string reason) {
  if (st->haveError) return;
  st->haveError = true;
  st->first.errorCode = code;
  st->first.line = line;
  st->first.linePos = column;
  st->first.reason = std::move(reason);
}

void onError(void* ctx, xmlErrorPtr e) {
  if (e == nullptr || e->level < XML_ERR_ERROR) return;  // warnings do not fail a parse
  const HRESULT code = e->code == XML_ERR_DOCUMENT_EMPTY ? XML_E_EMPTY : XML_E_PARSE;
  record(stateOf(ctx), code, e->line, e->int2, reasonText(e->message));
}

void refuse(void* ctx, HRESULT code, const std::u16string& reason) {
  ParseState* st = stateOf(ctx);
  record(st, code, xmlSAX2GetLineNumber(ctx), xmlSAX2GetColumnNumber(ctx), reason);
  st->refused = true;
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

void onInternalSubset(void* ctx, const xmlChar* name, const xmlChar* externalId, const xmlChar* systemId) {
  ParseState* st = stateOf(ctx);
  if (st->prohibitDtd) {
    refuse(ctx, XML_E_DTD_PROHIBITED, u"a DTD is prohibited in this document");
    return;
  }
  if (st->internalSubset != nullptr) st->internalSubset(ctx, name, externalId, systemId);
}

void onEntityDecl(void* ctx, const xmlChar* name, int, const xmlChar*, const xmlChar*, xmlChar*) {
  refuse(ctx, XML_E_ENTITY_REFUSED, u"entity declarations are not allowed (entity '" + utf16(name) + u"')");
}

void onUnparsedEntityDecl(void* ctx, const xmlChar* name, const xmlChar*, const xmlChar*, const xmlChar*) {
  onEntityDecl(ctx, name, 0, nullptr, nullptr, nullptr);
}

bool whiteOnly(const xmlChar* s) {
  if (s == nullptr) return true;
  for (; *s != 0; ++s) {
    if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
  }
  return true;
}

// The parser keeps white space between elements; a document that does not preserve
// white space drops every white-space-only text node outside xml:space="preserve".
void dropBlankText(xmlNodePtr parent) {
  xmlNodePtr c = parent->children;
  while (c != nullptr) {
    xmlNodePtr next = c->next;
    if (c->type == XML_TEXT_NODE && whiteOnly(c->content) && xmlNodeGetSpacePreserve(parent) != 1) {
      detach(c);
      xmlFreeNode(c);
    } else if (c->type == XML_ELEMENT_NODE) {
      dropBlankText(c);
    }
    c = next;
  }
}

}  // namespace

std::shared_ptr<Tree> parseTree(const ParseRequest& request, ParseError* error) {
  ensureLibrary();
  QuietGenericErrors quiet;
  *error = ParseError{};
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) {
    error->errorCode = E_OUTOFMEMORY;
    error->reason = u"out of memory";
    return nullptr;
  }
  ParseState st;
  st.prohibitDtd = request.prohibitDtd;
  ctxt->_private = &st;
  ctxt->sax->serror = onError;
  st.internalSubset = ctxt->sax->internalSubset;
  ctxt->sax->internalSubset = onInternalSubset;
  ctxt->sax->entityDecl = onEntityDecl;
  ctxt->sax->unparsedEntityDecl = onUnparsedEntityDecl;

  // Never XML_PARSE_NOENT, DTDLOAD, DTDATTR, DTDVALID, XINCLUDE or HUGE.
  int options = XML_PARSE_NONET | XML_PARSE_BIG_LINES;
  const char* encoding = nullptr;
  if (request.forceUtf8) {
    options |= XML_PARSE_IGNORE_ENC;
    encoding = "UTF-8";
  }
  const char* data = request.bytes.empty() ? "" : request.bytes.data();
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, data, static_cast<int>(request.bytes.size()), nullptr, encoding, options);
  const bool wellFormed = ctxt->wellFormed != 0;
  xmlFreeParserCtxt(ctxt);

  if (doc != nullptr && !st.refused && !st.haveError && wellFormed && xmlDocGetRootElement(doc) == nullptr) {
    record(&st, XML_E_EMPTY, 0, 0, u"the document has no document element");
  }
  if (doc == nullptr || st.refused || st.haveError || !wellFormed) {
    if (doc != nullptr) xmlFreeDoc(doc);
    if (!st.haveError) record(&st, XML_E_PARSE, 0, 0, u"the text is not well-formed XML");
    *error = st.first;
    return nullptr;
  }

  if (!request.preserveWhiteSpace) dropBlankText(reinterpret_cast<xmlNodePtr>(doc));
  auto tree = std::make_shared<Tree>(doc);
  if (request.hasDeclaration) {
    xmlNodePtr decl = xmlNewDocPI(doc, BAD_CAST "xml", xc(utf8(request.declaration)));
    if (decl == nullptr) {
      error->errorCode = E_OUTOFMEMORY;
      error->reason = u"out of memory";
      return nullptr;
    }
    xmlNodePtr docNode = reinterpret_cast<xmlNodePtr>(doc);
    decl->parent = docNode;
    decl->next = docNode->children;
    if (docNode->children != nullptr) docNode->children->prev = decl;
    docNode->children = decl;
    if (docNode->last == nullptr) docNode->last = decl;
  }
  return tree;
}

}  // namespace plat::xml
