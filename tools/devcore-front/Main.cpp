// fl5180-devcore-front: a small front end of the device-core library. It loads FL5180.dll
// by name at run time, as a scanning front end does, binds its exports and runs the steps
// of its command line in order: list the devices, select one, initialise the driver for
// it, describe the selection, terminate the driver.
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "devcore/DriverExports.h"
#include "platform/fs/LibrarySearch.h"

namespace {

constexpr const char16_t* kLibraryName = u"FL5180.dll";

int usage(std::ostream& err) {
  err << "usage: fl5180-devcore-front STEP...\n"
         "Steps, run in order in one process:\n"
         "  list [FLAG]        the devices found (FLAG 0: this product's, 1: also one per table row\n"
         "                     without a device, other values such as -1: every matched device; default 0)\n"
         "  select SELECTION   sets the selection (\"usb:0x3e8b:0x5a17\", \"scsi:VENDOR:MODEL\", ...; \"\" for\n"
         "                     the first scanner of this product)\n"
         "  init               initialises the driver for the selected device (the first scanner of\n"
         "                     this product without a selection)\n"
         "  describe           the selection, the record of the device it names, and the status\n"
         "  terminate          ends the driver: the device is released and the selection cleared\n"
         "The library is searched as Windows searches: this program's folder, the machine's System32, PATH.\n"
         "The machine is $FL5180_MACHINE_ROOT, else ${XDG_STATE_HOME:-$HOME/.local/state}/fl5180/machine.\n";
  return 2;
}

// The library with the exports this program uses.
struct DeviceCore {
  plat::Module module;
  decltype(&::GetDeviceList) getDeviceList = nullptr;
  decltype(&::DestroyDeviceList) destroyDeviceList = nullptr;
  decltype(&::SelectDevice) selectDevice = nullptr;
  decltype(&::GetOperatingDeviceName) getOperatingDeviceName = nullptr;
  decltype(&::GetScannerStatusEx) getScannerStatusEx = nullptr;
  decltype(&::InitializeDriver) initializeDriver = nullptr;
  decltype(&::TerminateDriver) terminateDriver = nullptr;

  bool load(std::ostream& err) {
    module = plat::fs::loadLibrary(kLibraryName);
    if (!module) {
      err << "ERROR: FL5180.dll cannot be loaded\n";
      return false;
    }
    return bind(getDeviceList, "GetDeviceList", err) && bind(destroyDeviceList, "DestroyDeviceList", err) &&
           bind(selectDevice, "SelectDevice", err) && bind(getOperatingDeviceName, "GetOperatingDeviceName", err) &&
           bind(getScannerStatusEx, "GetScannerStatusEx", err) && bind(initializeDriver, "InitializeDriver", err) &&
           bind(terminateDriver, "TerminateDriver", err);
  }

