// fl5180-sim: one simulated Feedlark 5180 behind its device socket, until a
// control connection asks it to end, it is unplugged for good, or SIGTERM. With --scsi
// or --aspi it is instead the engine maker's SCSI-attached Z3-1200, served to the
// scanner class driver as "\\.\Scanner<n>" or to the ASPI library on host adapter A at
// target T, with its control socket beside the device's. With --model kq4100 or
// --model kq8100 the USB device is the engine maker's multifunction KQ4100 or KQ8100. It
// ends by itself, within a second or so, once its machine is gone.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Text.h"
#include "platform/os/scsi/ScsiWire.h"
#include "sim/host/DeviceServer.h"
#include "sim/host/ScsiDeviceServer.h"

namespace {

// Blocks SIGTERM and SIGINT for every thread; sigwait takes them.
sigset_t blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

// Waits until a control connection or SIGTERM or SIGINT asks the process to end, then
// stops the server. A simulator whose machine has gone (its root removed, or another
// machine made at its path) serves nobody: it ends at once, and leaves the machine's path
// alone rather than stop as a device does, which marks its node absent in the registry and
// removes its socket (another machine's now, if any).
template <class Server>
int serveUntilQuit(Server& server, const sigset_t& stopSignals, const plat::MachineRootWatch& machine) {
  std::thread signalWatcher([&server, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.requestQuit();
  });
  while (!server.waitForQuit(std::chrono::milliseconds(plat::MachineRootWatch::kCheckIntervalMs)))
    if (machine.gone()) machine.endProcess("fl5180-sim");
  if (machine.gone()) machine.endProcess("fl5180-sim");
  // Wake the watcher (it may have ended already) and wait for it before the server goes.
  pthread_kill(signalWatcher.native_handle(), SIGTERM);
  signalWatcher.join();
  server.stop();
  return 0;
}

int serveScsi(const std::string& serial, int scsiNumber, int adapter, int target,
              const plat::MachineRootWatch& machine) {
  const sigset_t stopSignals = blockStopSignals();
  sim::EngineConfig config;
  config.serialNumber = serial;
  config.profile = sim::ModelProfile::z3ScsiModel();
  sim::Fl5180Engine engine(config);
  sim::host::ScsiServerConfig serverConfig;
  if (scsiNumber >= 0) {
    serverConfig.socketPath = plat::scsi::wire::classDriverSocket(static_cast<unsigned>(scsiNumber)).string();
    serverConfig.targetId = 2;
  } else {
    serverConfig.socketPath =
        plat::scsi::wire::aspiSocket(static_cast<unsigned>(adapter), static_cast<unsigned>(target)).string();
    serverConfig.portNumber = static_cast<std::uint8_t>(adapter);
    serverConfig.targetId = static_cast<std::uint8_t>(target);
  }
  serverConfig.controlSocketPath = plat::scsi::wire::controlSocketOf(serverConfig.socketPath).string();
  sim::host::ScsiDeviceServer server(engine, serverConfig);
  if (!server.start()) {
    std::cerr << "ERROR: cannot serve the device at " << serverConfig.socketPath << "\n";
    return 1;
  }
  std::cout << serverConfig.socketPath << std::endl;
  return serveUntilQuit(server, stopSignals, machine);
}

// The options, each of which takes a value.
constexpr const char* kOptions[] = {"--instance", "--serial", "--socket", "--root", "--scsi", "--model", "--aspi"};

bool isOption(const char* word) {
  return std::any_of(std::begin(kOptions), std::end(kOptions),
                     [word](const char* option) { return std::strcmp(word, option) == 0; });
}

// The value of the last --root on a line of known options, each with its value; none on a
// line that is not such (the line is refused below, where it is read).
const char* rootOption(int argc, char** argv) {
  const char* root = nullptr;
  for (int i = 1; i < argc; i += 2) {
    if (!isOption(argv[i]) || i + 1 >= argc) return nullptr;
    if (std::strcmp(argv[i], "--root") == 0) root = argv[i + 1];
  }
  return root;
}

// This program's file, for starting it again.
std::string ownProgram() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A program file replaced since the start reads as "<path> (deleted)": then the link itself.
  if (ec || program.empty() || !std::filesystem::exists(program, ec)) return "/proc/self/exe";
  return program.string();
}

