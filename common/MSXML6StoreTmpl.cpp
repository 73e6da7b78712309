// Typed operations of the MSXML 6 stores, built for both value types.
#include "common/MSXML6StoreTmpl.h"

#include <optional>

#include "platform/os/fs/Paths.h"

using plat::xml::Document;
using plat::xml::Node;
using plat::xml::NodeType;
using plat::xml::SchemaCache;

template <class T>
MSXML6StoreTmpl<T>::MSXML6StoreTmpl() {
  SetLogObject2(GetModuleLogHolder());
}

template <class T>
MSXML6StoreTmpl<T>::~MSXML6StoreTmpl() = default;

template <class T>
bool MSXML6StoreTmpl<T>::ToDom(const char16_t* text, CComBSTR& out) {
  out = TextToBSTR(text);
  // A null BSTR counts as failure only when there was text to copy; null or empty caller text
  // passes as an empty string.
  return text == nullptr || *text == 0 || !!out;
}

template <class T>
bool MSXML6StoreTmpl<T>::Deliver(T* out, std::u16string_view text) {
  if (out == nullptr) return false;
  CComBSTR result(text);
  if (!result && !text.empty()) return false;
  AssignFromBSTR(out, result);
  return true;
}

// A null node stands for no cursor, no match and a failed query alike; m_hrLast tells more when
// the query ran. The selection that GoToNextSelected walks is not touched.
template <class T>
Node MSXML6StoreTmpl<T>::SelectFirst(const char16_t* xpath) {
  CComBSTR path;
  if (!m_currentNode || !ToDom(xpath, path)) return Node();
  Node found;
  m_hrLast = m_currentNode.selectSingleNode(path.view(), &found);
  return m_hrLast == S_OK ? found : Node();
}

template <class T>
bool MSXML6StoreTmpl<T>::ReadAttribute(const char16_t* name, std::u16string* value) {
  CComBSTR attr;
  if (!m_currentNode || !ToDom(name, attr)) return false;
  std::optional<std::u16string> found = m_currentNode.getAttribute(attr.view());
  // Only a missing attribute fails. One that is present but empty succeeds, so GetAttribute
  // returns true with an empty string and GetAttributeInt returns 0 instead of the default.
  if (!found) return false;
  *value = std::move(*found);
  return true;
}

template <class T>
bool MSXML6StoreTmpl<T>::ParseXML(const char16_t* xml) {
  return XmlStoreNoThrow(false, [&] {
    // The old document, cursor, selection and schema cache are gone even if the new text fails to
    // parse, so schemas have to be added after parsing, not before.
    Close();
    Initialize();
    if (!m_document) return false;
    CComBSTR text;
    if (!ToDom(xml, text)) return false;
    m_hrLast = m_document.loadXML(text.view());
    // Compared with S_OK and not tested with FAILED, because MSXML reports malformed text as
    // S_FALSE, which is a success code.
    if (m_hrLast != S_OK) LogParseError(m_document.parseError());
    return m_hrLast == S_OK;
  });
}

template <class T>
bool MSXML6StoreTmpl<T>::GetXML(T* out) {
  return XmlStoreNoThrow(false, [&] {
    // Serialises from the document element, so comments or declarations before the root element
    // are not in the result.
    const Node root = m_document ? m_document.documentElement() : Node();
    if (!root) return false;
    return Deliver(out, root.xml());
  });
}

template <class T>
bool MSXML6StoreTmpl<T>::GetNodeXML(T* out) {
  return XmlStoreNoThrow(false, [&] { return m_currentNode && Deliver(out, m_currentNode.xml()); });
}

template <class T>
bool MSXML6StoreTmpl<T>::SetContext(const char16_t* xpath) {
  return XmlStoreNoThrow(false, [&] {
    CComBSTR path;
    if (!ToDom(xpath, path)) return false;
    return SelectContext(path.view());
  });
}

template <class T>
bool MSXML6StoreTmpl<T>::GetCurrentNodeName(T* out) {
  return XmlStoreNoThrow(false, [&] {
    // A mere name query can therefore place the cursor, and replace the stored selection, when
    // none was set.
    if (!m_contextNode && !SeekRootNode()) return false;
    return Deliver(out, m_contextNode.nodeName());
  });
}

template <class T>
bool MSXML6StoreTmpl<T>::AddElementNS(const char16_t* name, const char16_t* namespaceUri) {
  return XmlStoreNoThrow(false, [&] {
    CComBSTR elementName, uri;
    if (!m_document || !ToDom(name, elementName) || !ToDom(namespaceUri, uri)) return false;
    Node created;
    m_hrLast = m_document.createNode(NodeType::Element, elementName.view(), uri.view(), &created);
    if (m_hrLast != S_OK) return false;
    Node appended;
    // Without a cursor the element becomes a child of the document itself, which is how the root
    // is made. The cursor then moves onto the new element, so adding a and then b gives
    // <a><b/></a>; SeekParent in between is needed to add siblings.
    m_hrLast =
        m_currentNode ? m_currentNode.appendChild(created, &appended) : m_document.appendChild(created, &appended);
    if (m_hrLast != S_OK || !appended) return false;
    SetCursor(appended);
    return true;
  });
}

