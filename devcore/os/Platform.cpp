// The process-wide platform object.
#include "devcore/os/Platform.h"

#include <atomic>

#include "devcore/os/WinPlatform.h"

CPlatform::~CPlatform() = default;

CPlatform* pPlatform = nullptr;

namespace {
std::atomic<bool> gTransferCancel{false};
}  // namespace

void RaiseTransferCancel() { gTransferCancel = true; }
void LowerTransferCancel() { gTransferCancel = false; }
bool TransferCancelRaised() { return gTransferCancel.load(); }

CPlatform* GetPlatformObject() {
  if (pPlatform == nullptr) pPlatform = new CWinPlatform();
  return pPlatform;
}

void DestroyPlatformObject() {
  delete pPlatform;
  pPlatform = nullptr;
}
