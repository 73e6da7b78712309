// The whole main path across processes: the capture host program loads FL5180IP.dll,
// which drives the installed service FL5180HV_<key>_<digit>.exe, which drives the
// driver FL5180V.dll, which drives the simulated scanner fl5180-sim. Each test installs
// the suite into its own machine, plugs a scanner, loads paper and runs PLXCapture.exe;
// the saved images are proved line by line against the test pattern.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <png.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frontends/pagefiles/PageFiles.h"
#include "inproc/tests/InstalledSuiteFixture.h"
#include "platform/os/base/MachineProcesses.h"
#include "platform/os/base/Socket.h"
#include "platform/os/base/Text.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "sim/TestPattern.h"
#include "testsupport/BlackBoxPaper.h"
#include "testsupport/ClosedFolder.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RunProgram.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A PNG's rows as stored (packed bits for line art).
struct Png {
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colourType = 0;
  std::vector<Bytes> rows;
};

std::optional<Png> ReadPng(const fs::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::optional<Png> out;
  if (png && info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, f);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    Png p;
    p.width = png_get_image_width(png, info);
    p.height = png_get_image_height(png, info);
    p.bitDepth = png_get_bit_depth(png, info);
    p.colourType = png_get_color_type(png, info);
    const png_size_t rowBytes = png_get_rowbytes(png, info);
    png_bytepp rows = png_get_rows(png, info);
    for (png_uint_32 y = 0; y < p.height; ++y) p.rows.emplace_back(rows[y], rows[y] + rowBytes);
    out = std::move(p);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return out;
}

// The values of an element path in every record of a saved metadata file.
std::vector<std::string> RecordValues(const fs::path& xmlFile, const char* path) {
  std::vector<std::string> values;
  xmlDoc* doc = xmlReadFile(xmlFile.c_str(), nullptr, XML_PARSE_NONET);
  if (!doc) return values;
  xmlXPathContext* ctx = xmlXPathNewContext(doc);
  xmlXPathObject* r = xmlXPathEvalExpression(BAD_CAST path, ctx);
  for (int i = 0; r && r->nodesetval && i < r->nodesetval->nodeNr; ++i) {
    xmlChar* v = xmlNodeGetContent(r->nodesetval->nodeTab[i]);
    values.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
    xmlFree(v);
  }
  xmlXPathFreeObject(r);
  xmlXPathFreeContext(ctx);
  xmlFreeDoc(doc);
  return values;
}

std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> SideFiles(std::initializer_list<std::pair<int, const char*>> sides) {
  std::vector<std::string> names;
  for (auto [page, side] : sides) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "page-%04d-%s", page, side);
    names.push_back(std::string(stem) + ".png");
    names.push_back(std::string(stem) + ".xml");
  }
  std::sort(names.begin(), names.end());
  return names;
}

enum class Mode { Gray, Colour, LineArt };

