// The typed MSXML 6 store over a value type T: texts, attributes, values selected by
// XPath, new elements, schemas, and the document-level operations. The concrete store
// supplies the conversions between T, caller text and the DOM's BSTR strings.
#pragma once

#include <string>
#include <string_view>

#include "common/MSXML6StoreBase.h"
#include "common/XmlStoreTmpl.h"
#include "platform/os/base/Bstr.h"

// Characters of a buffer that FormatInt fills: "%d" of any int, with room to spare.
inline constexpr unsigned kIntBufferChars = 32;

template <class T>
class MSXML6StoreTmpl : public XmlStoreTmpl<T>, public MSXML6StoreBase {
 public:
  MSXML6StoreTmpl();
  ~MSXML6StoreTmpl() override;

  const char16_t* LogFeatureLiteral() const override { return u"MSXML6StoreTmpl"; }

  bool ParseXML(const char16_t* xml) override;
  bool GetXML(T* out) override;
  bool GetNodeXML(T* out) override;
  bool SetContext(const char16_t* xpath) override;
  bool GetCurrentNodeName(T* out) override;
  bool AddElementNS(const char16_t* name, const char16_t* namespaceUri) override;
  bool AddElement(const char16_t* name) override;
  bool SetAttribute(const char16_t* name, const char16_t* value) override;
  bool GetAttribute(const char16_t* name, T* out) override;
  bool SetAttributeInt(const char16_t* name, int value) override;
  unsigned GetAttributeLength(const char16_t* name) override;
  int GetAttributeInt(const char16_t* name, int defaultValue) override;
  bool RemoveAttribute(const char16_t* name) override;
  bool SetNodeText(const char16_t* text) override;
  bool SetString(const char16_t* name, const char16_t* value) override;
  bool SetInt(const char16_t* name, int value) override;
  bool GetNodeText(T* out) override;
  bool GetValue(const char16_t* xpath, T* out) override;
  unsigned GetValueLength(const char16_t* xpath) override;
  int GetValueInt(const char16_t* xpath, int defaultValue) override;
  bool Save(const char16_t* path) override;
  bool Load(const char16_t* path) override;
  bool AddSchema(const char16_t* namespaceUri, const char16_t* schemaXml) override;
  bool ClearSchemas() override;
  bool Validate() override;

  // Conversions for T, supplied by the concrete store.
  // Writes value with "%d" into *buffer, allocating 32 characters when it is null.
  virtual void FormatInt(char16_t** buffer, int value) = 0;
  virtual void AssignFromBSTR(T* out, const CComBSTR& result) = 0;
  virtual CComBSTR ValueToBSTR(T value) = 0;
  virtual CComBSTR TextToBSTR(const char16_t* text) = 0;
  // Frees a buffer of FormatInt and sets it null.
  virtual void FreeBuffer(char16_t** buffer) = 0;
  virtual const char16_t* ValueToText(const T& value, bool* mustFree) = 0;

 private:
  // A caller's text in the DOM's form; false when it could not be copied.
  bool ToDom(const char16_t* text, CComBSTR& out);
  // A DOM text handed to the caller through AssignFromBSTR.
  bool Deliver(T* out, std::u16string_view text);
  // The first node xpath selects from the current node, or null.
  plat::xml::Node SelectFirst(const char16_t* xpath);
  // The text of an attribute of the current node, when it has one of that name.
  bool ReadAttribute(const char16_t* name, std::u16string* value);
};
