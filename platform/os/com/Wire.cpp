// The argument encoding of marshalled calls, and the table of proxy/stub pairs.
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "platform/os/com/Marshal.h"

namespace plat::com {

namespace {
// Encodes call arguments as a flat run of little-endian bytes, decodes them again, and keeps the
// process's table of marshallers by interface id. The writer appends to m_bytes and notes a
// refused value in m_status; the reader advances m_pos, and once m_ok turns false the later gets
// fail too. Apart from variants, values carry no type tag, so a reader must call the gets in the
// same order as the writer's puts. The table starts with an entry for IUnknown and grows through
// registerMarshaller.
constexpr std::uint32_t kNullBstr = 0xFFFFFFFFu;
constexpr std::uint16_t kMaxArrayDims = 8;

static_assert(std::endian::native == std::endian::little, "the wire encoding is the host's little-endian layout");

// By-reference arrays are refused because a borrowed pointer means nothing to the receiving
// process.
bool isArrayKind(VARTYPE vt) { return (vt & VT_ARRAY) && !(vt & VT_BYREF) && elementSize(vt & VT_TYPEMASK) != 0; }
bool isScalarKind(VARTYPE vt) { return elementSize(vt) != 0; }
}  // namespace

// ---- writer

void WireWriter::raw(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  m_bytes.insert(m_bytes.end(), b, b + n);
}

void WireWriter::putU8(std::uint8_t v) { raw(&v, 1); }
void WireWriter::putI16(std::int16_t v) { raw(&v, 2); }
void WireWriter::putU16(std::uint16_t v) { raw(&v, 2); }
void WireWriter::putI32(std::int32_t v) { raw(&v, 4); }
void WireWriter::putU32(std::uint32_t v) { raw(&v, 4); }
void WireWriter::putI64(std::int64_t v) { raw(&v, 8); }
void WireWriter::putU64(std::uint64_t v) { raw(&v, 8); }
void WireWriter::putDouble(double v) { raw(&v, 8); }
void WireWriter::putGuid(const GUID& g) {
  putU32(g.Data1);
  putU16(g.Data2);
  putU16(g.Data3);
  raw(g.Data4, 8);
}

void WireWriter::putBytes(std::span<const BYTE> bytes) {
  if (bytes.size() > kMaxFrameBytes) {
    // Nothing is appended and nothing is returned, so m_status is the only sign that the value is
    // absent.
    m_status = E_INVALIDARG;
    return;
  }
  putU32(static_cast<std::uint32_t>(bytes.size()));
  raw(bytes.data(), bytes.size());
}

void WireWriter::putBstr(BSTR s) {
  if (!s) {
    // The marker keeps a null string apart from an empty one, which is sent as length 0.
    putU32(kNullBstr);
    return;
  }
  const unsigned n = plat::bstrByteLen(s);
  putU32(n);
  raw(s, n);
}

void WireWriter::putString(std::u16string_view s) {
  const std::size_t n = s.size() * sizeof(char16_t);
  if (n > kMaxFrameBytes) {
    m_status = E_INVALIDARG;
    return;
  }
  putU32(static_cast<std::uint32_t>(n));
  raw(s.data(), n);
}

HRESULT WireWriter::putVariant(const VARIANT& v) {
  const VARTYPE vt = v.vt;
  if (vt == VT_EMPTY || vt == VT_NULL) {
    putU16(vt);
  } else if (vt == VT_BSTR) {
    putU16(vt);
    putBstr(v.bstrVal);
  } else if (isScalarKind(vt)) {
    putU16(vt);
    // Union members share one address, so on a little-endian host the first elementSize bytes are
    // the value whatever its kind: 2 for VT_I2, 8 for VT_R8.
    raw(&v.llVal, elementSize(vt));
  } else if (isArrayKind(vt)) {
    putU16(vt);
    const SAFEARRAY* a = v.parray;
    if (!a) {
      // Zero dimensions stand for null on the wire, which is why a real array with cDims 0 is
      // refused below.
      putU16(0);  // a null array
      return S_OK;
    }
    if (a->cDims == 0 || a->cDims > kMaxArrayDims) {
      m_status = DISP_E_BADVARTYPE;
      return m_status;
    }
    putU16(a->cDims);
    putU32(a->cbElements);
    // This is the order safeArrayCreate expects, so getVariant can pass the bounds on as read.
    for (unsigned d = a->cDims; d-- > 0;) {  // first dimension first
      putU32(a->rgsabound[d].cElements);
      putI32(a->rgsabound[d].lLbound);
    }
    const std::size_t n = safeArrayElementCount(a) * a->cbElements;
    // The kind and bounds are already in m_bytes by now, so after this failure the buffer holds an
    // incomplete variant and must not be sent.
    if (n > kMaxFrameBytes) {
      m_status = E_INVALIDARG;
      return m_status;
    }
    raw(a->pvData, n);
  } else {
    m_status = DISP_E_BADVARTYPE;
    return m_status;
  }
  return S_OK;
}

HRESULT WireWriter::putOptionalVariant(const VARIANT* v) {
  // The presence flag keeps a null pointer distinct from a variant that is VT_EMPTY.
  putPresent(v != nullptr);
  return v ? putVariant(*v) : S_OK;
}

// ---- reader

bool WireReader::take(void* p, std::size_t n) {
  // Comparing with what remains avoids adding n to m_pos, which could wrap. A short read consumes
  // nothing and leaves p untouched.
  if (!m_ok || remaining() < n) {
    m_ok = false;
    return false;
  }
  if (n) std::memcpy(p, m_bytes.data() + m_pos, n);
  m_pos += n;
  return true;
}

std::vector<std::uint8_t> WireReader::takeRest() {
  std::vector<std::uint8_t> rest(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_pos), m_bytes.end());
  m_pos = m_bytes.size();
  return rest;
}

