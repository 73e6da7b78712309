// Test fixture: the driver library loaded from the build's folder with Control and
// Read bound by name, in a fresh machine root, and helpers to call them and read the
// result records.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/base/Bstr.h"
#include "platform/os/base/Module.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/Types.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/registry/Key.h"
#include "sim/Fl5180Engine.h"
#include "sim/host/DeviceServer.h"
#include "testsupport/MachineRoot.h"

namespace lldexports {

using ControlFn = int (*)(const void*, DWORD, BSTR, BSTR*, const void*, std::size_t, void*, std::size_t*, BSTR*);
using ReadFn = int (*)(const void*, BYTE*, std::size_t*, BSTR*, DWORD*);

inline std::filesystem::path DriverPath() { return plat::mainExecutablePath().parent_path() / "FL5180V.dll"; }

// The outcome of one Control call, with the strings it returned (freed here).
struct Outcome {
  int ok = -1;
  CComBSTR xmlOut;
  CComBSTR record;
  bool xmlTouched = false;
  bool recordTouched = false;
};

inline std::u16string Record(DWORD code, std::u16string_view text) {
  return u"<Result><ErrorCode>" + plat::toUtf16(std::to_string(code)) + u"</ErrorCode><Description>" +
         std::u16string(text) + u"</Description></Result>";
}

class ExportsTest : public ::testing::Test {
 public:
  // The driver library the test loads.
  virtual std::filesystem::path LibraryPath() const { return DriverPath(); }

  void SetUp() override {
    module = plat::Module::open(LibraryPath());
    ASSERT_TRUE(module) << LibraryPath();
    control = module.symbolAs<ControlFn>("Control");
    read = module.symbolAs<ReadFn>("Read");
    ASSERT_NE(control, nullptr);
    ASSERT_NE(read, nullptr);
  }

  // Control with the given arguments; a sentinel in the out slots tells whether the
  // call wrote them.
  Outcome Call(const void* handle, DWORD code, const char16_t* xmlIn = nullptr, bool wantXml = true,
               const void* in = nullptr, std::size_t inSize = 0, void* out = nullptr, std::size_t* outSize = nullptr) {
    static char16_t sentinel[] = u"untouched";
    Outcome o;
    CComBSTR input(xmlIn);
    BSTR xml = sentinel;
    BSTR rec = sentinel;
    o.ok = control(handle, code, input.m_str, wantXml ? &xml : nullptr, in, inSize, out, outSize, &rec);
    if (xml != sentinel) {
      o.xmlTouched = true;
      o.xmlOut.Attach(xml);
    }
    if (rec != sentinel) {
      o.recordTouched = true;
      o.record.Attach(rec);
    }
    return o;
  }

  testsupport::TempMachineRoot root;
  plat::Module module;
  ControlFn control = nullptr;
  ReadFn read = nullptr;
};

// A simulated scanner plugged into the machine, its driver key filled as the
// installation fills it, and the service's online event set.
class ScannerTest : public ExportsTest {
 protected:
  static constexpr const char16_t* kInstance = u"5&1a2b3c4d&0&1";

  // Lets a test's fixture change the simulated engine before it is plugged in.
  virtual void ConfigureEngine(sim::EngineConfig& /*config*/) {}

  void SetUp() override {
    sim::EngineConfig config;
    config.persistNvram = false;
    ConfigureEngine(config);
    engine = std::make_unique<sim::Fl5180Engine>(config);
    sim::host::ServerConfig sc;
    sc.socketPath = (root.path() / "engine.sock").string();
    sc.instance = kInstance;
    server = std::make_unique<sim::host::DeviceServer>(*engine, sc);
    ASSERT_TRUE(server->start());
    path = server->interfacePath();
    SetDriverKeyValue(u"FriendlyName", u"Scanner #2");
    online = plat::Event::create(true, true, u"Global\\PLX_VID_3E8B_PID_5A17#5_1A2B3C4D_0_1_ON");
    ASSERT_TRUE(online);
    ExportsTest::SetUp();
  }

  void TearDown() override {
    for (const void* h : {handle, second}) {
      if (h) Call(h, 0x80000005);
    }
    module.close();
    server->stop();
  }

  void SetDriverKeyValue(const char16_t* name, const std::u16string& value) {
    namespace reg = plat::registry;
    reg::Key cls;
    ASSERT_EQ(reg::Key::open(reg::Hive::LocalMachine,
                             u"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}",
                             reg::KEY_ALL_ACCESS, cls),
              0u);
    for (DWORD i = 0;; ++i) {
      std::u16string sub;
      ASSERT_EQ(cls.enumKey(i, sub), 0u) << "no driver key for " << plat::toUtf8(path);
      reg::Key k;
      ASSERT_EQ(cls.openSubKey(sub, reg::KEY_ALL_ACCESS, k), 0u);
      std::u16string symbolic;
      if (k.getString(u"SymbolicName", symbolic) == 0 && symbolic == path) {
        ASSERT_EQ(k.setString(name, value), 0u);
        return;
      }
    }
  }

  // Opens the scanner; the handle on success, else null.
  const void* Open(Outcome* outcome = nullptr) {
    const void* h = nullptr;
    std::size_t size = 8;
    Outcome o = Call(nullptr, 0x48000004, path.c_str(), false, nullptr, 0, &h, &size);
    if (o.ok) {
      EXPECT_EQ(size, 8u);
    }
    if (outcome) *outcome = std::move(o);
    return h;
  }

  std::unique_ptr<sim::Fl5180Engine> engine;
  std::unique_ptr<sim::host::DeviceServer> server;
  std::u16string path;
  plat::Event online;
  const void* handle = nullptr;
  const void* second = nullptr;
};

}  // namespace lldexports
