// fl5180-machine: the stand-in machine's command-line program.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "CreateCommand.h"
#include "DeviceCommand.h"
#include "MachineMaking.h"
#include "RegCommand.h"
#include "ServiceCommand.h"
#include "ServingProcesses.h"
#include "SettingCommand.h"
#include "SuiteInstall.h"
#include "UsageError.h"
#include "platform/os/base/Machine.h"
#include "platform/os/registry/Database.h"

namespace {

int usage(std::ostream& err) {
  err << "usage: fl5180-machine [--root DIR] create\n"
         "       fl5180-machine [--root DIR] install [--from BINFOLDER] [--from32 BIN32FOLDER]\n"
         "       fl5180-machine [--root DIR] reg query|add|delete KEY [options]\n"
         "       fl5180-machine [--root DIR] plug [--serial S] [--scsi N | --aspi ADAPTER:TARGET | --model "
         "kq4100|kq8100]\n"
         "       fl5180-machine [--root DIR] unplug [<instance|path>] [--for-good] | replug [<instance|path>] | "
         "devices\n"
         "       fl5180-machine [--root DIR] paper feeder <count> [--first N] | paper flatbed [--device D]\n"
         "       fl5180-machine [--root DIR] paper feeder --image FRONT[:BACK]... [--first N]\n"
         "       fl5180-machine [--root DIR] button <1|2> [--long] [--device D] | cover open|close [--device D]\n"
         "       fl5180-machine [--root DIR] service start|stop|query <name> | eventlog\n"
         "       fl5180-machine [--root DIR] session <console-connect|console-disconnect|remote-connect|\n"
         "                                 remote-disconnect|logon|logoff|lock|unlock|N> [session-id]\n"
         "       fl5180-machine [--root DIR] power <suspend|resume-critical|resume-automatic|N>\n"
         "       fl5180-machine [--root DIR] setting [windows-version [MAJOR.MINOR[.BUILD]|default]]\n"
         "       fl5180-machine [--root DIR] setting memory [TOTAL [AVAILABLE]|host]   (sizes in bytes, or with K, M, "
         "G, T)\n"
         "       fl5180-machine [--root DIR] setting user-kind [elevated-admin|admin|standard|default]\n"
         "       fl5180-machine [--root DIR] setting scsi-timeout [SECONDS|default]   (the SCSI host adapters' "
         "time-out)\n"
         "The root is --root, else $FL5180_MACHINE_ROOT, else ${XDG_STATE_HOME:-$HOME/.local/state}/fl5180/machine.\n";
  return 2;
}

// Every command reads the machine's registry, and a registry read as it is when damaged
// would show a machine without devices, services or settings: a registry that cannot be
// read through fails the command, naming it. A machine that does not exist (no root, or no
// registry in it) fails every command but those that make one (create, install, plug); a
// root that cannot be read fails every command, naming the root and why.
bool registryReadable(const std::string& command, const plat::MachinePresence& presence, std::ostream& err) {
  namespace reg = plat::registry;
  if (presence.kind != plat::MachinePresence::Whole) {
    const bool makes = command == "create" || command == "install" || command == "plug";
    if (makes && presence.kind != plat::MachinePresence::Unreadable) return true;
    err << "ERROR: " << plat::missingMachineText(presence) << "\n";
    return false;
  }
  const DWORD e = reg::checkDatabase();
  if (e == 0) return true;
  err << "ERROR: " << reg::databaseFailureText(e)
      << "; restore it, or remove it (with any -journal, -wal and -shm file beside it) and run \"create\" for an "
         "empty one\n";
  return false;
}

// What a command does with the machine: the queries only read it; reg add and delete and a
// setting given a value write its registry; every other command may write anywhere in it.
plat::MachineUse useOf(const std::string& command, const std::vector<std::string>& args) {
  const std::string verb = args.empty() ? std::string() : args[0];
  if ((command == "reg" || command == "service") && verb == "query") return plat::MachineUse::Read;
  if (command == "devices" || command == "eventlog" || (command == "setting" && args.size() <= 1))
    return plat::MachineUse::Read;
  if (command == "reg" || command == "setting") return plat::MachineUse::WriteRegistry;
  return plat::MachineUse::Write;
}

bool isDeviceCommand(const std::string& command) {
  return command == "plug" || command == "unplug" || command == "replug" || command == "paper" || command == "button" ||
         command == "cover" || command == "devices";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--root") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::cerr << "ERROR: --root needs a folder\n";
        return usage(std::cerr);
      }
      setenv("FL5180_MACHINE_ROOT", argv[++i], 1);
    } else if (a.rfind("--root=", 0) == 0 && a.size() > 7) {
      setenv("FL5180_MACHINE_ROOT", a.c_str() + 7, 1);
    } else if (a == "--help" || a == "-h") {
      usage(std::cout);
      return 0;
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return usage(std::cerr);
  const std::string command = args[0];
  args.erase(args.begin());
  // A device command's words are read before anything is done: a line it cannot take
  // changes nothing, on any machine.
  machine_tool::DeviceArguments deviceArgs;
  if (isDeviceCommand(command)) {
    try {
      deviceArgs = machine_tool::readDeviceArguments(command, args);
    } catch (const machine_tool::UsageError& e) {
      std::cerr << "ERROR: " << e.message << "\n";
      return 2;
    }
  }
  const bool removesForGood = command == "unplug" && deviceArgs.forGood;
  // A machine removed under its scanners took their records along: unplug --for-good ends
  // what still serves it, found by the machine root it runs in.
  if (removesForGood)
    if (const std::optional<int> status =
            machine_tool::endWhatServesARemovedMachine(deviceArgs.device, std::cout, std::cerr))
      return *status;
  // A machine whose folders this account may not use as the command needs (read them, and
  // write where it writes) is named with the cause, and nothing is done in it.
  if (const std::optional<plat::RefusedMachineFolder> refused = plat::refusedMachineFolder(useOf(command, args))) {
    std::cerr << "ERROR: " << plat::refusedMachineFolderText(*refused) << "\n";
    return 1;
  }
  const plat::MachinePresence presence = plat::machinePresence();
  machine_tool::noteMachineAtStart(presence);
  if (!registryReadable(command, presence, std::cerr)) {
    // A device removed for good takes what serves it along, found without the registry.
    if (removesForGood) machine_tool::endEverythingServingDevices(std::cerr);
    return 1;
  }
  if (command == "create") {
    if (!args.empty()) {
      std::cerr << "ERROR: create takes no arguments\n";
      return usage(std::cerr);
    }
    return machine_tool::madeStatus(machine_tool::runCreateCommand(std::cout, std::cerr), std::cerr);
  }
  if (command == "install")
    return machine_tool::madeStatus(machine_tool::runInstallCommand(args, std::cout, std::cerr), std::cerr);
  if (command == "reg") return machine_tool::runRegCommand(args, std::cout, std::cerr);
  if (command == "plug")
    return machine_tool::madeStatus(machine_tool::runDeviceCommand(command, deviceArgs, std::cout, std::cerr),
                                    std::cerr);
  if (isDeviceCommand(command)) return machine_tool::runDeviceCommand(command, deviceArgs, std::cout, std::cerr);
  if (command == "setting") return machine_tool::runSettingCommand(args, std::cout, std::cerr);
  if (command == "service" || command == "session" || command == "power" || command == "eventlog")
    return machine_tool::runServiceCommand(command, args, std::cout, std::cerr);
  std::cerr << "ERROR: unknown command: " << command << "\n";
  return usage(std::cerr);
}