bool WireReader::getU8(std::uint8_t& v) { return take(&v, 1); }
bool WireReader::getI16(std::int16_t& v) { return take(&v, 2); }
bool WireReader::getU16(std::uint16_t& v) { return take(&v, 2); }
bool WireReader::getI32(std::int32_t& v) { return take(&v, 4); }
bool WireReader::getU32(std::uint32_t& v) { return take(&v, 4); }
bool WireReader::getI64(std::int64_t& v) { return take(&v, 8); }
bool WireReader::getU64(std::uint64_t& v) { return take(&v, 8); }
bool WireReader::getDouble(double& v) { return take(&v, 8); }

bool WireReader::getPresent(bool& present) {
  std::uint8_t b = 0;
  if (!getU8(b)) return false;
  // Only 0 and 1 are valid flags; the assignment marks the reader failed and returns false in one
  // step.
  if (b > 1) return m_ok = false;
  present = b == 1;
  return true;
}

bool WireReader::getGuid(GUID& g) { return getU32(g.Data1) && getU16(g.Data2) && getU16(g.Data3) && take(g.Data4, 8); }

bool WireReader::getBytes(std::vector<BYTE>& out) {
  std::uint32_t n = 0;
  if (!getU32(n)) return false;
  // Checked before the copy, so a false length cannot cause a large allocation or a read past the
  // end.
  if (remaining() < n) return m_ok = false;
  out.assign(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_pos),
             m_bytes.begin() + static_cast<std::ptrdiff_t>(m_pos + n));
  m_pos += n;
  return true;
}

bool WireReader::getBstr(BSTR& out) {
  out = nullptr;
  std::uint32_t n = 0;
  if (!getU32(n)) return false;
  if (n == kNullBstr) return true;
  if (remaining() < n) return m_ok = false;
  BSTR s = plat::bstrAllocByteLen(reinterpret_cast<const char*>(m_bytes.data() + m_pos), n);
  if (!s) return m_ok = false;
  m_pos += n;
  out = s;
  return true;
}

bool WireReader::getBstr(CComBSTR& out) {
  BSTR s = nullptr;
  const bool ok = getBstr(s);
  // On failure s is null, so out never receives a partial string.
  out.Attach(s);
  return ok;
}

bool WireReader::getString(std::u16string& out) {
  std::uint32_t n = 0;
  if (!getU32(n)) return false;
  // n counts bytes, so an odd value cannot be whole char16_t units; 6 bytes give 3 units.
  if (n % 2 != 0 || remaining() < n) return m_ok = false;
  out.resize(n / 2);
  return take(out.data(), n);
}

