// Every engine command and data type over the device file to the simulated
// engine: the exact command block (padded to ten bytes), the data-out bytes
// (big-endian records, qualifiers), and what the engine made of them.
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "EngineFixture.h"

namespace lldtest {
namespace {

// Checks both sides of the wire: the bytes each scanner call sends, and the state the simulated
// engine holds afterwards. A table pairs single calls with their expected command block and data,
// and one test plays it through against a log cleared before every case. The other tests drive the
// fixture's scanner and engine directly for what a table row can't express: calls that send
// several commands, injected refusals, the byte order left in the caller's memory, and values read
// back. Where a test counts log entries without clearing first, it relies on the log being empty
// after the fixture's setup.
struct WireCase {
  const char* name;
  // The table test discards the result, so a row pins what is sent, not whether the engine accepts
  // it.
  std::function<bool(CBrontelInterface&)> run;
  Bytes commandBlock;
  // Stays empty for commands that read or carry no data; the comparison then also proves that
  // nothing was sent along.
  Bytes dataOut;
};

// Counts up from first and wraps at 256: sequence(512, 1) starts with 1, holds 0 at index 255 and
// 1 again at index 256.
Bytes sequence(std::size_t n, BYTE first = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(first + i);
  return b;
}

std::vector<WireCase> wireCases() {
  static const Bytes gamma = sequence(256);
  // Static, because the lambdas below capture nothing and run after this function has returned; an
  // ordinary local could not be used in them.
  static const Bytes tables = sequence(128, 1);
  static const Bytes firmware = sequence(16, 0x40);
  std::vector<WireCase> c;
  c.push_back({"TestUnitReady", [](CBrontelInterface& s) { return s.TestUnitReady(); }, block({0x00}), {}});
  c.push_back({"ResetUnit", [](CBrontelInterface& s) { return s.ResetUnit(); }, block({0, 0, 0, 0, 0, 0x01}), {}});
  c.push_back({"MediaCheck",
               [](CBrontelInterface& s) {
                 BYTE status = 0xEE;
                 return s.MediaCheck(&status, 0);
               },
               block({0x08, 0, 0, 0, 0x01, 0}),
               {}});
  c.push_back({"ReserveUnit", [](CBrontelInterface& s) { return s.ReserveUnit(); }, block({0x16}), {}});
  c.push_back(
      {"ReleaseUnit(1)", [](CBrontelInterface& s) { return s.ReleaseUnit(1); }, block({0x17, 0, 0, 0, 0, 0x01}), {}});
  c.push_back({"ReleaseUnit(0)", [](CBrontelInterface& s) { return s.ReleaseUnit(0); }, block({0x17}), {}});
  c.push_back({"Scan", [](CBrontelInterface& s) { return s.Scan(); }, block({0x1B, 0, 0, 0, 0, 0x80}), {}});
  c.push_back({"ObjectPosition", [](CBrontelInterface& s) { return s.ObjectPosition(); }, block({0x31}), {}});
  // The length has three different bytes, so a swapped or dropped one shows up in bytes 6 to 8 of
  // the block. The buffer really has that size, since the engine may fill all of it.
  c.push_back({"Read 0x123456 bytes",
               [](CBrontelInterface& s) {
                 Bytes buffer(0x123456);
                 return s.Read(0x00, buffer.data(), static_cast<DWORD>(buffer.size()));
               },
               block({0x28, 0, 0x00, 0, 0x0A, 0x0D, 0x12, 0x34, 0x56, 0}),
               {}});
  // The qualifier goes high byte first into bytes 4 and 5. This one is the reverse of the 0x0A0D
  // in the read commands, so mixing up the two fails here.
  c.push_back({"Send qualifier 0x0D0A",
               [](CBrontelInterface& s) {
                 const BYTE m[18] = {};
                 return s.Send(0x83, 0x0D0A, m, 18);
               },
               block({0x2A, 0, 0x83, 0, 0x0D, 0x0A, 0, 0, 18, 0}), Bytes(18, 0)});
  c.push_back({"SendMatrix 1..9",
               [](CBrontelInterface& s) {
                 // A fresh, writable array for every run: SendMatrix turns the words into wire
                 // order in place.
                 WORD m[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
                 return s.SendMatrix(m);
               },
               block({0x2A, 0, 0x83, 0, 0x0D, 0x0A, 0, 0, 18, 0}),
               {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9}});
  // The length is wider than the two bytes sent. The low 16 bits go out, so 0x10203 arrives as
  // 0x0203 and the upper 0x01 is dropped.
  c.push_back({"SendTruncLen head 0x10203",
               [](CBrontelInterface& s) { return s.SendTruncLen(true, 0x10203); },
               block({0x2A, 0, 0x96, 0, 0x00, 0x01, 0, 0, 2, 0}),
               {0x02, 0x03}});
  // The flag picks the data type, 0x96 for the head and 0x95 for the tail; the qualifier is 1 for
  // both.
  c.push_back({"SendTruncLen tail 0x0150",
               [](CBrontelInterface& s) { return s.SendTruncLen(false, 0x0150); },
               block({0x2A, 0, 0x95, 0, 0x00, 0x01, 0, 0, 2, 0}),
               {0x01, 0x50}});
  c.push_back({"LampControl on",
               [](CBrontelInterface& s) { return s.LampControl(true); },
               block({0x2A, 0, 0xA0, 0, 0, 0, 0, 0, 1, 0}),
               {0x01}});
  // The block is the same as for switching on; the single data byte carries the state.
  c.push_back({"LampControl off",
               [](CBrontelInterface& s) { return s.LampControl(false); },
               block({0x2A, 0, 0xA0, 0, 0, 0, 0, 0, 1, 0}),
               {0x00}});
  c.push_back({"SendPowerSavingTime 30",
               [](CBrontelInterface& s) { return s.SendPowerSavingTime(30); },
               block({0x2A, 0, 0xA2, 0, 0, 0, 0, 0, 2, 0}),
               {0x00, 0x1E}});
  c.push_back({"SendPowerOffTime 240",
               [](CBrontelInterface& s) { return s.SendPowerOffTime(240); },
               block({0x2A, 0, 0xA9, 0, 0, 0, 0, 0, 2, 0}),
               {0x00, 0xF0}});
  // The number travels in the first byte of an eight-byte record, and the other seven must be
  // zero.
  c.push_back({"SendLEDNum 3",
               [](CBrontelInterface& s) { return s.SendLEDNum(3); },
               block({0x2A, 0, 0xA4, 0, 0x0A, 0x0D, 0, 0, 8, 0}),
               {3, 0, 0, 0, 0, 0, 0, 0}});
  c.push_back({"SendJPEGQuantizationTables",
               [](CBrontelInterface& s) { return s.SendJPEGQuantizationTables(tables.data()); },
               block({0x2A, 0, 0x8B, 0, 0x0A, 0x0D, 0, 0, 0x80, 0}), tables});
  c.push_back({"SendFlashRAM", [](CBrontelInterface& s) { return s.SendFlashRAM(firmware.data(), 16); },
               block({0x2A, 0, 0x86, 0, 0x00, 0x02, 0, 0, 16, 0}), firmware});
  c.push_back({"ReadLampStatus",
               [](CBrontelInterface& s) {
                 BYTE b = 0;
                 return s.ReadLampStatus(&b);
               },
               block({0x28, 0, 0xA0, 0, 0x0A, 0x0D, 0, 0, 1, 0}),
               {}});
  c.push_back({"ReadCalibrationFormat",
               [](CBrontelInterface& s) {
                 CalibrationFormat f;
                 return s.ReadCalibrationFormat(&f);
               },
               block({0x28, 0, 0x60, 0, 0x0A, 0x0D, 0, 0, 32, 0}),
               {}});
  c.push_back({"ReadAccessoriesStatus",
               [](CBrontelInterface& s) {
                 AccessoriesStatus a;
                 return s.ReadAccessoriesStatus(&a);
               },
               block({0x28, 0, 0x64, 0, 0x0A, 0x0D, 0, 0, 8, 0}),
               {}});
  c.push_back({"ReadNVRAM",
               [](CBrontelInterface& s) {
                 BrontelNVMData r;
                 return s.ReadNVRAM(&r);
               },
               block({0x28, 0, 0x69, 0, 0x0A, 0x0D, 0, 0, 0x80, 0}),
               {}});
  c.push_back({"ReadButtonStatus",
               [](CBrontelInterface& s) {
                 ButtonStatus b;
                 return s.ReadButtonStatus(&b);
               },
               block({0x28, 0, 0xA1, 0, 0x0A, 0x0D, 0, 0, 16, 0}),
               {}});
  // 300 is 0x012C, so the length needs two bytes and their order is checked as well.
  c.push_back({"ReadBackgroundRaster",
               [](CBrontelInterface& s) {
                 Bytes b(300);
                 return s.ReadBackgroundRaster(b.data(), 300);
               },
               block({0x28, 0, 0x9B, 0, 0x0A, 0x0D, 0, 0x01, 0x2C, 0}),
               {}});
  return c;
}

// Adds nothing to EngineTest but a suite name. Googletest builds a new fixture object for each
// test, so an injected fault or a changed setting is not carried over through it.
class CommandWire : public EngineTest {};

TEST_F(CommandWire, EachCommandGoesOutAsTenBytesWithItsData) {
  for (const WireCase& c : wireCases()) {
    SCOPED_TRACE(c.name);
    // Clears the log alone. All cases share one scanner and one engine, so state set by an earlier
    // row is still there for the later ones.
    engine.clearCommandLog();
    c.run(scanner);
    const auto log = engine.commandLog();
    // Guards the log[0] accesses below. A failure here ends the whole test, and the remaining rows
    // are not run.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(Bytes(log[0].commandBlock.begin(), log[0].commandBlock.end()), c.commandBlock);
    EXPECT_EQ(Bytes(log[0].dataOut.begin(), log[0].dataOut.end()), c.dataOut);
    // A command the engine refused is followed by exactly one REQUEST SENSE of 32 bytes.
    if (log[0].status == std::optional<std::uint8_t>(2)) {
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(Bytes(log[1].commandBlock.begin(), log[1].commandBlock.end()), block({0x03, 0, 0, 0, 0x20, 0}));
    } else {
      // An entry without any status also compares unequal to 2 and lands here, where a single
      // command is expected.
      EXPECT_EQ(log.size(), 1u);
    }
  }
}

TEST_F(CommandWire, GammaTablesGoOutRedGreenBlueWithTheirQualifiers) {
  // Different start values make the three tables differ at every index, so a swapped colour can't
  // pass.
  const Bytes red = sequence(512, 0), green = sequence(512, 1), blue = sequence(512, 2);
  ASSERT_TRUE(scanner.SendGammaTables(red.data(), green.data(), blue.data(), 512));
  const auto log = engine.commandLog();
  ASSERT_EQ(log.size(), 3u);
  const Bytes* tables[] = {&red, &green, &blue};
  // q is the log index, the low qualifier byte and the engine's table number at once, which ties
  // the sending order to the colour. The length 512 appears as 0x02, 0x00.
  for (BYTE q = 0; q < 3; ++q) {
    EXPECT_EQ(Bytes(log[q].commandBlock.begin(), log[q].commandBlock.end()),
              block({0x2A, 0, 0x81, 0, 0, q, 0, 0x02, 0x00, 0}));
    EXPECT_EQ(Bytes(log[q].dataOut.begin(), log[q].dataOut.end()), *tables[q]);
    EXPECT_EQ(engine.gammaTable(q), *tables[q]);
  }
}

TEST_F(CommandWire, GammaTablesStopAtTheFirstRefusedTable) {
  engine.injectFault(sim::CommandFault::checkCondition(0x2A, sim::proto::key::IllegalRequest, {0x26, 0x00}));
  const Bytes table = sequence(512);
  EXPECT_FALSE(scanner.SendGammaTables(table.data(), table.data(), table.data(), 512));
  // The driver's own error number for sense 0x26/0x00; the refused window below, with 0x2C/0x02,
  // gives 33 instead.
  EXPECT_EQ(scanner.GetLastError(), 12u);
  const auto b = blocks();
  ASSERT_EQ(b.size(), 2u);  // the red table and its REQUEST SENSE
  EXPECT_EQ(b[1][0], 0x03);
}

TEST_F(CommandWire, InquiryAsksNinetySixBytesThenTheWholeRecord) {
  BrontelInq inq;
  ASSERT_TRUE(scanner.Inquiry(&inq));
  const auto b = blocks();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], block({0x12, 0, 0, 0, 0x60, 0}));
  EXPECT_EQ(b[1], block({0x12, 0, 0, 0, 0xA0, 0}));
  EXPECT_EQ(inq.ProductQualifier, 6);
  // Takes exactly 13 characters, so the field needs no terminator.
  EXPECT_EQ(std::string(inq.ProductIdent, 13), "Feedlark 5180");
  // The unary plus yields a plain value, so EXPECT_EQ binds its reference to a temporary and not
  // to the field inside the record.
  EXPECT_EQ(+inq.ADFMaxWidth, 2550);
  EXPECT_EQ(+inq.FlatbedMaxLength, 3510);
  EXPECT_EQ(inq.AbilityEx2 & 0x04, 0x04);
  EXPECT_EQ(inq.AbilityEx9 & 0x05, 0x05);
  EXPECT_EQ(scanner.GetModelKind(), 19u);
}

TEST_F(CommandWire, SetWindowSendsSeventyNineBigEndianBytesAndLeavesTheCallerInHostOrder) {
  WindowData w = grayFlatbedWindow(300, 2400, 1200);
  // Four different bytes reveal any wrong swap of this 32-bit field. It has to be set before the
  // copy is taken, or the comparison after the call would fail.
  w.Desc.XStart = 0x00010203;
  const WindowData before = w;
  ASSERT_TRUE(scanner.SetWindow(reinterpret_cast<BYTE*>(&w)));
  EXPECT_EQ(std::memcmp(&w, &before, sizeof w), 0);
  const auto log = engine.commandLog();
  ASSERT_EQ(log.size(), 1u);
  // 0x4F is 79: an 8-byte header followed by the 71-byte descriptor, whose length stands in bytes
  // 6 and 7 of the data.
  EXPECT_EQ(Bytes(log[0].commandBlock.begin(), log[0].commandBlock.end()), block({0x24, 0, 0, 0, 0, 0, 0, 0, 0x4F, 0}));
  const Bytes& data = Bytes(log[0].dataOut.begin(), log[0].dataOut.end());
  ASSERT_EQ(data.size(), 79u);
  EXPECT_EQ(Bytes(data.begin() + 6, data.begin() + 8), (Bytes{0x00, 71}));
  EXPECT_EQ(Bytes(data.begin() + 10, data.begin() + 14), (Bytes{0x01, 0x2C, 0x01, 0x2C}));
  EXPECT_EQ(Bytes(data.begin() + 14, data.begin() + 18), (Bytes{0x00, 0x01, 0x02, 0x03}));
  EXPECT_EQ(Bytes(data.begin() + 22, data.begin() + 26), (Bytes{0x00, 0x00, 0x09, 0x60}));
  const auto window = engine.window();
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->xRes, 300);
  EXPECT_EQ(window->width, 2400u);
  // 2400 units at 300 dpi, with 1200 units to the inch, make 600 gray pixels of one byte; the 1200
  // units of length make 300 lines in the same way.
  EXPECT_EQ(window->bytesPerLine, 600u);
  EXPECT_EQ(window->lines, 300u);
}

