// The device property sheet program with a property-page library of the tests' own
// (FakePages.dll): finding the device key and the library, the pages built in their tabs,
// what the pages do to the sheet's windows, Apply, OK and Cancel, and the pictures; and a
// damaged registry, named by the sheet and by the Qt host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frontends/qthost/tests/SheetReport.h"
#include "platform/os/base/Guid.h"
#include "platform/os/com/Registration.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/registry/Key.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/QtRuntimeFolder.h"
#include "testsupport/RunProgram.h"

namespace {

using qthost_test::Rect;
using qthost_test::Report;
namespace reg = plat::registry;

// Runs the property sheet program as a child process on a temporary machine root and checks what
// it prints. A test writes device keys into the registry, may set FAKE_PAGES_ variables to steer
// the fake page library, and starts the program through runSheet. The output is parsed into a
// Report, whose lines and values are compared with the expected ones. Keys and variables must be
// in place before the run, because the child takes them from the root and from the inherited
// environment. Two tests also run the Qt host, on a registry or a root that cannot be used.
constexpr char16_t kClassKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\";
// Both class ids exist twice: as UTF-16 text for the registry values and as narrow text for
// comparison with the program's output. The two spellings of an id must stay equal, or the "fake:
// create" lines no longer match.
constexpr char16_t kHalClsid[] = u"{0C4F1A52-7D3E-4B8A-9E61-2F3A5B7C9D01}";
constexpr char16_t kInprocClsid[] = u"{5E2B8C14-93A7-4F06-B1D2-6A8C0E4F7B23}";
constexpr char kHalText[] = "{0C4F1A52-7D3E-4B8A-9E61-2F3A5B7C9D01}";
constexpr char kInprocText[] = "{5E2B8C14-93A7-4F06-B1D2-6A8C0E4F7B23}";
// What the sheet's tests may set for the fake library (see FakePropertyPages.cpp).
constexpr const char* kFakeVariables[] = {"FAKE_PAGES_COUNT",  "FAKE_PAGES_UNNAMED", "FAKE_PAGES_REFUSE",
                                          "FAKE_PAGES_CHANGE", "FAKE_PAGES_APPLY",   "FAKE_PAGES_SIZE"};

// Each test gets its own root, so device keys written by one test are not there for the next. The
// environment is shared by the whole test process and has to be cleaned by hand.
class PropSheet : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what the caller's shell may have set, since the child inherits it. TearDown clears
    // again, so a variable set in one test does not steer a later one.
    for (const char* name : kFakeVariables) unsetenv(name);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  void TearDown() override {
    for (const char* name : kFakeVariables) unsetenv(name);
  }
  // The ASSERT macros here return from this helper, not from the test that called it: the failure
  // is recorded, but the test goes on to run the sheet with a half-written key.
  static void writeDeviceKey(const std::u16string& name, const std::u16string& friendlyName,
                             const std::u16string& configUi) {
    reg::Key key;
    ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, kClassKey + name, reg::KEY_ALL_ACCESS, key), 0u);
    ASSERT_EQ(key.setString(u"FriendlyName", friendlyName), 0u);
    ASSERT_EQ(key.setString(u"HAL_CLSID", kHalClsid), 0u);
    ASSERT_EQ(key.setString(u"INPROC_CLSID", kInprocClsid), 0u);
    // An empty configUi leaves the CONFIG_UI value out altogether, which makes a device that has
    // no property pages, not one with an empty library name.
    if (!configUi.empty()) {
      ASSERT_EQ(key.setString(u"CONFIG_UI", configUi), 0u);
    }
  }
  static testsupport::ProgramResult runSheet(std::vector<std::string> args) {
    // The program path goes in front, so callers pass the options alone. args is taken by value,
    // which lets it be changed here and moved on.
    args.insert(args.begin(), PROP_SHEET);
    return testsupport::runProgram(std::move(args), 60000);
  }
  // root has to be declared before runtime: members are built in declaration order, and runtime
  // needs the root's path.
  testsupport::TempMachineRoot root;
  const testsupport::QtRuntimeFolder runtime{root.path()};
};

