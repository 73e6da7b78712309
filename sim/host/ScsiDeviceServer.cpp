// The SCSI device socket's server: a thread per connection, one request at a time; and the
// control socket's, whose connections the control channel answers.
#include "sim/host/ScsiDeviceServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/UniqueFd.h"
#include "platform/os/scsi/ScsiWire.h"
#include "platform/os/usbscan/FrameSocket.h"
#include "sim/host/EndedConnections.h"

namespace sim::host {

namespace scsiwire = plat::scsi::wire;
namespace framewire = plat::usbscan::wire;

namespace {
constexpr std::uint32_t kNoAnswer = 121;  // the adapter's time-out for a command never answered
}  // namespace

// A device connection speaks the SCSI requests, a control connection the control frames.
struct ScsiDeviceServer::Connection {
  // Only the member for the connection's role gets the descriptor, the other holds -1, so the
  // descriptor has a single owner.
  Connection(int fd, bool control) : control(control), socket(control ? -1 : fd), frames(control ? fd : -1) {}
  const bool control;
  plat::UniqueFd socket;          // a device connection's
  framewire::FrameSocket frames;  // a control connection's
  std::thread thread;
  std::atomic<bool> finished{false};

  // Ends the traffic without closing the descriptor: a thread blocked in a receive wakes up and
  // leaves its loop, while the descriptor number stays taken until the connection is destroyed.
  void shutdown() { ::shutdown(control ? frames.fd() : socket.get(), SHUT_RDWR); }
};

ScsiDeviceServer::ScsiDeviceServer(Fl5180Engine& engine, ScsiServerConfig config)
    : m_engine(engine), m_config(std::move(config)) {}

ScsiDeviceServer::~ScsiDeviceServer() { stop(); }

bool ScsiDeviceServer::start() {
  if (!m_engine.connected()) m_engine.plug();
  {
    // The lock covers only this block, since the stop() below takes m_plugMu itself when the
    // control socket cannot be opened.
    std::lock_guard lock(m_plugMu);
    if (!listen(m_device, m_config.socketPath, false)) return false;
    m_plugged = true;
  }
  if (!m_config.controlSocketPath.empty() && !listen(m_control, m_config.controlSocketPath, true)) {
    stop();
    return false;
  }
  return true;
}

void ScsiDeviceServer::stop() {
  // Set before anything is closed, so that a replug waiting for m_plugMu does not open the device
  // socket again and an acceptor drops a connection it has just taken.
  m_stopping = true;
  close(m_control, m_config.controlSocketPath);
  {
    std::lock_guard lock(m_plugMu);
    close(m_device, m_config.socketPath);
    m_plugged = false;
  }
  // Both acceptors have been joined by now, so the list can no longer grow and no connection
  // misses the shutdown. The reap then waits for every connection's thread, so stop() must not run
  // on one of them.
  shutConnections(true);
  reap(true);
  requestQuit();
}

void ScsiDeviceServer::unplug() {
  std::lock_guard lock(m_plugMu);
  m_engine.unplug();
  if (!m_plugged.exchange(false)) return;
  close(m_device, m_config.socketPath);
  // Control connections stay open, so a replug can still be asked for over the one that asked for
  // the unplug.
  shutConnections(false);
}

void ScsiDeviceServer::replug() {
  std::lock_guard lock(m_plugMu);
  if (m_plugged || m_stopping) return;
  // What is left of an armed budget ends with the old power-on and does not cut off the new one.
  m_unplugBudget.reset();
  m_engine.plug();
  m_plugged = listen(m_device, m_config.socketPath, false);
}

void ScsiDeviceServer::unplugAfterDataInBytes(std::size_t bytes) {
  std::lock_guard lock(m_plugMu);
  m_unplugBudget = bytes;
}

// Counts the length each data-in request asks for, not what the engine delivers. With a budget of
// 1000, a request for 600 leaves 400, one for 400 leaves 0 and is still answered, and the next for
// 1 byte returns true. The lock is released on return, which the caller needs because unplug()
// takes it again.
bool ScsiDeviceServer::passesUnplugBudget(std::uint32_t length) {
  std::lock_guard lock(m_plugMu);
  if (!m_unplugBudget) return false;
  if (length > *m_unplugBudget) return true;
  *m_unplugBudget -= length;
  return false;
}

bool ScsiDeviceServer::listen(Listener& listener, const std::string& path, bool control) {
  const std::filesystem::path file(path);
  if (!plat::makeMachineFolders(file.parent_path())) return false;
  listener.fd = plat::listenSocket(file, plat::machine_mode::PrivateSocket, 16);
  if (listener.fd < 0) return false;
  listener.acceptor = std::thread([this, fd = listener.fd, control] { acceptLoop(fd, control); });
  return true;
}

// Stops taking connections at the socket; its file goes.
void ScsiDeviceServer::close(Listener& listener, const std::string& path) {
  // The shutdown makes the blocked accept fail, which ends the acceptor. The descriptor is closed
  // only after the join, so the loop never accepts on a number that has been reused. Callers may
  // hold m_plugMu meanwhile: the acceptor does not take it, and the connection threads it joins
  // have already finished.
  if (listener.fd >= 0) ::shutdown(listener.fd, SHUT_RDWR);
  if (listener.acceptor.joinable()) listener.acceptor.join();
  // A listener that was never opened leaves the path alone.
  if (listener.fd < 0) return;
  ::close(listener.fd);
  listener.fd = -1;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

void ScsiDeviceServer::shutConnections(bool controlToo) {
  std::lock_guard lock(m_mu);
  for (auto& c : m_connections)
    if (controlToo || !c->control) c->shutdown();
}

// Joins the threads of ended connections (of all, with all).
void ScsiDeviceServer::reap(bool all) { reapConnections(m_mu, m_connections, all, &Connection::thread); }

void ScsiDeviceServer::acceptLoop(int listenFd, bool control) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    reap(false);
    // Held until the thread is stored in the connection, so that a reap cannot find a finished
    // connection whose thread member is not set yet.
    std::lock_guard lock(m_mu);
    if (m_stopping) {
      ::close(fd);
      return;
    }
    auto c = std::make_unique<Connection>(fd, control);
    Connection* raw = c.get();
    m_connections.push_back(std::move(c));
    raw->thread = std::thread([this, raw] {
      if (raw->control)
        serveControl(*raw);
      else
        serve(*raw);
      // The thread's last use of the connection: from here a reap may take it out of the list,
      // join the thread and destroy it.
      raw->finished = true;
    });
  }
}

