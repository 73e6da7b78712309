// VARIANT and SAFEARRAY: clearing frees, copies are deep, byte arrays, bounds.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/os/com/Variant.h"

using namespace plat::com;

TEST(Variant, CopyOfStringAndArrayIsDeepAndClearFreesBoth) {
  Variant text(u"scan");
  Variant copy(text);
  ASSERT_EQ(copy.vt, VT_BSTR);
  // Equal text would also pass if both variants shared one BSTR, so the pointers must differ as
  // well.
  EXPECT_NE(copy.bstrVal, text.bstrVal);
  EXPECT_EQ(plat::bstrView(copy.bstrVal), u"scan");

  Variant bytes;
  const BYTE data[] = {1, 2, 3};
  ASSERT_EQ(variantFromBytes(&bytes, data), S_OK);
  Variant bytesCopy(bytes);
  ASSERT_EQ(bytesCopy.vt, VT_ARRAY | VT_UI1);
  EXPECT_NE(bytesCopy.parray, bytes.parray);
  // The source is changed only after the copy was made: a shared data block would show 9 as the
  // first byte of out.
  static_cast<BYTE*>(bytes.parray->pvData)[0] = 9;
  std::vector<BYTE> out;
  ASSERT_TRUE(bytesOfVariant(&bytesCopy, out));
  EXPECT_EQ(out, (std::vector<BYTE>{1, 2, 3}));
  // AddressSanitizer reports any leak or double free of the above.
}

TEST(Variant, ClearRefusesUnsupportedKindsAndLeavesThem) {
  VARIANT v;
  variantInit(&v);
  // This is a plain VARIANT, not the Variant wrapper, so nothing clears the refused kind again at
  // the end of the scope.
  v.vt = VT_VARIANT;  // a bare VT_VARIANT is not a value
  EXPECT_EQ(variantClear(&v), DISP_E_BADVARTYPE);
  EXPECT_EQ(v.vt, VT_VARIANT);
  EXPECT_EQ(variantClear(nullptr), E_INVALIDARG);
}

TEST(Variant, ByRefIsBorrowedNotFreed) {
  BSTR owned = plat::bstrAlloc(u"mine");
  VARIANT v;
  variantInit(&v);
  v.vt = VT_BYREF | VT_BSTR;
  v.byref = &owned;
  EXPECT_EQ(variantClear(&v), S_OK);
  // Had the clear freed the string behind byref, this would read freed memory. The test still owns
  // the string and frees it itself.
  EXPECT_EQ(plat::bstrView(owned), u"mine");
  plat::bstrFree(owned);
}

// A copy that cleared its destination first would free the source before reading it. The unchanged
// pointer shows that nothing was reallocated.
TEST(Variant, CopyOntoItselfChangesNothing) {
  Variant v(u"same");
  BSTR before = v.bstrVal;
  EXPECT_EQ(variantCopy(&v, &v), S_OK);
  EXPECT_EQ(v.bstrVal, before);
}

TEST(SafeArray, BoundsAreReportedPerDimensionInCreationOrder) {
  // Each bound is a count and a lower bound, and upper = lower + count - 1: {3, 1} spans 1 to 3
  // and {4, -2} spans -2 to 1, giving 3 * 4 = 12 elements.
  const SAFEARRAYBOUND bounds[] = {{3, 1}, {4, -2}};
  SAFEARRAY* a = safeArrayCreate(VT_I2, bounds);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->cDims, 2);
  EXPECT_EQ(a->cbElements, 2u);
  EXPECT_EQ(safeArrayElementType(a), VT_I2);
  EXPECT_EQ(safeArrayElementCount(a), 12u);
  LONG lower = 0, upper = 0;
  EXPECT_EQ(safeArrayGetLBound(a, 1, &lower), S_OK);
  EXPECT_EQ(safeArrayGetUBound(a, 1, &upper), S_OK);
  EXPECT_EQ(lower, 1);
  EXPECT_EQ(upper, 3);
  EXPECT_EQ(safeArrayGetLBound(a, 2, &lower), S_OK);
  EXPECT_EQ(safeArrayGetUBound(a, 2, &upper), S_OK);
  EXPECT_EQ(lower, -2);
  EXPECT_EQ(upper, 1);
  // Dimensions are numbered from 1, so with two of them both 3 and 0 are out of range.
  EXPECT_EQ(safeArrayGetLBound(a, 3, &lower), DISP_E_BADINDEX);
  EXPECT_EQ(safeArrayGetLBound(a, 0, &lower), DISP_E_BADINDEX);
  EXPECT_EQ(safeArrayDestroy(a), S_OK);
}

TEST(SafeArray, LockedArrayIsNotDestroyed) {
  SAFEARRAY* a = safeArrayCreateVector(VT_UI1, 0, 4);
  ASSERT_NE(a, nullptr);
  void* data = nullptr;
  ASSERT_EQ(safeArrayAccessData(a, &data), S_OK);
  std::memset(data, 7, 4);
  // The access above holds a lock. The refused destroy must leave the array whole, because the
  // calls below still use it; the second unaccess finds no lock left to release.
  EXPECT_EQ(safeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(safeArrayUnaccessData(a), S_OK);
  EXPECT_EQ(safeArrayUnaccessData(a), E_UNEXPECTED);
  EXPECT_EQ(safeArrayDestroy(a), S_OK);
}

TEST(SafeArray, OnlyFixedSizeKindsAndSaneSizesAreCreated) {
  // A count of 0 is valid. The refused kinds hold pointers, and the last row would need 8 *
  // 4294967295 bytes, about 32 GiB.
  struct Case {
    VARTYPE vt;
    ULONG count;
    bool created;
  } cases[] = {
      {VT_UI1, 0, true},           {VT_UI1, 5, true},      {VT_I8, 3, true},
      {VT_BSTR, 1, false},         {VT_VARIANT, 1, false}, {VT_UNKNOWN, 1, false},
      {VT_I8, 0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) {
    SAFEARRAY* a = safeArrayCreateVector(c.vt, 0, c.count);
    EXPECT_EQ(a != nullptr, c.created) << "vt " << c.vt << " count " << c.count;
    safeArrayDestroy(a);
  }
  // No bounds means no dimensions, which is not the same as one dimension with no elements.
  EXPECT_EQ(safeArrayCreate(VT_UI1, {}), nullptr);
}

TEST(SafeArray, BytesOfVariantAcceptsOnlyOneDimensionalByteArrays) {
  Variant v;
  std::vector<BYTE> out;
  EXPECT_FALSE(bytesOfVariant(&v, out));
  v.vt = VT_I4;
  EXPECT_FALSE(bytesOfVariant(&v, out));
  v.clear();
  // Four bytes in a 2 by 2 shape: the element kind is right, so only the number of dimensions can
  // cause the refusal.
  const SAFEARRAYBOUND bounds[] = {{2, 0}, {2, 0}};
  v.parray = safeArrayCreate(VT_UI1, bounds);
  v.vt = VT_ARRAY | VT_UI1;
  EXPECT_FALSE(bytesOfVariant(&v, out));
  ASSERT_EQ(variantFromBytes(&v, std::span<const BYTE>()), S_OK);
  EXPECT_TRUE(bytesOfVariant(&v, out));
  EXPECT_TRUE(out.empty());
}
