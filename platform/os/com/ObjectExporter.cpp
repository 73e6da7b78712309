// Server side of local servers: accepting clients of a class object, running their
// requests on the class's apartment, and releasing a client's objects when its
// connection ends (whether it released them or died).
#include "platform/os/com/ObjectExporter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/com/Marshal.h"
#include "platform/os/com/SocketFrames.h"

namespace plat::com::detail {

namespace {

// Each published class has an acceptor thread, and each accepted client a reader thread that
// decodes frames into tasks for the apartment; the tasks do the COM work and write the replies
// themselves. The threads share a connection's object table under its lock, which is dropped
// before QueryInterface and the final releases. Connections sit in a process-wide list apart from
// the listener, so ending a listener leaves its clients served, while disconnectServerConnections
// ends those of one apartment. A connection must be owned by a shared_ptr before it starts,
// because its tasks hold references to it.
inline constexpr HRESULT RPC_E_SERVERFAULT = static_cast<HRESULT>(0x80010105u);
// Objects leave the table only all together in releaseAll, so this bounds the creations over a
// connection's whole life: after 4096 successes the next one gets E_OUTOFMEMORY.
constexpr std::size_t kMaxObjectsPerClient = 4096;

// The objects one client holds: identity and the interfaces asked for so far.
struct ExportedObject {
  // The object's IUnknown, from which interfaces not yet in the map are queried.
  ComPtr<IUnknown> identity;
  std::map<GUID, ComPtr<IUnknown>> interfaces;
};

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  ServerConnection(int fd, IClassFactory* factory, std::shared_ptr<ApartmentTarget> apartment, CallerIdentity caller)
      : m_socket(fd), m_factory(factory), m_apartment(std::move(apartment)), m_caller(caller) {}

  ~ServerConnection() {
    // Destroying a joinable std::thread ends the process, and a thread cannot join itself, so it
    // is detached.
    if (m_reader.joinable()) m_reader.detach();  // only when the reader itself held the last reference
  }

  void start() {
    // The reader starts with a bare this: the caller's shared_ptr, and then the connection list,
    // must keep the object alive meanwhile.
    m_reader = std::thread([this] { readLoop(); });
  }
  bool finished() const { return m_finished.load(); }
  const std::shared_ptr<ApartmentTarget>& apartment() const { return m_apartment; }
  // Ends the connection from this side and waits for its reader.
  void disconnect() {
    // The shutdown comes first so that a reader blocked in receive returns and the join can end.
    m_socket.shutdown();
    join();
    releaseAll();
  }
  void join() {
    if (m_reader.joinable()) m_reader.join();
  }

 private:
  void readLoop() {
    std::vector<std::uint8_t> body;
    while (m_socket.receive(body)) {
      if (!handleFrame(body)) break;
    }
    // After a frame that could not be attributed the client may still be connected; this ends its
    // side too.
    m_socket.shutdown();
    // The client is gone: its objects are released on their apartment, after any of
    // its calls still queued there.
    auto self = shared_from_this();
    // The task's reference keeps the connection alive until the release has run, even if the list
    // has dropped it. An apartment that takes no more tasks leaves the release to this thread.
    if (!m_apartment->run([self] { self->releaseAll(); })) releaseAll();
    // Set last, because addConnection joins connections that report it and should not have to wait
    // for the work above.
    m_finished = true;
  }

  // A reply is the request's kind with the kReply bit, the call id, the HRESULT and then the
  // payload, which is empty for failures found here.
  void reply(std::uint8_t kind, std::uint32_t callId, HRESULT hr, const std::vector<std::uint8_t>& payload = {}) {
    WireWriter w;
    w.putU8(static_cast<std::uint8_t>(kind | kReply));
    w.putU32(callId);
    w.putI32(hr);
    std::vector<std::uint8_t> body = w.take();
    body.insert(body.end(), payload.begin(), payload.end());
    m_socket.send(body);  // a client that went away simply misses its reply
  }

