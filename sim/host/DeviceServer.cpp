// The device socket's server: a reader thread per connection, and per device
// connection one worker for each pipe, so a pending interrupt wait or bulk-in
// read never holds up the other pipes, while each pipe keeps its order.
#include "sim/host/DeviceServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "platform/os/base/Text.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/usbscan/DeviceFile.h"
#include "platform/os/usbscan/FrameSocket.h"
#include "sim/ImagePaper.h"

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
constexpr std::uint32_t kInvalidFunction = 1;
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kInvalidData = 13;
constexpr std::uint32_t kInvalidParameter = 87;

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
    case PipeResult::Ok: return 0;
    case PipeResult::Stalled: return kGenFailure;
    case PipeResult::TimedOut: return kSemTimeout;
    case PipeResult::Cancelled: return kAborted;
    case PipeResult::Disconnected: return kNotConnected;
  }
  return kGenFailure;
}

// The sheets of a LoadSheets payload, image files decoded; on a failure the
// error to answer with and, for a file that cannot be paper, the reason.
struct SheetLoad {
  std::vector<Sheet> sheets;
  std::uint32_t status = 0;
  std::string reason;
};

// Why sheets were refused: the feeder would hold more than it can.
std::string feederFullReason(std::size_t count) {
  return "the feeder holds at most " + std::to_string(kFeederCapacity) + " sheets; " +
         std::to_string(count) + " more do not fit";
}

