// Test fixtures for the USB half of the device core: a simulated Feedlark 5180 served in
// this process behind its device socket, and the machine's platform with hooks a test
// sets to relabel listed devices, to follow the device file's use and to make a device
// drop off the bus at a chosen moment.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devcore/os/WinPlatform.h"
#include "platform/os/base/Text.h"
#include "sim/Fl5180Engine.h"
#include "sim/host/DeviceServer.h"

namespace devcoretest {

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

// The machine's platform with a test's hooks around the USB operations.
class HookedPlatform : public CWinPlatform {
 public:
  // Runs on every record of the USB list, e.g. to give a device other ids.
  std::function<void(DevInfoUSB&)> onListed;
  // Runs before every bulk write.
  std::function<void()> beforeWrite;
  // Runs after every release of a mutex, when another waiting program would get it.
  std::function<void()> afterUnlock;
  // Asked before every open of a device file: true makes the open fail.
  std::function<bool()> refuseOpen;
  // Asked before a named (device) mutex is made: true makes it fail as the system's would.
  std::function<bool(const char*)> refuseNamedMutex;

  bool MyCreateMutex(plat::Mutex& mutex, plat::Mutex& unused, DWORD& status, bool global,
                     const char* objectName) override {
    if (global && refuseNamedMutex && refuseNamedMutex(objectName)) {
      mutex = plat::Mutex();
      status = 250;
      return false;
    }
    return CWinPlatform::MyCreateMutex(mutex, unused, status, global, objectName);
  }
  // The device-file operations in order: "open", "open failed", "write", "read", "close".
  std::vector<std::string> trace;

  void GetDeviceList(std::unique_ptr<DevInfoUSB[]>& devices, DWORD& count) override {
    CWinPlatform::GetDeviceList(devices, count);
    if (onListed)
      for (DWORD i = 0; i < count; ++i) onListed(devices[i]);
  }
  bool OpenUSBDevice(DevInfoUSB& device) override {
    if (refuseOpen && refuseOpen()) {
      trace.push_back("open failed");
      return false;
    }
    const bool opened = CWinPlatform::OpenUSBDevice(device);
    trace.push_back(opened ? "open" : "open failed");
    return opened;
  }
  bool USBbulkWrite(DevInfoUSB& device, const void* data, DWORD length) override {
    if (beforeWrite) beforeWrite();
    trace.push_back("write");
    return CWinPlatform::USBbulkWrite(device, data, length);
  }
  bool USBbulkRead(DevInfoUSB& device, void* buffer, DWORD length) override {
    trace.push_back("read");
    return CWinPlatform::USBbulkRead(device, buffer, length);
  }
  bool MyUnlockMutex(plat::Mutex& hMutex, DWORD& status) override {
    const bool released = CWinPlatform::MyUnlockMutex(hMutex, status);
    if (afterUnlock) afterUnlock();
    return released;
  }
  bool CloseUSBDevice(DevInfoUSB& device) override {
    trace.push_back("close");
    return CWinPlatform::CloseUSBDevice(device);
  }
};

}  // namespace devcoretest
