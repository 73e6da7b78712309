// The concrete session object the service makes for its clients and as its button
// poller; it differs from its base only in the button thread's body.
#pragma once

#include "hal/PLXHALScannerBase.h"

class CPLXHALScanner : public CPLXHALScannerBase {
 public:
  CPLXHALScanner(IHALScannerParent* pParent, std::u16string strSymbolicName, std::u16string strLLDName,
                 std::u16string strFirmwareUpdater, bool bPoller)
      : CPLXHALScannerBase(pParent, std::move(strSymbolicName), std::move(strLLDName),
                           std::move(strFirmwareUpdater), bPoller) {}
  ~CPLXHALScanner() override = default;
};
