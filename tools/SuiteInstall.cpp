// Installing the driver suite into a machine (see SuiteInstall.h).
#include "SuiteInstall.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Module.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/fs/ShellFolders.h"
#include "platform/os/registry/Database.h"
#include "platform/os/services/ServiceManager.h"
#include "tools/MachineMaking.h"

extern char** environ;

namespace machine_tool {

namespace {

constexpr WORD kVendorId = 0x3E8B;
constexpr WORD kProductId = 0x5A17;
constexpr const char* kServiceProgram = "FL5180HV.exe";
// The suite's folder in the common program files.
constexpr char16_t kSuiteFolderName[] = u"\\Merrowind";

struct Deliverable {
  const char* name;
  bool required;
  bool registers;  // an in-process server whose DllRegisterServer is run
};

// The service, the driver it loads, the in-process module and the memory manager the
// module and the service create their buffers with, the configuration panel beside the
// in-process module (which names it to the Qt host); the emitter library only when built.
constexpr std::array<Deliverable, 6> kDeliverables{{
    {"FL5180V.dll", true, false},
    {kServiceProgram, true, false},
    {"PLXMemMgr.dll", true, true},
    {"FL5180IP.dll", true, true},
    {"FL5180QV.dll", true, false},
    {"NemroEmit.dll", false, false},
}};

// The scanner's TWAIN data source and the device core it loads from its own folder: 32-bit
// machine components, taken from the 32-bit build when there is one.
constexpr std::array<const char*, 2> kTwainFiles{{"FL5180.ds", "FL5180.dll"}};
constexpr char16_t kTwainFolder[] = u"C:\\Windows\\twain_32\\Merrowind\\FL5180";

// Replaces target by a copy of source without truncating a file a running process may
// have mapped (the copy is renamed over target). Installed programs and libraries get the
// machine's mode for them, whatever the mode of the built file: no other account may
// replace what the service runs.
bool copyReplacing(const std::filesystem::path& source, const std::filesystem::path& target, std::ostream& err) {
  if (!machineStillThere(err)) return false;
  std::error_code ec;
  if (!plat::copyReplacing(source, target, plat::machine_mode::Program, ec)) {
    err << "ERROR: cannot copy " << source.string() << " to " << target.string() << ": " << ec.message() << "\n";
    return false;
  }
  return true;
}

// Runs the in-process server's DllRegisterServer.
bool registerServer(const std::filesystem::path& library, std::ostream& err) {
  plat::Module module = plat::Module::open(library);
  if (!module) {
    err << "ERROR: cannot load " << library.string() << "\n";
    return false;
  }
  using Register = HRESULT (*)();
  const auto registerFunction = module.symbolAs<Register>("DllRegisterServer");
  if (!registerFunction) {
    err << "ERROR: " << library.string() << " has no DllRegisterServer\n";
    return false;
  }
  const HRESULT hr = registerFunction();
  if (hr != S_OK) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    err << "ERROR: registering " << library.filename().string() << " failed (" << text << ")\n";
    return false;
  }
  return true;
}

// Runs program with its arguments and waits; its exit status, or -1.
int runAndWait(const std::filesystem::path& program, std::vector<std::string> arguments) {
  std::string path = program.string();
  std::vector<char*> argv{path.data()};
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool isFeedlark(const plat::devices::DeviceNode& node) {
  return node.vendorId == kVendorId && node.productId == kProductId;
}

std::u16string keyNumberOf(const plat::devices::DeviceNode& node) {
  return node.driverKey.substr(node.driverKey.rfind(u'\\') + 1);
}

// The digit of an installed copy "FL5180HV_<key>_<d>.exe", or -1 for another file.
int copyDigit(const std::string& fileName, std::string* key) {
  constexpr std::string_view prefix = "FL5180HV_";
  constexpr std::string_view suffix = ".exe";
  if (fileName.size() < prefix.size() + 3 + suffix.size()) return -1;
  if (fileName.compare(0, prefix.size(), prefix) != 0) return -1;
  if (fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0) return -1;
  const std::string middle = fileName.substr(prefix.size(), fileName.size() - prefix.size() - suffix.size());
  const std::size_t underscore = middle.rfind('_');
  if (underscore == std::string::npos || underscore + 2 != middle.size()) return -1;
  const char digit = middle.back();
  if (digit < '0' || digit > '9') return -1;
  if (key) *key = middle.substr(0, underscore);
  return digit - '0';
}

// The service's registration deletes the service and creates it anew. A service that
// runs is only marked for deletion and goes when it stops, so no new one would be made:
// one that runs is stopped first, and waited for. Success when it does not run (or is not
// installed) afterwards, else the stop's error.
DWORD stopToReplace(const std::u16string& name) {
  namespace svc = plat::services;
  const auto status = svc::queryStatus(name);
  if (!status || status->dwCurrentState == svc::SERVICE_STOPPED) return win_error::Success;
  const DWORD e = svc::stopService(name);
  return e == svc::service_error::NotActive ? win_error::Success : e;
}

// Copies the data source and its device core into the TWAIN folder when the 32-bit build's
// folder holds both; without that build the suite is installed without them. True when
// installed or when there is nothing to install.
bool installTwainSource(const std::filesystem::path& bin32Folder, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  if (bin32Folder.empty()) return true;
  for (const char* name : kTwainFiles)
    if (!std::filesystem::is_regular_file(bin32Folder / name, ec)) return true;
  const std::filesystem::path folder = plat::fs::toHostPath(kTwainFolder);
  if (folder.empty() || !plat::makeMachineFolders(folder)) {
    err << "ERROR: cannot make the folder " << plat::toUtf8(kTwainFolder) << "\n";
    return false;
  }
  for (const char* name : kTwainFiles)
    if (!copyReplacing(bin32Folder / name, folder / name, err)) return false;
  out << "TWAIN data source installed into " << plat::toUtf8(kTwainFolder) << "\n";
  return true;
}

// The bridge from the 32-bit build, when it made one: copied into the launcher's
// hardware folder and registered there by the 32-bit registration program. True when
// installed or when there is nothing to install.
bool installLauncherBridge(const std::filesystem::path& bin32Folder, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  const std::filesystem::path bridge = bin32Folder / "TPFL5180.dll";
  const std::filesystem::path registrar = bin32Folder / "regsvr32";
  if (bin32Folder.empty() || !std::filesystem::is_regular_file(bridge, ec)) return true;
  if (!std::filesystem::is_regular_file(registrar, ec)) {
    err << "ERROR: " << registrar.string() << " is missing (build the 32-bit suite first)\n";
    return false;
  }
  const auto folder = launcherHardwareFolder();
  if (folder.empty()) {
    err << "ERROR: the machine has no 32-bit program files folder\n";
    return false;
  }
  if (!copyReplacing(bridge, folder / "TPFL5180.dll", err)) return false;
  const int status = runAndWait(registrar, {"/s", (folder / "TPFL5180.dll").string()});
  if (status != 0) {
    err << "ERROR: registering TPFL5180.dll failed (regsvr32 exit status " << status << ")\n";
    return false;
  }
  out << "button-launcher bridge installed into " << plat::toUtf8(plat::fs::toWindowsPath(folder)) << "\n";
  return true;
}

// The model's install folder under the 32-bit program files, "C:\Program Files
// (x86)\Merrowind\FL5180", where the configuration panel keeps the driver options
// ("HWProps.ini") that the scanner's TWAIN data source reads: the panel writes the file
// but makes no folder for it. True when it is there afterwards.
bool installModelFolder(std::ostream& out, std::ostream& err) {
  std::u16string programFiles;
  const std::u16string folder = u"\\Merrowind\\" + std::u16string(kHalModel);
  if (plat::fs::shellFolderPath(plat::fs::ShellFolder::ProgramFilesX86, programFiles) != 0 ||
      !plat::makeMachineFolders(plat::fs::toHostPath(programFiles + folder))) {
    err << "ERROR: cannot make the folder " << plat::toUtf8(programFiles + folder) << "\n";
    return false;
  }
  out << "driver options folder " << plat::toUtf8(programFiles + folder) << "\n";
  return true;
}

}  // namespace

std::filesystem::path launcherHardwareFolder() {
  std::u16string programFiles;
  if (plat::fs::shellFolderPath(plat::fs::ShellFolder::ProgramFilesX86, programFiles) != 0) return {};
  const std::filesystem::path folder = plat::fs::toHostPath(programFiles + u"\\Merrowind\\Tapwise 4.0\\Hardware");
  return plat::makeMachineFolders(folder) ? folder : std::filesystem::path();
}

std::filesystem::path suiteFolder() {
  std::u16string commonFiles;
  if (plat::fs::shellFolderPath(plat::fs::ShellFolder::CommonFiles, commonFiles) != 0) return {};
  const std::filesystem::path folder = plat::fs::toHostPath(commonFiles + kSuiteFolderName);
  return plat::makeMachineFolders(folder) ? folder : std::filesystem::path();
}

bool stopDeviceServices(const plat::devices::DeviceNode& node, std::ostream& err) {
  const auto folder = suiteFolder();
  if (folder.empty()) return true;
  const std::string key = plat::toUtf8(keyNumberOf(node));
  bool stopped = true;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string copyKey;
    const std::string file = entry.path().filename().string();
    if (copyDigit(file, &copyKey) < 0 || copyKey != key) continue;
    const std::string name = entry.path().stem().string();
    if (const DWORD e = stopToReplace(plat::toUtf16(name))) {
      err << "ERROR: the service " << name << " runs and does not stop (error " << e << ")\n";
      stopped = false;
    }
  }
  return stopped;
}

