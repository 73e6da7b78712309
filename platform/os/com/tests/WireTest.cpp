// The argument encoding: every kind round-trips exactly, null and empty stay
// distinct, and damaged input fails the reader without reading past its end.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/os/com/Marshal.h"

using namespace plat::com;

namespace {

// The kind and bounds must be ones safeArrayCreate accepts, because parray is used at once. Every
// content byte gets the fill value, and an array without elements fills nothing.
Variant makeArray(VARTYPE vt, std::vector<SAFEARRAYBOUND> bounds, BYTE fill) {
  Variant v;
  v.parray = safeArrayCreate(vt, bounds);
  v.vt = VT_ARRAY | vt;
  std::memset(v.parray->pvData, fill, safeArrayElementCount(v.parray) * v.parray->cbElements);
  return v;
}

// Sets all eight bytes of the value whatever the kind, so a narrow kind carries extra bytes that
// expectSameVariant leaves out of its comparison.
Variant scalar(VARTYPE vt, LONGLONG bits) {
  Variant v;
  v.vt = vt;
  v.llVal = bits;
  return v;
}

// The same kind, the same value bytes, the same array shape and content.
void expectSameVariant(const VARIANT& a, const VARIANT& b) {
  // A failed ASSERT leaves only this helper; the calling test goes on with its next variant.
  ASSERT_EQ(a.vt, b.vt);
  if (a.vt == VT_BSTR) {
    // Null is compared apart from the text, since the views of a null and an empty string may look
    // alike.
    EXPECT_EQ(a.bstrVal == nullptr, b.bstrVal == nullptr);
    EXPECT_EQ(plat::bstrView(a.bstrVal), plat::bstrView(b.bstrVal));
  } else if (a.vt & VT_ARRAY) {
    ASSERT_EQ(a.parray == nullptr, b.parray == nullptr);
    // Both are null here, because the check above has already stopped on a mismatch.
    if (!a.parray) return;
    ASSERT_EQ(a.parray->cDims, b.parray->cDims);
    EXPECT_EQ(a.parray->cbElements, b.parray->cbElements);
    for (unsigned d = 0; d < a.parray->cDims; ++d) {
      EXPECT_EQ(a.parray->rgsabound[d].cElements, b.parray->rgsabound[d].cElements);
      EXPECT_EQ(a.parray->rgsabound[d].lLbound, b.parray->rgsabound[d].lLbound);
    }
    const std::size_t n = safeArrayElementCount(a.parray) * a.parray->cbElements;
    EXPECT_EQ(std::memcmp(a.parray->pvData, b.parray->pvData, n), 0);
  } else if (elementSize(a.vt)) {
    // Only the bytes that belong to the kind count. Kinds whose elementSize is 0 are equal once
    // their vt matches.
    EXPECT_EQ(std::memcmp(&a.llVal, &b.llVal, elementSize(a.vt)), 0);
  }
}

std::vector<Variant> everyKind() {
  std::vector<Variant> all;
  all.emplace_back();  // VT_EMPTY
  all.push_back(scalar(VT_NULL, 0));
  // The bytes of the shared value all differ, so a cut or swapped one shows. On a little-endian
  // machine VT_I4 holds 0x44332211 and VT_BOOL holds 0x2211, which is neither of its usual two
  // values and must still cross unchanged.
  for (VARTYPE vt : {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_BOOL, VT_I4, VT_UI4, VT_INT, VT_UINT, VT_ERROR, VT_R4, VT_I8,
                     VT_UI8, VT_R8, VT_CY, VT_DATE})
    all.push_back(scalar(vt, static_cast<LONGLONG>(0x8877665544332211ull)));
  all.emplace_back(std::u16string_view(u"text \u00e9\u4e2d"));
  all.emplace_back(std::u16string_view());  // an empty, non-null string
  Variant nullString;
  nullString.vt = VT_BSTR;  // a null BSTR
  all.push_back(nullString);
  all.push_back(makeArray(VT_UI1, {{0, 0}}, 0));
  all.push_back(makeArray(VT_UI1, {{1000, 0}}, 0xAB));
  all.push_back(makeArray(VT_UI1, {{4, 5}}, 1));  // lower bound kept
  // Two dimensions, the second running from -1 to 1: 2 * 3 = 6 bytes, so both the shape and a
  // negative lower bound have to survive.
  all.push_back(makeArray(VT_UI1, {{2, 0}, {3, -1}}, 2));
  all.push_back(makeArray(VT_I4, {{3, 0}}, 3));
  Variant nullArray;
  nullArray.vt = VT_ARRAY | VT_UI1;
  all.push_back(nullArray);
  return all;
}

}  // namespace

