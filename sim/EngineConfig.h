// How one simulated scanner is set up: its model, its serial number (which
// names its NVRAM), its lamp and its clock.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "sim/EngineClock.h"
#include "sim/ModelProfile.h"

namespace sim {

struct EngineConfig {
  // Names the device; its NVRAM lives at <machine root>/sim/<serial>/nvram.bin.
  // Characters other than letters, digits, '-' and '_' become '_' in the path.
  std::string serialNumber = "FLSIM00001";
  ModelProfile profile = ModelProfile::feedlark5180();
  std::chrono::milliseconds lampWarmup{0};
  bool persistNvram = true;
  std::shared_ptr<const EngineClock> clock;  // null: the steady clock
};

}  // namespace sim
