// The client list: every session object of a live COM object, the events passed to
// all of them, the sweep of objects whose client process has ended, and the registry
// of session objects that have switched the button poller off.
#include "common/FuncTrace.h"
#include "hal/PLXHALScanner.h"
#include "hal/ServiceModule.h"
#include "platform/os/base/Process.h"

// Returns a shared copy taken under the lock, so a caller can go on using the poller after the
// lock is released, even if SetButtonPoller replaces it meanwhile.
std::shared_ptr<CPLXHALScanner> CPLXHALServiceModuleT::ButtonPoller() {
  std::lock_guard guard(m_pollerLock);
  return m_spButtonPoller;
}

void CPLXHALServiceModuleT::SetButtonPoller(std::shared_ptr<CPLXHALScanner> spPoller) {
  std::lock_guard guard(m_pollerLock);
  m_spButtonPoller = std::move(spPoller);
  // The raw pointer mirrors the shared one and owns nothing, so both must change together under
  // this lock.
  m_pButtonPoller = m_spButtonPoller.get();
}

void CPLXHALServiceModuleT::AddScanner(CPLXHALScanner* pScanner) {
  plat::CriticalSectionGuard guard(m_csScanners);
  m_lstScanners.push_back(pScanner);
}

void CPLXHALServiceModuleT::RemoveScanner(CPLXHALScanner* pScanner) {
  plat::CriticalSectionGuard guard(m_csScanners);
  for (auto it = m_lstScanners.begin(); it != m_lstScanners.end(); ++it) {
    if (*it == pScanner) {
      m_lstScanners.erase(it);
      break;
    }
  }
  // A scanner that goes away must not keep the poller switched off. This runs with the scanner
  // lock held, which sets the lock order: scanners first, then disablers.
  EnableButtonThread(pScanner);
}

// Ends when a full pass finds no dead owner. An owner id of 0 means no known process, so such a
// scanner is never swept.
void CPLXHALServiceModuleT::RemoveOrphanedScanners() {
  plat::CriticalSectionGuard guard(m_csScanners);
  bool again = true;
  while (again) {
    again = false;
    for (CPLXHALScanner* scanner : m_lstScanners) {
      const DWORD owner = scanner->GetProcessId();
      if (owner == 0 || plat::isProcessAlive(owner)) continue;
      {
        plat::CriticalSectionGuard disablers(m_csButtonDisablers);
        for (;;) {
          // Matches by process, not by scanner: if process 1200 has two entries, both are lifted
          // before its first orphan is released.
          auto it = std::find_if(m_mapButtonDisablers.begin(), m_mapButtonDisablers.end(),
                                 [owner](const auto& entry) { return entry.second == owner; });
          if (it == m_mapButtonDisablers.end()) break;
          EnableButtonThread(it->first);
        }
      }
      // The parent removes the orphan from this list and deletes it.
      scanner->GetParent()->ReleaseScanner();
      // The release changes the list being walked, so the iterator is no longer usable and the
      // scan restarts from the beginning.
      again = true;
      break;
    }
  }
}

void CPLXHALServiceModuleT::DisableButtonThread(CPLXHALScanner* pScanner, DWORD dwProcessId) {
  // Sweeps before taking the disabler lock; sweeping under it would take the two locks in the
  // reverse order.
  RemoveOrphanedScanners();
  plat::CriticalSectionGuard guard(m_csButtonDisablers);
  // A repeated request changes nothing, and the process id recorded first stays.
  if (std::find(m_lstButtonDisablers.begin(), m_lstButtonDisablers.end(), pScanner) != m_lstButtonDisablers.end())
    return;
  m_lstButtonDisablers.push_back(pScanner);
  m_mapButtonDisablers[pScanner] = dwProcessId;
  if (const auto poller = ButtonPoller()) poller->SetNoClients(m_lstButtonDisablers.empty());
}

void CPLXHALServiceModuleT::EnableButtonThread(CPLXHALScanner* pScanner) {
  plat::CriticalSectionGuard guard(m_csButtonDisablers);
  auto it = std::find(m_lstButtonDisablers.begin(), m_lstButtonDisablers.end(), pScanner);
  if (it != m_lstButtonDisablers.end()) {
    m_mapButtonDisablers.erase(pScanner);
    m_lstButtonDisablers.erase(it);
  }
  // Runs even if the scanner was not registered. With two disablers, removing one passes false and
  // removing the second passes true.
  if (const auto poller = ButtonPoller()) poller->SetNoClients(m_lstButtonDisablers.empty());
}

void CPLXHALServiceModuleT::NotifyAllLLDs(DWORD dwEventType) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALScannerServiceModule::NotifyAllLLDs"));
  if (CFuncTrace* detail = DetailTrace(*this, trace)) detail->Trace(u"dwEventType = 0x%X", dwEventType);
  if (const auto poller = ButtonPoller()) poller->SessionStateChanged(dwEventType);
  // Held through the whole loop so that no other thread can remove a scanner while it is being
  // called.
  plat::CriticalSectionGuard guard(m_csScanners);
  for (CPLXHALScanner* scanner : m_lstScanners) scanner->SessionStateChanged(dwEventType);
}