TEST(Wire, EveryVariantKindRoundTrips) {
  for (const Variant& v : everyKind()) {
    SCOPED_TRACE(testing::Message() << "vt " << v.vt);
    WireWriter w;
    ASSERT_EQ(w.putVariant(v), S_OK);
    WireReader r(w.take());
    Variant back;
    ASSERT_TRUE(r.getVariant(back));
    // The finish check catches a reader that takes fewer bytes than putVariant wrote, even when
    // the value looks right.
    EXPECT_TRUE(r.finish());
    expectSameVariant(v, back);
  }
}

TEST(Wire, IntegersStringsAndPresenceRoundTrip) {
  WireWriter w;
  w.putI32(-5);
  w.putU32(0xFFFFFFFFu);
  // This needs more than 32 bits, so a value narrowed on the way would not come back.
  w.putI64(-(1ll << 40));
  w.putU64(~0ull);
  w.putBstr(nullptr);
  CComBSTR empty(u"");
  w.putBstr(empty);
  CComBSTR text;
  // The length is given because a view made from the bare literal would stop at the zero and hold
  // only two characters.
  text = std::u16string_view(u"Ab\0c", 4);  // an embedded zero crosses too
  w.putBstr(text);
  w.putPresent(false);
  w.putOptionalVariant(nullptr);
  const GUID g = plat::guidConstant("01234567-89AB-CDEF-0123-456789ABCDEF");
  w.putGuid(g);

  WireReader r(w.take());
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  CComBSTR a, b, c;
  // The outputs start at the opposite of what is expected, so a getter that succeeds without
  // writing them is noticed. The variant starts as 7 and must be reset to VT_EMPTY when it is
  // absent.
  bool present = true, variantPresent = true;
  Variant v(7);
  GUID back{};
  // Values must be read in the order they were written; && stops at the first getter that fails.
  ASSERT_TRUE(r.getI32(i32) && r.getU32(u32) && r.getI64(i64) && r.getU64(u64));
  ASSERT_TRUE(r.getBstr(a) && r.getBstr(b) && r.getBstr(c));
  ASSERT_TRUE(r.getPresent(present) && r.getOptionalVariant(variantPresent, v) && r.getGuid(back));
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(i32, -5);
  EXPECT_EQ(u32, 0xFFFFFFFFu);
  EXPECT_EQ(i64, -(1ll << 40));
  EXPECT_EQ(u64, ~0ull);
  EXPECT_EQ(a.m_str, nullptr);
  ASSERT_NE(b.m_str, nullptr);
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_EQ(c.view(), std::u16string_view(u"Ab\0c", 4));
  EXPECT_FALSE(present);
  EXPECT_FALSE(variantPresent);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(back, g);
}

TEST(Wire, KindsThatCannotCrossFailTheWriter) {
  // Both kinds stand for a pointer that means something only in this process. The writer has to
  // report the error at once and also keep it in its status.
  Variant byRef;
  LONG target = 0;
  byRef.vt = VT_BYREF | VT_I4;
  byRef.byref = &target;
  Variant unknown;
  unknown.vt = VT_UNKNOWN;
  for (const Variant* v : {&byRef, &unknown}) {
    WireWriter w;
    EXPECT_EQ(w.putVariant(*v), DISP_E_BADVARTYPE);
    EXPECT_EQ(w.status(), DISP_E_BADVARTYPE);
  }
}