TEST_F(PropSheet, BuildsEachPageInItsTabAndShowsWhatThePageDidToTheSheet) {
  // None of the fake library's variables is set, so this test pins its default behaviour: two
  // named pages, both created.
  writeDeviceKey(u"0000", u"Fake Scanner", u"FakePages.dll");
  const auto run = runSheet({"--report"});
  ASSERT_EQ(run.status, 0) << run.output;
  const Report report(run.output);
  EXPECT_EQ(std::filesystem::path(report.values.at("panel")).filename(), "FakePages.dll");
  EXPECT_EQ(report.values.at("device"), "Fake Scanner");
  EXPECT_EQ(report.values.at("count"), "2");
  EXPECT_EQ(report.values.at("name 0"), "Device settings");
  EXPECT_EQ(report.values.at("name 1"), "Driver settings");
  EXPECT_EQ(report.values.at("create 0"), "1");
  EXPECT_EQ(report.values.at("create 1"), "1");
  EXPECT_EQ(report.values.at("pages"), "2");
  // The pages get the in-process module's class, the device's service instance, a module
  // handle and their page window, in a single-threaded apartment.
  for (int i : {0, 1})
    EXPECT_TRUE(report.has("fake: create " + std::to_string(i) + " instance=given classId=" + kInprocText +
                           " halClsid=" + kHalText + " apartment=sta page=PropPage"))
        << run.output;

  // The first page grew everything: its page window holds 520 x 440 and a 6-pixel border,
  // the tab control and the sheet grew alike and the buttons moved as far.
  const Rect pageBefore = report.rect("before 0", "page");
  const Rect pageAfter = report.rect("after 0", "page");
  // The border counts on both sides: 520 + 2 * 6 = 532 wide and 440 + 2 * 6 = 452 high.
  EXPECT_EQ(pageAfter.width(), 532) << run.output;
  EXPECT_EQ(pageAfter.height(), 452);
  EXPECT_EQ(pageAfter.left, pageBefore.left);
  const Rect tabBefore = report.rect("before 0", "tab");
  const Rect tabAfter = report.rect("after 0", "tab");
  // How far the tab control's right and bottom edges moved. The sheet's growth and the buttons'
  // shift are checked against these two distances instead of fixed numbers, so the starting layout
  // may change without breaking the test.
  const int dx = tabAfter.right - tabBefore.right;
  const int dy = tabAfter.bottom - tabBefore.bottom;
  EXPECT_GT(dx, 0);
  EXPECT_GT(dy, 0);
  const Rect sheetBefore = report.rect("before 0", "sheet");
  const Rect sheetAfter = report.rect("after 0", "sheet");
  EXPECT_EQ(sheetAfter.width(), sheetBefore.width() + dx);
  EXPECT_EQ(sheetAfter.height(), sheetBefore.height() + dy);
  for (const char* button : {"OK", "Cancel", "&Apply", "Help"}) {
    SCOPED_TRACE(button);
    const Rect before = report.rect("before 0", button);
    const Rect after = report.rect("after 0", button);
    EXPECT_EQ(after.left, before.left + dx);
    EXPECT_EQ(after.top, before.top + dy);
    // Buttons are moved, not stretched: left and top shift by dx and dy while the width stays as
    // it was.
    EXPECT_EQ(after.width(), before.width());
  }
  // The page's content sits in its page window at (6, 6).
  Rect content;
  // The "content 0" value is a bare "l,t,r,b" without a window name, so Report::rect cannot read
  // it. Were the text malformed, the fields not read would stay 0 and the comparison would fail.
  std::sscanf(report.values.at("content 0").c_str(), "%d,%d,%d,%d", &content.left, &content.top, &content.right,
              &content.bottom);
  // Right and bottom are the offset plus the content's size: 6 + 520 = 526 and 6 + 440 = 446, both
  // counted from the page window's corner.
  EXPECT_EQ(content, (Rect{pageAfter.left + 6, pageAfter.top + 6, pageAfter.left + 526, pageAfter.top + 446}));
  // The second page found the sheet big enough: nothing else moved.
  EXPECT_EQ(report.rect("after 1", "tab"), report.rect("before 1", "tab"));
  EXPECT_EQ(report.rect("after 1", "sheet"), report.rect("before 1", "sheet"));
  // What the page asked of the windows, as logged, and every page built is destroyed
  // when the sheet closes.
  EXPECT_EQ(report.missing({"call 0: SendMessage(#32770, 0x0474, 0, 0)", "call 0: LockWindowUpdate(#32770)",
                            "call 0: RedrawWindow(#32770, 0x0001)", "destroy 0", "destroy 1", "fake: destroy 0",
                            "fake: destroy 1"}),
            std::vector<std::string>{})
      << run.output;
}

