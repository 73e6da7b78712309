// A collection of compiled XML schemas by target namespace (MSXML 6's XMLSchemaCache60).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/msxml/XmlResult.h"

namespace plat::xml {

class Document;
struct CompiledSchema;

class SchemaCache {
 public:
  SchemaCache() = default;  // a null handle
  static SchemaCache create();

  explicit operator bool() const { return state_ != nullptr; }

  // Compiles an XSD and files it under namespaceURI ("" for a schema without target
  // namespace), replacing any schema there. The URI must equal the schema's
  // targetNamespace. Nothing outside the text is loaded: a schema that includes,
  // redefines or imports by location is refused. Failure codes with lastError()'s reason.
  HRESULT add(std::u16string_view namespaceURI, std::u16string_view schemaText);
  HRESULT add(std::u16string_view namespaceURI, const Document& schema);
  HRESULT remove(std::u16string_view namespaceURI);
  long length() const;
  std::vector<std::u16string> namespaceURIs() const;

  // For the stand-in's own implementation: the schema filed under a namespace, or null.
  std::shared_ptr<const CompiledSchema> find(std::u16string_view namespaceURI) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace plat::xml
