// A simulated Feedlark 5180 served in this process behind its device socket, in the test's
// machine root, as the tests of the device core, the machine's tool and the benchmarks
// plug it in.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/base/Text.h"
#include "sim/Fl5180Engine.h"
#include "sim/host/DeviceServer.h"

namespace testsupport {

// Device instances of the first and the second scanner plugged in.
inline constexpr char16_t kFirstInstance[] = u"5&1a2b3c4d&0&1";
inline constexpr char16_t kSecondInstance[] = u"5&1a2b3c4d&0&2";

// An engine that keeps its NVRAM in memory only.
inline sim::EngineConfig InMemoryEngine(std::string serialNumber = "FLSIM00001") {
  sim::EngineConfig config;
  config.persistNvram = false;
  config.serialNumber = std::move(serialNumber);
  return config;
}

// A simulated scanner served in this process behind its device socket.
struct PluggedScanner {
  PluggedScanner(const std::filesystem::path& root, const std::u16string& instance,
                 sim::EngineConfig config = InMemoryEngine()) {
    engine = std::make_unique<sim::Fl5180Engine>(config);
    sim::host::ServerConfig sc;
    sc.socketPath = (root / (plat::toUtf8(instance.substr(instance.size() - 1)) + "engine.sock")).string();
    sc.instance = instance;
    server = std::make_unique<sim::host::DeviceServer>(*engine, sc);
    started = server->start();
  }
  ~PluggedScanner() { server->stop(); }
  std::string Path() const { return plat::toUtf8(server->interfacePath()); }
  // The interface path without "\\?\": the device's object name.
  std::string ObjectName() const { return Path().substr(4); }
  std::vector<std::vector<std::uint8_t>> CommandBlocks() const {
    std::vector<std::vector<std::uint8_t>> blocks;
    for (const sim::CommandRecord& record : engine->commandLog()) blocks.push_back(record.commandBlock);
    return blocks;
  }

  std::unique_ptr<sim::Fl5180Engine> engine;
  std::unique_ptr<sim::host::DeviceServer> server;
  bool started = false;
};

}  // namespace testsupport