TEST_F(PropSheet, TakesTheFirstDeviceKeyWithPropertyPagesOrTheOneNamed) {
  // Key 0000 comes first but has no CONFIG_UI, so the plain run has to pass over it and settle on
  // 0001, not on the last key that would do.
  writeDeviceKey(u"0000", u"Scanner Without Pages", u"");
  writeDeviceKey(u"0001", u"First Scanner", u"FakePages.dll");
  writeDeviceKey(u"0002", u"Second Scanner", u"FakePages.dll");
  auto run = runSheet({"--report"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Report(run.output).values.at("device"), "First Scanner");
  run = runSheet({"--report", "--device", "Second Scanner"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Report(run.output).values.at("device"), "Second Scanner");
  // Naming a device does not lift the need for property pages: the key exists, yet the program
  // ends with status 1 as if no device were there.
  run = runSheet({"--report", "--device", "Scanner Without Pages"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("no imaging device"), std::string::npos) << run.output;
}

TEST_F(PropSheet, FindsTheLibraryBesideTheInProcessModule) {
  const std::filesystem::path folder = plat::fs::toHostPath(u"C:\\Program Files\\Common Files\\Merrowind");
  std::filesystem::create_directories(folder);
  // The library is copied under another name, so that it can be found in this folder and not by
  // the ordinary library search that serves FakePages.dll in the other tests.
  std::filesystem::copy_file(FAKE_PAGES, folder / "FakeSheetPages.dll");
  GUID inproc{};
  ASSERT_TRUE(plat::parseGuid(kInprocClsid, inproc));
  // Registers just the module's path; no FL5180IP.dll is put there. The folder of the registered
  // path is what leads to the page library.
  ASSERT_EQ(
      plat::com::registerInprocServer(inproc, u"C:\\Program Files\\Common Files\\Merrowind\\FL5180IP.dll", u"Both"),
      S_OK);
  // The name is written in lower case while the file is FakeSheetPages.dll, so the lookup also has
  // to ignore case.
  writeDeviceKey(u"0000", u"Fake Scanner", u"fakesheetpages.dll");
  const auto run = runSheet({"--report"});
  ASSERT_EQ(run.status, 0) << run.output;
  const Report report(run.output);
  // Both paths are made canonical first, so that links or a different spelling of the same folder
  // do not count as a difference.
  EXPECT_EQ(std::filesystem::weakly_canonical(report.values.at("panel")),
            std::filesystem::weakly_canonical(folder / "FakeSheetPages.dll"));
  EXPECT_EQ(report.values.at("pages"), "2");
}

TEST_F(PropSheet, ALibraryThatCannotBeFoundOrLacksAnExportEndsTheProgram) {
  struct Case {
    std::u16string configUi;
    std::string message;
  };
  // One name that matches no library, and one library that loads but lacks the page functions.
  // They fail at different steps, so each has its own message.
  const Case cases[] = {
      {u"NoSuchPages.dll", "is neither on the library search path nor beside the in-process module"},
      {u"QtHostKeptModule.dll", "has no export GetHWPPCount"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Writes the same key 0000 again in each turn, which replaces the CONFIG_UI of the turn
    // before.
    writeDeviceKey(u"0000", u"Fake Scanner", c.configUi);
    const auto run = runSheet({"--report"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
}

TEST_F(PropSheet, WithoutADeviceThereIsNoSheet) {
  const auto run = runSheet({"--report"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("no imaging device"), std::string::npos) << run.output;
}

// A registry that cannot be read is no machine without scanners: the sheet and the Qt host
// name the damaged registry and fail, as the machine's other programs do.
TEST_F(PropSheet, ADamagedRegistryIsNamedByTheSheetAndTheQtHost) {
  writeDeviceKey(u"0000", u"Fake Scanner", u"FakePages.dll");
  // Cutting the file to 0 bytes keeps it in place but unreadable as a registry, unlike a missing
  // root, which the next test covers. The key has to be written first, so that there is a file to
  // cut.
  std::filesystem::resize_file(root.path() / "registry.db", 0);
  const std::string damaged = "the machine's registry " + (root.path() / "registry.db").string() +
                              " is damaged (error 1015), so no scanner can be found; restore it";
  // Each program runs with and without --report, because the error must be told in both ways of
  // starting it.
  const std::vector<std::vector<std::string>> runs = {
      {PROP_SHEET}, {PROP_SHEET, "--report"}, {QT_HOST}, {QT_HOST, "--report"}};
  for (const auto& argv : runs) {
    SCOPED_TRACE(argv.size() > 1 ? argv[0] + " " + argv[1] : argv[0]);
    const auto run = testsupport::runProgram(argv, 60000);
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(damaged), std::string::npos) << run.output;
    // A damaged registry must not be taken for an empty one, so the message for a machine without
    // devices may not appear.
    EXPECT_EQ(run.output.find("no imaging device"), std::string::npos) << run.output;
  }
}

// A machine that does not exist is named as missing by the sheet and the Qt host, with how
// to make one, not as a machine whose registry is damaged; nothing is made.
TEST_F(PropSheet, AMachineThatDoesNotExistIsNamedByTheSheetAndTheQtHost) {
  const std::filesystem::path gone = root.path() / "gone";
  const std::string missing =
      "no machine root at " + gone.string() + " (fl5180-machine create makes one), so no scanner can be found";
  const std::vector<std::vector<std::string>> runs = {{PROP_SHEET, "--report"}, {QT_HOST, "--report"}};
  // Points the children at a folder that was not made. The loop below uses EXPECT and not ASSERT,
  // so a failure still reaches the line that puts the fixture's root back.
  setenv("FL5180_MACHINE_ROOT", gone.c_str(), 1);
  for (const auto& argv : runs) {
    SCOPED_TRACE(argv[0]);
    const auto run = testsupport::runProgram(argv, 60000);
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(missing), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("restore it"), std::string::npos) << run.output;
  }
  setenv("FL5180_MACHINE_ROOT", root.path().c_str(), 1);
  // Looking for a machine must leave the disk as it was: neither program may create the folder it
  // was pointed at.
  EXPECT_FALSE(std::filesystem::exists(gone));
}

TEST_F(PropSheet, APageTheLibraryRefusesGetsNoTabAndIsNotDestroyed) {
  writeDeviceKey(u"0000", u"Fake Scanner", u"FakePages.dll");
  // The value is the index of the page to refuse, here the first one.
  setenv("FAKE_PAGES_REFUSE", "0", 1);
  const auto pictures = root.path() / "pictures";
  const auto run = runSheet({"--report", "--screenshot", pictures.string()});
  ASSERT_EQ(run.status, 0) << run.output;
  const Report report(run.output);
  EXPECT_EQ(report.values.at("create 0"), "0");
  // Pages keep the library's index in the report even when an earlier one is refused: the only tab
  // belongs to page 1, and its lines are still "create 1" and "destroy 1".
  EXPECT_EQ(report.values.at("create 1"), "1");
  EXPECT_EQ(report.values.at("pages"), "1");
  EXPECT_FALSE(report.has("destroy 0"));
  EXPECT_TRUE(report.has("destroy 1"));
  EXPECT_FALSE(std::filesystem::exists(pictures / "sheet-device-settings.png"));
  EXPECT_TRUE(std::filesystem::exists(pictures / "sheet-driver-settings.png"));
}

TEST_F(PropSheet, APageWithoutANameIsNotBuiltAndAnOversizedCountIsCut) {
  writeDeviceKey(u"0000", u"Fake Scanner", u"FakePages.dll");
  setenv("FAKE_PAGES_COUNT", "1000000", 1);
  // "1+" takes the name from page 1 and from those after it, so page 0 is the one page left to
  // build.
  setenv("FAKE_PAGES_UNNAMED", "1+", 1);
  const auto run = runSheet({"--report"});
  ASSERT_EQ(run.status, 0) << run.output;
  const Report report(run.output);
  EXPECT_EQ(report.values.at("count"), "1000000");
  EXPECT_EQ(report.values.at("name 1"), "none");
  // The reported count stays 1000000, but names are asked for indexes 0 to 99 alone: "name 99" is
  // there and "name 100" is not. Without that cut the program would loop a million times.
  EXPECT_EQ(report.values.at("name 99"), "none");
  EXPECT_FALSE(report.hasKey("name 100"));
  EXPECT_FALSE(report.hasKey("create 1"));
  EXPECT_EQ(report.values.at("pages"), "1");
}

TEST_F(PropSheet, ANegativeCountBuildsNothing) {
  writeDeviceKey(u"0000", u"Fake Scanner", u"FakePages.dll");
  // Checks that a count below zero is treated as no pages, not as a huge unsigned number. The
  // sheet still opens and ends with status 0.
  setenv("FAKE_PAGES_COUNT", "-3", 1);
  const auto run = runSheet({"--report"});
  ASSERT_EQ(run.status, 0) << run.output;
  const Report report(run.output);
  EXPECT_FALSE(report.hasKey("name 0"));
  EXPECT_EQ(report.values.at("pages"), "0");
}

TEST_F(PropSheet, ApplyIsEnabledByAChangedPageAndAppliesEveryPage) {
  writeDeviceKey(u"0000", u"Fake Scanner", u"FakePages.dll");
  // Unchanged pages: Apply is disabled, and pressing it does nothing.
  auto run = runSheet({"--report", "--click", "apply"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(Report(run.output).has("click: apply")) << run.output;
  // The fake library prints its own "fake: apply" lines, so their absence shows that no page was
  // asked to store, beyond the sheet not logging the click.
  EXPECT_EQ(run.output.find("fake: apply"), std::string::npos);

  setenv("FAKE_PAGES_CHANGE", "1", 1);
  // Two presses in one run: the first stores both pages, the second is there to meet a disabled
  // button.
  run = runSheet({"--report", "--click", "apply", "--click", "apply"});
  ASSERT_EQ(run.status, 0) << run.output;
  const Report report(run.output);
  EXPECT_EQ(report.missing({"changed 0: 1", "changed 1: 1", "click: apply", "apply 0: 1", "apply 1: 1", "fake: apply 0",
                            "fake: apply 1"}),
            std::vector<std::string>{})
      << run.output;
  // Once stored, nothing is left to apply: the second press finds Apply disabled.
  EXPECT_EQ(std::count(report.lines.begin(), report.lines.end(), "click: apply"), 1);
}

TEST_F(PropSheet, OkAppliesAndClosesCancelClosesWithoutApplying) {
  writeDeviceKey(u"0000", u"Fake Scanner", u"FakePages.dll");
  auto run = runSheet({"--report", "--click", "ok"});
  ASSERT_EQ(run.status, 0) << run.output;
  Report report(run.output);
  EXPECT_TRUE(report.has("apply 0: 1")) << "OK applies every page, changed or not";
  EXPECT_TRUE(report.has("apply 1: 1"));
  // position gives the number of lines for a line that is absent, so the order is checked after
  // has has shown that "apply 1: 1" is present. Storing must come before the first page is
  // destroyed.
  EXPECT_LT(report.position("apply 1: 1"), report.position("destroy 0"));

  run = runSheet({"--report", "--click", "cancel"});
  ASSERT_EQ(run.status, 0) << run.output;
  report = Report(run.output);
  EXPECT_TRUE(report.has("click: cancel"));
  EXPECT_EQ(run.output.find("fake: apply"), std::string::npos);
  // Cancel skips storing, not cleaning up: both pages are still destroyed.
  EXPECT_TRUE(report.has("destroy 0"));
  EXPECT_TRUE(report.has("destroy 1"));
}

TEST_F(PropSheet, APageThatCannotStoreItsChangesKeepsTheSheetOpen) {
  writeDeviceKey(u"0000", u"Fake Scanner", u"FakePages.dll");
  setenv("FAKE_PAGES_CHANGE", "1", 1);
  // Makes the fake pages report failure when asked to store; together with the change flag, Apply
  // has something to store and cannot.
  setenv("FAKE_PAGES_APPLY", "0", 1);
  // The clicks run in order on one sheet. OK fails and leaves it open, Apply can then still be
  // pressed, and Cancel finally closes it, without which the run would have no end.
  const auto run = runSheet({"--report", "--click", "ok", "--click", "apply", "--click", "cancel"});
  ASSERT_EQ(run.status, 0) << run.output;
  const Report report(run.output);
  EXPECT_TRUE(report.has("apply 0: 0"));
  // Still open, and Apply still enabled: the later clicks reach the sheet.
  EXPECT_TRUE(report.has("click: apply")) << run.output;
  EXPECT_TRUE(report.has("click: cancel"));
  EXPECT_LT(report.position("click: cancel"), report.position("destroy 0"));
}

TEST_F(PropSheet, TakesOnePicturePerTab) {
  writeDeviceKey(u"0000", u"Fake Scanner", u"FakePages.dll");
  const auto pictures = root.path() / "pictures";
  // Runs without --report, so the sheet's own lines are not asked for; the "fake:" line checked at
  // the end is printed by the library itself.
  const auto run = runSheet({"--screenshot", pictures.string()});
  ASSERT_EQ(run.status, 0) << run.output;
  for (const char* name : {"sheet-device-settings.png", "sheet-driver-settings.png"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::filesystem::exists(pictures / name)) << run.output;
    // A size above 1000 bytes tells a drawn page from an empty or cut-off picture file.
    EXPECT_GT(std::filesystem::file_size(pictures / name), 1000u);
  }
  EXPECT_NE(run.output.find("fake: destroy 1"), std::string::npos) << "the pages end with the sheet";
}

TEST_F(PropSheet, AnUnknownOptionIsRefused) {
  writeDeviceKey(u"0000", u"Fake Scanner", u"FakePages.dll");
  // One option that does not exist and one known option with a value it does not take.
  for (const auto& args : {std::vector<std::string>{"--frobnicate"}, std::vector<std::string>{"--click", "help"}}) {
    const auto run = runSheet(args);
    EXPECT_EQ(run.status, 1) << run.output;
    // The arguments must be refused before any page is built, though a usable device key is
    // present.
    EXPECT_EQ(run.output.find("fake: create"), std::string::npos);
  }
}

}  // namespace
