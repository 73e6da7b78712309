// Wire layout of the engine's records: inquiry, NVRAM, sense and the window
// decoder's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "EngineHost.h"
#include "sim/InquiryData.h"
#include "sim/ModelProfile.h"
#include "sim/NvramRecord.h"
#include "sim/ScanWindow.h"
#include "sim/SenseData.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace sim;

TEST(InquiryRecord, CarriesIdentityAndAbilitiesBigEndian) {
  const auto r = ModelProfile::feedlark5180().inquiryRecord();
  ASSERT_EQ(r.size(), 160u);
  EXPECT_EQ(r[0], 0x06);
  // The length byte counts what follows it: 160 - 5 = 155.
  EXPECT_EQ(r[4], 155);
  // A vendor whose first seven letters are the maker's: the device core names it "Merrowind".
  EXPECT_EQ(std::string(r.begin() + 8, r.begin() + 16), "MERROWIN");
  // Text fields have a fixed width and are filled with spaces: 13 letters and 3 spaces make the 16
  // bytes of the product name.
  EXPECT_EQ(std::string(r.begin() + 16, r.begin() + 32), "Feedlark 5180   ");
  EXPECT_EQ(std::string(r.begin() + 32, r.begin() + 36), "1.07");
  EXPECT_EQ(r[50], 0x80);          // lamp switched per job
  EXPECT_EQ(r[51], 0x04);          // buttons on the interrupt pipe
  EXPECT_EQ(r[52], 0x11);          // matrix, NVRAM present
  EXPECT_EQ(r[94], 0xC4);          // truncation lengths, colour as planes, duplex sides in alternating blocks
  EXPECT_NE(r[94] & ~0x06, 0);     // still non-zero once the device core masks bits 1 and 2
  EXPECT_EQ(r[95], 0x00);          // no NVRAM or background-raster claim through AbilityEx6
  // Bits 0 and 2 must both be set; the other bits of this byte are left unchecked.
  EXPECT_EQ(r[149] & 0x05, 0x05);  // power-off time
  EXPECT_EQ(r[85], 0x09);          // ADFMaxWidth 2550 = 0x09F6
  EXPECT_EQ(r[86], 0xF6);
  EXPECT_EQ(r[40], 0x02);  // MaxGrayXRes 600 = 0x0258
  EXPECT_EQ(r[41], 0x58);
  EXPECT_EQ(r[92], 2);   // buttons
  EXPECT_EQ(r[147], 1);  // one ultrasonic multi-feed sensor
}

