// Socket places and the request/response exchange of simulated SCSI devices.
#include "platform/os/scsi/ScsiWire.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/os/base/Machine.h"
#include "platform/os/base/SharedRecord.h"
#include "platform/os/base/Socket.h"

namespace plat::scsi::wire {

// Places the simulated devices' sockets under the machine root and moves one request and one
// response over a connection. exchange is the caller's side: request header, outgoing data,
// response header, incoming data. receiveRequest and sendResponse are the device's side and must
// keep that same order. Headers travel as raw structs, so both ends need the same layout.
std::filesystem::path classDriverSocket(unsigned number) {
  return plat::machineRoot() / "devices" / "scsi" / ("Scanner" + std::to_string(number) + ".sock");
}

std::filesystem::path aspiFolder() { return plat::machineRoot() / "devices" / "aspi"; }

std::filesystem::path aspiSocket(unsigned adapter, unsigned target) {
  return aspiFolder() / ("ha" + std::to_string(adapter) + "_t" + std::to_string(target) + ".sock");
}

bool parseAspiSocketName(const std::string& name, unsigned& adapter, unsigned& target) {
  unsigned a = 0;
  unsigned t = 0;
  int used = 0;
  // The %n count is stored only once ".sock" has matched, so comparing it with the length refuses
  // other endings: "ha1_t4.sock" gives 1 and 4, while "ha1_t4.control" leaves used at 0 and fails.
  if (std::sscanf(name.c_str(), "ha%3u_t%3u.sock%n", &a, &t, &used) != 2 || used != static_cast<int>(name.size()) ||
      a > 255 || t > 255)
    return false;
  adapter = a;
  target = t;
  return true;
}

std::filesystem::path controlSocketOf(const std::filesystem::path& deviceSocket) {
  return std::filesystem::path(deviceSocket).replace_extension(".control");
}

namespace {

// Bounds the lengths before receiveRequest sizes a buffer from them.
bool validRequest(const Request& r) {
  return r.magic == kMagic && (r.kind == Kind::Execute || r.kind == Kind::Info) && r.direction <= Direction::Out &&
         r.transferLength <= kMaxTransfer && r.commandLength <= kMaxCommandBlock && r.senseLength <= kMaxSense;
}

Exchanged outcomeOf(plat::Transfer moved) {
  return moved == plat::Transfer::Done       ? Exchanged::Answered
         : moved == plat::Transfer::TimedOut ? Exchanged::TimedOut
                                             : Exchanged::Failed;
}

}  // namespace

Exchanged exchange(int fd, const Request& request, const void* dataOut, void* dataIn, Response& response,
                   unsigned timeoutMs) {
  // One deadline covers all the steps, so a device that is slow in each of them cannot stretch the
  // total wait.
  const plat::SocketDeadline deadline = plat::deadlineAfter(timeoutMs);
  const bool out = request.direction == Direction::Out;
  plat::Transfer moved = plat::sendAllBefore(fd, &request, sizeof request, deadline);
  if (moved == plat::Transfer::Done && out && request.transferLength != 0)
    moved = plat::sendAllBefore(fd, dataOut, request.transferLength, deadline);
  if (moved == plat::Transfer::Done) moved = plat::receiveAllBefore(fd, &response, sizeof response, deadline);
  if (moved != plat::Transfer::Done) return outcomeOf(moved);
  if (response.magic != kMagic || response.senseLength > kMaxSense) return Exchanged::Failed;
  // No payload follows here. For data out the count may be non-zero; with no data phase it must be
  // 0.
  if (request.direction != Direction::In)
    return response.transferred == 0 || out ? Exchanged::Answered : Exchanged::Failed;
  // Checked before anything is written to dataIn, which has room for transferLength bytes: 600
  // bytes in answer to a request for 512 fail here. Fewer than asked for is a valid answer.
  if (response.transferred > request.transferLength) return Exchanged::Failed;
  if (response.transferred == 0) return Exchanged::Answered;
  return outcomeOf(plat::receiveAllBefore(fd, dataIn, response.transferred, deadline));
}

bool receiveRequest(int fd, Request& request, std::vector<std::uint8_t>& dataOut) {
  if (!plat::receiveAll(fd, &request, sizeof request)) return false;
  if (!validRequest(request)) {
    plat::reportRefusedRecord("SCSI request", "SCSI device connection", "bad magic number or field");
    return false;
  }
  // The caller may reuse the vector, so data from an earlier request must not remain when this one
  // brings none.
  dataOut.clear();
  if (request.direction == Direction::Out) {
    dataOut.resize(request.transferLength);
    if (!dataOut.empty() && !plat::receiveAll(fd, dataOut.data(), dataOut.size())) return false;
  }
  return true;
}

bool sendResponse(int fd, const Response& response, const void* dataIn) {
  // A null dataIn sends the header alone, even when transferred is not 0, as in the answer to data
  // out.
  return plat::sendAll(fd, &response, sizeof response, dataIn, dataIn ? response.transferred : 0);
}

}  // namespace plat::scsi::wire
