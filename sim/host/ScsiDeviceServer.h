// Serves one simulated SCSI-attached engine behind its socket: every open of the
// scanner class driver's device file, and every ASPI request, is a connection whose
// requests go to the engine's SCSI framing. The server also answers where the device
// sits on its bus.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/Fl5180Engine.h"

namespace sim::host {

struct ScsiServerConfig {
  std::string socketPath;       // the class driver's "Scanner<n>" socket or an ASPI adapter/target socket
  std::uint8_t portNumber = 0;  // the host adapter
  std::uint8_t pathId = 0;
  std::uint8_t targetId = 0;
  std::uint8_t lun = 0;
};

class ScsiDeviceServer {
 public:
  ScsiDeviceServer(Fl5180Engine& engine, ScsiServerConfig config);
  ~ScsiDeviceServer();  // stops
  ScsiDeviceServer(const ScsiDeviceServer&) = delete;
  ScsiDeviceServer& operator=(const ScsiDeviceServer&) = delete;

  // Listens; false when the socket cannot be made.
  bool start();
  // Closes every connection and stops listening; the socket file goes.
  void stop();

  struct Connection;

 private:
  void acceptLoop();
  void serve(Connection& c);

  Fl5180Engine& m_engine;
  ScsiServerConfig m_config;
  int m_listenFd = -1;
  std::thread m_acceptor;
  std::atomic<bool> m_stopping{false};
  std::mutex m_mu;  // connections
  std::list<std::unique_ptr<Connection>> m_connections;
};

}  // namespace sim::host
