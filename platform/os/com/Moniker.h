// Monikers, as far as a service uses them to create an object in the interactive
// session: a bind context, and the display names "clsid:<CLSID>" (a class moniker)
// and "Session:<Console or session id>!clsid:<CLSID>" (a session moniker over a
// class moniker), parsed into a moniker that binds to the class object.
//
// The machine has one interactive session, the console's, and every process runs in
// it, so the session part selects nothing: it is checked for form and the class is
// activated as it is registered (its library in the caller's process, or its local
// server, started when needed).
#pragma once

#include "platform/os/com/Unknown.h"

inline constexpr HRESULT MK_E_SYNTAX = static_cast<HRESULT>(0x800401E4u);

inline constexpr IID IID_IBindCtx = plat::guidConstant("0000000E-0000-0000-C000-000000000046");
inline constexpr IID IID_IMoniker = plat::guidConstant("0000000F-0000-0000-C000-000000000046");

// The context of one binding operation. It carries nothing the monikers here use.
class IBindCtx : public IUnknown {
 protected:
  ~IBindCtx() = default;
};

class IMoniker : public IUnknown {
 public:
  // The object the moniker names, asked for iid. For a class (or session) moniker
  // that is the class object: IID_IClassFactory gives the factory to create
  // instances with. For a class of a local server this process holds a stand-in
  // for it whose CreateInstance activates in the server (starting it when needed:
  // at the first instance, not at the binding). left must be null (E_INVALIDARG otherwise, as for a null bind
  // context); E_POINTER for a null object. Otherwise the activation's answer:
  // REGDB_E_CLASSNOTREG for a class registered nowhere, CO_E_NOTINITIALIZED
  // outside an apartment, E_NOINTERFACE, ...
  virtual HRESULT BindToObject(IBindCtx* bindContext, IMoniker* left, REFIID iid, void** object) = 0;

 protected:
  ~IMoniker() = default;
};

namespace plat::com {

// CreateBindCtx: reserved must be 0 (E_INVALIDARG). E_POINTER for a null out.
HRESULT createBindCtx(DWORD reserved, IBindCtx** bindContext);

// MkParseDisplayName for the two forms above. Names are matched without regard to
// case; the class id is 36 characters, in braces or not, and may be followed by one
// ':'. Anything else: MK_E_SYNTAX with a null moniker and *eaten 0. On success
// *eaten is the length of the display name. E_INVALIDARG for a null bind context or
// display name, E_POINTER for a null eaten or moniker.
HRESULT mkParseDisplayName(IBindCtx* bindContext, const char16_t* displayName, ULONG* eaten, IMoniker** moniker);

}  // namespace plat::com
