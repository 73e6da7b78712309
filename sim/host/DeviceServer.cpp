// The device socket's server: a reader thread per connection, and per device
// connection one worker for each pipe, so a pending interrupt wait or bulk-in
// read never holds up the other pipes, while each pipe keeps its order.
#include "sim/host/DeviceServer.h"

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <deque>
#include <optional>

#include "platform/os/base/Text.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/usbscan/DeviceFile.h"
#include "platform/os/usbscan/FrameSocket.h"
#include "sim/host/EndedConnections.h"

namespace sim::host {

namespace wire = plat::usbscan::wire;
using namespace std::chrono_literals;

namespace {

// Waits on the engine are cut into slices so that a cancel or a stop is seen.
constexpr std::chrono::milliseconds kSlice = 20ms;

constexpr std::uint32_t kGenFailure = 31;
constexpr std::uint32_t kSemTimeout = 121;
constexpr std::uint32_t kAborted = 995;
constexpr std::uint32_t kNotConnected = 1167;
constexpr std::uint32_t kFileNotFound = 2;

struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<wire::Frame> queue;
  std::atomic<bool> stop{false};
  std::uint32_t current = 0;
  std::atomic<bool> cancel{false};
  std::thread thread;
};

std::uint32_t errorOf(PipeResult r) {
  switch (r) {
    case PipeResult::Ok:
      return 0;
    case PipeResult::Stalled:
      return kGenFailure;
    case PipeResult::TimedOut:
      return kSemTimeout;
    case PipeResult::Cancelled:
      return kAborted;
    case PipeResult::Disconnected:
      return kNotConnected;
  }
  return kGenFailure;
}

// Waits on a pipe in slices until data, the time-out, a cancel or a stop.
template <class Once>
Transfer waitInSlices(Worker& w, std::uint32_t timeoutMs, Once&& once) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (w.cancel || w.stop) return {PipeResult::Cancelled, 0};
    auto slice = kSlice;
    if (timeoutMs != 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return {PipeResult::TimedOut, 0};
      slice = std::min(slice, left);
    }
    const Transfer t = once(slice);
    // A cancel meant for another request on the pipe ends this slice too.
    if (t.result == PipeResult::Cancelled && !w.cancel && !w.stop) continue;
    if (t.result != PipeResult::TimedOut) return t;
  }
}

using PT = plat::usbscan::PipeType;

// Whether a pipe-level request's pipes (one pipe, or all) take in the pipe.
bool namesPipe(std::uint32_t pipes, std::uint32_t pipe) { return pipes == pipe || pipes == PT::ALL_PIPE; }

}  // namespace

struct DeviceServer::Connection {
  wire::FrameSocket socket;
  std::thread reader;
  std::atomic<bool> finished{false};
  bool device = false;
  Worker out, in, event;

  explicit Connection(int fd) : socket(fd) {}

  // False when the answer could not be sent: the host has closed the channel.
  bool reply(const wire::FrameHeader& request, std::uint32_t status, std::uint32_t arg0 = 0,
             const void* payload = nullptr, std::uint32_t size = 0) {
    wire::FrameHeader h;
    h.kind = request.kind;
    h.id = request.id;
    h.status = status;
    h.arg0 = arg0;
    h.payloadSize = size;
    return socket.send(h, payload);
  }

  Worker* workerFor(wire::Kind kind) {
    switch (kind) {
      case wire::Kind::BulkOut:
        return &out;
      case wire::Kind::BulkIn:
        return &in;
      case wire::Kind::InterruptIn:
        return &event;
      default:
        return nullptr;
    }
  }

