// VARIANT and SAFEARRAY operations.
#include "platform/os/com/Variant.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/os/com/Dispatch.h"
#include "platform/os/com/Unknown.h"

namespace plat::com {

namespace {

// Every array is one allocation: this header, then the SAFEARRAY with its bounds.
// The header keeps the element kind, which the SAFEARRAY itself has no field for.
struct ArrayHeader {
  VARTYPE vt;
  BYTE padding[14];
};
// The SAFEARRAY starts this many bytes into its block, and headerVarType and safeArrayDestroy step
// back by the same amount.
static_assert(sizeof(ArrayHeader) == 16);

constexpr USHORT kFeatureHaveVarType = 0x0080;
constexpr unsigned kMaxDims = 32;

// Works only on arrays made by safeArrayCreate; for any other pointer, the bytes in front are not
// an ArrayHeader.
VARTYPE& headerVarType(SAFEARRAY* a) {
  return reinterpret_cast<ArrayHeader*>(reinterpret_cast<char*>(a) - sizeof(ArrayHeader))->vt;
}

bool isPlainKind(VARTYPE base) { return elementSize(base) != 0; }

}  // namespace

// Flags are not stripped: VT_ARRAY | VT_UI1 (0x2011) gives 0, so callers mask the kind out first.
// The 0 doubles as the test for "not fixed-size".
unsigned elementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    default:
      return 0;
  }
}

void variantInit(VARIANT* v) {
  if (!v) return;
  std::memset(v, 0, sizeof(VARIANT));
  v->vt = VT_EMPTY;
}

namespace {
bool isSupported(VARTYPE vt) {
  if (vt & VT_BYREF) {
    const VARTYPE rest = vt & ~VT_BYREF;
    return (rest & VT_ARRAY) ? isPlainKind(rest & VT_TYPEMASK)
                             : (isSupported(rest) && rest != VT_EMPTY && rest != VT_NULL);
  }
  // Masking alone would let stray bits through: 0x3011 less VT_ARRAY is 0x1011, above 0x0FFF, and
  // is refused although its low bits say VT_UI1.
  if (vt & VT_ARRAY) return (vt & ~VT_ARRAY) <= VT_TYPEMASK && isPlainKind(vt & VT_TYPEMASK);
  return vt == VT_EMPTY || vt == VT_NULL || vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH || isPlainKind(vt);
}
}  // namespace

HRESULT variantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!isSupported(v->vt)) return DISP_E_BADVARTYPE;
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      // A locked array stops the clear before the reset, so the variant still owns it and can be
      // cleared again after the unlock.
      const HRESULT hr = safeArrayDestroy(v->parray);
      if (FAILED(hr)) return hr;
    } else if (v->vt == VT_BSTR) {
      plat::bstrFree(v->bstrVal);
    } else if (v->vt == VT_UNKNOWN) {
      if (v->punkVal) v->punkVal->Release();
    } else if (v->vt == VT_DISPATCH) {
      if (v->pdispVal) v->pdispVal->Release();
    }
  }
  // Zeroing the payload and kind means a second clear finds VT_EMPTY and frees nothing twice.
  variantInit(v);
  return S_OK;
}

HRESULT variantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  if (!isSupported(src->vt)) return DISP_E_BADVARTYPE;
  // dest is emptied before anything is allocated, so when a copy below runs out of memory dest is
  // left VT_EMPTY, not with its old value.
  const HRESULT cleared = variantClear(dest);
  if (FAILED(cleared)) return cleared;
  // The bitwise copy is enough for scalars and borrowed by-reference pointers; the branches below
  // replace or AddRef what dest must own itself.
  VARIANT copy = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      copy.parray = nullptr;
      if (src->parray && !(copy.parray = safeArrayCopy(src->parray))) return E_OUTOFMEMORY;
    } else if (src->vt == VT_BSTR) {
      copy.bstrVal = nullptr;
      if (src->bstrVal && !(copy.bstrVal = plat::bstrAllocByteLen(reinterpret_cast<const char*>(src->bstrVal),
                                                                  plat::bstrByteLen(src->bstrVal))))
        return E_OUTOFMEMORY;
    } else if (src->vt == VT_UNKNOWN) {
      if (copy.punkVal) copy.punkVal->AddRef();
    } else if (src->vt == VT_DISPATCH) {
      if (copy.pdispVal) copy.pdispVal->AddRef();
    }
  }
  *dest = copy;
  return S_OK;
}

SAFEARRAY* safeArrayCreate(VARTYPE vt, std::span<const SAFEARRAYBOUND> bounds) {
  const unsigned size = elementSize(vt);
  if (size == 0 || bounds.empty() || bounds.size() > kMaxDims) return nullptr;
  std::size_t count = 1;
  for (const SAFEARRAYBOUND& b : bounds) {
    // Dividing first detects overflow before the multiplication can wrap; the zero test keeps the
    // division valid for an empty dimension.
    if (b.cElements != 0 && count > std::numeric_limits<std::size_t>::max() / b.cElements) return nullptr;
    count *= b.cElements;
  }
  // Keeps the data size within 32 bits: with 8-byte elements at most 536870911 of them are
  // accepted.
  if (count > std::numeric_limits<std::uint32_t>::max() / size) return nullptr;
  // SAFEARRAY already declares one bound, so the size is counted from the offset of rgsabound;
  // sizeof(SAFEARRAY) would count that bound twice.
  const std::size_t headerBytes =
      sizeof(ArrayHeader) + offsetof(SAFEARRAY, rgsabound) + bounds.size() * sizeof(SAFEARRAYBOUND);
  char* block = static_cast<char*>(std::calloc(1, headerBytes));
  if (!block) return nullptr;
  // An empty array still gets room for one element, so a null result here can only mean failure.
  void* data = std::calloc(count == 0 ? 1 : count, size);
  if (!data) {
    std::free(block);
    return nullptr;
  }
  auto* a = reinterpret_cast<SAFEARRAY*>(block + sizeof(ArrayHeader));
  headerVarType(a) = vt;
  a->cDims = static_cast<USHORT>(bounds.size());
  a->fFeatures = kFeatureHaveVarType;
  a->cbElements = size;
  a->cLocks = 0;
  a->pvData = data;
  // The last dimension comes first in rgsabound.
  for (std::size_t i = 0; i < bounds.size(); ++i) a->rgsabound[i] = bounds[bounds.size() - 1 - i];
  return a;
}