TEST_F(CommandWire, SetWindowRefusedStillLeavesTheCallerInHostOrder) {
  engine.injectFault(sim::CommandFault::checkCondition(0x24, sim::proto::key::IllegalRequest, {0x2C, 0x02}));
  WindowData w = grayFlatbedWindow(200, 1200, 1200);
  const WindowData before = w;
  EXPECT_FALSE(scanner.SetWindow(reinterpret_cast<BYTE*>(&w)));
  EXPECT_EQ(scanner.GetLastError(), 33u);
  // The conversion back must also happen on the failure path, otherwise a caller that retries with
  // the same window would send swapped values.
  EXPECT_EQ(std::memcmp(&w, &before, sizeof w), 0);
}

TEST_F(CommandWire, SetWindowWithADescriptorLongerThanTheWindowDataSendsNothing) {
  // 200 is too long; 248 to 255 would make a transfer length of 256 to 263, which does
  // not fit the command's length byte and must not wrap to a window of 0 to 7 bytes.
  for (const WORD length : {200, 248, 250, 255}) {
    WindowData w = grayFlatbedWindow(200, 1200, 1200);
    // With the 8-byte header, 200 gives 208, which still fits the length byte but exceeds the 79
    // bytes of the window data; 248 gives 256, which would wrap to 0.
    w.Length = length;
    EXPECT_FALSE(scanner.SetWindow(reinterpret_cast<BYTE*>(&w))) << length;
    EXPECT_EQ(scanner.GetLastError(), 15u) << length;
    // Error 15 therefore comes from the driver itself: not even a REQUEST SENSE goes out.
    EXPECT_TRUE(engine.commandLog().empty()) << length;
  }
}

