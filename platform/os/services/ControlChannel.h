// The control channel between the machine's processes and a service's
// dispatcher: one request and one reply per connection on the service's Unix
// socket. The dispatcher accepts only peers of its own user (SO_PEERCRED) and
// checks every size before it reads. The headers hold 32-bit words only, one
// layout for processes of either bitness; a header whose magic number is not its
// own is refused and named on stderr.
//
//   request  RequestHeader, then dataSize bytes of event data (at most kMaxData)
//   reply    ReplyHeader
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/os/services/ServiceTypes.h"

namespace plat::services::detail {

inline constexpr std::uint32_t kRequestMagic = 0x51434C46;  // "FLCQ"
inline constexpr std::uint32_t kReplyMagic = 0x52434C46;    // "FLCR"
inline constexpr std::uint32_t kMaxData = 64 * 1024;

enum class RequestKind : std::uint32_t {
  Control = 1,         // a control for the handler
  ConsoleControl = 2,  // a console control type for the console handlers
};

struct RequestHeader {
  std::uint32_t magic = kRequestMagic;
  RequestKind kind = RequestKind::Control;
  std::uint32_t control = 0;
  std::uint32_t eventType = 0;
  std::uint32_t dataSize = 0;
};
static_assert(sizeof(RequestHeader) == 20 && alignof(RequestHeader) == 4);
static_assert(offsetof(RequestHeader, kind) == 4 && offsetof(RequestHeader, dataSize) == 16);

struct ReplyHeader {
  std::uint32_t magic = kReplyMagic;
  std::uint32_t error = 0;          // the manager's refusal (1052, 1061, ...), else 0
  std::uint32_t handlerResult = 0;  // what the handler answered
  SERVICE_STATUS status;            // the status after the control
};
static_assert(sizeof(ReplyHeader) == 40 && alignof(ReplyHeader) == 4);
static_assert(offsetof(ReplyHeader, handlerResult) == 8 && offsetof(ReplyHeader, status) == 12);

// Sends one request to the service's dispatcher and reads its reply. False
// when the service cannot be reached or does not answer in time (the caller
// decides what that means from the service's status), with *refused set when
// the control socket is refused to this account.
bool sendRequest(std::u16string_view serviceName, const RequestHeader& request, std::span<const BYTE> data,
                 ReplyHeader& reply, DWORD timeoutMs, bool* refused = nullptr);

}  // namespace plat::services::detail
