// Internal to the XML stand-in: the libxml2 tree behind a document, the document's
// properties, and small helpers shared by its source files.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/os/msxml/Node.h"
#include "platform/os/msxml/SchemaCache.h"
#include "platform/os/msxml/XmlResult.h"

namespace plat::xml {

// One parsed or built libxml2 tree. Nodes taken out of it (removed, replaced, created
// and not yet inserted) are kept as orphans and freed with the tree, so every handle
// stays valid for as long as it holds the tree.
struct Tree {
  xmlDocPtr doc = nullptr;
  std::unordered_set<xmlNodePtr> orphans;

  explicit Tree(xmlDocPtr d) : doc(d) {}
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree();

  void adopt(xmlNodePtr n) { orphans.insert(n); }
  void claim(xmlNodePtr n) { orphans.erase(n); }
};

struct DocumentState {
  std::shared_ptr<Tree> tree;  // replaced as a whole by each load
  ParseError parseError;
  bool prohibitDtd = true;
  bool validateOnParse = true;
  bool preserveWhiteSpace = false;
  std::u16string selectionNamespacesText;
  std::vector<std::pair<std::string, std::string>> selectionNamespaces;  // prefix, URI
  SchemaCache schemas;
};

// Library set-up, once per process: parser initialised, and an external-entity loader
// that refuses everything, so no parse, schema or DTD can reach a file or the network.
void ensureLibrary();

// Keeps libxml2's unstructured messages (some XPath and schema paths print them)
// off stderr for the lifetime of the guard; the thread's previous handler returns after.
class QuietGenericErrors {
 public:
  QuietGenericErrors();
  ~QuietGenericErrors();
  QuietGenericErrors(const QuietGenericErrors&) = delete;
  QuietGenericErrors& operator=(const QuietGenericErrors&) = delete;

 private:
  xmlGenericErrorFunc oldFunc_;
  void* oldContext_;
};

std::string utf8(std::u16string_view s);
std::u16string utf16(const xmlChar* s);
// The text content of a node and its descendants.
std::u16string contentOf(const xmlNode* n);
inline const xmlChar* xc(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// Sets or clears the per-thread error info; fail() returns code for convenience.
HRESULT fail(HRESULT code, std::u16string_view reason);
HRESULT fail(HRESULT code, const std::string& reasonUtf8);
void succeed();

bool isXmlSpace(char16_t c);
std::u16string_view trimSpace(std::u16string_view s);

// Unlinks a node (element child or attribute) from its parent without freeing it.
void detach(xmlNodePtr n);

// The XML declaration kept as a processing instruction named "xml".
bool isDeclaration(const xmlNode* n);

NodeType domType(const xmlNode* n);

// Markup of a node as MSXML's xml property writes it.
std::u16string serialize(const xmlNode* n);

// Parses text or bytes with the safe options; on success the tree holds the document,
// its white-space-only text removed unless preserved, and the declaration as a node.
struct ParseRequest {
  std::string_view bytes;
  bool forceUtf8 = false;  // bytes are UTF-8 whatever the declaration says
  bool prohibitDtd = true;
  bool preserveWhiteSpace = false;
  std::u16string declaration;  // content of the declaration, found by the caller
  bool hasDeclaration = false;
};
std::shared_ptr<Tree> parseTree(const ParseRequest& request, ParseError* error);

// Finds a leading XML declaration; returns its content ("version='1.0' ...").
bool findDeclaration(std::u16string_view text, std::u16string* content);

// XPath selection over a tree with a context node.
HRESULT selectRaw(const std::shared_ptr<DocumentState>& owner, const std::shared_ptr<Tree>& tree, xmlNodePtr context,
                  std::u16string_view expression, const XPathVariables* variables, std::vector<Node>* out);

// Reads name='value' pairs separated by white space; false when malformed.
bool parsePairs(std::u16string_view s, std::vector<std::pair<std::u16string, std::u16string>>* out);

// Validates a whole document (element null) or one element against a compiled schema.
HRESULT validateWith(const CompiledSchema& schema, xmlDocPtr doc, xmlNodePtr element, ParseError* error);

// Pseudo-attributes of the declaration ("version", "encoding", "standalone").
std::vector<std::pair<std::u16string, std::u16string>> declarationAttributes(std::u16string_view content);

}  // namespace plat::xml
