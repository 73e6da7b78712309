// The capture host's page assembly: blocks into page sides, the metadata text split by
// side, the formats turned into PNG rows, and the saved files.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "frontends/capturehost/CapturePages.h"
#include "testsupport/MachineRoot.h"

namespace plat::plx::capture {
namespace {

using F = DescriptorField;
using Bytes = std::vector<std::uint8_t>;

// Width follows from the line size: 12 bytes at 24 bits make 4 pixels, 1 byte at 1 bit makes 8,
// and at other depths one byte counts as one pixel.
BlockDescriptor Block(LONG page, LONG side, LONG offset, LONG lines, LONG bytesPerLine, LONG boundary, LONG bits = 8) {
  BlockDescriptor d;
  d.set(F::Page, page);
  d.set(F::Side, side);
  d.set(F::LineOffset, offset);
  d.set(F::NumberOfLines, lines);
  d.set(F::BytesPerLine, bytesPerLine);
  d.set(F::Boundary, boundary);
  d.set(F::BitsPerPixel, bits);
  d.set(F::Width, bits == 24 ? bytesPerLine / 3 : bits == 1 ? bytesPerLine * 8 : bytesPerLine);
  return d;
}

// Every byte of a line holds the same value, one higher on each line, so a misplaced line shows up
// in a comparison: Lines(10, 3, 4) gives four 10s, four 11s and four 12s.
Bytes Lines(std::uint8_t first, LONG lines, LONG bytesPerLine) {
  Bytes b;
  for (LONG l = 0; l < lines; ++l)
    b.insert(b.end(), static_cast<std::size_t>(bytesPerLine), static_cast<std::uint8_t>(first + l));
  return b;
}

// Page 1 is taken inside the loop, the moment it ends, and page 2 after it, so the test also shows
// that pages once taken are not handed out again.
TEST(CapturePages, TwoSidedPagesComeTogetherSideBySide) {
  PageAssembler a;
  std::string error;
  // Page 1: front and back alternate in chunks of two lines, the front ends (2), then the page (3).
  const struct {
    // offset counts the lines already sent for that side, not for the page: the front's second
    // chunk starts at 2 although a chunk of the back came between.
    LONG page, side, offset, lines, boundary;
    std::uint8_t first;
  } chunks[] = {{1, kFront, 0, 2, 1, 10}, {1, kBack, 0, 2, 1, 50},  {1, kFront, 2, 1, 2, 12},
                {1, kBack, 2, 2, 3, 52},  {2, kFront, 0, 3, 1, 20}, {2, kBack, 0, 3, 6, 60}};
  for (const auto& c : chunks) {
    ASSERT_TRUE(a.addBlock(Block(c.page, c.side, c.offset, c.lines, 4, c.boundary), Lines(c.first, c.lines, 4), &error))
        << error;
    if (c.boundary == 3) {
      MetadataText text;
      // The records are added before the pages are taken, and each must end up with its own side.
      text.records = {{{1, kFront}, "<Result>f</Result>"}, {{1, kBack}, "<Result>b</Result>"}};
      a.addRecords(text);
      const auto pages = a.takeFinishedPages();
      ASSERT_EQ(pages.size(), 2u);
      EXPECT_EQ(pages[0].side, kFront);
      EXPECT_EQ(pages[0].lines, 3u);
      // 10 and 11 come from the first chunk and 12 from the third, joined without the back's bytes
      // between them.
      EXPECT_EQ(pages[0].data, (Bytes{10, 10, 10, 10, 11, 11, 11, 11, 12, 12, 12, 12}));
      EXPECT_EQ(pages[0].records, std::vector<std::string>{"<Result>f</Result>"});
      EXPECT_EQ(pages[1].side, kBack);
      EXPECT_EQ(pages[1].lines, 4u);
      EXPECT_EQ(pages[1].records, std::vector<std::string>{"<Result>b</Result>"});
    }
  }
  // Boundary 6 ends the last page as 3 ended the first, and finishes its front too, although no
  // block of page 2 carried the front's own end (2).
  EXPECT_EQ(a.boundary(), 6);
  const auto last = a.takeFinishedPages();
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].page, 2);
  EXPECT_EQ(last[1].page, 2);
  EXPECT_FALSE(a.hasUnfinished());
}

