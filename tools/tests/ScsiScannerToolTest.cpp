// The SCSI-attached scanner as a user has it: plugged, given paper, opened and unplugged
// by the machine program, and scanned through the device core's front end, on the scanner
// class driver and on ASPI alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/MachineProcesses.h"
#include "platform/os/base/Socket.h"
#include "platform/os/base/UniqueFd.h"
#include "platform/os/scsi/ScsiWire.h"
#include "platform/os/usbscan/FrameSocket.h"
#include "sim/TestPattern.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RunProgram.h"

namespace {

namespace fs = std::filesystem;
using Result = testsupport::ProgramResult;

Result machine(std::vector<std::string> args) {
  args.insert(args.begin(), MACHINE_TOOL);
  return testsupport::runProgram(std::move(args));
}

Result front(std::vector<std::string> args) {
  args.insert(args.begin(), DEVCORE_FRONT);
  return testsupport::runProgram(std::move(args));
}

// Where a scanner is attached: the place the machine program plugs it at, and the name
// its other commands take.
struct Attachment {
  const char* what;
  std::vector<std::string> plug;
  std::string name;
  std::string controlSocket;  // in the machine's devices folder
};
const Attachment kAttachments[] = {
    {"ClassDriver", {"plug", "--scsi", "0"}, "\\\\.\\Scanner0", "scsi/Scanner0.control"},
    {"Aspi", {"plug", "--aspi", "1:4"}, "aspi:1:4", "aspi/ha1_t4.control"},
};

// The device core's name of the simulated SCSI-attached model.
constexpr const char* kSelection = "scsi:Kovrel:Z3-1200";

struct Rgb {
  int r, g, b;
};

// The picture loaded as paper: one inch wide and one and a half long at 300 dpi (the
// density a PNG without one is printed at), in four quadrants of their own colour, so that
// a mirrored, flipped or turned scan, or mislaid channels, show.
constexpr std::uint32_t kPictureWidth = 300, kPictureHeight = 450;
constexpr Rgb kTopLeft{220, 40, 40}, kTopRight{40, 190, 60}, kBottomLeft{40, 60, 210}, kBottomRight{30, 30, 30};

Rgb quadrantColour(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  const bool right = x >= width / 2, bottom = y >= height / 2;
  return bottom ? (right ? kBottomRight : kBottomLeft) : (right ? kTopRight : kTopLeft);
}

bool writePicture(const fs::path& file) {
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t y = 0; y < kPictureHeight; ++y)
    for (std::uint32_t x = 0; x < kPictureWidth; ++x) {
      const Rgb c = quadrantColour(x, y, kPictureWidth, kPictureHeight);
      pixels.insert(pixels.end(),
                    {static_cast<std::uint8_t>(c.r), static_cast<std::uint8_t>(c.g), static_cast<std::uint8_t>(c.b)});
    }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kPictureWidth;
  image.height = kPictureHeight;
  image.format = PNG_FORMAT_RGB;
  return png_image_write_to_file(&image, file.c_str(), 0, pixels.data(), 0, nullptr) != 0;
}

struct Page {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

// A saved side's pixels, as red, green and blue or as gray bytes.
std::optional<Page> readPage(const fs::path& file, png_uint_32 format = PNG_FORMAT_RGB) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return std::nullopt;
  image.format = format;
  Page page;
  page.width = image.width;
  page.height = image.height;
  page.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, page.rgb.data(), 0, nullptr)) return std::nullopt;
  return page;
}

// Every row of a gray side saved at 100 dpi over the feeder's width is the test pattern's
// line of that row, sheet and side.
void expectPatternSide(const fs::path& file, std::uint32_t sheet, sim::Side which) {
  SCOPED_TRACE(file.filename().string());
  const std::optional<Page> page = readPage(file, PNG_FORMAT_GRAY);
  ASSERT_TRUE(page.has_value()) << "not a PNG file";
  EXPECT_EQ(page->width, 848u) << "the feeder's 8.5 inches at 100 dpi, on the engine's pixel bound";
  ASSERT_EQ(page->height, 1100u) << "the sheet's eleven inches at 100 dpi";
  int wrong = 0;
  for (std::uint32_t y = 0; y < page->height && wrong < 3; ++y) {
    const std::span<const std::uint8_t> row(page->rgb.data() + std::size_t{y} * page->width, page->width);
    if (sim::pattern::lineMatches(row, {sheet, which, y}, sim::Composition::Gray)) continue;
    ++wrong;
    const std::optional<sim::pattern::LineOrigin> got = sim::pattern::decodeLine(row);
    ADD_FAILURE() << "row " << y << " is "
                  << (got ? "sheet " + std::to_string(got->sheet) +
                                (got->side == sim::Side::Back ? " back" : " front") + " line " +
                                std::to_string(got->line)
                          : std::string("not a pattern line"));
  }
}

