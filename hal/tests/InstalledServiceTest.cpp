// The installed copy of FL5180HV for a plugged-in simulated scanner, run as separate
// processes: registration and unregistration key by key (per machine and per user),
// start through COM activation by client processes, a session object per client, the
// killed client's session swept, the device-online event following plug and unplug,
// and the stop through the service control manager.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "hal/InstanceTable.h"
#include "hal/tests/InstalledServiceFixture.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/registry/Key.h"
#include "platform/os/services/ServiceManager.h"
#include "platform/plx/plxhal/PLXHALMarshal.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RunProgram.h"

namespace reg = plat::registry;
namespace svc = plat::services;

namespace {

using haltest::eventSet;
using haltest::eventually;
using haltest::install;
using haltest::Installed;
using haltest::kDigit;
using haltest::onlineEventName;
using haltest::run;

bool keyExists(reg::Hive hive, const std::u16string& path) {
  reg::Key key;
  return reg::Key::open(hive, path, reg::KEY_READ, key) == 0;
}

std::u16string stringValue(reg::Hive hive, const std::u16string& path, const std::u16string& name) {
  reg::Key key;
  std::u16string value = u"<missing>";
  if (reg::Key::open(hive, path, reg::KEY_READ, key) == 0) key.getString(name, value);
  return value;
}

std::u16string appIdText() { return plat::guidToString(hal::kInstanceTable[kDigit].appId); }
std::u16string clsidText() { return plat::guidToString(hal::kInstanceTable[kDigit].clsid); }

// Every key and value the registration scripts write below one classes tree.
void expectClassKeys(reg::Hive hive, const Installed& i, bool present) {
  const std::u16string c = u"Software\\Classes\\";
  const std::u16string progId = u"PLXHALFL5180Service.PLXHALFL5180_2";
  const std::u16string clsid = c + u"CLSID\\" + clsidText();
  if (!present) {
    for (const std::u16string& k : {c + u"AppID\\" + appIdText(), c + u"AppID\\" + i.serviceName + u".EXE", c + progId,
                                    c + progId + u".1", clsid})
      EXPECT_FALSE(keyExists(hive, k)) << plat::toUtf8(k);
    return;
  }
  struct Value {
    std::u16string key, name, value;
  };
  const Value values[] = {
      {c + u"AppID\\" + appIdText(), u"", i.serviceName},
      {c + u"AppID\\" + i.serviceName + u".EXE", u"AppID", appIdText()},
      {c + progId + u".1", u"", u"PLXHALFL5180_2 Class"},
      {c + progId + u".1\\CLSID", u"", clsidText()},
      {c + progId, u"", u"PLXHALFL5180_2 Class"},
      {c + progId + u"\\CLSID", u"", clsidText()},
      {c + progId + u"\\CurVer", u"", progId + u".1"},
      {clsid, u"", u"PLXHALFL5180_2 Class"},
      {clsid, u"AppID", appIdText()},
      {clsid + u"\\ProgID", u"", progId + u".1"},
      {clsid + u"\\VersionIndependentProgID", u"", progId},
      {clsid + u"\\LocalServer32", u"", i.windowsPath},
      {clsid + u"\\TypeLib", u"", plat::guidToString(hal::LIBID_PLXHALFL5180ServiceLib)},
  };
  for (const Value& v : values)
    EXPECT_EQ(stringValue(hive, v.key, v.name), v.value) << plat::toUtf8(v.key) << " " << plat::toUtf8(v.name);
  EXPECT_TRUE(keyExists(hive, clsid + u"\\Implemented Categories\\" + plat::guidToString(hal::CATID_PLXHALScanners)));
}

void expectHandOffValues(const Installed& i) {
  struct Value {
    std::u16string name, value;
  };
  const Value values[] = {
      {u"HAL_CLSID", clsidText()},     {u"INPROC_CLSID", plat::guidToString(hal::CLSID_PLXHALFL5180InProc)},
      {u"CONFIG_UI", u"FL5180QV.dll"}, {u"WIA_DRIVER", u"FL5180WIAT.DLL"},
      {u"WIA_UI", u"FL5180WUI.DLL"},   {u"FIRMWARE_UPDATER", u"PLXFWUpd.exe"},
      {u"COLOR_QA", u"ColorQA.xml"},   {u"IMAGE_PROCESSING", u"OEM1"},
  };
  for (const Value& v : values) EXPECT_EQ(stringValue(reg::Hive::LocalMachine, i.deviceKey, v.name), v.value);
  reg::Key key;
  DWORD stiEsc = 7;
  ASSERT_EQ(reg::Key::open(reg::Hive::LocalMachine, i.deviceKey, reg::KEY_READ, key), 0u);
  EXPECT_EQ(key.getDword(u"STI_ESC", stiEsc), 0u);
  EXPECT_EQ(stiEsc, 0u);
}

class InstalledService : public ::testing::Test {
 protected:
  testsupport::TempMachineRoot root;
};

TEST_F(InstalledService, RegistrationKeyByKeyPerMachineAndPerUser) {
  const Installed i = install(u"SN-REG");
  const std::u16string machineAppId = u"Software\\Classes\\AppID\\" + appIdText();

  // A plain local server: the classes, no LocalService, no service.
  ASSERT_EQ(run(i, "/REGSERVER"), 0);
  expectClassKeys(reg::Hive::LocalMachine, i, true);
  expectHandOffValues(i);
  EXPECT_EQ(stringValue(reg::Hive::LocalMachine, machineAppId, u"LocalService"), u"<missing>");
  EXPECT_FALSE(svc::queryStatus(i.serviceName).has_value());

  // The Windows service: LocalService, the two permissions and the service entry.
  ASSERT_EQ(run(i, "-Service"), 0);
  EXPECT_EQ(stringValue(reg::Hive::LocalMachine, machineAppId, u"LocalService"), i.serviceName);
  {
    reg::Key key;
    ASSERT_EQ(reg::Key::open(reg::Hive::LocalMachine, machineAppId, reg::KEY_READ, key), 0u);
    std::vector<BYTE> launch, access;
    DWORD type = 0;
    ASSERT_EQ(key.getBinary(u"LaunchPermission", launch, &type), 0u);
    EXPECT_EQ(type, reg::REG_BINARY);
    ASSERT_EQ(key.getBinary(u"AccessPermission", access), 0u);
    // The one entry's rights (after the 20-byte header, two SIDs and the ACL header):
    // launch = execute | local execute | local activation, access = execute | local execute.
    auto rights = [](const std::vector<BYTE>& sd) {
      const DWORD dacl = sd[16] | sd[17] << 8 | sd[18] << 16 | static_cast<DWORD>(sd[19]) << 24;
      return sd[dacl + 12] | sd[dacl + 13] << 8;
    };
    EXPECT_EQ(rights(launch), 0xB);
    EXPECT_EQ(rights(access), 0x3);
  }
  svc::ServiceControlManager scm;
  ASSERT_EQ(svc::ServiceControlManager::open(svc::SC_MANAGER_CONNECT, scm), 0u);
  svc::Service service;
  ASSERT_EQ(scm.openService(i.serviceName, svc::SERVICE_QUERY_CONFIG, service), 0u);
  svc::ServiceConfig config;
  ASSERT_EQ(service.queryConfig(config), 0u);
  EXPECT_EQ(config.startType, svc::SERVICE_AUTO_START);
  EXPECT_EQ(config.imagePath, u"\"" + i.windowsPath + u"\"");
  EXPECT_EQ(config.dependencies, std::vector<std::u16string>{u"RPCSS"});

  // "RegServer" after "Service" removes the service and LocalService.
  ASSERT_EQ(run(i, "-regserver"), 0);
  EXPECT_FALSE(svc::queryStatus(i.serviceName).has_value());
  EXPECT_EQ(stringValue(reg::Hive::LocalMachine, machineAppId, u"LocalService"), u"<missing>");

  ASSERT_EQ(run(i, "/UnregServer"), 0);
  expectClassKeys(reg::Hive::LocalMachine, i, false);
  expectHandOffValues(i);  // the hand-off values stay

  // Per user: the scripts' keys under the user's classes only.
  ASSERT_EQ(run(i, "-RegServerPerUser"), 0);
  expectClassKeys(reg::Hive::CurrentUser, i, true);
  EXPECT_FALSE(keyExists(reg::Hive::LocalMachine, u"Software\\Classes\\CLSID\\" + clsidText()));
  ASSERT_EQ(run(i, "-UnregServerPerUser"), 0);
  expectClassKeys(reg::Hive::CurrentUser, i, false);

  // Not a switch: a token that only begins with one.
  EXPECT_NE(run(i, "-RegServerX"), 0);  // runs the program, which finds no AppID
  EXPECT_FALSE(keyExists(reg::Hive::LocalMachine, u"Software\\Classes\\CLSID\\" + clsidText()));
}

// A client process: activates the service's class, gives its process id, then waits
// to be told to go (or to be killed).
int clientBody(const std::u16string& name, bool claimOther) {
  plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
  plat::plx::registerPLXHALMarshaller();
  plat::com::ComPtr<IPLXHAL> hal;
  if (FAILED(plat::com::createInstance(hal::kInstanceTable[kDigit].clsid, nullptr, plat::com::CLSCTX_LOCAL_SERVER,
                                       IID_IPLXHAL, hal.putVoid())))
    return 10;
  VARIANT in{}, out{};
  in.vt = VT_UI4;
  // A claimed process id is replaced by the caller's own.
  in.ulVal = claimOther ? 1u : plat::currentProcessId();
  BSTR xml = nullptr;
  if (hal->Control(PLXHAL_CC_SET_PROCESS_ID, nullptr, &xml, &in, &out) != S_OK) return 11;
  if (hal->Control(PLXHAL_CC_DISABLE_BUTTON_THREAD, nullptr, &xml, &in, &out) != S_OK) return 12;
  if (hal->Control(PLXHAL_CC_RESERVED_01, nullptr, &xml, &in, &out) != S_OK) return 13;
  plat::Event ready = plat::Event::create(true, false, u"Global\\hal-test-" + name + u"-ready");
  plat::Event go = plat::Event::create(true, false, u"Global\\hal-test-" + name + u"-go");
  ready.set();
  plat::com::pumpingWait({go}, plat::Infinite);
  if (hal->Control(PLXHAL_CC_ENABLE_BUTTON_THREAD, nullptr, &xml, &in, &out) != S_OK) return 14;
  return 0;
}

TEST_F(InstalledService, ServesClientsSweepsTheKilledAndStopsCleanly) {
  const Installed i = install(u"SN-SVC");
  ASSERT_EQ(run(i, "-Service"), 0);
  const std::u16string online = onlineEventName(i.symbolicName);

  testsupport::ForkedChild first([] { return clientBody(u"first", false); });
  testsupport::ForkedChild second([] { return clientBody(u"second", true); });
  auto ready = [](const char16_t* name) {
    return eventually([name] { return eventSet(std::u16string(u"Global\\hal-test-") + name + u"-ready"); });
  };
  ASSERT_TRUE(ready(u"first"));
  ASSERT_TRUE(ready(u"second"));
  ASSERT_TRUE(svc::isRunning(i.serviceName));
  const auto status = svc::queryStatus(i.serviceName);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->dwCurrentState, svc::SERVICE_RUNNING);
  EXPECT_EQ(status->dwControlsAccepted, 0xE7u);
  EXPECT_TRUE(eventSet(online));  // the scanner was present at the start