TEST(CapturePages, BlocksThatDoNotContinueTheirSideAreRefused) {
  const struct {
    const char* what;
    BlockDescriptor second;
    // Kept apart from the descriptor so that the two can disagree: one row claims two lines of 4
    // bytes but brings 4 bytes instead of 8.
    Bytes data;
  } rows[] = {
      {"a gap", Block(1, kFront, 3, 1, 4, 1), Lines(0, 1, 4)},
      {"a repeat", Block(1, kFront, 0, 1, 4, 1), Lines(0, 1, 4)},
      {"fewer bytes than lines", Block(1, kFront, 2, 2, 4, 1), Lines(0, 1, 4)},
      {"another line size", Block(1, kFront, 2, 1, 8, 1), Lines(0, 1, 8)},
      {"both sides in one block", Block(1, kBoth, 0, 1, 4, 1), Lines(0, 1, 4)},
      {"no page", Block(0, kFront, 2, 1, 4, 1), Lines(0, 1, 4)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    PageAssembler a;
    std::string error;
    ASSERT_TRUE(a.addBlock(Block(1, kFront, 0, 2, 4, 1), Lines(0, 2, 4), &error));
    EXPECT_FALSE(a.addBlock(r.second, r.data, &error));
    EXPECT_FALSE(error.empty());
  }
}

// The second side is smaller than the first, 4 bytes against 12, so the returned buffer can hold
// it without growing.
TEST(CapturePages, ASideGivenBackHoldsTheNextSideWithOnlyItsOwnLines) {
  PageAssembler a;
  std::string error;
  ASSERT_TRUE(a.addBlock(Block(1, kFront, 0, 3, 4, 3), Lines(10, 3, 4), &error)) << error;
  auto first = a.takeFinishedPages();
  ASSERT_EQ(first.size(), 1u);
  const std::uint8_t* memory = first[0].data.data();
  a.giveBack(std::move(first[0]));
  ASSERT_TRUE(a.addBlock(Block(2, kFront, 0, 1, 4, 3), Lines(20, 1, 4), &error)) << error;
  const auto second = a.takeFinishedPages();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].page, 2);
  EXPECT_EQ(second[0].lines, 1u);
  // The whole content is compared: lines left over from the first side would show here if the
  // buffer's old bytes were kept.
  EXPECT_EQ(second[0].data, Lines(20, 1, 4));
  EXPECT_EQ(second[0].data.data(), memory);  // the memory given back, not new memory
}

TEST(CapturePages, ASideClaimingMoreLinesThanCanBeHeldIsStillAssembled) {
  // The line count of a side comes from the shared record; room is made for it only
  // within reason, the lines that come are kept whatever it claims.
  PageAssembler a;
  std::string error;
  BlockDescriptor first = Block(1, kFront, 0, 1, 0x10000, 1);
  // 0x7FFFFFFF lines of 0x10000 bytes come to nearly 128 TiB, far more than can be set aside; the
  // test sends just two lines, 131072 bytes.
  first.set(F::LinesPerSide, 0x7FFFFFFF);
  ASSERT_TRUE(a.addBlock(first, Lines(1, 1, 0x10000), &error)) << error;
  BlockDescriptor last = Block(1, kFront, 1, 1, 0x10000, 3);
  last.set(F::LinesPerSide, 0x7FFFFFFF);
  ASSERT_TRUE(a.addBlock(last, Lines(2, 1, 0x10000), &error)) << error;
  const auto pages = a.takeFinishedPages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].lines, 2u);
  EXPECT_EQ(pages[0].data.size(), 2u * 0x10000);
}

