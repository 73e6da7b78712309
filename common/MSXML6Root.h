// The shared state of the MSXML 6 stores: one DOM document, the cursor on it, the last
// selection and the schema cache, with the logging operations every store carries.
#pragma once

#include <optional>
#include <string_view>

#include "common/LogClient.h"
#include "common/XmlStoreRoot.h"
#include "platform/os/base/Types.h"
#include "platform/os/msxml/Document.h"
#include "platform/os/msxml/Node.h"
#include "platform/os/msxml/SchemaCache.h"
#include "platform/os/msxml/XmlResult.h"

class MSXML6Root : public virtual XmlStoreRoot, public CLogClient {
 public:
  MSXML6Root();
  ~MSXML6Root() override;
  MSXML6Root(const MSXML6Root&) = delete;
  MSXML6Root& operator=(const MSXML6Root&) = delete;

  const char16_t* LogFeatureLiteral() const override { return u"MSXML6Root"; }

 protected:
  // Current and context node always name one node; both move together.
  void SetCursor(const plat::xml::Node& node) {
    m_currentNode = node;
    m_contextNode = node;
  }
  void ReleaseState();

  // Reads text as _wtoi does: blanks, an optional sign, then decimal digits up to the
  // first other character; 0 without digits; clamped to the int range.
  static int ReadDecimal(std::u16string_view text);

  // "Parse error in line %d: %s\n" at the error level, when error lines are enabled.
  void LogParseError(const plat::xml::ParseError& error);

  plat::xml::Document m_document;                  // null until Initialize
  plat::xml::Node m_currentNode;                   // the cursor
  plat::xml::Node m_contextNode;                   // moved together with the cursor
  std::optional<plat::xml::NodeList> m_selection;  // the node list of the last SetContext
  HRESULT m_hrLast = S_OK;                         // result of the last DOM call recorded
  plat::xml::SchemaCache m_schemaCache;            // null until the first AddSchema
};

// Runs body, turning any exception into fallback: no store operation throws.
template <class R, class F>
R XmlStoreNoThrow(R fallback, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}
