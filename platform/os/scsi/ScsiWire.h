// The requests between a SCSI host adapter's stand-ins (the scanner class driver's
// device files and the ASPI library) and the process that serves a simulated
// SCSI-attached device: one socket connection per open device, one request and one
// response per command. Numbers in host byte order; 32-bit and 8-bit fields only, one
// layout for processes of either bitness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace plat::scsi::wire {

inline constexpr std::uint32_t kMagic = 0x43535346u;  // "FSSC"
inline constexpr std::uint32_t kMaxTransfer = 16u << 20;
inline constexpr std::size_t kMaxCommandBlock = 16;
inline constexpr std::size_t kMaxSense = 32;

enum class Kind : std::uint32_t {
  Execute = 1,  // one command block with this request's part of its data phase
  Info = 2,     // where the device sits: port, bus, target id, LUN
};

enum class Direction : std::uint32_t { None = 0, In = 1, Out = 2 };

// Followed by transferLength bytes when the direction is Out.
struct Request {
  std::uint32_t magic = kMagic;
  Kind kind = Kind::Execute;
  Direction direction = Direction::None;
  std::uint32_t transferLength = 0;  // bytes of this request's data phase
  std::uint8_t commandLength = 0;
  std::uint8_t senseLength = 0;  // the sense bytes the host adapter keeps (at most kMaxSense)
  std::uint8_t reserved[2] = {};
  std::uint8_t commandBlock[kMaxCommandBlock] = {};
};
static_assert(sizeof(Request) == 36 && alignof(Request) == 4);

// Followed by `transferred` bytes when the request's direction is In.
struct Response {
  std::uint32_t magic = kMagic;
  std::uint32_t error = 0;        // 0 the command ran; else a Win32 error value (121 no answer)
  std::uint32_t transferred = 0;  // bytes moved in the data phase
  std::uint8_t scsiStatus = 0;    // 0 good, 2 check condition
  std::uint8_t senseLength = 0;   // valid bytes of sense (after a check condition)
  std::uint8_t portNumber = 0;    // Info: the host adapter
  std::uint8_t pathId = 0;        // Info: the bus
  std::uint8_t targetId = 0;      // Info
  std::uint8_t lun = 0;           // Info
  std::uint8_t reserved[2] = {};
  std::uint8_t sense[kMaxSense] = {};
};
static_assert(sizeof(Response) == 52 && alignof(Response) == 4);

// Where the simulated devices listen in the current machine: the scanner class driver's
// device "\\.\Scanner<number>", and a device on host adapter `adapter` at `target`, which
// only the ASPI library reaches.
std::filesystem::path classDriverSocket(unsigned number);
std::filesystem::path aspiFolder();
std::filesystem::path aspiSocket(unsigned adapter, unsigned target);
// The adapter and target of an ASPI device's socket file name; false for another name.
bool parseAspiSocketName(const std::string& name, unsigned& adapter, unsigned& target);
// The control socket of the simulator that serves the device at deviceSocket (paper, buttons,
// faults, unplugging), beside it; no device file or ASPI request reaches it.
std::filesystem::path controlSocketOf(const std::filesystem::path& deviceSocket);

// How a client's exchange ended.
enum class Exchanged {
  Answered,  // the whole response came
  Failed,    // the connection failed or ended (also when shut down to cancel), or the answer is not a response
  TimedOut,  // the device did not answer in time; a part of its answer may have come
};

// Client side: sends the request (with its data-out bytes) and reads the response (with
// its data-in bytes, at most the request's transfer length, into dataIn). timeoutMs > 0
// bounds the whole exchange; 0 waits as long as it takes. After anything but Answered the
// connection is out of step (a late answer may still come on it) and must not carry
// another request. A shutdown of fd from another thread ends a waiting exchange as Failed.
Exchanged exchange(int fd, const Request& request, const void* dataOut, void* dataIn, Response& response,
                   unsigned timeoutMs = 0);

// Server side: the next request with its data-out bytes; false when the connection ended
// or the request is malformed.
bool receiveRequest(int fd, Request& request, std::vector<std::uint8_t>& dataOut);
// Sends a response and its data-in bytes.
bool sendResponse(int fd, const Response& response, const void* dataIn);

}  // namespace plat::scsi::wire