TEST(CapturePages, AFailedReadEndsWithoutFinishingThePage) {
  PageAssembler a;
  std::string error;
  ASSERT_TRUE(a.addBlock(Block(1, kFront, 0, 2, 4, 3), Lines(0, 2, 4), &error));
  ASSERT_TRUE(a.addBlock(Block(2, kFront, 0, 2, 4, 1), Lines(0, 2, 4), &error));
  BlockDescriptor failed = Block(2, kFront, 2, 2, 4, 6);
  // The error code sets this block apart from a regular end: addBlock takes it and boundary 6 is
  // still reported, but the page stays unfinished, where the same boundary without an error
  // finishes it.
  failed.set(F::ErrorCode, 0x25);
  ASSERT_TRUE(a.addBlock(failed, Lines(0, 2, 4), &error));
  EXPECT_EQ(a.boundary(), 6);
  const auto pages = a.takeFinishedPages();
  ASSERT_EQ(pages.size(), 1u);  // only the page that ended before
  EXPECT_EQ(pages[0].page, 1);
  EXPECT_TRUE(a.hasUnfinished());
  a.dropUnfinished();
  EXPECT_FALSE(a.hasUnfinished());
}

// The third Result has an ErrorCode and no Address, and is expected under errors instead of
// records. The declaration names UTF-16, as in text that arrives in 16-bit units.
TEST(CapturePages, MetadataTextSplitsIntoSidesAndFailures) {
  const std::u16string text =
      u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><Operation>"
      u"<Result><Address><Page>1</Page><Side>Front</Side></Address></Result>"
      u"<Result><Address><Page>1</Page><Side>Back</Side></Address></Result>"
      u"<Result><ErrorCode>37</ErrorCode><Description>Paper jam</Description></Result></Operation>";
  const auto parsed = parseMetadataText(text);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->records.size(), 2u);
  EXPECT_EQ(parsed->records[0].first, (std::pair<LONG, LONG>{1, kFront}));
  EXPECT_EQ(parsed->records[1].first, (std::pair<LONG, LONG>{1, kBack}));
  EXPECT_NE(parsed->records[1].second.find("<Side>Back</Side>"), std::string::npos);
  ASSERT_EQ(parsed->errors.size(), 1u);
  EXPECT_EQ(parsed->errors[0].code, 37);
  EXPECT_EQ(parsed->errors[0].description, "Paper jam");
  // Malformed text gives no value, while empty text gives a value without records, so callers can
  // tell the two apart.
  EXPECT_FALSE(parseMetadataText(u"<Operation><Result>").has_value());
  EXPECT_TRUE(parseMetadataText(u"")->records.empty());
}

