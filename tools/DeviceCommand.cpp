// The device sub-commands. A plugged-in scanner is an fl5180-sim process
// started in the background; the other commands reach it through the control
// connection of its device socket (of its control socket, for a SCSI-attached one).
#include "DeviceCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include "ServingProcesses.h"
#include "SuiteInstall.h"
#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/MachineProcesses.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Socket.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/UniqueFd.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/registry/Database.h"
#include "platform/os/registry/Key.h"
#include "platform/os/scsi/ScsiWire.h"
#include "platform/os/services/ServiceManager.h"
#include "platform/os/usbscan/FrameSocket.h"
#include "sim/Paper.h"
#include "tools/MachineMaking.h"
#include "tools/UsageError.h"

namespace machine_tool {

namespace {

namespace wire = plat::usbscan::wire;
using plat::devices::DeviceNode;

using Clock = std::chrono::steady_clock;

// How long a simulator is given to answer a control request: a stopped (frozen) one still
// takes the connection, and would be waited for without end.
constexpr unsigned kAnswerLimitMs = std::chrono::duration_cast<std::chrono::milliseconds>(kEndGrace).count();

// A control request as it went: the reply, when one came; the simulator that took it (none
// when nobody did, or when the device is served otherwise, by a server inside a test's own
// process); when it was asked.
struct ControlExchange {
  std::optional<wire::Frame> reply;
  std::shared_ptr<const plat::ProcessHandle> simulator;
  Clock::time_point askedAt = Clock::now();
};

// The simulators that took a control request of this command and did not answer it within
// the limit, by control socket: each is waited for once, later requests fail at once.
std::map<std::string, ControlExchange>& silentSimulators() {
  static std::map<std::string, ControlExchange> silent;
  return silent;
}

const ControlExchange* silentSimulatorOf(const DeviceNode& node) {
  const auto found = silentSimulators().find(node.socketPath);
  return found == silentSimulators().end() ? nullptr : &found->second;
}

// The simulator process at the far end of a control connection: taken first, then known
// by its program while it still runs.
std::shared_ptr<const plat::ProcessHandle> simulatorBehind(const wire::FrameSocket& s) {
  const DWORD pid = static_cast<DWORD>(plat::peerProcessId(s.fd()));
  if (pid == 0 || pid == plat::currentProcessId()) return nullptr;
  std::shared_ptr<const plat::ProcessHandle> simulator = plat::ProcessHandle::open(pid);
  if (!simulator || !runsTheSimulator(pid) || !simulator->alive()) return nullptr;
  return simulator;
}

// The reply to one request on a control connection: the greeting, then the request.
std::optional<wire::Frame> exchange(wire::FrameSocket& s, const wire::FrameHeader& request,
                                    const std::vector<std::uint8_t>& payload) {
  wire::FrameHeader h;
  h.kind = wire::Kind::Hello;
  h.arg0 = static_cast<std::uint32_t>(wire::Role::Control);
  wire::Frame reply;
  if (!s.send(h) || s.receive(reply) != wire::ReadResult::Ok || reply.header.status != 0) return std::nullopt;
  if (!s.send(request, payload.data()) || s.receive(reply) != wire::ReadResult::Ok) return std::nullopt;
  return reply;
}

// One control request to the device's simulator, answered within the limit or not at all.
ControlExchange controlFrame(const DeviceNode& node, wire::Kind kind, std::uint32_t arg0 = 0, std::uint32_t arg1 = 0,
                             const std::vector<std::uint8_t>& payload = {}) {
  if (const ControlExchange* silent = silentSimulatorOf(node))
    return {std::nullopt, silent->simulator, silent->askedAt};
  ControlExchange done;
  wire::FrameSocket s;
  errno = 0;
  if (s.connect(node.socketPath, kAnswerLimitMs)) {
    done.simulator = simulatorBehind(s);
    wire::FrameHeader h;
    h.kind = kind;
    h.id = 1;
    h.arg0 = arg0;
    h.arg1 = arg1;
    h.payloadSize = static_cast<std::uint32_t>(payload.size());
    errno = 0;
    done.reply = exchange(s, h, payload);
  }
  // A request that ran out of the limit (connecting, sending or waiting for the reply).
  if (!done.reply && (errno == EAGAIN || errno == EWOULDBLOCK)) silentSimulators()[node.socketPath] = done;
  return done;
}

// Whether the device's simulator answers a status request.
bool answers(const DeviceNode& node) { return controlFrame(node, wire::Kind::Status).reply.has_value(); }

// Whether a simulator still serves the device: it answers, or it took a request and did
// not answer it (a frozen one).
bool simulatorRuns(const DeviceNode& node) { return answers(node) || silentSimulatorOf(node); }

// Why the device's simulator gave no answer, in words.
std::string noAnswerText(const DeviceNode& node, const ControlExchange& exchange) {
  std::string text = "the simulator of " + plat::toUtf8(node.instance);
  if (exchange.simulator) text += " (process " + std::to_string(exchange.simulator->pid()) + ")";
  text += " does not answer";
  if (silentSimulatorOf(node)) text += " (not within " + std::to_string(kEndGrace.count()) + " s)";
  return text;
}

// The control sockets of the machine's simulated SCSI-attached scanners, beside their
// device sockets (the class driver's and the ASPI library's).
std::vector<std::filesystem::path> scsiControlSockets() {
  std::vector<std::filesystem::path> sockets;
  std::error_code ec;
  for (const auto& folder : {plat::scsi::wire::classDriverSocket(0).parent_path(), plat::scsi::wire::aspiFolder()})
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      if (entry.path() == plat::scsi::wire::controlSocketOf(entry.path())) sockets.push_back(entry.path());
  std::sort(sockets.begin(), sockets.end());
  return sockets;
}

// The SCSI-attached scanners whose simulators answer, as devices without a node in the
// registry: named "\\.\Scanner<n>" (the class driver's) or "aspi:<adapter>:<target>", and
// by the device socket that plug prints; present while plugged in.
std::vector<DeviceNode> scsiDevices() {
  std::vector<DeviceNode> devices;
  for (const std::filesystem::path& control : scsiControlSockets()) {
    DeviceNode node;
    node.socketPath = control.string();
    const std::string stem = control.stem().string();
    unsigned adapter = 0, target = 0;
    if (plat::scsi::wire::parseAspiSocketName(stem + ".sock", adapter, target))
      node.instance = plat::toUtf16("aspi:" + std::to_string(adapter) + ":" + std::to_string(target));
    else
      node.instance = plat::toUtf16("\\\\.\\" + stem);
    node.interfacePath = plat::toUtf16(std::filesystem::path(control).replace_extension(".sock").string());
    const ControlExchange status = controlFrame(node, wire::Kind::Status);
    if (!status.reply && !silentSimulatorOf(node)) continue;  // nobody serves it any more
    // A simulator that does not answer is taken as plugged in, so that it can be named.
    node.present = !status.reply || (status.reply->header.arg0 & 1) != 0;
    devices.push_back(std::move(node));
  }
  return devices;
}

// A device without a node in the registry has no driver key, and no services of its own.
bool hasServices(const DeviceNode& node) { return !node.driverKey.empty(); }

DeviceNode pickDevice(const std::optional<std::string>& name, bool present) {
  if (name) {
    if (auto node = plat::devices::findDevice(plat::toUtf16(*name))) return *node;
    for (auto& n : scsiDevices())
      if (plat::iequals(n.instance, plat::toUtf16(*name)) || n.interfacePath == plat::toUtf16(*name)) return n;
    throw UsageError("no such device: " + *name);
  }
  for (auto& n : plat::devices::listDevices())
    if (n.present == present) return n;
  // A simulator that does not answer is not known to be plugged in or not: it is picked
  // either way, so that the command names it.
  for (auto& n : scsiDevices())
    if (n.present == present || silentSimulatorOf(n)) return n;
  throw UsageError(present ? "no device is plugged in" : "no device is unplugged");
}

// The device that unplug --for-good removes: the named one, plugged in or not; by default
// the first plugged-in device, else the first unplugged one whose simulator still runs.
DeviceNode pickDeviceToRemove(const std::optional<std::string>& name) {
  if (name) return pickDevice(name, true);
  for (auto& n : plat::devices::listDevices())
    if (n.present) return n;
  const std::vector<DeviceNode> scsi = scsiDevices();
  for (auto& n : scsi)
    if (n.present) return n;
  for (auto& n : plat::devices::listDevices())
    if (simulatorRuns(n)) return n;
  if (!scsi.empty()) return scsi.front();
  throw UsageError("no device is plugged in, and no unplugged device's simulator runs");
}

int send(const DeviceNode& node, wire::Kind kind, std::uint32_t arg0, std::uint32_t arg1, std::ostream& err,
         const std::vector<std::uint8_t>& payload = {}, ControlExchange* done = nullptr) {
  const ControlExchange exchange = controlFrame(node, kind, arg0, arg1, payload);
  if (done) *done = exchange;
  const auto& reply = exchange.reply;
  if (!reply) {
    err << "ERROR: " << noAnswerText(node, exchange) << "\n";
    return 1;
  }
  if (reply->header.status != 0) {
    if (!reply->payload.empty())
      err << "ERROR: " << std::string(reply->payload.begin(), reply->payload.end()) << "\n";
    else
      err << "ERROR: the device refused the request (error " << reply->header.status << ")\n";
    return 1;
  }
  return 0;
}

// Unplugs the device for good: its simulator answers, then ends, and is waited for, so that
// nothing serves the device, nor writes into its machine, once this returns. One that has
// not ended the grace after it was asked, answering or not, is killed.
int unplugForGood(const DeviceNode& node, std::ostream& err) {
  ControlExchange asked;
  const int status = send(node, wire::Kind::Unplug, 1, 0, err, {}, &asked);
  // A refusal leaves the simulator running, as it chose.
  if (!asked.simulator || (asked.reply && status != 0)) return status;
  const bool ended = awaitEnd({{asked.simulator, "the simulator of " + plat::toUtf8(node.instance),
                                ServingProcess::Kind::Simulator, plat::toUtf8(node.instance)}},
                              err, asked.askedAt);
  // A killed simulator could not mark its node absent, as one that ends does.
  if (!ended && !node.driverKey.empty()) plat::devices::unplugDevice(node.instance);
  return ended ? status : 1;
}

// Writes what the installation writes into the device's driver key.
void writeInstallationValues(const DeviceNode& node) {
  plat::registry::Key key;
  if (plat::registry::Key::open(plat::registry::Hive::LocalMachine, node.driverKey, plat::registry::KEY_ALL_ACCESS,
                                key))
    return;
  std::u16string name;
  if (key.getString(u"FriendlyName", name) != 0) {
    // The first unit has the model's name, later ones a unit number.
    unsigned units = 0;
    for (auto& n : plat::devices::listDevices())
      if (n.vendorId == node.vendorId && n.productId == node.productId) ++units;
    name = u"Orbek Feedlark 5180";
    if (units > 1) name += u" #" + plat::toUtf16(std::to_string(units));
    key.setString(u"FriendlyName", name);
  }
  key.setString(u"HAL_MODEL", kHalModel);
  key.setString(u"TWAIN_DS_PATH", u"C:\\Windows\\twain_32\\Merrowind\\FL5180\\FL5180.ds");
}

// Starts fl5180-sim in the background, detached, with args; its process, or 0 when it
// cannot fork.
pid_t startSimulator(const std::string& program, const std::vector<std::string>& args) {
  // The simulator's environment names its machine, the default one too, so that it is found
  // by the machine it runs in (MachineProcesses.h).
  if (const char* root = std::getenv("FL5180_MACHINE_ROOT"); !root || !*root)
    ::setenv("FL5180_MACHINE_ROOT", plat::machineRoot().c_str(), 1);
  const pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// A simulator that did not come up within the limit goes again: nothing is left running
// that the command did not plug.
int simulatorNotUp(pid_t simulator, const std::string& program, std::ostream& err) {
  ::kill(simulator, SIGKILL);
  ::waitpid(simulator, nullptr, 0);
  err << "ERROR: the simulator did not come up (" << program << ")\n";
  return 1;
}

// How long a plug waits for another plug of the machine to end (its simulator coming up, its
// service installed, or the simulator taken away again when that failed).
constexpr unsigned kPlugWaitMs = 60000;

// The machine's plug lock: one plug at a time looks at its place and starts its simulator, so
// that of two plugs of one place the later one finds the earlier one's simulator and is
// refused. Null, err telling why, when it cannot be had.
std::unique_ptr<plat::FileLock> plugLock(std::ostream& err) {
  const std::filesystem::path file = plat::machineRoot() / "devices" / "plug.lock";
  auto lock = std::make_unique<plat::FileLock>(file, kPlugWaitMs);
  const int error = errno;
  if (lock->locked()) return lock;
  if (lock->timedOut())
    err << "ERROR: another plug of the machine " << plat::machineRoot().string() << " has not ended within "
        << kPlugWaitMs / 1000 << " s; try again once it has\n";
  else if (error == ENOENT || plat::heldMachineRootRemoved())
    tellMachineGone(err);
  else
    err << "ERROR: cannot lock " << file.string() << ": " << std::generic_category().message(error) << "\n";
  return nullptr;
}

// Whether a simulator serves the SCSI place of node already (one simulator a place): err
// names it, plugged in or unplugged, or that it does not answer.
bool placeTaken(const DeviceNode& node, std::ostream& err) {
  const ControlExchange status = controlFrame(node, wire::Kind::Status);
  const ControlExchange* silent = silentSimulatorOf(node);
  if (!status.reply && !silent) return false;
  const std::string name = plat::toUtf8(node.instance);
  if (silent)
    err << "ERROR: the device " << name << " is plugged in already; " << noAnswerText(node, *silent) << "\n";
  else if ((status.reply->header.arg0 & 1) != 0)
    err << "ERROR: the device " << name << " is plugged in already\n";
  else
    err << "ERROR: the device " << name << " is unplugged, and its simulator runs (replug plugs it in again)\n";
  return true;
}

// Plugs a simulated SCSI-attached scanner (the engine maker's Z3-1200): to the scanner
// class driver as "\\.\Scanner<n>" (place "n"), or to the ASPI library on a host adapter
// at a target (place "A:T"). It runs until it is unplugged for good.
int plugScsi(const std::string& option, const std::string& place, const std::string& serial, std::ostream& out,
             std::ostream& err) {
  unsigned a = 0, b = 0;
  std::filesystem::path socket;
  if (option == "--scsi") {
    a = numberArgument(place, 10);
    if (a > 999) throw UsageError("--scsi takes a scanner number from 0 to 999");
    socket = plat::scsi::wire::classDriverSocket(a);
  } else {
    const auto colon = place.find(':');
    if (colon == std::string::npos) throw UsageError("--aspi takes ADAPTER:TARGET");
    a = numberArgument(place.substr(0, colon), 10);
    b = numberArgument(place.substr(colon + 1), 10);
    if (a > 255 || b > 15) throw UsageError("--aspi takes ADAPTER:TARGET (0-255:0-15)");
    socket = plat::scsi::wire::aspiSocket(a, b);
  }
  DeviceNode node;
  node.socketPath = plat::scsi::wire::controlSocketOf(socket).string();
  node.instance = plat::toUtf16(option == "--scsi" ? "\\\\.\\Scanner" + std::to_string(a)
                                                   : "aspi:" + std::to_string(a) + ":" + std::to_string(b));
  if (!makeMachineRoot(err)) return 1;
  // The place is looked at and the simulator started under the machine's plug lock.
  const auto lock = plugLock(err);
  if (!lock || placeTaken(node, err)) return 1;
  const std::string program = simulatorProgram().string();
  const std::string serialText = serial.empty() ? std::string("KVSIM00001") : serial;
  const pid_t simulator = startSimulator(program, {option, place, "--serial", serialText});
  if (simulator == 0) {
    err << "ERROR: cannot start the simulator\n";
    return 1;
  }
  // The device is in when its simulator answers on the control socket (made after the
  // device's).
  for (int tries = 0; tries < 500; ++tries) {
    if (answers(node)) {
      out << socket.string() << "\n";
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return simulatorNotUp(simulator, program, err);
}

int plug(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string serial;
  std::string scsiOption, scsiPlace, model;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--serial" && i + 1 < args.size()) {
      serial = args[++i];
    } else if (args[i] == "--model" && i + 1 < args.size() && (args[i + 1] == "kq4100" || args[i + 1] == "kq8100") &&
               model.empty()) {
      model = args[++i];
    } else if ((args[i] == "--scsi" || args[i] == "--aspi") && i + 1 < args.size() && scsiOption.empty()) {
      scsiOption = args[i];
      scsiPlace = args[++i];
    } else {
      throw UsageError("plug takes [--serial S] [--scsi N | --aspi ADAPTER:TARGET | --model kq4100|kq8100]");
    }
  }
  if (!scsiOption.empty() && !model.empty()) throw UsageError("plug takes --model or a SCSI place, not both");
  if (!scsiOption.empty()) return plugScsi(scsiOption, scsiPlace, serial, out, err);
  if (!makeMachineRoot(err)) return 1;
  // The devices are looked at and the simulator started under the machine's plug lock.
  const auto lock = plugLock(err);
  if (!lock) return 1;
  const auto nodes = plat::devices::listDevices();
  if (serial.empty()) {
    for (unsigned n = 1; serial.empty(); ++n) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "FLSIM%05u", n);
      bool used = false;
      for (auto& node : nodes) used = used || node.serialNumber == plat::toUtf16(buf);
      if (!used) serial = buf;
    }
  }
  // The engine maker's models have their own identities.
  const bool makers = !model.empty();
  const std::uint16_t productId = model == "kq8100" ? 0x3000 : model == "kq4100" ? 0x4000 : 0x5A17;
  const std::u16string instance =
      plat::devices::instanceFor(makers ? 0x2F4C : 0x3E8B, productId, plat::toUtf16(serial));
  // One simulator a device: one that runs, plugged in or unplugged, keeps it.
  for (auto& node : nodes) {
    if (node.instance != instance || !simulatorRuns(node)) continue;
    const ControlExchange* silent = silentSimulatorOf(node);
    if (node.present || silent) {
      err << "ERROR: the device " << serial << " is plugged in already";
      if (silent) err << "; " << noAnswerText(node, *silent);
      err << "\n";
    } else {
      err << "ERROR: the device " << serial << " is unplugged, and its simulator runs (replug plugs it in again)\n";
    }
    return 1;
  }
  const auto dir = plat::machineRoot() / "devices";
  plat::makeMachineFolders(dir);
  const std::string socketPath = (dir / (plat::toUtf8(instance) + ".sock")).string();
  const std::string program = simulatorProgram().string();

