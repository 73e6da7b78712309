// Test fixture of the panel.
#include "PanelFixture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QTimer>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/os/fs/Paths.h"
#include "platform/os/fs/ShellFolders.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"
#include "platform/os/registry/Key.h"

namespace paneltest {

namespace reg = plat::registry;

// Builds the machine that the panel tests run against and gives them ways to look at it. The
// constructor writes one device key and makes the fake service answer with the XML built here, so
// a test that wants another device or description overrides these before it calls MakePage. The
// options helpers go through the host file on each call and cache nothing. The waiting helpers all
// rest on HandleEventsUntil, which runs Qt events until a condition holds or time is up.
std::u16string DeviceDescription(bool mediaSensor) {
  std::u16string xml =
      u"<Scanner><HardwareSettings><SleepTimeout><Range><Value Minimum=\"1\" Maximum=\"240\" Step=\"1\" "
      u"Default=\"15\">15</Value></Range></SleepTimeout></HardwareSettings>";
  if (mediaSensor) xml += u"<Sensors><Item Name=\"Sensor\" Type=\"Media\" ID=\"Paper\"/></Sensors>";
  return xml + u"</Scanner>";
}

PanelTest::PanelTest() {
  WriteDeviceKey({});
  service->answer(PLXHAL_CC_GET_SUPPORTED, S_OK, DeviceDescription(true));
}

PanelTest::~PanelTest() = default;

void PanelTest::WriteDeviceKey(const DeviceKeyValues& v) {
  reg::Key key;
  // A failed ASSERT leaves only this method, so the caller goes on with a key that was not
  // written.
  ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, std::u16string(kImagingClassKey) + u"\\" + v.subKey,
                             reg::KEY_ALL_ACCESS, key),
            0u);
  // An empty class id writes no value at all, whereas the two names below are written even when
  // empty.
  if (!v.halClsid.empty()) key.setString(u"HAL_CLSID", v.halClsid);
  key.setString(u"FriendlyName", v.friendlyName);
  key.setString(u"HAL_MODEL", v.halModel);
  if (v.combineWith) key.setString(u"CombineWith", *v.combineWith);
}

std::filesystem::path PanelTest::InstallFolder(bool create) {
  const auto folder = plat::fs::toHostPath(u"C:\\Program Files (x86)\\Merrowind\\FL5180");
  if (create) std::filesystem::create_directories(folder);
  return folder;
}

// The temporary stream closes at the end of the statement, so the text is on disk before the test
// goes on.
void PanelTest::WriteOptions(const std::string& text) { std::ofstream(InstallFolder() / "HWProps.ini") << text; }

std::string PanelTest::ReadOptions() {
  // A file that does not exist reads as an empty string, and looking for it does not create the
  // install folder.
  std::ifstream in(OptionsFile());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> PanelTest::OptionKeys() {
  std::vector<std::string> keys;
  std::istringstream in(ReadOptions());
  std::string line;
  bool inTwain = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      // The flag falls again at the next section, so keys of other sections are left out.
      inTwain = line == "[TWAIN]";
      continue;
    }
    const auto eq = line.find('=');
    if (inTwain && eq != std::string::npos) keys.push_back(line.substr(0, eq));
  }
  return keys;
}

std::string PanelTest::OptionValue(const std::string& key) {
  std::istringstream in(ReadOptions());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Sections are ignored here and the first match wins: for key "A" the line "A=1" gives "1",
    // while "AB=1" does not match because the "=" is part of the prefix.
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "<missing>";
}

std::filesystem::path PanelTest::PresetFolder() {
  const auto folder = plat::fs::toHostPath(u"C:\\Users\\" + plat::fs::currentUserName() +
                                           u"\\AppData\\Local\\Merrowind\\TWAIN\\FL5180");
  std::filesystem::create_directories(folder);
  return folder;
}

void PanelTest::SetWindowsVersion(DWORD major, DWORD minor) {
  ASSERT_EQ(plat::kernel32::setWindowsVersion(plat::kernel32::WindowsVersion{major, minor, 0}), 0u);
}

bool PanelTest::HandleEventsUntil(const std::function<bool()>& condition) {
  QDeadlineTimer deadline(testsupport::kLongWaitMs);
  while (!condition() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // Asked once more after the deadline, so a condition met by the last batch of events still
  // counts.
  return condition();
}

void PanelTest::WhileWaiting(const std::function<void()>& doing) {
  // Shared with the timer's function, which may still run after a timed-out wait has returned.
  const auto done = std::make_shared<bool>(false);
  QTimer::singleShot(0, [doing, done] {
    doing();
    *done = true;
  });
  if (!HandleEventsUntil([done] { return *done; })) ADD_FAILURE() << "the posted doing never ran while the page waited";
}

void PanelTest::WaitForBoxes(std::size_t count) {
  if (!HandleEventsUntil([&] { return boxes.shown().size() >= count; }))
    ADD_FAILURE() << "message box " << count << " was never shown";
}

void PanelTest::Changed(void* cookie, int value) {
  auto* self = static_cast<PanelTest*>(cookie);
  ++self->changedCalls;
  self->lastChangedValue = value;
}

std::unique_ptr<NHScannerQTModule> PanelTest::MakePage(int index, bool withService) {
  // The fixture itself is the cookie that Changed casts back, so the page must not outlive it.
  auto page = std::make_unique<NHScannerQTModule>(nullptr, nullptr, this, index, &PanelTest::Changed);
  QString guid = QString::fromStdU16String(kHalClsid);
  page->setGuid(guid);
  if (withService) page->setModule_Instance(service.get());
  page->InitControls();
  return page;
}

}  // namespace paneltest