// Formats as the descriptor gives them, into top-down RGB or black-is-zero gray rows.
TEST(CapturePages, FormatsBecomePngRows) {
  // fields alters the plain format that Block makes; width2 and out are the expected result.
  // Line-interleaved RGB holds a line's reds, then its greens, then its blues, so 1 2 3 4 5 6
  // becomes the pixels 1 3 5 and 2 4 6. White is zero turns 200 into 255 - 200 = 55. Reversing the
  // bits of 0x03 gives 0xC0.
  struct Row {
    const char* what;
    LONG bits, bytesPerLine, width;
    std::vector<std::pair<F, LONG>> fields;
    Bytes in;
    std::uint32_t width2;
    Bytes out;
  };
  const Row rows[] = {
      {"colour, line-interleaved RGB", 24, 6, 2, {{F::Interleave, 1}}, {1, 2, 3, 4, 5, 6}, 2, {1, 3, 5, 2, 4, 6}},
      {"colour, pixel-interleaved BGR", 24, 6, 2, {{F::Pixels, 1}}, {1, 2, 3, 4, 5, 6}, 2, {3, 2, 1, 6, 5, 4}},
      {"gray, white is zero", 8, 2, 2, {{F::PixelGender, 1}}, {0, 200}, 2, {255, 55}},
      {"gray, right to left", 8, 3, 3, {{F::PixelOrder, 1}}, {1, 2, 3}, 3, {3, 2, 1}},
      {"gray, bottom up", 8, 1, 1, {{F::LineOrder, 1}}, {7, 9}, 1, {9, 7}},
      {"gray, padding trimmed", 8, 4, 3, {}, {1, 2, 3, 0}, 3, {1, 2, 3}},
      {"line art, most significant bit first", 1, 1, 8, {}, {0x81}, 8, {0x81}},
      {"line art, least significant bit first", 1, 1, 8, {{F::BitOrder, 1}}, {0x03}, 8, {0xC0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SideImage s;
    s.format = Block(1, kFront, 0, 1, r.bytesPerLine, 3, r.bits);
    // Replaces the width Block worked out: the padded gray row has 4 bytes per line but 3 pixels,
    // so its fourth byte must not reach the output.
    s.format.set(F::Width, r.width);
    for (auto [f, v] : r.fields) s.format.set(f, v);
    s.data = r.in;
    // The number of lines comes from the data, so the bottom-up row with two one-byte lines gets
    // 2, whatever the 1 given to Block says.
    s.lines = r.in.size() / static_cast<std::size_t>(r.bytesPerLine);
    std::string error;
    const auto image = toRasterImage(s, &error);
    ASSERT_TRUE(image.has_value()) << error;
    EXPECT_EQ(image->width, r.width2);
    EXPECT_EQ(image->rows, r.out);
  }
  SideImage deep;
  deep.format = Block(1, kFront, 0, 1, 4, 3, 16);
  deep.data = Bytes(4, 0);
  deep.lines = 1;
  std::string error;
  EXPECT_FALSE(toRasterImage(deep, &error).has_value());
  EXPECT_NE(error.find("16 bits"), std::string::npos);
}

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as empty, which fails
// the comparisons here rather than passing them.
Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Decodes a gray PNG into rows.
Bytes DecodeGrayPng(const std::filesystem::path& p, png_uint_32& width, png_uint_32& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // On failure the rows are empty and width and height stay untouched, so the caller sets them
  // beforehand.
  if (!png_image_begin_read_from_file(&image, p.c_str())) return {};
  // Must come between the two read calls: it asks libpng for one gray byte per pixel, and
  // PNG_IMAGE_SIZE below works from it.
  image.format = PNG_FORMAT_GRAY;
  Bytes rows(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rows.data(), 0, nullptr)) return {};
  width = image.width;
  height = image.height;
  return rows;
}

TEST(CapturePages, SavedSidesAreWholeFilesWithTheirRecords) {
  testsupport::TempMachineRoot root;
  const auto folder = root.path() / "out";
  std::filesystem::create_directories(folder);

  SideImage gray;
  gray.page = 3;
  gray.side = kBack;
  gray.format = Block(3, kBack, 0, 2, 3, 3);
  gray.data = {1, 2, 3, 4, 5, 6};
  gray.lines = 2;
  gray.records = {"<Result><Address><Page>3</Page></Address></Result>"};
  std::string error;
  const auto png = saveSide(gray, folder, &error);
  ASSERT_TRUE(png.has_value()) << error;
  EXPECT_EQ(png->filename(), "page-0003-back.png");
  png_uint_32 w = 0, h = 0;
  EXPECT_EQ(DecodeGrayPng(*png, w, h), gray.data);
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 2u);
  const Bytes xml = ReadFile(folder / "page-0003-back.xml");
  const std::string xmlText(xml.begin(), xml.end());
  EXPECT_NE(xmlText.find("<Operation>\n<Result><Address><Page>3</Page></Address></Result>\n</Operation>"),
            std::string::npos);

  SideImage jpeg;
  jpeg.page = 1;
  jpeg.format = Block(1, kFront, 0, 0, 0, 3);
  jpeg.format.set(F::Compression, kJpeg);
  // Need not be a decodable image: the bytes are expected in the file just as they came.
  jpeg.data = {0xFF, 0xD8, 0x01, 0x02, 0xFF, 0xD9};
  const auto jpg = saveSide(jpeg, folder, &error);
  ASSERT_TRUE(jpg.has_value()) << error;
  EXPECT_EQ(jpg->filename(), "page-0001-front.jpg");
  EXPECT_EQ(ReadFile(*jpg), jpeg.data);

  // Nothing half-written is left beside them; a side that cannot be turned into an image
  // leaves no file at all.
  SideImage bad = gray;
  // A page number of its own, so a file left by the failed save would show up in the list below.
  bad.page = 4;
  bad.format.set(F::BitsPerPixel, 16);
  EXPECT_FALSE(saveSide(bad, folder, &error).has_value());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // Directory order is not specified, so the names are sorted first. The list is complete: it
  // rules out leftover temporary files and shows that the JPEG side, which has no records, gets an
  // XML file too.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"page-0001-front.jpg", "page-0001-front.xml", "page-0003-back.png",
                                             "page-0003-back.xml"}));
}

