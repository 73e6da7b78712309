// The device sub-commands. A plugged-in scanner is an fl5180-sim process
// started in the background; the other commands reach it through the control
// connection of its device socket.
#include "DeviceCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/base/Machine.h"
#include "platform/base/Process.h"
#include "platform/base/Text.h"
#include "platform/devices/DeviceNodes.h"
#include "platform/registry/Key.h"
#include "platform/usbscan/FrameSocket.h"

namespace machine_tool {

namespace {

namespace wire = plat::usbscan::wire;
using plat::devices::DeviceNode;

class UsageError {
 public:
  explicit UsageError(std::string m) : message(std::move(m)) {}
  std::string message;
};

// One control request to the device's simulator; the reply's header, or none
// when the simulator does not answer.
std::optional<wire::FrameHeader> control(const DeviceNode& node, wire::Kind kind, std::uint32_t arg0 = 0,
                                         std::uint32_t arg1 = 0) {
  wire::FrameSocket s;
  if (!s.connect(node.socketPath)) return std::nullopt;
  wire::FrameHeader h;
  h.kind = wire::Kind::Hello;
  h.arg0 = static_cast<std::uint32_t>(wire::Role::Control);
  wire::Frame reply;
  if (!s.send(h) || s.receive(reply) != wire::ReadResult::Ok || reply.header.status != 0) return std::nullopt;
  h = {};
  h.kind = kind;
  h.id = 1;
  h.arg0 = arg0;
  h.arg1 = arg1;
  if (!s.send(h) || s.receive(reply) != wire::ReadResult::Ok) return std::nullopt;
  return reply.header;
}

DeviceNode pickDevice(const std::optional<std::string>& name, bool present) {
  if (name) {
    auto node = plat::devices::findDevice(plat::toUtf16(*name));
    if (!node) throw UsageError("no such device: " + *name);
    return *node;
  }
  for (auto& n : plat::devices::listDevices())
    if (n.present == present) return n;
  throw UsageError(present ? "no device is plugged in" : "no device is unplugged");
}

int send(const DeviceNode& node, wire::Kind kind, std::uint32_t arg0, std::uint32_t arg1, std::ostream& err) {
  const auto reply = control(node, kind, arg0, arg1);
  if (!reply) {
    err << "ERROR: the simulator of " << plat::toUtf8(node.instance) << " does not answer\n";
    return 1;
  }
  if (reply->status != 0) {
    err << "ERROR: the device refused the request (error " << reply->status << ")\n";
    return 1;
  }
  return 0;
}

std::uint32_t number(const std::string& text) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v > 0xFFFFFFFFul) throw UsageError("not a number: " + text);
  return static_cast<std::uint32_t>(v);
}

// Writes what the installation writes into the device's driver key.
void writeInstallationValues(const DeviceNode& node) {
  plat::registry::Key key;
  if (plat::registry::Key::open(plat::registry::Hive::LocalMachine, node.driverKey, plat::registry::KEY_ALL_ACCESS, key))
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
  key.setString(u"HAL_MODEL", u"FL5180");
  key.setString(u"TWAIN_DS_PATH", u"C:\\Windows\\twain_32\\Merrowind\\FL5180\\FL5180.ds");
}

