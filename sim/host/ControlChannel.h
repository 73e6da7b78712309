// The device's side of a control connection (fl5180-machine, tests): paper loaded, buttons
// pressed, the cover opened, faults injected, the device unplugged, replugged or ended. One
// implementation for every transport a simulated engine is served on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/os/usbscan/FrameSocket.h"
#include "sim/Fl5180Engine.h"

namespace sim::host {

// The answer to a request that the connection does not take.
inline constexpr std::uint32_t kInvalidFunction = 1;

// The server of a device, as its control connections see it: its plug state, and the end
// of the process it runs in.
class ControlledDevice {
 public:
  virtual ~ControlledDevice() = default;

  // The device goes away: its device files fail from now on and new opens fail.
  virtual void unplug() = 0;
  // The device comes back as a new power-on; its device files must be opened again.
  virtual void replug() = 0;
  virtual bool plugged() const = 0;
  // Arms a stop of the serving process (StopAtCommand, StopInBulkIn, StopAtRequest) at the point arg
  // names; false when this device's transport has no such point.
  virtual bool armStop(plat::usbscan::wire::FaultCode /*code*/, std::uint32_t /*arg*/) { return false; }
  virtual void disarmStops() {}

  // Blocks until a control connection asks the process to end (or requestQuit is called).
  void waitForQuit();
  // The same for at most timeout: whether the end was asked for.
  bool waitForQuit(std::chrono::milliseconds timeout);
  void requestQuit();

 private:
  std::mutex m_quitMu;
  std::condition_variable m_quitCv;
  bool m_quit = false;
};

// Answers a control connection's requests on the engine and the device's server.
class ControlChannel {
 public:
  ControlChannel(Fl5180Engine& engine, ControlledDevice& device) : m_engine(engine), m_device(device) {}

  // Answers the requests of a connection whose Hello has been answered, until it closes.
  void serve(plat::usbscan::wire::FrameSocket& socket);
  // Answers one request, its status with the reason as the payload's text.
  void answer(plat::usbscan::wire::FrameSocket& socket, const plat::usbscan::wire::Frame& frame);

 private:
  struct Answer;
  Answer carryOut(const plat::usbscan::wire::Frame& frame);
  Answer injectFault(const plat::usbscan::wire::FrameHeader& h);
  Answer loadSheets(const plat::usbscan::wire::Frame& frame);

  Fl5180Engine& m_engine;
  ControlledDevice& m_device;
};

}  // namespace sim::host