  // Ends the request with that id, queued or running; either way it is answered
  // (995, or its data when it had completed). Returns once a running one has stopped,
  // so that it cannot take data meant for the requests that follow.
  void cancelRequest(std::uint32_t id, Fl5180Engine& engine) {
    const std::pair<Worker*, Pipe> pipes[] = {{&out, Pipe::BulkOut}, {&in, Pipe::BulkIn}, {&event, Pipe::InterruptIn}};
    for (const auto& [worker, pipe] : pipes) {
      Worker* const w = worker;  // a plain variable, which a lambda can capture
      std::unique_lock<std::mutex> lock(w->mu);
      bool queued = false;
      for (auto it = w->queue.begin(); it != w->queue.end(); ++it) {
        if (it->header.id != id) continue;
        reply(it->header, kAborted);
        w->queue.erase(it);
        queued = true;
        break;
      }
      if (queued || w->current != id) continue;
      w->cancel = true;
      engine.cancel(pipe);
      w->cv.wait(lock, [w, id] { return w->current != id; });
    }
  }

  // A pipe-level cancel: everything on the worker ends with 995.
  void cancelAll(Worker& w) {
    std::deque<wire::Frame> dropped;
    {
      std::lock_guard<std::mutex> lock(w.mu);
      if (w.current != 0) w.cancel = true;
      dropped.swap(w.queue);
    }
    for (auto& f : dropped) reply(f.header, kAborted);
  }

  // The steps of serving the connection (DeviceServer::serve).
  bool greet(DeviceServer& server);
  void startWorkers(DeviceServer& server);
  template <class Execute>
  void startWorker(DeviceServer& server, Worker& w, Execute execute);
  void handleDeviceRequest(DeviceServer& server, wire::Frame& frame);
  void resetPipes(DeviceServer& server, const wire::FrameHeader& h);
  void cancelPipes(DeviceServer& server, const wire::FrameHeader& h);
  void stopWorkers(Fl5180Engine& engine);
  void finish() {
    socket.shutdown();
    finished = true;
  }
};

DeviceServer::DeviceServer(Fl5180Engine& engine, ServerConfig config)
    : m_engine(engine), m_config(std::move(config)), m_instance(m_config.instance) {}

DeviceServer::~DeviceServer() { stop(); }

bool DeviceServer::start() {
  m_listenFd = wire::listenAt(m_config.socketPath);
  if (m_listenFd < 0) return false;
  m_acceptor = std::thread([this] { acceptLoop(); });
  if (!m_engine.connected()) m_engine.plug();
  m_plugged = true;
  if (m_config.registerDevice) {
    plat::devices::PlugRequest req;
    req.instance = m_instance;
    req.serialNumber = m_config.serialNumber;
    // The node carries the identity the engine's model reports.
    const DeviceDescriptor identity = m_engine.descriptor();
    req.vendorId = identity.vendorId;
    req.productId = identity.productId;
    req.socketPath = m_config.socketPath;
    plat::devices::DeviceNode node;
    if (plat::devices::plugDevice(req, &node) != 0) {
      stop();
      return false;
    }
    m_instance = node.instance;
    m_interfacePath = node.interfacePath;
  }
  return true;
}

void DeviceServer::stop() {
  if (m_stopping.exchange(true)) return;
  if (m_plugged.exchange(false) && m_config.registerDevice && !m_instance.empty())
    plat::devices::unplugDevice(m_instance);
  if (m_listenFd >= 0) ::shutdown(m_listenFd, SHUT_RDWR);
  if (m_acceptor.joinable()) m_acceptor.join();
  if (m_listenFd >= 0) {
    ::close(m_listenFd);
    ::unlink(m_config.socketPath.c_str());
    m_listenFd = -1;
  }
  {
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto& c : m_connections) c->socket.shutdown();
  }
  reap(true);
  requestQuit();
}

bool DeviceServer::armStop(wire::FaultCode code, std::uint32_t arg) {
  if (code == wire::FaultCode::StopAtCommand) {
    if (arg > 0xFF) return false;
    m_stopOpcode = static_cast<int>(arg);
    return true;
  }
  if (code == wire::FaultCode::StopAtRequest) {
    if (arg == 0 || arg > static_cast<std::uint32_t>(wire::Kind::Cancel)) return false;
    m_stopKind = static_cast<int>(arg);
    return true;
  }
  if (code != wire::FaultCode::StopInBulkIn) return false;
  m_stopAfterBytes = arg;
  return true;
}

