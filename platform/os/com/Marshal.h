// Marshalling of interfaces between processes: the argument encoding, the proxy base
// class, and the table of hand-written proxy/stub pairs by interface identity.
//
// A call on a proxy sends (object, interface, method, arguments) to the server, whose
// stub for that interface decodes the arguments, calls the real object on the
// apartment that registered its class, and encodes the results. Proxy and stub of an
// interface are written by hand, side by side, and must encode in the same order:
//
//   // Proxy: HRESULT Twice(LONG in, LONG* out)      (method = the vtable slot)
//   HRESULT Twice(LONG in, LONG* out) override {
//     plat::com::WireWriter args;
//     args.putI32(in);
//     args.putPresent(out != nullptr);
//     plat::com::WireReader reply;
//     HRESULT hr = call(3, args, reply);
//     if (!reply.ok()) return hr;                   // transport failure: hr says which
//     if (out) reply.getI32(*out);
//     return reply.finish() ? hr : RPC_E_INVALID_DATA;
//   }
//   // Stub: decodes, calls, encodes the out-parameters (also when the method failed).
//   static HRESULT invoke(IUnknown* obj, std::uint32_t method, WireReader& args, WireWriter& reply) {
//     auto* target = static_cast<ITwice*>(obj);     // the pointer QueryInterface gave for the iid
//     if (method == 3) {
//       LONG in = 0; bool wantOut = false;
//       if (!args.getI32(in) || !args.getPresent(wantOut) || !args.finish()) return RPC_E_INVALID_DATA;
//       LONG out = 0;
//       HRESULT hr = target->Twice(in, wantOut ? &out : nullptr);
//       if (wantOut) reply.putI32(out);
//       return hr;
//     }
//     return RPC_E_INVALID_DATA;
//   }
//   static const plat::com::MarshallerRegistration reg{
//       {IID_ITwice, &plat::com::makeProxy<TwiceProxy>, &invoke}};
//
// Encoding (little-endian): integers in their width; a presence byte (0/1) for each
// pointer argument; BSTR as a u32 byte count (0xFFFFFFFF for null) and UTF-16LE;
// VARIANT as u16 vt then its payload (arrays: u16 dims, u32 element size, per
// dimension u32 count and i32 lower bound, then the element bytes). Every getter checks
// the remaining length first; a failed get makes the reader fail from then on.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "platform/os/com/ClassObject.h"
#include "platform/os/com/Dispatch.h"
#include "platform/os/com/Unknown.h"
#include "platform/os/com/Variant.h"

namespace plat::com {

// Largest frame a connection accepts, and so the largest argument list.
inline constexpr std::size_t kMaxFrameBytes = 64u * 1024u * 1024u;

class WireWriter {
 public:
  void putU8(std::uint8_t v);
  void putI16(std::int16_t v);
  void putU16(std::uint16_t v);
  void putI32(std::int32_t v);
  void putU32(std::uint32_t v);
  void putI64(std::int64_t v);
  void putU64(std::uint64_t v);
  void putDouble(double v);
  void putPresent(bool present) { putU8(present ? 1 : 0); }
  void putGuid(const GUID& g);
  // A byte block: u32 count, then the bytes.
  void putBytes(std::span<const BYTE> bytes);
  // Null and empty stay distinct.
  void putBstr(BSTR s);
  void putString(std::u16string_view s);
  // DISP_E_BADVARTYPE for a kind that cannot cross (interfaces, VT_BYREF, arrays of
  // strings); the writer then fails (status()) and should not be sent.
  HRESULT putVariant(const VARIANT& v);
  // Presence byte, then the variant when present.
  HRESULT putOptionalVariant(const VARIANT* v);

  HRESULT status() const { return m_status; }
  const std::vector<std::uint8_t>& bytes() const { return m_bytes; }
  std::vector<std::uint8_t> take() { return std::move(m_bytes); }

 private:
  void raw(const void* p, std::size_t n);
  std::vector<std::uint8_t> m_bytes;
  HRESULT m_status = S_OK;
};

class WireReader {
 public:
  WireReader() = default;
  explicit WireReader(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}

  bool getU8(std::uint8_t& v);
  bool getI16(std::int16_t& v);
  bool getU16(std::uint16_t& v);
  bool getI32(std::int32_t& v);
  bool getU32(std::uint32_t& v);
  bool getI64(std::int64_t& v);
  bool getU64(std::uint64_t& v);
  bool getDouble(double& v);
  // Only 0 or 1 is accepted.
  bool getPresent(bool& present);
  bool getGuid(GUID& g);
  bool getBytes(std::vector<BYTE>& out);
  // A new BSTR (or null), which the caller frees. On failure out is null.
  bool getBstr(BSTR& out);
  bool getBstr(CComBSTR& out);
  bool getString(std::u16string& out);
  // out is cleared first, then receives the decoded variant (VT_EMPTY on failure).
  bool getVariant(VARIANT& out);
  bool getOptionalVariant(bool& present, VARIANT& out);