  std::vector<std::string> simArgs = {"--instance", plat::toUtf8(instance), "--serial", serial, "--socket", socketPath};
  if (makers) simArgs.insert(simArgs.end(), {"--model", model});
  const pid_t simulator = startSimulator(program, simArgs);
  if (simulator == 0) {
    err << "ERROR: cannot start the simulator\n";
    return 1;
  }
  // The device is in when its node is present with this socket and it answers.
  for (int tries = 0; tries < 500; ++tries) {
    auto node = plat::devices::findDevice(instance);
    if (node && node->present && node->socketPath == socketPath && answers(*node)) {
      writeInstallationValues(*node);
      out << plat::toUtf8(node->interfacePath) << "\n";
      // With the suite installed, the new scanner gets its service as the driver
      // package would give it on arrival.
      if (suiteInstalled()) {
        const auto service = installDeviceService(*node, err);
        if (!service) {
          // A scanner without its service is of no use: it goes again, simulator and all.
          unplugForGood(*node, err);
          return 1;
        }
        out << "service " << plat::toUtf8(*service) << "\n";
      }
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return simulatorNotUp(simulator, program, err);
}

// Every scanner of the machine and how it is attached: those with a device node (USB), then
// the SCSI-attached ones whose simulators run (the class driver's, then ASPI's). A SCSI-attached
// one whose simulator does not answer is not known to be plugged in or not: err names it (1).
int listDevices(std::ostream& out, std::ostream& err) {
  int status = 0;
  for (auto& n : plat::devices::listDevices()) {
    std::u16string friendly;
    plat::registry::Key key;
    if (plat::registry::Key::open(plat::registry::Hive::LocalMachine, n.driverKey, plat::registry::KEY_READ, key) == 0)
      key.getString(u"FriendlyName", friendly);
    out << (n.present ? "present " : "absent  ") << plat::toUtf8(n.instance) << "  " << plat::toUtf8(n.interfacePath)
        << "\n    key: HKLM\\" << plat::toUtf8(n.driverKey) << "\n    name: " << plat::toUtf8(friendly)
        << "\n    serial: " << plat::toUtf8(n.serialNumber) << "\n    attached: USB\n";
  }
  for (auto& n : scsiDevices()) {
    if (const ControlExchange* silent = silentSimulatorOf(n)) {
      err << "ERROR: " << noAnswerText(n, *silent) << "\n";
      status = 1;
      continue;
    }
    const std::string instance = plat::toUtf8(n.instance);
    const bool aspi = instance.rfind("aspi:", 0) == 0;
    out << (n.present ? "present " : "absent  ") << instance << "  " << plat::toUtf8(n.interfacePath)
        << "\n    attached: "
        << (aspi ? "SCSI, through the ASPI library (host adapter " + instance.substr(5, instance.find(':', 5) - 5) +
                       ", target " + instance.substr(instance.find(':', 5) + 1) + ")"
                 : std::string("SCSI, through the scanner class driver"))
        << "\n";
  }
  return status;
}

// A sheet as the paper command describes it.
struct SheetSpec {
  std::uint32_t number = 1;
  std::uint32_t flags = 0;
  std::uint32_t jamAtLine = 0;
  std::string front, back;  // image files; none: the test pattern
};

// Paths go to the simulator, which does not share this process's directory.
std::string absolutePath(const std::string& path) {
  if (path.empty()) throw UsageError("an empty image file name");
  std::error_code ec;
  const auto p = std::filesystem::absolute(path, ec);
  return ec ? path : p.string();
}

std::vector<std::uint8_t> sheetPayload(const std::vector<SheetSpec>& sheets) {
  std::vector<std::uint8_t> payload;
  for (auto& s : sheets) {
    wire::SheetRecord rec;
    rec.number = s.number;
    rec.flags = s.flags;
    rec.jamAtLine = s.jamAtLine;
    rec.frontPathSize = static_cast<std::uint32_t>(s.front.size());
    rec.backPathSize = static_cast<std::uint32_t>(s.back.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&rec);
    payload.insert(payload.end(), bytes, bytes + sizeof rec);
    payload.insert(payload.end(), s.front.begin(), s.front.end());
    payload.insert(payload.end(), s.back.begin(), s.back.end());
  }
  return payload;
}

constexpr const char* kPaperUsage =
    "paper feeder <count> [--first N] [--jam-at SHEET:LINE] [--multifeed SHEET]"
    " | paper feeder --image FRONT[:BACK]... [--first N] [--jam-at SHEET:LINE] [--multifeed SHEET]"
    " | paper flatbed [--image FILE] | paper clear-jam";

// paper feeder|flatbed|clear-jam. Sheets are numbered from --first (1); the
// fault options name a sheet by that number.
int paper(const std::vector<std::string>& args, const std::optional<std::string>& device, std::ostream& err) {
  if (args.empty()) throw UsageError(kPaperUsage);
  if (args[0] == "clear-jam") {
    if (args.size() != 1) throw UsageError(kPaperUsage);
    return send(pickDevice(device, true), wire::Kind::ClearJam, 0, 0, err);
  }
  if (args[0] == "flatbed") {
    if (args.size() == 1) return send(pickDevice(device, true), wire::Kind::PlaceFlatbed, 1, 0, err);
    if (args.size() != 3 || args[1] != "--image") throw UsageError(kPaperUsage);
    SheetSpec sheet;
    sheet.front = absolutePath(args[2]);
    return send(pickDevice(device, true), wire::Kind::LoadSheets, static_cast<std::uint32_t>(wire::PaperPlace::Flatbed),
                0, err, sheetPayload({sheet}));
  }
  if (args[0] != "feeder") throw UsageError(kPaperUsage);

  std::optional<std::uint32_t> count;
  std::uint32_t first = 1;
  std::vector<std::pair<std::string, std::string>> images;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> jams;  // sheet, line
  std::vector<std::uint32_t> multifeeds;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--first" && hasValue) {
      first = numberArgument(args[++i], 10);
    } else if (a == "--image" && hasValue) {
      const std::string v = args[++i];
      const auto colon = v.find(':');
      if (colon == std::string::npos)
        images.emplace_back(absolutePath(v), std::string());
      else
        images.emplace_back(absolutePath(v.substr(0, colon)), absolutePath(v.substr(colon + 1)));
    } else if (a == "--jam-at" && hasValue) {
      const std::string v = args[++i];
      const auto colon = v.find(':');
      if (colon == std::string::npos) throw UsageError("--jam-at takes SHEET:LINE");
      jams.emplace_back(numberArgument(v.substr(0, colon), 10), numberArgument(v.substr(colon + 1), 10));
    } else if (a == "--multifeed" && hasValue) {
      multifeeds.push_back(numberArgument(args[++i], 10));
    } else if (!count && !a.empty() && a[0] != '-') {
      count = numberArgument(a, 10);
    } else {
      throw UsageError(kPaperUsage);
    }
  }
  if (count.has_value() == !images.empty()) throw UsageError("paper feeder takes a sheet count or --image files");
  if (count == 0u) throw UsageError("paper feeder takes 1 sheet or more");