SAFEARRAY* safeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count) {
  const SAFEARRAYBOUND bound{count, lowerBound};
  return safeArrayCreate(vt, std::span<const SAFEARRAYBOUND>(&bound, 1));
}

HRESULT safeArrayDestroy(SAFEARRAY* array) {
  if (!array) return S_OK;
  if (array->cLocks != 0) return DISP_E_ARRAYISLOCKED;
  std::free(array->pvData);
  // The allocation began at the header, so that address, not the array's own, must go to free.
  std::free(reinterpret_cast<char*>(array) - sizeof(ArrayHeader));
  return S_OK;
}

HRESULT safeArrayAccessData(SAFEARRAY* array, void** data) {
  if (!array || !data) return E_INVALIDARG;
  // Locks nest: two accesses need two calls of safeArrayUnaccessData before safeArrayDestroy will
  // free the array. The count is a plain field, so threads sharing an array must synchronise
  // themselves.
  ++array->cLocks;
  *data = array->pvData;
  return S_OK;
}

HRESULT safeArrayUnaccessData(SAFEARRAY* array) {
  if (!array) return E_INVALIDARG;
  if (array->cLocks == 0) return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

VARTYPE safeArrayElementType(const SAFEARRAY* array) {
  return array ? headerVarType(const_cast<SAFEARRAY*>(array)) : VARTYPE{VT_EMPTY};
}

HRESULT safeArrayGetLBound(const SAFEARRAY* array, unsigned dimension, LONG* lower) {
  if (!array || !lower) return E_INVALIDARG;
  if (dimension < 1 || dimension > array->cDims) return DISP_E_BADINDEX;
  *lower = array->rgsabound[array->cDims - dimension].lLbound;
  return S_OK;
}

HRESULT safeArrayGetUBound(const SAFEARRAY* array, unsigned dimension, LONG* upper) {
  if (!array || !upper) return E_INVALIDARG;
  if (dimension < 1 || dimension > array->cDims) return DISP_E_BADINDEX;
  // Dimension 1 of 3 is rgsabound[2]. The upper bound is inclusive: lower bound 1 with 5 elements
  // gives 5, and lower bound 0 with no elements gives -1.
  const SAFEARRAYBOUND& b = array->rgsabound[array->cDims - dimension];
  *upper = static_cast<LONG>(static_cast<std::int64_t>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

std::size_t safeArrayElementCount(const SAFEARRAY* array) {
  if (!array) return 0;
  // The product cannot wrap for an array from safeArrayCreate, which checked it; one empty
  // dimension makes the total 0.
  std::size_t count = 1;
  for (unsigned i = 0; i < array->cDims; ++i) count *= array->rgsabound[i].cElements;
  return count;
}

SAFEARRAY* safeArrayCopy(const SAFEARRAY* array) {
  if (!array) return nullptr;
  std::vector<SAFEARRAYBOUND> bounds(array->cDims);
  // Turns the stored order back into the caller's order, because safeArrayCreate reverses it
  // again; otherwise a 2 by 3 array would be copied as 3 by 2.
  for (unsigned i = 0; i < array->cDims; ++i) bounds[i] = array->rgsabound[array->cDims - 1 - i];
  SAFEARRAY* copy = safeArrayCreate(safeArrayElementType(array), bounds);
  if (!copy) return nullptr;
  // Fixed-size elements own nothing, so copying bytes is a deep copy. The copy starts unlocked
  // even when the source is locked.
  std::memcpy(copy->pvData, array->pvData, safeArrayElementCount(array) * array->cbElements);
  return copy;
}

HRESULT variantFromBytes(VARIANT* v, std::span<const BYTE> bytes) {
  if (!v) return E_INVALIDARG;
  if (bytes.size() > std::numeric_limits<ULONG>::max()) return E_INVALIDARG;
  const HRESULT cleared = variantClear(v);
  if (FAILED(cleared)) return cleared;
  SAFEARRAY* a = safeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  if (!a) return E_OUTOFMEMORY;
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(a->pvData, bytes.data(), bytes.size());
  // The kind is set only once the array exists, so a failed allocation leaves v as VT_EMPTY.
  v->vt = VT_ARRAY | VT_UI1;
  v->parray = a;
  return S_OK;
}

bool bytesOfVariant(const VARIANT* v, std::vector<BYTE>& out) {
  // The kind must match exactly, so a by-reference byte array is refused too. An empty array
  // succeeds and leaves out empty.
  if (!v || v->vt != (VT_ARRAY | VT_UI1) || !v->parray || v->parray->cDims != 1) return false;
  const auto* data = static_cast<const BYTE*>(v->parray->pvData);
  out.assign(data, data + v->parray->rgsabound[0].cElements);
  return true;
}

}  // namespace plat::com
