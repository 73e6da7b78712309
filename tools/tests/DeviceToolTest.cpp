// The device commands end to end: a simulator process per plugged scanner,
// reached through the device file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <png.h>

#include "platform/os/base/LastError.h"
#include "platform/os/base/MachineProcesses.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/registry/Key.h"
#include "platform/os/usbscan/DeviceFile.h"
#include "platform/os/usbscan/FrameSocket.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RunProgram.h"

namespace {

using Result = testsupport::ProgramResult;

// Runs the built program with args; it inherits this process's machine root.
Result run(std::vector<std::string> args) {
  // The program to start goes in front, so callers pass only the command words. args is a by-value
  // copy, so the insertion never reaches the caller's vector.
  args.insert(args.begin(), MACHINE_TOOL);
  return testsupport::runProgram(std::move(args));
}

// Walks one scanner through its whole life. The steps build on each other: the path printed by
// plug is used for the node lookup, the device file and the unplug, and the handle opened before
// the unplug is kept on purpose to see how it fails afterwards.
TEST(DeviceTool, PlugPressUnplugReplugThroughTheDeviceFile) {
  // Must exist before the first command, since the child processes take their machine root from
  // this process.
  testsupport::TempMachineRoot root;
  ASSERT_EQ(run({"create"}).status, 0);
  Result plugged = run({"plug", "--serial", "SN1"});
  ASSERT_EQ(plugged.status, 0) << plugged.output;
  // The path is the first line of the output. Without a newline find gives npos, and substr then
  // takes the whole output.
  const std::string path = plugged.output.substr(0, plugged.output.find('\n'));
  EXPECT_EQ(path, "\\\\?\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
  EXPECT_NE(run({"plug", "--serial", "SN1"}).status, 0);  // already in

  // The installation's values in the driver key.
  auto node = plat::devices::findDevice(plat::toUtf16(path));
  ASSERT_TRUE(node && node->present);
  plat::registry::Key key;
  ASSERT_EQ(
      plat::registry::Key::open(plat::registry::Hive::LocalMachine, node->driverKey, plat::registry::KEY_READ, key),
      0u);
  for (const char16_t* name : {u"FriendlyName", u"HAL_MODEL", u"TWAIN_DS_PATH", u"SymbolicName", u"DeviceInstanceID"}) {
    std::u16string v;
    EXPECT_EQ(key.getString(name, v), 0u) << plat::toUtf8(name);
    EXPECT_FALSE(v.empty());
  }

  // A button press reaches a pending interrupt wait.
  auto f = plat::usbscan::DeviceFile::open(plat::toUtf16(path));
  ASSERT_TRUE(f.valid()) << plat::lastError();
  std::array<std::uint8_t, 16> report{};
  plat::usbscan::Overlapped ov(plat::Event::create(true, false));
  DWORD n = 0;
  // The wait has to be pending before the button is pressed, so a false return with IoPending is
  // the expected outcome here. Until the result is collected below, report and ov belong to the
  // request and must stay alive and untouched.
  ASSERT_FALSE(f.ioControl(plat::usbscan::IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, report.data(), 16, &n, &ov));
  ASSERT_EQ(plat::lastError(), win_error::IoPending);
  Result pressed = run({"button", "1"});
  ASSERT_EQ(pressed.status, 0) << pressed.output;
  // Collects the request started above. Only after this may report be read, and ov can then serve
  // the second wait further down.
  ASSERT_TRUE(f.overlappedResult(ov, &n, true)) << plat::lastError();
  EXPECT_EQ(report[0], 0x81);
  EXPECT_EQ(report[1], 1);

  for (auto cmd : std::vector<std::vector<std::string>>{
           {"paper", "feeder", "3", "--first", "7"}, {"paper", "flatbed"}, {"cover", "open"}, {"cover", "close"}})
    EXPECT_EQ(run(cmd).status, 0) << cmd[0];
  // Status 2 differs from the 1 that other cases expect when a well-formed command fails, as with
  // a file that cannot be read.
  EXPECT_EQ(run({"button", "3"}).status, 2);

  ASSERT_EQ(run({"unplug", path}).status, 0);
  // A plain unplug keeps the node and only ends its presence, so the lookup still has to find it;
  // replug below relies on that.
  EXPECT_FALSE(plat::devices::findDevice(plat::toUtf16(path))->present);
  // The handle from before the unplug is used again. This time the wait must fail at once with
  // DeviceNotConnected instead of staying pending.
  EXPECT_FALSE(f.ioControl(plat::usbscan::IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, report.data(), 16, &n, &ov));
  EXPECT_EQ(plat::lastError(), win_error::DeviceNotConnected);
  ASSERT_EQ(run({"replug"}).status, 0);
  // The state is padded to a common width: "present" takes one space before the instance name and
  // "absent" takes two, so both searches depend on the exact spacing.
  EXPECT_TRUE(run({"devices"}).output.find("present 5&1a2b3c4d&0&1") != std::string::npos);
  // Access after the replug is checked with a newly opened handle, which replaces the one that saw
  // the unplug.
  f = plat::usbscan::DeviceFile::open(plat::toUtf16(path));
  EXPECT_TRUE(f.valid());
  f.close();
  ASSERT_EQ(run({"unplug", "--for-good"}).status, 0);
  // Even after --for-good the listing still has a line for the scanner, now as absent.
  EXPECT_TRUE(run({"devices"}).output.find("absent  5&1a2b3c4d&0&1") != std::string::npos);
}

// Four plugs of one place started at once start one simulator: one plug succeeds, the others
// are refused with words, and after one unplug --for-good nothing runs in the machine.
class PlugsAtOnce : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(PlugsAtOnce, StartOneSimulator) {
  testsupport::TempMachineRoot root;
  ASSERT_EQ(run({"create"}).status, 0);
  std::vector<std::future<Result>> plugs;
  // std::launch::async gives each plug its own thread. The default policy may defer a call until
  // get(), which would run the plugs one after another and leave nothing to compete.
  for (int i = 0; i < 4; ++i) plugs.push_back(std::async(std::launch::async, [] { return run(GetParam()); }));
  int plugged = 0;
  for (auto& plug : plugs) {
    // get() waits for that plug to finish, so after the loop none of the four commands is still
    // running and the process count below sees only what they left behind.
    const Result r = plug.get();
    if (r.status == 0) {
      ++plugged;
      continue;
    }
    // A loser must fail in the ordinary way and say why; another status or other words would mean
    // it failed for some other reason than the place being taken.
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(" is plugged in already\n"), std::string::npos) << r.output;
  }
  EXPECT_EQ(plugged, 1);
  EXPECT_EQ(plat::processesInMachine(root.path()).size(), 1u) << "simulators serving the place";
  const Result removed = run({"unplug", "--for-good"});
  EXPECT_EQ(removed.status, 0) << removed.output;
  // Counted once, without retrying, so unplug --for-good may return only when the simulator has
  // really ended.
  EXPECT_EQ(plat::processesInMachine(root.path()).size(), 0u) << "a simulator left running";
  // A case that failed leaves nothing running.
  for (const DWORD pid : plat::processesInMachine(root.path())) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Places, PlugsAtOnce,
                         ::testing::Values(std::vector<std::string>{"plug", "--serial", "SN4"},
                                           std::vector<std::string>{"plug", "--scsi", "0"},
                                           std::vector<std::string>{"plug", "--aspi", "1:4"}),
                         [](const auto& info) {
                           // The index follows the order of the Values above, so a new place needs
                           // a name here too. GoogleTest accepts only letters, digits and
                           // underscores in these names, which rules out using the arguments
                           // themselves.
                           return std::string(info.index == 0 ? "Usb" : info.index == 1 ? "Scsi" : "Aspi");
                         });

// The simulator's status: flags (1 plugged in, 2 jammed) and sheets in the feeder.
std::pair<std::uint32_t, std::uint32_t> deviceStatus(const std::string& path) {
  namespace wire = plat::usbscan::wire;
  auto node = plat::devices::findDevice(plat::toUtf16(path));
  wire::FrameSocket s;
  // Failure is reported as all ones in both numbers. No step expects that many sheets, and
  // 0xFFFFFFFF & 2 is 2, so a caller that checks either number fails instead of taking it for a
  // real status.
  if (!node || !s.connect(node->socketPath)) return {0xFFFFFFFF, 0xFFFFFFFF};
  wire::FrameHeader h;
  h.arg0 = static_cast<std::uint32_t>(wire::Role::Control);
  wire::Frame reply;
  // The answer to the opening frame has to be read before the status is asked for, or it would be
  // taken for the status.
  if (!s.send(h) || s.receive(reply) != wire::ReadResult::Ok) return {0xFFFFFFFF, 0xFFFFFFFF};
  // Cleared so that the role in arg0 does not travel on into the status request.
  h = {};
  h.kind = wire::Kind::Status;
  h.id = 1;
  if (!s.send(h) || s.receive(reply) != wire::ReadResult::Ok) return {0xFFFFFFFF, 0xFFFFFFFF};
  return {reply.header.arg0, reply.header.arg1};
}

// Writes an 8 x 8 grey image and returns its path. A failed write is recorded with EXPECT because
// ASSERT needs a function returning void, so the path comes back even then.
std::string writeGreyPng(const std::filesystem::path& file) {
  png_image image{};
  // libpng's simplified interface checks the version, and the rest of the structure must start
  // zeroed, hence the braces above.
  image.version = PNG_IMAGE_VERSION;
  image.width = image.height = 8;
  image.format = PNG_FORMAT_GRAY;
  // One byte per pixel: 8 x 8 = 64. The row stride of 0 passed below tells libpng that the rows
  // are packed without gaps.
  std::vector<std::uint8_t> px(64, 0x40);
  EXPECT_TRUE(png_image_write_to_file(&image, file.c_str(), 0, px.data(), 0, nullptr)) << image.message;
  return file.string();
}

TEST(DeviceTool, PaperFromImageFilesAndFeederFaults) {
  testsupport::TempMachineRoot root;
  ASSERT_EQ(run({"create"}).status, 0);
  Result plugged = run({"plug", "--serial", "SN2"});
  ASSERT_EQ(plugged.status, 0) << plugged.output;
  const std::string path = plugged.output.substr(0, plugged.output.find('\n'));
  const std::string front = writeGreyPng(root.path() / "front.png");
  const std::string back = writeGreyPng(root.path() / "back.png");
  const std::string corrupt = (root.path() / "corrupt.png").string();
  // The eight signature bytes are right, so the file passes for a PNG and fails only when its
  // contents are read. The temporary stream closes at the end of the statement, so the bytes are
  // written before any command opens the file.
  std::ofstream(corrupt, std::ios::binary) << "\x89PNG\r\n\x1a\n and then nothing a PNG needs";
  const std::string missing = (root.path() / "missing.jpg").string();

  struct Step {
    std::vector<std::string> args;
    int status;
    // The running total in the feeder, not what this step adds; a refused step repeats the total
    // of the one before it.
    std::uint32_t sheetsAfter;
    const char* says;  // in the output; empty: anything
  };
  // The rows run in order on one scanner, so inserting or moving one changes the totals after it:
  // 2 image sheets, then 3 more make 5, 1 more makes 6, 95 is refused because 6 + 95 = 101, and 94
  // fills the feeder to exactly 100. Faults name sheets by number counted from --first: 3 sheets
  // from 5 are 5, 6 and 7, so 6:10 and 7 exist, while 3 sheets without --first have no sheet 9.
  const Step steps[] = {
      {{"paper", "feeder", "--image", front + ":" + back, "--image", front}, 0, 2, ""},
      {{"paper", "feeder", "--image", corrupt}, 1, 2, "corrupt.png: corrupt PNG file"},
      // All or none: the good first file is not loaded either.
      {{"paper", "feeder", "--image", front, "--image", missing}, 1, 2, "missing.jpg"},
      {{"paper", "feeder", "--image", front + ":" + corrupt}, 1, 2, "corrupt.png"},
      {{"paper", "flatbed", "--image", front}, 0, 2, ""},
      {{"paper", "flatbed", "--image", corrupt}, 1, 2, "corrupt PNG"},
      {{"paper", "feeder", "3", "--first", "5", "--jam-at", "6:10", "--multifeed", "7"}, 0, 5, ""},
      {{"paper", "feeder", "--image", front, "--first", "3", "--jam-at", "3:0"}, 0, 6, ""},
      {{"paper", "feeder", "3", "--jam-at", "9:1"}, 2, 6, "no sheet 9"},
      {{"paper", "feeder", "2", "--jam-at", "1"}, 2, 6, "SHEET:LINE"},
      {{"paper", "feeder", "2", "--image", front}, 2, 6, "count or --image"},
      {{"paper", "feeder", "--multifeed", "1"}, 2, 6, ""},
      {{"paper", "flatbed", "--image"}, 2, 6, ""},
      {{"paper", "clear-jam"}, 0, 6, ""},
      // The feeder holds 100 sheets: a stack that does not fit is refused whole, by the
      // device (the plain count) or before anything is sent (sheets with faults).
      {{"paper", "feeder", "4294967295"}, 1, 6, "the feeder holds at most 100 sheets"},
      {{"paper", "feeder", "95"}, 1, 6, "the feeder holds at most 100 sheets"},
      {{"paper", "feeder", "4294967295", "--multifeed", "1"}, 2, 6, "the feeder holds at most 100 sheets"},
      {{"paper", "feeder", "94"}, 0, 100, ""},
      // No sheet at all is a count the feeder cannot take either: refused before anything is
      // sent, with or without faults named.
      {{"paper", "feeder", "0"}, 2, 100, "paper feeder takes 1 sheet or more"},
      {{"paper", "feeder", "0", "--multifeed", "1"}, 2, 100, "paper feeder takes 1 sheet or more"},
  };
  for (const Step& step : steps) {
    std::string line;
    for (auto& a : step.args) line += a + " ";
    const Result r = run(step.args);
    EXPECT_EQ(r.status, step.status) << line << "\n" << r.output;
    // An empty text is found at position 0 in any output, so such rows check only the status and
    // the total.
    EXPECT_NE(r.output.find(step.says), std::string::npos) << line << "\n" << r.output;
    // Asked of the simulator itself after each command, so a refusal that still loaded some sheets
    // shows up.
    const auto [flags, sheets] = deviceStatus(path);
    EXPECT_EQ(sheets, step.sheetsAfter) << line;
    // Loading a sheet with a jam planned does not jam the feeder; the flag must stay clear since
    // nothing is fed in this test.
    EXPECT_EQ(flags & 2u, 0u) << line;
  }
  ASSERT_EQ(run({"unplug", "--for-good"}).status, 0);
}

// A command on a scanner whose simulator is frozen (stopped, its sockets still taking
// connections) returns, saying that the simulator does not answer and naming its process;
// unplug --for-good kills it then, and names it. A plug of its place starts no second one.
struct FrozenCase {
  const char* name;
  std::vector<std::string> plug;
  // Run while the simulator is stopped. Whether it holds --for-good decides if the test expects
  // the process to be killed or left alone.
  std::vector<std::string> command;
};
const FrozenCase kFrozenCases[] = {
    {"UsbPaper", {"plug", "--serial", "SN9"}, {"paper", "feeder", "1"}},
    {"UsbCover", {"plug", "--serial", "SN9"}, {"cover", "open"}},
    {"UsbUnplug", {"plug", "--serial", "SN9"}, {"unplug"}},
    {"UsbUnplugForGood", {"plug", "--serial", "SN9"}, {"unplug", "--for-good"}},
    {"ScsiPaper", {"plug", "--scsi", "0"}, {"paper", "feeder", "1"}},
    {"ScsiDevices", {"plug", "--scsi", "0"}, {"devices"}},
    {"ScsiUnplugForGood", {"plug", "--scsi", "0"}, {"unplug", "\\\\.\\Scanner0", "--for-good"}},
    {"AspiButton", {"plug", "--aspi", "1:4"}, {"button", "1"}},
    {"AspiUnplugForGood", {"plug", "--aspi", "1:4"}, {"unplug", "--for-good"}},
    {"ScsiPlugAgain", {"plug", "--scsi", "0"}, {"plug", "--scsi", "0"}},
    {"AspiPlugAgain", {"plug", "--aspi", "1:4"}, {"plug", "--aspi", "1:4"}},
    {"ScsiReplug", {"plug", "--scsi", "0"}, {"replug"}},
};

// GoogleTest finds this by the argument's type and prints the case name; otherwise it would dump
// the bytes of the structure.
void PrintTo(const FrozenCase& c, std::ostream* out) { *out << c.name; }

class FrozenSimulator : public ::testing::TestWithParam<FrozenCase> {
 protected:
  // A case that fails leaves nothing running.
  void TearDown() override {
    // SIGKILL ends a stopped process too, whereas SIGTERM would stay pending until it was
    // continued.
    if (simulator.alive()) ::kill(static_cast<pid_t>(simulator.pid), SIGKILL);
  }
  testsupport::TempMachineRoot root;
  plat::ProcessIdentity simulator;
};

TEST_P(FrozenSimulator, IsSaidNotToAnswer) {
  const FrozenCase& c = GetParam();
  ASSERT_EQ(run({"create"}).status, 0);
  const Result plugged = run(c.plug);
  ASSERT_EQ(plugged.status, 0) << plugged.output;
  const std::vector<DWORD> processes = plat::processesInMachine(root.path());
  // With exactly one process in the machine, processes[0] can only be the simulator, the one to be
  // stopped.
  ASSERT_EQ(processes.size(), 1u) << "the simulator";
  simulator = plat::identityOf(processes[0]);
  // Stopped only after plug has returned, so the scanner is fully in place. SIGSTOP cannot be
  // caught or ignored.
  ASSERT_EQ(::kill(static_cast<pid_t>(simulator.pid), SIGSTOP), 0);

  std::vector<std::string> args = c.command;
  // Built by hand instead of through run(), which passes no time limit.
  args.insert(args.begin(), MACHINE_TOOL);
  // Bounded, so that a command that waits for the simulator fails instead of hanging.
  const Result r = testsupport::runProgram(args, static_cast<int>(testsupport::kLongWaitMs) * 2);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("(process " + std::to_string(simulator.pid) + ") does not answer"), std::string::npos)
      << r.output;
  const bool forGood = std::find(args.begin(), args.end(), "--for-good") != args.end();
  if (forGood) {
    EXPECT_NE(r.output.find("; it was killed"), std::string::npos) << r.output;
  }
  // A stopped process still counts as alive, so a plain command must leave it there and only
  // --for-good may end it.
  EXPECT_EQ(simulator.alive(), !forGood) << "the frozen simulator, when the command returned";
  std::vector<DWORD> others = plat::processesInMachine(root.path());
  // Takes out the frozen simulator if it is still listed; after a kill there may be nothing to
  // remove. What remains would be a second simulator or a helper left behind.
  std::erase(others, simulator.pid);
  EXPECT_EQ(others.size(), 0u) << "a process the command started still runs in the machine";
}

