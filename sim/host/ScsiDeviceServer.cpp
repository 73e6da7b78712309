// The SCSI device socket's server: a thread per connection, one request at a time.
#include "sim/host/ScsiDeviceServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/UniqueFd.h"
#include "platform/os/scsi/ScsiWire.h"

namespace sim::host {

namespace scsiwire = plat::scsi::wire;

namespace {
constexpr std::uint32_t kNoAnswer = 121;  // the adapter's time-out for a command never answered
}

struct ScsiDeviceServer::Connection {
  explicit Connection(int fd) : socket(fd) {}
  plat::UniqueFd socket;
  std::thread thread;
};

ScsiDeviceServer::ScsiDeviceServer(Fl5180Engine& engine, ScsiServerConfig config)
    : m_engine(engine), m_config(std::move(config)) {}

ScsiDeviceServer::~ScsiDeviceServer() { stop(); }

bool ScsiDeviceServer::start() {
  const std::filesystem::path path(m_config.socketPath);
  if (!plat::makeFolders(path.parent_path())) return false;
  m_listenFd = plat::listenSocket(path, plat::machine_mode::PrivateSocket, 16);
  if (m_listenFd < 0) return false;
  m_acceptor = std::thread([this] { acceptLoop(); });
  return true;
}

void ScsiDeviceServer::stop() {
  m_stopping = true;
  if (m_listenFd >= 0) ::shutdown(m_listenFd, SHUT_RDWR);
  if (m_acceptor.joinable()) m_acceptor.join();
  if (m_listenFd >= 0) {
    ::close(m_listenFd);
    std::error_code ec;
    std::filesystem::remove(m_config.socketPath, ec);
    m_listenFd = -1;
  }
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(m_mu);
    for (auto& c : m_connections) ::shutdown(c->socket.get(), SHUT_RDWR);
    connections.swap(m_connections);
  }
  for (auto& c : connections)
    if (c->thread.joinable()) c->thread.join();
}

void ScsiDeviceServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(m_mu);
    if (m_stopping) {
      ::close(fd);
      return;
    }
    auto c = std::make_unique<Connection>(fd);
    Connection* raw = c.get();
    m_connections.push_back(std::move(c));
    raw->thread = std::thread([this, raw] { serve(*raw); });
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
      if (!scsiwire::sendResponse(c.socket.get(), response, nullptr)) return;
      continue;
    }
    const DataDirection direction = request.direction == scsiwire::Direction::In    ? DataDirection::In
                                    : request.direction == scsiwire::Direction::Out ? DataDirection::Out
                                                                                : DataDirection::None;
    const ScsiExchange answer =
        m_engine.scsiExecute(std::span(request.commandBlock, request.commandLength), direction, request.transferLength,
                             dataOut, request.senseLength);
    if (!answer.answered) {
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

}  // namespace sim::host