template <class T>
bool MSXML6StoreTmpl<T>::AddElement(const char16_t* name) {
  return AddElementNS(name, u"");
}

template <class T>
bool MSXML6StoreTmpl<T>::SetAttribute(const char16_t* name, const char16_t* value) {
  return XmlStoreNoThrow(false, [&] {
    if (!m_currentNode || m_currentNode.nodeType() != NodeType::Element) return false;
    CComBSTR attr, text;
    if (!ToDom(name, attr) || !ToDom(value, text)) return false;
    m_hrLast = m_currentNode.setAttribute(attr.view(), text.view());
    return m_hrLast == S_OK;
  });
}

template <class T>
bool MSXML6StoreTmpl<T>::GetAttribute(const char16_t* name, T* out) {
  return XmlStoreNoThrow(false, [&] {
    std::u16string value;
    return out != nullptr && ReadAttribute(name, &value) && Deliver(out, value);
  });
}

template <class T>
bool MSXML6StoreTmpl<T>::SetAttributeInt(const char16_t* name, int value) {
  return XmlStoreNoThrow(false, [&] {
    char16_t* buffer = nullptr;
    FormatInt(&buffer, value);
    if (buffer == nullptr) return false;
    // SetAttribute lets no exception out, so the buffer is freed on the failure path as well.
    const bool result = SetAttribute(name, buffer);
    FreeBuffer(&buffer);
    return result;
  });
}

template <class T>
unsigned MSXML6StoreTmpl<T>::GetAttributeLength(const char16_t* name) {
  return XmlStoreNoThrow(0u, [&] {
    std::u16string value;
    return ReadAttribute(name, &value) ? static_cast<unsigned>(value.size()) : 0u;
  });
}

template <class T>
int MSXML6StoreTmpl<T>::GetAttributeInt(const char16_t* name, int defaultValue) {
  return XmlStoreNoThrow(defaultValue, [&] {
    std::u16string value;
    return ReadAttribute(name, &value) ? ReadDecimal(value) : defaultValue;
  });
}

template <class T>
bool MSXML6StoreTmpl<T>::RemoveAttribute(const char16_t* name) {
  return XmlStoreNoThrow(false, [&] {
    if (!m_currentNode || m_currentNode.nodeType() != NodeType::Element) return false;
    CComBSTR attr;
    if (!ToDom(name, attr)) return false;
    m_hrLast = m_currentNode.removeAttribute(attr.view());
    return m_hrLast == S_OK;
  });
}

template <class T>
bool MSXML6StoreTmpl<T>::SetNodeText(const char16_t* text) {
  return XmlStoreNoThrow(false, [&] {
    CComBSTR value;
    if (!m_currentNode || !ToDom(text, value)) return false;
    m_hrLast = m_currentNode.setText(value.view());
    return m_hrLast == S_OK;
  });
}

// The text assignments report their own result: a node that takes no text (the
// document node, say) makes SetString fail rather than claim a value it did not store.
template <class T>
bool MSXML6StoreTmpl<T>::SetString(const char16_t* name, const char16_t* value) {
  return XmlStoreNoThrow(false, [&] {
    if (!m_currentNode) return false;
    CComBSTR nodeName, text;
    if (!ToDom(name, nodeName) || !ToDom(value, text)) return false;
    // The name serves first as an XPath, then as the current node's own name, and last as the name
    // of a new child. With the cursor on a in <a><b>1</b></a>, "b" rewrites the child, "a" sets
    // the text of a itself, and "c" appends a new element. The cursor stays on a in all three
    // cases.
    Node target = SelectFirst(name);
    if (!target && m_currentNode.nodeName() == nodeName.view()) target = m_currentNode;
    if (target) {
      m_hrLast = target.setText(text.view());
      return m_hrLast == S_OK;
    }
    Node created;
    m_hrLast = m_document ? m_document.createNode(NodeType::Element, nodeName.view(), u"", &created) : E_FAIL;
    if (FAILED(m_hrLast)) return false;
    // The text goes in before the element is attached, so a failure here leaves the document
    // unchanged.
    m_hrLast = created.setText(text.view());
    if (FAILED(m_hrLast)) return false;
    m_hrLast = m_currentNode.appendChild(created);
    return SUCCEEDED(m_hrLast);
  });
}

template <class T>
bool MSXML6StoreTmpl<T>::SetInt(const char16_t* name, int value) {
  return XmlStoreNoThrow(false, [&] {
    char16_t* buffer = nullptr;
    FormatInt(&buffer, value);
    if (buffer == nullptr) return false;
    const bool result = SetString(name, buffer);
    FreeBuffer(&buffer);
    return result;
  });
}

template <class T>
bool MSXML6StoreTmpl<T>::GetNodeText(T* out) {
  return XmlStoreNoThrow(false, [&] { return m_currentNode && Deliver(out, m_currentNode.text()); });
}

