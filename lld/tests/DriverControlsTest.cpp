// The scanner object's control codes through the exports with a simulated scanner:
// button presses read by the polls, sensors and the indicator, counter resets in the
// NVRAM, power times, the lamp, controls and times the device refuses, firmware
// requests, the WakeupTransaction event, a second process competing for the
// scanner, and unplugging between calls.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/os/kernelobjects/Wait.h"
#include "sim/NvramRecord.h"
#include "testsupport/ExportsFixture.h"

namespace lldexports {
namespace {

constexpr DWORD kLock = 0x90000001, kUnlock = 0x80000002, kClose = 0x80000005, kStatus = 0x88000008;
constexpr DWORD kGetInfo = 0xA0000009, kPollSensor = 0xC800000A, kGetSupported = 0xA000000B;
constexpr DWORD kGetCurrent = 0xA000000C, kSetCurrent = 0xC000000D, kCancel = 0x80000010;
constexpr DWORD kWriteFirmware = 0xD0000012, kPollButton = 0xC8000013, kGetIndicator = 0xC8000014;
constexpr DWORD kSetIndicator = 0xD0000015, kExecControl = 0xD0000016, kResetCounter = 0xD0000017;
constexpr DWORD kSessionState = 0x90000018, kPollButtons = 0xA000001B, kWriteDefaultFirmware = 0x8000001E;

constexpr const char16_t* kNoPress = u"<Buttons>\r\n</Buttons>";
constexpr const char16_t* kButton1 = u"/Scanner/Buttons/List/Item[@ID=\"Button1\"]";
constexpr const char16_t* kButton2 = u"/Scanner/Buttons/List/Item[@ID=\"Button2\"]";
constexpr const char16_t* kSegment = u"/Scanner/Indicators/List/Item[@ID=\"Segment1\"]";
constexpr const char16_t* kAdf = u"/Scanner/DocumentSources/List/Item[@ID=\"ADF\"]";

std::u16string AdfItem(const char16_t* list, const char16_t* id) {
  return std::u16string(kAdf) + u"/" + list + u"/List/Item[@ID=\"" + id + u"\"]";
}

// The ErrorCode of a result record; -1 without one.
long ErrorCode(const Outcome& o) {
  const std::u16string_view r = o.record.view();
  const auto start = r.find(u"<ErrorCode>");
  const auto end = r.find(u"</ErrorCode>");
  if (start == std::u16string_view::npos || end == std::u16string_view::npos) return -1;
  return std::stol(plat::toUtf8(std::u16string(r.substr(start + 11, end - start - 11))));
}

std::u16string ButtonXml(int index, const char16_t* event) {
  const std::u16string i = plat::toUtf16(std::to_string(index));
  return u"<Button ID=\"" + i + u"\">\r\n<Event>" + event +
         u"</Event>\r\n<XPath><![CDATA[/Scanner/Buttons/List/Item[@ID=\"Button" + i +
         u"\"]]]></XPath>\r\n</Button>\r\n";
}

class Controls : public ScannerTest {
 protected:
  Outcome Lock(const void* h, DWORD wait = 0) { return Call(h, kLock, nullptr, false, &wait, 4); }

  // A 4-byte answer of a poll; the record's code in *code.
  DWORD Poll(const void* h, DWORD code, const std::u16string& xpath, long* result) {
    DWORD value = 0xFFFF;
    std::size_t size = 4;
    const Outcome o = Call(h, code, xpath.c_str(), false, nullptr, 0, &value, &size);
    *result = ErrorCode(o);
    return value;
  }

