// Finds the scanners of this model among the present still-image devices and
// yields their device interface paths.
#pragma once

#include <string>
#include <vector>

#include "common/LogClient.h"
#include "platform/os/base/Types.h"

class CScannerEnum : public CLogClient {
 public:
  CScannerEnum();
  const char16_t* LogFeatureLiteral() const override { return u"Scanner Enumerator"; }

  // Rebuilds the list; true when at least one device was recognised.
  bool FindScanners();
  bool IsRecognizedDevice(const std::u16string& path);

  std::vector<std::u16string> m_lstDevices;
  // Filters: a product id of 0xFFFF accepts any product, a vendor id of 0xFFFF no device.
  DWORD m_dwVendorId = 0xFFFF;
  DWORD m_dwProductId = 0xFFFF;
};
