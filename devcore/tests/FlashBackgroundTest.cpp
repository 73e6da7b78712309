// The flash, edge-data and background operations of the scanner object against a scripted
// transport: the flash information with the raw line it offers, flash areas read in pieces
// of at most 32768 bytes, the edges stored through the NVRAM record, the background read
// ahead of a feeder page with its pad values, and the background raster fitted to the
// application's geometry.
#include <array>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/scanner/BackgroundRaster.h"
#include "devcore/scanner/Flash.h"
#include "devcore/scanner/Nvram.h"
#include "devcore/tests/NvramScriptedScanner.h"
#include "devcore/tests/TransportFixture.h"

namespace devcoretest {
namespace {

using Bytes = std::vector<BYTE>;

// Byte 5 holds the qualifier, 0x14 = 20, which sets this block apart as the one the edge writes
// must send.
const Bytes kSendNvram20 = {0x2A, 0x00, 0x85, 0x00, 0x00, 0x14, 0x00, 0x00, 0x80, 0x00};

// The factor 7 alone would repeat after 256 bytes, since 256 * 7 is a multiple of 256; adding i >>
// 8 shifts each following block by one. With seed 1, byte 0 is 1 and byte 256 is 2, so a piece
// copied to the wrong 256-byte step shows up.
Bytes Pattern(std::size_t size, BYTE seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(seed + i * 7 + (i >> 8));
  return bytes;
}

// The sizes start at offset 2, behind two single bytes, so they are not aligned for a DWORD. The
// copy through memcpy reads size i at offset 2 + 4 * i without an unaligned access.
DWORD Size(const FlashRAMInfo& info, std::size_t i) {
  DWORD v;
  std::memcpy(&v, reinterpret_cast<const BYTE*>(&info) + 2 + 4 * i, sizeof v);
  return v;
}

// ---- flash ------------------------------------------------------------------------------

class FlashOperation : public NvramScannerTest {
 protected:
  // Builds the 40 bytes as the device sends them: two single bytes, eight sizes with the high byte
  // first, and six bytes left at zero. 131072 is 0x00020000 and goes out as 00 02 00 00.
  static Bytes InfoAnswer() {
    Bytes b(40, 0);
    b[0] = 2;
    b[1] = 0x01;
    // 0x11223344 has four different bytes, so a missing or partial byte swap is visible. The 7 at
    // index 2 is a value the library has to replace with the length of the raw line.
    const DWORD sizes[8] = {131072, 0, 7, 0x11223344, 0, 0, 0, 0xFFFFFFFF};
    for (std::size_t i = 0; i < 8; ++i)
      for (std::size_t k = 0; k < 4; ++k) b[2 + 4 * i + k] = static_cast<BYTE>(sizes[i] >> (24 - 8 * k));
    return b;
  }
  // The pixel count is sent high byte first: 0x13EC = 19 * 256 + 236 = 5100. Together with the 2
  // bytes per channel it determines the raw line's length.
  static Bytes FormatAnswer() {
    Bytes b(32, 0);
    b[0] = 0x13;  // 5100 pixels
    b[1] = 0xEC;
    b[2] = 2;  // bytes per channel
    b[3] = 16;
    return b;
  }
};

// Two reads are needed because the information answer does not carry the raw line: the second one,
// the format, supplies the pixel count and the bytes per channel.
TEST_F(FlashOperation, TheInformationComesInHostOrderWithTheRawLineAsAreaTwo) {
  io.answers = {InfoAnswer(), FormatAnswer()};
  FlashRAMInfo info;
  // Filling the record with 0xEE first proves that the call writes the fields checked below, the
  // reserved bytes included, and does not leave them as the caller had them.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_TRUE(scanner->Read_FlashRAM_Info(&info));
  ASSERT_EQ(io.calls.size(), 2u);
  EXPECT_EQ(io.calls[0].block, ReadBlock(0x6A, 0, 40));
  EXPECT_EQ(io.calls[1].block, ReadBlock(0x70, 0, 32));
  EXPECT_EQ(info.BytesPerUnit, 2);
  // The device answered 0x01; the library adds bit 0x04 to what it passes on.
  EXPECT_EQ(info.Ability1, 0x05);
  // Entry 2 becomes 2 bytes * 5100 pixels * 3 channels = 30600 in place of the device's 7. The
  // other seven sizes pass through with nothing but their byte order changed.
  const DWORD expected[8] = {131072, 0, 2 * 5100 * 3, 0x11223344, 0, 0, 0, 0xFFFFFFFF};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(Size(info, i), expected[i]) << i;
  EXPECT_EQ(Bytes(info.byReserved, info.byReserved + 6), Bytes(6, 0));
  // The log shows both views of the same record: the FW lines hold the device's values before the
  // change, the AP lines what the application receives.
  EXPECT_TRUE(Logged("  FW.pFlashRAMInfo->FlashRamSize[2] = 7"));
  EXPECT_TRUE(Logged("  FW.pFlashRAMInfo->Ability1 = 0x01"));
  EXPECT_TRUE(Logged("  AP.pFlashRAMInfo->FlashRamSize[2] = 30600"));
  EXPECT_TRUE(Logged("  AP.pFlashRAMInfo->BytesPerUnit = 2"));
  EXPECT_TRUE(Logged("caliFormat.pixelPerLine          =5100"));
  EXPECT_TRUE(Logged("CScanner::Read_FlashRAM_Info = 1"));
}

// The record is partly filled when the second read fails: the sizes from the first answer stay,
// while the unit and area 2, which depend on the format, are zero. A caller must go by the return
// value, not by the record.
TEST_F(FlashOperation, AFailedFormatReadFailsWithTheRawLineEmpty) {
  io.answers = {InfoAnswer()};
  io.results = {true, false};
  io.failStatus = 154;
  FlashRAMInfo info;
  EXPECT_FALSE(scanner->Read_FlashRAM_Info(&info));
  EXPECT_EQ(gErrorCode.load(), 154u);
  // Zero here although the device's first answer said 2.
  EXPECT_EQ(info.BytesPerUnit, 0);
  EXPECT_EQ(info.Ability1, 0x05);
  EXPECT_EQ(Size(info, 0), 131072u);
  EXPECT_EQ(Size(info, 2), 0u);
}

// After a failed first read the record is still cleared, as the 0xEE fill shows, so the caller
// gets zero sizes and not its own old bytes.
TEST_F(FlashOperation, AFailedInformationReadFailsWithoutTheFormatRead) {
  io.results = {false};
  FlashRAMInfo info;
  std::memset(&info, 0xEE, sizeof info);
  EXPECT_FALSE(scanner->Read_FlashRAM_Info(&info));
  EXPECT_EQ(io.calls.size(), 1u);
  // Bit 0x04 comes from the library itself, so it is set even when the device has delivered
  // nothing.
  EXPECT_EQ(info.Ability1, 0x04);
  EXPECT_EQ(info.BytesPerUnit, 0);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(Size(info, i), 0u);
}

// 70000 = 2 * 32768 + 4464, so the last read asks for the remainder and not for a full piece.
// Three different seeds make swapped or overlapping parts visible.
TEST_F(FlashOperation, SeventyThousandBytesAreThreeReadsIntoConsecutiveParts) {
  const Bytes first = Pattern(32768, 1), second = Pattern(32768, 2), third = Pattern(4464, 3);
  io.answers = {first, second, third};
  // The 64 bytes behind the requested length are a guard: they must still be 0xCD after the read.
  Bytes buffer(70000 + 64, 0xCD);
  ASSERT_TRUE(scanner->Read_FlashRAM_Data(buffer.data(), 70000, 2));
  ASSERT_EQ(io.calls.size(), 3u);
  EXPECT_EQ(io.calls[0].block, ReadBlock(0x6B, 2, 32768));
  // The same block as for the first piece. The position within the area is not among its values,
  // so the pieces have to be requested in order.
  EXPECT_EQ(io.calls[1].block, ReadBlock(0x6B, 2, 32768));
  EXPECT_EQ(io.calls[2].block, ReadBlock(0x6B, 2, 4464));
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), third.begin(), third.end());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 70000), expected);
  EXPECT_EQ(Bytes(buffer.begin() + 70000, buffer.end()), Bytes(64, 0xCD));
  EXPECT_TRUE(Logged("CScanner::Read_FlashRAM_Data, dwSize = 70000, bFRType = 2"));
}