  // The button polls until the buttons thread has recorded a report; the bound only
  // keeps a broken thread from hanging the test.
  std::u16string NextButtons(const void* h) {
    for (int i = 0; i < 20000; ++i) {
      Outcome o = Call(h, kPollButtons);
      if (ErrorCode(o) != 0) return u"error " + std::u16string(o.record.view());
      if (o.xmlOut.view() != kNoPress) return std::u16string(o.xmlOut.view());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return kNoPress;
  }

  bool SentCommand(std::size_t from, BYTE opcode, int dataType = -1) {
    const auto log = engine->commandLog();
    for (std::size_t i = from; i < log.size(); ++i) {
      const auto& cdb = log[i].commandBlock;
      if (!cdb.empty() && cdb[0] == opcode && (dataType < 0 || (cdb.size() > 2 && cdb[2] == dataType))) return true;
    }
    return false;
  }
};

TEST_F(Controls, AShortButtonReportCountsOnlyTheIndicesItCarries) {
  handle = Open();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(Lock(handle).ok, 1);
  engine->pressButtons({1, 2, 3}, false);
  EXPECT_EQ(NextButtons(handle), u"<Buttons>\r\n" + ButtonXml(1, u"Short") + ButtonXml(2, u"Short") +
                                     ButtonXml(3, u"Short") + u"</Buttons>");
  // Two bytes arrive whose first claims three presses: only the index that came is a
  // press, never what the report before left in the bytes that did not come.
  sim::InterruptReport report{};
  report[0] = 0x83;
  report[1] = 1;
  engine->postInterruptReport(report, 2);
  EXPECT_EQ(NextButtons(handle), u"<Buttons>\r\n" + ButtonXml(1, u"Short") + u"</Buttons>");
}

TEST_F(Controls, ButtonPressesAreReadByThePolls) {
  handle = Open();
  ASSERT_NE(handle, nullptr);
  // Not locked: no buttons thread and no polls.
  EXPECT_EQ(ErrorCode(Call(handle, kPollButtons)), 0x8007);
  ASSERT_EQ(Lock(handle).ok, 1);
  EXPECT_EQ(Call(handle, kPollButtons).xmlOut.view(), kNoPress);

  struct Press {
    std::vector<std::uint8_t> buttons;
    bool longPress;
    std::u16string xml;
  };
  const Press presses[] = {
      {{1}, false, u"<Buttons>\r\n" + ButtonXml(1, u"Short") + u"</Buttons>"},
      {{1}, true, u"<Buttons>\r\n" + ButtonXml(1, u"Long") + u"</Buttons>"},
      {{2}, false, u"<Buttons>\r\n" + ButtonXml(2, u"Short") + u"</Buttons>"},
      {{2}, true, u"<Buttons>\r\n" + ButtonXml(2, u"Long") + u"</Buttons>"},
      {{1, 2}, true, u"<Buttons>\r\n" + ButtonXml(1, u"Long") + ButtonXml(2, u"Long") + u"</Buttons>"},
      // An index the table does not hold is passed over.
      {{17, 2}, false, u"<Buttons>\r\n" + ButtonXml(2, u"Short") + u"</Buttons>"},
  };
  for (const Press& p : presses) {
    SCOPED_TRACE(plat::toUtf8(p.xml));
    engine->pressButtons(p.buttons, p.longPress);
    EXPECT_EQ(NextButtons(handle), p.xml);
    // A poll hands each press out once.
    EXPECT_EQ(Call(handle, kPollButtons).xmlOut.view(), kNoPress);
  }

  // One button by its item: the press, then nothing.
  engine->pressButton(2, false);
  long result = -1;
  DWORD state = 0;
  for (int i = 0; i < 20000 && state == 0; ++i) {
    state = Poll(handle, kPollButton, kButton2, &result);
    if (state == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(Poll(handle, kPollButton, kButton2, &result), 0u);
  EXPECT_EQ(Poll(handle, kPollButton, kButton1, &result), 0u);
  EXPECT_EQ(result, 0);
  // An item whose ID is not a button's.
  Poll(handle, kPollButton, kSegment, &result);
  EXPECT_EQ(result, 0x8002);
  Poll(handle, kPollButton, u"/Scanner/Nothing", &result);
  EXPECT_EQ(result, 0x8006);

  // The thread ends with the unlock, and starts again with the next lock.
  EXPECT_EQ(Call(handle, kUnlock).ok, 1);
  ASSERT_EQ(Lock(handle).ok, 1);
  engine->pressButton(1, true);
  EXPECT_EQ(NextButtons(handle), u"<Buttons>\r\n" + ButtonXml(1, u"Long") + u"</Buttons>");
  // Closing a locked handle stops the thread as well.
  EXPECT_EQ(Call(handle, kClose).ok, 1);
  handle = nullptr;
}

TEST_F(Controls, SensorAndIndicatorPolls) {
  handle = Open();
  ASSERT_NE(handle, nullptr);
  long result = -1;
  Poll(handle, kPollSensor, AdfItem(u"Sensors", u"Cover1"), &result);
  EXPECT_EQ(result, 0x8007);
  ASSERT_EQ(Lock(handle).ok, 1);

  struct SensorRow {
    const char* what;
    const char16_t* id;
    bool coverOpen;
    std::uint32_t sheets;
    long result;
    DWORD state;
  };
  const SensorRow rows[] = {
      {"cover closed", u"Cover1", false, 0, 0, 0},
      {"cover open", u"Cover1", true, 0, 0, 1},
      {"empty feeder", u"PaperPresentADF", false, 0, 0, 0},
      {"paper in the feeder", u"PaperPresentADF", false, 2, 0, 1},
      {"a sensor only for the setup", u"Ultrasonic", false, 0, 0x8006, 0},
      {"no such sensor", u"Nothing", false, 0, 0x8006, 0},
  };
  for (const SensorRow& row : rows) {
    SCOPED_TRACE(row.what);
    engine->setCoverOpen(row.coverOpen);
    engine->clearFeeder();
    if (row.sheets) engine->loadFeederPattern(row.sheets);
    const DWORD state = Poll(handle, kPollSensor, AdfItem(u"Sensors", row.id), &result);
    EXPECT_EQ(result, row.result);
    if (row.result == 0) {
      EXPECT_EQ(state, row.state);
    }
  }
  engine->setCoverOpen(false);

  // The indicator: each value shown, read back; out of range refused.
  for (DWORD value : {0u, 5u, 9u}) {
    Outcome set = Call(handle, kSetIndicator, kSegment, false, &value, 4);
    EXPECT_EQ(ErrorCode(set), 0) << value;
    EXPECT_EQ(engine->indicator(), value);
    EXPECT_EQ(Poll(handle, kGetIndicator, kSegment, &result), value);
    EXPECT_EQ(result, 0);
  }
  const DWORD ten = 10;
  EXPECT_EQ(ErrorCode(Call(handle, kSetIndicator, kSegment, false, &ten, 4)), 0x8006);
  EXPECT_EQ(engine->indicator(), 9u);
  const DWORD one = 1;
  EXPECT_EQ(ErrorCode(Call(handle, kSetIndicator, kSegment, false, &one, 2)), 0x8005);
  EXPECT_EQ(ErrorCode(Call(handle, kSetIndicator, kButton1, false, &one, 4)), 0x8006);
  Poll(handle, kGetIndicator, kButton1, &result);
  EXPECT_EQ(result, 0x8006);  // a button is no indicator
}

// Which codes signal the WakeupTransaction event, whatever their result.
TEST_F(Controls, WakeupTransactionFollowsTheDeviceCodes) {
  plat::Event wakeup = plat::Event::create(false, false, u"Global\\FL5180LLD_WakeupTransactionScanner 2");
  ASSERT_TRUE(wakeup);
  handle = Open();
  ASSERT_NE(handle, nullptr);
  const DWORD zero = 0;
  const DWORD removal = 0x1234;
  struct Row {
    const char* what;
    DWORD code;
    const char16_t* xml;
    const void* in;
    std::size_t outSize;  // 0: no buffer out
    bool signalled;
  };
  const std::u16string cover = AdfItem(u"Sensors", u"Cover1");
  const Row rows[] = {
      {"lock", kLock, nullptr, &zero, 0, false},
      {"status", kStatus, nullptr, nullptr, 4, false},
      {"information", kGetInfo, nullptr, nullptr, 0, true},
      {"supported settings", kGetSupported, nullptr, nullptr, 0, false},
      {"current settings", kGetCurrent, nullptr, nullptr, 0, false},
      {"sensor poll", kPollSensor, cover.c_str(), nullptr, 4, true},
      {"sensor poll with a short buffer", kPollSensor, cover.c_str(), nullptr, 2, true},
      {"button poll", kPollButton, kButton1, nullptr, 4, false},
      {"all buttons", kPollButtons, nullptr, nullptr, 0, false},
      {"indicator", kGetIndicator, kSegment, nullptr, 4, true},
      {"indicator change", kSetIndicator, kSegment, &zero, 0, true},
      {"cancel without a job", kCancel, nullptr, nullptr, 0, true},
      {"counter reset refused", kResetCounter, u"/PLXScanner/PowerSaveTimeout", &zero, 0, true},
      {"default firmware", kWriteDefaultFirmware, nullptr, nullptr, 0, true},
      {"session change", kSessionState, nullptr, &removal, 0, false},
      {"unlock", kUnlock, nullptr, nullptr, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    wakeup.reset();
    DWORD out = 0;
    std::size_t size = row.outSize;
    const bool xmlOut = (row.code & 0x20000000) != 0;
    Call(handle, row.code, row.xml, xmlOut, row.in, row.in ? 4 : 0, row.outSize ? &out : nullptr,
         row.outSize ? &size : nullptr);
    EXPECT_EQ(plat::wait(wakeup, 0).acquired(), row.signalled);
  }
}

class Counters : public Controls {
 protected:
  static constexpr const char* kSerial = "FLCOUNT01";
  void ConfigureEngine(sim::EngineConfig& config) override {
    config.persistNvram = true;
    config.serialNumber = kSerial;
    sim::NvramRecord seeded = sim::NvramRecord::factoryDefault(kSerial);
    seeded.padScanCount = 101;
    seeded.adfSingleModeScanCount = 102;
    seeded.adfDuplexModeScanCount = 103;
    seeded.flatbedScanCount = 104;
    seeded.rollerCount = 105;
    seeded.multifeedCount = 106;
    seeded.jamCount = 107;
    ASSERT_TRUE(sim::saveNvram(sim::nvramPath(kSerial), seeded));
    before = seeded;
  }
  sim::NvramRecord before;
};

TEST_F(Counters, EachResetReachesTheNVRAM) {
  handle = Open();
  ASSERT_NE(handle, nullptr);
  const DWORD zero = 0;
  EXPECT_EQ(ErrorCode(Call(handle, kResetCounter, u"/PLXScanner/ADFJamCount", false, &zero, 4)), 0x8007);
  ASSERT_EQ(Lock(handle).ok, 1);

  // Refusals send nothing to the device.
  const std::size_t quiet = engine->commandLog().size();
  const DWORD five = 5;
  EXPECT_EQ(ErrorCode(Call(handle, kResetCounter, u"/PLXScanner/ADFJamCount", false, &five, 4)), 0x8006);
  EXPECT_EQ(ErrorCode(Call(handle, kResetCounter, u"/PLXScanner/ADFJamCount", false, &zero, 2)), 0x8005);
  EXPECT_EQ(engine->commandLog().size(), quiet);
  // Not a counter: refused after the NVRAM was read, before anything is written.
  EXPECT_EQ(ErrorCode(Call(handle, kResetCounter, u"/PLXScanner/PowerSaveTimeout", false, &zero, 4)), 0x8006);
  EXPECT_FALSE(SentCommand(quiet, 0x2A, 0x85));
  EXPECT_EQ(engine->nvram(), before);

  struct Row {
    const char16_t* name;
    std::uint32_t sim::NvramRecord::*field;
  };
  const Row rows[] = {
      {u"PadScanCount", &sim::NvramRecord::padScanCount},
      {u"ADFSimplexCount", &sim::NvramRecord::adfSingleModeScanCount},
      {u"ADFDuplexCount", &sim::NvramRecord::adfDuplexModeScanCount},
      {u"FlatbedScanCount", &sim::NvramRecord::flatbedScanCount},
      {u"RollerScanCount", &sim::NvramRecord::rollerCount},
      {u"ADFMultifeedCount", &sim::NvramRecord::multifeedCount},
      {u"ADFJamCount", &sim::NvramRecord::jamCount},
  };
  sim::NvramRecord expected = before;
  for (const Row& row : rows) {
    SCOPED_TRACE(plat::toUtf8(row.name));
    const std::u16string xpath = std::u16string(u"/PLXScanner/") + row.name;
    const Outcome o = Call(handle, kResetCounter, xpath.c_str(), false, &zero, 4);
    EXPECT_EQ(ErrorCode(o), 0) << plat::toUtf8(o.record.view());
    expected.*row.field = 0;
    // Only the one counter changed; every other byte of the record is as read.
    EXPECT_EQ(engine->nvram(), expected);
  }
  // The information XML reads the cleared counters back.
  const Outcome info = Call(handle, kGetInfo);
  EXPECT_NE(info.xmlOut.view().find(u"<ADFJamCount>0</ADFJamCount>"), std::u16string_view::npos);
}

// An NVRAM record cut short (64 bytes: the dates and the serial number, but not the
// power times or the later counters) never enters the process's cache: the open and
// the information query that read it fail with a communication error (30), and another
// handle answering from the cache still gives the record read whole.
TEST_F(Counters, PartlyReadNvramNeverEntersTheCache) {
  const sim::CommandFault cut = sim::CommandFault::shortRead(0x69, 64);
  auto expectWholeRecord = [](const Outcome& info) {
    for (const char16_t* element : {u"<PowerSaveTimeout>15</PowerSaveTimeout>",
                                    u"<RollerScanCount>105</RollerScanCount>", u"<ADFJamCount>107</ADFJamCount>"}) {
      EXPECT_NE(info.xmlOut.view().find(element), std::u16string_view::npos)
          << plat::toUtf8(element) << " in " << plat::toUtf8(info.xmlOut.view());
    }
  };
  engine->injectFault(cut);
  Outcome refused;
  if (const void* opened = Open(&refused)) {
    ADD_FAILURE() << "opened with a partly read record";
    Call(opened, kClose);
  }
  EXPECT_EQ(ErrorCode(refused), 30);

  handle = Open();
  ASSERT_NE(handle, nullptr);
  second = Open();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(Lock(handle).ok, 1);
  engine->injectFault(cut);
  const Outcome partly = Call(handle, kGetInfo);
  EXPECT_EQ(ErrorCode(partly), 30) << plat::toUtf8(partly.xmlOut.view());
  // The device is held by the first handle: the second answers from the cache.
  const std::size_t from = engine->commandLog().size();
  const Outcome cached = Call(second, kGetInfo);
  EXPECT_EQ(ErrorCode(cached), 0);
  EXPECT_FALSE(SentCommand(from, 0x28, 0x69));
  expectWholeRecord(cached);
  // Read whole again.
  expectWholeRecord(Call(handle, kGetInfo));
}

TEST_F(Controls, PowerTimesReachTheDevice) {
  plat::Event wakeup = plat::Event::create(false, false, u"Global\\FL5180LLD_WakeupTransactionScanner 2");
  handle = Open();
  ASSERT_NE(handle, nullptr);
  struct Row {
    const char* what;
    bool locked;
    const char16_t* request;
    WORD sleep, off;  // the device's times afterwards
  };
  const Row rows[] = {
      {"sleep time while open", false,
       u"<Scanner><HardwareSettings><SleepTimeout><Range><Value>20</Value></Range></SleepTimeout></HardwareSettings></"
       u"Scanner>",
       20, 240},
      {"power-off time while open", false,
       u"<Scanner><HardwareSettings><OffTimeout><Range><Value>120</Value></Range></OffTimeout></HardwareSettings></"
       u"Scanner>",
       20, 120},
      {"both while locked", true,
       u"<Scanner><HardwareSettings><SleepTimeout><Range><Value>45</Value></Range></SleepTimeout>"
       u"<OffTimeout><Range><Value>300</Value></Range></OffTimeout></HardwareSettings></Scanner>",
       45, 300},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.locked) {
      ASSERT_EQ(Lock(handle).ok, 1);
    }
    wakeup.reset();
    const Outcome o = Call(handle, kSetCurrent, row.request, false);
    EXPECT_EQ(ErrorCode(o), 0) << plat::toUtf8(o.record.view());
    EXPECT_EQ(engine->nvram().powerSavingTime, row.sleep);
    EXPECT_EQ(engine->powerSavingMinutes(), row.sleep);
    EXPECT_EQ(engine->powerOffMinutes(), row.off);
    EXPECT_TRUE(plat::wait(wakeup, 0).acquired());
    // The temporary lock of an open handle is given back.
    DWORD status = 0;
    std::size_t size = 4;
    Call(handle, kStatus, nullptr, false, nullptr, 0, &status, &size);
    EXPECT_EQ(status, row.locked ? 2u : 1u);
    const Outcome info = Call(handle, kGetInfo);
    EXPECT_NE(info.xmlOut.view().find(u"<PowerSaveTimeout>" + plat::toUtf16(std::to_string(row.sleep)) +
                                      u"</PowerSaveTimeout>"),
              std::u16string_view::npos);
  }
  // Settings without power times send nothing.
  const std::size_t quiet = engine->commandLog().size();
  EXPECT_EQ(ErrorCode(Call(handle, kSetCurrent, u"<Scanner/>", false)), 0);
  EXPECT_EQ(engine->commandLog().size(), quiet);
}

TEST_F(Controls, LampLoadAndEject) {
  handle = Open();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(Lock(handle).ok, 1);
  const std::u16string lamp = AdfItem(u"Controls", u"Lamp1");
  for (DWORD on : {1u, 0u, 7u}) {
    EXPECT_EQ(ErrorCode(Call(handle, kExecControl, lamp.c_str(), false, &on, 4)), 0) << on;
    EXPECT_EQ(engine->lampOn(), on != 0);
  }
  const DWORD zero = 0;
  const std::u16string load = AdfItem(u"Controls", u"Load1");
  const std::u16string eject = AdfItem(u"Controls", u"Eject1");
  engine->loadFeederPattern(1);
  EXPECT_EQ(ErrorCode(Call(handle, kExecControl, load.c_str(), false, &zero, 4)), 0);
  std::size_t from = engine->commandLog().size();
  EXPECT_EQ(ErrorCode(Call(handle, kExecControl, eject.c_str(), false, &zero, 4)), 0);
  EXPECT_TRUE(SentCommand(from, 0x31));
  // Without the feeder's cable the media check is not made.
  engine->setAdfCableConnected(false);
  from = engine->commandLog().size();
  EXPECT_EQ(ErrorCode(Call(handle, kExecControl, load.c_str(), false, &zero, 4)), 75);
  EXPECT_FALSE(SentCommand(from, 0x08));
  engine->setAdfCableConnected(true);
  // Items that are not controls.
  EXPECT_EQ(ErrorCode(Call(handle, kExecControl, kSegment, false, &zero, 4)), 0x8006);
  EXPECT_EQ(ErrorCode(Call(handle, kExecControl, lamp.c_str(), false, &zero, 2)), 0x8005);
}

TEST_F(Controls, RefusedControlsAndSleepTimeAreFailures) {
  namespace proto = sim::proto;
  using sim::CommandFault;
  handle = Open();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(Lock(handle).ok, 1);
  const WORD sleepBefore = engine->nvram().powerSavingTime;
  CommandFault busy = CommandFault::of(CommandFault::Kind::Status, proto::op::ObjectPosition);
  busy.statusByte = proto::status::Busy;
  struct Row {
    const char* what;
    std::u16string xpath;  // a control, or empty for the sleep time
    std::uint32_t sheets;  // in the feeder
    std::optional<CommandFault> fault;
    long error;
  };
  const Row rows[] = {
      {"eject refused with a jam", AdfItem(u"Controls", u"Eject1"), 1,
       CommandFault::checkCondition(proto::op::ObjectPosition, proto::key::MediumError, {0x80, 0x01}), 8},
      {"eject answered busy", AdfItem(u"Controls", u"Eject1"), 1, busy, 54},
      {"load with an empty feeder", AdfItem(u"Controls", u"Load1"), 0, std::nullopt, 7},
      {"sleep time refused", u"", 1,
       [] {
         CommandFault f = CommandFault::checkCondition(proto::op::Send10, proto::key::IllegalRequest, {0x26, 0x00});
         f.dataType = proto::send_type::PowerSavingTime;
         return f;
       }(),
       12},
  };
  const DWORD zero = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    engine->clearFeeder();
    if (row.sheets) engine->loadFeederPattern(row.sheets);
    if (row.fault) engine->injectFault(*row.fault);
    const Outcome o =
        row.xpath.empty()
            ? Call(handle, kSetCurrent,
                   u"<Scanner><HardwareSettings><SleepTimeout><Range><Value>25</Value></Range></SleepTimeout>"
                   u"</HardwareSettings></Scanner>",
                   false)
            : Call(handle, kExecControl, row.xpath.c_str(), false, &zero, 4);
    EXPECT_EQ(ErrorCode(o), row.error) << plat::toUtf8(o.record.view());
  }
  // The refused sleep time is neither kept by the device nor reported as current.
  EXPECT_EQ(engine->nvram().powerSavingTime, sleepBefore);
  const Outcome info = Call(handle, kGetInfo);
  EXPECT_NE(info.xmlOut.view().find(u"<PowerSaveTimeout>" + plat::toUtf16(std::to_string(sleepBefore)) +
                                    u"</PowerSaveTimeout>"),
            std::u16string_view::npos);
  // With paper in the feeder and no fault the controls work.
  engine->loadFeederPattern(1);
  EXPECT_EQ(ErrorCode(Call(handle, kExecControl, AdfItem(u"Controls", u"Load1").c_str(), false, &zero, 4)), 0);
  EXPECT_EQ(ErrorCode(Call(handle, kExecControl, AdfItem(u"Controls", u"Eject1").c_str(), false, &zero, 4)), 0);
}

TEST_F(Controls, FirmwareRequestsAreRefused) {
  handle = Open();
  ASSERT_NE(handle, nullptr);
  const Outcome info = Call(handle, kGetInfo);
  EXPECT_NE(info.xmlOut.view().find(u"<CanUpdateFirmware>0</CanUpdateFirmware>"), std::u16string_view::npos);
  EXPECT_EQ(ErrorCode(Call(handle, kWriteDefaultFirmware)), 0x800A);

  std::vector<BYTE> image(1000, 0x02);
  std::memcpy(image.data() + 8, "master firmware", 15);
  const char16_t* placement = u"<Firmware><Master Size=\"1000\" Offset=\"0\"/></Firmware>";
  EXPECT_EQ(ErrorCode(Call(handle, kWriteFirmware, placement, false, image.data(), image.size())), 0x8007);
  ASSERT_EQ(Lock(handle).ok, 1);
  const std::size_t from = engine->commandLog().size();
  struct Row {
    const char* what;
    const char16_t* placement;
    std::size_t size;
  };
  const Row rows[] = {
      {"well placed, but not for this model", placement, 1000},
      {"master of 32 bytes", u"<Firmware><Master Size=\"32\" Offset=\"0\"/></Firmware>", 32},
      {"sizes short of the buffer", placement, 999},
      {"no offset", u"<Firmware><Master Size=\"1000\"/></Firmware>", 1000},
      {"no master", u"<Firmware/>", 1000},
      {"not XML", u"<Firmware", 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(ErrorCode(Call(handle, kWriteFirmware, row.placement, false, image.data(), row.size)), 0x8006);
  }
  EXPECT_EQ(ErrorCode(Call(handle, kWriteDefaultFirmware)), 0x800A);
  EXPECT_FALSE(SentCommand(from, 0x2A, 0x86));
}

// Unplugged and plugged in again between two calls: the next device call opens the
// device file again, with the removal notice or without it.
TEST_F(Controls, ReplugBetweenCallsReopensTheDeviceFile) {
  handle = Open();
  ASSERT_NE(handle, nullptr);
  const DWORD removal = 0x8004;
  for (bool notice : {true, false}) {
    SCOPED_TRACE(notice ? "with the removal notice" : "without a notice");
    server->unplug();
    if (notice) {
      EXPECT_EQ(ErrorCode(Call(handle, kSessionState, nullptr, false, &removal, 4)), 0);
    }
    server->replug();
    const Outcome info = Call(handle, kGetInfo);
    EXPECT_EQ(ErrorCode(info), 0) << plat::toUtf8(info.record.view());
    EXPECT_NE(info.xmlOut.view().find(u"<SerialNumber><![CDATA[FLSIM00001]]>"), std::u16string_view::npos);
  }
  // Unplugged while locked: the buttons thread loses its device; unlock and lock go on.
  ASSERT_EQ(Lock(handle).ok, 1);
  server->unplug();
  EXPECT_EQ(ErrorCode(Call(handle, kSessionState, nullptr, false, &removal, 4)), 0);
  server->replug();
  EXPECT_EQ(ErrorCode(Call(handle, kUnlock)), 0);
  ASSERT_EQ(Lock(handle).ok, 1);
  long result = -1;
  Poll(handle, kPollSensor, AdfItem(u"Sensors", u"Cover1"), &result);
  EXPECT_EQ(result, 0);
  // A short event buffer is not read.
  EXPECT_EQ(ErrorCode(Call(handle, kSessionState, nullptr, false, &removal, 2)), 0x8005);
}

// After a removal the next device call opens the device file again. It drains the
// pipes only while this handle holds the device: while the handle is only open, the
// device may be another owner's, and an answer waiting for that owner stays.
TEST_F(Controls, ReopenAfterRemovalDrainsOnlyWhileHoldingTheDevice) {
  handle = Open();
  ASSERT_NE(handle, nullptr);
  const DWORD removal = 0x8004;
  struct Row {
    const char* what;
    bool locked;
  };
  for (const Row row : {Row{"only open", false}, Row{"locked", true}}) {
    SCOPED_TRACE(row.what);
    if (row.locked) {
      ASSERT_EQ(Lock(handle).ok, 1);
    }
    server->unplug();
    EXPECT_EQ(ErrorCode(Call(handle, kSessionState, nullptr, false, &removal, 4)), 0);
    server->replug();
    // Another owner's TEST UNIT READY, its status byte not yet read.
    const std::uint8_t testUnitReady[10] = {};
    ASSERT_EQ(engine->bulkOut(testUnitReady).result, sim::PipeResult::Ok);
    DWORD status = 0;
    std::size_t size = 4;
    EXPECT_EQ(ErrorCode(Call(handle, kStatus, nullptr, false, nullptr, 0, &status, &size)), 0);
    EXPECT_EQ(status, row.locked ? 2u : 1u);
    std::uint8_t answer = 0xFF;
    const sim::Transfer left = engine->bulkIn(std::span(&answer, 1), std::chrono::milliseconds(0));
    if (row.locked) {
      EXPECT_EQ(left.result, sim::PipeResult::TimedOut) << "the pipe was not drained";
    } else {
      EXPECT_EQ(left.result, sim::PipeResult::Ok) << "the other owner's answer was drained";
      EXPECT_EQ(answer, 0x00);
    }
  }
}

// Another process holds the scanner through the driver: locks wait and fail, the
// information comes from this process's cached data, and a waiting lock goes through
// once the other process lets go. The other process is a program of its own, started
// before this process opens anything.
TEST_F(Controls, TwoProcessesCompeteForTheScanner) {
  const std::u16string names[] = {u"Global\\test_lld_take", u"Global\\test_lld_held", u"Global\\test_lld_release"};
  plat::Event take = plat::Event::create(true, false, names[0]);
  plat::Event held = plat::Event::create(true, false, names[1]);
  plat::Event release = plat::Event::create(true, false, names[2]);
  std::vector<std::string> args = {FL5180_LOCK_HOLDER, plat::toUtf8(path)};
  for (const std::u16string& n : names) args.push_back(plat::toUtf8(n));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Between fork and exec the child only closes what it inherited and runs the program.
  testsupport::ForkedChild other([&argv] {
    close_range(3, ~0u, 0);
    execv(argv[0], argv.data());
    return 127;
  });
  handle = Open();
  ASSERT_NE(handle, nullptr);
  take.set();
  ASSERT_TRUE(plat::wait(held, 30000).acquired());

  for (DWORD wait : {0u, 200u}) EXPECT_EQ(ErrorCode(Lock(handle, wait)), 0x8008) << wait;
  const std::size_t from = engine->commandLog().size();
  const Outcome info = Call(handle, kGetInfo);
  EXPECT_EQ(ErrorCode(info), 0);
  EXPECT_NE(info.xmlOut.view().find(u"<SerialNumber><![CDATA[FLSIM00001]]>"), std::u16string_view::npos)
      << plat::toUtf8(info.xmlOut.view()) << plat::toUtf8(info.record.view());
  EXPECT_FALSE(SentCommand(from, 0x28, 0x69));  // no NVRAM read: the device is not ours

  std::thread locker([&] {
    const Outcome o = Lock(handle, 600000);
    EXPECT_EQ(o.ok, 1) << plat::toUtf8(o.record.view());
  });
  release.set();
  locker.join();
  EXPECT_EQ(other.wait(), 0);
  DWORD status = 0;
  std::size_t size = 4;
  Call(handle, kStatus, nullptr, false, nullptr, 0, &status, &size);
  EXPECT_EQ(status, 2u);
}

}  // namespace
}  // namespace lldexports
