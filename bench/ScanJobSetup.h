// What the scan benchmarks share: the job they scan (two sheets, both sides, 300 dpi
// colour, letter paper from the feeder), a simulated scanner served in the benchmark's
// own process, and the plain copy of the same bytes each figure is reported beside.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/registry/Key.h"
#include "sim/Fl5180Engine.h"
#include "sim/host/DeviceServer.h"
#include "testsupport/MachineRoot.h"

namespace bench {

constexpr std::uint32_t kSheets = 2;
// Letter paper at 300 dpi in colour: 3300 lines a side of 2550 pixels, which the scanner
// widens to whole groups of eight (2552 pixels of 3 bytes), both sides of each sheet.
constexpr std::size_t kBytesPerLine = 2552 * 3;
constexpr std::size_t kJobBytes = std::size_t{kSheets} * 2 * 3300 * kBytesPerLine;

inline std::u16string ImageSource(const char16_t* id, const char16_t* stream) {
  return std::u16string(u"<Item Name=\"ImageSource\" ID=\"") + id +
         u"\" IsSet=\"true\"><Streams><List><Item Name=\"Stream\" ID=\"" + stream +
         u"\" IsSet=\"true\"><Frame><Top>0</Top><Left>0</Left><Width>8500</Width><Length>11000</Length></Frame>"
         u"<Resolutions><Enum><Value "
         u"IsCurrent=\"true\">300</Value></Enum></Resolutions></Item></List></Streams></Item>";
}

// The settings of the job: the feeder, a colour stream on each side.
inline std::u16string JobSettings() {
  return u"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"ADF\" IsSet=\"true\"><ImageSources>"
         u"<List>" +
         ImageSource(u"Front1", u"Color1") + ImageSource(u"Back1", u"Color2") +
         u"</List></ImageSources></Item></List></DocumentSources></Scanner>";
}

// A machine of its own with a simulated engine served in this process behind its device
// file at full speed, named in its driver key as the installation names it, with the
// online event the service sets.
class SimulatedScanner {
 public:
  // instance: the device instance the server shows; onlineEvent: the name of the
  // scanner's online event. False when the scanner could not be set up.
  bool start(const char16_t* instance, const char16_t* onlineEvent) {
    sim::EngineConfig config;
    config.persistNvram = false;
    m_engine = std::make_unique<sim::Fl5180Engine>(config);
    sim::host::ServerConfig sc;
    sc.socketPath = (m_root.path() / "engine.sock").string();
    sc.instance = instance;
    m_server = std::make_unique<sim::host::DeviceServer>(*m_engine, sc);
    if (!m_server->start()) return false;
    const auto node = plat::devices::findDevice(m_server->interfacePath());
    plat::registry::Key key;
    if (!node ||
        plat::registry::Key::open(plat::registry::Hive::LocalMachine, node->driverKey, plat::registry::KEY_ALL_ACCESS,
                                  key) != 0 ||
        key.setString(u"FriendlyName", u"Orbek Feedlark 5180") != 0)
      return false;
    m_online = plat::Event::create(true, true, onlineEvent);
    return true;
  }

  void stop() {
    if (m_server) m_server->stop();
  }

  const testsupport::TempMachineRoot& root() const { return m_root; }
  std::u16string interfacePath() const { return m_server->interfacePath(); }
  // Paper for one job in the feeder.
  void loadJob() { m_engine->loadFeederPattern(kSheets); }

 private:
  testsupport::TempMachineRoot m_root;
  std::unique_ptr<sim::Fl5180Engine> m_engine;
  std::unique_ptr<sim::host::DeviceServer> m_server;
  plat::Event m_online;
};

// Makes a Setup (with ok and readJob(): the bytes of one job from the feeder, 0 on a
// failure), reads one job an iteration and reports the bytes per second. Stops with an
// error when the set-up fails (notSetUp says what) or a job does not arrive whole.
template <class Setup>
void MeasureJobs(benchmark::State& state, const char* notSetUp) {
  Setup setup;
  if (!setup.ok) {
    state.SkipWithError(notSetUp);
    return;
  }
  std::size_t total = 0;
  for (auto _ : state) {
    const std::size_t bytes = setup.readJob();
    if (bytes != kJobBytes) {
      state.SkipWithError(("the job did not arrive whole: " + std::to_string(bytes) + " bytes").c_str());
      return;
    }
    total += bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

// The baseline: the job's bytes (jobBytes of them) copied with memcpy from a source as
// large as the job, chunk bytes at a time into a target of target bytes.
inline void CopyJobInChunks(benchmark::State& state, std::size_t chunk, std::size_t target,
                            std::size_t jobBytes = kJobBytes) {
  std::vector<std::uint8_t> source(jobBytes, 0x5A), into(target);
  for (auto _ : state) {
    for (std::size_t at = 0; at < jobBytes; at += chunk) {
      const std::size_t n = std::min(chunk, jobBytes - at);
      std::memcpy(into.data(), source.data() + at, n);
      benchmark::DoNotOptimize(into.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(jobBytes));
}

}  // namespace bench