// A gray side saved at 100 dpi is one whole side of a test-pattern sheet, whichever sheet
// its first row names.
void expectWholePatternSide(const fs::path& file, sim::Side which) {
  SCOPED_TRACE(file.filename().string());
  const std::optional<Page> page = readPage(file, PNG_FORMAT_GRAY);
  ASSERT_TRUE(page.has_value() && page->height > 0) << "not a PNG file";
  const std::optional<sim::pattern::LineOrigin> first =
      sim::pattern::decodeLine(std::span<const std::uint8_t>(page->rgb.data(), page->width));
  ASSERT_TRUE(first.has_value()) << "the first row is not a pattern line";
  expectPatternSide(file, first->sheet, which);
}

// The picture scanned at 100 dpi: a third of its pixels each way at the page's top left,
// each quadrant in its colour (within the scan's tolerance), white paper to its right. A
// fed sheet is as long as its picture; the glass is longer.
void expectThePictureAt100Dpi(const fs::path& file, bool fed = true) {
  SCOPED_TRACE(file.filename().string());
  const std::optional<Page> page = readPage(file);
  ASSERT_TRUE(page.has_value()) << "not a PNG file";
  const std::uint32_t width = kPictureWidth / 3, height = kPictureHeight / 3;
  if (fed) {
    EXPECT_NEAR(static_cast<double>(page->height), height, 1.0) << "the sheet is as long as the picture";
  }
  ASSERT_GT(page->width, width + 20) << "the page spans the feeder's width";
  ASSERT_GE(page->height, height - 1);
  const auto expectColour = [&](std::uint32_t x, std::uint32_t y, Rgb want) {
    const Rgb got = page->at(x, y);
    constexpr int kTolerance = 24;
    EXPECT_NEAR(got.r, want.r, kTolerance) << "red at " << x << "," << y;
    EXPECT_NEAR(got.g, want.g, kTolerance) << "green at " << x << "," << y;
    EXPECT_NEAR(got.b, want.b, kTolerance) << "blue at " << x << "," << y;
  };
  expectColour(width / 4, height / 4, kTopLeft);
  expectColour(width * 3 / 4, height / 4, kTopRight);
  expectColour(width / 4, height * 3 / 4, kBottomLeft);
  expectColour(width * 3 / 4, height * 3 / 4, kBottomRight);
  expectColour(width + 10, height / 2, {255, 255, 255});
  // The picture ends where its width does.
  std::uint32_t edge = 0;
  while (edge < page->width && page->at(edge, height / 4).r < 240) ++edge;
  EXPECT_NEAR(static_cast<double>(edge), width, 2.0);
}

// The simulators of this machine still running: those whose environment names the
// machine's root (a zombie's can no longer be read).
std::vector<pid_t> simulatorsRunningIn(const fs::path& root) {
  std::vector<pid_t> running;
  for (const DWORD pid : plat::processesInMachine(root))
    if (plat::runsProgram(pid, "fl5180-sim")) running.push_back(static_cast<pid_t>(pid));
  return running;
}

// The scanner's simulator ends (unplugged for good, or its machine gone): waited for at most
// the long wait.
void expectTheSimulatorEnds(const fs::path& root) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLongWaitMs);
  while (!simulatorsRunningIn(root).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(simulatorsRunningIn(root).empty()) << "the simulator runs on";
}

// A case that fails leaves no simulator behind: those of the machine still running at its
// end are killed.
struct SimulatorsEnded {
  const fs::path root;
  ~SimulatorsEnded() {
    for (const pid_t pid : simulatorsRunningIn(root)) ::kill(pid, SIGKILL);
  }
};