  // The device-online event follows unplug and plug.
  ASSERT_EQ(plat::devices::unplugDevice(i.symbolicName), 0u);
  EXPECT_TRUE(eventually([&] { return !eventSet(online); }));
  plat::devices::PlugRequest again;
  again.serialNumber = u"SN-SVC";
  ASSERT_EQ(plat::devices::plugDevice(again), 0u);
  EXPECT_TRUE(eventually([&] { return eventSet(online); }));

  // The first client dies; the second goes on with its own session object.
  first.kill();
  {
    plat::Event go = plat::Event::open(u"Global\\hal-test-second-go");
    ASSERT_TRUE(go.valid());
    go.set();
  }
  EXPECT_EQ(second.wait(), 0);

  ASSERT_EQ(svc::stopService(i.serviceName), 0u);
  const auto stopped = svc::queryStatus(i.serviceName);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->dwCurrentState, svc::SERVICE_STOPPED);
  EXPECT_EQ(stopped->dwWin32ExitCode, 0u);
  // Nothing left behind: the device-online event and the class object are gone;
  // the registration stays.
  EXPECT_FALSE(plat::Event::open(online).valid());
  plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
  plat::com::ComPtr<IPLXHAL> none;
  plat::com::setServiceStarter([](std::u16string_view) { return E_FAIL; });
  EXPECT_TRUE(FAILED(plat::com::createInstance(hal::kInstanceTable[kDigit].clsid, nullptr,
                                               plat::com::CLSCTX_LOCAL_SERVER, IID_IPLXHAL, none.putVoid())));
  plat::com::setServiceStarter(nullptr);
  EXPECT_EQ(stringValue(reg::Hive::LocalMachine, u"Software\\Classes\\AppID\\" + appIdText(), u"LocalService"),
            i.serviceName);
}

}  // namespace