void DeviceServer::disarmStops() {
  m_stopOpcode = -1;
  m_stopAfterBytes = -1;
  m_stopKind = -1;
}

void DeviceServer::stopAtRequest(wire::Kind kind) {
  int armed = static_cast<int>(kind);
  if (m_stopKind.compare_exchange_strong(armed, -1)) ::raise(SIGSTOP);
}

void DeviceServer::stopAtCommand(const std::vector<std::uint8_t>& command) {
  // A command block is 10 bytes; the data phase of a write is not looked at.
  constexpr std::size_t kCommandBlockSize = 10;
  if (command.size() != kCommandBlockSize || m_stopOpcode.load() != command[0]) return;
  m_stopOpcode = -1;
  ::raise(SIGSTOP);
}

std::optional<std::size_t> DeviceServer::stopPointIn(std::uint32_t size) {
  std::int64_t left = m_stopAfterBytes.load();
  for (;;) {
    if (left < 0) return std::nullopt;
    const bool here = left < size || left == 0;
    if (m_stopAfterBytes.compare_exchange_weak(left, here ? -1 : left - size))
      return here ? std::optional<std::size_t>(static_cast<std::size_t>(left)) : std::nullopt;
  }
}

void DeviceServer::unplug() {
  std::lock_guard<std::mutex> lock(m_mu);
  unplugLocked();
}

void DeviceServer::unplugLocked() {
  m_engine.unplug();
  if (!m_plugged.exchange(false)) return;
  if (m_config.registerDevice && !m_instance.empty()) plat::devices::unplugDevice(m_instance);
  for (auto& c : m_connections)
    if (c->device) c->socket.shutdown();
}

void DeviceServer::replug() {
  std::lock_guard<std::mutex> lock(m_mu);
  if (m_plugged || m_stopping) return;
  m_engine.plug();
  m_plugged = true;
  if (m_config.registerDevice) {
    plat::devices::PlugRequest req;
    req.instance = m_instance;
    req.serialNumber = m_config.serialNumber;
    // The node carries the identity the engine's model reports.
    const DeviceDescriptor identity = m_engine.descriptor();
    req.vendorId = identity.vendorId;
    req.productId = identity.productId;
    req.socketPath = m_config.socketPath;
    plat::devices::plugDevice(req);
  }
}

// Decided again under the plug lock: a transfer that ended as the device was unplugged, and
// gets the lock only once a replug has followed, finds the engine there again and leaves it
// plugged.
void DeviceServer::engineWentAway() {
  if (!m_plugged || m_engine.connected()) return;
  std::lock_guard<std::mutex> lock(m_mu);
  if (m_plugged && !m_engine.connected()) unplugLocked();
}

void DeviceServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (m_stopping) {
      ::close(fd);
      return;
    }
    reap(false);
    std::lock_guard<std::mutex> lock(m_mu);
    auto c = std::make_unique<Connection>(fd);
    Connection* raw = c.get();
    m_connections.push_back(std::move(c));
    raw->reader = std::thread([this, raw] { serve(*raw); });
  }
}

void DeviceServer::reap(bool all) { reapConnections(m_mu, m_connections, all, &Connection::reader); }

