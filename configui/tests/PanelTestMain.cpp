// The panel tests' main: one application object on Qt's offscreen platform for all tests,
// or none for the tests of a host that is no Qt program.
#include <gtest/gtest.h>

#include <QtWidgets/QApplication>

#include "platform/os/qtbridge/QtMessagePump.h"
#include "testsupport/QtRuntimeFolder.h"

// The leak checker of the address-sanitizer build: what the toolkit's libraries allocate
// for themselves (its screen and platform objects live until the process ends) is theirs,
// not the panel's.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libqoffscreen.so\nleak:libQt5Gui.so\nleak:libQt5Core.so\nleak:libQt5Widgets.so\nleak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const testsupport::QtRuntimeFolder runtime;
#ifdef FL5180_PANEL_HOST_WITHOUT_QT
  // A host that is no Qt program: the panel makes the application it needs.
  testing::InitGoogleTest(&argc, argv);
#else
  QApplication app(argc, argv);
  // As in a host: the platform's message-pumping waits keep the application's events going.
  plat::qthost::pumpQtEventsWhileWaiting();
  testing::InitGoogleTest(&argc, argv);
#endif
  return RUN_ALL_TESTS();
}
