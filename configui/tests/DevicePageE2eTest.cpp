// The Device settings page through the installed suite: the in-process module, the
// service, the real driver and a simulated scanner served in this process, so that the
// test reads the scanner's own state (NVRAM, lamp, the commands it got).
#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <chrono>
#include <thread>

#include "BoxAnswerer.h"
#include "configui/NHScannerQTModule.h"
#include "frontends/qthost/ImagingDevice.h"
#include "platform/os/base/Guid.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/Variant.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/plx/plxhal/PLXHALMarshal.h"
#include "sim/Fl5180Engine.h"
#include "sim/NvramRecord.h"
#include "sim/host/DeviceServer.h"
#include "testsupport/ScannerBench.h"

namespace paneltest {
namespace {

// Drives the page's widgets and then checks the simulated scanner's state. SetUp builds the chain
// from the scanner upwards: stored NVRAM, engine, device server, installed suite, connected
// in-process module and last the page; TearDown takes it apart from the page down. The serial
// number ties the NVRAM file, the engine and the server together. Message boxes are answered by
// the BoxAnswerer member, so an unexpected box shows up in its list and does not block the test.
constexpr char kSerial[] = "FLPANEL0001";

sim::EngineConfig Config() {
  sim::EngineConfig c;
  c.serialNumber = kSerial;
  return c;
}

class DevicePage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the engine is made, so that the engine starts from these values. They differ
    // from one another, so a counter shown in the wrong label is noticed.
    sim::NvramRecord stored = sim::NvramRecord::factoryDefault(kSerial);
    stored.padScanCount = 321;
    stored.rollerCount = 654;
    stored.jamCount = 7;
    stored.powerSavingTime = 25;
    stored.powerOffTime = 480;
    ASSERT_TRUE(sim::saveNvram(sim::nvramPath(kSerial), stored));
    engine = std::make_unique<sim::Fl5180Engine>(Config());
    sim::host::ServerConfig sc;
    sc.socketPath = (bench.root() / "panel-scanner.sock").string();
    sc.serialNumber = plat::toUtf16(kSerial);
    server = std::make_unique<sim::host::DeviceServer>(*engine, sc);
    ASSERT_TRUE(server->start());
    const auto installed = bench.install();
    ASSERT_EQ(installed.status, 0) << installed.output;
    ASSERT_FALSE(bench.service().empty()) << installed.output;

    // Registered before the first IPLXHAL pointer is asked for.
    plat::plx::registerPLXHALMarshaller();
    ASSERT_TRUE(FindDevice());
    GUID inproc{};
    ASSERT_TRUE(plat::parseGuid(inprocClsid, inproc));
    ASSERT_EQ(plat::com::createInstance(inproc, nullptr, plat::com::CLSCTX_INPROC_SERVER, IID_IPLXHAL, hal.putVoid()),
              S_OK);
    // The connect request names the device by the identifier that FindDevice read.
    CComBSTR connect(u"<HAL_CLSID>\r\n\t" + halClsid + u"\r\n</HAL_CLSID>");
    CComBSTR out;
    plat::com::Variant in, result;
    ASSERT_EQ(hal->Control(PLXHAL_CC_CONNECT, connect.m_str, &out.m_str, &in, &result), S_OK);

