// The processes that serve a machine's scanners (their simulators, the machine's services),
// ended and waited for, so that what unplug --for-good ends has ended when it returns; and
// found by the machine root they run in when the machine, and its records, are gone.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/os/base/Process.h"

namespace machine_tool {

// A process that unplug --for-good ends, and what it is in words ("the simulator of X").
struct ServingProcess {
  plat::ProcessIdentity process;
  std::string what;
};

// How long a process asked to end is waited for before it is killed.
inline constexpr std::chrono::seconds kEndGrace{10};

// Waits for every process to end. Those still running after the grace are killed, and err
// names each; then they are waited for once more (a bounded wait too). True when every one
// ended by itself.
bool awaitEnd(const std::vector<ServingProcess>& processes, std::ostream& err);

// The simulators and services that run in the machine at root, found by the root their
// environment names.
std::vector<ServingProcess> servingProcessesIn(const std::filesystem::path& root);

// unplug --for-good on a machine whose root has been removed under its scanners: what still
// serves it is asked to end (SIGTERM), waited for (killed after the grace) and named on out;
// 0, or 1 when one had to be killed. Nothing when the root is there, or nothing serves it.
std::optional<int> endWhatServesARemovedMachine(std::ostream& out, std::ostream& err);

}  // namespace machine_tool
