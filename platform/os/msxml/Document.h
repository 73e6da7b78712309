// An XML DOM document (MSXML 6's DOMDocument60): parsing from UTF-16 text or a file,
// node creation, properties, XPath selection, output and schema validation.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/os/msxml/Node.h"
#include "platform/os/msxml/SchemaCache.h"
#include "platform/os/msxml/XmlResult.h"

namespace plat::xml {

class Document {
 public:
  Document() = default;  // a null handle
  // A new empty document with MSXML 6's defaults: DTDs prohibited, white space not
  // preserved, XPath selection without namespaces, validate-on-parse on.
  static Document create();

  explicit operator bool() const { return state_ != nullptr; }
  bool operator==(const Document& other) const { return state_ == other.state_; }

  // Replaces the content by the parsed text. The text is UTF-16 whatever its
  // declaration names. S_OK, or S_FALSE with parseError() filled when it does not
  // parse (the old content is then gone, as in MSXML).
  HRESULT loadXML(std::u16string_view text);
  // Loads a file; its encoding comes from its byte-order mark or declaration.
  // S_FALSE with parseError() when the file cannot be read or does not parse.
  HRESULT load(const std::filesystem::path& file);
  // Writes the document in the encoding its declaration names (UTF-8 when none).
  HRESULT save(const std::filesystem::path& file) const;

  const ParseError& parseError() const;

  Node documentElement() const;
  Node node() const;  // the document node itself
  std::u16string xml() const;
  std::u16string text() const;

  // MSXML's second-level properties. String properties: "SelectionLanguage" (only
  // "XPath"), "SelectionNamespaces" ("xmlns:a='uri' xmlns:b='uri'"). Boolean ones:
  // "ProhibitDTD", "ResolveExternals" and "AllowDocumentFunction" (only false),
  // "NewParser" and "MultipleErrorMessages" (accepted, no effect).
  HRESULT setProperty(std::u16string_view name, std::u16string_view value);
  HRESULT setProperty(std::u16string_view name, const char16_t* value) {
    return setProperty(name, std::u16string_view(value != nullptr ? value : u""));
  }
  HRESULT setProperty(std::u16string_view name, bool value);
  HRESULT getProperty(std::u16string_view name, std::u16string* value) const;
  HRESULT getProperty(std::u16string_view name, bool* value) const;

  bool preserveWhiteSpace() const;
  void setPreserveWhiteSpace(bool preserve);
  bool validateOnParse() const;
  void setValidateOnParse(bool validate);

  // Node factories; the nodes belong to this document and have no parent yet.
  HRESULT createElement(std::u16string_view name, Node* out);
  // type Element or Attribute may name a namespace ("" for none); other types ignore it.
  HRESULT createNode(NodeType type, std::u16string_view name, std::u16string_view namespaceURI, Node* out);
  HRESULT createTextNode(std::u16string_view data, Node* out);
  HRESULT createCDATASection(std::u16string_view data, Node* out);
  HRESULT createComment(std::u16string_view data, Node* out);
  HRESULT createProcessingInstruction(std::u16string_view target, std::u16string_view data, Node* out);
  // A deep or shallow copy of a node of any document, owned by this one.
  HRESULT importNode(const Node& node, bool deep, Node* out);

  HRESULT appendChild(const Node& child, Node* inserted = nullptr);
  HRESULT selectNodes(std::u16string_view expression, NodeList* result) const;
  HRESULT selectSingleNode(std::u16string_view expression, Node* result) const;

  // The schemas validate() uses (MSXML's schemas property); a null cache removes them.
  void setSchemas(const SchemaCache& schemas);
  SchemaCache schemas() const;
  // Validates the whole document against the schema of its document element's
  // namespace. S_OK when valid; otherwise a failure code, with parseError() filled.
  HRESULT validate();
  // Validates one element and its content; the error goes to *error.
  HRESULT validateNode(const Node& element, ParseError* error);

  // For the stand-in's own implementation.
  explicit Document(std::shared_ptr<DocumentState> state);
  const std::shared_ptr<DocumentState>& state() const { return state_; }

 private:
  std::shared_ptr<DocumentState> state_;
};

}  // namespace plat::xml
