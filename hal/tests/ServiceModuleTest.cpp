// The service module in process: instance configuration from file names and device
// keys, the device-online event's name, the control handler's device, power and
// session events, and the client list with its sweep and disabler registry.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/ClassIds.h"
#include "hal/PLXHALScanner.h"
#include "hal/ServiceModule.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/devices/DeviceSet.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/registry/Key.h"
#include "platform/plx/plxhal/PLXHAL.h"
#include "testsupport/MachineRoot.h"

namespace reg = plat::registry;
namespace svc = plat::services;

namespace {

const std::u16string kClassKey(plat::devices::kImagingClassKey);
// The event name tests trace this path: its second and third parts, between the # signs, name the
// device and its port, and the braces hold the interface class.
const std::u16string kPath = u"\\\\?\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&2#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

// Creates the device's numbered subkey under the imaging class key and stores each value's bytes
// exactly as given, so a test can plant malformed strings. An ASSERT that fails here returns from
// this helper only; the calling test runs on with the failure recorded.
void writeDeviceKey(const std::u16string& number,
                    const std::vector<std::pair<std::u16string, std::vector<BYTE>>>& raw) {
  reg::Key key;
  std::u16string path = kClassKey;
  path.append(u"\\").append(number);
  ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, path, reg::KEY_ALL_ACCESS, key), 0u);
  for (const auto& [name, bytes] : raw)
    ASSERT_EQ(key.setValue(name, reg::REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())), 0u);
}

// The vector starts zeroed, so the terminator is simply the last two bytes that the copy leaves
// alone. An empty text with its terminator gives two bytes, and "Updater.exe" without one gives
// 22.
std::vector<BYTE> sz(std::u16string_view text, bool terminated = true) {
  std::vector<BYTE> bytes((text.size() + (terminated ? 1 : 0)) * 2, 0);
  std::memcpy(bytes.data(), text.data(), text.size() * 2);
  return bytes;
}

// A session object that records the events it is given.
class RecordingScanner : public CPLXHALScanner {
 public:
  RecordingScanner(IHALScannerParent* parent, bool poller)
      : CPLXHALScanner(parent, kPath, u"NoSuchDriver.dll", u"", poller) {}
  // Replaces the base class's handling, so an event is only noted here, in order of arrival, and
  // no driver is involved.
  HRESULT SessionStateChanged(DWORD e) override {
    events.push_back(e);
    return S_OK;
  }
  // Writes the owner's process id straight into the base class's field, so the sweep test can tie
  // an object to a running or an ended process without a client call.
  void setOwner(DWORD pid) { m_dwProcessId.store(pid); }
  std::vector<DWORD> events;
};

// A parent that deletes its session object when released, as a COM object does.
class TestParent : public IHALScannerParent {
 public:
  explicit TestParent(CPLXHALServiceModuleT& module) : module(module) {}
  // The object leaves the module's list before it is deleted, or the module would keep a dangling
  // pointer. The null afterwards makes a second call harmless and lets a test see that the object
  // was released. No destructor does this, so a test must release whatever the sweep leaves.
  void ReleaseScanner() override {
    if (!scanner) return;
    module.RemoveScanner(scanner);
    delete scanner;
    scanner = nullptr;
  }
  // Does nothing because the tests call the module's own sweep directly.
  void RemoveOrphanedScanners() override {}
  void DisableButtonThread(CPLXHALScanner* s, DWORD pid) override { module.DisableButtonThread(s, pid); }
  void EnableButtonThread(CPLXHALScanner* s) override { module.EnableButtonThread(s); }
  // Call it once per parent: a second call would overwrite the pointer to the first object while
  // the module still lists it.
  RecordingScanner* make() {
    scanner = new RecordingScanner(this, false);
    module.AddScanner(scanner);
    return scanner;
  }
  CPLXHALServiceModuleT& module;
  RecordingScanner* scanner = nullptr;
};

