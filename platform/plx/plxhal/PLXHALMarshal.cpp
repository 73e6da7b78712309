/*
 * Carries calls on IPLXHAL to an object elsewhere and brings the results back. The proxy writes a
 * method's arguments to a wire buffer, sends them under the method's number and reads the reply;
 * invokeStub reads the same values in the same order, calls the real object and writes its
 * outputs. Both halves define the format together, so a change to one needs the matching change in
 * the other. A null pointer travels as a presence flag, and data that is malformed or left over
 * gives RPC_E_INVALID_DATA.
 */
#include "platform/plx/plxhal/PLXHALMarshal.h"

#include <cstring>

namespace plat::plx {

namespace {

using com::WireReader;
using com::WireWriter;

// Moves a decoded variant into the caller's, which is cleared first.
void handOver(com::Variant& from, VARIANT* to) {
  // Clearing releases what the caller's variant held, so it must be initialised on entry. After
  // the byte copy both variants refer to the same contents; resetting the source leaves one owner
  // and keeps its destructor from freeing them.
  com::variantClear(to);
  std::memcpy(static_cast<void*>(to), static_cast<const void*>(static_cast<VARIANT*>(&from)), sizeof(VARIANT));
  com::variantInit(&from);
}

class PLXHALProxy final : public com::DispatchProxy<IPLXHAL> {
 public:
  explicit PLXHALProxy(std::shared_ptr<com::RemoteObject> remote)
      : com::DispatchProxy<IPLXHAL>(std::move(remote), IID_IPLXHAL) {}

  HRESULT LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override {
    WireWriter args;
    args.putI32(lPID);
    putStatus(args, lpStatus);
    args.putU32(dwTimeout);
    return callWithStatus(kPLXHALLockScanner, args, lpStatus);
  }

  HRESULT UnlockScanner(LONG* lpStatus) override {
    WireWriter args;
    putStatus(args, lpStatus);
    return callWithStatus(kPLXHALUnlockScanner, args, lpStatus);
  }

  HRESULT Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) override {
    WireWriter args;
    args.putI32(lCC);
    args.putBstr(strXMLIn);
    // Just the wish for an output string is sent, not its old contents. pvBufOut differs: its
    // present value goes along, so the object can read it as well as replace it.
    args.putPresent(strXMLOut != nullptr);
    args.putOptionalVariant(pvBufIn);
    args.putOptionalVariant(pvBufOut);
    WireReader reply;
    const HRESULT hr = call(kPLXHALControl, args, reply);
    if (!reply.ok()) return hr;
    CComBSTR xmlOut;
    bool xmlGiven = false;
    // A second flag, in the reply, says whether the object gave a string; it is read only if one
    // was asked for, as the stub writes it only then.
    if (strXMLOut && reply.getPresent(xmlGiven) && xmlGiven) reply.getBstr(xmlOut);
    com::Variant bufOut;
    if (pvBufOut) reply.getVariant(bufOut);
    // Results are held in locals until the whole reply has been read, so a broken reply leaves the
    // caller's outputs as they were.
    if (!reply.finish()) return RPC_E_INVALID_DATA;
    // Detach passes the string to the caller, who must free it.
    if (xmlGiven) *strXMLOut = xmlOut.Detach();
    if (pvBufOut) handOver(bufOut, pvBufOut);
    return hr;
  }

  HRESULT Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) override {
    WireWriter args;
    args.putBstr(strMMRasterName);
    args.putBstr(strMMMetaData);
    args.putI32(lSessionBoundary);
    WireReader reply;
    const HRESULT hr = call(kPLXHALRead, args, reply);
    if (!reply.ok()) return hr;
    return reply.finish() ? hr : RPC_E_INVALID_DATA;
  }

 private:
  static void putStatus(WireWriter& args, const LONG* status) {
    args.putPresent(status != nullptr);
    if (status) args.putI32(*status);
  }

  // Shared by the two lock methods. The status is delivered even when hr is a failure, provided
  // the reply itself arrived and read cleanly.
  HRESULT callWithStatus(std::uint32_t method, const WireWriter& args, LONG* status) {
    WireReader reply;
    const HRESULT hr = call(method, args, reply);
    if (!reply.ok()) return hr;
    LONG value = 0;
    if (status) reply.getI32(value);
    if (!reply.finish()) return RPC_E_INVALID_DATA;
    if (status) *status = value;
    return hr;
  }
};