TEST_F(CommandWire, TheEngineKeepsTheValuesTheHostSent) {
  WORD matrix[9] = {0x0100, 2, 3, 4, 0x0500, 6, 7, 8, 0x0900};
  ASSERT_TRUE(scanner.SendMatrix(matrix));
  // The caller's array is left in wire order.
  const BYTE* raw = reinterpret_cast<const BYTE*>(matrix);
  // The first word 0x0100 now lies in memory as 01 00 and the second as 00 02. Such an array must
  // be filled again before it is sent again.
  EXPECT_EQ(Bytes(raw, raw + 4), (Bytes{0x01, 0x00, 0x00, 0x02}));
  EXPECT_EQ(engine.matrix(), (std::array<std::uint16_t, 9>{0x0100, 2, 3, 4, 0x0500, 6, 7, 8, 0x0900}));

  ASSERT_TRUE(scanner.SendPowerSavingTime(30));
  EXPECT_EQ(engine.powerSavingMinutes(), 30);
  ASSERT_TRUE(scanner.SendPowerOffTime(240));
  EXPECT_EQ(engine.powerOffMinutes(), 240);
  ASSERT_TRUE(scanner.SendLEDNum(7));
  EXPECT_EQ(engine.indicator(), 7);
  ASSERT_TRUE(scanner.SendTruncLen(true, 0x0120));
  ASSERT_TRUE(scanner.SendTruncLen(false, 0x0042));
  // Head first, tail second. Both are checked after both sends, so one overwriting the other would
  // be noticed.
  EXPECT_EQ(engine.truncation(), (std::pair<std::uint32_t, std::uint32_t>{0x0120, 0x0042}));
  ASSERT_TRUE(scanner.LampControl(true));
  EXPECT_TRUE(engine.lampOn());

  Bytes tables(128);
  for (std::size_t i = 0; i < tables.size(); ++i) tables[i] = static_cast<BYTE>(i + 1);
  ASSERT_TRUE(scanner.SendJPEGQuantizationTables(tables.data()));
  const auto q = engine.jpegTables();
  // The first and last of the 128 bytes show that the block arrived unshifted and complete.
  EXPECT_EQ(q[0], 1);
  EXPECT_EQ(q[127], 128);
}

