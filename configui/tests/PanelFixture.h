// Test fixture of the panel: a machine with one imaging device whose key names the
// service class, a scriptable service, an answerer of message boxes, and helpers to read
// and write the driver options file.
#pragma once

#include <gtest/gtest.h>

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BoxAnswerer.h"
#include "FakePanelService.h"
#include "configui/NHScannerQTModule.h"
#include "testsupport/MachineRoot.h"

namespace paneltest {

inline constexpr char16_t kHalClsid[] = u"{7E5B1A40-3C2D-4F8E-9A61-0B2C3D4E5F60}";

// The device's class key: "0000" unless told otherwise.
struct DeviceKeyValues {
  std::u16string subKey = u"0000";
  std::u16string halClsid = kHalClsid;
  std::u16string friendlyName = u"Orbek Feedlark 5180 #2";
  std::u16string halModel = u"FL5180";
  std::optional<std::u16string> combineWith;
};

// A description of the device with or without the media sensor.
std::u16string DeviceDescription(bool mediaSensor);

class PanelTest : public ::testing::Test {
 protected:
  PanelTest();
  ~PanelTest() override;

  void WriteDeviceKey(const DeviceKeyValues& values);
  // The install folder of "HWProps.ini" on the host, created unless told otherwise.
  std::filesystem::path InstallFolder(bool create = true);
  std::filesystem::path OptionsFile() { return InstallFolder(false) / "HWProps.ini"; }
  void WriteOptions(const std::string& text);
  std::string ReadOptions();
  // The keys of section TWAIN in file order, and one value.
  std::vector<std::string> OptionKeys();
  std::string OptionValue(const std::string& key);
  // The per-user preset folder on the host (created).
  std::filesystem::path PresetFolder();
  void SetUserKind(const char* kind);
  void SetWindowsVersion(DWORD major, DWORD minor);

  // A property-sheet page as the sheet makes it: constructor, setGuid, service, controls.
  std::unique_ptr<NHScannerQTModule> MakePage(int index, bool withService = true);
  template <class W>
  W* Find(QWidget* page, const char* name) {
    W* w = page->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  // A user's doing that comes in while the page waits: posted as an event, and window
  // messages handled until it has run (a bounded wait; a failure when it never runs).
  static void WhileWaiting(const std::function<void()>& doing);
  // Handles window messages until the condition holds (a bounded wait); false when it
  // never does.
  static bool HandleEventsUntil(const std::function<bool()>& condition);
  // Handles window messages until the count-th message box has been shown and answered.
  void WaitForBoxes(std::size_t count);

  static void Changed(void* cookie, int value);
  int changedCalls = 0;
  int lastChangedValue = 0;

  testsupport::TempMachineRoot root;
  plat::com::ComPtr<FakePanelService> service = makeFakeService();
  BoxAnswerer boxes;
};

}  // namespace paneltest