// Reads what putStatus writes: a flag, then the value if the flag is set. Without one, value keeps
// what the caller put there.
bool getStatus(WireReader& args, bool& present, LONG& value) {
  return args.getPresent(present) && (!present || args.getI32(value));
}

HRESULT invokeStub(IUnknown* object, std::uint32_t method, WireReader& args, WireWriter& reply) {
  // The cast is unchecked, so object must be the IPLXHAL pointer of the target; the table entry
  // below ties this function to that interface id.
  auto* target = static_cast<IPLXHAL*>(object);
  switch (method) {
    case kPLXHALLockScanner: {
      LONG pid = 0, status = 0;
      DWORD timeout = 0;
      bool hasStatus = false;
      // The arguments are read in full, and finish confirms that nothing is left, before the
      // target is called. A malformed request therefore has no effect on the scanner.
      if (!args.getI32(pid) || !getStatus(args, hasStatus, status) || !args.getU32(timeout) || !args.finish())
        return RPC_E_INVALID_DATA;
      const HRESULT hr = target->LockScanner(pid, hasStatus ? &status : nullptr, timeout);
      if (hasStatus) reply.putI32(status);
      return hr;
    }
    case kPLXHALUnlockScanner: {
      LONG status = 0;
      bool hasStatus = false;
      if (!getStatus(args, hasStatus, status) || !args.finish()) return RPC_E_INVALID_DATA;
      const HRESULT hr = target->UnlockScanner(hasStatus ? &status : nullptr);
      if (hasStatus) reply.putI32(status);
      return hr;
    }
    case kPLXHALControl: {
      LONG code = 0;
      CComBSTR xmlIn;
      bool wantXmlOut = false, hasBufIn = false, hasBufOut = false;
      com::Variant bufIn, bufOut;
      if (!args.getI32(code) || !args.getBstr(xmlIn) || !args.getPresent(wantXmlOut) ||
          !args.getOptionalVariant(hasBufIn, bufIn) || !args.getOptionalVariant(hasBufOut, bufOut) || !args.finish())
        return RPC_E_INVALID_DATA;
      BSTR xmlOut = nullptr;
      const HRESULT hr = target->Control(code, xmlIn.m_str, wantXmlOut ? &xmlOut : nullptr, hasBufIn ? &bufIn : nullptr,
                                         hasBufOut ? &bufOut : nullptr);
      CComBSTR owned;
      // The stub owns the string the target returned. Attaching it frees it when the case ends,
      // after it has been copied into the reply.
      owned.Attach(xmlOut);
      if (wantXmlOut) {
        reply.putPresent(owned.m_str != nullptr);
        if (owned.m_str) reply.putBstr(owned.m_str);
      }
      // Written whatever hr says, because the proxy reads a variant whenever the caller passed
      // pvBufOut.
      if (hasBufOut) reply.putVariant(bufOut);
      return hr;
    }
    case kPLXHALRead: {
      CComBSTR raster, meta;
      LONG boundary = 0;
      if (!args.getBstr(raster) || !args.getBstr(meta) || !args.getI32(boundary) || !args.finish())
        return RPC_E_INVALID_DATA;
      return target->Read(raster.m_str, meta.m_str, boundary);
    }
    default:
      return RPC_E_INVALID_DATA;
  }
}

const com::InterfaceMarshaller kMarshaller{IID_IPLXHAL, &com::makeProxy<PLXHALProxy>, &invokeStub};
// Must stay below kMarshaller: objects in one source file are initialised in order of definition,
// and this one is built from it.
const com::MarshallerRegistration kRegistration{kMarshaller};

}  // namespace

// Gives other source files access to the table entry, which has internal linkage; it lives as long
// as the program, so the reference stays valid.
const com::InterfaceMarshaller& plxhalMarshaller() { return kMarshaller; }

void registerPLXHALMarshaller() { com::registerMarshaller(kMarshaller); }

}  // namespace plat::plx