// Covers both sides of the 32768 limit: 32768 stays one read, 32769 becomes 32768 + 1, and an
// exact multiple such as 65536 gets no empty read at its end. A size of 0 succeeds without any
// transfer.
TEST_F(FlashOperation, PieceSizesFollowTheRequest) {
  const struct {
    DWORD size;
    std::vector<DWORD> pieces;
  } rows[] = {{0, {}}, {1, {1}}, {32767, {32767}}, {32768, {32768}}, {32769, {32768, 1}}, {65536, {32768, 32768}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    io.calls.clear();
    // The extra byte keeps data() from being null for the row of size 0, since a null buffer is
    // refused on its own account.
    Bytes buffer(row.size + 1);
    ASSERT_TRUE(scanner->Read_FlashRAM_Data(buffer.data(), row.size, 0));
    ASSERT_EQ(io.calls.size(), row.pieces.size());
    for (std::size_t i = 0; i < row.pieces.size(); ++i) EXPECT_EQ(io.calls[i].readLength, row.pieces[i]);
  }
}

// 100000 bytes would take four reads; the failure of the second stops the loop, and its status is
// the one reported.
TEST_F(FlashOperation, AFailedPieceEndsTheRead) {
  io.results = {true, false};
  io.failStatus = 159;
  Bytes buffer(100000);
  EXPECT_FALSE(scanner->Read_FlashRAM_Data(buffer.data(), 100000, 0));
  EXPECT_EQ(io.calls.size(), 2u);
  EXPECT_EQ(gErrorCode.load(), 159u);
  // The control state has to return to idle on the failure path too. If it stayed occupied, the
  // next operation would be turned away as busy.
  EXPECT_EQ(gCtrlState.load(), CTRL_IDLE);
}

// Each row brings the scanner into one state and makes one call that must fail before anything
// reaches the transport. The rows differ in the status, which tells the caller whether the reason
// was a running job, a missing device, a null pointer or an operation that is not offered.
TEST_F(FlashOperation, RefusalsSendNothing) {
  const struct {
    const char* name;
    void (*prepare)(NvramScanner&);
    BOOL (*call)(CScanner&);
    DWORD status;
  } rows[] = {
      {"busy information", [](NvramScanner&) { gCtrlState = CTRL_JOB; },
       [](CScanner& s) {
         FlashRAMInfo info;
         return s.Read_FlashRAM_Info(&info);
       },
       STATUS_WAIT_FAILED},
      {"busy data", [](NvramScanner&) { gCtrlState = CTRL_JOB; },
       [](CScanner& s) {
         BYTE data[8];
         return s.Read_FlashRAM_Data(data, sizeof data, 0);
       },
       STATUS_WAIT_FAILED},
      {"no device", [](NvramScanner& s) { s.Unbind(); },
       [](CScanner& s) {
         FlashRAMInfo info;
         return s.Read_FlashRAM_Info(&info);
       },
       STATUS_TRANSFER_FAILED},
      {"no information record", [](NvramScanner&) {}, [](CScanner& s) { return s.Read_FlashRAM_Info(nullptr); },
       STATUS_INVALID_PARAMETER},
      {"no data buffer", [](NvramScanner&) {}, [](CScanner& s) { return s.Read_FlashRAM_Data(nullptr, 10, 0); },
       STATUS_INVALID_PARAMETER},
      {"write", [](NvramScanner&) {},
       [](CScanner& s) {
         const BYTE data[4] = {1, 2, 3, 4};
         return s.Write_FlashRAM_Data(data, sizeof data, 0);
       },
       STATUS_NOT_SUPPORTED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh scanner per row, before prepare: an unbound device or a busy state left by one row
    // would otherwise decide the status of the next.
    Renew();
    row.prepare(*scanner);
    EXPECT_FALSE(row.call(*scanner));
    EXPECT_EQ(gErrorCode.load(), row.status);
    EXPECT_TRUE(io.calls.empty());
  }
  EXPECT_TRUE(Logged("CScanner::Write_FlashRAM_Data *** DO NOTHING***"));
}

// ---- edge data ------------------------------------------------------------------------------

class EdgeOperation : public NvramScannerTest {
 protected:
  // Six different values, none of them used in Stored(), so a leading edge exchanged with a side
  // edge, or front with rear, cannot pass unnoticed.
  static EdgeData Edges() {
    EdgeData e{};
    e.FBLeading = 101;
    e.FBLeftSide = 102;
    e.ADF_Leading = 103;
    e.ADF_ReverseLeading = 104;
    e.ADF_Side = 105;
    e.ADF_ReverseSide = 106;
    e.bySensorIndex = 7;
    return e;
  }
  // The record the device already holds. The nonzero PadScanCount and the edges of the other scan
  // methods let a test see that a write keeps what it was not asked to change.
  static NVMData Stored() {
    NVMData r{};
    r.PadScanCount = 42;
    r.LeadingEdgeFlatbed = 1;
    r.SideEdgeFlatbed = 2;
    r.LeadingEdgeADFFrontPage = 3;
    r.SideEdgeADFFrontPage = 4;
    r.LeadingEdgeADFRearPage = 5;
    r.SideEdgeADFRearPage = 6;
    return r;
  }
  // The record is taken by value, so the conversion to the engine's order touches the copy and the
  // caller can go on using its own in host order.
  static Bytes Wire(NVMData r) {
    NvmToEngineOrder(r);
    const auto* p = reinterpret_cast<const BYTE*>(&r);
    return {p, p + sizeof r};
  }
};

// Storing is a read, a change and a write: the whole NVRAM record is fetched, two fields are
// replaced and the whole record goes back. Method 0 takes the flatbed pair 101 and 102, method 1
// the feeder's front pair 103 and 105, method 5 its rear pair 104 and 106.
TEST_F(EdgeOperation, EachScanMethodStoresItsPairWithQualifierTwenty) {
  const struct {
    BYTE method;
    void (*change)(NVMData&);
  } rows[] = {
      {0, [](NVMData& r) { r.LeadingEdgeFlatbed = 101, r.SideEdgeFlatbed = 102; }},
      {1, [](NVMData& r) { r.LeadingEdgeADFFrontPage = 103, r.SideEdgeADFFrontPage = 105; }},
      {5, [](NVMData& r) { r.LeadingEdgeADFRearPage = 104, r.SideEdgeADFRearPage = 106; }},
  };
  const EdgeData edges = Edges();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    io.calls.clear();
    io.answers = {Wire(Stored())};
    ASSERT_TRUE(scanner->Send_Edge_Data(&edges, row.method));
    ASSERT_EQ(io.calls.size(), 2u);
    EXPECT_EQ(io.calls[0].block, kReadNvramBlock);
    EXPECT_EQ(io.calls[1].block, kSendNvram20);
    NVMData expected = Stored();
    row.change(expected);
    // Comparing the complete record, not just the pair, proves that the counter and the four other
    // edges went back as they were read.
    EXPECT_EQ(io.calls[1].dataOut, Wire(expected));
  }
  EXPECT_TRUE(Logged("CScanner::Send_Edge_Data =1"));
}

// The method is judged after the record has been read, so one read is seen but no write. The
// values cover the gap between 1 and 5 and the range above 5.
TEST_F(EdgeOperation, AnUnknownScanMethodFailsWith151AndWritesNothing) {
  const EdgeData edges = Edges();
  for (const BYTE method : {BYTE{2}, BYTE{3}, BYTE{4}, BYTE{6}, BYTE{255}}) {
    SCOPED_TRACE(method);
    io.calls.clear();
    io.answers = {Wire(Stored())};
    EXPECT_FALSE(scanner->Send_Edge_Data(&edges, method));
    EXPECT_EQ(gErrorCode.load(), STATUS_BAD_ARGUMENT);
    ASSERT_EQ(io.calls.size(), 1u);
    EXPECT_EQ(io.calls[0].block, kReadNvramBlock);
  }
  EXPECT_TRUE(Logged("CScanner::Send_Edge_Data. unknown ScanMethod error=151"));
}

TEST_F(EdgeOperation, FailedStepsAreNamedWithTheirStatus) {
  const EdgeData edges = Edges();
  io.failStatus = 154;
  // First the read fails, which must keep the write from being sent: writing without the current
  // record would overwrite the fields that are not edges.
  io.results = {false};
  EXPECT_FALSE(scanner->Send_Edge_Data(&edges, 0));
  EXPECT_EQ(io.calls.size(), 1u);
  EXPECT_TRUE(Logged("CScanner::Send_Edge_Data. Read_NVM_Data error=154"));
  io.calls.clear();
  io.answers = {Wire(Stored())};
  // Now the read succeeds and the write fails, with another status, so the two messages can be
  // told apart by their number as well.
  io.results = {true, false};
  io.failStatus = 129;
  EXPECT_FALSE(scanner->Send_Edge_Data(&edges, 0));
  EXPECT_EQ(gErrorCode.load(), 129u);
  EXPECT_TRUE(Logged("CScanner::Send_Edge_Data. Write NVRAM error=129"));
  // Clearing the status makes sure that the value checked after the null call comes from that call
  // and not from the failed write.
  gErrorCode = 0;
  EXPECT_FALSE(scanner->Send_Edge_Data(nullptr, 0));
  EXPECT_EQ(gErrorCode.load(), STATUS_INVALID_PARAMETER);
  // This line stems from the earlier calls, as the last one had no edge data to log.
  EXPECT_TRUE(Logged("pEdgeData->ADF_ReverseSide    = 106"));
}

// ---- background line arithmetic -----------------------------------------------------------

TEST(BackgroundLine, PadValuesAverageTheMiddleOfTheFirstLine) {
  // 16 pixels: pixels 2 to 13 are averaged, the two at each end are not.
  Bytes gray(16, 10);
  // If these four pixels counted, the average would be (4 * 250 + 132) / 16 = 70 and not 11.
  gray[0] = gray[1] = gray[14] = gray[15] = 250;
  gray[2] = 22;  // (22 + 11 * 10) / 12 = 11
  BYTE pad[3];
  BackgroundPadValues(gray.data(), 16, false, pad);
  EXPECT_EQ((Bytes{pad[0], pad[1], pad[2]}), (Bytes{11, 11, 11}));

  // In colour the three channels are averaged separately. Counting the black edge pixels would
  // pull the first channel from 30 down to 30 * 12 / 16 = 22.
  Bytes colour;
  for (int p = 0; p < 16; ++p) {
    const bool edge = p < 2 || p > 13;
    colour.insert(colour.end(), {BYTE(edge ? 0 : 30), BYTE(edge ? 0 : 60), BYTE(edge ? 0 : 90)});
  }
  BackgroundPadValues(colour.data(), 16, true, pad);
  EXPECT_EQ((Bytes{pad[0], pad[1], pad[2]}), (Bytes{30, 60, 90}));

  // A line without pixels gives zeros; the average must not divide by a count of 0.
  BackgroundPadValues(gray.data(), 0, false, pad);
  EXPECT_EQ((Bytes{pad[0], pad[1], pad[2]}), (Bytes{0, 0, 0}));
}

// Output pixel i takes input pixel floor(i * in / out). From 4 to 6 pixels the positions are 0,
// 0.67, 1.33, 2, 2.67 and 3.33, hence the indices 0, 0, 1, 2, 2, 3. The index cannot reach the
// input's pixel count, because i stays below the output count.
TEST(BackgroundLine, NearestNeighbourTakesTheFloorOfTheScaledIndex) {
  const struct {
    Bytes in;
    DWORD bytesPerPixel;
    DWORD outPixels;
    Bytes out;
  } rows[] = {
      {{10, 11, 12, 13}, 1, 6, {10, 10, 11, 12, 12, 13}},
      {{10, 11, 12, 13}, 1, 3, {10, 11, 12}},
      {{10, 11, 12, 13}, 1, 1, {10}},
      {{7}, 1, 4, {7, 7, 7, 7}},
      {{1, 2, 3, 4, 5, 6}, 3, 3, {1, 2, 3, 1, 2, 3, 4, 5, 6}},
  };
  for (const auto& row : rows) {
    Bytes out(row.out.size(), 0xEE);
    // The function counts in pixels, not bytes: the 6 bytes of the colour row are 2 pixels, and
    // whole pixels of 3 bytes are repeated.
    ResampleLineNearest(row.in.data(), static_cast<DWORD>(row.in.size() / row.bytesPerPixel), out.data(), row.outPixels,
                        row.bytesPerPixel);
    EXPECT_EQ(out, row.out);
  }
}

// ---- the background read ahead of a feeder page ---------------------------------------------

class BackgroundImage : public NvramScannerTest {
 protected:
  void Configure() override {
    ScanParam& fw = scanner->FWParam();
    // Deliberately not a multiple of the bound of 8 set below, so the reads show the rounding
    // down: 1001 becomes 1000.
    fw.PixelNum = 1001;
    fw.BitsPerPixel = 24;
    fw.ScanMode = 3;
    fw.ScanMethod = 1;
    fw.BGline = 4;
    fw.Xres = 300;
    // The bound is kept per scan mode; index 3 belongs to the ScanMode 3 set above, and a test
    // that changes the mode has to set its own.
    scanner->Bound(3).byFWPixelBound = 8;
    scanner->Inquiry().ADFMaxWidth = 2550;
  }
  // Lines of one colour.
  static Bytes Lines(DWORD pixels, DWORD lines, BYTE r, BYTE g, BYTE b) {
    Bytes bytes;
    for (DWORD i = 0; i < pixels * lines; ++i) bytes.insert(bytes.end(), {r, g, b});
    return bytes;
  }
};

// One side is fetched in a single transfer of 1000 pixels * 3 bytes * 4 lines = 12000 bytes. The
// pad values are derived from the same data, here one uniform colour.
TEST_F(BackgroundImage, OneReadOfAllLinesAtTheDevicesPixelBound) {
  io.answers = {Lines(1000, 4, 10, 20, 30)};
  ASSERT_TRUE(scanner->GetBackgroundImage());
  ASSERT_EQ(io.calls.size(), 1u);
  EXPECT_EQ(io.calls[0].block, ReadBlock(0x9B, 0, 12000));
  EXPECT_EQ(scanner->Background(), Lines(1000, 4, 10, 20, 30));
  EXPECT_EQ(scanner->BackgroundLines(), 4u);
  EXPECT_EQ((Bytes{scanner->Pad()[0], scanner->Pad()[1], scanner->Pad()[2]}), (Bytes{10, 20, 30}));
  EXPECT_TRUE(Logged("GetBackgroundImage.Pix = 1000, Line=4, dwTotal = 12000"));
  EXPECT_TRUE(Logged("PadValue, front(10, 20, 30)"));
  EXPECT_TRUE(Logged(" <=CBrScanner::GetBackgroundImage=1"));
}

// The second read uses the same block as the first, so the side is determined by the order alone:
// front, then rear. Pad() follows the same order, with entries 0 to 2 for the front and 3 to 5 for
// the rear.
TEST_F(BackgroundImage, ADuplexPageReadsTheRearLinesIntoTheSecondHalf) {
  scanner->FWParam().ScanMethod = 4;
  io.answers = {Lines(1000, 4, 10, 20, 30), Lines(1000, 4, 40, 50, 60)};
  ASSERT_TRUE(scanner->GetBackgroundImage());
  ASSERT_EQ(io.calls.size(), 2u);
  EXPECT_EQ(io.calls[1].block, ReadBlock(0x9B, 0, 12000));
  Bytes both = Lines(1000, 4, 10, 20, 30);
  const Bytes rear = Lines(1000, 4, 40, 50, 60);
  both.insert(both.end(), rear.begin(), rear.end());
  EXPECT_EQ(scanner->Background(), both);
  EXPECT_EQ((Bytes(scanner->Pad())), (Bytes{10, 20, 30, 40, 50, 60}));
  EXPECT_TRUE(Logged("PadValue, rear(40, 50, 60)"));
}

// The two flags act independently: one splits a side into a transfer per line, the other takes the
// width from the feeder's maximum and not from PixelNum. Four lines on two sides make the 8 reads.
TEST_F(BackgroundImage, LinePerLineAndMaximumWidthChangeTheReads) {
  scanner->Flags().bReadBackgroundLinePerLine = 1;
  scanner->Flags().bReadBackgroundMaxSize = 1;
  scanner->FWParam().ScanMethod = 4;
  ASSERT_TRUE(scanner->GetBackgroundImage());
  // 300 dpi over 2550/300 inch is 2550 pixels, 2544 at a bound of 8.
  ASSERT_EQ(io.calls.size(), 8u);
  for (const auto& call : io.calls) EXPECT_EQ(call.block, ReadBlock(0x9B, 0, 2544 * 3));
  EXPECT_EQ(scanner->Background().size(), 2u * 4 * 2544 * 3);
}

// One byte per pixel makes the read 1000 * 4 = 4000 bytes. The single average is copied into the
// three entries, so users of the pad values need not distinguish gray from colour.
TEST_F(BackgroundImage, GrayGivesOnePadValueForAllThree) {
  ScanParam& fw = scanner->FWParam();
  fw.ScanMode = 2;
  fw.BitsPerPixel = 8;
  scanner->Bound(2).byFWPixelBound = 8;
  io.answers = {Bytes(4000, 77)};
  ASSERT_TRUE(scanner->GetBackgroundImage());
  EXPECT_EQ(io.calls[0].block, ReadBlock(0x9B, 0, 4000));
  EXPECT_EQ((Bytes{scanner->Pad()[0], scanner->Pad()[1], scanner->Pad()[2]}), (Bytes{77, 77, 77}));
}

// With ability bit 0x40 the device sends a line as three runs of 8 bytes, one per channel. They
// have to be interleaved: pixel p collects its bytes from offsets p, 8 + p and 16 + p and becomes
// (p, 100 + p, 200 + p).
TEST_F(BackgroundImage, LineSequentialColourIsPackedIntoPixels) {
  scanner->Inquiry().AbilityEx5 = 0x40;
  ScanParam& fw = scanner->FWParam();
  fw.PixelNum = 8;
  fw.BGline = 1;
  Bytes planes;
  for (BYTE c = 0; c < 3; ++c)
    for (BYTE p = 0; p < 8; ++p) planes.push_back(static_cast<BYTE>(c * 100 + p));
  io.answers = {planes};
  ASSERT_TRUE(scanner->GetBackgroundImage());
  Bytes pixels;
  for (BYTE p = 0; p < 8; ++p) pixels.insert(pixels.end(), {p, BYTE(100 + p), BYTE(200 + p)});
  EXPECT_EQ(scanner->Background(), pixels);
}

// The work buffer holds six tables of 256 bytes, three for the front followed by three for the
// rear. Both sides receive the same input, so a different result can come only from the choice of
// table.
TEST_F(BackgroundImage, TheDriverGammaMapsEachSideThroughItsTables) {
  scanner->Flags().bDriverDoGamma = 1;
  ScanParam& fw = scanner->FWParam();
  fw.PixelNum = 8;
  fw.BGline = 1;
  fw.ScanMethod = 4;
  Bytes tables(kGammaWorkBufferSize);
  // Table t maps v to v + t + 1: the front turns 10, 20, 30 into 11, 22, 33, and the rear, with
  // tables 3 to 5, into 14, 25, 36.
  for (std::size_t t = 0; t < 6; ++t)
    for (std::size_t v = 0; v < 256; ++v) tables[t * 256 + v] = static_cast<BYTE>(v + t + 1);
  scanner->SetGammaTables(tables);
  io.answers = {Lines(8, 1, 10, 20, 30), Lines(8, 1, 10, 20, 30)};
  ASSERT_TRUE(scanner->GetBackgroundImage());
  Bytes expected = Lines(8, 1, 11, 22, 33);
  const Bytes rear = Lines(8, 1, 14, 25, 36);
  expected.insert(expected.end(), rear.begin(), rear.end());
  EXPECT_EQ(scanner->Background(), expected);
  // The pad values are the mapped ones, so the averages have to be taken after the gamma step.
  EXPECT_TRUE(Logged("PadValue, front(11, 22, 33)"));
}

TEST_F(BackgroundImage, AFailedReadLeavesNoBackground) {
  // An older background is planted first: a failed read must drop it, or a later raster request
  // would be filled from the previous page.
  scanner->PlantBackground(Bytes(30, 1), 1);
  io.results = {false};
  io.failStatus = 154;
  EXPECT_FALSE(scanner->GetBackgroundImage());
  EXPECT_EQ(gErrorCode.load(), 154u);
  EXPECT_EQ(scanner->BackgroundLines(), 0u);
  EXPECT_TRUE(scanner->Background().empty());
  EXPECT_TRUE(Logged(" <=CBrScanner::GetBackgroundImage=0"));
}

TEST_F(BackgroundImage, ByScanIsNotAvailable) {
  EXPECT_FALSE(scanner->GetBackgroundImageByScan());
  EXPECT_EQ(gErrorCode.load(), STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(io.calls.empty());
  EXPECT_TRUE(Logged("********  GetBackgroundImageByScan not yet implemented, return FALSE **********"));
  EXPECT_TRUE(Logged(" <=CBrScanner::GetBackgroundImageByScan=0"));
}

// ---- the background raster the application receives ------------------------------------------

class BackgroundRaster : public NvramScannerTest {
 protected:
  // A basis on which a read background is used: the ability bit is set, both sides are in colour
  // mode 3 and the page comes from the feeder. Tests then take away or change one condition.
  // BGline on the application's side is the number of lines it asks for.
  void Configure() override {
    scanner->Inquiry().AbilityEx6 = 0x04;
    ScanParam& ap = scanner->APParam();
    ap.ScanMode = 3;
    ap.ScanMethod = 1;
    ap.BGline = 3;
    ScanParam& fw = scanner->FWParam();
    fw.ScanMode = 3;
    fw.ScanMethod = 1;
    scanner->APPage() = 0;  // the job's first page has started
  }
  // A background of `lines` lines of `pixels` RGB pixels, pixel p of line l being
  // (l * 10 + p, 100 + p, 200 + l).
  static Bytes Background(DWORD pixels, DWORD lines) {
    // Line and pixel number are both encoded in the bytes, so a result shows which source line and
    // which source pixel it came from.
    Bytes b;
    for (DWORD l = 0; l < lines; ++l)
      for (DWORD p = 0; p < pixels; ++p) b.insert(b.end(), {BYTE(l * 10 + p), BYTE(100 + p), BYTE(200 + l)});
    return b;
  }
  static Bytes Pixel(DWORD line, DWORD p) { return {BYTE(line * 10 + p), BYTE(100 + p), BYTE(200 + line)}; }
  // The lines the application receives from background lines `lines`, each of the given
  // pixels (indices into the background line).
  static Bytes Expect(const std::vector<DWORD>& lines, const std::vector<DWORD>& pixels) {
    Bytes b;
    for (const DWORD l : lines)
      for (const DWORD p : pixels) {
        const Bytes px = Pixel(l, p);
        b.insert(b.end(), px.begin(), px.end());
      }
    return b;
  }
};

// An empty request counts as done. Here a null buffer returns TRUE, unlike in the flash reads,
// where it is refused.
TEST_F(BackgroundRaster, NothingToFillSucceedsUntouched) {
  BYTE byte = 0x42;
  EXPECT_TRUE(scanner->Get_Background_Raster(&byte, 0));
  EXPECT_TRUE(scanner->Get_Background_Raster(nullptr, 10));
  EXPECT_EQ(byte, 0x42);
  EXPECT_TRUE(io.calls.empty());
}

// Each row breaks or overrides one of the conditions for using a read background. The fill is then
// white, 0xFF, and turns to 0x00 when a strip colour is set or the backing is black.
TEST_F(BackgroundRaster, TheLibraryMakesUpTheBackgroundWhereNoneIsRead) {
  const struct {
    const char* name;
    void (*prepare)(NvramScanner&);
    BYTE fill;
  } rows[] = {
      {"line art", [](NvramScanner& s) { s.APParam().ScanMode = 0; }, 0xFF},
      {"halftone", [](NvramScanner& s) { s.APParam().ScanMode = 1; }, 0xFF},
      {"flatbed", [](NvramScanner& s) { s.FWParam().ScanMethod = 0; }, 0xFF},
      {"no background ability", [](NvramScanner& s) { s.Inquiry().AbilityEx6 = 0; }, 0xFF},
      {"strip colour",
       [](NvramScanner& s) {
         s.APParam().ScanMode = 0;
         s.StripColor() = 1;
       },
       0x00},
      {"duplex with strip colour",
       [](NvramScanner& s) {
         s.Inquiry().AbilityEx6 = 0;
         s.FWParam().ScanMethod = 4;
         s.StripColor() = 2;
       },
       0x00},
      {"black backing",
       [](NvramScanner& s) {
         s.FWParam().ScanMethod = 0;
         s.Flags().bBlackBackground = 1;
       },
       0x00},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Renewed per row, because a strip colour or a removed ability would otherwise carry over into
    // the rows that follow.
    Renew();
    row.prepare(*scanner);
    Bytes buffer(100, 0x42);
    ASSERT_TRUE(scanner->Get_Background_Raster(buffer.data(), 100));
    EXPECT_EQ(buffer, Bytes(100, row.fill));
    EXPECT_TRUE(Logged("driver's background, return TRUE"));
    // The message says Lineart for the other rows as well; the number in it is what tells white,
    // 255, from black, 0.
    EXPECT_TRUE(Logged("Lineart GetBackgroundRaster, padVal=" + std::to_string(row.fill)));
  }
  EXPECT_TRUE(io.calls.empty());
}

// Type bit 0x02 is enough even with the ability byte at zero. The single planted line serves for
// the three lines requested: 36 bytes = 3 lines * 4 pixels * 3 bytes.
TEST_F(BackgroundRaster, ScannerTypeAlsoOffersTheBackground) {
  scanner->Inquiry().AbilityEx6 = 0;
  scanner->Inquiry().ScannerType = 0x02;
  scanner->PlantBackground(Background(4, 1), 1);
  Bytes buffer(36, 0x42);
  ASSERT_TRUE(scanner->Get_Background_Raster(buffer.data(), 36));
  EXPECT_EQ(buffer, Expect({0, 0, 0}, {0, 1, 2, 3}));
}

// Before any page the request starts the job and waits for the reader (the scan-job tests
// show it on the simulated scanner); a reading job already counts as started.
TEST_F(BackgroundRaster, AReadingJobCountsAsStarted) {
  // Replaces the started page from Configure, so DriverJob is what must keep the request from
  // starting a job.
  scanner->APPage() = -2;
  scanner->DriverJob() = 1;
  Bytes buffer(36, 0x42);
  EXPECT_TRUE(scanner->Get_Background_Raster(buffer.data(), 36));
  EXPECT_TRUE(io.calls.empty());
}

// Here the device does offer a background, but none is stored. The request still succeeds with a
// plain fill, and the backing flag is consulted anew on each call.
TEST_F(BackgroundRaster, WithoutABackgroundReadTheFillIsWhiteOrBlack) {
  Bytes buffer(36, 0x42);
  ASSERT_TRUE(scanner->Get_Background_Raster(buffer.data(), 36));
  EXPECT_EQ(buffer, Bytes(36, 0xFF));
  scanner->Flags().bBlackBackground = 1;
  ASSERT_TRUE(scanner->Get_Background_Raster(buffer.data(), 36));
  EXPECT_EQ(buffer, Bytes(36, 0x00));
}

// Two stored lines serve three requested ones in the order 0, 1, 0. Without bResize a line is cut
// on the right or extended with its last pixel; with it the line is scaled, so 6 to 4 pixels gives
// floor(i * 1.5) = 0, 1, 3, 4.
TEST_F(BackgroundRaster, LinesRepeatInTurnAndWidthsAreFitted) {
  const struct {
    const char* name;
    DWORD inPixels;
    DWORD outPixels;
    bool resize;
    std::vector<DWORD> pixels;
  } rows[] = {
      {"equal", 4, 4, false, {0, 1, 2, 3}},
      {"narrower cut on the right", 6, 4, false, {0, 1, 2, 3}},
      {"wider repeats the last pixel", 4, 6, false, {0, 1, 2, 3, 3, 3}},
      {"scaled takes the nearest pixel", 4, 6, true, {0, 0, 1, 2, 2, 3}},
      {"scaled down", 6, 4, true, {0, 1, 3, 4}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    scanner->Var().bResize = row.resize ? 1 : 0;
    scanner->PlantBackground(Background(row.inPixels, 2), 2);
    // The output width is not set anywhere else: it follows from the length, divided by the 3
    // lines and the 3 bytes per pixel.
    const DWORD length = 3 * row.outPixels * 3;
    Bytes buffer(length + 8, 0x42);
    ASSERT_TRUE(scanner->Get_Background_Raster(buffer.data(), length));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), Expect({0, 1, 0}, row.pixels));
    EXPECT_EQ(Bytes(buffer.begin() + length, buffer.end()), Bytes(8, 0x42));
  }
  EXPECT_TRUE(Logged("CScanner::Get_Background_Raster out"));
}

// A front loses on the left what the device placed left of the window: the line's pixels
// beyond the window's own (its width at its resolution), at most what the widening added.
TEST_F(BackgroundRaster, AUShapedFeederCutsTheFrontOnTheLeftAndTheRearOnTheRight) {
  const struct {
    const char* name;
    WORD width;  // of the device's window, 1/300 inch at 100 dpi
    std::vector<DWORD> front;
  } rows[] = {
      {"a window of no width: all that was added", 0, {2, 3, 4, 5}},
      {"a window of 4 pixels", 12, {2, 3, 4, 5}},
      {"a window of 5 pixels: one of the two added", 15, {1, 2, 3, 4}},
      {"a window as wide as the line: none", 18, {0, 1, 2, 3}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Renew();
    scanner->Flags().bUShapeADF = 1;
    scanner->Bound(3).bDiscard = 1;
    ScanParam& ap = scanner->APParam();
    ScanParam& fw = scanner->FWParam();
    ap.ScanMethod = fw.ScanMethod = 4;
    ap.PixelNum = 4;
    fw.PixelNum = 6;
    ap.Xres = fw.Xres = 100;
    fw.Width = row.width;
    ap.BGline = 1;
    // Front and rear are identical, so the difference in the result comes from the cut alone. The
    // line count passed below is per side: 1, although two lines are stored.
    Bytes both = Background(6, 1);
    const Bytes rear = Background(6, 1);
    both.insert(both.end(), rear.begin(), rear.end());
    scanner->PlantBackground(both, 1);
    // Room for both sides: 2 * 1 line * 4 pixels * 3 bytes = 24, the front first.
    Bytes buffer(24, 0x42);
    ASSERT_TRUE(scanner->Get_Background_Raster(buffer.data(), 24));
    Bytes expected = Expect({0}, row.front);
    const Bytes rearExpected = Expect({0}, {0, 1, 2, 3});
    expected.insert(expected.end(), rearExpected.begin(), rearExpected.end());
    EXPECT_EQ(buffer, expected);
  }
}

// The 8 stored bytes are 2 lines of 4 pixels, the 6 requested ones 2 lines of 3. The values 4 and
// 8 fall away at the right, and the second line must start at 5, not at 4.
TEST_F(BackgroundRaster, GrayHasOneBytePixels) {
  scanner->APParam().ScanMode = 2;
  scanner->APParam().BGline = 2;
  scanner->PlantBackground({1, 2, 3, 4, 5, 6, 7, 8}, 2);
  Bytes buffer(6, 0x42);
  ASSERT_TRUE(scanner->Get_Background_Raster(buffer.data(), 6));
  EXPECT_EQ(buffer, (Bytes{1, 2, 3, 5, 6, 7}));
}

// The device's mode decides the layout here, as the application's stays at 3. The stored pixels
// are taken apart into one run per channel, the reverse of the packing done when such a line is
// read.
TEST_F(BackgroundRaster, DeviceModeFourGetsLineSequentialColour) {
  scanner->FWParam().ScanMode = 4;
  scanner->APParam().BGline = 1;
  scanner->PlantBackground(Background(4, 1), 1);
  Bytes buffer(12, 0x42);
  ASSERT_TRUE(scanner->Get_Background_Raster(buffer.data(), 12));
  EXPECT_EQ(buffer, (Bytes{0, 1, 2, 3, 100, 101, 102, 103, 200, 200, 200, 200}));
}

}  // namespace
}  // namespace devcoretest
