// The process-wide platform object.
#include "devcore/Platform.h"

#include "devcore/WinPlatform.h"

// Creates the shared platform object on first request; after it is destroyed, the next request
// builds another.
CPlatform::~CPlatform() = default;

CPlatform* pPlatform = nullptr;

CPlatform* GetPlatformObject() {
  if (pPlatform == nullptr) pPlatform = new CWinPlatform();
  return pPlatform;
}

void DestroyPlatformObject() {
  delete pPlatform;
  pPlatform = nullptr;
}
