// BSTR allocation with the Windows memory layout, and its owner CComBSTR.
#include "Bstr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace plat {

namespace {
constexpr std::size_t kPrefix = sizeof(std::uint32_t);
// The byte length must fit the 32-bit prefix with room for the terminator.
constexpr std::uint64_t kMaxBytes = 0x7FFFFFF0u;

char* blockOf(BSTR s) { return reinterpret_cast<char*>(s) - kPrefix; }

// Backs the three public allocators. The length prefix counts the bytes without the terminator:
// for u"ab", byteLen is 4, malloc gets 4 + 4 + 2 = 10 bytes, and the BSTR returned is block + 4.
BSTR allocBytes(const void* bytes, std::uint64_t byteLen) {
  if (byteLen > kMaxBytes) return nullptr;
  char* block = static_cast<char*>(std::malloc(kPrefix + byteLen + sizeof(char16_t)));
  if (!block) return nullptr;
  const std::uint32_t len32 = static_cast<std::uint32_t>(byteLen);
  std::memcpy(block, &len32, kPrefix);
  if (bytes)
    std::memcpy(block + kPrefix, bytes, byteLen);
  else
    std::memset(block + kPrefix, 0, byteLen);
  // byteLen may be odd, so the terminator can start at an odd offset; memset writes it there
  // without needing alignment.
  std::memset(block + kPrefix + byteLen, 0, sizeof(char16_t));
  return reinterpret_cast<BSTR>(block + kPrefix);
}
}  // namespace

// An empty view still allocates, so the result is a non-null BSTR of length 0.
BSTR bstrAlloc(std::u16string_view text) { return allocBytes(text.data(), std::uint64_t{text.size()} * 2); }

// The length is widened before doubling: 0x80000000 characters become 0x100000000 bytes, which
// allocBytes rejects, where 32-bit arithmetic would wrap to 0.
BSTR bstrAllocLen(const char16_t* text, unsigned len) { return allocBytes(text, std::uint64_t{len} * 2); }

BSTR bstrAllocByteLen(const char* bytes, unsigned byteLen) { return allocBytes(bytes, byteLen); }

void bstrFree(BSTR s) {
  if (s) std::free(blockOf(s));
}

unsigned bstrByteLen(BSTR s) {
  if (!s) return 0;
  std::uint32_t len = 0;
  std::memcpy(&len, blockOf(s), kPrefix);
  return len;
}

// Rounds down, so a BSTR of 5 bytes has 2 characters.
unsigned bstrLen(BSTR s) { return bstrByteLen(s) / 2; }

std::u16string_view bstrView(BSTR s) { return s ? std::u16string_view(s, bstrLen(s)) : std::u16string_view(); }

bool bstrRealloc(BSTR* target, std::u16string_view text) {
  if (!target) return false;
  BSTR fresh = bstrAlloc(text);  // before freeing: text may lie inside *target
  if (!fresh) return false;
  bstrFree(*target);
  *target = fresh;
  return true;
}

bool bstrReallocLen(BSTR* target, const char16_t* text, unsigned len) {
  if (!target) return false;
  BSTR fresh = bstrAllocLen(text, len);
  if (!fresh) return false;
  bstrFree(*target);
  *target = fresh;
  return true;
}

}  // namespace plat

CComBSTR::CComBSTR(const char16_t* text) {
  if (text) m_str = plat::bstrAlloc(text);
}

CComBSTR::CComBSTR(std::u16string_view text) : m_str(plat::bstrAlloc(text)) {}

CComBSTR::CComBSTR(int len, const char16_t* text) {
  if (len >= 0) m_str = plat::bstrAllocLen(text, static_cast<unsigned>(len));
}

CComBSTR::CComBSTR(const CComBSTR& other) : m_str(other.Copy()) {}

CComBSTR& CComBSTR::operator=(const CComBSTR& other) {
  if (this != std::addressof(other)) {
    // Copied before the old string is freed. If the allocation fails, the target ends up null and
    // does not keep its old text.
    BSTR fresh = other.Copy();
    plat::bstrFree(m_str);
    m_str = fresh;
  }
  return *this;
}