  // False when the frame cannot even be attributed to a call: the connection ends.
  bool handleFrame(const std::vector<std::uint8_t>& body) {
    WireReader r(body);
    std::uint8_t kind = 0;
    std::uint32_t callId = 0;
    if (!r.getU8(kind) || !r.getU32(callId)) return false;
    auto self = shared_from_this();
    // Stays empty for an unknown kind or a body that does not decode; that call is answered with
    // RPC_E_INVALID_DATA and the connection goes on.
    std::function<void()> task;
    if (kind == kCreateInstance) {
      GUID iid{};
      if (r.getGuid(iid) && r.finish()) task = [self, callId, iid] { self->createObject(callId, iid); };
    } else if (kind == kCall) {
      std::uint64_t object = 0;
      GUID iid{};
      std::uint32_t method = 0;
      if (r.getU64(object) && r.getGuid(iid) && r.getU32(method)) {
        // The task needs its own copy of the arguments, because readLoop reuses body for the next
        // frame.
        auto args = std::make_shared<std::vector<std::uint8_t>>(r.takeRest());
        task = [self, callId, object, iid, method, args] { self->invoke(callId, object, iid, method, *args); };
      }
    } else if (kind == kQueryInterface) {
      std::uint64_t object = 0;
      GUID iid{};
      if (r.getU64(object) && r.getGuid(iid) && r.finish())
        task = [self, callId, object, iid] { self->queryInterface(callId, object, iid); };
    }
    if (!task) {
      reply(kind, callId, RPC_E_INVALID_DATA);
      return true;
    }
    if (!m_apartment->run(std::move(task))) reply(kind, callId, RPC_E_DISCONNECTED);
    return true;
  }

  void createObject(std::uint32_t callId, const GUID& iid) {
    // Checked before the factory runs, so no instance is made for an interface whose calls could
    // not be unmarshalled.
    if (!findMarshaller(iid)) return reply(kCreateInstance, callId, E_NOINTERFACE);
    ComPtr<IUnknown> object;
    HRESULT hr;
    {
      // The caller's identity is in force for the factory call only and ends with this block,
      // before the reply.
      IncomingCallScope scope(m_caller);
      hr = m_factory->CreateInstance(nullptr, iid, object.putVoid());
    }
    // A factory that reports success without an object must not get an id.
    if (SUCCEEDED(hr) && !object) hr = E_UNEXPECTED;
    if (FAILED(hr)) return reply(kCreateInstance, callId, hr);
    ExportedObject entry;
    if (FAILED(object.queryInterface(IID_IUnknown, entry.identity)) || !entry.identity)
      return reply(kCreateInstance, callId, E_NOINTERFACE);
    entry.interfaces.emplace(iid, object);
    std::uint64_t id = 0;
    {
      std::lock_guard guard(m_lock);
      // The connection may have ended while the factory ran, and an object added now would miss
      // the release. On either refusal the object is let go by locals declared outside this block,
      // so after the lock is dropped.
      if (m_released) return reply(kCreateInstance, callId, RPC_E_DISCONNECTED);
      if (m_objects.size() >= kMaxObjectsPerClient) return reply(kCreateInstance, callId, E_OUTOFMEMORY);
      // Ids count up from 1 and are not reused within a connection, so an unknown id is refused
      // instead of reaching another object.
      id = ++m_lastObjectId;
      m_objects.emplace(id, std::move(entry));
    }
    WireWriter w;
    w.putU64(id);
    reply(kCreateInstance, callId, S_OK, w.bytes());
  }