  // Plain test-pattern sheets keep their own request.
  if (count && jams.empty() && multifeeds.empty())
    return send(pickDevice(device, true), wire::Kind::LoadFeeder, *count, first, err);

  const std::uint32_t sheetCount = count ? *count : static_cast<std::uint32_t>(images.size());
  // Described here before the device refuses them: a stack that no feeder holds.
  if (sheetCount > sim::kFeederCapacity)
    throw UsageError("the feeder holds at most " + std::to_string(sim::kFeederCapacity) + " sheets");
  if (sheetCount > 0xFFFFFFFFu - first) throw UsageError("too many sheets");
  std::vector<SheetSpec> sheets(sheetCount);
  for (std::uint32_t k = 0; k < sheetCount; ++k) {
    sheets[k].number = first + k;
    if (!images.empty()) std::tie(sheets[k].front, sheets[k].back) = images[k];
  }
  auto sheetNumbered = [&](std::uint32_t n) -> SheetSpec& {
    if (n < first || n - first >= sheetCount)
      throw UsageError("no sheet " + std::to_string(n) + " among those loaded (" + std::to_string(first) + " to " +
                       std::to_string(first + sheetCount - 1) + ")");
    return sheets[n - first];
  };
  for (auto [n, line] : jams) {
    sheetNumbered(n).flags |= wire::SheetFlag::Jams;
    sheetNumbered(n).jamAtLine = line;
  }
  for (auto n : multifeeds) sheetNumbered(n).flags |= wire::SheetFlag::Multifeed;
  return send(pickDevice(device, true), wire::Kind::LoadSheets, static_cast<std::uint32_t>(wire::PaperPlace::Feeder), 0,
              err, sheetPayload(sheets));
}

int run(const std::string& command, const DeviceArguments& read, std::ostream& out, std::ostream& err) {
  // --device <instance|path> picks the device; by default the first present one.
  const std::optional<std::string>& device = read.device;
  const std::vector<std::string>& args = read.rest;
  if (command == "plug") return plug(args, out, err);
  if (command == "devices") {
    if (device || !args.empty()) throw UsageError("devices takes no arguments");
    return listDevices(out, err);
  }
  if (command == "unplug") {
    // --for-good: the simulator process ends as well.
    const bool forGood = read.forGood;
    const DeviceNode node = forGood ? pickDeviceToRemove(device) : pickDevice(device, true);
    // Removed for good, the device takes what serves it along: its services first, so that
    // they let go of the device before it goes.
    if (forGood && hasServices(node) && !stopDeviceServices(node, err)) return 1;
    // An unplugged device whose simulator has ended already is gone for good.
    if (forGood && !node.present && !simulatorRuns(node)) return 0;
    return forGood ? unplugForGood(node, err) : send(node, wire::Kind::Unplug, 0, 0, err);
  }
  if (command == "replug") return send(pickDevice(device, false), wire::Kind::Replug, 0, 0, err);
  if (command == "paper") return paper(args, device, err);
  if (command == "button") {
    const bool longPress = args.size() == 2 && args[1] == "--long";
    if (args.empty() || args.size() > 2 || (args.size() == 2 && !longPress) || (args[0] != "1" && args[0] != "2"))
      throw UsageError("button <1|2> [--long]");
    return send(pickDevice(device, true), wire::Kind::PressButton, numberArgument(args[0], 10), longPress ? 1 : 0, err);
  }
  if (command == "cover") {
    if (args.size() != 1 || (args[0] != "open" && args[0] != "close")) throw UsageError("cover open|close");
    return send(pickDevice(device, true), wire::Kind::SetCover, args[0] == "open" ? 1 : 0, 0, err);
  }
  throw UsageError("unknown device command: " + command);
}

}  // namespace

