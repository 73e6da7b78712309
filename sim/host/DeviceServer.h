// Serves one simulated engine behind its device socket: every device-file
// handle is a connection whose requests go to the engine's pipes, and control
// connections load paper, press buttons, open the cover, inject faults and
// unplug or replug the device. The server keeps the device's node in the
// machine's registry present while the device is plugged in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/Fl5180Engine.h"
#include "sim/host/ControlChannel.h"

namespace sim::host {

struct ServerConfig {
  std::string socketPath;   // where device files connect
  std::u16string instance;  // device instance; empty: the registry picks one
  std::u16string serialNumber;
  bool registerDevice = true;  // keep the device node in the registry
};

class DeviceServer final : public ControlledDevice {
 public:
  DeviceServer(Fl5180Engine& engine, ServerConfig config);
  ~DeviceServer();  // stops
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Listens and plugs the device in. False when the socket or the registry fails.
  bool start();
  // Unplugs (when plugged), closes every connection and stops listening.
  void stop();

  // The device goes away: open handles fail with 1167 from now on, new opens
  // fail, the node is marked absent.
  void unplug() override;
  // The device comes back as a new power-on; handles must be opened again.
  void replug() override;
  bool plugged() const override { return m_plugged.load(); }
  // Only for a server in a process of its own: the whole process stops at the point.
  bool armStop(plat::usbscan::wire::FaultCode code, std::uint32_t arg) override;
  void disarmStops() override;

  // Waits at most timeout until no connection is open and the threads of every ended one
  // have been joined: whether it came to that. A process that forks waits for it first,
  // since a thread still ending at the fork may hold a lock (the allocator's) that its
  // child then waits on for ever.
  bool waitForNoConnections(std::chrono::milliseconds timeout);

  const std::u16string& instance() const { return m_instance; }
  const std::u16string& interfacePath() const { return m_interfacePath; }

  struct Connection;

 private:
  void acceptLoop();
  void serve(Connection& c);
  void reap(bool all);
  void unplugLocked();  // unplug() with m_mu held
  void engineWentAway();
  // Stops the process when the command is the one a stop is armed at.
  void stopAtCommand(const std::vector<std::uint8_t>& command);
  // Stops the process when a request of the kind a stop is armed at arrives.
  void stopAtRequest(plat::usbscan::wire::Kind kind);
  // Where in a bulk-in answer of size bytes the process stops: after that many of its
  // payload bytes (0: before the answer); none when it does not.
  std::optional<std::size_t> stopPointIn(std::uint32_t size);

  Fl5180Engine& m_engine;
  ServerConfig m_config;
  std::u16string m_instance;
  std::u16string m_interfacePath;
  int m_listenFd = -1;
  std::thread m_acceptor;
  std::atomic<bool> m_plugged{false};
  std::atomic<bool> m_stopping{false};

  // The armed stops of the process: the opcode of the command it stops at (-1 none), and
  // the bulk-in payload bytes still to send before it stops in an answer (-1 none).
  std::atomic<int> m_stopOpcode{-1};
  std::atomic<std::int64_t> m_stopAfterBytes{-1};
  std::atomic<int> m_stopKind{-1};  // the request kind it stops at (-1 none)

  std::mutex m_mu;  // connections, plug state changes
  std::list<std::unique_ptr<Connection>> m_connections;
};

}  // namespace sim::host
