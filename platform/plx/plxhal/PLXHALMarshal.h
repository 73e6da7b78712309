// The proxy and stub that carry IPLXHAL calls between processes. Loading the library
// registers them; the method numbers are the vtable slots (7 LockScanner, 8
// UnlockScanner, 9 Control, 10 Read).
//
// Arguments: lpStatus is in/out (a status the server leaves alone stays as the caller
// had it); strXMLOut is out (written only when the server gives a string); pvBufIn is
// in; pvBufOut is in/out and comes back whole. Null pointers stay null on the far side.
#pragma once

#include <cstdint>

#include "platform/os/com/Marshal.h"
#include "platform/plx/plxhal/PLXHAL.h"

namespace plat::plx {

inline constexpr std::uint32_t kPLXHALLockScanner = 7;
inline constexpr std::uint32_t kPLXHALUnlockScanner = 8;
inline constexpr std::uint32_t kPLXHALControl = 9;
inline constexpr std::uint32_t kPLXHALRead = 10;

// The pair as registered (for tests that drive proxy and stub directly).
const com::InterfaceMarshaller& plxhalMarshaller();
// Loading this library registers the pair; a program that uses nothing else of it
// calls this (once or more) so that the linker keeps the library.
void registerPLXHALMarshaller();

}  // namespace plat::plx
