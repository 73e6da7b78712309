// The concrete session object the service makes for its clients and as its button
// poller; it differs from its base only in the button thread's body, which polls the
// scanner's buttons while no client has switched the poller off and hands each press
// to the button launcher's named objects.
#pragma once

#include <string>

#include "common/ClassIds.h"
#include "hal/PLXHALScannerBase.h"

class CPLXHALScanner : public CPLXHALScannerBase {
 public:
  CPLXHALScanner(IHALScannerParent* pParent, std::u16string strSymbolicName, std::u16string strLLDName,
                 std::u16string strFirmwareUpdater, bool bPoller)
      : CPLXHALScannerBase(pParent, std::move(strSymbolicName), std::move(strLLDName), std::move(strFirmwareUpdater),
                           bPoller) {}
  ~CPLXHALScanner() override = default;

  DWORD ButtonThread() override;

  // The scanner's FriendlyName, which names the WakeupTransaction event and the
  // launcher's objects; the thread takes it afresh each turn.
  void SetFriendlyName(std::u16string strFriendlyName);
  std::u16string FriendlyName();

  // The launcher's object names: "Global\{<bridge>}!<FriendlyName>!<part>".
  static std::u16string LauncherObjectName(const std::u16string& strFriendlyName, const char16_t* pszPart);
  static std::u16string WakeupEventName(std::u16string strFriendlyName);

 private:
  std::mutex m_nameLock;
  std::u16string m_strFriendlyName;
};