// A colour scan at 100 dpi from the source into the folder, through the device core.
Result scanInto(const fs::path& folder, const std::string& source) {
  return front({"select", kSelection, "init", "scan", "--mode", "colour", "--dpi", "100", "--source", source,
                folder.string(), "terminate"});
}

// A machine with the scanner plugged at the attachment, and the picture written beside it.
class ScsiScannerTool : public ::testing::TestWithParam<Attachment> {
 protected:
  void SetUp() override {
    ASSERT_EQ(machine({"create"}).status, 0);
    const Result plugged = machine(GetParam().plug);
    ASSERT_EQ(plugged.status, 0) << plugged.output;
    ASSERT_TRUE(writePicture(picture));
  }

  testsupport::TempMachineRoot root;
  const SimulatorsEnded ended{root.path()};
  const fs::path picture = root.path() / "picture.png";
};

TEST_P(ScsiScannerTool, APictureLoadedAsPaperIsScannedThroughTheDeviceCore) {
  const Result loaded = machine({"paper", "feeder", "--image", picture.string()});
  ASSERT_EQ(loaded.status, 0) << loaded.output;

  const fs::path pages = root.path() / "pages";
  const Result scanned = scanInto(pages, "feeder");
  EXPECT_EQ(scanned.status, 0) << scanned.output;
  EXPECT_NE(scanned.output.find("scanned: 1 sheet(s), 1 side(s)\n"), std::string::npos) << scanned.output;
  expectThePictureAt100Dpi(pages / "page-0001-front.png");

  const Result unplugged = machine({"unplug", "--for-good", GetParam().name});
  EXPECT_EQ(unplugged.status, 0) << unplugged.output;
  expectTheSimulatorEnds(root.path());
}

// The picture on the glass, the cover opened, a sheet that jams, the device unplugged and
// plugged in again: each reaches the scanner through its control socket, as the device
// core sees.
TEST_P(ScsiScannerTool, PaperCoverFaultsAndUnplugReachTheScanner) {
  const auto scan = [&](const std::string& folder, const std::string& source) {
    return scanInto(root.path() / folder, source);
  };

  ASSERT_EQ(machine({"paper", "flatbed", "--image", picture.string(), "--device", GetParam().name}).status, 0);
  const Result flatbed = scan("flatbed", "flatbed");
  EXPECT_EQ(flatbed.status, 0) << flatbed.output;
  expectThePictureAt100Dpi(root.path() / "flatbed" / "page-0001-front.png", false);

  ASSERT_EQ(machine({"cover", "open"}).status, 0);
  ASSERT_EQ(machine({"paper", "feeder", "1"}).status, 0);
  const Result open = scan("open", "feeder");
  EXPECT_EQ(open.status, 1) << open.output;
  EXPECT_NE(open.output.find("cover"), std::string::npos) << open.output;
  ASSERT_EQ(machine({"cover", "close"}).status, 0);

  const Result jamLoaded = machine({"paper", "feeder", "--image", picture.string(), "--jam-at", "1:20"});
  ASSERT_EQ(jamLoaded.status, 0) << jamLoaded.output;
  const Result jammed = scan("jammed", "feeder");
  EXPECT_EQ(jammed.status, 1) << jammed.output;
  EXPECT_NE(jammed.output.find("paper jam"), std::string::npos) << jammed.output;
  ASSERT_EQ(machine({"paper", "clear-jam"}).status, 0);

  ASSERT_EQ(machine({"unplug"}).status, 0);
  const Result listed = front({"list", "-1"});
  EXPECT_NE(listed.output.find("devices: 0\n"), std::string::npos) << listed.output;
  EXPECT_NE(machine({"paper", "feeder", "1"}).status, 0) << "paper for a scanner that is not plugged in";
  ASSERT_EQ(machine({"replug"}).status, 0);
  ASSERT_EQ(machine({"paper", "feeder", "--image", picture.string()}).status, 0);
  const Result again = scan("again", "feeder");
  EXPECT_EQ(again.status, 0) << again.output;
  expectThePictureAt100Dpi(root.path() / "again" / "page-0001-front.png");

  ASSERT_EQ(machine({"unplug", "--for-good"}).status, 0);
  expectTheSimulatorEnds(root.path());
}