  // The object's interface for iid, asked for on first use.
  HRESULT interfaceOf(std::uint64_t object, const GUID& iid, ComPtr<IUnknown>& out) {
    ComPtr<IUnknown> identity;
    {
      std::lock_guard guard(m_lock);
      auto it = m_objects.find(object);
      if (it == m_objects.end()) return CO_E_OBJNOTCONNECTED;
      auto known = it->second.interfaces.find(iid);
      if (known != it->second.interfaces.end()) {
        out = known->second;
        return S_OK;
      }
      // Only the identity is taken out under the lock: QueryInterface below runs the object's own
      // code, which may take long or call back.
      identity = it->second.identity;
    }
    if (!findMarshaller(iid)) return E_NOINTERFACE;
    ComPtr<IUnknown> asked;
    const HRESULT hr = identity.queryInterface(iid, asked);
    if (FAILED(hr) || !asked) return FAILED(hr) ? hr : E_NOINTERFACE;
    std::lock_guard guard(m_lock);
    // Looked up again because releaseAll may have emptied the table in between. If another call
    // has added the same interface meanwhile, emplace keeps that entry.
    auto it = m_objects.find(object);
    if (it == m_objects.end()) return CO_E_OBJNOTCONNECTED;
    it->second.interfaces.emplace(iid, asked);
    out = asked;
    return S_OK;
  }

  void invoke(std::uint32_t callId, std::uint64_t object, const GUID& iid, std::uint32_t method,
              const std::vector<std::uint8_t>& args) {
    ComPtr<IUnknown> target;
    HRESULT hr = interfaceOf(object, iid, target);
    if (FAILED(hr)) return reply(kCall, callId, hr);
    // Not checked for null: an interface enters the table only after findMarshaller has answered
    // for its iid.
    const InterfaceMarshaller* marshaller = findMarshaller(iid);
    WireReader in(args);
    WireWriter out;
    try {
      IncomingCallScope scope(m_caller);
      hr = marshaller->invokeStub(target.get(), method, in, out);
    } catch (...) {
      return reply(kCall, callId, RPC_E_SERVERFAULT);
    }
    // If the results could not be written, the writer's error replaces the method's own HRESULT
    // and no bytes are sent.
    if (FAILED(out.status())) return reply(kCall, callId, out.status());
    reply(kCall, callId, hr, out.bytes());
  }

  void queryInterface(std::uint32_t callId, std::uint64_t object, const GUID& iid) {
    ComPtr<IUnknown> target;
    // Only the HRESULT goes back; the interface stays in the table, where the first call on it
    // finds it.
    reply(kQueryInterface, callId, interfaceOf(object, iid, target));
  }

  // May run twice, from the reader's task and from disconnect: the second run swaps out an empty
  // map.
  void releaseAll() {
    std::map<std::uint64_t, ExportedObject> objects;
    {
      std::lock_guard guard(m_lock);
      m_released = true;
      objects.swap(m_objects);
    }
    objects.clear();  // the final releases, outside the lock
  }

  FrameSocket m_socket;
  ComPtr<IClassFactory> m_factory;
  std::shared_ptr<ApartmentTarget> m_apartment;
  CallerIdentity m_caller;
  std::thread m_reader;
  std::atomic<bool> m_finished{false};
  // Guards m_objects, m_lastObjectId and m_released.
  std::mutex m_lock;
  std::map<std::uint64_t, ExportedObject> m_objects;
  std::uint64_t m_lastObjectId = 0;
  bool m_released = false;
};

// Every server connection of the process, so that their readers are joined.
struct ConnectionList {
  std::mutex lock;
  std::vector<std::shared_ptr<ServerConnection>> all;
};
ConnectionList& connections() {
  // Never destroyed, since readers may still be running when static objects are torn down.
  static auto* list = new ConnectionList;  // lives until the process ends
  return *list;
}

void addConnection(std::shared_ptr<ServerConnection> connection) {
  std::vector<std::shared_ptr<ServerConnection>> ended;
  {
    auto& list = connections();
    std::lock_guard guard(list.lock);
    // Ended connections are collected only here, so the last ones stay listed until another client
    // connects or their apartment is disconnected.
    std::erase_if(list.all, [&](const std::shared_ptr<ServerConnection>& c) {
      if (!c->finished()) return false;
      ended.push_back(c);
      return true;
    });
    list.all.push_back(std::move(connection));
  }
  // Joined after the lock is dropped, so that other users of the list do not wait for a thread to
  // end.
  for (auto& c : ended) c->join();
}

class SocketClassListener final : public ClassListener {
 public:
  SocketClassListener(int fd, std::filesystem::path path, IClassFactory* factory,
                      std::shared_ptr<ApartmentTarget> apartment)
      : m_fd(fd), m_path(std::move(path)), m_factory(factory), m_apartment(std::move(apartment)) {
    struct stat st {};
    // Remembered so that the destructor can tell this listener's socket file from a later one at
    // the same path.
    if (::stat(m_path.c_str(), &st) == 0) m_inode = st.st_ino;
  }

