// The client side of a local server: one connection per activated object, carrying
// the calls of that object's proxies. Internal.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/os/com/Marshal.h"

namespace plat::com::detail {

// Connects to the class object listening at path and asks it for a new object; on
// S_OK *object is a proxy for iid. REGDB_E_CLASSNOTREG when nothing listens there,
// or when the connection ends without an answer (a server dying: the caller may
// start another).
HRESULT createRemoteObject(const std::filesystem::path& path, REFIID iid, void** object);

}  // namespace plat::com::detail
