// A host adapter's ASPI library for the tests of the ASPI transport's waits, put in a test
// machine's system folder as "WNASPI32.DLL": one adapter with a Kovrel Z3-1200 at target 0
// that answers the listing's INQUIRY and NVRAM read at once and leaves every other request
// pending until it is aborted. It never writes into a request it did not end before.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/scsi/AspiApi.h"

#define PENDING_ASPI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace scsi = plat::scsi;

std::mutex gGuard;
std::vector<scsi::SRB_ExecSCSICmd*> gPending;
DWORD gAborted = 0;

void End(scsi::SRB_ExecSCSICmd& srb, BYTE status) {
  std::atomic_ref<BYTE>(srb.SRB_Status).store(status);
  if ((srb.SRB_Flags & scsi::SRB_EVENT_NOTIFY) != 0 && srb.SRB_PostProc != nullptr)
    static_cast<plat::Event*>(srb.SRB_PostProc)->set();
}

void PutText(BYTE* at, const char* text, std::size_t width) {
  std::memset(at, ' ', width);
  std::memcpy(at, text, std::min(std::strlen(text), width));
}

DWORD Execute(scsi::SRB_ExecSCSICmd& srb) {
  srb.SRB_HaStat = 0;
  srb.SRB_TargStat = 0;
  if (srb.SRB_HaId != 0 || srb.SRB_Target != 0) {
    End(srb, scsi::SS_NO_DEVICE);
    return scsi::SS_NO_DEVICE;
  }
  BYTE* data = srb.SRB_BufPointer;
  if (srb.CDBByte[0] == 0x12 && data != nullptr) {  // INQUIRY: a scanner
    std::memset(data, 0, srb.SRB_BufLen);
    if (srb.SRB_BufLen >= 32) {
      data[0] = 6;
      data[4] = static_cast<BYTE>(srb.SRB_BufLen - 5);
      PutText(data + 8, "Kovrel", 8);
      PutText(data + 16, "Z3-1200", 16);
    }
    End(srb, scsi::SS_COMP);
    return scsi::SS_COMP;
  }
  if (srb.CDBByte[0] == 0x28 && srb.CDBByte[2] == 0x69 && data != nullptr) {  // the NVRAM record
    std::memset(data, 0, srb.SRB_BufLen);
    if (srb.SRB_BufLen >= 70) std::memcpy(data + 46, "ASPISIM01", 9);
    End(srb, scsi::SS_COMP);
    return scsi::SS_COMP;
  }
  std::lock_guard lock(gGuard);
  std::atomic_ref<BYTE>(srb.SRB_Status).store(scsi::SS_PENDING);
  gPending.push_back(&srb);
  return scsi::SS_PENDING;
}

DWORD Abort(scsi::SRB_Abort& abort) {
  std::lock_guard lock(gGuard);
  const auto found = std::find(gPending.begin(), gPending.end(), abort.SRB_ToAbort);
  if (found == gPending.end()) {
    abort.SRB_Status = scsi::SS_ABORT_FAIL;
    return scsi::SS_ABORT_FAIL;
  }
  scsi::SRB_ExecSCSICmd* srb = *found;
  gPending.erase(found);
  ++gAborted;
  End(*srb, scsi::SS_ABORTED);
  abort.SRB_Status = scsi::SS_COMP;
  return scsi::SS_COMP;
}

}  // namespace

PENDING_ASPI_EXPORT DWORD GetASPI32SupportInfo() { return (DWORD{scsi::SS_COMP} << 8) | 1; }

PENDING_ASPI_EXPORT DWORD SendASPI32Command(void* request) {
  if (request == nullptr) return scsi::SS_INVALID_CMD;
  const BYTE command = *static_cast<const BYTE*>(request);
  if (command == scsi::SC_EXEC_SCSI_CMD) return Execute(*static_cast<scsi::SRB_ExecSCSICmd*>(request));
  if (command == scsi::SC_ABORT_SRB) return Abort(*static_cast<scsi::SRB_Abort*>(request));
  static_cast<BYTE*>(request)[1] = scsi::SS_INVALID_CMD;
  return scsi::SS_INVALID_CMD;
}

// What the test asks of the library: the requests it still holds, and those aborted.
PENDING_ASPI_EXPORT DWORD PendingAspiOutstanding() {
  std::lock_guard lock(gGuard);
  return static_cast<DWORD>(gPending.size());
}

PENDING_ASPI_EXPORT DWORD PendingAspiAborted() {
  std::lock_guard lock(gGuard);
  return gAborted;
}
