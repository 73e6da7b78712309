// fl5180-sim: one simulated Feedlark 5180 behind its device socket, until a
// control connection asks it to end, it is unplugged for good, or SIGTERM.
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "platform/base/Machine.h"
#include "platform/base/MachineFiles.h"
#include "platform/base/Text.h"
#include "sim/host/DeviceServer.h"

int main(int argc, char** argv) {
  std::string instance, serial = "FLSIM00001", socketPath;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--instance") instance = next();
    else if (a == "--serial") serial = next();
    else if (a == "--socket") socketPath = next();
    else if (a == "--root") setenv("FL5180_MACHINE_ROOT", next().c_str(), 1);
    else {
      std::cerr << "usage: fl5180-sim [--root DIR] [--instance I] [--serial S] [--socket PATH]\n";
      return 2;
    }
  }
  if (instance.empty()) instance = serial;
  if (!plat::ensureMachineRoot()) {
    std::cerr << "ERROR: cannot create the machine root\n";
    return 1;
  }
  if (socketPath.empty()) {
    const auto dir = plat::machineRoot() / "devices";
    plat::makeFolders(dir);
    socketPath = (dir / (instance + ".sock")).string();
  }

  // SIGTERM and SIGINT end the device as a quit does.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  sim::EngineConfig config;
  config.serialNumber = serial;
  sim::Fl5180Engine engine(config);
  sim::host::ServerConfig serverConfig;
  serverConfig.socketPath = socketPath;
  serverConfig.instance = plat::toUtf16(instance);
  serverConfig.serialNumber = plat::toUtf16(serial);
  sim::host::DeviceServer server(engine, serverConfig);
  if (!server.start()) {
    std::cerr << "ERROR: cannot serve the device at " << socketPath << "\n";
    return 1;
  }
  std::thread signalWatcher([&server, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.requestQuit();
  });
  std::cout << plat::toUtf8(server.interfacePath()) << std::endl;
  server.waitForQuit();
  // Wake the watcher (it may have ended already) and wait for it before the server goes.
  pthread_kill(signalWatcher.native_handle(), SIGTERM);
  signalWatcher.join();
  server.stop();
  return 0;
}