  // No get has failed.
  bool ok() const { return m_ok; }
  bool atEnd() const { return m_pos == m_bytes.size(); }
  // Every byte consumed and no get failed: the whole list was what was expected.
  bool finish() const { return m_ok && atEnd(); }
  // Marks the reader failed (a proxy whose call did not complete).
  void fail() { m_ok = false; }
  std::size_t remaining() const { return m_bytes.size() - m_pos; }
  // The bytes not read yet, consumed.
  std::vector<std::uint8_t> takeRest();

 private:
  bool take(void* p, std::size_t n);
  std::vector<std::uint8_t> m_bytes;
  std::size_t m_pos = 0;
  bool m_ok = true;
};

// The client's end of one object in a server: the connection it lives on and its id.
// Shared by every proxy of the object; when the last goes, the server releases it.
class RemoteObject {
 public:
  virtual ~RemoteObject() = default;
  // Sends a call and waits for its reply. An STA caller keeps dispatching its
  // messages while it waits, so calls into it can arrive meanwhile. The result is
  // the method's HRESULT with the stub's results in reply, or a transport failure
  // (RPC_E_DISCONNECTED, RPC_E_INVALID_DATA, ...) with reply failed.
  virtual HRESULT call(REFIID iid, std::uint32_t method, const WireWriter& args, WireReader& reply) = 0;
  // Asks the server object for iid; on S_OK, *object is a new proxy for it.
  virtual HRESULT queryInterface(REFIID iid, void** object) = 0;
};

// Base of a hand-written proxy of Interface (an interface derived from IUnknown).
// QueryInterface answers IUnknown and the proxy's own interface locally and asks the
// server for any other.
template <class Interface>
class Proxy : public RefCounted<Interface> {
 public:
  Proxy(std::shared_ptr<RemoteObject> remote, REFIID iid) : m_remote(std::move(remote)), m_iid(iid) {}
  ~Proxy() override = default;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == m_iid) return handOut(static_cast<Interface*>(this), object);
    return m_remote->queryInterface(iid, object);
  }

 protected:
  HRESULT call(std::uint32_t method, const WireWriter& args, WireReader& reply) {
    if (FAILED(args.status())) {
      reply.fail();
      return args.status();
    }
    return m_remote->call(m_iid, method, args, reply);
  }
  const std::shared_ptr<RemoteObject>& remote() const { return m_remote; }

 private:
  std::shared_ptr<RemoteObject> m_remote;
  IID m_iid;
};

// Proxy of a dual interface: the late-bound IDispatch methods are not offered remotely.
template <class Interface>
class DispatchProxy : public Proxy<EmptyDispatch<Interface>> {
 public:
  using Proxy<EmptyDispatch<Interface>>::Proxy;
};

// A proxy/stub pair for one interface.
struct InterfaceMarshaller {
  IID iid;
  // A new proxy (one reference) for iid over the remote object, as IUnknown*
  // pointing at the proxy's Interface; null when out of memory.
  IUnknown* (*createProxy)(std::shared_ptr<RemoteObject> remote);
  // Runs one call on object (the pointer the object's QueryInterface gave for iid).
  // Returns the method's HRESULT; results go to reply. Arguments that do not decode
  // exactly answer RPC_E_INVALID_DATA without calling the object.
  HRESULT (*invokeStub)(IUnknown* object, std::uint32_t method, WireReader& args, WireWriter& reply);
};

// makeProxy<P> for InterfaceMarshaller::createProxy, where P has a constructor
// P(std::shared_ptr<RemoteObject>) and derives from Proxy<I> (or DispatchProxy<I>).
template <class ProxyClass>
IUnknown* makeProxy(std::shared_ptr<RemoteObject> remote) {
  auto* p = new (std::nothrow) ProxyClass(std::move(remote));
  return p ? static_cast<IUnknown*>(p) : nullptr;
}

// Adds the pair; false when the interface has one already (the first stays).
bool registerMarshaller(const InterfaceMarshaller& marshaller);
// The pair for the interface, or null. IID_IUnknown always has one (no methods).
const InterfaceMarshaller* findMarshaller(REFIID iid);

// Registers a pair when its library is loaded: a namespace-scope constant of this type.
struct MarshallerRegistration {
  explicit MarshallerRegistration(const InterfaceMarshaller& marshaller) { registerMarshaller(marshaller); }
};

}  // namespace plat::com
