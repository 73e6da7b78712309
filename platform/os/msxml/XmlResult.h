// Result codes, parse-error records and the per-thread error text of the XML DOM stand-in.
#pragma once

#include <string>

#include "platform/os/base/Types.h"

namespace plat::xml {

// Failure codes of the parser, selection and validation. They sit in the range the
// MSXML parser uses for its own errors; only their failure bit is relied on.
inline constexpr HRESULT XML_E_PARSE = static_cast<HRESULT>(0xC00CE500u);  // not well-formed
inline constexpr HRESULT XML_E_EMPTY = static_cast<HRESULT>(0xC00CE558u);  // no document element
inline constexpr HRESULT XML_E_DTD_PROHIBITED = static_cast<HRESULT>(0xC00CE5A0u);
inline constexpr HRESULT XML_E_ENTITY_REFUSED = static_cast<HRESULT>(0xC00CE5A1u);
inline constexpr HRESULT XML_E_XPATH = static_cast<HRESULT>(0xC00CE5B0u);  // bad expression
inline constexpr HRESULT XML_E_XPATH_NOT_NODES = static_cast<HRESULT>(0xC00CE5B1u);
inline constexpr HRESULT XML_E_INVALID = static_cast<HRESULT>(0xC00CE014u);  // schema validation
inline constexpr HRESULT XML_E_NO_SCHEMA = static_cast<HRESULT>(0xC00CE224u);
inline constexpr HRESULT XML_E_SCHEMA = static_cast<HRESULT>(0xC00CE5C0u);     // schema does not compile
inline constexpr HRESULT XML_E_HIERARCHY = static_cast<HRESULT>(0xC00CE5D0u);  // node may not go there

// What went wrong in the last parse or validation of a document (MSXML's parseError).
// errorCode is S_OK after a success; line and linePos count from 1, 0 when unknown.
struct ParseError {
  HRESULT errorCode = S_OK;
  long line = 0;
  long linePos = 0;
  std::u16string reason;
};

// The reason text of the last failing call on this thread, as COM's error info gives
// it after a failed method. Calls that succeed clear it.
struct ErrorInfo {
  HRESULT code = S_OK;
  std::u16string reason;
};
const ErrorInfo& lastError();

}  // namespace plat::xml
