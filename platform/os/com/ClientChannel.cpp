// Client connections to local servers: requests framed over the socket, replies
// matched to their calls by a reader thread, and every waiting call failed with
// RPC_E_DISCONNECTED when the server goes away.
#include "platform/os/com/ClientChannel.h"

#include <unistd.h>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Socket.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/SocketFrames.h"
#include "platform/os/kernelobjects/SyncObjects.h"

namespace plat::com::detail {

namespace {

class ClientChannel final : public RemoteObject, public std::enable_shared_from_this<ClientChannel> {
 public:
  explicit ClientChannel(int fd) : m_socket(fd) {}
  ~ClientChannel() override {
    m_socket.shutdown();
    if (m_reader.joinable()) m_reader.join();
  }

  void start() {
    m_reader = std::thread([this] { readLoop(); });
  }

  // REGDB_E_CLASSNOTREG when the connection ends before the server answered: the
  // socket was still open but nobody serves it (a server dying, its listening socket
  // not yet closed, or one that went away before taking the connection).
  HRESULT createObject(REFIID iid, void** object) {
    WireWriter request;
    const std::uint32_t callId = beginRequest(request, kCreateInstance);
    request.putGuid(iid);
    WireReader reply;
    bool answered = false;
    const HRESULT hr = exchange(request.take(), callId, reply, &answered);
    if (hr == RPC_E_DISCONNECTED && !answered) return REGDB_E_CLASSNOTREG;
    if (FAILED(hr)) return hr;
    std::uint64_t id = 0;
    if (!reply.getU64(id) || !reply.finish()) return RPC_E_INVALID_DATA;
    m_objectId = id;
    return makeProxy(iid, object);
  }

  HRESULT call(REFIID iid, std::uint32_t method, const WireWriter& args, WireReader& reply) override {
    WireWriter request;
    const std::uint32_t callId = beginRequest(request, kCall);
    request.putU64(m_objectId);
    request.putGuid(iid);
    request.putU32(method);
    std::vector<std::uint8_t> body = request.take();
    body.insert(body.end(), args.bytes().begin(), args.bytes().end());
    return exchange(std::move(body), callId, reply);
  }

  HRESULT queryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!findMarshaller(iid)) return E_NOINTERFACE;
    WireWriter request;
    const std::uint32_t callId = beginRequest(request, kQueryInterface);
    request.putU64(m_objectId);
    request.putGuid(iid);
    WireReader reply;
    const HRESULT hr = roundTrip(request, callId, reply);
    if (FAILED(hr)) return hr;
    return makeProxy(iid, object);
  }

 private:
  struct Pending {
    Event done = Event::create(true, false);
    bool finished = false;
    bool replied = false;
    HRESULT hr = RPC_E_DISCONNECTED;
    std::vector<std::uint8_t> payload;
  };

  HRESULT makeProxy(REFIID iid, void** object) {
    const InterfaceMarshaller* marshaller = findMarshaller(iid);
    if (!marshaller) return E_NOINTERFACE;
    IUnknown* proxy = marshaller->createProxy(shared_from_this());
    if (!proxy) return E_OUTOFMEMORY;
    *object = proxy;
    return S_OK;
  }

  std::uint32_t beginRequest(WireWriter& request, FrameKind kind) {
    const std::uint32_t callId = ++m_lastCallId;
    request.putU8(kind);
    request.putU32(callId);
    return callId;
  }

  HRESULT roundTrip(WireWriter& request, std::uint32_t callId, WireReader& reply) {
    return exchange(request.take(), callId, reply);
  }

  // Sends a request and waits for its reply; an STA caller dispatches its messages
  // meanwhile. *answered tells whether the server replied to this call.
  HRESULT exchange(std::vector<std::uint8_t> body, std::uint32_t callId, WireReader& reply, bool* answered = nullptr) {
    if (answered) *answered = false;
    reply = WireReader();
    reply.fail();
    auto pending = std::make_shared<Pending>();
    if (!pending->done) return E_OUTOFMEMORY;
    {
      std::lock_guard guard(m_lock);
      if (m_dead) return RPC_E_DISCONNECTED;
      m_pending.emplace(callId, pending);
    }
    if (!m_socket.send(body)) {
      std::lock_guard guard(m_lock);
      m_pending.erase(callId);
      return RPC_E_DISCONNECTED;
    }
    const WaitResult waited = currentApartment() == ApartmentKind::SingleThreaded
                                  ? pumpingWait({pending->done}, Infinite)
                                  : plat::wait(pending->done, Infinite);
    std::lock_guard guard(m_lock);
    if (!pending->finished) {  // the wait ended without a reply (a quit message)
      m_pending.erase(callId);
      return waited.acquired() ? RPC_E_DISCONNECTED : RPC_E_CALL_REJECTED;
    }
    if (pending->replied) reply = WireReader(std::move(pending->payload));
    if (answered) *answered = pending->replied;
    return pending->hr;
  }

  void readLoop() {
    std::vector<std::uint8_t> body;
    while (m_socket.receive(body)) {
      WireReader r(body);
      std::uint8_t kind = 0;
      std::uint32_t callId = 0;
      std::int32_t hr = 0;
      if (!r.getU8(kind) || !(kind & kReply) || !r.getU32(callId) || !r.getI32(hr)) break;
      std::lock_guard guard(m_lock);
      auto it = m_pending.find(callId);
      if (it == m_pending.end()) continue;  // a call given up on
      it->second->finished = true;
      it->second->replied = true;
      it->second->hr = hr;
      it->second->payload = r.takeRest();
      it->second->done.set();
      m_pending.erase(it);
    }
    // The server went away (or spoke nonsense): every waiting and later call fails.
    m_socket.shutdown();
    std::lock_guard guard(m_lock);
    m_dead = true;
    for (auto& [id, pending] : m_pending) {
      pending->finished = true;
      pending->hr = RPC_E_DISCONNECTED;
      pending->done.set();
    }
    m_pending.clear();
  }

  FrameSocket m_socket;
  std::thread m_reader;
  std::mutex m_lock;
  std::unordered_map<std::uint32_t, std::shared_ptr<Pending>> m_pending;
  bool m_dead = false;
  std::atomic<std::uint32_t> m_lastCallId{0};
  std::uint64_t m_objectId = 0;
};

}  // namespace

HRESULT createRemoteObject(const std::filesystem::path& path, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!findMarshaller(iid)) return E_NOINTERFACE;
  const int fd = plat::connectSocket(path);
  if (fd < 0) return plat::errorOfErrno(errno, 0) == win_error::AccessDenied ? E_ACCESSDENIED : REGDB_E_CLASSNOTREG;
  // A class object answers only from the machine's owner or the superuser: a socket that
  // another account managed to put there is not trusted with a single request.
  if (!plat::peerServesMachine(fd)) {
    ::close(fd);
    return E_ACCESSDENIED;
  }
  auto channel = std::make_shared<ClientChannel>(fd);
  channel->start();
  return channel->createObject(iid, object);
}

}  // namespace plat::com::detail