// A model may have a record shorter or longer than 160 bytes. The shorter one is cut off, the
// longer one is filled with zeros, and only the length byte changes with the size.
TEST(InquiryRecord, FollowsTheProfilesLength) {
  const InquiryConfig q = ModelProfile::feedlark5180().inquiry;
  const auto full = buildInquiry(q, 160);
  for (const std::size_t size : {std::size_t{96}, std::size_t{167}}) {
    SCOPED_TRACE(size);
    const auto r = buildInquiry(q, size);
    ASSERT_EQ(r.size(), size);
    EXPECT_EQ(r[4], size - 5);
    const std::size_t common = std::min<std::size_t>(size, 160);
    // The comparison starts at byte 5 because byte 4 differs by design: 91 for a size of 96, 162
    // for 167. For 96 the zero check below covers an empty range and holds trivially.
    EXPECT_TRUE(std::equal(r.begin() + 5, r.begin() + static_cast<std::ptrdiff_t>(common), full.begin() + 5));
    EXPECT_TRUE(
        std::all_of(r.begin() + static_cast<std::ptrdiff_t>(common), r.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

// The values have differing bytes, so a swapped byte order or a field at a wrong offset shows up.
// Fields are packed without alignment: the roller count starts at the odd offset 73.
TEST(NvramRecord, FieldsSitAtTheirPackedBigEndianOffsets) {
  NvramRecord n;
  n.padScanCount = 0x01020304;
  n.adfDuplexModeScanCount = 0x0A0B0C0D;
  n.bornYear = 0x07E7;
  n.serialNumber = "SN123";
  n.powerSavingTime = 0x001E;
  n.rollerCount = 0x11223344;
  n.multifeedCount = 0x55667788;
  n.jamCount = 0x99AABBCC;
  n.formalName = "Feedlark 5180";
  n.powerOffTime = 0x00F0;
  const auto b = n.toWire();
  EXPECT_EQ((std::vector<std::uint8_t>(b.begin(), b.begin() + 4)), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ((std::vector<std::uint8_t>(b.begin() + 8, b.begin() + 12)),
            (std::vector<std::uint8_t>{0x0A, 0x0B, 0x0C, 0x0D}));
  EXPECT_EQ(b[32], 0x07);
  EXPECT_EQ(b[33], 0xE7);
  EXPECT_EQ(std::string(b.begin() + 46, b.begin() + 51), "SN123");
  // The serial number fills bytes 46 to 50, and the byte after its last letter must be zero, which
  // marks where a short text ends.
  EXPECT_EQ(b[51], 0);
  EXPECT_EQ(b[70], 0x00);
  EXPECT_EQ(b[71], 0x1E);
  // Three 32-bit counters lie back to back: rollers at 73, multi-feeds at 77, jams at 81.
  EXPECT_EQ((std::vector<std::uint8_t>(b.begin() + 73, b.begin() + 85)),
            (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(std::string(b.begin() + 102, b.begin() + 115), "Feedlark 5180");
  EXPECT_EQ(b[122], 0x00);
  EXPECT_EQ(b[123], 0xF0);
  // Decoding must give back an equal record, including the fields left at their defaults and the
  // texts without any filling.
  EXPECT_EQ(NvramRecord::fromWire(b), n);
}

TEST(NvramRecord, StoreRoundTripsAndRejectsWrongSizes) {
  // The temporary root must exist before nvramPath is called, because the path is built beneath
  // it, and it must live until the last file access.
  testsupport::TempMachineRoot root;
  const auto file = nvramPath("DEV1");
  EXPECT_EQ(file, root.path() / "sim" / "DEV1" / "nvram.bin");
  EXPECT_FALSE(loadNvram(file).has_value());
  const auto rec = NvramRecord::factoryDefault("DEV1");
  ASSERT_TRUE(saveNvram(file, rec));
  EXPECT_EQ(loadNvram(file), rec);
  // A file cut to 100 bytes is refused as a whole; no partly filled record may come back.
  std::filesystem::resize_file(file, 100);
  EXPECT_FALSE(loadNvram(file).has_value());
}

TEST(SenseRecord, EndOfPageReportHasAllFieldsBigEndian) {
  SenseData s = SenseData::of(proto::key::MediumError, proto::asc::EndOfPage);
  s.incorrectLength = true;
  s.information = 0x00012345;
  s.width = 0x0009F0;
  s.length = 0x000898;
  s.pageValue = 3;
  const auto b = s.toWire();
  // Byte 2 joins the key 3 with the incorrect-length flag 0x20, giving 0x23. The information value
  // sits in bytes 3 to 6, and byte 7 is 32 - 8 = 24. Width and length take three bytes each from
  // 22 and 25, and the page value takes four from 28.
  const std::array<std::uint8_t, 32> expected{0x70, 0,    0x23, 0x00, 0x01, 0x23, 0x45, 24, 0, 0, 0,
                                              0,    0x80, 0x04, 0,    0,    0,    0,    0,  0, 0, 0,
                                              0x00, 0x09, 0xF0, 0x00, 0x08, 0x98, 0,    0,  0, 3};
  EXPECT_EQ(b, expected);
  // A model with a shorter sense record: the fields that fit, the additional
  // length counting to its end.
  const auto shortRecord = s.toWire(22);
  ASSERT_EQ(shortRecord.size(), 22u);
  // Here the additional length is 22 - 8 = 14. A record of 22 bytes ends just before the width, so
  // width, length and page value drop out, and the comparison below skips byte 7, which differs.
  EXPECT_EQ(shortRecord[7], 14);
  EXPECT_TRUE(std::equal(shortRecord.begin() + 8, shortRecord.end(), expected.begin() + 8));
  EXPECT_EQ(s.toWire(32), std::vector<std::uint8_t>(expected.begin(), expected.end()));
}

TEST(WindowDecoder, RefusesWhatTheEngineCannotScan) {
  using simtest::WindowSpec;
  // A case changes the encoded bytes of an otherwise default window, so its refusal can be traced
  // to that one change. The sense code tells apart a wrong data length, a bad field, a bad value
  // and fields that do not go together.
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    std::uint8_t key;
    proto::Asc code;
  };
  const Case cases[] = {
      {"descriptor length 66", [](auto& d) { d[7] = 66; }, proto::key::IllegalRequest, proto::asc::ParameterListLength},
      {"truncated data", [](auto& d) { d.resize(60); }, proto::key::IllegalRequest, proto::asc::ParameterListLength},
      {"header only", [](auto& d) { d.resize(4); }, proto::key::IllegalRequest, proto::asc::ParameterListLength},
      {"composition 3", [](auto& d) { d[33] = 3; }, proto::key::IllegalRequest, proto::asc::InvalidParameterField},
      {"grey at 1 bit", [](auto& d) { d[34] = 1; }, proto::key::IllegalRequest, proto::asc::InvalidParameterField},
      {"resolution 0", [](auto& d) { d[10] = d[11] = 0; }, proto::key::IllegalRequest,
       proto::asc::ParameterValueInvalid},
      {"resolution 2400",
       [](auto& d) {
         // The resolution is big-endian in bytes 10 and 11: 0x0960 = 2400.
         d[10] = 0x09;
         d[11] = 0x60;
       },
       proto::key::IllegalRequest, proto::asc::ParameterValueInvalid},
      {"no lines", [](auto& d) { d[55] = d[56] = d[68] = 0; }, proto::key::IllegalRequest,
       proto::asc::ParameterValueInvalid},
      {"no bytes per line", [](auto& d) { d[53] = d[54] = d[67] = 0; }, proto::key::IllegalRequest,
       proto::asc::ParameterValueInvalid},
      {"two-sided flatbed",
       [](auto& d) {
         d[50] = 0x70;
         d[65] = 0x10;
       },
       proto::key::IllegalRequest, proto::asc::InvalidWindowCombination},
      {"JPEG line art",
       [](auto& d) {
         // Line art at 1 bit is a valid window by itself; only the compression in byte 40 makes it
         // a wrong combination, hence the different code.
         d[33] = 0;
         d[34] = 1;
         d[40] = 2;
       },
       proto::key::IllegalRequest, proto::asc::InvalidWindowCombination},
      {"JPEG grey at 4 bits",
       [](auto& d) {
         // Grey at 4 bits is accepted without compression, as the next test shows, so this too is
         // refused as a combination.
         d[34] = 4;
         d[40] = 2;
       },
       proto::key::IllegalRequest, proto::asc::InvalidWindowCombination},
      {"colour at 4 bits",
       [](auto& d) {
         // No compression is involved here: the depth does not suit the composition, so the code
         // is the one for a bad field, as for grey at 1 bit.
         d[33] = 5;
         d[34] = 4;
       },
       proto::key::IllegalRequest, proto::asc::InvalidParameterField},
  };
  for (const auto& c : cases) {
    // The data is built anew for each case, so one change cannot leak into the next.
    auto d = simtest::windowData(WindowSpec{});
    c.change(d);
    const auto result = parseWindow(d);
    const auto* err = std::get_if<WindowError>(&result);
    // The pointer is null if the window was accepted; the fatal check names the case and stops
    // before the pointer is used.
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_EQ(err->senseKey, c.key) << c.name;
    EXPECT_EQ(err->code, c.code) << c.name;
  }
}

TEST(WindowDecoder, TakesGrayAtFourBitsTwoPixelsAByte) {
  auto d = simtest::windowData(simtest::WindowSpec{});
  d[34] = 4;
  const auto result = parseWindow(d);
  const auto* w = std::get_if<ScanWindow>(&result);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->bitsPerChannel, 4u);
  // Only the depth byte was changed, so the bytes per line stay as they were while the pixel count
  // doubles: 200 bytes now hold 400 pixels.
  EXPECT_EQ(w->pixelsPerLine(), 2 * w->bytesPerLine);
}

TEST(WindowDecoder, DecodesSidesAndSizes) {
  simtest::WindowSpec spec;
  spec.duplex = true;
  spec.backFirst = true;
  spec.comp = 5;
  const auto result = parseWindow(simtest::windowData(spec));
  const auto* w = std::get_if<ScanWindow>(&result);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->fromFeeder());
  EXPECT_EQ(w->sides(), 2u);
  // Colour takes three bytes a pixel: 200 pixels make 600 bytes per line.
  EXPECT_EQ(w->bytesPerLine, 600u);
  EXPECT_EQ(w->pixelsPerLine(), 200u);
  // The count is for one side, not the sum of both sides of a duplex window.
  EXPECT_EQ(w->linesPerSide(), 200u);
  // With the back first, index 0 is the back; the index follows the order of sending, not a fixed
  // numbering of sides.
  EXPECT_EQ(w->sideAt(0), Side::Back);
  EXPECT_EQ(w->sideAt(1), Side::Front);
}

}  // namespace