    page = std::make_unique<NHScannerQTModule>(nullptr, nullptr, nullptr, 0, nullptr);
    QString guid = QString::fromStdU16String(halClsid);
    page->setGuid(guid);
    page->setModule_Instance(hal.get());
  }
  void TearDown() override {
    // The page goes first because it uses the service object; then the device is disconnected and
    // the object released.
    page.reset();
    // GoogleTest runs TearDown even when an assertion in SetUp failed, so the service object and
    // the server may not exist yet.
    if (hal) {
      CComBSTR out;
      plat::com::Variant in, result;
      hal->Control(PLXHAL_CC_DISCONNECT, nullptr, &out.m_str, &in, &result);
      hal.reset();
    }
    // With the page and the service object gone, the in-process module can be unloaded while the
    // apartment is still open. The server stops last, so the scanner can answer until the rest has
    // ended.
    plat::com::freeUnusedLibraries();
    bench.finish();
    if (server) server->stop();
  }
  bool FindDevice() {
    const auto device = plat::qthost::findImagingDevice(plat::qthost::DeviceNeeds::ServiceAndModule);
    if (!device) return false;
    halClsid = device->halClsid;
    inprocClsid = device->inprocClsid;
    return true;
  }
  template <class W>
  W* Find(const char* name) {
    W* w = page->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString Text(const char* name) { return Find<QLabel>(name)->text(); }
  // Counts the lamp commands in the engine's log by their first and third bytes. The length is
  // tested first, because a shorter block has no third byte.
  std::size_t LampCommands() {
    std::size_t n = 0;
    for (const sim::CommandRecord& r : engine->commandLog())
      if (r.commandBlock.size() > 2 && r.commandBlock[0] == 0x2A && r.commandBlock[2] == 0xA0) ++n;
    return n;
  }

  testsupport::ScannerBench bench{MACHINE_TOOL, BIN_FOLDER};
  // Members are destroyed in reverse order, so the apartment outlives the service pointer and the
  // page declared below it.
  plat::com::ApartmentScope apartment{plat::com::COINIT_APARTMENTTHREADED};
  std::unique_ptr<sim::Fl5180Engine> engine;
  // The server works on the engine by reference, so it is declared after the engine and destroyed
  // before it.
  std::unique_ptr<sim::host::DeviceServer> server;
  std::u16string halClsid, inprocClsid;
  plat::com::ComPtr<IPLXHAL> hal;
  std::unique_ptr<NHScannerQTModule> page;
  BoxAnswerer boxes;
};

TEST_F(DevicePage, ShowsTheScannersIdentityCountersAndTimes) {
  EXPECT_EQ(Text("m_lblScnrCfgSerNumVal"), kSerial);
  // The versions depend on what is installed, so these two checks just require that the label no
  // longer holds this text.
  EXPECT_NE(Text("m_lblScnrCfgFwVersionVal"), "X.X");
  EXPECT_NE(Text("m_lblScnrCfgDrvVersionVal"), "X, XXXX, X, XX");
  EXPECT_EQ(Text("m_lblScnrCfgPadCtVal"), "321");
  EXPECT_EQ(Text("m_lblScnrCfgRollerCtVal"), "654");
  EXPECT_EQ(Text("m_lblScnrCfgJamCtVal"), "7");
  EXPECT_EQ(Find<QSpinBox>("m_spnScnrCfgPwrSave")->value(), 25);
  EXPECT_EQ(Find<QSpinBox>("m_spnScnrCfgPwrOff")->value(), 480);
  EXPECT_TRUE(boxes.shown().empty());
}

TEST_F(DevicePage, SetReachesTheScannersNvram) {
  Find<QSpinBox>("m_spnScnrCfgPwrSave")->setValue(37);
  Find<QPushButton>("m_btnScnrCfgTimeoutSet")->click();
  Find<QSpinBox>("m_spnScnrCfgPwrOff")->setValue(120);
  Find<QPushButton>("m_btnScnrCfgOffTimeoutSet")->click();
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_EQ(engine->nvram().powerSavingTime, 37);
  EXPECT_EQ(engine->nvram().powerOffTime, 120);
  // The file is read as well as the engine's memory, to show that the new time was stored and not
  // merely held.
  const auto stored = sim::loadNvram(sim::nvramPath(kSerial));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->powerSavingTime, 37);
  // The page shows what the scanner now holds.
  EXPECT_EQ(Find<QSpinBox>("m_spnScnrCfgPwrSave")->value(), 37);
  EXPECT_EQ(Find<QSpinBox>("m_spnScnrCfgPwrOff")->value(), 120);
}

TEST_F(DevicePage, TheLampButtonsSwitchTheLamp) {
  Find<QPushButton>("m_btnScnrCfgWake")->click();
  EXPECT_TRUE(engine->lampOn());
  Find<QPushButton>("m_btnScnrCfgSleep")->click();
  EXPECT_FALSE(engine->lampOn());
  // One command for each click: neither button sends a second one or skips its own.
  EXPECT_EQ(LampCommands(), 2u);
  EXPECT_TRUE(boxes.shown().empty());
}

TEST_F(DevicePage, ACounterResetReachesTheNvram) {
  Find<QPushButton>("m_btnScnrCfgPadCtReset")->click();
  EXPECT_EQ(engine->nvram().padScanCount, 0u);
  // Resetting one counter must leave the others alone, so the roller count keeps its 654 from
  // SetUp.
  EXPECT_EQ(engine->nvram().rollerCount, 654u);
  EXPECT_EQ(Text("m_lblScnrCfgPadCtVal"), "0");
  EXPECT_TRUE(boxes.shown().empty());
}

// Another program holds the scanner longer than the page waits: the user is told and the
// scanner gets no lamp command.
TEST_F(DevicePage, AScannerHeldElsewhereIsReportedAndGetsNothing) {
  // Two sheets are loaded and the capture host is told to hold after one page, so it still has the
  // scanner when the page tries.
  ASSERT_EQ(bench.paper({"feeder", "2"}).status, 0);
  // Between fork and exec the child only runs the program: this process's threads (the
  // simulator's among them) may hold locks at the fork that the child must not wait on.
  const std::string out = (bench.root() / "held").string();
  testsupport::ForkedChild capture([&] {
    execl(CAPTURE_HOST, CAPTURE_HOST, "--out", out.c_str(), "--mode", "gray", "--dpi", "100", "--hold-after-pages", "1",
          "--hold-name", "panel-e2e", static_cast<char*>(nullptr));
    // Reached just when execl fails, since a successful call does not return.
    return 127;
  });
  bool held = false;
  // Up to 600 tries 50 ms apart, about 30 seconds. The event cannot be opened until the host has
  // made it, and the wait of 0 tests it without blocking.
  for (int i = 0; i < 600 && !held; ++i) {
    plat::Event e = plat::Event::open(u"Global\\panel-e2e-held");
    held = e && plat::wait(e, 0).status == plat::WaitStatus::Signalled;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(held) << "the capture host did not come to hold the scanner";
  // Counted just before the click, so lamp commands sent earlier do not matter.
  const std::size_t before = LampCommands();
  Find<QPushButton>("m_btnScnrCfgWake")->click();
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text, "The scanner is in use by another application.");
  EXPECT_EQ(LampCommands(), before);
  plat::Event go = plat::Event::open(u"Global\\panel-e2e-go");
  ASSERT_TRUE(go);
  go.set();
  // Once let go, the host has to finish its capture with exit code 0, which shows that the page's
  // attempt did not disturb it.
  EXPECT_EQ(capture.wait(60000), 0);
}

}  // namespace
}  // namespace paneltest
