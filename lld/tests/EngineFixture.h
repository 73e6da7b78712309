// Test fixture: a simulated engine served in this process behind its device
// socket, the USB device file opened on it, and an engine object bound to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lld/protocol/BrontelInterface.h"
#include "lld/protocol/USBDevice.h"
#include "sim/Fl5180Engine.h"
#include "sim/host/DeviceServer.h"
#include "testsupport/MachineRoot.h"

namespace lldtest {

using Bytes = std::vector<BYTE>;

// The ten bytes of a command block: the given ones, then zeros.
inline Bytes block(std::initializer_list<BYTE> bytes) {
  Bytes b(bytes);
  b.resize(10, 0);
  return b;
}

// A flatbed window for a grey scan of widthInch x lengthInch (1/1200 inch units)
// at res dpi, in host order.
inline WindowData grayFlatbedWindow(WORD res, DWORD width1200, DWORD length1200) {
  WindowData w{};
  w.Length = 71;
  w.Desc.XRes = res;
  w.Desc.YRes = res;
  w.Desc.Width = width1200;
  w.Desc.Length = length1200;
  w.Desc.Brightness = 128;
  w.Desc.Threshold = 128;
  w.Desc.Contrast = 128;
  w.Desc.ImageComp = 2;
  w.Desc.BitsPerChannel = 8;
  w.Desc.BitOrder = 0;
  w.Desc.RIF = 3;
  w.Desc.VendorSP = 0xFF;
  w.Desc.VSPLength = 29;
  w.Desc.ADF = 0x40 | 0x30;
  const DWORD bytesPerLine = width1200 * res / 1200;
  const DWORD lines = length1200 * res / 1200;
  w.Desc.PixelNum = static_cast<WORD>(bytesPerLine);
  w.Desc.LineNum = static_cast<WORD>(lines);
  w.Desc.PagesPerJob = 1;
  return w;
}

class EngineTest : public ::testing::Test {
 protected:
  explicit EngineTest(sim::EngineConfig config = {}) : engine(withoutNvramFile(std::move(config))) {}

  static sim::EngineConfig withoutNvramFile(sim::EngineConfig c) {
    c.persistNvram = false;
    return c;
  }

  void SetUp() override {
    sim::host::ServerConfig sc;
    sc.socketPath = (root.path() / "engine.sock").string();
    sc.instance = u"5&1a2b3c4d&0&1";
    server = std::make_unique<sim::host::DeviceServer>(engine, sc);
    ASSERT_TRUE(server->start());
    device.SetUniqueName(server->interfacePath());
    ASSERT_TRUE(device.Open(true));
    ASSERT_TRUE(scanner.SetDevice(&device, nullptr, 20000));
    engine.clearCommandLog();
  }

  void TearDown() override {
    device.Close();
    server->stop();
  }

  // The command blocks the engine received, in order.
  std::vector<Bytes> blocks() const {
    std::vector<Bytes> out;
    for (const sim::CommandRecord& r : engine.commandLog())
      out.emplace_back(r.commandBlock.begin(), r.commandBlock.end());
    return out;
  }

  testsupport::TempMachineRoot root;
  sim::Fl5180Engine engine;
  std::unique_ptr<sim::host::DeviceServer> server;
  CUSBDevice device;
  CBrontelInterface scanner;
};

}  // namespace lldtest
