// Client side of the control channel.
#include "platform/os/services/ControlChannel.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/base/SharedRecord.h"
#include "platform/os/base/Socket.h"
#include "platform/os/base/Text.h"
#include "platform/os/services/ServiceState.h"

namespace plat::services::detail {

// Opens a fresh connection for one request, reads one fixed-size reply and closes the socket
// whether or not the transfer worked. True means only that a reply with the right magic came: a
// refusal by the manager still returns true and stands in reply.error.
bool sendRequest(std::u16string_view serviceName, const RequestHeader& request, std::span<const BYTE> data,
                 ReplyHeader& reply, DWORD timeoutMs, bool* refused) {
  if (refused) *refused = false;
  if (data.size() > kMaxData || data.size() != request.dataSize) return false;
  const int fd = plat::connectSocket(socketFile(serviceName), timeoutMs);
  if (fd < 0) {
    // Read straight after the failed connect, before another call can change errno.
    if (refused) *refused = errno == EACCES || errno == EPERM;
    return false;
  }
  bool ok = plat::sendAll(fd, &request, sizeof request, data.data(), data.size()) &&
            plat::receiveAll(fd, &reply, sizeof reply);
  ::close(fd);
  if (ok && reply.magic != kReplyMagic) {
    plat::reportRefusedRecord("service control reply", plat::toUtf8(serviceName), "not a control-channel reply");
    return false;
  }
  return ok;
}

}  // namespace plat::services::detail