TEST_F(CommandWire, NvramRecordsReadAndWriteInHostOrder) {
  BrontelNVMData record;
  ASSERT_TRUE(scanner.ReadNVRAM(&record));
  const sim::NvramRecord held = engine.nvram();
  EXPECT_EQ(+record.PadScanCount, held.padScanCount);
  EXPECT_EQ(+record.BornYear, held.bornYear);
  EXPECT_EQ(+record.PowerSavingTime, held.powerSavingTime);
  EXPECT_EQ(+record.PowerOffTime, held.powerOffTime);
  EXPECT_EQ(std::string(record.SN, held.serialNumber.size()), held.serialNumber);

  record.RollerCount = 0x01020304;
  record.JamCount = 17;
  record.PowerSavingTime = 45;
  // SendNVRAM converts its argument in place, so a copy is sent and record stays in host order for
  // the counter write below.
  BrontelNVMData sent = record;
  engine.clearCommandLog();
  ASSERT_TRUE(scanner.SendNVRAM(&sent, 0));
  // The caller's copy is in wire order afterwards.
  const BYTE* raw = reinterpret_cast<const BYTE*>(&sent);
  EXPECT_EQ(Bytes(raw + 73, raw + 77), (Bytes{0x01, 0x02, 0x03, 0x04}));
  const auto log = engine.commandLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(Bytes(log[0].commandBlock.begin(), log[0].commandBlock.end()),
            block({0x2A, 0, 0x85, 0, 0x00, 0x00, 0, 0, 0x80, 0}));
  // The converted copy is exactly what was transferred, all 128 bytes of it.
  EXPECT_EQ(Bytes(log[0].dataOut.begin(), log[0].dataOut.end()), Bytes(raw, raw + 128));
  EXPECT_EQ(engine.nvram().powerSavingTime, 45);

  // The counter write takes the counters.
  BrontelNVMData counters = record;
  engine.clearCommandLog();
  ASSERT_TRUE(scanner.SendNVRAM(&counters, 0x12));
  // The second argument of SendNVRAM goes out as the low qualifier byte; it was 0 in the write
  // before.
  EXPECT_EQ(engine.commandLog().at(0).commandBlock.at(5), 0x12);
  EXPECT_EQ(engine.nvram().rollerCount, 0x01020304u);
  EXPECT_EQ(engine.nvram().jamCount, 17u);
}