INSTANTIATE_TEST_SUITE_P(Commands, FrozenSimulator, ::testing::ValuesIn(kFrozenCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Checks the identity at two levels: the ids in the device path, then the model name the device
// gives in its own INQUIRY answer.
TEST(DeviceTool, PlugsTheEngineMakersKQ4100WithItsOwnIdentity) {
  testsupport::TempMachineRoot root;
  ASSERT_EQ(run({"create"}).status, 0);
  EXPECT_EQ(run({"plug", "--model", "kq9999"}).status, 2);
  // This model is refused on a SCSI place with the same status as an unknown model.
  EXPECT_EQ(run({"plug", "--model", "kq4100", "--scsi", "0"}).status, 2);
  Result plugged = run({"plug", "--model", "kq4100", "--serial", "KQ1"});
  ASSERT_EQ(plugged.status, 0) << plugged.output;
  const std::string path = plugged.output.substr(0, plugged.output.find('\n'));
  // rfind with position 0 matches only at the start, so this compares the prefix and leaves the
  // rest of the path open.
  EXPECT_EQ(path.rfind("\\\\?\\usb#vid_2f4c&pid_4000#", 0), 0u) << path;
  // The device answers as a KQ4100: its one-step INQUIRY of 96 bytes.
  auto f = plat::usbscan::DeviceFile::open(plat::toUtf16(path), 0);
  ASSERT_TRUE(f.valid()) << plat::lastError();
  // Byte 4 is the length asked for, 96, and has to match the size of the answer buffer below.
  const std::array<std::uint8_t, 10> inquiry = {0x12, 0, 0, 0, 96, 0, 0, 0, 0, 0};
  DWORD n = 0;
  ASSERT_TRUE(f.write(inquiry.data(), static_cast<DWORD>(inquiry.size()), &n, nullptr));
  std::array<std::uint8_t, 96> answer{};
  ASSERT_TRUE(f.read(answer.data(), static_cast<DWORD>(answer.size()), &n, nullptr));
  EXPECT_EQ(n, 96u);
  // In standard INQUIRY data the product name starts at byte 16; the six characters compared are
  // bytes 16 to 21.
  EXPECT_EQ(std::string(answer.begin() + 16, answer.begin() + 22), "KQ4100");
  f.close();
  ASSERT_EQ(run({"unplug", "--for-good"}).status, 0);
}

// Follows the same course as the KQ4100 test, but speaks the block protocol: a 64-byte command
// block out, a 32-byte status block back.
TEST(DeviceTool, PlugsTheEngineMakersKQ8100WithItsOwnIdentity) {
  testsupport::TempMachineRoot root;
  ASSERT_EQ(run({"create"}).status, 0);
  EXPECT_EQ(run({"plug", "--model", "kq8100", "--aspi", "0:1"}).status, 2);
  Result plugged = run({"plug", "--model", "kq8100", "--serial", "KQ8"});
  ASSERT_EQ(plugged.status, 0) << plugged.output;
  const std::string path = plugged.output.substr(0, plugged.output.find('\n'));
  EXPECT_EQ(path.rfind("\\\\?\\usb#vid_2f4c&pid_3000#", 0), 0u) << path;
  // The device answers in its block protocol: a test unit ready gets a status block with
  // the command's check code.
  auto f = plat::usbscan::DeviceFile::open(plat::toUtf16(path), 0);
  ASSERT_TRUE(f.valid()) << plat::lastError();
  // The bytes not listed are zero, so apart from the leading text only the check code set next
  // differs from zero.
  std::array<std::uint8_t, 64> block{'#', 'K', 'O', 'V', 'R', '1', '2', '3'};
  block[16] = 0x5A;
  DWORD n = 0;
  ASSERT_TRUE(f.write(block.data(), static_cast<DWORD>(block.size()), &n, nullptr));
  std::array<std::uint8_t, 32> status{};
  ASSERT_TRUE(f.read(status.data(), static_cast<DWORD>(status.size()), &n, nullptr));
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(std::string(status.begin(), status.begin() + 4), "KOVR");
  // The check code comes back at the same offset it was sent at, which ties the answer to this
  // command. Being nonzero, it cannot be confused with the zeros status starts with.
  EXPECT_EQ(status[16], 0x5A);
  f.close();
  ASSERT_EQ(run({"unplug", "--for-good"}).status, 0);
}
