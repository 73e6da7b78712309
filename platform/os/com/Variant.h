// VARIANT, the tagged value of automation interfaces, and SAFEARRAY, its array, with
// the operations the system's code uses: init, clear, copy, byte arrays.
//
// Supported kinds: VT_EMPTY, VT_NULL, the integers (I1, UI1, I2, UI2, I4, UI4, INT,
// UINT, I8, UI8), R4, R8, CY, DATE, BOOL, ERROR, BSTR, UNKNOWN, DISPATCH, VT_BYREF of
// any of them (borrowed, never freed), and VT_ARRAY of the fixed-size kinds (the
// integers, R4, R8, CY, DATE, BOOL, ERROR). Anything else is DISP_E_BADVARTYPE.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "platform/os/base/Bstr.h"
#include "platform/os/base/Types.h"

class IUnknown;
class IDispatch;

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using SCODE = LONG;
using DATE = double;
using USHORT = std::uint16_t;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = static_cast<HRESULT>(0x8002000Du);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

// Bounds are stored as on Windows: rgsabound[0] is the rightmost (last) dimension.
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

struct CY {
  LONGLONG int64;
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    ULONGLONG ullVal;
    LONG lVal;
    ULONG ulVal;
    std::int32_t intVal;
    std::uint32_t uintVal;
    std::int16_t iVal;
    std::uint16_t uiVal;
    std::int8_t cVal;
    BYTE bVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    void* byref;
    // Room for the largest payload Windows keeps here (a DECIMAL, a record pair).
    BYTE reserved[16];
  };
};

namespace plat::com {

// The byte size of one element of a fixed-size kind; 0 for any other.
unsigned elementSize(VARTYPE vt);

void variantInit(VARIANT* v);
// Frees what the variant owns and leaves it VT_EMPTY. A null variant is E_INVALIDARG;
// an unsupported kind is DISP_E_BADVARTYPE and is left as it was.
HRESULT variantClear(VARIANT* v);
// Clears dest, then makes it a deep copy of src (strings and arrays copied, interfaces
// AddRef'd). dest == src is S_OK and changes nothing.
HRESULT variantCopy(VARIANT* dest, const VARIANT* src);

// SAFEARRAY of a fixed-size kind. bounds as given by the caller are in the array's
// own order (first dimension first), as SafeArrayCreate takes them. Null when the kind
// is not fixed-size, dims is 0 or the size overflows. Elements are zero.
SAFEARRAY* safeArrayCreate(VARTYPE vt, std::span<const SAFEARRAYBOUND> bounds);
// One dimension of count elements from lowerBound.
SAFEARRAY* safeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count);
// DISP_E_ARRAYISLOCKED while access is held; null is S_OK.
HRESULT safeArrayDestroy(SAFEARRAY* array);
HRESULT safeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT safeArrayUnaccessData(SAFEARRAY* array);
// The element kind given at creation (VT_EMPTY for null).
VARTYPE safeArrayElementType(const SAFEARRAY* array);
// dimension is 1-based, in the order given at creation. DISP_E_BADINDEX outside.
HRESULT safeArrayGetLBound(const SAFEARRAY* array, unsigned dimension, LONG* lower);
HRESULT safeArrayGetUBound(const SAFEARRAY* array, unsigned dimension, LONG* upper);
// Total elements over every dimension; 0 for null.
std::size_t safeArrayElementCount(const SAFEARRAY* array);
// A deep copy; null on failure.
SAFEARRAY* safeArrayCopy(const SAFEARRAY* array);

// Makes v a VT_ARRAY|VT_UI1 of the bytes (one dimension, lower bound 0); v is cleared first.
HRESULT variantFromBytes(VARIANT* v, std::span<const BYTE> bytes);
// The bytes of a VT_ARRAY|VT_UI1 with one dimension; false for anything else.
bool bytesOfVariant(const VARIANT* v, std::vector<BYTE>& out);

// A VARIANT that clears itself. Copies are deep.
class Variant : public VARIANT {
 public:
  Variant() { variantInit(this); }
  explicit Variant(LONG value) : Variant() { vt = VT_I4, lVal = value; }
  explicit Variant(std::u16string_view text) : Variant() {
    bstrVal = plat::bstrAlloc(text);
    if (bstrVal) vt = VT_BSTR;
  }
  Variant(const Variant& other) : Variant() { variantCopy(this, &other); }
  Variant& operator=(const Variant& other) {
    variantCopy(this, &other);
    return *this;
  }
  ~Variant() { variantClear(this); }
  void clear() { variantClear(this); }
};

}  // namespace plat::com
