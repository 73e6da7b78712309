// The capture host's command line: the options a job takes, and the combinations it
// refuses before anything is started.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/plx/CaptureHost.h"
#include "testsupport/MachineRoot.h"

namespace plat::plx::capture {
namespace {

// Tries parseCaptureArguments by itself, then runCapture on options filled in by hand. The parser
// tests compare the fields a full argument list sets, the defaults left by an empty list, and a
// fragment of the error text for each refused list. The run tests work in a temporary machine root
// and compare the exit code and a fragment of the error stream.
TEST(CaptureHostArguments, OptionsMakeTheJob) {
  CaptureOptions o;
  // Starts true so that the check after the call shows the parser clears it, not that it was left
  // alone.
  bool help = true;
  std::string error;
  ASSERT_TRUE(parseCaptureArguments({"--source", "feeder", "--duplex", "--mode", "lineart", "--dpi", "300", "--out", "o",
                                     "--cancel-after-pages", "2", "--hold-after-pages", "1", "--hold-name", "h",
                                     "--block-size", "65536", "--blocks", "4", "--device", "SN1", "--quiet"},
                                    o, help, &error))
      << error;
  EXPECT_FALSE(help);
  EXPECT_TRUE(o.request.feeder);
  EXPECT_TRUE(o.request.duplex);
  EXPECT_EQ(o.request.mode, ColourMode::LineArt);
  EXPECT_EQ(o.request.dpi, 300u);
  EXPECT_EQ(o.outFolder, "o");
  EXPECT_EQ(o.cancelAfterPages, 2u);
  EXPECT_EQ(o.holdAfterPages, 1u);
  EXPECT_EQ(o.holdName, u"h");
  EXPECT_EQ(o.blockSize, 65536u);
  EXPECT_EQ(o.blockCount, 4u);
  EXPECT_EQ(o.device, "SN1");
  EXPECT_TRUE(o.quiet);

  CaptureOptions defaults;
  ASSERT_TRUE(parseCaptureArguments({}, defaults, help, &error));
  EXPECT_EQ(defaults.outFolder, ".");
  EXPECT_TRUE(defaults.request.feeder);
  EXPECT_FALSE(defaults.request.duplex);
}

TEST(CaptureHostArguments, RefusedCombinationsSayWhy) {
  // The block row sits exactly on the limit: 1073741824 bytes times 2 blocks is 2147483648, which
  // is 2 GiB and already refused.
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } rows[] = {
      {{"--source", "flatbed", "--duplex"}, "one side"},
      {{"--settings", "s.xml", "--mode", "gray"}, "exclude each other"},
      {{"--hold-after-pages", "1"}, "--hold-name"},
      {{"--hold-after-pages", "1", "--hold-name", "a\\b"}, "plain name"},
      {{"--dpi", "0"}, "--dpi"},
      {{"--dpi", "-5"}, "--dpi"},
      {{"--dpi", "12x"}, "--dpi"},
      {{"--mode", "sepia"}, "--mode"},
      {{"--source", "tray"}, "--source"},
      {{"--blocks", "0"}, "--blocks"},
      {{"--block-size", "1073741824", "--blocks", "2"}, "2 GiB"},
      {{"--out"}, "missing value"},
      {{"--colour"}, "unknown option"},
  };
  for (const auto& r : rows) {
    // front() needs a non-empty list, so an empty command line cannot become a row here.
    SCOPED_TRACE(r.args.front());
    CaptureOptions o;
    bool help = false;
    std::string error;
    EXPECT_FALSE(parseCaptureArguments(r.args, o, help, &error));
    EXPECT_NE(error.find(r.reason), std::string::npos) << error;
  }
}

// Without an installed suite the host ends with a clear reason and starts nothing.
TEST(CaptureHost, NoScannerNoJob) {
  testsupport::TempMachineRoot root;
  CaptureOptions o;
  o.outFolder = root.path() / "out";
  std::ostringstream out, err;
  EXPECT_EQ(runCapture(o, out, err), kFailed);
  EXPECT_NE(err.str().find("no Feedlark 5180 is plugged in"), std::string::npos) << err.str();
  // The refusal has to come before the output folder is made, so a failed run leaves no empty
  // folder behind.
  EXPECT_FALSE(std::filesystem::exists(o.outFolder));
}

// A settings file that cannot be read, or is empty, is a usage error found before any
// scanner is looked for.
TEST(CaptureHost, UnreadableSettingsFileIsAUsageError) {
  testsupport::TempMachineRoot root;
  // Opening the stream for writing is enough to create the file with no bytes in it; missing.xml
  // is left out on purpose.
  std::ofstream(root.path() / "empty.xml").flush();
  const struct {
    const char* file;
    const char* reason;
  } rows[] = {{"missing.xml", "cannot read"}, {"empty.xml", "is empty"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    CaptureOptions o;
    o.settingsFile = root.path() / r.file;
    std::ostringstream out, err;
    EXPECT_EQ(runCapture(o, out, err), kUsage);
    EXPECT_NE(err.str().find(r.reason), std::string::npos) << err.str();
  }
}

}  // namespace
}  // namespace plat::plx::capture