CComBSTR& CComBSTR::operator=(CComBSTR&& other) noexcept {
  // The class's own operator& empties the string and returns its slot, so std::addressof is needed
  // to get the object's address.
  if (this != std::addressof(other)) {
    plat::bstrFree(m_str);
    m_str = other.m_str;
    other.m_str = nullptr;
  }
  return *this;
}

CComBSTR& CComBSTR::operator=(const char16_t* text) {
  // Allocated before the free because text may point into m_str, as in s = s.m_str + 1.
  BSTR fresh = text ? plat::bstrAlloc(text) : nullptr;
  plat::bstrFree(m_str);
  m_str = fresh;
  return *this;
}

CComBSTR& CComBSTR::operator=(std::u16string_view text) {
  // An empty view gives an allocated empty string, while a null pointer in the overload above
  // gives a null BSTR.
  BSTR fresh = plat::bstrAlloc(text);
  plat::bstrFree(m_str);
  m_str = fresh;
  return *this;
}

BSTR* CComBSTR::operator&() {
  // A callee overwrites the slot without looking at it, so a string left there would leak.
  Empty();
  return &m_str;
}

void CComBSTR::Attach(BSTR s) {
  // Without this test, attaching the string already held would free it and keep the dangling
  // pointer.
  if (s == m_str) return;
  plat::bstrFree(m_str);
  m_str = s;
}

BSTR CComBSTR::Detach() {
  BSTR s = m_str;
  m_str = nullptr;
  return s;
}

BSTR CComBSTR::Copy() const {
  if (!m_str) return nullptr;
  // Copying by byte count preserves embedded zeros and an odd last byte.
  return plat::bstrAllocByteLen(reinterpret_cast<const char*>(m_str), ByteLength());
}

HRESULT CComBSTR::CopyTo(BSTR* out) const {
  if (!out) return E_POINTER;
  *out = Copy();
  // A null source copies to null and succeeds; only a null copy of a non-null string means that
  // memory ran out.
  if (m_str && !*out) return E_OUTOFMEMORY;
  return S_OK;
}

void CComBSTR::Empty() {
  plat::bstrFree(m_str);
  m_str = nullptr;
}

HRESULT CComBSTR::AppendBytes(const char* bytes, int byteLen) {
  if (byteLen < 0) return E_INVALIDARG;
  if (byteLen == 0) return S_OK;
  if (!bytes) return E_INVALIDARG;
  const unsigned have = ByteLength();
  const std::uint64_t total = std::uint64_t{have} + static_cast<unsigned>(byteLen);
  if (total > 0x7FFFFFF0u) return E_OUTOFMEMORY;
  // A null source gives a zero-filled block with prefix and terminator already in place, so only
  // the two parts remain to be copied.
  BSTR fresh = plat::bstrAllocByteLen(nullptr, static_cast<unsigned>(total));
  if (!fresh) return E_OUTOFMEMORY;
  char* dst = reinterpret_cast<char*>(fresh);
  if (m_str) std::memcpy(dst, m_str, have);
  std::memcpy(dst + have, bytes, static_cast<unsigned>(byteLen));  // bytes may lie inside m_str
  plat::bstrFree(m_str);
  m_str = fresh;
  return S_OK;
}

HRESULT CComBSTR::Append(std::u16string_view text) {
  // Keeps the doubled size within int for AppendBytes: 0x3FFFFFF0 characters are 0x7FFFFFE0 bytes.
  if (text.size() > 0x3FFFFFF0u) return E_OUTOFMEMORY;
  if (text.empty()) {
    if (!m_str) m_str = plat::bstrAlloc(u"");  // appending to null gives an empty string
    return m_str ? S_OK : E_OUTOFMEMORY;
  }
  return AppendBytes(reinterpret_cast<const char*>(text.data()), static_cast<int>(text.size() * 2));
}

HRESULT CComBSTR::Append(const char16_t* text, int len) {
  if (len < 0) return E_INVALIDARG;
  if (len > 0 && !text) return E_INVALIDARG;
  return Append(std::u16string_view(text, static_cast<std::size_t>(len)));
}

HRESULT CComBSTR::Append(const char16_t* text) {
  // Null text leaves even a null string null, unlike empty text, which turns it into an allocated
  // empty one.
  if (!text) return S_OK;
  return Append(std::u16string_view(text));
}
