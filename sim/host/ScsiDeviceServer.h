// Serves one simulated SCSI-attached engine behind its socket: every open of the
// scanner class driver's device file, and every ASPI request, is a connection whose
// requests go to the engine's SCSI framing. The server also answers where the device
// sits on its bus. Control connections, on a socket of their own, load paper, press
// buttons, open the cover, inject faults and unplug or replug the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sim/Fl5180Engine.h"
#include "sim/host/ControlChannel.h"

namespace sim::host {

struct ScsiServerConfig {
  std::string socketPath;         // the class driver's "Scanner<n>" socket or an ASPI adapter/target socket
  std::string controlSocketPath;  // where control connections connect; empty: none are taken
  std::uint8_t portNumber = 0;    // the host adapter
  std::uint8_t pathId = 0;
  std::uint8_t targetId = 0;
  std::uint8_t lun = 0;
};

class ScsiDeviceServer final : public ControlledDevice {
 public:
  ScsiDeviceServer(Fl5180Engine& engine, ScsiServerConfig config);
  ~ScsiDeviceServer() override;  // stops
  ScsiDeviceServer(const ScsiDeviceServer&) = delete;
  ScsiDeviceServer& operator=(const ScsiDeviceServer&) = delete;

  // Listens (on the control socket too, when there is one); false when a socket cannot
  // be made.
  bool start();
  // Closes every connection and stops listening; the socket files go.
  void stop();

  // The device's socket goes: its connections end and new ones find no device.
  void unplug() override;
  // The device's socket comes back, the engine powered on anew.
  void replug() override;
  bool plugged() const override { return m_plugged.load(); }
  // The device goes away in the middle of the data-in request that would take the host
  // past `bytes` more bytes (counted from now; a replug forgets it).
  void unplugAfterDataInBytes(std::size_t bytes);

  struct Connection;

 private:
  // A listening socket and the thread that takes its connections.
  struct Listener {
    int fd = -1;
    std::thread acceptor;
  };

  bool listen(Listener& listener, const std::string& path, bool control);
  void close(Listener& listener, const std::string& path);
  void acceptLoop(int listenFd, bool control);
  void serve(Connection& c);
  void serveControl(Connection& c);
  void shutConnections(bool controlToo);
  void reap(bool all);
  // Whether a data-in request of `length` bytes passes the bytes left before the unplug
  // (and counts them when it does not).
  bool passesUnplugBudget(std::uint32_t length);

  Fl5180Engine& m_engine;
  ScsiServerConfig m_config;
  Listener m_device, m_control;
  std::atomic<bool> m_plugged{false};
  std::atomic<bool> m_stopping{false};
  std::mutex m_plugMu;                        // plug state changes and the device's listener
  std::mutex m_mu;                            // connections
  std::optional<std::size_t> m_unplugBudget;  // under m_plugMu
  std::list<std::unique_ptr<Connection>> m_connections;
};

}  // namespace sim::host
