// Simulators and services ended and waited for, found by the machine root they run in.
#include "tools/ServingProcesses.h"

#include <signal.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineProcesses.h"

namespace machine_tool {

namespace {

using Clock = std::chrono::steady_clock;

// How long a killed process is waited for to go.
constexpr std::chrono::seconds kKilledWait{5};

bool allEnded(const std::vector<ServingProcess>& processes) {
  return std::none_of(processes.begin(), processes.end(), [](const ServingProcess& p) { return p.process.alive(); });
}

bool waitForEnd(const std::vector<ServingProcess>& processes, Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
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

}  // namespace

bool awaitEnd(const std::vector<ServingProcess>& processes, std::ostream& err) {
  if (waitForEnd(processes, kEndGrace)) return true;
  for (const ServingProcess& p : processes) {
    if (!p.process.alive()) continue;
    ::kill(static_cast<pid_t>(p.process.pid), SIGKILL);
    err << "ERROR: " << p.what << " (process " << p.process.pid << ") had not ended " << kEndGrace.count()
        << " s after it was asked to; it was killed\n";
  }
  if (!waitForEnd(processes, kKilledWait))
    for (const ServingProcess& p : processes)
      if (p.process.alive()) err << "ERROR: " << p.what << " (process " << p.process.pid << ") still runs\n";
  return false;
}

std::vector<ServingProcess> servingProcessesIn(const std::filesystem::path& root) {
  std::vector<ServingProcess> serving;
  for (const DWORD pid : plat::processesInMachine(root)) {
    ServingProcess p{plat::identityOf(pid), {}};
    if (plat::runsProgram(pid, "fl5180-sim")) {
      const std::string device = deviceOfSimulator(pid);
      p.what = device.empty() ? std::string("a simulator") : "the simulator of " + device;
    } else if (const auto service = plat::environmentOf(pid, "FL5180_SERVICE_NAME")) {
      p.what = "the service " + *service;
    } else {
      continue;
    }
    if (p.process.alive()) serving.push_back(std::move(p));
  }
  return serving;
}

std::optional<int> endWhatServesARemovedMachine(std::ostream& out, std::ostream& err) {
  const std::filesystem::path root = plat::machineRoot();
  std::error_code ec;
  if (std::filesystem::exists(root, ec) || ec) return std::nullopt;
  const std::vector<ServingProcess> serving = servingProcessesIn(root);
  if (serving.empty()) return std::nullopt;
  for (const ServingProcess& p : serving)
    if (p.process.alive()) ::kill(static_cast<pid_t>(p.process.pid), SIGTERM);
  const bool ended = awaitEnd(serving, err);
  for (const ServingProcess& p : serving)
    out << "ended " << p.what << " (process " << p.process.pid << "), which still served the removed machine "
        << root.string() << "\n";
  return ended ? 0 : 1;
}

}  // namespace machine_tool
