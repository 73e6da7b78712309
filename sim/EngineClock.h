// The engine's sense of time (lamp warm-up, power saving). Tests use a manual
// clock so that nothing depends on how fast the machine runs.
#pragma once

#include <atomic>
#include <chrono>

namespace sim {

class EngineClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~EngineClock() = default;
  virtual time_point now() const = 0;
};

class SteadyEngineClock final : public EngineClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

class ManualClock final : public EngineClock {
 public:
  time_point now() const override { return time_point(std::chrono::milliseconds(m_ms.load())); }
  void advance(std::chrono::milliseconds d) { m_ms += d.count(); }

 private:
  std::atomic<long long> m_ms{1'000'000};
};

}  // namespace sim
