// Simulators and services ended and waited for, found by their program and the machine root
// they run in.
#include "tools/ServingProcesses.h"

#include <signal.h>

#include <algorithm>
#include <regex>
#include <system_error>
#include <thread>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineProcesses.h"
#include "platform/os/base/Text.h"
#include "tools/SuiteInstall.h"

namespace machine_tool {

namespace {

using Clock = std::chrono::steady_clock;

// How long a killed process is waited for to go.
constexpr std::chrono::seconds kKilledWait{5};

bool allEnded(const std::vector<ServingProcess>& processes) {
  return std::none_of(processes.begin(), processes.end(), [](const ServingProcess& p) { return p.process->alive(); });
}

bool waitForEnd(const std::vector<ServingProcess>& processes, Clock::time_point deadline) {
  for (;;) {
    if (allEnded(processes)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The device a simulator serves, from its command line: its instance, its SCSI place, or
// nothing.
std::string deviceOfSimulator(DWORD pid) {
  const std::string text = plat::processFile(pid, "cmdline");
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    words.emplace_back(text, at, end - at);
    at = end + 1;
  }
  for (std::size_t i = 1; i + 1 < words.size(); ++i) {
    if (words[i] == "--instance") return words[i + 1];
    if (words[i] == "--scsi") return "\\\\.\\Scanner" + words[i + 1];
    if (words[i] == "--aspi") return "aspi:" + words[i + 1];
  }
  return {};
}

// What a process of the machine is, known by its program; none for any other program. The
// process is taken first, and what is read of its id holds for it only while it runs
// afterwards: an id given to another meanwhile is not judged by two processes.
std::optional<ServingProcess> servingProcess(DWORD pid, const std::filesystem::path& root) {
  ServingProcess p{plat::ProcessHandle::open(pid), {}, ServingProcess::Kind::Simulator, {}};
  if (!p.process || !plat::runsInMachine(pid, root)) return std::nullopt;
  const std::filesystem::path program = plat::programOf(pid);
  if (program.empty()) return std::nullopt;
  if (program == simulatorProgram()) {
    p.device = deviceOfSimulator(pid);
    p.what = p.device.empty() ? std::string("a simulator") : "the simulator of " + p.device;
  } else if (isInstalledServiceCopy(program)) {
    p.kind = ServingProcess::Kind::Service;
    p.what = "the service " + program.stem().string();
  } else {
    return std::nullopt;
  }
  if (!p.process->alive()) return std::nullopt;
  return p;
}

// Whether name names the device a simulator serves: its instance or SCSI name, or the
// interface path of its instance (without regard to case).
bool namesDevice(const std::string& name, const std::string& device) {
  if (device.empty()) return false;
  if (plat::iequals(name, device)) return true;
  const std::string path = plat::toUtf8(plat::toLower(plat::toUtf16(name)));
  const std::string marked = "#" + plat::toUtf8(plat::toLower(plat::toUtf16(device))) + "#";
  return path.starts_with("\\\\?\\usb#") && path.find(marked) != std::string::npos;
}

// Whether name has the form of a device's name in a machine: a USB instance as the machine
// numbers them ("5&1a2b3c4d&0&1") or its interface path, a SCSI scanner ("\\.\Scanner0") or
// an ASPI target ("aspi:1:4"). Once the machine's registry is gone, a name of no such form is
// the only one known never to have been a device of it.
bool hasTheFormOfADeviceName(const std::string& name) {
  static const std::regex forms(
      R"((\d+&[0-9a-f]+&\d+&\d+)|(\\\\\?\\usb#vid_[0-9a-f]{4}&pid_[0-9a-f]{4}#\d+&[0-9a-f]+&\d+&\d+#\{[-0-9a-f]+\}))"
      R"(|(\\\\\.\\scanner\d{1,3})|(aspi:\d{1,3}:\d{1,2}))",
      std::regex::icase | std::regex::optimize);
  return std::regex_match(name, forms);
}

// What serves the named device among serving: its simulator, and the services (which device
// a service serves is not known without the registry).
std::vector<ServingProcess> servingDevice(const std::vector<ServingProcess>& serving, const std::string& device) {
  std::vector<ServingProcess> chosen;
  for (const ServingProcess& p : serving)
    if (p.kind == ServingProcess::Kind::Service || namesDevice(device, p.device)) chosen.push_back(p);
  return chosen;
}

}  // namespace

std::filesystem::path simulatorProgram() { return plat::mainExecutablePath().parent_path() / "fl5180-sim"; }

bool runsTheSimulator(DWORD pid) {
  const std::filesystem::path program = plat::programOf(pid);
  return !program.empty() && program == simulatorProgram();
}

bool awaitEnd(const std::vector<ServingProcess>& processes, std::ostream& err, Clock::time_point askedAt) {
  if (waitForEnd(processes, askedAt + kEndGrace)) return true;
  for (const ServingProcess& p : processes) {
    if (!p.process->alive()) continue;
    p.process->signal(SIGKILL);
    err << "ERROR: " << p.what << " (process " << p.process->pid() << ") had not ended " << kEndGrace.count()
        << " s after it was asked to; it was killed\n";
  }
  if (!waitForEnd(processes, Clock::now() + kKilledWait))
    for (const ServingProcess& p : processes)
      if (p.process->alive()) err << "ERROR: " << p.what << " (process " << p.process->pid() << ") still runs\n";
  return false;
}

std::vector<ServingProcess> servingProcessesIn(const std::filesystem::path& root) {
  std::vector<ServingProcess> serving;
  for (const DWORD pid : plat::processesInMachine(root))
    if (auto p = servingProcess(pid, root)) serving.push_back(std::move(*p));
  return serving;
}

std::optional<int> endWhatServesARemovedMachine(const std::optional<std::string>& device, std::ostream& out,
                                                std::ostream& err) {
  const std::filesystem::path root = plat::machineRoot();
  std::error_code ec;
  if (std::filesystem::exists(root, ec) || ec) return std::nullopt;
  std::vector<ServingProcess> serving = servingProcessesIn(root);
  if (serving.empty()) return std::nullopt;
  if (device) {
    serving = servingDevice(serving, *device);
    // A name that is no simulator's here, and not even of a device's form, ends nothing, the
    // services neither. A device whose simulator has ended leaves its services to end.
    if (!hasTheFormOfADeviceName(*device) && std::none_of(serving.begin(), serving.end(), [](const ServingProcess& p) {
          return p.kind == ServingProcess::Kind::Simulator;
        })) {
      err << "ERROR: no such device: " << *device << " (no simulator of it serves the removed machine " << root.string()
          << ")\n";
      return 2;
    }
    if (serving.empty()) return std::nullopt;
  }
  const auto askedAt = Clock::now();
  for (const ServingProcess& p : serving) p.process->signal(SIGTERM);
  const bool ended = awaitEnd(serving, err, askedAt);
  if (device && std::any_of(serving.begin(), serving.end(),
                            [](const ServingProcess& p) { return p.kind == ServingProcess::Kind::Service; }))
    out << "which device a service of the removed machine served went with its registry: every service of the "
           "machine was ended with "
        << *device << "\n";
  for (const ServingProcess& p : serving)
    out << "ended " << p.what << " (process " << p.process->pid() << "), which still served the removed machine "
        << root.string() << "\n";
  return ended ? 0 : 1;
}

}  // namespace machine_tool