void ScsiDeviceServer::serve(Connection& c) {
  scsiwire::Request request;
  std::vector<std::uint8_t> dataOut;
  while (!m_stopping && scsiwire::receiveRequest(c.socket.get(), request, dataOut)) {
    scsiwire::Response response;
    if (request.kind == scsiwire::Kind::Info) {
      response.portNumber = m_config.portNumber;
      response.pathId = m_config.pathId;
      response.targetId = m_config.targetId;
      response.lun = m_config.lun;
      // Answered from the configuration alone, without the engine and without using up the unplug
      // budget.
      if (!scsiwire::sendResponse(c.socket.get(), response, nullptr)) return;
      continue;
    }
    // Unplugged in the middle of this request's data phase: no answer comes.
    if (request.direction == scsiwire::Direction::In && passesUnplugBudget(request.transferLength)) {
      // Runs on this connection's own thread, which works because unplug() only shuts connections
      // down and joins no unfinished one. This socket is shut too, so the host sees the connection
      // end instead of an answer.
      unplug();
      return;
    }
    const DataDirection direction = request.direction == scsiwire::Direction::In    ? DataDirection::In
                                    : request.direction == scsiwire::Direction::Out ? DataDirection::Out
                                                                                    : DataDirection::None;
    const ScsiExchange answer = m_engine.scsiExecute(std::span(request.commandBlock, request.commandLength), direction,
                                                     request.transferLength, dataOut, request.senseLength);
    if (!answer.answered) {
      // The exchange itself still succeeds on the socket; the error travels in the response and
      // the connection goes on to the next request.
      response.error = kNoAnswer;
    } else {
      response.scsiStatus = answer.status;
      response.transferred = answer.transferred;
      response.senseLength = static_cast<std::uint8_t>(std::min(answer.sense.size(), scsiwire::kMaxSense));
      std::copy_n(answer.sense.begin(), response.senseLength, response.sense);
    }
    if (!scsiwire::sendResponse(c.socket.get(), response, answer.data.data())) return;
  }
}

// The connection's first frame is a Hello naming the control role (this socket has no
// device files); then its requests until it closes.
void ScsiDeviceServer::serveControl(Connection& c) {
  framewire::Frame hello;
  if (c.frames.receive(hello) != framewire::ReadResult::Ok || hello.header.kind != framewire::Kind::Hello) return;
  framewire::FrameHeader reply;
  reply.kind = hello.header.kind;
  reply.id = hello.header.id;
  if (hello.header.arg0 != static_cast<std::uint32_t>(framewire::Role::Control)) {
    reply.status = kInvalidFunction;
    c.frames.send(reply);
    return;
  }
  if (!c.frames.send(reply)) return;
  ControlChannel(m_engine, *this).serve(c.frames);
}

}  // namespace sim::host
