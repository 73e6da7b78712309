// The calibration and raw-data operations of the scanner object against a scripted
// transport: the calibration format and its decisions, the trimmed column means, the dark
// offsets and white gains with every target and offset choice, the table orders and sends,
// the raw-line statistics of the optical-unit adjustment with its pixel-range fallbacks, the
// kept raw-data control and the optical-unit block, the dump files, and the refusals
// (failed commands, formats the library cannot take, a busy or missing device).
#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/scanner/Calibration.h"
#include "devcore/tests/NvramScriptedScanner.h"
#include "devcore/tests/TransportFixture.h"

namespace devcoretest {
namespace {

using Bytes = std::vector<BYTE>;
using Words = std::vector<WORD>;

// Reads share one qualifier, 0x0A0D, so a test names just the data type and the byte count. The
// tests compare whole blocks, which also catches a wrong qualifier or a stray byte.
Bytes ReadBlock(BYTE type, DWORD length) { return DataBlock(0x28, type, 0x0A0D, length); }
// The qualifier is a parameter here because the shading tables go out under one data type, 0x82,
// and the qualifier is what tells dark from white and one channel from another.
Bytes SendBlock(BYTE type, WORD qualifier, DWORD length) { return DataBlock(0x2A, type, qualifier, length); }

// High byte first, as the device's records want it. It overwrites and does not append, so b must
// already hold at + 2 bytes.
void Put16(Bytes& b, std::size_t at, WORD value) {
  b[at] = static_cast<BYTE>(value >> 8);
  b[at + 1] = static_cast<BYTE>(value);
}
// Undoes Put16: the bytes 0x40, 0x00 give 16384.
WORD Get16(const Bytes& b, std::size_t at) { return static_cast<WORD>((b[at] << 8) | b[at + 1]); }

// A calibration format as the device sends it.
struct Format {
  // The defaults describe the simplest calibration: one gray pixel of one byte, no dark pass, and
  // a flag that lets it run. A test then sets just the fields it is about.
  WORD pixels = 1;
  BYTE width = 1;
  BYTE lines = 16;
  BYTE flag = 0;
  BYTE ability1 = 0;
  // In the order red, green, blue, like dark below. A target of 200 makes the arithmetic easy: a
  // white sample of 99 counts as 100 and gives a gain of exactly 2, written 32768.
  WORD shading[3] = {200, 200, 200};
  WORD dark[3] = {0, 0, 0};
  WORD trueGrayTarget = 0;
  WORD trueGrayDark = 0;
};

// Lays the record out byte by byte instead of copying a struct, since several words stand at odd
// offsets. Bytes 26 to 31 stay zero.
Bytes Wire(const Format& f) {
  Bytes b(32, 0);
  Put16(b, 0, f.pixels);
  b[2] = f.width;
  b[3] = f.lines;
  b[4] = f.flag;
  b[5] = f.ability1;
  b[6] = 0x11;  // the gains are the device's own
  b[7] = 0x22;
  b[8] = 0x33;
  // The three targets take bytes 9 to 14 and the three dark offsets bytes 15 to 20, so the last
  // word, blue's offset at 19, ends right before the byte set at 21.
  for (std::size_t c = 0; c < 3; ++c) {
    Put16(b, 9 + 2 * c, f.shading[c]);
    Put16(b, 15 + 2 * c, f.dark[c]);
  }
  b[21] = 0x44;
  Put16(b, 22, f.trueGrayTarget);
  Put16(b, 24, f.trueGrayDark);
  return b;
}

// Reference data of lines lines of samples samples, each sample value(line, position).
Bytes Reference(DWORD lines, DWORD samples, const std::function<BYTE(DWORD, DWORD)>& value) {
  // Line after line: the sample at position x of line l lands at index l * samples + x, so a
  // column is found by stepping a whole line at a time.
  Bytes b;
  for (DWORD l = 0; l < lines; ++l)
    for (DWORD x = 0; x < samples; ++x) b.push_back(value(l, x));
  return b;
}

// A shading table sent: its qualifier and its values.
struct Sent {
  // Compared as a whole, so a table with the right values under the wrong qualifier still fails a
  // test.
  WORD qualifier;
  Words values;
  friend bool operator==(const Sent&, const Sent&) = default;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Sent. Without it a failed comparison would print raw bytes instead of the qualifier and the
// gains.
void PrintTo(const Sent& s, std::ostream* os) {
  *os << "q" << s.qualifier << " {";
  for (WORD v : s.values) *os << v << ",";
  *os << "}";
}

constexpr BYTE kModeGray = 2;
constexpr BYTE kModeColor = 4;
// This bit and the four after it belong to the format's ability1. It announces a dark pass: one
// more read before the white data and a dark table sent before the white one.
constexpr BYTE kDark = 0x04;
constexpr BYTE kColor = 0x08;
constexpr BYTE kSeparate = 0x01;
constexpr BYTE kInterleaved = 0x10;
constexpr BYTE kChannelData = 0x40;
// A bit of the inquiry's AbilityEx3, not of ability1. The raw-line tests use the same value 0x80
// in ability1, where it has another meaning: data in channel blocks.
constexpr BYTE kTrueGray = 0x80;

// Plays the device's part in a calibration. A test queues the answers the reads will take, runs
// the operation once, then judges it by the recorded commands, the tables in them, the error code
// and the log. Tests with several cases call Renew before each one, so that queued answers and
// recorded calls do not run from one case into the next.
class Calibration : public NvramScannerTest {
 protected:
  // The starting point of the tests: gray mode with filter 2, which makes green's target and
  // offset the ones that count, and no true-gray ability. A command scripted to fail reports 154.
  void Configure() override {
    scanner->FWParam().ScanMode = kModeGray;
    scanner->FWParam().ColorFilter = 2;
    scanner->Inquiry().AbilityEx3 = 0;
    io.failStatus = 154;
  }

  // Answers the format and the reference data the format asks for, and runs the operation.
  BOOL Calibrate(const Format& f, const Bytes& dark, const Bytes& white) {
    // The queue must follow the order of the reads: format, dark, white. Dark data is queued just
    // when the format announces it; otherwise the white read would be handed the dark bytes.
    io.answers.push_back(Wire(f));
    if ((f.ability1 & kDark) != 0) io.answers.push_back(dark);
    io.answers.push_back(white);
    return scanner->Do_Calibration();
  }