// A side is never saved over a file of its name, which another job saved into the folder
// since this job began: that file stays as it was, and the failure says why.
TEST(CapturePages, ASideIsNeverSavedOverAFileOfItsName) {
  testsupport::TempMachineRoot root;
  SideImage gray;
  gray.page = 1;
  gray.format = Block(1, kFront, 0, 1, 3, 3);
  gray.data = {1, 2, 3};
  gray.lines = 1;
  SideImage jpeg;
  jpeg.page = 1;
  jpeg.format = Block(1, kFront, 0, 0, 0, 3);
  jpeg.format.set(F::Compression, kJpeg);
  jpeg.data = {0xFF, 0xD8, 0xFF, 0xD9};
  const struct {
    const char* taken;
    const SideImage& side;
  } cases[] = {{"page-0001-front.png", gray}, {"page-0001-front.jpg", jpeg}, {"page-0001-front.xml", gray}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taken);
    // Each case gets its own folder, named after the taken file, so that only that one name is in
    // the way. In the third the image's name is free and the XML name alone stops the save.
    const auto folder = root.path() / c.taken;
    std::filesystem::create_directories(folder);
    const std::string theirs = "another job's page";
    std::ofstream(folder / c.taken) << theirs;
    std::string error;
    EXPECT_FALSE(saveSide(c.side, folder, &error).has_value());
    EXPECT_NE(error.find("cannot save " + (folder / c.taken).string() + ": the folder got a file of that name"),
              std::string::npos)
        << error;
    const Bytes kept = ReadFile(folder / c.taken);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), theirs);
  }
}

// A folder is held by the job that prepared it until that job ends: another job is refused
// in words meanwhile, and takes it afterwards.
TEST(CapturePages, AnOutputFolderIsHeldByOneJobAtATime) {
  testsupport::TempMachineRoot root;
  const auto folder = root.path() / "out";
  std::string error;
  {
    // first holds the folder until the end of this block; its destruction there is what lets later
    // take the same folder.
    OutputFolder first;
    ASSERT_TRUE(first.prepare(folder, &error)) << error;
    OutputFolder second;
    EXPECT_FALSE(second.prepare(folder, &error));
    EXPECT_EQ(error, "another job is saving scanned pages into the folder " + folder.string() +
                         "; wait until it has ended, or choose another folder");
  }
  OutputFolder later;
  EXPECT_TRUE(later.prepare(folder, &error)) << error;
}

// For JPEG data LineOffset counts bytes, not lines, and the line fields are 0: after 3 bytes the
// next block must start at 3.
TEST(CapturePages, JpegChunksContinueAtTheirByteOffset) {
  PageAssembler a;
  std::string error;
  BlockDescriptor first = Block(1, kFront, 0, 0, 0, 1);
  first.set(F::Compression, kJpeg);
  ASSERT_TRUE(a.addBlock(first, Bytes{1, 2, 3}, &error)) << error;
  BlockDescriptor wrong = first;
  wrong.set(F::LineOffset, 2);
  // The refused block must leave the side as it was: the right block is taken afterwards, and the
  // finished data holds the 4 once.
  EXPECT_FALSE(a.addBlock(wrong, Bytes{4}, &error));
  BlockDescriptor second = first;
  second.set(F::LineOffset, 3);
  second.set(F::Boundary, 3);
  ASSERT_TRUE(a.addBlock(second, Bytes{4, 5}, &error)) << error;
  const auto pages = a.takeFinishedPages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].jpeg());
  EXPECT_EQ(pages[0].data, (Bytes{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace plat::plx::capture
