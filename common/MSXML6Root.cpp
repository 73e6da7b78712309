// Shared state and helpers of the MSXML 6 stores.
#include "common/MSXML6Root.h"

#include <climits>
#include <cstdint>

// Holds what the stores above share: dropping the DOM state in one step, reading decimal numbers
// out of node text, and logging a parse error with its line and reason.
MSXML6Root::MSXML6Root() { SetLogObject2(GetModuleLogHolder()); }

MSXML6Root::~MSXML6Root() = default;

void MSXML6Root::ReleaseState() {
  m_currentNode = plat::xml::Node();
  m_contextNode = plat::xml::Node();
  m_selection.reset();
  m_document = plat::xml::Document();
  m_schemaCache = plat::xml::SchemaCache();
}

int MSXML6Root::ReadDecimal(std::u16string_view text) {
  std::size_t i = 0;
  auto blank = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
  while (i < text.size() && blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i] - u'0');
    // Stopping only above INT_MAX + 1 keeps value far from the 64-bit limit however many digits
    // follow, yet lets 2147483648 through, so "-2147483648" negates to exactly INT_MIN while the
    // same digits without a sign clamp to INT_MAX.
    if (value > static_cast<std::int64_t>(INT_MAX) + 1) break;  // clamped below
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

void MSXML6Root::LogParseError(const plat::xml::ParseError& error) {
  ErrorLine(u"Parse error in line %d: %s\n", static_cast<int>(error.line), error.reason);
}
