// "WNASPI32.DLL": the ASPI library of the machine's host adapters. The devices it reaches
// are the simulated SCSI devices attached to a host adapter without the scanner class
// driver (their sockets in the machine's "devices/aspi" folder, one per adapter and
// target). An execute-command request is carried out in the background (AspiRequests.h):
// SendASPI32Command returns it pending, and its event is set when it ends.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/os/base/Socket.h"
#include "platform/os/base/UniqueFd.h"
#include "platform/os/scsi/AspiApi.h"
#include "platform/os/scsi/AspiRequests.h"
#include "platform/os/scsi/HostAdapterTimeout.h"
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

constexpr BYTE HASTAT_COMMAND_TIMEOUT = 0x0B;
constexpr BYTE HASTAT_SEL_TO = 0x11;
// How long a connection to a device whose queue is full is waited for when the library has
// no time-out of its own.
constexpr unsigned kSelectionLimitMs = 5000;

// The requests under way; aborted and waited for when the library is unloaded.
scsi::AspiRequests& Requests() {
  static scsi::AspiRequests requests;
  return requests;
}

DWORD Finish(scsi::SRB_ExecSCSICmd& srb, BYTE status) {
  scsi::endRequest(srb, status);
  return status;
}

wire::Request RequestOf(const scsi::SRB_ExecSCSICmd& srb, BYTE direction) {
  wire::Request request;
  request.kind = wire::Kind::Execute;
  request.direction = direction == scsi::SRB_DIR_IN    ? wire::Direction::In
                      : direction == scsi::SRB_DIR_OUT ? wire::Direction::Out
                                                       : wire::Direction::None;
  request.transferLength = direction != 0 ? srb.SRB_BufLen : 0;
  request.commandLength = srb.SRB_CDBLen;
  request.senseLength = static_cast<std::uint8_t>(std::min<std::size_t>(srb.SRB_SenseLen, scsi::kAspiSenseLength));
  std::memcpy(request.commandBlock, srb.CDBByte, srb.SRB_CDBLen);
  return request;
}

// The status of a request the device answered; a check condition with its sense.
BYTE Answered(scsi::SRB_ExecSCSICmd& srb, const wire::Response& response) {
  if (response.error != 0) return scsi::SS_NO_DEVICE;
  if (response.scsiStatus == 0) return scsi::SS_COMP;
  srb.SRB_TargStat = response.scsiStatus;
  const std::size_t senseRoom = std::min<std::size_t>(srb.SRB_SenseLen, sizeof srb.SenseArea);
  std::memset(srb.SenseArea, 0, senseRoom);
  std::memcpy(srb.SenseArea, response.sense, std::min<std::size_t>(senseRoom, response.senseLength));
  return scsi::SS_ERR;
}

// The request over its connection, on its own thread: answered, timed out (the adapter's
// command time-out), aborted, or the device gone.
BYTE Carry(scsi::SRB_ExecSCSICmd& srb, const wire::Request& request, unsigned timeoutMs, int fd,
           const std::atomic<bool>& aborted) {
  wire::Response response;
  const wire::Exchanged outcome =
      wire::exchange(fd, request, srb.SRB_BufPointer, srb.SRB_BufPointer, response, timeoutMs);
  if (aborted) return scsi::SS_ABORTED;
  if (outcome == wire::Exchanged::Answered) return Answered(srb, response);
  if (outcome == wire::Exchanged::TimedOut) {
    srb.SRB_HaStat = HASTAT_COMMAND_TIMEOUT;
    return scsi::SS_ERR;
  }
  return scsi::SS_NO_DEVICE;
}

DWORD Execute(scsi::SRB_ExecSCSICmd& srb) {
  srb.SRB_HaStat = 0;
  srb.SRB_TargStat = 0;
  const BYTE direction = srb.SRB_Flags & (scsi::SRB_DIR_IN | scsi::SRB_DIR_OUT);
  if (srb.SRB_CDBLen == 0 || srb.SRB_CDBLen > sizeof srb.CDBByte ||
      direction == (scsi::SRB_DIR_IN | scsi::SRB_DIR_OUT) || srb.SRB_BufLen > wire::kMaxTransfer ||
      (srb.SRB_BufLen != 0 && direction != 0 && srb.SRB_BufPointer == nullptr))
    return Finish(srb, scsi::SS_ERR);
  if (srb.SRB_HaId >= AdapterCount()) return Finish(srb, scsi::SS_INVALID_HA);
  if (srb.SRB_Lun != 0) return Finish(srb, scsi::SS_NO_DEVICE);
  const unsigned timeoutMs = scsi::aspiTimeoutMs();
  plat::UniqueFd fd(plat::connectSocket(wire::aspiSocket(srb.SRB_HaId, srb.SRB_Target),
                                        timeoutMs != 0 ? timeoutMs : kSelectionLimitMs));
  if (fd.get() < 0) {
    // A device whose queue stays full does not take the selection.
    if (errno == EAGAIN || errno == EWOULDBLOCK) srb.SRB_HaStat = HASTAT_SEL_TO;
    return Finish(srb, srb.SRB_HaStat != 0 ? scsi::SS_ERR : scsi::SS_NO_DEVICE);
  }
  const wire::Request request = RequestOf(srb, direction);
  return Requests().start(srb, fd.release(), [&srb, request, timeoutMs](int connection, const auto& aborted) {
    return Carry(srb, request, timeoutMs, connection, aborted);
  });
}

}  // namespace

ASPI_EXPORT DWORD GetASPI32SupportInfo() {
  const unsigned adapters = AdapterCount();
  if (adapters == 0) return DWORD{scsi::SS_NO_ADAPTERS} << 8;
  return (DWORD{scsi::SS_COMP} << 8) | adapters;
}

ASPI_EXPORT DWORD SendASPI32Command(void* request) {
  if (request == nullptr) return scsi::SS_INVALID_CMD;
  auto* header = static_cast<BYTE*>(request);
  if (header[0] == scsi::SC_ABORT_SRB) {
    auto& abort = *static_cast<scsi::SRB_Abort*>(request);
    abort.SRB_Status = Requests().abort(abort.SRB_ToAbort);
    return abort.SRB_Status;
  }
  auto& srb = *static_cast<scsi::SRB_ExecSCSICmd*>(request);
  if (srb.SRB_Cmd != scsi::SC_EXEC_SCSI_CMD) {
    srb.SRB_Status = scsi::SS_INVALID_CMD;
    return scsi::SS_INVALID_CMD;
  }
  return Execute(srb);
}