int plug(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string serial;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--serial" && i + 1 < args.size())
      serial = args[++i];
    else
      throw UsageError("plug takes [--serial S]");
  }
  if (!plat::ensureMachineRoot()) {
    err << "ERROR: cannot create the machine root\n";
    return 1;
  }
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
  const std::u16string instance = plat::devices::instanceFor(0x3E8B, 0x5A17, plat::toUtf16(serial));
  for (auto& node : nodes) {
    if (node.instance == instance && node.present && control(node, wire::Kind::Status)) {
      err << "ERROR: the device " << serial << " is plugged in already\n";
      return 1;
    }
  }
  const auto dir = plat::machineRoot() / "devices";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string socketPath = (dir / (plat::toUtf8(instance) + ".sock")).string();
  const std::string program = (plat::mainExecutablePath().parent_path() / "fl5180-sim").string();

  const pid_t pid = ::fork();
  if (pid < 0) {
    err << "ERROR: cannot start the simulator\n";
    return 1;
  }
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    const std::string inst = plat::toUtf8(instance);
    ::execl(program.c_str(), program.c_str(), "--instance", inst.c_str(), "--serial", serial.c_str(), "--socket",
            socketPath.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The device is in when its node is present with this socket and it answers.
  for (int tries = 0; tries < 500; ++tries) {
    auto node = plat::devices::findDevice(instance);
    if (node && node->present && node->socketPath == socketPath && control(*node, wire::Kind::Status)) {
      writeInstallationValues(*node);
      out << plat::toUtf8(node->interfacePath) << "\n";
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  err << "ERROR: the simulator did not come up (" << program << ")\n";
  return 1;
}

int listDevices(std::ostream& out) {
  for (auto& n : plat::devices::listDevices()) {
    std::u16string friendly;
    plat::registry::Key key;
    if (plat::registry::Key::open(plat::registry::Hive::LocalMachine, n.driverKey, plat::registry::KEY_READ, key) == 0)
      key.getString(u"FriendlyName", friendly);
    out << (n.present ? "present " : "absent  ") << plat::toUtf8(n.instance) << "  " << plat::toUtf8(n.interfacePath)
        << "\n    key: HKLM\\" << plat::toUtf8(n.driverKey) << "\n    name: " << plat::toUtf8(friendly)
        << "\n    serial: " << plat::toUtf8(n.serialNumber) << "\n";
  }
  return 0;
}

int run(const std::string& command, const std::vector<std::string>& argsIn, std::ostream& out, std::ostream& err) {
  // --device <instance|path> picks the device; by default the first present one.
  std::optional<std::string> device;
  std::vector<std::string> args;
  for (std::size_t i = 0; i < argsIn.size(); ++i) {
    if (argsIn[i] == "--device" && i + 1 < argsIn.size())
      device = argsIn[++i];
    else
      args.push_back(argsIn[i]);
  }
  if (command == "plug") return plug(args, out, err);
  if (command == "devices") return listDevices(out);
  if (command == "unplug") {
    // --for-good: the simulator process ends as well.
    const bool forGood = std::erase(args, std::string("--for-good")) != 0;
    if (args.size() > 1) throw UsageError("unplug takes [<instance|path>] [--for-good]");
    if (args.size() == 1) device = args[0];
    return send(pickDevice(device, true), wire::Kind::Unplug, forGood ? 1 : 0, 0, err);
  }
  if (command == "replug") {
    if (args.size() > 1) throw UsageError("replug takes [<instance|path>]");
    if (args.size() == 1) device = args[0];
    return send(pickDevice(device, false), wire::Kind::Replug, 0, 0, err);
  }
  if (command == "paper") {
    if (args.size() >= 2 && args[0] == "feeder") {
      std::uint32_t first = 1;
      if (args.size() == 4 && args[2] == "--first")
        first = number(args[3]);
      else if (args.size() != 2)
        throw UsageError("paper feeder <count> [--first N]");
      return send(pickDevice(device, true), wire::Kind::LoadFeeder, number(args[1]), first, err);
    }
    if (args.size() == 1 && args[0] == "flatbed") return send(pickDevice(device, true), wire::Kind::PlaceFlatbed, 1, 0, err);
    throw UsageError("paper feeder <count> [--first N] | paper flatbed");
  }
  if (command == "button") {
    const bool longPress = args.size() == 2 && args[1] == "--long";
    if (args.empty() || args.size() > 2 || (args.size() == 2 && !longPress) || (args[0] != "1" && args[0] != "2"))
      throw UsageError("button <1|2> [--long]");
    return send(pickDevice(device, true), wire::Kind::PressButton, number(args[0]), longPress ? 1 : 0, err);
  }
  if (command == "cover") {
    if (args.size() != 1 || (args[0] != "open" && args[0] != "close")) throw UsageError("cover open|close");
    return send(pickDevice(device, true), wire::Kind::SetCover, args[0] == "open" ? 1 : 0, 0, err);
  }
  throw UsageError("unknown device command: " + command);
}

}  // namespace

int runDeviceCommand(const std::string& command, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err) {
  try {
    return run(command, args, out, err);
  } catch (const UsageError& e) {
    err << "ERROR: " << e.message << "\n";
    return 2;
  }
}

}  // namespace machine_tool