bool isInstalledServiceCopy(const std::filesystem::path& program) {
  const std::u16string folder = plat::fs::shellFolderWindowsPath(plat::fs::ShellFolder::CommonFiles) + kSuiteFolderName;
  return copyDigit(program.filename().string(), nullptr) >= 0 &&
         plat::iequals(plat::fs::toWindowsPath(program.parent_path()), folder);
}

bool suiteInstalled() {
  const auto folder = suiteFolder();
  std::error_code ec;
  return !folder.empty() && std::filesystem::is_regular_file(folder / kServiceProgram, ec);
}

std::optional<std::u16string> installDeviceService(const plat::devices::DeviceNode& node, std::ostream& err) {
  const auto folder = suiteFolder();
  if (folder.empty() || !suiteInstalled()) {
    err << "ERROR: the suite is not installed in this machine (fl5180-machine install)\n";
    return std::nullopt;
  }
  const std::string key = plat::toUtf8(keyNumberOf(node));
  if (key.size() != 4) {
    err << "ERROR: the device " << plat::toUtf8(node.instance) << " has an unexpected driver key\n";
    return std::nullopt;
  }
  // An earlier copy for this key keeps its digit; otherwise the lowest free one.
  bool used[10] = {};
  int digit = -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string copyKey;
    const int d = copyDigit(entry.path().filename().string(), &copyKey);
    if (d < 0) continue;
    if (copyKey == key && digit < 0) digit = d;
    used[d] = true;
  }
  for (int d = 0; digit < 0 && d < 10; ++d)
    if (!used[d]) digit = d;
  if (digit < 0) {
    err << "ERROR: ten service copies are installed already; no class is left for " << plat::toUtf8(node.instance)
        << "\n";
    return std::nullopt;
  }
  const std::string serviceName = "FL5180HV_" + key + "_" + std::to_string(digit);
  if (const DWORD e = stopToReplace(plat::toUtf16(serviceName))) {
    err << "ERROR: the service " << serviceName << " runs and does not stop (error " << e
        << "), so it cannot be replaced; stop it (fl5180-machine service stop " << serviceName << ") and try again\n";
    return std::nullopt;
  }
  const std::filesystem::path copy = folder / (serviceName + ".exe");
  if (!copyReplacing(folder / kServiceProgram, copy, err)) return std::nullopt;
  const int status = runAndWait(copy, {"-Service"});
  if (status != 0) {
    err << "ERROR: " << serviceName << ".exe -Service failed (exit status " << status << ")\n";
    return std::nullopt;
  }
  return plat::toUtf16(serviceName);
}