// With --root, the machine the simulator serves is in its environment from its start: a
// process is found by the machine root of the environment it started with (machineRootOf
// reads no later change), so a simulator whose environment names another machine starts
// again, the same program with the same words, with its own machine in its environment.
void startInTheMachineOfRootOption(int argc, char** argv) {
  const char* root = rootOption(argc, argv);
  const char* inherited = std::getenv("FL5180_MACHINE_ROOT");
  if (!root || !*root || (inherited && std::strcmp(inherited, root) == 0)) return;
  ::setenv("FL5180_MACHINE_ROOT", root, 1);
  const std::string program = ownProgram();
  ::execv(program.c_str(), argv);
  std::cerr << "fl5180-sim: cannot start again in the machine at " << root << ": " << std::strerror(errno) << "\n";
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  startInTheMachineOfRootOption(argc, argv);
  std::string instance, serial = "FLSIM00001", socketPath;
  std::string model;
  int scsiNumber = -1;
  int aspiAdapter = -1, aspiTarget = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--instance")
      instance = next();
    else if (a == "--serial")
      serial = next();
    else if (a == "--socket")
      socketPath = next();
    else if (a == "--root")
      setenv("FL5180_MACHINE_ROOT", next().c_str(), 1);
    else if (a == "--scsi")
      scsiNumber = std::atoi(next().c_str());
    else if (a == "--model")
      model = next();
    else if (a == "--aspi") {
      const std::string place = next();
      if (std::sscanf(place.c_str(), "%d:%d", &aspiAdapter, &aspiTarget) != 2) aspiAdapter = aspiTarget = -1;
      if (aspiAdapter < 0 || aspiAdapter > 255 || aspiTarget < 0 || aspiTarget > 15) {
        std::cerr << "fl5180-sim: --aspi takes ADAPTER:TARGET\n";
        return 2;
      }
    } else {
      std::cerr << "usage: fl5180-sim [--root DIR] [--instance I] [--serial S] [--socket PATH]\n"
                   "                  [--scsi N | --aspi ADAPTER:TARGET | --model kq4100|kq8100]\n";
      return 2;
    }
  }
  if (!model.empty() && model != "kq4100" && model != "kq8100") {
    std::cerr << "fl5180-sim: --model takes kq4100 or kq8100\n";
    return 2;
  }
  if (instance.empty()) instance = serial;
  // The machine is its plugger's: a simulator starting late, after its machine was removed,
  // does not make it again.
  const auto root = plat::machineRoot();
  if (!plat::makeMachineFolders(root / "drive_c") || !plat::makeMachineFolders(root / "objects")) {
    const std::string missing = plat::missingMachineText();
    std::cerr << "ERROR: "
              << (missing.empty()
                      ? "the machine at " + root.string() + " lacks its folders (fl5180-machine create lays them out)"
                      : missing)
              << "\n";
    return 1;
  }
  const plat::MachineRootWatch machine;
  if (scsiNumber > 999) {
    std::cerr << "fl5180-sim: --scsi takes a number from 0 to 999\n";
    return 2;
  }
  if (scsiNumber >= 0 || aspiAdapter >= 0) return serveScsi(serial, scsiNumber, aspiAdapter, aspiTarget, machine);
  if (socketPath.empty()) {
    const auto dir = plat::machineRoot() / "devices";
    plat::makeMachineFolders(dir);
    socketPath = (dir / (instance + ".sock")).string();
  }

  // SIGTERM and SIGINT end the device as a quit does.
  const sigset_t stopSignals = blockStopSignals();

  sim::EngineConfig config;
  config.serialNumber = serial;
  if (model == "kq4100") config.profile = sim::ModelProfile::kq4100Model();
  if (model == "kq8100") config.profile = sim::ModelProfile::kq8100Model();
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
  std::cout << plat::toUtf8(server.interfacePath()) << std::endl;
  return serveUntilQuit(server, stopSignals, machine);
}
