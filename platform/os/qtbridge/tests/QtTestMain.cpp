// The Qt bridge tests' main: Qt's offscreen platform, and no application object, since
// some tests are about who makes it. Tests that need one make it (QtApp.h).
#include <gtest/gtest.h>

#include <QtCore/QByteArray>

#include "testsupport/QtRuntimeFolder.h"

// The leak checker of the address-sanitizer build: what the toolkit's libraries allocate
// for themselves (its screen and platform objects live until the process ends) is theirs,
// not the bridge's.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libqoffscreen.so\nleak:libQt5Gui.so\nleak:libQt5Core.so\nleak:libQt5Widgets.so\nleak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const testsupport::QtRuntimeFolder runtime;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