int runDeviceCommand(const std::string& command, const DeviceArguments& args, std::ostream& out, std::ostream& err) {
  try {
    return run(command, args, out, err);
  } catch (const UsageError& e) {
    err << "ERROR: " << e.message << "\n";
    return 2;
  }
}

int endEverythingServingDevices(std::ostream& err) {
  int status = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(plat::machineRoot() / "services", ec)) {
    if (entry.path().extension() != ".status") continue;
    const std::u16string name = plat::toUtf16(entry.path().stem().string());
    if (!plat::services::isRunning(name)) continue;
    const DWORD e = plat::services::stopService(name);
    if (e != 0 && e != plat::services::service_error::NotActive) {
      err << "ERROR: the service " << entry.path().stem().string() << " runs and does not stop (error " << e << ")\n";
      status = 1;
    }
  }
  std::vector<std::filesystem::path> sockets = scsiControlSockets();
  for (const auto& entry : std::filesystem::directory_iterator(plat::machineRoot() / "devices", ec))
    if (entry.path().extension() == ".sock") sockets.push_back(entry.path());
  for (const std::filesystem::path& socket : sockets) {
    DeviceNode node;
    node.instance = plat::toUtf16(socket.stem().string());
    node.socketPath = socket.string();
    const plat::UniqueFd probe(plat::connectSocket(node.socketPath, 1000));
    if (probe.get() < 0) continue;  // nobody serves it any more
    if (unplugForGood(node, err) != 0) status = 1;
  }
  return status;
}

}  // namespace machine_tool