TEST_F(CommandWire, SmallRecordsArriveWhole) {
  // Bit 0 is clear in 0xEE, so the first check can't pass on the start value; the second needs the
  // call to clear the bit that the first one left set.
  BYTE adf = 0xEE;
  engine.loadFeederPattern(2);
  ASSERT_TRUE(scanner.MediaCheck(&adf, 0));
  EXPECT_EQ(adf & 0x01, 0x01);
  engine.clearFeeder();
  ASSERT_TRUE(scanner.MediaCheck(&adf, 0));
  EXPECT_EQ(adf & 0x01, 0x00);

  AccessoriesStatus acc{};
  ASSERT_TRUE(scanner.ReadAccessoriesStatus(&acc));
  EXPECT_NE(acc.EOPStatus, 0);
  engine.setAdfCableConnected(false);
  ASSERT_TRUE(scanner.ReadAccessoriesStatus(&acc));
  EXPECT_EQ(acc.EOPStatus, 0);

  engine.pressButton(2);
  ButtonStatus buttons{};
  ASSERT_TRUE(scanner.ReadButtonStatus(&buttons));
  EXPECT_NE(buttons.Status, 0);
  EXPECT_EQ(buttons.Index[0], 2);

  CalibrationFormat format{};
  ASSERT_TRUE(scanner.ReadCalibrationFormat(&format));
  // Twice the 2550 that the inquiry reports as the feeder's maximum width, 5100 in all.
  EXPECT_EQ(+format.PixelPerLine, 2550 * 2);
}

}  // namespace
}  // namespace lldtest