// One control request to the scanner's simulator, through its control socket; its answer
// (status 0xFFFFFFFF when it gives none) and the reason it gives.
std::pair<std::uint32_t, std::string> controlRequest(const fs::path& controlSocket, plat::usbscan::wire::Kind kind,
                                                     std::uint32_t arg0, std::uint32_t arg1) {
  namespace wire = plat::usbscan::wire;
  wire::FrameSocket socket;
  wire::FrameHeader h;
  h.arg0 = static_cast<std::uint32_t>(wire::Role::Control);
  wire::Frame reply;
  if (!socket.connect(controlSocket.string()) || !socket.send(h) || socket.receive(reply) != wire::ReadResult::Ok)
    return {0xFFFFFFFF, {}};
  h = {};
  h.kind = kind;
  h.id = 1;
  h.arg0 = arg0;
  h.arg1 = arg1;
  if (!socket.send(h) || socket.receive(reply) != wire::ReadResult::Ok) return {0xFFFFFFFF, {}};
  return {reply.header.status, std::string(reply.payload.begin(), reply.payload.end())};
}

// The engine's faults through the control socket: a lamp held warming up is seen by the
// device core; a fault of the USB pipes, which the SCSI-attached scanner does not have, is
// refused with the reason.
TEST_P(ScsiScannerTool, TakesTheLampsFaultAndRefusesTheUsbPipes) {
  namespace wire = plat::usbscan::wire;
  const fs::path control = root.path() / "devices" / GetParam().controlSocket;
  const auto refused =
      controlRequest(control, wire::Kind::InjectFault, static_cast<std::uint32_t>(wire::FaultCode::StallBulkIn), 0);
  EXPECT_EQ(refused.first, 1u);
  EXPECT_NE(refused.second.find("a SCSI-attached scanner has no such fault"), std::string::npos) << refused.second;

  EXPECT_EQ(
      controlRequest(control, wire::Kind::InjectFault, static_cast<std::uint32_t>(wire::FaultCode::LampWarming), 1)
          .first,
      0u);
  ASSERT_EQ(machine({"paper", "feeder", "1"}).status, 0);
  const Result warming = front({"select", kSelection, "init", "scan", "--mode", "gray", "--dpi", "100", "--lamp-wait",
                                "1", (root.path() / "pages").string()});
  EXPECT_EQ(warming.status, 1) << warming.output;
  EXPECT_NE(warming.output.find("status 164: the lamp is not ready after 1 seconds"), std::string::npos)
      << warming.output;

  EXPECT_EQ(
      controlRequest(control, wire::Kind::InjectFault, static_cast<std::uint32_t>(wire::FaultCode::LampWarming), 0)
          .first,
      0u);
  const Result scanned = scanInto(root.path() / "pages", "feeder");
  EXPECT_EQ(scanned.status, 0) << scanned.output;
  ASSERT_EQ(machine({"unplug", "--for-good"}).status, 0);
  expectTheSimulatorEnds(root.path());
}

// A two-sided job without a number of pages scans every sheet in the feeder, page by page
// and fed continuously: the model has no flag of the maker's own, on which the device core
// makes a job without a page count a single page unless batch scanning is allowed.
TEST_P(ScsiScannerTool, AJobWithoutANumberOfPagesScansEverySheet) {
  for (const bool continuous : {false, true}) {
    SCOPED_TRACE(continuous ? "continuous" : "page by page");
    ASSERT_EQ(machine({"paper", "feeder", "3"}).status, 0);
    const fs::path pages = root.path() / (continuous ? "continuous" : "pages");
    std::vector<std::string> args = {"select", kSelection, "init", "scan",  "--source",
                                     "duplex", "--mode",   "gray", "--dpi", "100"};
    if (continuous) args.push_back("--continuous");
    args.insert(args.end(), {pages.string(), "terminate"});
    const Result scanned = front(args);
    EXPECT_EQ(scanned.status, 0) << scanned.output;
    EXPECT_NE(scanned.output.find("scanned: 3 sheet(s), 6 side(s)\n"), std::string::npos) << scanned.output;
    for (std::uint32_t sheet = 1; sheet <= 3; ++sheet) {
      const std::string stem = "page-000" + std::to_string(sheet);
      expectPatternSide(pages / (stem + "-front.png"), sheet, sim::Side::Front);
      expectPatternSide(pages / (stem + "-back.png"), sheet, sim::Side::Back);
    }
    // The feeder is empty: a job now is refused for want of paper.
    const Result empty = front({"select", kSelection, "init", "scan", "--source", "feeder", "--mode", "gray", "--dpi",
                                "100", (root.path() / "empty").string()});
    EXPECT_EQ(empty.status, 1) << empty.output;
    EXPECT_NE(empty.output.find("status 105"), std::string::npos) << empty.output;
  }
}