bool DeviceServer::waitForNoConnections(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    reap(false);
    {
      std::lock_guard<std::mutex> lock(m_mu);
      if (m_connections.empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

void DeviceServer::serve(Connection& c) {
  if (!c.greet(*this)) return;
  if (c.device) c.startWorkers(*this);
  wire::Frame frame;
  while (c.socket.receive(frame) == wire::ReadResult::Ok) {
    if (c.device)
      c.handleDeviceRequest(*this, frame);
    else
      ControlChannel(m_engine, *this).answer(c.socket, frame);
  }
  c.stopWorkers(m_engine);
  c.finish();
}

// The connection's first frame is a Hello naming its role; a device connection is refused
// (2) while the device is unplugged. False when the connection has ended.
bool DeviceServer::Connection::greet(DeviceServer& server) {
  wire::Frame frame;
  if (socket.receive(frame) != wire::ReadResult::Ok || frame.header.kind != wire::Kind::Hello) {
    finish();
    return false;
  }
  const bool control = frame.header.arg0 == static_cast<std::uint32_t>(wire::Role::Control);
  if (!control) {
    std::lock_guard<std::mutex> lock(server.m_mu);  // an unplug closes the connections it knows as devices
    if (!server.m_plugged) {
      reply(frame.header, kFileNotFound);
      finish();
      return false;
    }
    device = true;
  }
  reply(frame.header, 0);
  return true;
}

// Transfers on the engine's pipes, one worker per pipe.
void DeviceServer::Connection::startWorkers(DeviceServer& server) {
  Fl5180Engine& engine = server.m_engine;
  startWorker(server, out, [this, &server, &engine](const wire::Frame& f, Worker&) {
    server.stopAtCommand(f.payload);
    const Transfer t = engine.bulkOut(f.payload);
    reply(f.header, errorOf(t.result), static_cast<std::uint32_t>(t.count));
  });
  startWorker(server, in, [this, &server, &engine](const wire::Frame& f, Worker& w) {
    std::vector<std::uint8_t> buf(std::min(f.header.arg0, wire::kMaxPayload));
    const Transfer t =
        waitInSlices(w, f.header.arg1, [&](std::chrono::milliseconds s) { return engine.bulkIn(buf, s); });
    const std::uint32_t n = t.result == PipeResult::Ok ? static_cast<std::uint32_t>(t.count) : 0;
    const std::optional<std::size_t> pauseAt = server.stopPointIn(n);
    if (!pauseAt || *pauseAt == 0) {
      if (pauseAt) ::raise(SIGSTOP);
      reply(f.header, errorOf(t.result), n, buf.data(), n);
      return;
    }
    wire::FrameHeader h;
    h.kind = f.header.kind;
    h.id = f.header.id;
    h.arg0 = n;
    h.payloadSize = n;
    socket.sendPausing(h, buf.data(), *pauseAt, [] { ::raise(SIGSTOP); });
  });
  startWorker(server, event, [this, &engine](const wire::Frame& f, Worker& w) {
    InterruptReport report{};
    const Transfer t = waitInSlices(w, f.header.arg1, [&](std::chrono::milliseconds s) {
      return engine.interruptIn(report, std::optional<std::chrono::milliseconds>(s));
    });
    const std::uint32_t n =
        t.result == PipeResult::Ok ? static_cast<std::uint32_t>(std::min<std::size_t>(t.count, f.header.arg0)) : 0;
    // A press taken for a channel that has closed meanwhile is not lost with it: it goes
    // back to the engine for the next wait.
    const bool handedOn = !w.stop && reply(f.header, errorOf(t.result), n, report.data(), n);
    if (!handedOn && t.result == PipeResult::Ok) engine.returnInterruptReport(report, t.count);
  });
}

// The worker takes its pipe's requests in order until it is stopped.
template <class Execute>
void DeviceServer::Connection::startWorker(DeviceServer& server, Worker& w, Execute execute) {
  w.thread = std::thread([&server, &w, execute] {
    for (;;) {
      wire::Frame f;
      {
        std::unique_lock<std::mutex> lock(w.mu);
        w.cv.wait(lock, [&w] { return w.stop || !w.queue.empty(); });
        if (w.stop) return;
        f = std::move(w.queue.front());
        w.queue.pop_front();
        w.current = f.header.id;
        w.cancel = false;
      }
      execute(f, w);
      {
        std::lock_guard<std::mutex> lock(w.mu);
        w.current = 0;
      }
      w.cv.notify_all();
      server.engineWentAway();
    }
  });
}

// A device connection's request: a transfer goes to its pipe's worker, the rest is
// answered at once.
void DeviceServer::Connection::handleDeviceRequest(DeviceServer& server, wire::Frame& frame) {
  const wire::FrameHeader& h = frame.header;
  server.stopAtRequest(h.kind);
  if (Worker* w = workerFor(h.kind)) {
    {
      std::lock_guard<std::mutex> lock(w->mu);
      w->queue.push_back(std::move(frame));
    }
    w->cv.notify_all();
    return;
  }
  Fl5180Engine& engine = server.m_engine;
  switch (h.kind) {
    case wire::Kind::Cancel:
      cancelRequest(h.arg0, engine);
      break;
    case wire::Kind::ResetPipe:
      resetPipes(server, h);
      break;
    case wire::Kind::CancelPipe:
      cancelPipes(server, h);
      break;
    case wire::Kind::Descriptor: {
      const DeviceDescriptor d = engine.descriptor();
      const plat::usbscan::DeviceDescriptor descriptor{d.vendorId, d.productId, d.release, d.languageId};
      reply(h, engine.connected() ? 0 : kNotConnected, sizeof descriptor, &descriptor, sizeof descriptor);
      break;
    }
    default:
      reply(h, kInvalidFunction);
      break;
  }
}

void DeviceServer::Connection::resetPipes(DeviceServer& server, const wire::FrameHeader& h) {
  Fl5180Engine& engine = server.m_engine;
  bool ok = true;
  if (namesPipe(h.arg0, PT::READ_DATA_PIPE)) ok = engine.resetPipe(Pipe::BulkIn) && ok;
  if (namesPipe(h.arg0, PT::WRITE_DATA_PIPE)) ok = engine.resetPipe(Pipe::BulkOut) && ok;
  if (namesPipe(h.arg0, PT::EVENT_PIPE)) ok = engine.resetPipe(Pipe::InterruptIn) && ok;
  reply(h, ok ? 0 : kNotConnected);
}

// A pipe-level cancel ends the named pipes' requests on every device connection.
void DeviceServer::Connection::cancelPipes(DeviceServer& server, const wire::FrameHeader& h) {
  Fl5180Engine& engine = server.m_engine;
  std::lock_guard<std::mutex> lock(server.m_mu);
  for (auto& other : server.m_connections) {
    if (!other->device) continue;
    if (namesPipe(h.arg0, PT::READ_DATA_PIPE)) other->cancelAll(other->in);
    if (namesPipe(h.arg0, PT::WRITE_DATA_PIPE)) other->cancelAll(other->out);
    if (namesPipe(h.arg0, PT::EVENT_PIPE)) other->cancelAll(other->event);
  }
  if (namesPipe(h.arg0, PT::READ_DATA_PIPE)) engine.cancel(Pipe::BulkIn);
  if (namesPipe(h.arg0, PT::WRITE_DATA_PIPE)) engine.cancel(Pipe::BulkOut);
  if (namesPipe(h.arg0, PT::EVENT_PIPE)) engine.cancel(Pipe::InterruptIn);
  reply(h, engine.connected() ? 0 : kNotConnected);
}

// The channel has closed: no worker takes another request, and a pending interrupt wait
// ends at once (a cancel of the engine's pipe only ends a slice of other channels' waits),
// so that the closed channel takes no press meant for a live one; then the workers end.
void DeviceServer::Connection::stopWorkers(Fl5180Engine& engine) {
  bool eventWaits = false;
  for (Worker* w : {&out, &in, &event}) {
    std::lock_guard<std::mutex> lock(w->mu);
    w->stop = true;
    if (w == &event) eventWaits = w->current != 0;
  }
  if (eventWaits) engine.cancel(Pipe::InterruptIn);
  for (Worker* w : {&out, &in, &event}) {
    w->cv.notify_all();
    if (w->thread.joinable()) w->thread.join();
  }
}

}  // namespace sim::host
