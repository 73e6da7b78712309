// BSTR, the length-prefixed UTF-16 string that crosses COM interfaces, and CComBSTR,
// the owner that frees it. Allocated with malloc, so any module of the process may free it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Types.h"

namespace plat {

// Memory layout, as on Windows: a 4-byte byte length, then the text, then a zero char16_t.
// The BSTR points at the text. All functions treat a null BSTR as the empty string.

// Returns null when out of memory or the length cannot be represented.
BSTR bstrAlloc(std::u16string_view text);
// len characters; text may be null (the characters are then zero).
BSTR bstrAllocLen(const char16_t* text, unsigned len);
// byteLen bytes (may be odd); bytes may be null (zero-filled).
BSTR bstrAllocByteLen(const char* bytes, unsigned byteLen);
void bstrFree(BSTR s);
unsigned bstrLen(BSTR s);
unsigned bstrByteLen(BSTR s);
// Replaces *target with a new BSTR of the text (which may lie inside *target).
// On failure *target is unchanged and false is returned.
bool bstrRealloc(BSTR* target, std::u16string_view text);
bool bstrReallocLen(BSTR* target, const char16_t* text, unsigned len);
// The text as a view (empty for null), including any embedded zeros.
std::u16string_view bstrView(BSTR s);

}  // namespace plat

// Owns one BSTR (m_str, possibly null).
class CComBSTR {
 public:
  BSTR m_str = nullptr;

  CComBSTR() = default;
  CComBSTR(const char16_t* text);  // null stays null
  explicit CComBSTR(std::u16string_view text);
  explicit CComBSTR(const std::u16string& text) : CComBSTR(std::u16string_view(text)) {}
  CComBSTR(int len, const char16_t* text);  // len characters; text may be null
  CComBSTR(const CComBSTR& other);
  CComBSTR(CComBSTR&& other) noexcept : m_str(other.m_str) { other.m_str = nullptr; }
  ~CComBSTR() { plat::bstrFree(m_str); }

  CComBSTR& operator=(const CComBSTR& other);
  CComBSTR& operator=(CComBSTR&& other) noexcept;
  CComBSTR& operator=(const char16_t* text);
  CComBSTR& operator=(std::u16string_view text);

  operator BSTR() const { return m_str; }
  // For out parameters: frees the current string first, then hands out its slot.
  BSTR* operator&();
  bool operator!() const { return m_str == nullptr; }

  unsigned Length() const { return plat::bstrLen(m_str); }
  unsigned ByteLength() const { return plat::bstrByteLen(m_str); }
  std::u16string_view view() const { return plat::bstrView(m_str); }

  // Takes ownership of s, freeing the current string.
  void Attach(BSTR s);
  // Gives up ownership; the caller frees the result.
  BSTR Detach();
  // A new BSTR with the same text (null for null); the caller frees it.
  BSTR Copy() const;
  HRESULT CopyTo(BSTR* out) const;
  void Empty();

  HRESULT Append(std::u16string_view text);
  HRESULT Append(const char16_t* text, int len);
  HRESULT Append(const char16_t* text);
  HRESULT Append(const CComBSTR& other) { return Append(other.view()); }
  HRESULT Append(char16_t ch) { return Append(std::u16string_view(&ch, 1)); }
  HRESULT AppendBSTR(BSTR s) { return Append(plat::bstrView(s)); }
  HRESULT AppendBytes(const char* bytes, int byteLen);
  CComBSTR& operator+=(std::u16string_view text) {
    Append(text);
    return *this;
  }
  CComBSTR& operator+=(const CComBSTR& other) { return *this += other.view(); }

  // Compared by content; a null string equals an empty one.
  friend bool operator==(const CComBSTR& a, const CComBSTR& b) { return a.view() == b.view(); }
  friend bool operator==(const CComBSTR& a, std::u16string_view b) { return a.view() == b; }
  friend bool operator==(const CComBSTR& a, const char16_t* b) {
    return a.view() == (b ? std::u16string_view(b) : std::u16string_view());
  }
  friend bool operator<(const CComBSTR& a, const CComBSTR& b) { return a.view() < b.view(); }
};