// One simulator a place: a plug of a place whose simulator runs says so, plugged in or
// unplugged, and starts no second one; the first goes on answering every command.
TEST_P(ScsiScannerTool, APlaceIsPluggedOnce) {
  const std::vector<pid_t> first = simulatorsRunningIn(root.path());
  ASSERT_EQ(first.size(), 1u);
  const std::string named = "ERROR: the device " + GetParam().name;
  const struct {
    const char* state;
    std::vector<std::string> before;
    std::string said;
  } states[] = {
      {"plugged in", {"devices"}, named + " is plugged in already\n"},
      {"unplugged", {"unplug"}, named + " is unplugged, and its simulator runs (replug plugs it in again)\n"},
  };
  for (const auto& state : states) {
    SCOPED_TRACE(state.state);
    ASSERT_EQ(machine(state.before).status, 0);
    const Result again = machine(GetParam().plug);
    EXPECT_EQ(again.status, 1) << again.output;
    EXPECT_NE(again.output.find(state.said), std::string::npos) << again.output;
    EXPECT_EQ(simulatorsRunningIn(root.path()), first) << "a second simulator for the place";
  }
  EXPECT_EQ(machine({"replug"}).status, 0);
  const Result unplugged = machine({"unplug", "--for-good"});
  EXPECT_EQ(unplugged.status, 0) << unplugged.output;
  expectTheSimulatorEnds(root.path());
}

// A plug where no machine is makes the machine's root with its folders and its registry, and
// nothing more: its drive stays empty (no standard folders, no system libraries).
TEST(ScsiScannerPlug, MakesNoMoreOfAMachineThanItsRootAndRegistry) {
  testsupport::TempMachineRoot root;
  for (const Attachment& a : kAttachments) {
    SCOPED_TRACE(a.what);
    const fs::path made = root.path() / (std::string("made-by-") + a.what);
    const SimulatorsEnded ended{made};
    std::vector<std::string> plug = {"--root", made.string()};
    plug.insert(plug.end(), a.plug.begin(), a.plug.end());
    const Result plugged = machine(plug);
    ASSERT_EQ(plugged.status, 0) << plugged.output;
    EXPECT_TRUE(fs::is_regular_file(made / "registry.db"));
    EXPECT_TRUE(fs::is_directory(made / "drive_c"));
    EXPECT_TRUE(fs::is_empty(made / "drive_c")) << "more than the root was laid out";
    const Result unplugged = machine({"--root", made.string(), "unplug", "--for-good"});
    EXPECT_EQ(unplugged.status, 0) << unplugged.output;
    expectTheSimulatorEnds(made);
  }
}

INSTANTIATE_TEST_SUITE_P(Attachments, ScsiScannerTool, ::testing::ValuesIn(kAttachments),
                         [](const ::testing::TestParamInfo<Attachment>& info) { return info.param.what; });