  // The shading tables sent, in order.
  std::vector<Sent> Sends() const {
    std::vector<Sent> sends;
    for (const ScriptedIo::Call& call : io.calls) {
      // Keeps the table sends and skips the reads, which are recorded in the same list.
      if (call.block[0] != 0x2A || call.block[2] != 0x82) continue;
      // Rebuilds the block from its own qualifier and the size of the data sent with it. Any test
      // that calls Sends therefore also checks that the length in the command agrees with the
      // data.
      EXPECT_EQ(call.block, SendBlock(0x82, Get16(call.block, 4), static_cast<DWORD>(call.dataOut.size())));
      Sent s{Get16(call.block, 4), {}};
      // Joins the bytes to big-endian words. The bound i + 1 leaves out an odd last byte instead
      // of reading past the end.
      for (std::size_t i = 0; i + 1 < call.dataOut.size(); i += 2) s.values.push_back(Get16(call.dataOut, i));
      sends.push_back(s);
    }
    return sends;
  }
  // The white gain of a gray one-pixel calibration without a dark pass.
  WORD GrayGain(Format f, const Bytes& white) {
    // The format is taken by value, so the caller's copy stays as it was. With one pixel, each
    // byte of white is one line, and the line count is a BYTE, so at most 255 samples can be
    // passed.
    f.pixels = 1;
    f.lines = static_cast<BYTE>(white.size());
    EXPECT_TRUE(Calibrate(f, {}, white));
    const std::vector<Sent> sends = Sends();
    // ASSERT macros need a function returning void, so the failure is added by hand. The 0
    // returned cannot pass for a gain, whose lowest value is 16384.
    if (sends.size() != 1 || sends[0].values.size() != 1) {
      ADD_FAILURE() << "expected one white table of one value";
      return 0;
    }
    return sends[0].values[0];
  }
  // The dark value of a gray one-pixel calibration.
  WORD GrayDark(Format f, const Bytes& dark) {
    // Works like GrayGain with the dark bit added. The white data is a constant 200, because the
    // dark table is the one looked at; it goes out first and so is sends[0].
    f.pixels = 1;
    f.lines = static_cast<BYTE>(dark.size());
    f.ability1 |= kDark;
    EXPECT_TRUE(Calibrate(f, dark, Bytes(dark.size(), 200)));
    const std::vector<Sent> sends = Sends();
    if (sends.size() != 2 || sends[0].values.size() != 1) {
      ADD_FAILURE() << "expected a dark and a white table of one value";
      return 0;
    }
    return sends[0].values[0];
  }
  // Whether a line after the first count lines contains text.
  bool LoggedAfter(std::size_t count, const std::string& text) const {
    // count is the number of lines logged before the step under test. Without it, a line left by
    // an earlier case of the same loop would satisfy the check.
    for (const std::string& line : TextsAfter(count))
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // The log anew at another level.
  void RestartLog(DWORD level) {
    // The global pointer gets its previous log back before this fixture's log is destroyed, so
    // that it does not point at a dead object while the new log is being started.
    pDebugLog.exchange(previous);
    installed = false;
    log.reset();
    StartLog(level);
  }
  // Asks the current log for its folder, so the path must be formed while that log is alive, and
  // after RestartLog if the test calls it.
  std::filesystem::path DumpPath(const std::string& name) const {
    return HostPath(std::string(log->SaveFolder()) + name);
  }
};

// ---- the records and the column mean ------------------------------------------------------

TEST(CalibrationRecords, TheFormatsWordsComeBigEndianAndItsBytesAsTheyAre) {
  // Neighbouring fields hold different values and the two bytes of each word differ, so swapped
  // bytes, swapped fields or an offset wrong by one all show.
  Format f;
  f.pixels = 0x1234;
  f.width = 2;
  f.lines = 48;
  f.flag = 1;
  f.ability1 = 0x5D;
  f.shading[0] = 0x0102;
  f.shading[1] = 0x0304;
  f.shading[2] = 0x0506;
  f.dark[0] = 0x0708;
  f.dark[1] = 0x090A;
  f.dark[2] = 0x0B0C;
  f.trueGrayTarget = 0x0D0E;
  f.trueGrayDark = 0x0F10;
  const Bytes wire = Wire(f);
  const CaliFormat c = CaliFormatFromWire(wire.data());
  EXPECT_EQ(Value(c.pixelPerLine), 0x1234);
  EXPECT_EQ(c.bytesPerChannel, 2);
  EXPECT_EQ(c.LineCount, 48);
  EXPECT_EQ(c.flag, 1);
  EXPECT_EQ(c.ability1, 0x5D);
  EXPECT_EQ(c.rGain, 0x11);
  EXPECT_EQ(c.gGain, 0x22);
  EXPECT_EQ(c.bGain, 0x33);
  EXPECT_EQ(Value(c.RShading), 0x0102);
  EXPECT_EQ(Value(c.GShading), 0x0304);
  EXPECT_EQ(Value(c.BShading), 0x0506);
  EXPECT_EQ(Value(c.RDarkShading), 0x0708);
  EXPECT_EQ(Value(c.GDarkShading), 0x090A);
  EXPECT_EQ(Value(c.BDarkShading), 0x0B0C);
  EXPECT_EQ(c.TrueGray_Gain, 0x44);
  EXPECT_EQ(Value(c.TrueGray_ShadingTarget), 0x0D0E);
  EXPECT_EQ(Value(c.TrueGray_DarkShading), 0x0F10);
}

// The count dropped at each end is the size divided by 8 and cut down: 2 of 16, 1 of 8, 0 of 7.
// For the values 0 to 7 that leaves 1 to 6, whose sum 21 over 6 is 3.5, cut to 3. With seven
// values nothing goes, and 276 / 7 is cut to 39.
TEST(CalibrationRecords, TrimmedMeanDropsAnEighthAtEachEnd) {
  struct Case {
    const char* name;
    Bytes values;
    WORD mean;
  };
  Bytes outliers(14, 10);
  outliers.push_back(200);
  outliers.push_back(250);
  const Case cases[] = {
      {"two outliers among 16 fall among the 2 dropped at the top", outliers, 10},
      {"outliers at both ends of 16", {0, 1, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 254, 255}, 50},
      {"8 values drop one at each end", {7, 6, 5, 4, 3, 2, 1, 0}, 3},
      {"7 values drop nothing", {1, 2, 3, 4, 5, 6, 255}, 39},
      {"the mean is cut down", {10, 11}, 10},
      {"one value", {77}, 77},
      {"no values", {}, 0},
      {"255 values of 255", Bytes(255, 255), 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because TrimmedMean takes a writable pointer while the table of cases is const.
    Bytes values = c.values;
    EXPECT_EQ(TrimmedMean(values.data(), values.size()), c.mean);
  }
}

// ---- what the format decides ---------------------------------------------------------------

TEST_F(Calibration, TheFormatIsReadFirstAndEachFieldLogged) {
  Format f;
  f.pixels = 3;
  f.lines = 2;
  EXPECT_TRUE(Calibrate(f, {}, Bytes(6, 99)));
  ASSERT_GE(io.calls.size(), 2u);
  EXPECT_EQ(io.calls[0].block, ReadBlock(0x60, 32));
  // The read asks for pixels x bytes per sample x lines, here 3 x 1 x 2 = 6 bytes.
  EXPECT_EQ(io.calls[1].block, ReadBlock(0x61, 6));
  EXPECT_TRUE(Logged("CScanner::Do_Calibration"));
  EXPECT_TRUE(Logged("caliFormat.pixelPerLine          =3"));
  EXPECT_TRUE(Logged("caliFormat.LineCount             =2"));
  EXPECT_TRUE(Logged("caliFormat.TrueGray_ShadingTarget=0"));
  EXPECT_TRUE(Logged("CScanner::Do_Calibration=1"));
}

// Flag 3 skips the calibration in both cases. While a scan command is set, flag 1 is the one that
// still calibrates; without one, flags 0, 1 and 2 all do. Skipping counts as success: the call
// returns true with no error, so a caller cannot tell from the result whether tables were sent.
TEST_F(Calibration, TheFlagAndTheScanCommandDecideWhetherToCalibrate) {
  struct Case {
    BYTE flag;
    DWORD scanCommand;
    bool calibrates;
  };
  const Case cases[] = {{3, 0, false}, {3, 1, false}, {0, 1, false}, {2, 1, false},
                        {1, 1, true},  {0, 0, true},  {1, 0, true},  {2, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flag " << int{c.flag} << ", scan command " << c.scanCommand);
    Renew();
    scanner->Var().bScanCmdFlag = c.scanCommand;
    Format f;
    f.flag = c.flag;
    f.lines = 1;
    EXPECT_TRUE(Calibrate(f, {}, {199}));
    EXPECT_EQ(gErrorCode.load(), 0u);
    if (c.calibrates) {
      ASSERT_EQ(io.calls.size(), 3u);
      EXPECT_EQ(io.calls[1].block, ReadBlock(0x61, 1));
      // One white sample of 199 counts as 200 and equals the default target, so the gain is 1,
      // written 16384. The third call is this one table.
      EXPECT_EQ(Sends(), (std::vector<Sent>{{2, {16384}}}));
    } else {
      ASSERT_EQ(io.calls.size(), 1u) << "only the format is read";
      EXPECT_EQ(io.calls[0].block, ReadBlock(0x60, 32));
    }
  }
}

// Of the modes tried, 3 and above are colour and 0 and 2 are gray, unless the format's colour bit
// overrules the mode. The same six bytes are offered each time, so what changes is the data type
// of the read, 0x62 against 0x61, and the number of values sent back.
TEST_F(Calibration, ColourComesFromTheDeviceModeOrTheFormat) {
  struct Case {
    BYTE mode;
    BYTE ability1;
    bool colour;
  };
  const Case cases[] = {{0, 0, false}, {2, 0, false}, {2, kColor, true}, {3, 0, true}, {4, 0, true}, {11, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int{c.mode} << ", ability1 " << int{c.ability1});
    Renew();
    scanner->FWParam().ScanMode = c.mode;
    Format f;
    f.pixels = 2;
    f.lines = 3;
    f.ability1 = c.ability1;
    EXPECT_TRUE(Calibrate(f, {}, Bytes(6, 99)));
    ASSERT_GE(io.calls.size(), 2u);
    EXPECT_EQ(io.calls[1].block, ReadBlock(c.colour ? 0x62 : 0x61, 6));
    // Colour: one line of three channels of 2 pixels; gray: three lines of 2 pixels.
    const std::vector<Sent> sends = Sends();
    std::size_t values = 0;
    for (const Sent& s : sends) values += s.values.size();
    EXPECT_EQ(values, c.colour ? 6u : 2u);
  }
}

// ---- gains and offsets -----------------------------------------------------------------------

TEST_F(Calibration, TheWhiteGainIsTheTargetOverTheWhiteWithinOneAndTheLargestWord) {
  // The gain is target x 16384 / (mean + 1), cut down and then held between 16384 and 65535. The 1
  // added keeps a black column from dividing by zero: 200 x 16384 / 1 is far too large for a word
  // and becomes 65535. For target 201 and white 99, 201 x 16384 / 100 = 32931.84 gives 32931.
  struct Case {
    const char* name;
    WORD target;
    Bytes white;
    WORD gain;
  };
  // Sixteen values lose two at each end, which takes both outliers. The mean is 10, the divisor
  // 11, and the target of 22 then gives exactly gain 2.
  Bytes outliers(14, 10);
  outliers.push_back(200);
  outliers.push_back(250);
  const Case cases[] = {
      {"199 with target 200 is gain 1", 200, {199}, 16384},
      {"a white above the target is raised to gain 1", 200, {250}, 16384},
      {"a white of 99 with target 200 doubles", 200, {99}, 32768},
      {"the trimmed mean of 16 with two outliers is 10", 22, outliers, 32768},
      {"a black white takes the largest gain", 200, {0}, 65535},
      {"target 0 is gain 1", 0, {99}, 16384},
      {"the quotient is cut down", 201, {99}, 32931},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    Format f;
    // Green's target, because Configure set filter 2.
    f.shading[1] = c.target;
    EXPECT_EQ(GrayGain(f, c.white), c.gain);
  }
}

// Filters 1 to 3 pick red, green or blue. Any other filter falls back to the true-gray target if
// the inquiry has that ability, and to green if not. Just this fallback is limited: above 255 it
// becomes 240, while a target chosen by a filter is used as it is, so 300 stays 300.
TEST_F(Calibration, AGrayTargetFollowsTheDeviceFilterOrTheTrueGrayAbility) {
  struct Case {
    const char* name;
    BYTE filter;
    bool trueGray;
    WORD shading[3];
    WORD trueGrayTarget;
    WORD target;
  };
  const Case cases[] = {
      {"filter 1 red", 1, false, {110, 120, 130}, 140, 110},
      {"filter 2 green", 2, false, {110, 120, 130}, 140, 120},
      {"filter 3 blue", 3, true, {110, 120, 130}, 140, 130},
      {"no filter, no true gray: green", 0, false, {110, 120, 130}, 140, 120},
      {"no filter, true gray", 0, true, {110, 120, 130}, 140, 140},
      {"filter 4 is no filter", 4, true, {110, 120, 130}, 140, 140},
      {"a default green above 255 is 240", 0, false, {110, 300, 130}, 140, 240},
      {"a default true gray above 255 is 240", 0, true, {110, 120, 130}, 256, 240},
      {"a default of 255 stays", 0, true, {110, 120, 130}, 255, 255},
      {"a filter's target above 255 stays", 1, true, {300, 120, 130}, 400, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    scanner->FWParam().ColorFilter = c.filter;
    scanner->Inquiry().AbilityEx3 = c.trueGray ? kTrueGray : 0;
    Format f;
    std::copy(std::begin(c.shading), std::end(c.shading), f.shading);
    f.trueGrayTarget = c.trueGrayTarget;
    // A white of 100: the gain is target x 16384 / 100.
    EXPECT_EQ(GrayGain(f, {99}), std::clamp<DWORD>(DWORD{c.target} * 16384 / 100, 16384, 65535));
  }
}

// The value sent is the column's mean less the smaller of the offset and 5, and not below 0: 50
// with offset 9 gives 45, 50 with offset 2 gives 48, and 3 with offset 9 gives 0. The offset is
// chosen by filter and ability in the same way as the gray target.
TEST_F(Calibration, AGrayDarkValueLosesAtMostFiveOfItsChosenOffset) {
  struct Case {
    const char* name;
    BYTE filter;
    bool trueGray;
    WORD offsets[3];
    WORD trueGrayDark;
    BYTE dark;
    WORD value;
  };
  const Case cases[] = {
      {"filter 0 without true gray subtracts min(green, 5)", 0, false, {1, 9, 3}, 4, 50, 45},
      {"filter 0 without true gray, green below 5", 0, false, {1, 2, 3}, 4, 50, 48},
      {"filter 0 with true gray", 0, true, {1, 2, 3}, 4, 50, 46},
      {"filter 0 with a large true-gray offset", 0, true, {1, 2, 3}, 300, 50, 45},
      {"filter 1 red", 1, true, {1, 2, 3}, 4, 50, 49},
      {"filter 3 blue", 3, false, {1, 2, 3}, 4, 50, 47},
      {"floored at 0", 0, false, {0, 9, 0}, 0, 3, 0},
      {"no offset", 2, false, {0, 0, 0}, 0, 17, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    scanner->FWParam().ColorFilter = c.filter;
    scanner->Inquiry().AbilityEx3 = c.trueGray ? kTrueGray : 0;
    Format f;
    std::copy(std::begin(c.offsets), std::end(c.offsets), f.dark);
    f.trueGrayDark = c.trueGrayDark;
    // Eight equal samples have that same value as their trimmed mean, so the result shows the
    // effect of the offset alone.
    EXPECT_EQ(GrayDark(f, Bytes(8, c.dark)), c.value);
  }
}

// With the default offset of 0 the value sent is the mean itself. A plain mean of these sixteen
// samples would be 590 / 16, cut to 36, instead of 10.
TEST_F(Calibration, TheDarkColumnIsATrimmedMeanToo) {
  Bytes dark(14, 10);
  dark.push_back(200);
  dark.push_back(250);
  EXPECT_EQ(GrayDark(Format{}, dark), 10);
}

// The divisor is the white mean + 1 less the dark value already corrected by its offset. Dark 20
// with offset 5 leaves 15, so white 119 gives 120 - 15 = 105 and a gain of 200 x 16384 / 105, cut
// to 31207. When nothing is left, or less than nothing, the gain is the largest one and does not
// wrap round.
TEST_F(Calibration, TheWhiteLosesItsOffsetCorrectedDarkValue) {
  struct Case {
    const char* name;
    BYTE dark;
    WORD offset;
    BYTE white;
    WORD gain;
  };
  const Case cases[] = {
      {"white 120 less dark 20 is 100", 20, 0, 119, 32768},
      {"the dark value is taken after its offset", 20, 5, 119, 31207},
      {"a white equal to the dark value takes the largest gain", 50, 0, 49, 65535},
      {"a white below the dark value takes the largest gain", 50, 0, 30, 65535},
      {"a white one above the dark value", 50, 0, 50, 65535},
      {"a bright white stays gain 1", 10, 0, 250, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    Format f;
    f.lines = 4;
    f.ability1 = kDark;
    f.dark[1] = c.offset;
    EXPECT_TRUE(Calibrate(f, Bytes(4, c.dark), Bytes(4, c.white)));
    const std::vector<Sent> sends = Sends();
    ASSERT_EQ(sends.size(), 2u);
    // The offsets in the table are 0 and 5, so the cap of five does not come into play and the
    // expected value is a plain difference.
    EXPECT_EQ(sends[0], (Sent{5, {static_cast<WORD>(c.dark > c.offset ? c.dark - c.offset : 0)}}));
    EXPECT_EQ(sends[1], (Sent{2, {c.gain}}));
  }
}

// ---- colour tables and their sends -----------------------------------------------------------

// Two pixels of one line a channel (three lines together), dark offsets 1, 2, 3, white
// targets 100, 200, 300. Each case's white data is its dark data after the offsets plus 99,
// so every white is 100 and each gain names its channel: 16384, 32768, 49152.
TEST_F(Calibration, ColourTablesFollowTheDataLayoutAndGoOutAsTheFormatSays) {
  constexpr WORD R = 16384, G = 32768, B = 49152;
  // The same bytes mean different pixels in the two layouts. As triplets, red is 10 and 40 and
  // becomes 9 and 39; as channel blocks, red is 10 and 20 and becomes 9 and 19. Hence the two sets
  // of white data.
  const Bytes kDarkData = {10, 20, 30, 40, 50, 60};
  // The dark data less the offsets of pixel triplets, and of channel blocks, plus 99.
  const Bytes kTripletWhite = {108, 117, 126, 138, 147, 156};
  const Bytes kBlockWhite = {108, 118, 127, 137, 146, 156};
  struct Case {
    const char* name;
    BYTE ability1;
    Bytes dark;
    Bytes white;
    std::vector<Sent> sends;
  };
  // Two independent choices are crossed here: kChannelData says how the data arrives, kInterleaved
  // how the tables are laid out. Dark parts go out under qualifiers 3, 4, 5 and white parts under
  // 0, 1, 2; a whole interleaved table goes under 5 or 18. Splitting an interleaved table cuts it
  // into thirds by position and not by channel, so the first dark part is 9, 18: red and green of
  // pixel 0.
  const Case cases[] = {
      {"pixel triplets, tables in channel blocks, sent a channel at a time",
       kDark,
       kDarkData,
       kTripletWhite,
       {{3, {9, 39}}, {4, {18, 48}}, {5, {27, 57}}, {0, {R, R}}, {1, {G, G}}, {2, {B, B}}}},
      {"pixel triplets, tables interleaved, sent whole",
       kDark | kInterleaved,
       kDarkData,
       kTripletWhite,
       {{5, {9, 18, 27, 39, 48, 57}}, {18, {R, G, B, R, G, B}}}},
      {"pixel triplets, tables interleaved, sent in three parts",
       kDark | kInterleaved | kSeparate,
       kDarkData,
       kTripletWhite,
       {{3, {9, 18}}, {4, {27, 39}}, {5, {48, 57}}, {0, {R, G}}, {1, {B, R}}, {2, {G, B}}}},
      {"channel data, tables in channel blocks",
       kDark | kChannelData,
       kDarkData,
       kBlockWhite,
       {{3, {9, 19}}, {4, {28, 38}}, {5, {47, 57}}, {0, {R, R}}, {1, {G, G}}, {2, {B, B}}}},
      {"channel data, tables interleaved",
       kDark | kChannelData | kInterleaved,
       kDarkData,
       kBlockWhite,
       {{5, {9, 28, 47, 19, 38, 57}}, {18, {R, G, B, R, G, B}}}},
      {"channel data, tables in blocks, separate sends asked twice",
       kDark | kChannelData | kSeparate,
       kDarkData,
       kBlockWhite,
       {{3, {9, 19}}, {4, {28, 38}}, {5, {47, 57}}, {0, {R, R}}, {1, {G, G}}, {2, {B, B}}}},
      {"no dark pass: the white table alone", kInterleaved, {}, {99, 99, 99, 99, 99, 99}, {{18, {R, G, B, R, G, B}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    scanner->FWParam().ScanMode = kModeColor;
    Format f;
    f.pixels = 2;
    f.lines = 3;
    f.ability1 = c.ability1;
    f.dark[0] = 1;
    f.dark[1] = 2;
    f.dark[2] = 3;
    f.shading[0] = 100;
    f.shading[1] = 200;
    f.shading[2] = 300;
    EXPECT_TRUE(Calibrate(f, c.dark, c.white));
    if ((c.ability1 & kDark) != 0) {
      // The dark data has its own type, 0x66, which the gray tests expect as well; the type of the
      // white read is what tells colour from gray.
      EXPECT_EQ(io.calls[1].block, ReadBlock(0x66, 6));
      EXPECT_EQ(io.calls[2].block, ReadBlock(0x62, 6));
    }
    EXPECT_EQ(Sends(), c.sends);
    // The format, one or two data reads and the tables, nothing more. The first case makes 1 + 2 +
    // 6 = 9 commands.
    EXPECT_EQ(io.calls.size(), 1 + ((c.ability1 & kDark) != 0 ? 2u : 1u) + c.sends.size());
  }
}

TEST_F(Calibration, GrayTablesGoOutWholeWithTheirQualifiers) {
  struct Case {
    BYTE ability1;
    WORD dark;
    WORD white;
  };
  // A gray table is one channel, so kSeparate does not split it. It does change the white
  // qualifier, though: 17 is used for interleaved tables sent whole, and as soon as kSeparate is
  // set the qualifier is 2 again. The dark qualifier is 5 in all four cases.
  const Case cases[] = {{kDark, 5, 2},
                        {kDark | kSeparate, 5, 2},
                        {kDark | kSeparate | kInterleaved, 5, 2},
                        {kDark | kInterleaved, 5, 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.ability1});
    Renew();
    Format f;
    f.pixels = 3;
    f.lines = 2;
    f.ability1 = c.ability1;
    // Pixel p's dark value is p, its white 99 above it: every gain is 200 x 16384 / 100.
    const Bytes dark = Reference(2, 3, [](DWORD, DWORD x) { return static_cast<BYTE>(x); });
    const Bytes white = Reference(2, 3, [](DWORD, DWORD x) { return static_cast<BYTE>(x + 99); });
    EXPECT_TRUE(Calibrate(f, dark, white));
    EXPECT_EQ(io.calls[1].block, ReadBlock(0x66, 6));
    EXPECT_EQ(io.calls[2].block, ReadBlock(0x61, 6));
    EXPECT_EQ(Sends(), (std::vector<Sent>{{c.dark, {0, 1, 2}}, {c.white, {32768, 32768, 32768}}}));
  }
}

TEST_F(Calibration, EachPositionAveragesItsOwnColumn) {
  // Four lines of three gray pixels: pixel p holds 10p + line, whose trimmed mean (no value
  // is dropped among four) is 10p + 1.
  Format f;
  f.pixels = 3;
  f.lines = 4;
  f.ability1 = kDark;
  const Bytes dark = Reference(4, 3, [](DWORD l, DWORD x) { return static_cast<BYTE>(10 * x + l); });
  EXPECT_TRUE(Calibrate(f, dark, Bytes(12, 255)));
  const std::vector<Sent> sends = Sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0], (Sent{5, {1, 11, 21}}));
}

// Just the high byte of a sample enters the means. The low bytes are deliberately uneven, 0xFF
// beside 0x00, and leave no trace in the dark values 0x14 and 0x28. The raw-line operation
// differs: it averages whole words.
TEST_F(Calibration, TwoByteSamplesCountWithTheirHighByte) {
  Format f;
  f.width = 2;
  f.lines = 2;
  f.pixels = 2;
  f.ability1 = kDark;
  // Big-endian samples: pixel 0 is 0x14FF and 0x1400, pixel 1 0x28xx.
  const Bytes dark = {0x14, 0xFF, 0x28, 0x01, 0x14, 0x00, 0x28, 0xFE};
  const Bytes white = {0x77, 0x00, 0x8B, 0xFF, 0x77, 0xFF, 0x8B, 0x00};
  EXPECT_TRUE(Calibrate(f, dark, white));
  // Two pixels of two bytes over two lines: the width counts in the length, so 8 bytes are asked
  // for, not 4.
  EXPECT_EQ(io.calls[1].block, ReadBlock(0x66, 8));
  EXPECT_EQ(io.calls[2].block, ReadBlock(0x61, 8));
  // White 0x77 + 1 - 0x14 = 100 and 0x8B + 1 - 0x28 = 100.
  EXPECT_EQ(Sends(), (std::vector<Sent>{{5, {0x14, 0x28}}, {2, {32768, 32768}}}));
}

// ---- no lock, failures and refusals -----------------------------------------------------------

TEST_F(Calibration, TheJobsHoldOnTheDeviceIsNoObstacle) {
  // Calibration runs while a job already holds the device. It therefore neither checks nor takes
  // the hold, and must leave the state at CTRL_JOB when it is done. The raw-data and shading
  // operations, by contrast, are refused in this state.
  gCtrlState = CTRL_JOB;
  Format f;
  f.lines = 1;
  EXPECT_TRUE(Calibrate(f, {}, {199}));
  EXPECT_EQ(Sends().size(), 1u);
  EXPECT_EQ(gCtrlState.load(), CTRL_JOB);
  // The state is global, so it is put back by hand; otherwise the device would still look held to
  // whatever runs next.
  gCtrlState = CTRL_IDLE;
}

TEST_F(Calibration, AFailedCommandEndsTheSequenceWithItsStatus) {
  struct Case {
    const char* name;
    std::size_t failing;  // the index of the failing command
  };
  // Format, dark, white, dark table, white table.
  const Case cases[] = {{"format", 0}, {"dark data", 1}, {"white data", 2}, {"dark table", 3}, {"white table", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    const std::size_t before = Texts().size();
    // Scripts success for the commands before the failing one and failure for that one. The index
    // follows the order in which the calibration sends them, so it changes if a command is added
    // or moved.
    for (std::size_t i = 0; i < c.failing; ++i) io.results.push_back(true);
    io.results.push_back(false);
    Format f;
    f.lines = 2;
    f.ability1 = kDark;
    EXPECT_FALSE(Calibrate(f, {1, 1}, {99, 99}));
    EXPECT_EQ(gErrorCode.load(), 154u);
    EXPECT_EQ(io.calls.size(), c.failing + 1) << "nothing follows the failed command";
    EXPECT_TRUE(LoggedAfter(before, "CScanner::Do_Calibration=0"));
    // Just a failed format read has a log line of its own. The later failures show in the closing
    // line and in the error code.
    EXPECT_EQ(LoggedAfter(before, "Do_Calibration. Read calibration format error = 154"), c.failing == 0);
  }
}

// The format comes from the device, so its numbers are checked before any buffer or read is sized
// from them. Colour needs at least three lines, one for each channel. The last case asks for 65535
// x 2 x 129 = 16,908,030 bytes, above 0xFFFFFF, while 128 lines make 16,776,960 and are taken.
TEST_F(Calibration, AFormatTheLibraryCannotTakeIsRefusedBeforeAnyData) {
  struct Case {
    const char* name;
    BYTE mode;
    WORD pixels;
    BYTE width;
    BYTE lines;
  };
  const Case cases[] = {
      {"no pixels", kModeGray, 0, 1, 4},
      {"zero-byte samples", kModeGray, 4, 0, 4},
      {"three-byte samples", kModeGray, 4, 3, 4},
      {"no lines", kModeGray, 4, 1, 0},
      {"fewer colour lines than channels", kModeColor, 4, 1, 2},
      {"more than one read carries", kModeGray, 65535, 2, 255},
      {"just more than one read carries", kModeGray, 65535, 2, 129},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    scanner->FWParam().ScanMode = c.mode;
    Format f;
    f.pixels = c.pixels;
    f.width = c.width;
    f.lines = c.lines;
    f.ability1 = kDark;
    // Queued directly and not through Calibrate, since no reference data should be asked for once
    // the format is refused with 123.
    io.answers.push_back(Wire(f));
    EXPECT_FALSE(scanner->Do_Calibration());
    EXPECT_EQ(gErrorCode.load(), 123u);
    EXPECT_EQ(io.calls.size(), 1u) << "only the format is read";
  }
}

TEST_F(Calibration, TheLargestFormatOneReadCarriesIsTaken) {
  // 128 lines of 65535 two-byte samples: 256 bytes short of 0xFFFFFF, with a white table of
  // 65535 gains. No dumps of that size.
  RestartLog(7);
  Format f;
  f.pixels = 65535;
  f.width = 2;
  f.lines = 128;
  // Just the format is queued, not sixteen million bytes of samples: this test is about the sizes
  // asked for and sent, not the gains.
  io.answers.push_back(Wire(f));
  EXPECT_TRUE(scanner->Do_Calibration());
  ASSERT_EQ(io.calls.size(), 3u);
  EXPECT_EQ(io.calls[1].block, ReadBlock(0x61, DWORD{2} * 65535 * 128));
  // One two-byte gain for each pixel, however many lines were averaged.
  EXPECT_EQ(io.calls[2].dataOut.size(), 2u * 65535);
}

// With nothing bound, even the format read cannot go out. It counts as a failed transfer, 129, and
// the scripted transport sees no command.
TEST_F(Calibration, NoTransportIsAFailedTransfer) {
  scanner->Unbind();
  EXPECT_FALSE(scanner->Do_Calibration());
  EXPECT_EQ(gErrorCode.load(), 129u);
  EXPECT_TRUE(io.calls.empty());
}

// ---- dump files ---------------------------------------------------------------------------------

DWORD Little(const std::string& s, std::size_t at, std::size_t size) {
  DWORD v = 0;
  // Starts at the last byte and works back, because the dump header is little-endian, unlike the
  // words exchanged with the device. The result is a DWORD, so size may be at most 4.
  for (std::size_t i = size; i > 0; --i) v = (v << 8) | static_cast<BYTE>(s[at + i - 1]);
  return v;
}

TEST_F(Calibration, TheReferenceDataAndTablesAreDumpedWithTheirHeader) {
  // A gray line of 30000 pixels: 90000 samples a three-channel line, above 16 bits.
  Format f;
  // Chosen so that three channels exceed one header word: 90000 is 0x15F90, which leaves 0x5F90 at
  // byte 12 and the remaining 1 at byte 33.
  f.pixels = 30000;
  f.lines = 1;
  f.ability1 = kDark;
  const Bytes dark(30000, 7);
  const Bytes white(30000, 99);
  EXPECT_TRUE(Calibrate(f, dark, white));
  struct File {
    const char* name;
    DWORD bits;
    DWORD bytesPerSample;
    const Bytes* data;
  };
  // The calls are format, dark read, white read, dark table, white table, so 3 and 4 are the
  // tables. Their dumps must hold the very bytes that were sent, big-endian words included.
  const Bytes darkTable = io.calls[3].dataOut;
  const Bytes whiteTable = io.calls[4].dataOut;
  const File files[] = {{"DarkCalibRaw_30000x1.raw", 8, 1, &dark},
                        {"CalibRaw_30000x1.raw", 8, 1, &white},
                        {"DarkGrayShading.raw", 16, 2, &darkTable},
                        {"GrayShading.raw", 16, 2, &whiteTable}};
  for (const File& file : files) {
    SCOPED_TRACE(file.name);
    const std::string bytes = ReadFile(DumpPath(file.name));
    const std::size_t size = file.data->size();
    ASSERT_EQ(bytes.size(), 44 + 3 * size) << "gray data is written three times";
    EXPECT_EQ(bytes.substr(0, 4), "CALI");
    EXPECT_EQ(Little(bytes, 4, 2), 3u);
    EXPECT_EQ(Little(bytes, 6, 2), file.bits);
    EXPECT_EQ(Little(bytes, 8, 2), 1u);
    EXPECT_EQ(Little(bytes, 10, 2), 30000u);
    EXPECT_EQ(Little(bytes, 12, 2), 90000u & 0xFFFF);
    // The bytes of one channel's line: 30000 for the raw data and 60000 for the two-byte tables,
    // both still within the word.
    EXPECT_EQ(Little(bytes, 14, 2), 30000u * file.bytesPerSample);
    EXPECT_EQ(Little(bytes, 16, 4), 3 * size);
    EXPECT_EQ(Little(bytes, 20, 4), 0u) << "gray";
    EXPECT_EQ(Little(bytes, 33, 2), 90000u >> 16);
    // The rest of the header must be zero. Bytes 33 and 34 are skipped because they carry the high
    // part of the line length, checked above.
    for (std::size_t i = 24; i < 44; ++i) {
      if (i != 33 && i != 34) {
        EXPECT_EQ(bytes[i], 0) << i;
      }
    }
    // Gray data goes out as three whole copies, one after the other, like three channel blocks,
    // and not as repeated triplets.
    for (std::size_t copy = 0; copy < 3; ++copy)
      EXPECT_EQ(bytes.compare(44 + copy * size, size, reinterpret_cast<const char*>(file.data->data()), size), 0);
  }
}

TEST_F(Calibration, ColourTablesAreDumpedOnceWithTheFormatsAbility) {
  scanner->FWParam().ScanMode = kModeColor;
  Format f;
  f.pixels = 2;
  f.lines = 3;
  f.ability1 = kDark | kInterleaved;
  EXPECT_TRUE(Calibrate(f, Bytes(6, 1), Bytes(6, 99)));
  const std::string bytes = ReadFile(DumpPath("WhiteShading.raw"));
  // Two pixels x three channels x two bytes make 12, written once. Gray data would be tripled, and
  // its ability field would be 0.
  ASSERT_EQ(bytes.size(), 44u + 12);
  EXPECT_EQ(Little(bytes, 20, 4), DWORD{kDark | kInterleaved});
  EXPECT_TRUE(std::filesystem::exists(DumpPath("DarkShading.raw")));
  // The 3 in the name is the format's line count over all channels, although that is one line a
  // channel. The raw-line dump further down names the lines of one channel instead.
  EXPECT_TRUE(std::filesystem::exists(DumpPath("DarkCalibRaw_2x3.raw")));
  EXPECT_TRUE(std::filesystem::exists(DumpPath("CalibRaw_2x3.raw")));
}

// At level 7 the calibration still runs and succeeds but leaves neither the reference data nor a
// table on disk. The test of the largest format uses the same level to avoid its huge dumps.
TEST_F(Calibration, NoDumpBelowItsLevel) {
  RestartLog(7);
  Format f;
  f.lines = 1;
  EXPECT_TRUE(Calibrate(f, {}, {99}));
  EXPECT_FALSE(std::filesystem::exists(DumpPath("CalibRaw_1x1.raw")));
  EXPECT_FALSE(std::filesystem::exists(DumpPath("GrayShading.raw")));
}

// ---- the raw line of the optical-unit adjustment ---------------------------------------------------

class RawDataInfoTest : public Calibration {
 protected:
  // The answers of the format, the status words and the raw data.
  void Answer(const Format& f, WORD first, WORD end, WORD edge, const Bytes& data) {
    // The three words start at the odd offsets 1, 3 and 5, leaving bytes 0 and 7 zero.
    Bytes status(8, 0);
    Put16(status, 1, first);
    Put16(status, 3, end);
    Put16(status, 5, edge);
    // Replaces the whole queue, in the order of the three reads. The set-up before them is a send
    // and takes no answer.
    io.answers = {Wire(f), status, data};
  }
  RawDataInfo Fresh(BYTE method = 0) {
    RawDataInfo info;
    // Fills the record with a value no test expects, so a field the operation should have written
    // but left alone shows up. The method is then set, being the one input in the record.
    std::memset(&info, 0xEE, sizeof info);
    info.PRNUMethod = method;
    return info;
  }
  static Words Max(const RawDataInfo& i) { return {i.max[0], i.max[1], i.max[2]}; }
  static Words Min(const RawDataInfo& i) { return {i.min[0], i.min[1], i.min[2]}; }
  static Words MaxIndex(const RawDataInfo& i) { return {i.maxIndex[0], i.maxIndex[1], i.maxIndex[2]}; }
  static Words MinIndex(const RawDataInfo& i) { return {i.minIndex[0], i.minIndex[1], i.minIndex[2]}; }
};

TEST_F(RawDataInfoTest, TheSetUpNamesTheMethodAndTheRecordsAreRead) {
  struct Case {
    BYTE method;
    BYTE code;
  };
  // Method 1 goes out as code 1 and method 2 as code 5. The other methods tried, 3, 5 and 255
  // among them, go out as 0 and are not refused.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 5}, {3, 0}, {5, 0}, {255, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.method});
    Renew();
    const std::size_t before = Texts().size();
    Format f;
    f.pixels = 4;
    f.lines = 6;
    Answer(f, 0, 0, 0, Bytes(24, 50));
    RawDataInfo info = Fresh(c.method);
    ASSERT_TRUE(scanner->Get_Raw_Data_Info(&info));
    ASSERT_EQ(io.calls.size(), 4u);
    EXPECT_EQ(io.calls[0].block, SendBlock(0x93, 0, 16));
    // The set-up is fixed apart from the code at byte 11. It starts with 0x0258, a resolution of
    // 600, in the same layout Shading_Calibration uses for the kept control.
    EXPECT_EQ(io.calls[0].dataOut, (Bytes{0x02, 0x58, 100, 100, 100, 0, 0, 0, 4, 0, 1, c.code, 0, 0, 0, 0}));
    EXPECT_EQ(io.calls[1].block, ReadBlock(0x70, 32));
    EXPECT_EQ(io.calls[2].block, ReadBlock(0x90, 8));
    EXPECT_EQ(io.calls[3].block, ReadBlock(0x71, 24));
    EXPECT_EQ(Value(info.Ability1), 3u);
    EXPECT_EQ(info.PRNUMethod, c.method);
    // The averages come back as zeros although the samples were 50: the operation clears them and
    // reports extremes alone.
    EXPECT_TRUE((Words{info.ave[0], info.ave[1], info.ave[2]} == Words{0, 0, 0}));
    EXPECT_TRUE(LoggedAfter(before, "CScanner::Get_Raw_Data_Info in, PRNU method=" + std::to_string(c.method)));
    EXPECT_EQ(gCtrlState.load(), CTRL_IDLE);
  }
}

TEST_F(RawDataInfoTest, EachChannelKeepsItsExtremesAndTheirFirstPixels) {
  // Five pixels, two lines, pixel triplets. Line averages per pixel (R, G, B):
  // 0: (1, 90, 5)  1: (30, 20, 10)  2: (30, 10, 10)  3: (5, 20, 200)  4: (255, 0, 0)
  // The status words give the range 1 to 4 (4 excluded).
  const BYTE averages[5][3] = {{1, 90, 5}, {30, 20, 10}, {30, 10, 10}, {5, 20, 200}, {255, 0, 0}};
  Format f;
  f.pixels = 5;
  f.lines = 6;
  Bytes data;
  for (int line = 0; line < 2; ++line)
    for (const auto& pixel : averages)
      for (BYTE v : pixel) data.push_back(v);
  // The range starts at pixel 1 and stops before 4, so the outer pixels, which hold red's true
  // extremes 1 and 255, must not count. The third word, 9, lies outside a line of five pixels and
  // affects nothing but the log.
  Answer(f, 1, 4, 9, data);
  RawDataInfo info = Fresh();
  ASSERT_TRUE(scanner->Get_Raw_Data_Info(&info));
  EXPECT_EQ(Max(info), (Words{30, 20, 200}));
  // Red is 30 at pixels 1 and 2, and green 20 at 1 and 3: on a tie the first pixel keeps its
  // place, so the comparison must stay strict. Blue's minimum, 10 at pixels 1 and 2, checks the
  // same for the lowest value.
  EXPECT_EQ(MaxIndex(info), (Words{1, 1, 3}));
  EXPECT_EQ(Min(info), (Words{5, 10, 10}));
  EXPECT_EQ(MinIndex(info), (Words{3, 2, 1}));
  EXPECT_TRUE(Logged("Get_Raw_Data_Info.FWstatus.FB1stPixel       = 1"));
  EXPECT_TRUE(Logged("Get_Raw_Data_Info.FWstatus.ADFFront1stPixel = 4"));
  EXPECT_TRUE(Logged("Get_Raw_Data_Info.FWstatus.edgeIndex        = 9"));
  EXPECT_TRUE(Logged("pRawInfo->max[B] = 200"));
  EXPECT_TRUE(Logged("pRawInfo->minIndex[R] = 3"));
}

TEST_F(RawDataInfoTest, TheLinesAreAveragedPlainly) {
  // Eight lines of one pixel in channel blocks: red is 240 on the last line only, green
  // always 8, blue the line number. Nothing is dropped: red averages 30, blue 3.
  Format f;
  f.pixels = 1;
  f.lines = 24;
  f.ability1 = 0x80;
  Bytes data;
  for (BYTE l = 0; l < 8; ++l) data.insert(data.end(), {static_cast<BYTE>(l == 7 ? 240 : 0), 8, l});
  Answer(f, 0, 0, 0, data);
  RawDataInfo info = Fresh();
  ASSERT_TRUE(scanner->Get_Raw_Data_Info(&info));
  EXPECT_EQ(io.calls[3].block, ReadBlock(0x71, 24));
  // Red is 240 / 8 = 30. A trimmed mean would have dropped the 240 and given 0, so the two ways of
  // averaging must not be exchanged. Blue is 28 / 8 = 3.5, cut to 3.
  EXPECT_EQ(Max(info), (Words{30, 8, 3}));
  EXPECT_EQ(Min(info), (Words{30, 8, 3}));
  EXPECT_EQ(MaxIndex(info), (Words{0, 0, 0}));
}

TEST_F(RawDataInfoTest, ChannelBlocksOrTripletsAsTheFormatSays) {
  // Two pixels, one line. As blocks R = (1, 2), G = (3, 4), B = (5, 6); as triplets pixel 0
  // is (1, 2, 3) and pixel 1 (4, 5, 6).
  struct Case {
    BYTE ability1;
    Words max;
    Words min;
  };
  // For the raw line just bit 0x80 of ability1 means channel blocks. The last case sets 0x40 and
  // 0x10, which decide layouts in the calibration, and the data is still read as triplets.
  const Case cases[] = {{0x80, {2, 4, 6}, {1, 3, 5}}, {0x00, {4, 5, 6}, {1, 2, 3}}, {0x50, {4, 5, 6}, {1, 2, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.ability1});
    Renew();
    Format f;
    f.pixels = 2;
    f.lines = 3;
    f.ability1 = c.ability1;
    Answer(f, 0, 0, 0, {1, 2, 3, 4, 5, 6});
    RawDataInfo info = Fresh();
    ASSERT_TRUE(scanner->Get_Raw_Data_Info(&info));
    EXPECT_EQ(Max(info), c.max);
    EXPECT_EQ(Min(info), c.min);
    EXPECT_EQ(MaxIndex(info), (Words{1, 1, 1}));
    EXPECT_EQ(MinIndex(info), (Words{0, 0, 0}));
  }
}

TEST_F(RawDataInfoTest, TheStartAndEndPixelsFallBackWhenOutsideTheLine) {
  // 250 pixels, one line of triplets; every channel of pixel p holds p.
  struct Case {
    const char* name;
    WORD first;
    WORD end;
    WORD start;  // the range taken
    WORD endTaken;
    bool startLogged;
    bool endLogged;
  };
  // A start at or past the line's width becomes 200. An end of 0 or past the width becomes the
  // width, while an end equal to it is valid, because the end is exclusive. The two are corrected
  // independently and each correction is logged with the value the device gave.
  const Case cases[] = {
      {"both inside", 10, 20, 10, 20, false, false},
      {"start at the line's end", 250, 0, 200, 250, true, true},
      {"start beyond it", 4000, 230, 200, 230, true, false},
      {"start at the last pixel", 249, 0, 249, 250, false, true},
      {"end 0 is the whole line", 10, 0, 10, 250, false, true},
      {"end beyond the line", 10, 251, 10, 250, false, true},
      {"end at the line's end", 10, 250, 10, 250, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    const std::size_t before = Texts().size();
    Format f;
    f.pixels = 250;
    f.lines = 3;
    Bytes data;
    // Every sample holds its own pixel number, so the extremes read back are the bounds of the
    // range taken. A width of 250 keeps the numbers within a byte.
    for (DWORD p = 0; p < 250; ++p) data.insert(data.end(), 3, static_cast<BYTE>(p));
    Answer(f, c.first, c.end, 0, data);
    RawDataInfo info = Fresh();
    ASSERT_TRUE(scanner->Get_Raw_Data_Info(&info));
    // The end is exclusive: for 10 to 20 the largest value seen is 19, at pixel 19.
    const WORD last = static_cast<WORD>(c.endTaken - 1);
    EXPECT_EQ(Min(info), (Words{c.start, c.start, c.start}));
    EXPECT_EQ(MinIndex(info), (Words{c.start, c.start, c.start}));
    EXPECT_EQ(Max(info), (Words{last, last, last}));
    EXPECT_EQ(MaxIndex(info), (Words{last, last, last}));
    EXPECT_EQ(LoggedAfter(before, "***FW returns StartPixel = " + std::to_string(c.first)), c.startLogged);
    EXPECT_EQ(LoggedAfter(before, "***FW returns wEndPixel = " + std::to_string(c.end)), c.endLogged);
  }
}

TEST_F(RawDataInfoTest, AnEmptyRangeLeavesTheInitialValues) {
  // A short line: the fallback start 200 lies beyond it.
  Format f;
  f.pixels = 4;
  f.lines = 3;
  // A start of 4 is outside a line of four pixels and becomes 200, past the end at 4, so no pixel
  // is looked at. The call still succeeds, and the caller can recognise the case by a minimum of
  // 65535 above a maximum of 0.
  Answer(f, 4, 0, 0, Bytes(12, 9));
  RawDataInfo info = Fresh();
  ASSERT_TRUE(scanner->Get_Raw_Data_Info(&info));
  EXPECT_EQ(Max(info), (Words{0, 0, 0}));
  EXPECT_EQ(Min(info), (Words{65535, 65535, 65535}));
  EXPECT_EQ(MaxIndex(info), (Words{0, 0, 0}));
  EXPECT_EQ(MinIndex(info), (Words{0, 0, 0}));
}

TEST_F(RawDataInfoTest, TwoByteSamplesAreAveragedAsBigEndianWords) {
  Format f;
  f.pixels = 1;
  f.lines = 6;
  f.width = 2;
  Answer(f, 0, 0, 0, {0x12, 0x34, 0xFF, 0xFF, 0x00, 0x00, 0x12, 0x36, 0xFF, 0xFD, 0x00, 0x02});
  RawDataInfo info = Fresh();
  ASSERT_TRUE(scanner->Get_Raw_Data_Info(&info));
  EXPECT_EQ(io.calls[3].block, ReadBlock(0x71, 12));
  // Both bytes count here. Green is (0xFFFF + 0xFFFD) / 2 = 0xFFFE, whose sum 0x1FFFC does not fit
  // a word, so the adding must be done in a wider type.
  EXPECT_EQ(Max(info), (Words{0x1235, 0xFFFE, 0x0001}));
}

TEST_F(RawDataInfoTest, TheRawLineIsDumpedWithItsHeader) {
  Format f;
  f.pixels = 2;
  f.lines = 6;
  f.ability1 = 0x80;
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Answer(f, 0, 0, 0, data);
  RawDataInfo info = Fresh();
  ASSERT_TRUE(scanner->Get_Raw_Data_Info(&info));
  // Six lines over three channels are two lines a channel, and that is the second number in the
  // name and the word at byte 8. A line of all channels is 3 x 2 = 6 bytes, the word at byte 12.
  const std::string bytes = ReadFile(DumpPath("PRNURaw_2x2.dat"));
  ASSERT_EQ(bytes.size(), 44u + data.size());
  EXPECT_EQ(bytes.substr(0, 4), "CALI");
  EXPECT_EQ(Little(bytes, 8, 2), 2u);
  EXPECT_EQ(Little(bytes, 12, 2), 6u);
  EXPECT_EQ(Little(bytes, 16, 4), 12u);
  EXPECT_EQ(Little(bytes, 20, 4), 0x80u);
  EXPECT_EQ(bytes.substr(44), std::string(data.begin(), data.end()));
}

// The checks come after the set-up, the format and the status words, hence three commands, and
// before the raw read is sized. A width other than 1 or 2 has its own log line; all refusals give
// 123 and release the device.
TEST_F(RawDataInfoTest, AFormatTheLibraryCannotTakeEndsBeforeTheRawRead) {
  struct Case {
    const char* name;
    WORD pixels;
    BYTE width;
    BYTE lines;
    bool invalidWidthLogged;
  };
  const Case cases[] = {
      {"zero-byte samples", 4, 0, 3, true},
      {"three-byte samples", 4, 3, 3, true},
      {"fewer lines than channels", 4, 1, 2, false},
      {"no pixels", 0, 1, 3, false},
      {"more than one read carries", 65535, 2, 255, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    const std::size_t before = Texts().size();
    Format f;
    f.pixels = c.pixels;
    f.width = c.width;
    f.lines = c.lines;
    Answer(f, 0, 0, 0, {});
    RawDataInfo info = Fresh();
    EXPECT_FALSE(scanner->Get_Raw_Data_Info(&info));
    EXPECT_EQ(gErrorCode.load(), 123u);
    EXPECT_EQ(io.calls.size(), 3u) << "no raw data is read";
    EXPECT_EQ(LoggedAfter(before, "******Get_Raw_Data_Info==>caliFormat.bytesPerChannel=" + std::to_string(c.width) +
                                      " IS INVALID!!"),
              c.invalidWidthLogged);
    EXPECT_EQ(gCtrlState.load(), CTRL_IDLE);
  }
}

// The indexes 0 to 3 are the set-up, the format, the status words and the raw data. Whichever
// fails, the device must come back to CTRL_IDLE, or the next operation would find it busy.
TEST_F(RawDataInfoTest, AFailedCommandEndsWithItsStatusAndLeavesTheLock) {
  for (std::size_t failing = 0; failing < 4; ++failing) {
    SCOPED_TRACE(failing);
    Renew();
    const std::size_t before = Texts().size();
    Format f;
    f.pixels = 1;
    f.lines = 3;
    Answer(f, 0, 0, 0, {1, 2, 3});
    for (std::size_t i = 0; i < failing; ++i) io.results.push_back(true);
    io.results.push_back(false);
    RawDataInfo info = Fresh();
    EXPECT_FALSE(scanner->Get_Raw_Data_Info(&info));
    EXPECT_EQ(gErrorCode.load(), 154u);
    EXPECT_EQ(io.calls.size(), failing + 1);
    EXPECT_EQ(gCtrlState.load(), CTRL_IDLE);
    EXPECT_TRUE(LoggedAfter(before, "CScanner::Get_Raw_Data_Info out = 0"));
  }
}

// ---- the kept control and the shading calibration ------------------------------------------------

RawDataControl Control(LONG carriageSteps) {
  // The fields hold different values, so two bytes exchanged in the set-up show at once. The lens
  // steps and the carried bytes are filled as well, to prove that they do not find their way into
  // the blocks sent.
  RawDataControl c{};
  c.resolution = 0x0258;
  c.rExposure = 11;
  c.gExposure = 12;
  c.bExposure = 13;
  c.rGain = 21;
  c.gGain = 22;
  c.bGain = 23;
  c.carriageSteps = carriageSteps;
  c.lenseSteps = 77;
  c.RawDataMode = 6;
  for (BYTE i = 0; i < 15; ++i) c.byCarried[i] = static_cast<BYTE>(0xA0 + i);
  return c;
}

class ShadingCalibrationTest : public Calibration {};

// Sending the control just stores it; Shading_Calibration uses it later. So it needs no command,
// and even a negative step count is accepted and logged as it is.
TEST_F(ShadingCalibrationTest, TheControlIsKeptAndLoggedWithoutTheDevice) {
  const RawDataControl c = Control(-5);
  EXPECT_TRUE(scanner->Send_Raw_Data_Control(&c));
  EXPECT_TRUE(io.calls.empty());
  EXPECT_TRUE(Logged("lpRawDataControl->resolution    = 600"));
  EXPECT_TRUE(Logged("lpRawDataControl->carriageSteps = -5"));
  EXPECT_TRUE(Logged("lpRawDataControl->RawDataMode   = 6"));
}

TEST_F(ShadingCalibrationTest, TheSetUpCarriesTheKeptControlAndTheStatus) {
  const RawDataControl c = Control(0x123456);
  ASSERT_TRUE(scanner->Send_Raw_Data_Control(&c));
  ASSERT_TRUE(scanner->Shading_Calibration(0x5A));
  ASSERT_EQ(io.calls.size(), 2u);
  // The same type and size as the raw-line set-up, but with qualifier 0x0A0D where that one has 0.
  EXPECT_EQ(io.calls[0].block, SendBlock(0x93, 0x0A0D, 16));
  // Resolution, exposures, gains and mode come from the kept control, and the argument 0x5A goes
  // in at byte 9. The rest stays zero.
  EXPECT_EQ(io.calls[0].dataOut, (Bytes{0x02, 0x58, 11, 12, 13, 21, 22, 23, 6, 0x5A, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(io.calls[1].block, SendBlock(0x88, 0, 8));
  EXPECT_EQ(io.calls[1].dataOut, (Bytes{0, 0, 0x12, 0x34, 0x56, 0, 0, 0}));
  EXPECT_TRUE(Logged("OpticalUnit.carriageSteps1 = 18"));
  EXPECT_TRUE(Logged("OpticalUnit.carriageSteps2 = 52"));
  EXPECT_TRUE(Logged("OpticalUnit.carriageSteps3 = 86"));
  EXPECT_TRUE(Logged("CScanner::Shading_Calibration out = 1"));
  EXPECT_EQ(gCtrlState.load(), CTRL_IDLE);
}

TEST_F(ShadingCalibrationTest, TheCarriageStepsGoAsSignAndMagnitude) {
  struct Case {
    LONG steps;
    Bytes unit;
  };
  // The top bit of byte 2 is the sign and the 23 bits below it hold the distance. So -0x123456
  // goes out as 0x92, 0x34, 0x56, since 0x12 | 0x80 is 0x92; two's complement would have given
  // 0xED, 0xCB, 0xAA.
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, {0, 0, 0x00, 0x00, 0x01, 0, 0, 0}},
      {-1, {0, 0, 0x80, 0x00, 0x01, 0, 0, 0}},
      {0x123456, {0, 0, 0x12, 0x34, 0x56, 0, 0, 0}},
      {-0x123456, {0, 0, 0x92, 0x34, 0x56, 0, 0, 0}},
      {300, {0, 0, 0x00, 0x01, 0x2C, 0, 0, 0}},
      {-300, {0, 0, 0x80, 0x01, 0x2C, 0, 0, 0}},
      {0x7FFFFF, {0, 0, 0x7F, 0xFF, 0xFF, 0, 0, 0}},
      {-0x7FFFFF, {0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    Renew();
    const RawDataControl control = Control(c.steps);
    ASSERT_TRUE(scanner->Send_Raw_Data_Control(&control));
    ASSERT_TRUE(scanner->Shading_Calibration(0));
    ASSERT_EQ(io.calls.size(), 2u);
    EXPECT_EQ(io.calls[1].dataOut, c.unit);
  }
}

TEST_F(ShadingCalibrationTest, AMoveTheBlockCannotCarryIsRefusedBeforeAnyCommand) {
  // 0x800000 needs the bit that carries the sign, so 0x7FFFFF is the farthest move either way.
  // INT_MIN has no positive counterpart in a LONG, so the range must be checked before the sign is
  // taken off.
  for (const LONG steps : {LONG{0x800000}, LONG{-0x800000}, LONG{INT_MAX}, LONG{INT_MIN}}) {
    SCOPED_TRACE(steps);
    Renew();
    const RawDataControl control = Control(steps);
    ASSERT_TRUE(scanner->Send_Raw_Data_Control(&control));
    // The control was accepted above; the range is checked here, before the set-up, so the device
    // is not left with a set-up whose move is then refused.
    EXPECT_FALSE(scanner->Shading_Calibration(0));
    EXPECT_EQ(gErrorCode.load(), 116u);
    EXPECT_TRUE(io.calls.empty());
  }
}

// Calling it without a kept control is allowed: both blocks still go out, all zeros except the
// argument 3 at byte 9, and the carriage is told to move 0 steps.
TEST_F(ShadingCalibrationTest, WithoutAControlTheSetUpIsZeros) {
  ASSERT_TRUE(scanner->Shading_Calibration(3));
  ASSERT_EQ(io.calls.size(), 2u);
  EXPECT_EQ(io.calls[0].dataOut, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(io.calls[1].dataOut, Bytes(8, 0));
}

// Index 0 is the set-up and 1 the optical-unit block. The move must not follow a set-up the device
// did not take, and the device is released either way.
TEST_F(ShadingCalibrationTest, AFailedCommandEndsWithItsStatusAndLeavesTheLock) {
  for (std::size_t failing = 0; failing < 2; ++failing) {
    SCOPED_TRACE(failing);
    Renew();
    const std::size_t before = Texts().size();
    for (std::size_t i = 0; i < failing; ++i) io.results.push_back(true);
    io.results.push_back(false);
    EXPECT_FALSE(scanner->Shading_Calibration(0));
    EXPECT_EQ(gErrorCode.load(), 154u);
    EXPECT_EQ(io.calls.size(), failing + 1) << "no optical-unit block after a failed set-up";
    EXPECT_EQ(gCtrlState.load(), CTRL_IDLE);
    EXPECT_TRUE(LoggedAfter(before, "CScanner::Shading_Calibration out = 0"));
  }
}

// ---- the device's state ------------------------------------------------------------------------

TEST_F(ShadingCalibrationTest, TheFactoryOperationsNeedTheDevice) {
  struct Case {
    const char* name;
    std::function<BOOL(NvramScanner&)> run;
  };
  const Case cases[] = {
      {"Get_Raw_Data_Info",
       [](NvramScanner& s) {
         RawDataInfo info{};
         return s.Get_Raw_Data_Info(&info);
       }},
      {"Shading_Calibration", [](NvramScanner& s) { return s.Shading_Calibration(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    gCtrlState = CTRL_JOB;
    EXPECT_FALSE(c.run(*scanner));
    EXPECT_EQ(gErrorCode.load(), 150u) << "a job holds the device";
    EXPECT_TRUE(io.calls.empty());
    // Put back before the second half, or the unbound scanner would be reported as busy, 150,
    // instead of missing, 129.
    gCtrlState = CTRL_IDLE;

    Renew();
    scanner->Unbind();
    EXPECT_FALSE(c.run(*scanner));
    EXPECT_EQ(gErrorCode.load(), 129u) << "no device bound";
    EXPECT_TRUE(io.calls.empty());
  }
}

TEST_F(ShadingCalibrationTest, MissingRecordsAreInvalidParameters) {
  EXPECT_FALSE(scanner->Get_Raw_Data_Info(nullptr));
  EXPECT_EQ(gErrorCode.load(), 116u);
  // Cleared between the two calls so that the second 116 has to come from the second call.
  gErrorCode = 0;
  EXPECT_FALSE(scanner->Send_Raw_Data_Control(nullptr));
  EXPECT_EQ(gErrorCode.load(), 116u);
  EXPECT_TRUE(io.calls.empty());
}

}  // namespace
}  // namespace devcoretest