SheetLoad sheetsFrom(const std::vector<std::uint8_t>& payload) {
  SheetLoad r;
  auto malformed = [&r] {
    r.sheets.clear();
    r.status = kInvalidParameter;
    return r;
  };
  std::size_t pos = 0;
  auto text = [&payload, &pos](std::uint32_t size) {
    std::string t(reinterpret_cast<const char*>(payload.data()) + pos, size);
    pos += size;
    return t;
  };
  while (pos < payload.size()) {
    wire::SheetRecord rec;
    if (payload.size() - pos < sizeof rec) return malformed();
    std::memcpy(&rec, payload.data() + pos, sizeof rec);
    pos += sizeof rec;
    if (rec.frontPathSize > payload.size() - pos || rec.backPathSize > payload.size() - pos - rec.frontPathSize)
      return malformed();
    const std::string front = text(rec.frontPathSize);
    const std::string back = text(rec.backPathSize);
    if (front.empty() && !back.empty()) return malformed();
    Sheet sheet = Sheet::testPattern(rec.number);
    if (!front.empty()) {
      auto loaded = sheetFromImageFiles(rec.number, front, back.empty() ? std::nullopt : std::optional(std::filesystem::path(back)));
      if (!loaded.sheet) {
        r.sheets.clear();
        r.status = kInvalidData;
        r.reason = loaded.error;
        return r;
      }
      sheet = std::move(*loaded.sheet);
    }
    sheet.multifeed = (rec.flags & wire::SheetFlag::Multifeed) != 0;
    if (rec.flags & wire::SheetFlag::Jams) sheet.jamAtLine = rec.jamAtLine;
    r.sheets.push_back(std::move(sheet));
  }
  if (r.sheets.empty()) return malformed();
  return r;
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

// A control request's answer: its status, a value, and the reason as the payload's text.
struct ControlAnswer {
  std::uint32_t status = 0;
  std::uint32_t arg0 = 0;
  std::string reason;
  // Ending the server shuts every connection, this one too: the end is asked for only
  // once the reply is on its way, or the caller would see no answer to its request.
  bool quitAfterReply = false;
};

// A fault put into the engine; 87 for a fault it does not know.
std::uint32_t injectFault(Fl5180Engine& engine, const wire::FrameHeader& h) {
  switch (static_cast<wire::FaultCode>(h.arg0)) {
    case wire::FaultCode::StallBulkIn: engine.stallPipe(Pipe::BulkIn); break;
    case wire::FaultCode::StallBulkOut: engine.stallPipe(Pipe::BulkOut); break;
    case wire::FaultCode::UnplugAfterBytes: engine.unplugAfterBulkInBytes(h.arg1); break;
    case wire::FaultCode::NoAnswer: engine.injectFault(CommandFault::of(CommandFault::Kind::NoAnswer)); break;
    case wire::FaultCode::LampWarming: engine.setLampWarming(h.arg1 != 0); break;
    default: return 87;
  }
  return 0;
}

// The sheets of a LoadSheets request placed in the feeder or on the glass.
ControlAnswer loadSheets(Fl5180Engine& engine, const wire::Frame& frame) {
  ControlAnswer a;
  SheetLoad load = sheetsFrom(frame.payload);
  const auto place = static_cast<wire::PaperPlace>(frame.header.arg0);
  if (load.status == 0 && place == wire::PaperPlace::Flatbed &&
      (load.sheets.size() != 1 || load.sheets[0].multifeed || load.sheets[0].jamAtLine))
    load.status = kInvalidParameter;  // the glass holds one sheet, and it cannot jam
  else if (load.status == 0 && place != wire::PaperPlace::Feeder && place != wire::PaperPlace::Flatbed)
    load.status = kInvalidParameter;
  a.status = load.status;
  a.reason = std::move(load.reason);
  if (a.status != 0) return a;
  if (place == wire::PaperPlace::Flatbed)
    engine.placeOnFlatbed(std::move(load.sheets[0]));
  else if (const std::size_t count = load.sheets.size(); !engine.loadFeeder(std::move(load.sheets))) {
    a.status = kInvalidParameter;
    a.reason = feederFullReason(count);
  }
  return a;
}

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
      case wire::Kind::BulkOut: return &out;
      case wire::Kind::BulkIn: return &in;
      case wire::Kind::InterruptIn: return &event;
      default: return nullptr;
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
  void handleControlRequest(DeviceServer& server, const wire::Frame& frame);
  ControlAnswer controlAnswer(DeviceServer& server, const wire::Frame& frame);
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

void DeviceServer::unplug() {
  std::lock_guard<std::mutex> lock(m_mu);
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

void DeviceServer::engineWentAway() {
  if (m_plugged && !m_engine.connected()) unplug();
}

void DeviceServer::waitForQuit() {
  std::unique_lock<std::mutex> lock(m_mu);
  m_quitCv.wait(lock, [this] { return m_quit; });
}

void DeviceServer::requestQuit() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_quit = true;
  }
  m_quitCv.notify_all();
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

void DeviceServer::reap(bool all) {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      if (all || (*it)->finished) {
        done.push_back(std::move(*it));
        it = m_connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done)
    if (c->reader.joinable()) c->reader.join();
}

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
      c.handleControlRequest(*this, frame);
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
  startWorker(server, out, [this, &engine](const wire::Frame& f, Worker&) {
    const Transfer t = engine.bulkOut(f.payload);
    reply(f.header, errorOf(t.result), static_cast<std::uint32_t>(t.count));
  });
  startWorker(server, in, [this, &engine](const wire::Frame& f, Worker& w) {
    std::vector<std::uint8_t> buf(std::min(f.header.arg0, wire::kMaxPayload));
    const Transfer t =
        waitInSlices(w, f.header.arg1, [&](std::chrono::milliseconds s) { return engine.bulkIn(buf, s); });
    const std::uint32_t n = t.result == PipeResult::Ok ? static_cast<std::uint32_t>(t.count) : 0;
    reply(f.header, errorOf(t.result), n, buf.data(), n);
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
    case wire::Kind::Cancel: cancelRequest(h.arg0, engine); break;
    case wire::Kind::ResetPipe: resetPipes(server, h); break;
    case wire::Kind::CancelPipe: cancelPipes(server, h); break;
    case wire::Kind::Descriptor: {
      const DeviceDescriptor d = engine.descriptor();
      const plat::usbscan::DeviceDescriptor descriptor{d.vendorId, d.productId, d.release, d.languageId};
      reply(h, engine.connected() ? 0 : kNotConnected, sizeof descriptor, &descriptor, sizeof descriptor);
      break;
    }
    default: reply(h, kInvalidFunction); break;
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

// A control connection's request, answered with its status (the reason as the payload).
void DeviceServer::Connection::handleControlRequest(DeviceServer& server, const wire::Frame& frame) {
  const wire::FrameHeader& h = frame.header;
  const ControlAnswer a = controlAnswer(server, frame);
  wire::FrameHeader r;
  r.kind = h.kind;
  r.id = h.id;
  r.status = a.status;
  r.arg0 = a.arg0;
  r.arg1 = h.kind == wire::Kind::Status ? static_cast<std::uint32_t>(server.m_engine.feederCount()) : 0;
  r.payloadSize = static_cast<std::uint32_t>(a.reason.size());
  socket.send(r, a.reason.data());
  if (a.quitAfterReply) server.requestQuit();
}

// What a control request does to the engine or the device, and its answer.
ControlAnswer DeviceServer::Connection::controlAnswer(DeviceServer& server, const wire::Frame& frame) {
  const wire::FrameHeader& h = frame.header;
  Fl5180Engine& engine = server.m_engine;
  ControlAnswer a;
  switch (h.kind) {
    case wire::Kind::LoadFeeder:
      if (!engine.loadFeederPattern(h.arg0, h.arg1 ? h.arg1 : 1)) {
        a.status = kInvalidParameter;
        a.reason = feederFullReason(h.arg0);
      }
      break;
    case wire::Kind::PlaceFlatbed:
      engine.placeOnFlatbed(h.arg0 ? std::optional<Sheet>(Sheet::testPattern(1)) : std::nullopt);
      break;
    case wire::Kind::PressButton:
      if (h.arg0 == 0 || h.arg0 >= 16)
        a.status = 87;
      else
        engine.pressButton(static_cast<std::uint8_t>(h.arg0), h.arg1 != 0);
      break;
    case wire::Kind::SetCover: engine.setCoverOpen(h.arg0 != 0); break;
    case wire::Kind::Unplug:
      server.unplug();
      a.quitAfterReply = h.arg0 != 0;
      break;
    case wire::Kind::Replug: server.replug(); break;
    case wire::Kind::InjectFault: a.status = injectFault(engine, h); break;
    case wire::Kind::ClearFaults: engine.clearFaults(); break;
    case wire::Kind::LoadSheets: a = loadSheets(engine, frame); break;
    case wire::Kind::ClearJam: engine.clearJam(); break;
    case wire::Kind::Quit: a.quitAfterReply = true; break;
    case wire::Kind::Status: a.arg0 = (server.m_plugged ? 1u : 0u) | (engine.jammed() ? 2u : 0u); break;
    default: a.status = kInvalidFunction; break;
  }
  return a;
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