// The front end run in a child process of its own with its output into a file, so that the
// test can act while it runs.
class RunningFront {
 public:
  RunningFront(std::vector<std::string> args, fs::path output) : m_output(std::move(output)) {
    args.insert(args.begin(), DEVCORE_FRONT);
    m_child = std::make_unique<testsupport::ForkedChild>([args, file = m_output] {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) return 126;
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      return 127;
    });
  }
  std::string output() const {
    std::ifstream in(m_output);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Whether the output told text within the long wait.
  bool tells(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLongWaitMs);
    while (output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  testsupport::ChildEnd wait(int timeoutMs) { return m_child->wait(timeoutMs); }

 private:
  fs::path m_output;
  std::unique_ptr<testsupport::ForkedChild> m_child;
};

// Stands at a SCSI device's socket between the host adapters and the simulated device
// (whose socket is moved aside), passing requests and answers on. The answer that passes
// the given number of data-in bytes is passed on only in part: then the simulator is frozen
// (SIGSTOP), and the rest of that answer is held until the relay is let go.
class FreezingRelay {
 public:
  FreezingRelay(const fs::path& socket, pid_t simulator, std::uint64_t freezeAfterBytes)
      : m_device(socket.string() + ".device"), m_simulator(simulator), m_budget(freezeAfterBytes) {
    fs::rename(socket, m_device);
    m_listen.reset(plat::listenSocket(socket, plat::machine_mode::PrivateSocket, 16));
    m_acceptor = std::thread([this] { acceptConnections(); });
  }
  ~FreezingRelay() {
    letGo();
    ::shutdown(m_listen.get(), SHUT_RDWR);
    m_acceptor.join();
    {
      std::lock_guard lock(m_mu);
      for (const int fd : m_ends) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : m_relays) t.join();
  }
  bool listening() const { return m_listen.get() >= 0; }
  // Whether the simulator was frozen in the middle of an answer, within the long wait.
  bool frozeWithin() {
    std::unique_lock lock(m_mu);
    return m_cv.wait_for(lock, std::chrono::milliseconds(testsupport::kLongWaitMs), [this] { return m_frozen; });
  }
  // The held rest goes on (to a host that may have given the request up).
  void letGo() {
    {
      std::lock_guard lock(m_mu);
      m_held = false;
    }
    m_cv.notify_all();
  }

 private:
  void acceptConnections() {
    for (;;) {
      const int host = ::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (host < 0) return;
      const int device = plat::connectSocket(m_device);
      std::lock_guard lock(m_mu);
      m_ends.insert(m_ends.end(), {host, device});
      m_relays.emplace_back([this, host, device] { relay(host, device); });
    }
  }

  void relay(int hostFd, int deviceFd) {
    namespace wire = plat::scsi::wire;
    const plat::UniqueFd host(hostFd), device(deviceFd);
    wire::Request request;
    std::vector<std::uint8_t> dataOut;
    while (wire::receiveRequest(host.get(), request, dataOut)) {
      wire::Response response;
      if (!plat::sendAll(device.get(), &request, sizeof request, dataOut.data(), dataOut.size()) ||
          !plat::receiveAll(device.get(), &response, sizeof response))
        return;
      std::vector<std::uint8_t> answer(sizeof response);
      std::memcpy(answer.data(), &response, sizeof response);
      if (request.direction == wire::Direction::In) {
        answer.resize(sizeof response + response.transferred);
        if (!plat::receiveAll(device.get(), answer.data() + sizeof response, response.transferred)) return;
      }
      const std::size_t first = partPassedOn(answer.size(), response.transferred);
      if (!plat::sendAll(host.get(), answer.data(), first)) return;
      if (first == answer.size()) continue;
      ::kill(m_simulator, SIGSTOP);
      holdUntilLetGo();
      if (!plat::sendAll(host.get(), answer.data() + first, answer.size() - first)) return;
    }
  }
  // The bytes of an answer passed on at once: all of it, or the record and half the data of
  // the answer that passes the budget (the freeze is then told).
  std::size_t partPassedOn(std::size_t whole, std::uint32_t data) {
    std::lock_guard lock(m_mu);
    if (m_frozen || data == 0 || (m_budget -= std::min<std::uint64_t>(m_budget, data)) != 0) return whole;
    m_frozen = true;
    m_held = true;
    m_cv.notify_all();
    return whole - data / 2;
  }
  void holdUntilLetGo() {
    std::unique_lock lock(m_mu);
    m_cv.wait(lock, [this] { return !m_held; });
  }

  const std::string m_device;
  const pid_t m_simulator;
  plat::UniqueFd m_listen;
  std::thread m_acceptor;
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::uint64_t m_budget;
  bool m_frozen = false;
  bool m_held = false;
  std::vector<int> m_ends;
  std::vector<std::thread> m_relays;
};

// When the scanner stops answering: while the device core waits for the lamp, before any
// image data came; once data flows, after the first side was saved; or in the middle of an
// answer's data, a part of it passed on.
enum class Moment { BeforeData, OnceDataFlows, MidPayload };

struct FreezeCase {
  const char* what;
  Attachment attachment;
  Moment moment;
};
const FreezeCase kFreezeCases[] = {
    {"ClassDriverBeforeData", kAttachments[0], Moment::BeforeData},
    {"ClassDriverOnceDataFlows", kAttachments[0], Moment::OnceDataFlows},
    {"AspiBeforeData", kAttachments[1], Moment::BeforeData},
    {"AspiOnceDataFlows", kAttachments[1], Moment::OnceDataFlows},
    {"ClassDriverMidPayload", kAttachments[0], Moment::MidPayload},
    {"AspiMidPayload", kAttachments[1], Moment::MidPayload},
};

// The data-in bytes after which a scan's answer is cut: past the first sheet's front side.
constexpr std::uint64_t kCutAfterBytes = 1500000;

// The host adapters' time-out, short: a frozen scanner fails each command after a second.
constexpr const char* kAdapterTimeoutSeconds = "1";

class FrozenScsiScanner : public ::testing::TestWithParam<FreezeCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(machine({"create"}).status, 0);
    ASSERT_EQ(machine({"setting", "scsi-timeout", kAdapterTimeoutSeconds}).status, 0);
    const Result plugged = machine(GetParam().attachment.plug);
    ASSERT_EQ(plugged.status, 0) << plugged.output;
    const std::vector<pid_t> simulators = simulatorsRunningIn(root.path());
    ASSERT_EQ(simulators.size(), 1u);
    simulator = simulators[0];
  }
  void TearDown() override {
    if (simulator > 0) ::kill(simulator, SIGCONT);
  }

  testsupport::TempMachineRoot root;
  const SimulatorsEnded ended{root.path()};
  pid_t simulator = 0;
};

