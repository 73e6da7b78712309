// The scanner class driver's device files over the simulated devices' sockets.
#include "platform/os/scsi/ScannerFile.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Socket.h"
#include "platform/os/base/Text.h"
#include "platform/os/scsi/HostAdapterTimeout.h"

namespace plat::scsi {

namespace {

// Opens a scanner's device path as a socket connection and carries each I/O control over it as one
// request and one response. ioControl checks the caller's arguments and builds the request, and
// exchange sends it after connected has supplied a descriptor. A time-out drops the connection but
// leaves the handle usable, while any other failed exchange marks the device gone, so that later
// calls on the handle fail without connecting.
constexpr DWORD kDeviceGone = 1167;
constexpr DWORD kNoAnswer = 121;
constexpr DWORD kInvalidFunction = 1;
constexpr DWORD kMaxScannerNumber = 999;

// The number n of "\\.\Scanner<n>".
bool scannerNumber(std::u16string_view path, unsigned& number) {
  constexpr std::u16string_view kPrefix = u"\\\\.\\scanner";
  // One to three digits must follow the prefix, which also keeps n from overflowing. Leading zeros
  // pass: a suffix of 007 gives number 7.
  if (path.size() <= kPrefix.size() || path.size() > kPrefix.size() + 3) return false;
  if (!plat::iequals(path.substr(0, kPrefix.size()), kPrefix)) return false;
  unsigned n = 0;
  for (char16_t c : path.substr(kPrefix.size())) {
    if (c < u'0' || c > u'9') return false;
    n = n * 10 + static_cast<unsigned>(c - u'0');
  }
  if (n > kMaxScannerNumber) return false;
  number = n;
  return true;
}

}  // namespace

ScannerFile ScannerFile::open(std::u16string_view path) {
  ScannerFile file;
  unsigned number = 0;
  if (!scannerNumber(path, number)) {
    plat::setLastError(win_error::FileNotFound);
    return file;
  }
  // A number without a device fails at once, before the machine's time-out is read from the
  // registry: a listing opens every number in turn, and nearly all of them have none.
  const std::filesystem::path socket = wire::classDriverSocket(number);
  // With an error_code, exists does not throw; a look-up that fails counts as no device.
  std::error_code error;
  if (!std::filesystem::exists(socket, error)) {
    plat::setLastError(win_error::FileNotFound);
    return file;
  }
  // Bounded like a request, for a device that takes no more connections.
  const unsigned timeoutMs = classDriverTimeoutMs();
  const int fd = plat::connectSocket(socket, timeoutMs);
  if (fd < 0) {
    plat::setLastError(win_error::FileNotFound);
    return file;
  }
  file.m_fd.reset(fd);
  file.m_open = true;
  file.m_number = number;
  // The time-out stays with the handle, so a later change of the setting reaches only handles
  // opened after it.
  file.m_timeoutMs = timeoutMs;
  return file;
}

// Moves the descriptor over and leaves the source closed. Both callers need a source other than
// this object: m_open is cleared in the source, so a self-move would close the handle.
void ScannerFile::take(ScannerFile& other) {
  m_fd.reset(other.m_fd.release());
  m_open = std::exchange(other.m_open, false);
  m_gone = other.m_gone;
  m_number = other.m_number;
  m_timeoutMs = other.m_timeoutMs;
}

// Connects again when an earlier exchange timed out. If that attempt fails, m_gone stays false and
// the next call tries once more. It does not look at m_open, so ioControl must rule out a closed
// handle first.
bool ScannerFile::connected() {
  if (m_fd.get() < 0 && !m_gone) m_fd.reset(plat::connectSocket(wire::classDriverSocket(m_number), m_timeoutMs));
  return m_fd.get() >= 0;
}

bool ScannerFile::exchange(const wire::Request& request, const void* dataOut, void* dataIn, wire::Response& response) {
  if (!connected()) {
    plat::setLastError(kDeviceGone);
    return false;
  }
  const wire::Exchanged outcome = wire::exchange(m_fd.get(), request, dataOut, dataIn, response, m_timeoutMs);
  if (outcome == wire::Exchanged::Answered) return true;
  // Out of step with the device: its answer may still come on this connection. A device
  // that did not answer in time is reached again over a new one; one that went away is
  // gone for this handle (a device plugged in again is opened again).
  m_fd.reset();
  const bool timedOut = outcome == wire::Exchanged::TimedOut;
  // An answer that breaks the wire format also comes back as Failed, so it too marks the device
  // gone.
  m_gone = !timedOut;
  plat::setLastError(timedOut ? kNoAnswer : kDeviceGone);
  return false;
}

bool ScannerFile::ioControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned) {
  // Cleared before any check, so that each failure below reports no bytes moved.
  if (bytesReturned != nullptr) *bytesReturned = 0;
  if (!valid()) {
    plat::setLastError(win_error::InvalidHandle);
    return false;
  }
  wire::Request request;
  wire::Response response;
  if (code == IOCTL_SCSISCAN_GET_INFO) {
    if (outSize < sizeof(SCSISCAN_INFO) || out == nullptr) {
      plat::setLastError(win_error::InsufficientBuffer);
      return false;
    }
    request.kind = wire::Kind::Info;
    if (!exchange(request, nullptr, nullptr, response)) return false;
    // Zeroed because the device supplies only the four address bytes; Flags, AdapterName and
    // Reserved go out as zeros.
    SCSISCAN_INFO info{};
    info.Size = sizeof info;
    info.PortNumber = response.portNumber;
    info.PathId = response.pathId;
    info.TargetId = response.targetId;
    info.Lun = response.lun;
    std::memcpy(out, &info, sizeof info);
    if (bytesReturned != nullptr) *bytesReturned = sizeof info;
    return true;
  }
  if (code != IOCTL_SCSISCAN_CMD) {
    plat::setLastError(kInvalidFunction);
    return false;
  }
  if (in == nullptr || inSize < sizeof(SCSISCAN_CMD)) {
    plat::setLastError(win_error::InvalidParameter);
    return false;
  }
  SCSISCAN_CMD cmd;
  // Copied out because the caller's buffer need not be aligned, and so that the checks and the
  // request use the same values.
  std::memcpy(&cmd, in, sizeof cmd);
  const bool dataIn = (cmd.SrbFlags & SRB_FLAGS_DATA_IN) != 0;
  const bool dataOut = (cmd.SrbFlags & SRB_FLAGS_DATA_OUT) != 0;
  // TransferLength is held against outSize only when a direction flag is set: data in of 4096
  // bytes with an outSize of 512 is refused. A non-zero length needs a buffer even without a
  // direction.
  if (cmd.Size != sizeof cmd || cmd.CdbLength == 0 || cmd.CdbLength > sizeof cmd.Cdb || (dataIn && dataOut) ||
      cmd.pSrbStatus == nullptr || (cmd.SenseLength != 0 && cmd.pSenseBuffer == nullptr) ||
      cmd.TransferLength > wire::kMaxTransfer || ((dataIn || dataOut) && cmd.TransferLength > outSize) ||
      (cmd.TransferLength != 0 && out == nullptr)) {
    plat::setLastError(win_error::InvalidParameter);
    return false;
  }
  request.kind = wire::Kind::Execute;
  request.direction = dataIn ? wire::Direction::In : dataOut ? wire::Direction::Out : wire::Direction::None;
  // Without a direction flag the device is told 0 bytes, whatever TransferLength says.
  request.transferLength = dataIn || dataOut ? cmd.TransferLength : 0;
  request.commandLength = cmd.CdbLength;
  request.senseLength = static_cast<std::uint8_t>(std::min<std::size_t>(cmd.SenseLength, wire::kMaxSense));
  std::memcpy(request.commandBlock, cmd.Cdb, cmd.CdbLength);
  // The one buffer serves both ways; the request's direction decides whether it is read or
  // written.
  if (!exchange(request, out, out, response)) return false;
  // An error reported by the device fails the whole call and leaves pSrbStatus unwritten, unlike a
  // SCSI status, which is passed on in a call that succeeds.
  if (response.error != 0) {
    plat::setLastError(response.error == kNoAnswer ? kNoAnswer : response.error);
    return false;
  }
  BYTE status = SRB_STATUS_SUCCESS;
  if (response.scsiStatus != 0) {
    status = SRB_STATUS_ERROR;
    // With room for 32 sense bytes and 18 received, all 32 are cleared, 18 are copied and the
    // status becomes 0x84. Without sense it stays 0x04 and the caller's sense buffer is not
    // touched.
    if (response.senseLength != 0 && cmd.SenseLength != 0) {
      status |= SRB_STATUS_AUTOSENSE_VALID;
      std::memset(cmd.pSenseBuffer, 0, cmd.SenseLength);
      std::memcpy(cmd.pSenseBuffer, response.sense, std::min<std::size_t>(cmd.SenseLength, response.senseLength));
    }
  }
  *cmd.pSrbStatus = status;
  if (bytesReturned != nullptr) *bytesReturned = response.transferred;
  return true;
}

}  // namespace plat::scsi