template <class T>
bool MSXML6StoreTmpl<T>::GetValue(const char16_t* xpath, T* out) {
  return XmlStoreNoThrow(false, [&] {
    if (out == nullptr) return false;
    const Node found = SelectFirst(xpath);
    return found && Deliver(out, found.text());
  });
}

// Zero means either no match or a match with empty text; GetValue tells the two apart.
template <class T>
unsigned MSXML6StoreTmpl<T>::GetValueLength(const char16_t* xpath) {
  return XmlStoreNoThrow(0u, [&] {
    const Node found = SelectFirst(xpath);
    return found ? static_cast<unsigned>(found.text().size()) : 0u;
  });
}

template <class T>
int MSXML6StoreTmpl<T>::GetValueInt(const char16_t* xpath, int defaultValue) {
  return XmlStoreNoThrow(defaultValue, [&] {
    const Node found = SelectFirst(xpath);
    // The default is for a missing node; a node whose text has no leading number gives 0.
    return found ? ReadDecimal(found.text()) : defaultValue;
  });
}

template <class T>
bool MSXML6StoreTmpl<T>::Save(const char16_t* path) {
  return XmlStoreNoThrow(false, [&] {
    CComBSTR file;
    if (!m_document || !ToDom(path, file)) return false;
    const std::filesystem::path host = plat::fs::toHostPath(file.view());
    // An empty result means the path has no host form, and nothing is written.
    if (host.empty()) return false;
    m_hrLast = m_document.save(host);
    return !FAILED(m_hrLast);
  });
}

template <class T>
bool MSXML6StoreTmpl<T>::Load(const char16_t* path) {
  return XmlStoreNoThrow(false, [&] {
    Close();
    Initialize();
    if (!m_document) return false;
    // DTDs are allowed in files; the DOM still refuses every entity declaration and
    // never fetches anything outside the file.
    m_document.setProperty(u"ProhibitDTD", false);
    // Loading checks only that the file is well formed; checking against schemas is left to
    // Validate.
    m_document.setValidateOnParse(false);
    CComBSTR file;
    if (!ToDom(path, file)) return false;
    m_hrLast = m_document.load(plat::fs::toHostPath(file.view()));
    if (m_hrLast != S_OK) LogParseError(m_document.parseError());
    return m_hrLast == S_OK;
  });
}

template <class T>
bool MSXML6StoreTmpl<T>::AddSchema(const char16_t* namespaceUri, const char16_t* schemaXml) {
  return XmlStoreNoThrow(false, [&] {
    if (!m_document) return false;
    // The cache is created once and later calls add to it, so schemas for several namespaces build
    // up until ClearSchemas, Close or a new parse drops them. A schema that fails to load leaves
    // the earlier ones in place.
    if (!m_schemaCache) {
      m_schemaCache = SchemaCache::create();
      m_hrLast = m_schemaCache ? S_OK : E_OUTOFMEMORY;
      if (FAILED(m_hrLast)) {
        ErrorLine(u"MSXML6StoreTmpl::AddSchema failed, hr=%x\n", m_hrLast);
        return false;
      }
    }
    Document schema = Document::create();
    m_hrLast = schema ? S_OK : E_OUTOFMEMORY;
    if (FAILED(m_hrLast)) {
      ErrorLine(u"MSXML6Store::Initialize failed, hr=%x\n", m_hrLast);
      return false;
    }
    CComBSTR uri, text;
    if (!ToDom(namespaceUri, uri) || !ToDom(schemaXml, text)) return false;
    m_hrLast = schema.loadXML(text.view());
    if (m_hrLast != S_OK) {
      LogParseError(schema.parseError());
      return false;
    }
    m_hrLast = m_schemaCache.add(uri.view(), schema);
    return m_hrLast == S_OK;
  });
}

template <class T>
bool MSXML6StoreTmpl<T>::ClearSchemas() {
  return XmlStoreNoThrow(false, [&] {
    if (!m_document || !m_schemaCache) return false;
    // The document is detached from the cache before the store lets go of its own reference, so
    // later validation cannot use the cleared schemas.
    m_document.setSchemas(SchemaCache());
    m_schemaCache = SchemaCache();
    return true;
  });
}

template <class T>
bool MSXML6StoreTmpl<T>::Validate() {
  return XmlStoreNoThrow(false, [&] {
    if (!m_document || !m_schemaCache) return false;
    // Attached on each call, so schemas added since the last validation, or a cache created after
    // ClearSchemas, are taken into account.
    m_document.setSchemas(m_schemaCache);
    m_hrLast = m_document.validate();
    if (m_hrLast != S_OK) LogParseError(m_document.parseError());
    return m_hrLast == S_OK;
  });
}

// The member bodies are in this source file, so these are the value types other sources can link
// against; a store over a third type needs its own line here.
template class MSXML6StoreTmpl<std::u16string>;
template class MSXML6StoreTmpl<CComBSTR>;