// Frozen (SIGSTOP) in the middle of a two-sided job, the scanner fails the job with its
// error in a bounded time: the front end ends by itself, every side it saved is whole, and
// once the scanner is continued (SIGCONT) the next job scans.
TEST_P(FrozenScsiScanner, AScanEndsWithItsErrorAndTheNextJobScansOnceTheScannerGoesOn) {
  namespace wire = plat::usbscan::wire;
  const fs::path control = root.path() / "devices" / GetParam().attachment.controlSocket;
  const bool beforeData = GetParam().moment == Moment::BeforeData;
  // Enough sheets that the job still runs when its first side has been saved.
  ASSERT_EQ(machine({"paper", "feeder", "30"}).status, 0);
  if (beforeData) {
    ASSERT_EQ(
        controlRequest(control, wire::Kind::InjectFault, static_cast<std::uint32_t>(wire::FaultCode::LampWarming), 1)
            .first,
        0u);
  }
  std::unique_ptr<FreezingRelay> relay;
  if (GetParam().moment == Moment::MidPayload) {
    fs::path socket = control;
    relay = std::make_unique<FreezingRelay>(socket.replace_extension(".sock"), simulator, kCutAfterBytes);
    ASSERT_TRUE(relay->listening());
  }
  const fs::path pages = root.path() / "pages";
  RunningFront scan({"select", kSelection, "init", "scan", "--source", "duplex", "--mode", "gray", "--dpi", "100",
                     "--lamp-wait", "600", pages.string(), "terminate"},
                    root.path() / "front.txt");
  if (relay) {
    ASSERT_TRUE(relay->frozeWithin()) << scan.output();
  } else {
    ASSERT_TRUE(scan.tells(beforeData ? "lamp: warming up" : "page-0001-front.png")) << scan.output();
    ASSERT_EQ(::kill(simulator, SIGSTOP), 0);
  }

  // Bounded, so that a scan that waits for the scanner for ever fails instead of hanging.
  const testsupport::ChildEnd end = scan.wait(static_cast<int>(testsupport::kLongWaitMs) * 2);
  const std::string told = scan.output();
  EXPECT_TRUE(end.exitedWith(1)) << end << "\n" << told;
  EXPECT_NE(told.find("ERROR: "), std::string::npos) << told;
  EXPECT_EQ(told.find("scanned: "), std::string::npos) << told;
  // A side is saved only whole: the sheets' sides in order, each with all its lines.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(pages, ec)) {
    const std::string name = entry.path().filename().string();
    const auto sheet = static_cast<std::uint32_t>(std::stoul(name.substr(5, 4)));
    expectPatternSide(entry.path(), sheet, name.find("back") != std::string::npos ? sim::Side::Back : sim::Side::Front);
  }

  ASSERT_EQ(::kill(simulator, SIGCONT), 0);
  if (relay) relay->letGo();
  if (beforeData) {
    ASSERT_EQ(
        controlRequest(control, wire::Kind::InjectFault, static_cast<std::uint32_t>(wire::FaultCode::LampWarming), 0)
            .first,
        0u);
  }
  // The next sheet in the feeder, whichever the frozen job left there.
  ASSERT_EQ(machine({"paper", "feeder", "1"}).status, 0);
  const fs::path again = root.path() / "again";
  const Result next = front({"select", kSelection, "init", "scan", "--source", "duplex", "--mode", "gray", "--dpi",
                             "100", "--pages", "1", again.string(), "terminate"});
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_NE(next.output.find("scanned: 1 sheet(s), 2 side(s)\n"), std::string::npos) << next.output;
  expectWholePatternSide(again / "page-0001-front.png", sim::Side::Front);
  expectWholePatternSide(again / "page-0001-back.png", sim::Side::Back);
}

