// "WNASPI32.DLL": the ASPI library of the machine's host adapters. The devices it reaches
// are the simulated SCSI devices attached to a host adapter without the scanner class
// driver (their sockets in the machine's "devices/aspi" folder, one per adapter and
// target). Every request is carried out before SendASPI32Command returns.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/os/base/Socket.h"
#include "platform/os/base/UniqueFd.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/scsi/AspiApi.h"
#include "platform/os/scsi/ScsiWire.h"

#define ASPI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace scsi = plat::scsi;
namespace wire = plat::scsi::wire;

// The number of host adapters: one more than the highest adapter a device sits on.
unsigned AdapterCount() {
  unsigned count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(wire::aspiFolder(), ec)) {
    unsigned adapter = 0;
    unsigned target = 0;
    if (wire::parseAspiSocketName(entry.path().filename().string(), adapter, target))
      count = std::max(count, adapter + 1);
  }
  return std::min(count, 255u);
}

void Finish(scsi::SRB_ExecSCSICmd& srb, BYTE status) {
  srb.SRB_Status = status;
  if ((srb.SRB_Flags & scsi::SRB_EVENT_NOTIFY) != 0 && srb.SRB_PostProc != nullptr)
    static_cast<plat::Event*>(srb.SRB_PostProc)->set();
}

DWORD Execute(scsi::SRB_ExecSCSICmd& srb) {
  srb.SRB_HaStat = 0;
  srb.SRB_TargStat = 0;
  const BYTE direction = srb.SRB_Flags & (scsi::SRB_DIR_IN | scsi::SRB_DIR_OUT);
  if (srb.SRB_CDBLen == 0 || srb.SRB_CDBLen > sizeof srb.CDBByte ||
      direction == (scsi::SRB_DIR_IN | scsi::SRB_DIR_OUT) || srb.SRB_BufLen > wire::kMaxTransfer ||
      (srb.SRB_BufLen != 0 && direction != 0 && srb.SRB_BufPointer == nullptr)) {
    Finish(srb, scsi::SS_ERR);
    return scsi::SS_ERR;
  }
  if (srb.SRB_HaId >= AdapterCount()) {
    Finish(srb, scsi::SS_INVALID_HA);
    return scsi::SS_INVALID_HA;
  }
  const plat::UniqueFd fd(plat::connectSocket(wire::aspiSocket(srb.SRB_HaId, srb.SRB_Target)));
  if (fd.get() < 0 || srb.SRB_Lun != 0) {
    Finish(srb, scsi::SS_NO_DEVICE);
    return scsi::SS_NO_DEVICE;
  }
  wire::Request request;
  request.kind = wire::Kind::Execute;
  request.direction = direction == scsi::SRB_DIR_IN    ? wire::Direction::In
                      : direction == scsi::SRB_DIR_OUT ? wire::Direction::Out
                                                       : wire::Direction::None;
  request.transferLength = direction != 0 ? srb.SRB_BufLen : 0;
  request.commandLength = srb.SRB_CDBLen;
  request.senseLength = static_cast<std::uint8_t>(std::min<std::size_t>(srb.SRB_SenseLen, scsi::kAspiSenseLength));
  std::memcpy(request.commandBlock, srb.CDBByte, srb.SRB_CDBLen);
  wire::Response response;
  if (!wire::exchange(fd.get(), request, srb.SRB_BufPointer, srb.SRB_BufPointer, response) || response.error != 0) {
    Finish(srb, scsi::SS_NO_DEVICE);
    return scsi::SS_NO_DEVICE;
  }
  if (response.scsiStatus == 0) {
    Finish(srb, scsi::SS_COMP);
    return scsi::SS_COMP;
  }
  srb.SRB_TargStat = response.scsiStatus;
  const std::size_t senseRoom = std::min<std::size_t>(srb.SRB_SenseLen, sizeof srb.SenseArea);
  std::memset(srb.SenseArea, 0, senseRoom);
  std::memcpy(srb.SenseArea, response.sense, std::min<std::size_t>(senseRoom, response.senseLength));
  Finish(srb, scsi::SS_ERR);
  return scsi::SS_ERR;
}

}  // namespace

ASPI_EXPORT DWORD GetASPI32SupportInfo() {
  const unsigned adapters = AdapterCount();
  if (adapters == 0) return DWORD{scsi::SS_NO_ADAPTERS} << 8;
  return (DWORD{scsi::SS_COMP} << 8) | adapters;
}

ASPI_EXPORT DWORD SendASPI32Command(void* request) {
  if (request == nullptr) return scsi::SS_INVALID_CMD;
  auto& srb = *static_cast<scsi::SRB_ExecSCSICmd*>(request);
  if (srb.SRB_Cmd != scsi::SC_EXEC_SCSI_CMD) {
    srb.SRB_Status = scsi::SS_INVALID_CMD;
    return scsi::SS_INVALID_CMD;
  }
  return Execute(srb);
}