// Every prefix of a valid encoding is a damaged one: the reader fails, never reads
// beyond the bytes (AddressSanitizer watches), and leaks nothing it allocated.
TEST(Wire, EveryTruncationFailsCleanly) {
  WireWriter w;
  w.putI32(1);
  w.putBstr(CComBSTR(u"truncate me"));
  for (const Variant& v : everyKind()) w.putVariant(v);
  const std::vector<std::uint8_t> whole = w.take();
  // Reads back exactly what was written above: one integer, one string, then as many variants as
  // everyKind gives. A change to one sequence must be made to the other.
  auto readAll = [](WireReader& r) {
    std::int32_t i = 0;
    CComBSTR s;
    bool ok = r.getI32(i) && r.getBstr(s);
    for (std::size_t k = 0; ok && k < everyKind().size(); ++k) {
      Variant v;
      ok = r.getVariant(v);
    }
    return ok && r.finish();
  };
  WireReader complete(whole);
  // The whole encoding must pass first, or the failures below could come from readAll itself and
  // not from the cut.
  ASSERT_TRUE(readAll(complete));
  for (std::size_t n = 0; n < whole.size(); ++n) {
    // Each prefix is copied into a vector of its own, so a read past n leaves the allocation
    // instead of landing on the remaining valid bytes. A cut between two values fails too, when
    // the next value finds no bytes.
    WireReader r(std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_FALSE(readAll(r)) << "prefix of " << n << " bytes";
  }
}

TEST(Wire, HostileCountsAndMarkersAreRefused) {
  struct Case {
    const char* what;
    std::function<void(WireWriter&)> write;
    std::function<bool(WireReader&)> read;
  };
  // The writers put down raw fields that putBstr or putVariant would not produce, and each reader
  // then asks for the structured value.
  const Case cases[] = {
      {"string longer than the frame", [](WireWriter& w) { w.putU32(0x7FFFFFF0u); },
       [](WireReader& r) {
         CComBSTR s;
         return r.getBstr(s);
       }},
      {"presence byte other than 0 or 1", [](WireWriter& w) { w.putU8(2); },
       [](WireReader& r) {
         bool p;
         return r.getPresent(p);
       }},
      {"unknown variant kind", [](WireWriter& w) { w.putU16(VT_VARIANT); },
       [](WireReader& r) {
         Variant v;
         return r.getVariant(v);
       }},
      {"array with more elements than bytes",
       [](WireWriter& w) {
         // An array is laid out as kind, number of dimensions and element size, then a count and a
         // lower bound for each dimension, then the content. This one claims 4294967295 bytes and
         // supplies none.
         w.putU16(VT_ARRAY | VT_UI1);
         w.putU16(1);
         w.putU32(1);
         w.putU32(0xFFFFFFFFu);
         w.putI32(0);
       },
       [](WireReader& r) {
         Variant v;
         return r.getVariant(v);
       }},
      {"array dimensions whose product overflows",
       [](WireWriter& w) {
         w.putU16(VT_ARRAY | VT_UI1);
         w.putU16(4);
         w.putU32(1);
         // Four counts of 0x10000 multiply to 2^64, which wraps to 0 in 64 bits; an unchecked
         // product would pass as an empty array that needs no content.
         for (int d = 0; d < 4; ++d) {
           w.putU32(0x10000u);
           w.putI32(0);
         }
       },
       [](WireReader& r) {
         Variant v;
         return r.getVariant(v);
       }},
      {"array element size not its kind's",
       [](WireWriter& w) {
         w.putU16(VT_ARRAY | VT_UI1);
         w.putU16(1);
         // VT_UI1 elements are one byte wide, not four. The four content bytes below fit the false
         // size, so only the check against the kind can refuse it.
         w.putU32(4);
         w.putU32(1);
         w.putI32(0);
         w.putU32(0);
       },
       [](WireReader& r) {
         Variant v;
         return r.getVariant(v);
       }},
      {"too many array dimensions",
       [](WireWriter& w) {
         w.putU16(VT_ARRAY | VT_UI1);
         w.putU16(40);
       },
       [](WireReader& r) {
         Variant v;
         return r.getVariant(v);
       }},
      {"odd byte count for a string",
       [](WireWriter& w) {
         // The count is in bytes and all three are present, so the refusal comes from 3 not being
         // a multiple of the two-byte character.
         w.putU32(3);
         w.putU8(0);
         w.putU8(0);
         w.putU8(0);
       },
       [](WireReader& r) {
         std::u16string s;
         return r.getString(s);
       }},
  };
  for (const Case& c : cases) {
    WireWriter w;
    c.write(w);
    WireReader r(w.take());
    EXPECT_FALSE(c.read(r)) << c.what;
    EXPECT_FALSE(r.ok()) << c.what;
    // Failure is sticky, which lets callers chain getters and look at the result once.
    std::int32_t after = 0;
    EXPECT_FALSE(r.getI32(after)) << c.what << ": a failed reader stays failed";
  }
}

TEST(Wire, MarshallerTableKeepsTheFirstPairAndAlwaysKnowsIUnknown) {
  ASSERT_NE(findMarshaller(IID_IUnknown), nullptr);
  // A new id is unknown to the table, whatever other code has registered in this process.
  const IID fresh = plat::newGuid();
  EXPECT_EQ(findMarshaller(fresh), nullptr);
  const InterfaceMarshaller* unknown = findMarshaller(IID_IUnknown);
  // The functions are borrowed from IUnknown only to be non-null; this test does not call them.
  InterfaceMarshaller pair{fresh, unknown->createProxy, unknown->invokeStub};
  EXPECT_TRUE(registerMarshaller(pair));
  EXPECT_FALSE(registerMarshaller(pair));
  EXPECT_FALSE(registerMarshaller({fresh, nullptr, nullptr}));
  ASSERT_NE(findMarshaller(fresh), nullptr);
}