  bool start() {
    if (::pipe2(m_wake, O_CLOEXEC) != 0) return false;
    m_acceptor = std::thread([this] { acceptLoop(); });
    return true;
  }

  ~SocketClassListener() override {
    if (m_acceptor.joinable()) {
      const char stop = 1;
      // The acceptor polls without a timeout, so a byte in the pipe is what wakes it. It must be
      // joined before the descriptors it polls are closed.
      [[maybe_unused]] ssize_t n = ::write(m_wake[1], &stop, 1);
      m_acceptor.join();
    }
    for (int fd : m_wake)
      if (fd >= 0) ::close(fd);
    // Remove the socket file unless a later registration has replaced it.
    struct stat st {};
    if (::stat(m_path.c_str(), &st) == 0 && st.st_ino == m_inode) ::unlink(m_path.c_str());
    ::close(m_fd);
  }

 private:
  void acceptLoop() {
    while (true) {
      pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the socket, so a stop wins over clients still waiting.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      pid_t pid = 0;
      uid_t uid = 0;
      gid_t gid = 0;
      // Calls run under the caller's identity, so a client whose credentials cannot be read is
      // turned away.
      if (!peerCredentials(client, pid, uid, gid)) {
        ::close(client);
        continue;
      }
      CallerIdentity caller;
      caller.processId = static_cast<DWORD>(pid);
      caller.userId = uid;
      caller.groupId = gid;
      caller.local = pid == ::getpid();
      auto connection = std::make_shared<ServerConnection>(client, m_factory.get(), m_apartment, caller);
      // Started before it is listed, so whoever finds it in the list can join its reader.
      connection->start();
      addConnection(std::move(connection));
    }
  }

  int m_fd;
  int m_wake[2] = {-1, -1};
  std::filesystem::path m_path;
  ino_t m_inode = 0;
  ComPtr<IClassFactory> m_factory;
  std::shared_ptr<ApartmentTarget> m_apartment;
  std::thread m_acceptor;
};

}  // namespace

std::unique_ptr<ClassListener> ClassListener::start(const std::filesystem::path& path, IClassFactory* factory,
                                                    std::shared_ptr<ApartmentTarget> apartment, HRESULT& result) {
  // The folder is the machine owner's (made so by the machine), never open for every
  // account to write: nobody else can publish a class's socket before its server.
  plat::makeMachineFolders(path.parent_path());
  const int fd = listenAt(path);
  if (fd < 0) {
    result = plat::errorOfErrno(errno, 0) == win_error::AccessDenied ? E_ACCESSDENIED : E_FAIL;
    return nullptr;
  }
  auto listener = std::make_unique<SocketClassListener>(fd, path, factory, std::move(apartment));
  // On failure the listener's destructor closes the socket and removes its file.
  if (!listener->start()) {
    result = E_FAIL;
    return nullptr;
  }
  result = S_OK;
  return listener;
}

void disconnectServerConnections(const std::shared_ptr<ApartmentTarget>& apartment) {
  std::vector<std::shared_ptr<ServerConnection>> mine;
  {
    auto& list = connections();
    std::lock_guard guard(list.lock);
    std::erase_if(list.all, [&](const std::shared_ptr<ServerConnection>& c) {
      if (c->apartment() != apartment) return false;
      mine.push_back(c);
      return true;
    });
  }
  // Outside the list's lock, because disconnect waits for the reader and releases objects.
  for (auto& c : mine) c->disconnect();
}

}  // namespace plat::com::detail
