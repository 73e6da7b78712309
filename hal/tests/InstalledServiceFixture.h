// Test fixture for the service installed into a machine as a separate program: the
// per-device copy FL5180HV_<key>_2.exe of a plugged-in scanner, run with its switches,
// and small helpers to watch named events from the test process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/os/base/Text.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "testsupport/RunProgram.h"

namespace haltest {

// The instance digit of the copies these tests install.
constexpr int kDigit = 2;

struct Installed {
  std::u16string serviceName;  // FL5180HV_NNNN_2
  std::u16string windowsPath;
  std::filesystem::path hostPath;
  std::u16string deviceKey;
  std::u16string symbolicName;
};

// Copies the program into drive_c under the per-device name of the plugged-in node.
inline Installed installFor(const plat::devices::DeviceNode& node) {
  Installed r;
  r.deviceKey = node.driverKey;
  r.symbolicName = node.interfacePath;
  const std::u16string number = r.deviceKey.substr(r.deviceKey.rfind(u'\\') + 1);
  r.serviceName = u"FL5180HV_" + number + u"_" + plat::toUtf16(std::to_string(kDigit));
  r.windowsPath = u"C:\\" + r.serviceName + u".exe";
  r.hostPath = plat::fs::toHostPath(r.windowsPath);
  std::filesystem::copy_file(FL5180HV_PATH, r.hostPath);
  return r;
}

// Plugs a device node in (no simulator behind it) and installs the copy for it.
inline Installed install(std::u16string_view serial) {
  plat::devices::PlugRequest request;
  request.serialNumber = serial;
  plat::devices::DeviceNode node;
  EXPECT_EQ(plat::devices::plugDevice(request, &node), 0u);
  return installFor(node);
}

// Runs the installed copy with one switch; its exit status.
inline int run(const Installed& i, const std::string& switchText) {
  return testsupport::runProgram({i.hostPath.string(), switchText}).status;
}

inline bool eventSet(const std::u16string& name) {
  plat::Event e = plat::Event::open(name);
  return e && plat::wait(e, 0).status == plat::WaitStatus::Signalled;
}

// Waits (up to a generous limit) until the condition holds; the test then checks it.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

// "Global\PLX_" + the upper-cased path from "VID_" to the class GUID, "&" made "_", + "_ON".
inline std::u16string onlineEventName(const std::u16string& symbolicName) {
  std::u16string upper = plat::toUpper(symbolicName);
  std::u16string part = upper.substr(upper.find(u"VID_"), upper.find(u"#{6BDD1FC6") - upper.find(u"VID_"));
  for (char16_t& ch : part)
    if (ch == u'&') ch = u'_';
  return u"Global\\PLX_" + part + u"_ON";
}

}  // namespace haltest