bool WireReader::getVariant(VARIANT& out) {
  // out must already be a valid variant, since its old contents are freed here. It then stays
  // VT_EMPTY on every failure below, because the kind is set only after the payload has been read.
  variantClear(&out);
  variantInit(&out);
  std::uint16_t vt = 0;
  if (!getU16(vt)) return false;
  if (vt == VT_EMPTY || vt == VT_NULL) {
    out.vt = vt;
    return true;
  }
  if (vt == VT_BSTR) {
    BSTR s = nullptr;
    if (!getBstr(s)) return false;
    out.vt = VT_BSTR;
    out.bstrVal = s;
    return true;
  }
  if (isScalarKind(vt)) {
    if (!take(&out.llVal, elementSize(vt))) return false;
    out.vt = vt;
    return true;
  }
  if (!isArrayKind(vt)) return m_ok = false;
  std::uint16_t dims = 0;
  if (!getU16(dims)) return false;
  if (dims == 0) {  // a null array
    out.vt = vt;
    out.parray = nullptr;
    return true;
  }
  std::uint32_t size = 0;
  // The array is allocated by the kind's own element size but filled by this one, so a larger size
  // would write past its data.
  if (dims > kMaxArrayDims || !getU32(size) || size != elementSize(vt & VT_TYPEMASK)) return m_ok = false;
  std::vector<SAFEARRAYBOUND> bounds(dims);
  std::uint64_t count = 1;
  for (auto& b : bounds) {
    if (!getU32(b.cElements) || !getI32(b.lLbound)) return false;
    // Bounds 2 and 3 of VT_I4 give a count of 6, needing 24 bytes. Bounds still unread count as
    // remaining here, so the exact check is left to take.
    count *= b.cElements;
    if (count * size > remaining()) return m_ok = false;  // also bounds the product
  }
  SAFEARRAY* a = safeArrayCreate(vt & VT_TYPEMASK, bounds);
  if (!a) return m_ok = false;
  if (!take(a->pvData, static_cast<std::size_t>(count * size))) {
    // out does not own the array yet, so it must be freed here.
    safeArrayDestroy(a);
    return false;
  }
  out.vt = vt;
  out.parray = a;
  return true;
}

bool WireReader::getOptionalVariant(bool& present, VARIANT& out) {
  if (!getPresent(present)) return false;
  if (!present) {
    variantClear(&out);
    return true;
  }
  return getVariant(out);
}

// ---- proxy/stub table

namespace {

class UnknownProxy final : public Proxy<IUnknown> {
 public:
  explicit UnknownProxy(std::shared_ptr<RemoteObject> remote) : Proxy<IUnknown>(std::move(remote), IID_IUnknown) {}
};

// IUnknown has no methods to call through kCall; interface queries travel as their own frame kind.
HRESULT invokeUnknownStub(IUnknown*, std::uint32_t, WireReader&, WireWriter&) { return RPC_E_INVALID_DATA; }

struct MarshallerTable {
  std::mutex lock;
  std::unordered_map<GUID, InterfaceMarshaller> byIid;
  MarshallerTable() {
    byIid.emplace(IID_IUnknown, InterfaceMarshaller{IID_IUnknown, &makeProxy<UnknownProxy>, &invokeUnknownStub});
  }
};

MarshallerTable& table() {
  // Never deleting the table keeps pointers from findMarshaller usable even while static objects
  // are destroyed at exit.
  static MarshallerTable* t = new MarshallerTable;  // lives until the process ends
  return *t;
}

}  // namespace

bool registerMarshaller(const InterfaceMarshaller& marshaller) {
  if (!marshaller.createProxy || !marshaller.invokeStub) return false;
  auto& t = table();
  std::lock_guard guard(t.lock);
  // The first registration of an interface id wins: a duplicate, including one for IUnknown,
  // changes nothing and returns false.
  return t.byIid.emplace(marshaller.iid, marshaller).second;
}

const InterfaceMarshaller* findMarshaller(REFIID iid) {
  auto& t = table();
  std::lock_guard guard(t.lock);
  auto it = t.byIid.find(iid);
  // The pointer outlives the lock because unordered_map does not move its elements when it grows.
  return it == t.byIid.end() ? nullptr : &it->second;  // entries are never removed
}

}  // namespace plat::com
