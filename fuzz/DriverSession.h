// A driver session the driver's fuzz targets share: a simulated Feedlark 5180 served in
// this process behind its device socket (the real device file and pipes between it and
// the driver), the driver's Control export called directly, and one handle of the
// scanner opened and locked as a client opens and locks it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "lld/LLDInterface.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "sim/Fl5180Engine.h"
#include "sim/host/DeviceServer.h"
#include "testsupport/MachineRoot.h"

extern "C" BOOL Control(const void* pvDevHandle, DWORD dwControlCode, BSTR strXMLIn, BSTR* pstrXMLOut,
                        const void* pIn, std::size_t stSizeIn, void* pOut, std::size_t* pstSizeOut, BSTR* pstrError);

namespace fuzz {

class DriverSession {
 public:
  // False when the simulated scanner cannot be served, opened or locked.
  bool Start() {
    sim::EngineConfig config;
    config.persistNvram = false;
    engine = std::make_unique<sim::Fl5180Engine>(config);
    sim::host::ServerConfig sc;
    sc.socketPath = (root.path() / "engine.sock").string();
    sc.instance = u"5&1a2b3c4d&0&1";
    server = std::make_unique<sim::host::DeviceServer>(*engine, sc);
    if (!server->start()) return false;
    // The service's mark that the device is on line, which the driver's open asks for.
    online = plat::Event::create(true, true, u"Global\\PLX_VID_3E8B_PID_5A17#5_1A2B3C4D_0_1_ON");
    if (!online) return false;
    std::size_t size = sizeof handle;
    CComBSTR path(std::u16string_view{server->interfacePath()});
    if (!Call(nullptr, LLD_CC_OPEN_SCANNER, path.m_str, nullptr, nullptr, 0, &handle, &size) || !handle) return false;
    DWORD wait = 0;
    return Call(handle, LLD_CC_LOCK_SCANNER, nullptr, nullptr, &wait, sizeof wait) != 0;
  }

  // Closes the handle as a client does before it ends (the driver's list of scanners is
  // not emptied of open ones at the process's end), and stops serving the scanner.
  void Stop() {
    if (handle) Call(handle, LLD_CC_CLOSE_SCANNER, nullptr, nullptr, nullptr, 0);
    handle = nullptr;
    if (server) server->stop();
  }

  // Control with the result record freed; what it returned.
  BOOL Call(const void* h, DWORD code, BSTR xmlIn, BSTR* xmlOut, const void* in, std::size_t inSize,
            void* out = nullptr, std::size_t* outSize = nullptr) {
    BSTR record = nullptr;
    const BOOL ok = Control(h, code, xmlIn, xmlOut, in, inSize, out, outSize, &record);
    if (record) plat::bstrFree(record);
    return ok;
  }
  // The same with an answer text that is freed.
  BOOL CallFreeingText(const void* h, DWORD code, BSTR xmlIn, const void* in, std::size_t inSize,
                       void* out = nullptr, std::size_t* outSize = nullptr) {
    BSTR text = nullptr;
    const BOOL ok = Call(h, code, xmlIn, &text, in, inSize, out, outSize);
    if (text) plat::bstrFree(text);
    return ok;
  }

  testsupport::TempMachineRoot root;
  std::unique_ptr<sim::Fl5180Engine> engine;
  std::unique_ptr<sim::host::DeviceServer> server;
  plat::Event online;
  const void* handle = nullptr;
};

}  // namespace fuzz