// Every row of a saved side is the test pattern's line of that row, of that sheet and
// side, byte for byte; its metadata records cover the rows in order.
void ExpectSide(const fs::path& folder, int page, const char* side, Mode mode) {
  SCOPED_TRACE(std::string("page ") + std::to_string(page) + " " + side);
  char stem[32];
  std::snprintf(stem, sizeof stem, "page-%04d-%s", page, side);
  const auto png = ReadPng(folder / (std::string(stem) + ".png"));
  ASSERT_TRUE(png.has_value());
  ASSERT_GT(png->height, 0u);
  EXPECT_EQ(png->bitDepth, mode == Mode::LineArt ? 1 : 8);
  EXPECT_EQ(png->colourType, mode == Mode::Colour ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY);
  const sim::Side expectedSide = std::string(side) == "back" ? sim::Side::Back : sim::Side::Front;
  std::size_t mismatches = 0;
  for (png_uint_32 y = 0; y < png->height; ++y) {
    Bytes line = png->rows[y];
    if (mode == Mode::LineArt) {
      // PNG stores a set bit as white; the scanner sends a set bit for black.
      for (png_uint_32 x = 0; x < png->width; ++x) line[x / 8] ^= static_cast<std::uint8_t>(0x80u >> (x % 8));
    }
    // A colour row is what the user sees: the pattern's pixels, red, green and blue each.
    const sim::pattern::LineOrigin origin{static_cast<std::uint32_t>(page), expectedSide, y};
    const auto composition = mode == Mode::Colour ? sim::Composition::Color : sim::Composition::Gray;
    if (!sim::pattern::lineMatches(line, origin, composition) && mismatches++ < 3) {
      const auto got = sim::pattern::decodeLine(line);
      ADD_FAILURE() << "row " << y << " is "
                    << (mode == Mode::Colour ? sim::pattern::colourLineFault(line, origin)
                        : got ? "sheet " + std::to_string(got->sheet) + " line " + std::to_string(got->line)
                              : std::string("not a pattern line"));
    }
  }
  EXPECT_EQ(mismatches, 0u);

  const fs::path xml = folder / (std::string(stem) + ".xml");
  const auto pages = RecordValues(xml, "/Operation/Result/Address/Page");
  const auto sides = RecordValues(xml, "/Operation/Result/Address/Side");
  const auto offsets = RecordValues(xml, "/Operation/Result/Address/LineOffset");
  const auto counts = RecordValues(xml, "/Operation/Result/Address/NumberOfLines");
  const auto lengths = RecordValues(xml, "/Operation/Result/ImageDimensions/Length");
  ASSERT_FALSE(pages.empty());
  ASSERT_EQ(offsets.size(), pages.size());
  ASSERT_EQ(counts.size(), pages.size());
  long next = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i], std::to_string(page));
    EXPECT_EQ(sides[i], std::string(side) == "back" ? "Back" : "Front");
    EXPECT_EQ(std::stol(offsets[i]), next) << "record " << i;
    next += std::stol(counts[i]);
  }
  EXPECT_EQ(next, static_cast<long>(png->height));
  EXPECT_EQ(lengths.back(), std::to_string(png->height));  // the last record gives the image's length
}

