// The typed half of the abstract XML store: document-level operations and the value,
// attribute, element and schema operations, with results written into a T.
#pragma once

#include "common/XmlStoreRoot.h"

template <class T>
class XmlStoreTmpl : public virtual XmlStoreRoot {
 public:
  // Replaces the document by the parsed UTF-16 text; false when it does not parse.
  virtual bool ParseXML(const char16_t* xml) = 0;
  // The document element's markup (no declaration, nothing outside it).
  virtual bool GetXML(T* out) = 0;
  virtual bool GetNodeXML(T* out) = 0;
  // Moves the cursor to the first node the path selects and keeps the selection.
  virtual bool SetContext(const char16_t* xpath) = 0;
  virtual bool GetCurrentNodeName(T* out) = 0;
  virtual bool AddElementNS(const char16_t* name, const char16_t* namespaceUri) = 0;
  virtual bool AddElement(const char16_t* name) = 0;
  virtual bool SetAttribute(const char16_t* name, const char16_t* value) = 0;
  virtual bool GetAttribute(const char16_t* name, T* out) = 0;
  virtual bool SetAttributeInt(const char16_t* name, int value) = 0;
  virtual unsigned GetAttributeLength(const char16_t* name) = 0;
  virtual int GetAttributeInt(const char16_t* name, int defaultValue) = 0;
  virtual bool RemoveAttribute(const char16_t* name) = 0;
  virtual bool SetNodeText(const char16_t* text) = 0;
  // Sets the text of the node name selects, of the current node when it is so named,
  // or of a new child element of that name.
  virtual bool SetString(const char16_t* name, const char16_t* value) = 0;
  virtual bool SetInt(const char16_t* name, int value) = 0;
  virtual bool GetNodeText(T* out) = 0;
  virtual bool GetValue(const char16_t* xpath, T* out) = 0;
  virtual unsigned GetValueLength(const char16_t* xpath) = 0;
  virtual int GetValueInt(const char16_t* xpath, int defaultValue) = 0;
  virtual bool Save(const char16_t* path) = 0;
  virtual bool Load(const char16_t* path) = 0;
  virtual bool AddSchema(const char16_t* namespaceUri, const char16_t* schemaXml) = 0;
  virtual bool ClearSchemas() = 0;
  virtual bool Validate() = 0;
};
