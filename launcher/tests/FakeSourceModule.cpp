// A data-source library for the session tests: DS_Entry hands every call to the handler
// the test installed through FakeSourceSetHandler, and fails without one. With
// FAKE_SOURCE_NO_ENTRY it exports no DS_Entry at all.
#include "platform/os/twain/Twain.h"

namespace {
twain::DSENTRYPROC g_handler = nullptr;
}

extern "C" __attribute__((visibility("default"))) void FakeSourceSetHandler(twain::DSENTRYPROC handler) {
  g_handler = handler;
}

#ifndef FAKE_SOURCE_NO_ENTRY
extern "C" twain::TW_UINT16 DS_Entry(twain::pTW_IDENTITY origin, twain::TW_UINT32 dg, twain::TW_UINT16 dat,
                                     twain::TW_UINT16 msg, twain::TW_MEMREF data) {
  if (g_handler == nullptr) return twain::TWRC_FAILURE;
  return g_handler(origin, dg, dat, msg, data);
}
#endif
