// The processes that serve a machine's scanners (their simulators, the machine's services),
// ended and waited for, so that what unplug --for-good ends has ended when it returns; and
// found by their program and the machine root they run in when the machine, and its records,
// are gone.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/os/base/Process.h"
#include "platform/os/base/ProcessHandle.h"

namespace machine_tool {

// A process that unplug --for-good ends, and what it is in words ("the simulator of X").
struct ServingProcess {
  enum class Kind { Simulator, Service };
  std::shared_ptr<const plat::ProcessHandle> process;  // never null
  std::string what;
  Kind kind = Kind::Simulator;
  std::string device;  // a simulator's device: its instance, or its SCSI name; empty when unknown
};

// How long a process asked to end is waited for before it is killed; also how long a
// simulator is given to answer a control request.
inline constexpr std::chrono::seconds kEndGrace{10};

// The simulator program that plug starts: fl5180-sim beside this program.
std::filesystem::path simulatorProgram();

// Whether a process runs the simulator program (whatever name it gives itself).
bool runsTheSimulator(DWORD pid);

// Waits for every process to end, the grace counted from askedAt (when they were asked to).
// Those still running after it are killed, and err names each; then they are waited for once
// more (a bounded wait too). True when every one ended by itself.
bool awaitEnd(const std::vector<ServingProcess>& processes, std::ostream& err,
              std::chrono::steady_clock::time_point askedAt = std::chrono::steady_clock::now());

// The simulators and services that run in the machine at root (their environment names it),
// known by their program: the simulator program, and the machine's installed service copies.
// A process another of them started (a service's helper program) is neither.
std::vector<ServingProcess> servingProcessesIn(const std::filesystem::path& root);

// unplug [DEVICE] --for-good on a machine whose root has been removed under its scanners:
// what still serves it (DEVICE's simulator alone, when named, with every service of the
// machine: which device a service serves is known only from the removed registry) is asked
// to end (SIGTERM), waited for (killed after the grace) and named on out; 0, or 1 when one
// had to be killed; 2, ending nothing, when DEVICE is named and no simulator of it serves the
// machine. Nothing when the root is there, or nothing serves it.
std::optional<int> endWhatServesARemovedMachine(const std::optional<std::string>& device, std::ostream& out,
                                                std::ostream& err);

}  // namespace machine_tool