// The pid of a process that has ended.
DWORD endedProcessId() {
  testsupport::ForkedChild child([] { return 0; });
  const DWORD pid = static_cast<DWORD>(child.pid());
  // Without the wait the child might still be running when its pid is handed out as that of an
  // ended process.
  child.wait();
  return pid;
}

// gtest builds a new fixture for each test, so each one starts with its own machine root.
class ServiceModuleTest : public ::testing::Test {
 protected:
  testsupport::TempMachineRoot root;
};

TEST_F(ServiceModuleTest, InstanceConfigurationFromTheProgramName) {
  writeDeviceKey(u"0003", {{u"SymbolicName", sz(kPath)},
                           {u"FriendlyName", sz(u"Feedlark 5180 #2")},
                           {u"FIRMWARE_UPDATER", sz(u"Updater.exe", false)},  // no terminating zero
                           {u"DeviceInstanceID", {0x55, 0x00, 0x53}}});       // odd byte count
  // A readable but empty value, in contrast to the two unreadable ones of device 0003.
  writeDeviceKey(u"0001", {{u"SymbolicName", sz(u"")}});
  struct Case {
    std::u16string path;
    int result;
    std::u16string serviceName, keyNumber;
    int instance;
  };
  // The key number is the first four characters after an underscore, so 00012 gives 0001, while 12
  // is too short and gives none although the load still succeeds. Only one instance digit is read,
  // so 2b gives 2. The folder a_0004_7 shows that the numbers are looked for in the whole path,
  // while the service name comes from the file name alone. No key 0004 is written, so a missing
  // device key does not fail the load.
  const Case cases[] = {
      {u"C:\\FL5180HV_0003_2.exe", 0, u"FL5180HV_0003_2", u"0003", 2},
      {u"C:\\FL5180HV_00012_2.exe", 0, u"FL5180HV_00012_2", u"0001", 2},
      {u"C:\\FL5180HV_12_2.exe", 0, u"FL5180HV_12_2", u"", 2},
      {u"C:\\FL5180HV_0003_2b.exe", 0, u"FL5180HV_0003_2b", u"0003", 2},
      {u"C:\\a_0004_7\\FL5180HV.exe", 0, u"FL5180HV", u"0004", 7},
      {u"C:\\FL5180HV_0003_x.exe", -1, u"FL5180HV_0003_x", u"0003", -1},  // key taken before the digit fails
      {u"C:\\FL5180HV.exe", -1, u"FL5180HV", u"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::toUtf8(c.path));
    // A new module for each case, so no value left by an earlier load can satisfy a check.
    CPLXHALServiceModuleT module;
    ASSERT_EQ(module.LoadInstanceConfiguration(c.path), c.result);
    EXPECT_EQ(module.m_strServiceName, c.serviceName);
    EXPECT_EQ(std::u16string(module.m_szServiceName), c.serviceName);
    EXPECT_EQ(module.m_strKeyNumber, c.keyNumber);
    EXPECT_EQ(module.m_nInstance, c.instance);
    // Device key and module path depend on the key number, not on the result: FL5180HV_12_2 loads
    // with 0 yet leaves both empty, and FL5180HV_0003_x fails with -1 yet has both.
    EXPECT_EQ(module.m_strDeviceKey.empty(), c.keyNumber.empty());
    EXPECT_EQ(module.m_strModulePath.empty(), c.keyNumber.empty());
    if (c.result == 0) {
      // The instance number is the index into the class table, so instance 7 needs at least eight
      // entries there.
      EXPECT_EQ(module.m_clsidInstance, kPLXHALFL5180Classes[c.instance]);
      EXPECT_EQ(module.m_strClsid, plat::guidToString(kPLXHALFL5180Classes[c.instance]));
      EXPECT_EQ(module.m_strLLDName, u"FL5180V.dll");
      EXPECT_EQ(module.m_strShortName, u"FL5180");
      EXPECT_TRUE(module.m_hStopEvent.valid());
    }
  }

  CPLXHALServiceModuleT module;
  ASSERT_EQ(module.LoadInstanceConfiguration(u"C:\\FL5180HV_0003_2.exe"), 0);
  EXPECT_EQ(module.m_strDeviceKey, std::u16string(kClassKey).append(u"\\0003"));
  EXPECT_EQ(module.m_strSymbolicName, kPath);
  EXPECT_EQ(module.m_strFriendlyName, u"Feedlark 5180 #2");
  EXPECT_EQ(module.m_strFirmwareUpdater, u"");   // unreadable: left empty
  EXPECT_EQ(module.m_strDeviceInstanceID, u"");  // unreadable: left empty
  // A marker text shows that a failed read leaves the caller's string as it was.
  std::u16string target = u"kept";
  EXPECT_EQ(module.ReadDeviceKeyValue(u"DeviceInstanceID", target), E_FAIL);
  EXPECT_EQ(target, u"kept");

  CPLXHALServiceModuleT empty;
  ASSERT_EQ(empty.LoadInstanceConfiguration(u"C:\\FL5180HV_0001_0.exe"), 0);
  // Starts non-empty, so the check below proves that reading an empty value succeeds and clears
  // the string, unlike a failed read.
  target.assign(1, u'x');
  EXPECT_EQ(empty.ReadDeviceKeyValue(u"SymbolicName", target), S_OK);
  EXPECT_EQ(target, u"");
}

TEST_F(ServiceModuleTest, DeviceOnlineEventName) {
  // Traced from kPath: usb and the class in braces are dropped, the rest is put in upper case,
  // each & becomes an underscore and the # between device and port stays. 5&1a2b3c4d&0&2 thus
  // becomes 5_1A2B3C4D_0_2, between the Global\PLX_ prefix and the _ON ending.
  const std::u16string expected = u"Global\\PLX_VID_3E8B_PID_5A17#5_1A2B3C4D_0_2_ON";
  EXPECT_EQ(CPLXHALServiceModuleT::DeviceOnlineEventName(kPath), expected);
  EXPECT_EQ(CPLXHALServiceModuleT::DeviceOnlineEventName(plat::toUpper(kPath)), expected);
  // A path without a vid part, one of another interface class and an empty one all give an empty
  // name instead of a partial one.
  EXPECT_EQ(
      CPLXHALServiceModuleT::DeviceOnlineEventName(u"\\\\?\\usb#pid_5a17#x#{6bdd1fc6-810f-11d0-bec7-08002be2092f}"),
      u"");
  EXPECT_EQ(CPLXHALServiceModuleT::DeviceOnlineEventName(
                u"\\\\?\\usb#vid_3e8b&pid_5a17#x#{00000000-0000-0000-0000-000000000000}"),
            u"");
  EXPECT_EQ(CPLXHALServiceModuleT::DeviceOnlineEventName(u""), u"");
}

// The control handler's events: which reach the session objects and the poller, and
// what the device events do to the device-online event.
TEST_F(ServiceModuleTest, HandlerEventsReachEverySessionObject) {
  // The instance ID is stored as well because one device event below names the scanner by it
  // instead of by its symbolic name.
  writeDeviceKey(u"0000",
                 {{u"SymbolicName", sz(kPath)}, {u"DeviceInstanceID", sz(u"USB\\VID_3E8B&PID_5A17\\5&1a2b3c4d&0&2")}});
  CPLXHALServiceModuleT module;
  ASSERT_EQ(module.LoadInstanceConfiguration(u"C:\\FL5180HV_0000_1.exe"), 0);
  module.m_bService = false;  // the event log texts also go to standard output
  module.CreateDeviceOnlineEvent();
  ASSERT_TRUE(module.m_hDeviceOnline.valid());
  auto poller = std::make_shared<RecordingScanner>(&module, true);
  module.SetButtonPoller(poller);
  TestParent a(module), b(module);
  a.make();
  b.make();

  auto deviceEvent = [&](DWORD type, std::u16string_view name,
                         const GUID& cls = plat::devices::GUID_DEVINTERFACE_IMAGE) {
    // The record has a variable length: the header, the name and its terminator, which the zeroed
    // vector supplies. The size field must cover all three.
    std::vector<BYTE> data(svc::kDeviceInterfaceHeaderSize + (name.size() + 1) * 2, 0);
    auto* record = reinterpret_cast<svc::DEV_BROADCAST_DEVICEINTERFACE_W*>(data.data());
    record->dbcc_size = static_cast<DWORD>(data.size());
    record->dbcc_devicetype = svc::DBT_DEVTYP_DEVICEINTERFACE;
    record->dbcc_classguid = cls;
    std::memcpy(record->dbcc_name, name.data(), name.size() * 2);
    return module.HandlerEx(svc::SERVICE_CONTROL_DEVICEEVENT, type, data.data(), nullptr);
  };
  // Opens the event by name, as another process would, and looks at it without blocking. An event
  // that does not exist also counts as offline.
  auto online = [&] {
    plat::Event e = plat::Event::open(CPLXHALServiceModuleT::DeviceOnlineEventName(kPath));
    return e && plat::wait(e, 0).status == plat::WaitStatus::Signalled;
  };

  EXPECT_FALSE(online());
  EXPECT_EQ(deviceEvent(0x8000, plat::toUpper(kPath)), 0u);
  EXPECT_TRUE(online());
  // A refused request to remove the scanner leaves it present, and so online.
  EXPECT_EQ(deviceEvent(0x8002, u"usb\\VID_3E8B&PID_5A17\\5&1A2B3C4D&0&2"), 0u);  // matches DeviceInstanceID
  EXPECT_TRUE(online());
  EXPECT_EQ(deviceEvent(0x8000, kPath), 0u);
  EXPECT_EQ(deviceEvent(0x8004, kPath), 0u);
  EXPECT_FALSE(online());
  EXPECT_EQ(deviceEvent(0x8000, kPath, GUID{}), 0u);  // another class: ignored
  EXPECT_EQ(deviceEvent(0x8000, u"\\\\?\\usb#vid_1111&pid_2222#9#{6bdd1fc6-810f-11d0-bec7-08002be2092f}"), 0u);
  EXPECT_FALSE(online());
  EXPECT_EQ(deviceEvent(0x8003, kPath), 0u);  // other types: nothing

  struct Control {
    DWORD control, type, answer;
  };
  const Control controls[] = {
      {svc::SERVICE_CONTROL_POWEREVENT, 4, 0},
      {svc::SERVICE_CONTROL_POWEREVENT, 7, 0},
      {svc::SERVICE_CONTROL_POWEREVENT, 18, 0},
      {svc::SERVICE_CONTROL_SESSIONCHANGE, 5, 0},
      {svc::SERVICE_CONTROL_SESSIONCHANGE, 3, 0},
      {svc::SERVICE_CONTROL_SESSIONCHANGE, 9, 0},
      {svc::SERVICE_CONTROL_PAUSE, 0, 0},
      {svc::SERVICE_CONTROL_PARAMCHANGE, 0, 120},
      {svc::SERVICE_CONTROL_HARDWAREPROFILECHANGE, 0, 120},
  };
  svc::WTSSESSION_NOTIFICATION session{sizeof(svc::WTSSESSION_NOTIFICATION), 1};
  for (const Control& c : controls) EXPECT_EQ(module.HandlerEx(c.control, c.type, &session, nullptr), c.answer);
  EXPECT_EQ(module.HandlerEx(svc::SERVICE_CONTROL_STOP, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(plat::wait(module.m_hStopEvent, 0).status, plat::WaitStatus::Signalled);

  // Eight entries in the order sent. The first four are the device events that matched; the other
  // class, the other device and type 0x8003 answered 0 but left no entry. Power types 4 and 18
  // arrive as 0x4000 plus the type, 0x4004 and 0x4012, while type 7 is not passed on.
  const std::vector<DWORD> expected = {0x8000, 0x8002, 0x8000, 0x8004, 0x4004, 0x4012, 5, 0};
  EXPECT_EQ(poller->events, expected);
  EXPECT_EQ(a.scanner->events, expected);
  EXPECT_EQ(b.scanner->events, expected);
  // True tells the system that the event is handled, so a logoff does not end the process; false
  // leaves Ctrl+C to the next handler.
  EXPECT_TRUE(module.ConsoleHandlerRoutine(svc::CTRL_LOGOFF_EVENT));
  EXPECT_FALSE(module.ConsoleHandlerRoutine(svc::CTRL_C_EVENT));
  // Both objects must go while the module still exists, since releasing them takes them off its
  // list.
  a.ReleaseScanner();
  b.ReleaseScanner();
  module.SetButtonPoller(nullptr);
}

TEST_F(ServiceModuleTest, SweepAndButtonDisablers) {
  CPLXHALServiceModuleT module;
  auto poller = std::make_shared<RecordingScanner>(&module, true);
  module.SetButtonPoller(poller);
  const DWORD ended = endedProcessId();
  const DWORD alive = plat::currentProcessId();

  // The four objects differ only in their owner: none, this running process, and for the two
  // orphans a process that has ended.
  TestParent unowned(module), living(module), orphanA(module), orphanB(module);
  unowned.make();
  living.make()->setOwner(alive);
  orphanA.make();
  orphanB.make();

  // Both session objects of one process disable the poller; a second disable of the
  // same object changes neither the list nor the recorded process id.
  module.DisableButtonThread(orphanA.scanner, ended);
  module.DisableButtonThread(orphanB.scanner, ended);
  module.DisableButtonThread(orphanA.scanner, alive);
  // Three calls leave two entries, and the third call's live pid does not replace the recorded
  // one.
  EXPECT_EQ(module.m_lstButtonDisablers.size(), 2u);
  EXPECT_EQ(module.m_mapButtonDisablers.at(orphanA.scanner), ended);
  EXPECT_FALSE(poller->GetNoClients());
  // Their process has ended.
  orphanA.scanner->setOwner(ended);
  orphanB.scanner->setOwner(ended);

  // The sweep releases an orphan through its parent, which calls back into RemoveScanner, so the
  // sweep must cope with its list changing while it works.
  module.RemoveOrphanedScanners();
  EXPECT_EQ(orphanA.scanner, nullptr);
  EXPECT_EQ(orphanB.scanner, nullptr);
  EXPECT_NE(unowned.scanner, nullptr);  // no owner: never swept
  EXPECT_NE(living.scanner, nullptr);
  EXPECT_EQ(module.m_lstScanners.size(), 2u);
  // Nobody enabled the button thread again: removing the two orphans dropped their entries, and
  // the emptied list told the poller that it has no clients.
  EXPECT_TRUE(module.m_lstButtonDisablers.empty());
  EXPECT_TRUE(poller->GetNoClients());

  // Enabling a session object that never disabled still tells the poller the state.
  module.DisableButtonThread(living.scanner, alive);
  EXPECT_FALSE(poller->GetNoClients());
  poller->SetNoClients(false);
  // This object has no entry of its own, so the entry of the living one remains and the poller
  // must still be told that there are clients.
  module.EnableButtonThread(unowned.scanner);
  EXPECT_FALSE(poller->GetNoClients());
  living.ReleaseScanner();  // removal ends its disabler entry
  EXPECT_TRUE(poller->GetNoClients());
  unowned.ReleaseScanner();
  EXPECT_TRUE(module.m_lstScanners.empty());
  module.SetButtonPoller(nullptr);
}

}  // namespace
