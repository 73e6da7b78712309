// A fresh machine root, an in-process engine on a manual clock, and a test host
// on its pipes.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "EngineHost.h"
#include "sim/Fl5180Engine.h"
#include "testsupport/MachineRoot.h"

namespace simtest {

class EngineTest : public ::testing::Test {
 protected:
  sim::EngineConfig config() {
    sim::EngineConfig c;
    c.clock = clock;
    return c;
  }
  void restart(sim::EngineConfig c) {
    engine.reset();
    engine = std::make_unique<sim::Fl5180Engine>(std::move(c));
    host = std::make_unique<EngineHost>(*engine);
  }
  void SetUp() override { restart(config()); }

  // Sets a window and expects it taken.
  void setWindow(const WindowSpec& spec) {
    const auto d = windowData(spec);
    const auto ex = host->run(setWindowCdb(static_cast<std::uint32_t>(d.size())), d);
    ASSERT_EQ(ex.status, sim::proto::status::Good);
  }
  // The sense key, ASC and ASCQ of the last check condition (32-byte sense).
  std::array<std::uint8_t, 3> senseCode() {
    const auto s = host->sense(32);
    if (s.size() < 14) return {0xFF, 0xFF, 0xFF};
    return {static_cast<std::uint8_t>(s[2] & 0x0F), s[12], s[13]};
  }

  testsupport::TempMachineRoot root;
  std::shared_ptr<sim::ManualClock> clock = std::make_shared<sim::ManualClock>();
  std::unique_ptr<sim::Fl5180Engine> engine;
  std::unique_ptr<EngineHost> host;
};

inline std::array<std::uint8_t, 3> code(std::uint8_t key, sim::proto::Asc asc) { return {key, asc.asc, asc.ascq}; }

}  // namespace simtest