template <class F>
bool Eventually(F condition) {
  for (int i = 0; i < 6000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

bool EventSet(const std::u16string& name) {
  plat::Event e = plat::Event::open(name);
  return e && plat::wait(e, 0).status == plat::WaitStatus::Signalled;
}

// A connection to a device socket; -1 when nobody serves it.
int ConnectTo(const fs::path& socket) { return plat::connectSocket(socket); }

// Kills the simulator serving the machine's device socket, found as the peer of a
// connection to it; true once nobody serves the socket any more.
bool KillSimulator(const fs::path& machineRoot) {
  fs::path socket;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(machineRoot / "devices", ec))
    if (e.path().extension() == ".sock") socket = e.path();
  const int fd = ConnectTo(socket);
  if (fd < 0) return false;
  ucred peer{};
  socklen_t length = sizeof peer;
  const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 0;
  ::close(fd);
  if (!known || ::kill(peer.pid, SIGKILL) != 0) return false;
  return Eventually([&] {
    const int probe = ConnectTo(socket);
    if (probe >= 0) ::close(probe);
    return probe < 0;
  });
}

class WholePath : public InstalledSuite {
 protected:
  WholePath() : InstalledSuite("SN-E2E") {}

  testsupport::ProgramResult Capture(const fs::path& out, std::vector<std::string> args,
                                     bool obeyFolderPermissions = false) {
    args.insert(args.begin(), {CAPTURE_HOST, "--out", out.string()});
    return testsupport::runProgram(args, 120000, obeyFolderPermissions);
  }

  // A host run as a child process of the test itself (so that ending the child ends
  // the host), its output kept in a file. A host still holding when the test ends is
  // let go first, and killed if it does not end then, so that no host outlives the test.
  struct Background {
    fs::path log;
    std::u16string holdName;
    std::unique_ptr<testsupport::ForkedChild> child;
    Background() = default;
    Background(Background&&) = default;
    ~Background() {
      if (!child) return;
      if (plat::Event go = plat::Event::open(u"Global\\" + holdName + u"-go"); go.valid()) go.set();
      child->wait(60000);
    }
    testsupport::ChildEnd wait() { return child->wait(120000); }
    std::string output() const {
      std::ifstream f(log);
      return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
  };
  Background CaptureInBackground(const fs::path& out, const std::string& holdName, std::vector<std::string> args) {
    Background b;
    b.holdName = plat::toUtf16(holdName);
    args.insert(args.end(), {"--hold-after-pages", "1", "--hold-name", holdName});
    b.log = bench.root() / (out.filename().string() + ".log");
    args.insert(args.begin(), {CAPTURE_HOST, "--out", out.string()});
    const fs::path log = b.log;
    b.child = std::make_unique<testsupport::ForkedChild>([args, log] {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return 126;
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
      std::vector<std::string> copy = args;
      std::vector<char*> argv;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      return 127;
    });
    return b;
  }
};

TEST_F(WholePath, TwoSidedFeederJobInEveryColourMode) {
  const struct {
    const char* what;
    const char* mode;
    Mode check;
  } rows[] = {{"gray", "gray", Mode::Gray}, {"colour", "color", Mode::Colour}, {"line art", "lineart", Mode::LineArt}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(Machine({"paper", "feeder", "2"}).status, 0);
    const fs::path out = bench.root() / r.mode;
    const auto scanned = Capture(out, {"--source", "feeder", "--duplex", "--mode", r.mode, "--dpi", "100"});
    ASSERT_EQ(scanned.status, 0) << scanned.output;
    EXPECT_NE(scanned.output.find("scanned 2 pages (4 sides)"), std::string::npos) << scanned.output;
    EXPECT_EQ(FilesIn(out), SideFiles({{1, "front"}, {1, "back"}, {2, "front"}, {2, "back"}}));
    for (int page : {1, 2})
      for (const char* side : {"front", "back"}) ExpectSide(out, page, side, r.check);
  }
}

// A white sheet with one black square, scanned in line art from either source, comes out
// as a white page with one black square of the same size: line art is not inverted.
TEST_F(WholePath, LineArtPageLooksLikeThePaperItScanned) {
  const fs::path picture = bench.root() / "white-with-black-box.png";
  std::string error;
  ASSERT_TRUE(plat::plx::capture::savePng(testsupport::WhiteSheetWithBlackBox(), picture, &error)) << error;

  for (const char* source : {"feeder", "flatbed"}) {
    SCOPED_TRACE(source);
    const bool feeder = std::string(source) == "feeder";
    ASSERT_EQ(Machine({"paper", source, "--image", picture.string()}).status, 0);
    const fs::path out = bench.root() / (std::string("lineart-") + source);
    const auto scanned = Capture(out, {"--source", source, "--mode", "lineart", "--dpi", "100"});
    ASSERT_EQ(scanned.status, 0) << scanned.output;
    const auto png = ReadPng(out / "page-0001-front.png");
    ASSERT_TRUE(png.has_value());
    ASSERT_EQ(png->bitDepth, 1);
    // Black pixels are clear bits in PNG.
    const testsupport::BlackOnPage box = testsupport::FindBlack(
        png->width, png->height,
        [&](png_uint_32 x, png_uint_32 y) { return ((png->rows[y][x / 8] >> (7 - x % 8)) & 1) == 0; });
    testsupport::ExpectTheBlackBoxAt100Dpi(box);
    // The letter-wide line of 850 pixels is widened to 864 on line art's bound of 32: the
    // feeder is U-shaped, so a front from it has the 14 added pixels on the left.
    EXPECT_NEAR(static_cast<double>(box.left), feeder ? 33.5 + 14 : 33.5, 1.0);
    if (!feeder) {
      EXPECT_NEAR(static_cast<double>(box.top), 33.5, 1.0);
    }
    const auto genders = RecordValues(out / "page-0001-front.xml", "/Operation/Result/Format/PixelGender");
    ASSERT_FALSE(genders.empty());
    EXPECT_EQ(genders.front(), "WhiteIsZero");
  }
}

// A folder that exists but cannot be written into is refused before the feeder moves: the
// same job into the folder once it is writable scans every sheet.
TEST_F(WholePath, AnUnwritableFolderIsRefusedBeforeAnySheetIsFed) {
  ASSERT_EQ(Machine({"paper", "feeder", "2"}).status, 0);
  testsupport::ClosedFolder out(bench.root() / "closed");
  const auto refused = Capture(out.path(), {"--mode", "gray", "--dpi", "100"}, true);
  EXPECT_NE(refused.status, 0) << refused.output;
  EXPECT_NE(refused.output.find("cannot write into the folder " + out.path().string()), std::string::npos)
      << refused.output;
  EXPECT_TRUE(FilesIn(out.path()).empty());

  out.open();
  const auto scanned = Capture(out.path(), {"--mode", "gray", "--dpi", "100"}, true);
  ASSERT_EQ(scanned.status, 0) << scanned.output;
  EXPECT_NE(scanned.output.find("scanned 2 pages"), std::string::npos) << scanned.output;
  EXPECT_EQ(FilesIn(out.path()), SideFiles({{1, "front"}, {2, "front"}}));
}

// A raster block smaller than two lines of a two-sided colour scan at 150 dpi (a line of a
// letter-wide window is 3840 bytes) is refused before any sheet is fed, with the smallest
// the scan takes; blocks of exactly that size then scan the first sheet first, every line
// of both sides in place.
TEST_F(WholePath, ABlockTooSmallForTheScanIsRefusedBeforeAnySheetIsFed) {
  ASSERT_EQ(Machine({"paper", "feeder", "2"}).status, 0);
  const fs::path out = bench.root() / "small-blocks";
  const std::vector<std::string> scan = {"--source", "feeder", "--duplex", "--mode", "color", "--dpi", "150"};
  auto withBlocks = [&](const std::string& size) {
    std::vector<std::string> args = scan;
    args.insert(args.end(), {"--block-size", size});
    return args;
  };
  for (const char* size : {"4000", "7679"}) {
    SCOPED_TRACE(size);
    const auto refused = Capture(out, withBlocks(size));
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_NE(refused.output.find(std::string("ERROR: a raster block of ") + size +
                                  " bytes (--block-size) is too small for this scan: it takes blocks of at least "
                                  "7680 bytes (2 lines of 3840 bytes)"),
              std::string::npos)
        << refused.output;
    EXPECT_FALSE(fs::exists(out));
  }

  const auto scanned = Capture(out, withBlocks("7680"));
  ASSERT_EQ(scanned.status, 0) << scanned.output;
  EXPECT_NE(scanned.output.find("scanned 2 pages (4 sides)"), std::string::npos) << scanned.output;
  EXPECT_EQ(FilesIn(out), SideFiles({{1, "front"}, {1, "back"}, {2, "front"}, {2, "back"}}));
  for (int page : {1, 2})
    for (const char* side : {"front", "back"}) ExpectSide(out, page, side, Mode::Colour);
}

// A machine root the capture host may not write into is named, and the job's folder is
// not made: nothing of the refused job is left behind.
TEST_F(WholePath, AMachineRootThatCannotBeWrittenLeavesNoFolder) {
  ASSERT_EQ(Machine({"paper", "feeder", "1"}).status, 0);
  // The service runs already: the job fails at once, not once a service start has timed out.
  const auto started = Machine({"service", "start", service});
  ASSERT_EQ(started.status, 0) << started.output;
  const fs::path out = bench.root() / "writable" / "out";
  fs::create_directories(out.parent_path());
  testsupport::ProgramResult refused;
  {
    testsupport::ClosedFolder objects(bench.root() / "objects");
    testsupport::ClosedFolder closed(bench.root());
    refused = Capture(out, {"--mode", "gray", "--dpi", "100"}, true);
  }
  EXPECT_NE(refused.status, 0) << refused.output;
  EXPECT_FALSE(fs::exists(out)) << "a refused job made its folder: " << refused.output;
}

// A machine folder the capture host may not use is named with the cause, as the machine tool
// names it, not only as a service that could not be started: a root it may not read (searched
// only) before anything is started, a folder of the service's records it may not write where
// the service's start fails for it.
TEST_F(WholePath, AMachineFolderThatCannotBeUsedIsNamedWithItsCause) {
  if (testsupport::runProgram({"/bin/true"}, 120000, /*obeyFolderPermissions=*/true).status != 0)
    GTEST_SKIP() << "the capabilities that pass folder permissions cannot be given up here";
  ASSERT_EQ(Machine({"paper", "feeder", "1"}).status, 0);
  const struct {
    const char* what;
    fs::path folder;
    fs::perms mode;
    std::string said;
  } closings[] = {
      {"root searched only", bench.root(), fs::perms::owner_exec,
       "the machine root " + bench.root().string() + " cannot be read: Permission denied"},
      {"service records read only", bench.root() / "services", fs::perms::owner_read | fs::perms::owner_exec,
       "the machine's folder " + (bench.root() / "services").string() + " cannot be written: Permission denied"},
  };
  const fs::path out = bench.root() / "out";
  for (const auto& closing : closings) {
    SCOPED_TRACE(closing.what);
    const fs::perms was = fs::status(closing.folder).permissions();
    fs::permissions(closing.folder, closing.mode);
    const auto refused = Capture(out, {"--mode", "gray", "--dpi", "100"}, true);
    fs::permissions(closing.folder, was);
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find(closing.said), std::string::npos) << refused.output;
    EXPECT_FALSE(fs::exists(out)) << refused.output;
  }
}

// A second job into the folder of a first one is refused before the feeder moves: the
// first job's pages stay as they were, and the sheets wait for a job into another folder.
TEST_F(WholePath, ASecondJobIntoAFolderThatHoldsPagesIsRefused) {
  ASSERT_EQ(Machine({"paper", "feeder", "2"}).status, 0);
  const fs::path out = bench.root() / "job";
  ASSERT_EQ(Capture(out, {"--mode", "gray", "--dpi", "100"}).status, 0);
  ExpectSide(out, 1, "front", Mode::Gray);
  ExpectSide(out, 2, "front", Mode::Gray);

  ASSERT_EQ(Machine({"paper", "feeder", "1", "--first", "3"}).status, 0);
  const auto refused = Capture(out, {"--mode", "gray", "--dpi", "100"});
  EXPECT_NE(refused.status, 0) << refused.output;
  EXPECT_NE(refused.output.find("the folder " + out.string() + " already holds scanned pages"), std::string::npos)
      << refused.output;
  EXPECT_EQ(FilesIn(out), SideFiles({{1, "front"}, {2, "front"}}));
  ExpectSide(out, 1, "front", Mode::Gray);
  ExpectSide(out, 2, "front", Mode::Gray);

  const fs::path next = bench.root() / "next";
  const auto scanned = Capture(next, {"--mode", "gray", "--dpi", "100"});
  ASSERT_EQ(scanned.status, 0) << scanned.output;
  EXPECT_EQ(FilesIn(next), SideFiles({{1, "front"}})) << "the sheet was fed by the refused job";
}

// A folder another job is saving into is refused before the feeder moves, in words, even
// while it holds no page yet: the two jobs' pages are neither written over nor mixed.
TEST_F(WholePath, AFolderAnotherJobIsSavingIntoIsRefusedBeforeAnySheetIsFed) {
  ASSERT_EQ(Machine({"paper", "feeder", "1"}).status, 0);
  const fs::path out = bench.root() / "job";
  plat::plx::capture::OutputFolder otherJob;
  std::string error;
  ASSERT_TRUE(otherJob.prepare(out, &error)) << error;
  const auto refused = Capture(out, {"--mode", "gray", "--dpi", "100"});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("ERROR: another job is saving scanned pages into the folder " + out.string()),
            std::string::npos)
      << refused.output;
  EXPECT_TRUE(FilesIn(out).empty());

  const fs::path next = bench.root() / "next";
  const auto scanned = Capture(next, {"--mode", "gray", "--dpi", "100"});
  ASSERT_EQ(scanned.status, 0) << scanned.output;
  EXPECT_EQ(FilesIn(next), SideFiles({{1, "front"}})) << "the sheet was fed by the refused job";
}