INSTANTIATE_TEST_SUITE_P(Moments, FrozenScsiScanner, ::testing::ValuesIn(kFreezeCases),
                         [](const ::testing::TestParamInfo<FreezeCase>& info) { return info.param.what; });

// A scanner of each attachment as the machine program lists it and removes it for good.
struct Removal {
  const char* what;
  std::vector<std::string> plug;
  std::string attached;  // how the device list says it is attached
};
const Removal kRemovals[] = {
    {"Usb", {"plug"}, "attached: USB\n"},
    {"ClassDriver", {"plug", "--scsi", "0"}, "attached: SCSI, through the scanner class driver\n"},
    {"Aspi", {"plug", "--aspi", "1:4"}, "attached: SCSI, through the ASPI library (host adapter 1, target 4)\n"},
};

class ScannerRemoval : public ::testing::TestWithParam<Removal> {
 protected:
  testsupport::TempMachineRoot root;
  const SimulatorsEnded ended{root.path()};
};

// The device list names every scanner, plugged in or unplugged, with how it is attached;
// unplugged before, it is still removed for good, by its name or as the only one, and its
// simulator ends.
TEST_P(ScannerRemoval, AnUnpluggedScannerIsListedAndRemovedForGood) {
  ASSERT_EQ(machine({"create"}).status, 0);
  for (const bool byName : {false, true}) {
    SCOPED_TRACE(byName ? "named" : "the only one");
    const Result plugged = machine(GetParam().plug);
    ASSERT_EQ(plugged.status, 0) << plugged.output;
    const std::string name = plugged.output.substr(0, plugged.output.find('\n'));

    const Result present = machine({"devices"});
    EXPECT_EQ(present.status, 0) << present.output;
    EXPECT_NE(present.output.find("present "), std::string::npos) << present.output;
    EXPECT_NE(present.output.find(GetParam().attached), std::string::npos) << present.output;

    ASSERT_EQ(machine({"unplug"}).status, 0);
    const Result absent = machine({"devices"});
    EXPECT_NE(absent.output.find("absent  "), std::string::npos) << absent.output;
    EXPECT_NE(absent.output.find(GetParam().attached), std::string::npos) << absent.output;

    std::vector<std::string> remove{"unplug", "--for-good"};
    if (byName) remove.push_back(name);
    const Result removed = machine(remove);
    EXPECT_EQ(removed.status, 0) << removed.output;
    expectTheSimulatorEnds(root.path());
  }
}

// A machine that has lost its registry, its folder still there, is a machine no more: the
// scanner's simulator ends by itself, and leaves the folder as it is.
TEST_P(ScannerRemoval, AMachineWithoutItsRegistryIsServedNoLonger) {
  ASSERT_EQ(machine({"create"}).status, 0);
  const Result plugged = machine(GetParam().plug);
  ASSERT_EQ(plugged.status, 0) << plugged.output;
  ASSERT_EQ(simulatorsRunningIn(root.path()).size(), 1u);
  ASSERT_TRUE(fs::remove(root.path() / "registry.db"));
  expectTheSimulatorEnds(root.path());
  EXPECT_FALSE(fs::exists(root.path() / "registry.db")) << "the registry was made again";
}

INSTANTIATE_TEST_SUITE_P(Attachments, ScannerRemoval, ::testing::ValuesIn(kRemovals),
                         [](const ::testing::TestParamInfo<Removal>& info) { return info.param.what; });

}  // namespace