int installSuite(const std::filesystem::path& binFolder, const std::filesystem::path& bin32Folder, std::ostream& out,
                 std::ostream& err) {
  // The machine made when it was not there, laid out again (its system libraries too) while
  // it is.
  if (!makeMachine(err) || !machineStillThere(err)) return 1;
  const auto folder = suiteFolder();
  if (folder.empty()) {
    err << "ERROR: the machine has no common program files folder\n";
    return 1;
  }
  std::error_code ec;
  for (const Deliverable& d : kDeliverables) {
    if (!std::filesystem::is_regular_file(binFolder / d.name, ec) && d.required) {
      err << "ERROR: " << d.name << " is missing in " << binFolder.string() << " (build the suite first)\n";
      return 1;
    }
  }
  for (const Deliverable& d : kDeliverables) {
    if (!std::filesystem::is_regular_file(binFolder / d.name, ec)) continue;
    if (!copyReplacing(binFolder / d.name, folder / d.name, err)) return 1;
  }
  for (const Deliverable& d : kDeliverables)
    if (d.registers && !registerServer(folder / d.name, err)) return 1;
  out << "installed into " << plat::toUtf8(plat::fs::toWindowsPath(folder)) << "\n";
  if (!installModelFolder(out, err)) return 1;
  if (!installTwainSource(bin32Folder, out, err)) return 1;
  if (!installLauncherBridge(bin32Folder, out, err)) return 1;
  for (const auto& node : plat::devices::listDevices()) {
    if (!isFeedlark(node) || !node.present) continue;
    const auto service = installDeviceService(node, err);
    if (!service) return 1;
    out << "service " << plat::toUtf8(*service) << " for " << plat::toUtf8(node.instanceId) << "\n";
  }
  return 0;
}

int runInstallCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::filesystem::path from = plat::mainExecutablePath().parent_path();
  std::filesystem::path from32 = FL5180_BIN32_FOLDER;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--from" && i + 1 < args.size() && !args[i + 1].empty()) {
      from = args[++i];
    } else if (args[i] == "--from32" && i + 1 < args.size() && !args[i + 1].empty()) {
      from32 = args[++i];
    } else {
      err << "ERROR: install takes [--from BINFOLDER] [--from32 BIN32FOLDER]\n";
      return 2;
    }
  }
  return installSuite(std::filesystem::absolute(from), std::filesystem::absolute(from32), out, err);
}

}  // namespace machine_tool
