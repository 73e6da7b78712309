/*
 * Checks the BSTR functions and the CComBSTR class that owns such a string. The first tests look
 * at raw memory: a byte count in front of the text and a zero character after it. The later ones
 * follow ownership through copies, moves, Attach, Detach and out parameters. Raw strings are freed
 * by hand here, while those held by a CComBSTR are left to the object, so a test that takes a
 * string out must free it or attach it again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/os/base/Bstr.h"

namespace {

// Reads the 32-bit count stored just before the first character; s must not be null. The count is
// in bytes, so "abc" gives 6.
std::uint32_t prefixOf(BSTR s) {
  std::uint32_t n = 0;
  std::memcpy(&n, reinterpret_cast<const char*>(s) - 4, 4);
  return n;
}

TEST(Bstr, LayoutMatchesWindows) {
  BSTR s = plat::bstrAlloc(u"abc");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(prefixOf(s), 6u);
  EXPECT_EQ(s[3], u'\0');
  EXPECT_EQ(plat::bstrLen(s), 3u);
  EXPECT_EQ(plat::bstrByteLen(s), 6u);
  plat::bstrFree(s);

  // Embedded zeros are part of the text.
  const char16_t withZero[] = {u'a', u'\0', u'b'};
  // The array has no terminator, so the length has to come from the argument; a scan for zero
  // would stop after the first character.
  s = plat::bstrAllocLen(withZero, 3);
  EXPECT_EQ(plat::bstrLen(s), 3u);
  EXPECT_EQ(plat::bstrView(s), std::u16string_view(withZero, 3));
  plat::bstrFree(s);

  // An odd byte length is kept, with a whole zero character after it.
  s = plat::bstrAllocByteLen("xyz", 3);
  EXPECT_EQ(plat::bstrByteLen(s), 3u);
  // Three bytes hold only one whole character, so the character length rounds down.
  EXPECT_EQ(plat::bstrLen(s), 1u);
  EXPECT_EQ(std::memcmp(s, "xyz\0\0", 5), 0);
  plat::bstrFree(s);

  // A null source with a length asks for that many characters, which are expected to be zero.
  s = plat::bstrAllocLen(nullptr, 4);
  EXPECT_EQ(plat::bstrView(s), std::u16string_view(u"\0\0\0\0", 4));
  plat::bstrFree(s);
}

TEST(Bstr, NullIsTheEmptyString) {
  EXPECT_EQ(plat::bstrLen(nullptr), 0u);
  EXPECT_EQ(plat::bstrByteLen(nullptr), 0u);
  EXPECT_TRUE(plat::bstrView(nullptr).empty());
  plat::bstrFree(nullptr);
}

TEST(Bstr, ImpossibleLengthsFailCleanly) {
  // This many two-byte characters cannot be counted in a 32-bit byte prefix.
  EXPECT_EQ(plat::bstrAllocLen(nullptr, 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(plat::bstrAllocByteLen(nullptr, 0xFFFFFFFFu), nullptr);
  EXPECT_FALSE(plat::bstrRealloc(nullptr, u"x"));
}

TEST(Bstr, ReallocMayUseItsOwnText) {
  BSTR s = plat::bstrAlloc(u"hello world");
  // The new text lies inside the string being replaced, so the old buffer must last until the copy
  // is made.
  ASSERT_TRUE(plat::bstrRealloc(&s, plat::bstrView(s).substr(6)));
  EXPECT_EQ(plat::bstrView(s), u"world");
  ASSERT_TRUE(plat::bstrReallocLen(&s, s + 1, 3));
  EXPECT_EQ(plat::bstrView(s), u"orl");
  BSTR before = s;
  // A failed reallocation must leave s as it was, since the caller still owns the old string and
  // frees it below.
  EXPECT_FALSE(plat::bstrReallocLen(&s, nullptr, 0xFFFFFFFFu));
  EXPECT_EQ(s, before);
  plat::bstrFree(s);
}

TEST(CComBstr, ConstructCopyMove) {
  CComBSTR empty;
  EXPECT_TRUE(!empty);
  EXPECT_EQ(empty.Length(), 0u);
  CComBSTR nul(static_cast<const char16_t*>(nullptr));
  EXPECT_EQ(nul.m_str, nullptr);

  CComBSTR a(u"text");
  CComBSTR b(a);
  EXPECT_NE(a.m_str, b.m_str);
  EXPECT_EQ(a, b);
  CComBSTR c(std::move(a));
  EXPECT_EQ(a.m_str, nullptr);
  EXPECT_EQ(c, u"text");
  // The assignment gets the very same object on both sides, so freeing the old text before copying
  // would lose it.
  CComBSTR& same = c;
  c = same;  // self-assignment keeps the text
  EXPECT_EQ(c, u"text");
  b = std::move(c);
  EXPECT_EQ(b, u"text");
  CComBSTR d(2, u"xyz");
  EXPECT_EQ(d, u"xy");
  EXPECT_EQ(d.ByteLength(), 4u);
  CComBSTR e(std::u16string(u"owned"));
  EXPECT_EQ(e.view(), u"owned");
  e = u"other";
  EXPECT_EQ(e, u"other");
  e = static_cast<const char16_t*>(nullptr);
  EXPECT_TRUE(!e);
}

TEST(CComBstr, OwnershipTransfer) {
  CComBSTR s(u"one");
  BSTR raw = s.Detach();
  EXPECT_TRUE(!s);
  // Detach left raw without an owner; attaching it again makes s responsible for freeing it.
  s.Attach(raw);
  EXPECT_EQ(s.m_str, raw);
  s.Attach(plat::bstrAlloc(u"two"));  // frees "one"
  EXPECT_EQ(s, u"two");

  BSTR copy = s.Copy();
  EXPECT_NE(copy, s.m_str);
  EXPECT_EQ(plat::bstrView(copy), u"two");
  plat::bstrFree(copy);
  EXPECT_EQ(s.CopyTo(nullptr), E_POINTER);
  BSTR out = nullptr;
  EXPECT_EQ(s.CopyTo(&out), S_OK);
  EXPECT_EQ(plat::bstrView(out), u"two");
  plat::bstrFree(out);
  EXPECT_EQ(CComBSTR().Copy(), nullptr);
}

// An out parameter as a COM method fills it.
HRESULT getName(BSTR* out) {
  *out = plat::bstrAlloc(u"filled");
  return S_OK;
}

TEST(CComBstr, AddressOfFreesTheOldStringForOutParameters) {
  CComBSTR s(u"old");
  ASSERT_EQ(getName(&s), S_OK);  // the old text is freed first (ASan reports a leak otherwise)
  EXPECT_EQ(s, u"filled");
}

TEST(CComBstr, Append) {
  CComBSTR s;
  EXPECT_EQ(s.Append(u""), S_OK);
  EXPECT_FALSE(!s);  // appending to null leaves an empty string
  s.Append(u"ab");
  s.Append(u'c');
  // The count takes only "d" from "def", which makes the text "abcd". The two null appends below
  // add nothing.
  s.Append(u"def", 1);
  s += CComBSTR(u"-");
  s.AppendBSTR(nullptr);
  s.Append(static_cast<const char16_t*>(nullptr));
  EXPECT_EQ(s, u"abcd-");
  EXPECT_EQ(s.Append(nullptr, 3), E_INVALIDARG);
  EXPECT_EQ(s.Append(u"x", -1), E_INVALIDARG);
  // The source is the buffer that has to grow, so its five characters must survive the
  // reallocation.
  EXPECT_EQ(s.Append(s), S_OK);  // appending itself
  EXPECT_EQ(s, u"abcd-abcd-");
  // The bytes 41 00 are one little-endian character, 'A'. The length is given because a zero byte
  // would end a C string.
  EXPECT_EQ(s.AppendBytes("\x41\x00", 2), S_OK);
  EXPECT_EQ(s, u"abcd-abcd-A");
  s.Empty();
  EXPECT_TRUE(!s);
}

TEST(CComBstr, Comparison) {
  EXPECT_EQ(CComBSTR(), CComBSTR(u""));  // null equals empty
  EXPECT_TRUE(CComBSTR() == static_cast<const char16_t*>(nullptr));
  EXPECT_FALSE(CComBSTR(u"a") == CComBSTR(u"b"));
  EXPECT_TRUE(CComBSTR(u"a") < CComBSTR(u"b"));
  EXPECT_TRUE(CComBSTR(u"abc") == std::u16string_view(u"abc"));
  EXPECT_FALSE(CComBSTR(u"abc") == u"ab");
}

}  // namespace