// A registry that cannot be read is named as such, not taken for a machine without a
// scanner.
TEST_F(WholePath, ADamagedRegistryIsNamedNotTakenForAMachineWithoutScanners) {
  for (const char* file : {"registry.db", "registry.db-wal"})
    std::ofstream(bench.root() / file, std::ios::binary | std::ios::trunc) << std::string(8192, 'R');
  const auto refused = Capture(bench.root() / "out", {"--mode", "gray", "--dpi", "100"});
  EXPECT_NE(refused.status, 0) << refused.output;
  // Damaged, or unreadable while the service still holds it open: either is named.
  EXPECT_NE(refused.output.find("ERROR: the machine's registry " + (bench.root() / "registry.db").string()),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(refused.output.find("no Feedlark 5180"), std::string::npos) << refused.output;
}

TEST_F(WholePath, FlatbedPage) {
  ASSERT_EQ(Machine({"paper", "flatbed"}).status, 0);
  const fs::path out = bench.root() / "flatbed";
  const auto scanned = Capture(out, {"--source", "flatbed", "--mode", "gray", "--dpi", "100"});
  ASSERT_EQ(scanned.status, 0) << scanned.output;
  EXPECT_EQ(FilesIn(out), SideFiles({{1, "front"}}));
  ExpectSide(out, 1, "front", Mode::Gray);
}

TEST_F(WholePath, CancelledJobKeepsItsPagesAndReleasesTheScanner) {
  ASSERT_EQ(Machine({"paper", "feeder", "4"}).status, 0);
  const fs::path out = bench.root() / "cancelled";
  const auto cancelled = Capture(out, {"--mode", "gray", "--dpi", "100", "--cancel-after-pages", "1"});
  ASSERT_EQ(cancelled.status, 0) << cancelled.output;
  EXPECT_NE(cancelled.output.find("cancelled after 1 page"), std::string::npos) << cancelled.output;
  EXPECT_EQ(FilesIn(out), SideFiles({{1, "front"}}));
  ExpectSide(out, 1, "front", Mode::Gray);

  // The scanner is free again: the next job scans the sheets left in the feeder.
  const fs::path rest = bench.root() / "rest";
  const auto again = Capture(rest, {"--mode", "gray", "--dpi", "100"});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_FALSE(FilesIn(rest).empty());
}

TEST_F(WholePath, JamInTheMiddleOfTheJob) {
  ASSERT_EQ(Machine({"paper", "feeder", "3", "--jam-at", "2:300"}).status, 0);
  const fs::path out = bench.root() / "jam";
  const auto jammed = Capture(out, {"--duplex", "--mode", "gray", "--dpi", "100"});
  EXPECT_EQ(jammed.status, 1) << jammed.output;
  EXPECT_NE(jammed.output.find("the scanner reports error"), std::string::npos) << jammed.output;
  // The page before the jam is whole; nothing of the jammed page was saved.
  EXPECT_EQ(FilesIn(out), SideFiles({{1, "front"}, {1, "back"}}));
  ExpectSide(out, 1, "front", Mode::Gray);
  ExpectSide(out, 1, "back", Mode::Gray);

  // The failed host gave the scanner back: once the jam is cleared, the next job runs.
  ASSERT_EQ(Machine({"paper", "clear-jam"}).status, 0);
  ASSERT_EQ(Machine({"paper", "feeder", "1"}).status, 0);
  const fs::path next = bench.root() / "after-jam";
  const auto again = Capture(next, {"--mode", "gray", "--dpi", "100"});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_FALSE(FilesIn(next).empty());
}

// A whole settings document from a file, sent as it is: the feeder's front only, in gray.
TEST_F(WholePath, SettingsFromAFile) {
  const fs::path settings = bench.root() / "settings.xml";
  std::ofstream(settings)
      << "<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"ADF\" IsSet=\"true\"><ImageSources>"
         "<List><Item Name=\"ImageSource\" ID=\"Front1\" IsSet=\"true\"><Streams><List>"
         "<Item Name=\"Stream\" ID=\"Gray1\" IsSet=\"true\"><Resolutions><Enum><Value IsCurrent=\"true\">100</Value>"
         "</Enum></Resolutions></Item></List></Streams></Item></List></ImageSources></Item>"
         "<Item Name=\"DocumentSource\" ID=\"Flatbed\"/></List></DocumentSources></Scanner>";
  ASSERT_EQ(Machine({"paper", "feeder", "2"}).status, 0);
  const fs::path out = bench.root() / "from-file";
  const auto scanned = Capture(out, {"--settings", settings.string()});
  ASSERT_EQ(scanned.status, 0) << scanned.output;
  EXPECT_EQ(FilesIn(out), SideFiles({{1, "front"}, {2, "front"}}));
  ExpectSide(out, 1, "front", Mode::Gray);
  ExpectSide(out, 2, "front", Mode::Gray);
  EXPECT_EQ(RecordValues(out / "page-0002-front.xml", "/Operation/Result[1]/Resolutions/X"),
            std::vector<std::string>{"100"});
}

TEST_F(WholePath, ScannerUnpluggedInTheMiddleOfTheJob) {
  ASSERT_EQ(Machine({"paper", "feeder", "3"}).status, 0);
  const fs::path out = bench.root() / "unplugged";
  Background host = CaptureInBackground(out, "e2e-unplug", {"--mode", "gray", "--dpi", "100"});
  ASSERT_TRUE(Eventually([] { return EventSet(u"Global\\e2e-unplug-held"); })) << host.output();
  ASSERT_EQ(Machine({"unplug", "--for-good"}).status, 0);
  plat::Event go = plat::Event::open(u"Global\\e2e-unplug-go");
  ASSERT_TRUE(go.valid());
  go.set();
  EXPECT_EQ(host.wait(), 1) << host.output();
  EXPECT_NE(host.output().find("ERROR: reading page 2 failed"), std::string::npos) << host.output();
  EXPECT_EQ(FilesIn(out), SideFiles({{1, "front"}}));
  ExpectSide(out, 1, "front", Mode::Gray);
}

// A machine removed while a scan runs in it is not made again: the job fails, what served it
// ends with the machine, and nothing stands at the root's path afterwards.
TEST_F(WholePath, AMachineRemovedDuringAScanIsNotMadeAgain) {
  ASSERT_EQ(Machine({"paper", "feeder", "3"}).status, 0);
  // The pages go outside the machine, so that only the scan's own makings could make it again.
  const fs::path out = bench.root().parent_path() / (bench.root().filename().string() + "-pages");
  Background host = CaptureInBackground(out, "e2e-removed", {"--mode", "gray", "--dpi", "100", "--hold-limit", "2"});
  ASSERT_TRUE(Eventually([] { return EventSet(u"Global\\e2e-removed-held"); })) << host.output();
  std::error_code ec;
  for (int i = 0; i < 100 && fs::exists(bench.root()); ++i) fs::remove_all(bench.root(), ec);
  ASSERT_FALSE(fs::exists(bench.root())) << ec.message();
  EXPECT_EQ(host.wait(), 1);
  std::vector<DWORD> serving = plat::processesInMachine(bench.root());
  for (unsigned waited = 0; !serving.empty() && waited < testsupport::kLongWaitMs; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    serving = plat::processesInMachine(bench.root());
  }
  EXPECT_TRUE(serving.empty()) << "still serving the removed machine";
  EXPECT_FALSE(fs::exists(bench.root())) << "the removed machine was made again";
  fs::remove_all(out, ec);
}

TEST_F(WholePath, SecondHostIsRefusedWhileTheFirstScans) {
  ASSERT_EQ(Machine({"paper", "feeder", "3"}).status, 0);
  const fs::path out = bench.root() / "first";
  Background first = CaptureInBackground(out, "e2e-first", {"--mode", "gray", "--dpi", "100"});
  ASSERT_TRUE(Eventually([] { return EventSet(u"Global\\e2e-first-held"); })) << first.output();

  const fs::path second = bench.root() / "second";
  const auto refused = Capture(second, {"--mode", "gray", "--dpi", "100"});
  EXPECT_EQ(refused.status, 3) << refused.output;
  EXPECT_NE(refused.output.find("busy (170)"), std::string::npos) << refused.output;
  EXPECT_TRUE(FilesIn(second).empty());

  plat::Event go = plat::Event::open(u"Global\\e2e-first-go");
  ASSERT_TRUE(go.valid());
  go.set();
  ASSERT_EQ(first.wait(), 0) << first.output();
  EXPECT_EQ(FilesIn(out), SideFiles({{1, "front"}, {2, "front"}, {3, "front"}}));
  for (int page : {1, 2, 3}) ExpectSide(out, page, "front", Mode::Gray);
}

// A held host that nobody lets go gives up after its limit, keeps the pages it
// finished and gives the scanner back.
TEST_F(WholePath, HeldHostGivesUpAfterItsLimit) {
  ASSERT_EQ(Machine({"paper", "feeder", "3"}).status, 0);
  const fs::path out = bench.root() / "abandoned";
  Background host = CaptureInBackground(out, "e2e-limit", {"--mode", "gray", "--dpi", "100", "--hold-limit", "1"});
  EXPECT_EQ(host.wait(), 1) << host.output();
  EXPECT_NE(host.output().find("ERROR: nobody let the held job go within 1 s"), std::string::npos) << host.output();
  EXPECT_EQ(FilesIn(out), SideFiles({{1, "front"}}));
  ExpectSide(out, 1, "front", Mode::Gray);

  // The scanner is free again: the next job scans the sheets left in the feeder.
  const fs::path rest = bench.root() / "after-limit";
  const auto again = Capture(rest, {"--mode", "gray", "--dpi", "100"});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_FALSE(FilesIn(rest).empty());
}

// Installing the suite again, or plugging the scanner in again after its simulator died,
// while the scanner's service runs: the service is replaced, not lost, and the next job
// scans.
TEST_F(WholePath, ReinstallOrReplugWhileTheServiceRunsKeepsAWorkingService) {
  const struct {
    const char* what;
    bool simulatorDies;
    std::vector<std::string> command;
  } rows[] = {
      {"install again", false, {"install", "--from", BIN_FOLDER}},
      {"plug again after the simulator died", true, {"plug", "--serial", "SN-E2E"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto started = Machine({"service", "start", service});
    ASSERT_EQ(started.status, 0) << started.output;
    if (r.simulatorDies) {
      ASSERT_TRUE(KillSimulator(bench.root()));
    }
    const auto again = Machine(r.command);
    ASSERT_EQ(again.status, 0) << again.output;
    const auto query = Machine({"service", "query", service});
    EXPECT_EQ(query.status, 0) << query.output;

    ASSERT_EQ(Machine({"paper", "feeder", "1"}).status, 0);
    const fs::path out = bench.root() / (std::string("after ") + r.what);
    const auto scanned = Capture(out, {"--mode", "gray", "--dpi", "100"});
    ASSERT_EQ(scanned.status, 0) << scanned.output;
    EXPECT_EQ(FilesIn(out), SideFiles({{1, "front"}}));
  }
}

// Stopping the scanner's service in the middle of a job fails the job with the failure
// named in words; the pages finished before stay.
TEST_F(WholePath, ServiceStoppedInTheMiddleOfTheJob) {
  ASSERT_EQ(Machine({"paper", "feeder", "3"}).status, 0);
  const fs::path out = bench.root() / "stopped";
  Background host = CaptureInBackground(out, "e2e-stop", {"--mode", "gray", "--dpi", "100"});
  ASSERT_TRUE(Eventually([] { return EventSet(u"Global\\e2e-stop-held"); })) << host.output();
  const auto stopped = Machine({"service", "stop", service});
  ASSERT_EQ(stopped.status, 0) << stopped.output;
  plat::Event go = plat::Event::open(u"Global\\e2e-stop-go");
  ASSERT_TRUE(go.valid());
  go.set();
  EXPECT_EQ(host.wait(), 1) << host.output();
  EXPECT_NE(host.output().find("the scanner's service went away"), std::string::npos) << host.output();
  EXPECT_EQ(FilesIn(out), SideFiles({{1, "front"}}));
}

// A resolution the scanner does not offer is refused before the job starts, naming the
// resolutions it offers; nothing is scanned and the scanner stays free.
TEST_F(WholePath, AResolutionTheScannerDoesNotOfferIsRefused) {
  ASSERT_EQ(Machine({"paper", "feeder", "1"}).status, 0);
  const struct {
    const char* what;
    std::vector<std::string> args;
  } rows[] = {
      {"between offered values", {"--mode", "gray", "--dpi", "250"}},
      {"above them", {"--source", "flatbed", "--mode", "color", "--dpi", "1200"}},
      {"far above them", {"--mode", "gray", "--dpi", "99999"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path out = bench.root() / r.what;
    const auto refused = Capture(out, r.args);
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_NE(refused.output.find("it offers 100, 150, 200, 300, 400, 500, 600 dpi"), std::string::npos)
        << refused.output;
    EXPECT_FALSE(fs::exists(out)) << "a refused job made its folder";
  }
  const fs::path out = bench.root() / "offered";
  const auto scanned = Capture(out, {"--mode", "gray", "--dpi", "150"});
  ASSERT_EQ(scanned.status, 0) << scanned.output;
  EXPECT_EQ(FilesIn(out), SideFiles({{1, "front"}}));
}

}  // namespace