  template <class F>
  bool bind(F& function, const char* name, std::ostream& err) {
    function = module.symbolAs<F>(name);
    if (function == nullptr) err << "ERROR: FL5180.dll has no export " << name << "\n";
    return function != nullptr;
  }
};

// A device list that the library frees.
struct DeviceList {
  explicit DeviceList(const DeviceCore& core) : core(core) {}
  ~DeviceList() { core.destroyDeviceList(devices); }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  const DeviceCore& core;
  DevInfo* devices = nullptr;
  DWORD count = 0;
};

template <std::size_t N>
std::string_view text(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

std::string hex4(unsigned value) {
  std::ostringstream s;
  s << "0x" << std::hex << std::setw(4) << std::setfill('0') << value;
  return s.str();
}

void printRecord(std::ostream& out, const DevInfo& d) {
  out << "  szDeviceName    " << text(d.szDeviceName) << "\n"
      << "  szVendorName    " << text(d.szVendorName) << "\n"
      << "  szModelName     " << text(d.szModelName) << "\n"
      << "  szSerialNumber  " << text(d.szSerialNumber) << "\n";
  if (d.LinkType == LINK_SCSI) {
    const std::string_view ids(d.LinkIds.SCSI, sizeof d.LinkIds.SCSI);
    const auto copy = [&](std::size_t offset) {
      const std::string_view rest = ids.substr(offset - kScsiVendorCopyOffset);
      return rest.substr(0, rest.find('\0'));
    };
    out << "  SCSI vendor     " << copy(kScsiVendorCopyOffset) << "\n"
        << "  SCSI model      " << copy(kScsiModelCopyOffset) << "\n";
  } else {
    out << "  wVendorId       " << hex4(d.LinkIds.USB.wVendorId) << "\n"
        << "  wProductId      " << hex4(d.LinkIds.USB.wProductId) << "\n";
  }
  out << "  LinkType        " << d.LinkType << "\n"
      << "  ScannerType     " << static_cast<unsigned>(d.ScannerType) << "\n";
}

bool readFlag(const std::string& arg, DWORD& flag) {
  if (arg.empty()) return false;
  char* end = nullptr;
  const long long value = std::strtoll(arg.c_str(), &end, 0);
  if (*end != '\0' || value < -1 || value > 0xFFFFFFFFLL) return false;
  flag = static_cast<DWORD>(value);
  return true;
}

bool list(const DeviceCore& core, DWORD flag, std::ostream& out, std::ostream& err) {
  DeviceList list(core);
  if (!core.getDeviceList(&list.devices, &list.count, flag)) {
    err << "ERROR: GetDeviceList failed\n";
    return false;
  }
  out << "devices: " << list.count << "\n";
  for (DWORD i = 0; i < list.count; ++i) {
    out << "device " << i << "\n";
    printRecord(out, list.devices[i]);
  }
  return true;
}

bool select(const DeviceCore& core, const std::string& selection, std::ostream& out, std::ostream& err) {
  if (!core.selectDevice(selection.c_str())) {
    err << "ERROR: SelectDevice refused the selection\n";
    return false;
  }
  out << "selected: " << selection << "\n";
  return true;
}

bool initialize(const DeviceCore& core, std::ostream& out, std::ostream& err) {
  if (!core.initializeDriver()) {
    DWORD status = 0;
    core.getScannerStatusEx(0, 0, 0, &status);
    err << "ERROR: InitializeDriver failed, status " << status << "\n";
    return false;
  }
  out << "initialized\n";
  return true;
}

bool terminate(const DeviceCore& core, std::ostream& out) {
  core.terminateDriver();
  out << "terminated\n";
  return true;
}

bool describe(const DeviceCore& core, std::ostream& out, std::ostream& err) {
  char name[256];
  DWORD status = 0;
  if (!core.getOperatingDeviceName(name, sizeof name) || !core.getScannerStatusEx(0, 0, 0, &status)) {
    err << "ERROR: the selection cannot be read\n";
    return false;
  }
  const std::string_view selection = text(name);
  out << "selection: " << selection << "\n";
  DeviceList list(core);
  if (!core.getDeviceList(&list.devices, &list.count, 0xFFFFFFFF)) {
    err << "ERROR: GetDeviceList failed\n";
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < list.count && !found; ++i) {
    // A selection without a serial number names the device whose name adds one.
    const std::string_view name = text(list.devices[i].szDeviceName);
    const bool named = name == selection || (!selection.empty() && name.size() > selection.size() &&
                                             name.substr(0, selection.size()) == selection &&
                                             name[selection.size()] == ':');
    if (!named) continue;
    printRecord(out, list.devices[i]);
    found = true;
  }
  if (!found) out << "  no device of this name is attached\n";
  out << "status: " << status << "\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    usage(std::cout);
    return 0;
  }
  if (args.empty()) return usage(std::cerr);

  // The whole command line is checked before the library is loaded.
  struct Step {
    std::string name;
    std::string argument;
    DWORD flag = 0;
  };
  std::vector<Step> steps;
  for (std::size_t i = 0; i < args.size(); ++i) {
    Step step{args[i], {}, 0};
    if (step.name == "list") {
      if (i + 1 < args.size() && readFlag(args[i + 1], step.flag)) ++i;
    } else if (step.name == "select") {
      if (i + 1 >= args.size()) {
        std::cerr << "ERROR: select needs a selection\n";
        return usage(std::cerr);
      }
      step.argument = args[++i];
    } else if (step.name != "describe" && step.name != "init" && step.name != "terminate") {
      std::cerr << "ERROR: unknown step: " << step.name << "\n";
      return usage(std::cerr);
    }
    steps.push_back(std::move(step));
  }

  DeviceCore core;
  if (!core.load(std::cerr)) return 1;
  for (const Step& step : steps) {
    bool done = false;
    if (step.name == "list")
      done = list(core, step.flag, std::cout, std::cerr);
    else if (step.name == "select")
      done = select(core, step.argument, std::cout, std::cerr);
    else if (step.name == "init")
      done = initialize(core, std::cout, std::cerr);
    else if (step.name == "terminate")
      done = terminate(core, std::cout);
    else
      done = describe(core, std::cout, std::cerr);
    if (!done) return 1;
  }
  return 0;
}
