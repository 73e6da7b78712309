// The command transport against the simulated engine: check conditions and the
// automatic REQUEST SENSE, status bytes, time-outs, stalled pipes, unplugging,
// the wait for readiness, image reads to the end of a page, and SetDevice.
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"

namespace lldtest {
namespace {

namespace proto = sim::proto;
using sim::CommandFault;

const Bytes kSense32 = block({0x03, 0, 0, 0, 0x20, 0});
const Bytes kTur = block({0x00});

class Transport : public EngineTest {
 protected:
  BYTE* chunkFor(std::size_t n) {
    m_chunk.assign(n, 0);
    return m_chunk.data();
  }

 private:
  Bytes m_chunk;
};

struct CheckCase {
  BYTE key;
  proto::Asc code;
  DWORD error;
};

TEST_F(Transport, CheckConditionSendsOneRequestSenseAndMapsIt) {
  const CheckCase cases[] = {
      {proto::key::MediumError, {0x80, 0x01}, 8},     {proto::key::NotReady, {0x04, 0x00}, 3},
      {proto::key::NotReady, {0x80, 0x00}, 54},       {proto::key::MediumError, {0x80, 0x0D}, 2},
      {proto::key::IllegalRequest, {0x20, 0x00}, 56}, {proto::key::HardwareError, {0x60, 0x02}, 42},
      {proto::key::NoSense, {0x00, 0x00}, 29},        {proto::key::AbortedCommand, {0x00, 0x00}, 31},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << int(c.key) << " ASC " << int(c.code.asc) << "/" << int(c.code.ascq));
    engine.clearCommandLog();
    engine.injectFault(CommandFault::checkCondition(proto::op::TestUnitReady, c.key, c.code));
    EXPECT_FALSE(scanner.TestUnitReady());
    EXPECT_EQ(scanner.GetLastError(), c.error);
    EXPECT_EQ(scanner.GetStatusByte(), 2);
    EXPECT_EQ(scanner.GetSenseData().SenseKey & 0x0F, c.key);
    EXPECT_EQ(scanner.GetSenseData().ASC, c.code.asc);
    EXPECT_EQ(scanner.GetSenseData().ASCQ, c.code.ascq);
    EXPECT_EQ(blocks(), (std::vector<Bytes>{kTur, kSense32}));
    // The next command starts clean.
    EXPECT_TRUE(scanner.TestUnitReady());
    EXPECT_EQ(scanner.GetLastError(), 0u);
  }
}

struct StatusCase {
  BYTE status;
  DWORD error;
};

TEST_F(Transport, AnyOtherStatusByteFailsWithoutRequestSense) {
  const StatusCase cases[] = {
      {proto::status::Busy, 54},        {proto::status::ReservationConflict, 54}, {proto::status::TaskSetFull, 54},
      {proto::status::ConditionMet, 1}, {proto::status::TaskAborted, 1},          {0xFF, 1},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << int(c.status));
    engine.clearCommandLog();
    CommandFault refusal = CommandFault::of(CommandFault::Kind::Status, proto::op::TestUnitReady);
    refusal.statusByte = c.status;
    engine.injectFault(refusal);
    EXPECT_FALSE(scanner.TestUnitReady());
    EXPECT_EQ(scanner.GetStatusByte(), c.status);
    EXPECT_EQ(scanner.GetLastError(), c.error);
    // Only a check condition has sense to fetch.
    EXPECT_EQ(blocks(), std::vector<Bytes>{kTur});
    EXPECT_TRUE(scanner.TestUnitReady());
    EXPECT_EQ(scanner.GetLastError(), 0u);
  }
}

TEST_F(Transport, UnitAttentionEndsTheCommandWithAnErrorCode) {
  engine.injectFault(CommandFault::checkCondition(proto::op::TestUnitReady, proto::key::UnitAttention, {0x2A, 0x00}));
  EXPECT_FALSE(scanner.TestUnitReady());
  // The sense maps to "OK"; a failed command never reports success.
  EXPECT_EQ(scanner.GetLastError(), 1u);
}

TEST_F(Transport, TimedOutStatusGivesTimeoutAndNoStaleSense) {
  engine.injectFault(CommandFault::checkCondition(proto::op::TestUnitReady, proto::key::NotReady, {0x04, 0x01}));
  EXPECT_FALSE(scanner.TestUnitReady());
  ASSERT_EQ(scanner.GetStatusByte(), 2);
  engine.clearCommandLog();
  engine.injectFault(CommandFault::of(CommandFault::Kind::NoAnswer, proto::op::TestUnitReady));
  scanner.SetCommandTimeout(300);
  EXPECT_FALSE(scanner.TestUnitReady());
  EXPECT_EQ(scanner.GetLastError(), 0x8001u);
  // The check condition of the command before is not taken for this one's.
  EXPECT_EQ(blocks(), std::vector<Bytes>{kTur});
  EXPECT_TRUE(scanner.TestUnitReady());
}

TEST_F(Transport, MalformedCallsAreCorrectedOrRefused) {
  const BYTE tur[6] = {};
  // A data direction without data runs as a command without data phase.
  EXPECT_TRUE(scanner.DoSCSICommand(tur, 6, nullptr, 16, SCSI_DIR_IN));
  EXPECT_EQ(blocks(), std::vector<Bytes>{kTur});
  EXPECT_TRUE(engine.commandLog().at(0).dataOut.empty());
  engine.clearCommandLog();
  // A block longer than ten bytes, or none, is never sent.
  const BYTE longBlock[12] = {};
  EXPECT_FALSE(scanner.DoSCSICommand(longBlock, 12, nullptr, 0, SCSI_DIR_NONE));
  EXPECT_EQ(scanner.GetLastError(), 15u);
  EXPECT_FALSE(scanner.DoSCSICommand(nullptr, 6, nullptr, 0, SCSI_DIR_NONE));
  EXPECT_TRUE(engine.commandLog().empty());
  // Missing buffers and lengths the 24-bit field cannot carry.
  const std::function<bool()> refused[] = {
      [&] { return scanner.Read(0x69, nullptr, 128); },
      [&] { return scanner.Send(0x85, 0, nullptr, 128); },
      [&] { return scanner.Read(0x00, chunkFor(0x1000000), 0x1000000); },
      [&] { return scanner.MediaCheck(nullptr, 0); },
      [&] { return scanner.Inquiry(nullptr); },
      [&] { return scanner.RequestSense(nullptr); },
      [&] { return scanner.SetWindow(nullptr); },
      [&] { return scanner.ReadNVRAM(nullptr); },
      [&] { return scanner.SendNVRAM(nullptr, 0); },
      [&] { return scanner.SendMatrix(nullptr); },
      [&] { return scanner.SendGammaTables(nullptr, nullptr, nullptr, 256); },
      [&] { return scanner.SendFlashRAM(nullptr, 16); },
      [&] { return scanner.SendJPEGQuantizationTables(nullptr); },
      [&] { return scanner.ReadCalibrationFormat(nullptr); },
      [&] { return scanner.ReadAccessoriesStatus(nullptr); },
      [&] { return scanner.ReadButtonStatus(nullptr); },
      [&] { return scanner.ReadLampStatus(nullptr); },
      [&] { return scanner.ReadBackgroundRaster(nullptr, 300); },
      [&] {
        DWORD d;
        return scanner.ReadImageData(nullptr, 100, &d, nullptr, nullptr, nullptr, nullptr);
      },
  };
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    EXPECT_FALSE(refused[i]()) << i;
    EXPECT_EQ(scanner.GetLastError(), 15u) << i;
  }
  EXPECT_TRUE(engine.commandLog().empty());
  // The base class has no transport.
  CScannerBase base;
  EXPECT_FALSE(base.DoSCSICommand(tur, 6, nullptr, 0, SCSI_DIR_NONE));
}

TEST_F(Transport, WaitForUnitReady) {
  scanner.SetCommandTimeout(30000);
  EXPECT_EQ(scanner.WaitForUnitReady(), 0u);
  EXPECT_EQ(blocks(), std::vector<Bytes>{kTur});

  // Ten refusals: the mapped sense of the tenth.
  engine.clearCommandLog();
  CommandFault notReady = CommandFault::checkCondition(proto::op::TestUnitReady, proto::key::NotReady, {0x80, 0x02});
  notReady.times = 10;
  engine.injectFault(notReady);
  EXPECT_EQ(scanner.WaitForUnitReady(), 4u);
  EXPECT_EQ(blocks().size(), 20u);
  EXPECT_EQ(scanner.GetCommandTimeout(), 30000u);

  // Ready on the third try.
  engine.clearCommandLog();
  notReady.times = 2;
  engine.injectFault(notReady);
  EXPECT_EQ(scanner.WaitForUnitReady(), 0u);
  EXPECT_EQ(blocks().size(), 5u);

  // No answer within the second: stops at once.
  engine.clearCommandLog();
  engine.injectFault(CommandFault::of(CommandFault::Kind::NoAnswer, proto::op::TestUnitReady));
  EXPECT_EQ(scanner.WaitForUnitReady(), 0x8001u);
  EXPECT_EQ(blocks(), std::vector<Bytes>{kTur});
  EXPECT_EQ(scanner.GetCommandTimeout(), 30000u);
}

TEST_F(Transport, StalledPipes) {
  // A stalled bulk-out pipe: the device file resets it and repeats the command block once.
  engine.stallPipe(sim::Pipe::BulkOut);
  EXPECT_TRUE(scanner.TestUnitReady());
  EXPECT_EQ(blocks(), std::vector<Bytes>{kTur});

  // A stalled bulk-in pipe fails the data phase; both pipes are reset for the next command.
  engine.clearCommandLog();
  CommandFault stall = CommandFault::of(CommandFault::Kind::StallBulkIn, proto::op::Read10);
  stall.dataType = proto::read_type::Nvram;
  engine.injectFault(stall);
  BrontelNVMData record;
  EXPECT_FALSE(scanner.ReadNVRAM(&record));
  EXPECT_EQ(scanner.GetLastError(), 1u);
  EXPECT_TRUE(scanner.ReadNVRAM(&record));
  EXPECT_TRUE(scanner.TestUnitReady());
}

TEST_F(Transport, UnpluggedDeviceCannotBeReachedUntilItComesBack) {
  server->unplug();
  EXPECT_FALSE(scanner.TestUnitReady());
  EXPECT_EQ(scanner.GetLastError(), 0x8000u);
  EXPECT_EQ(std::u16string(CBrontelInterface::GetErrorText(scanner.GetLastError())), u"Cannot connect to the scanner.");
  // The failed recovery left the device file closed: it stays unreachable until reopened.
  server->replug();
  EXPECT_FALSE(scanner.TestUnitReady());
  EXPECT_EQ(scanner.GetLastError(), 0x8000u);
  ASSERT_TRUE(device.Open(true));
  EXPECT_TRUE(scanner.TestUnitReady());
}

TEST_F(Transport, DeviceBackBeforeTheNextCommandIsRecoveredByReopening) {
  server->unplug();
  server->replug();
  // The old handle is dead; the command phase's recovery reopens the file and repeats the block.
  EXPECT_TRUE(scanner.TestUnitReady());
  EXPECT_EQ(blocks(), std::vector<Bytes>{kTur});
}

TEST_F(Transport, ImageReadsRunToTheEndOfThePage) {
  engine.placeOnFlatbed(sim::Sheet::testPattern(1));
  WindowData w = grayFlatbedWindow(100, 1200, 2400);  // 100 bytes a line, 200 lines
  ASSERT_TRUE(scanner.SetWindow(reinterpret_cast<BYTE*>(&w)));
  ASSERT_TRUE(scanner.Scan());
  Bytes chunk(4096);
  DWORD total = 0;
  bool endOfPage = false;
  DWORD width = 0, length = 0, page = 0;
  for (int reads = 0; reads < 100 && !endOfPage; ++reads) {
    DWORD delivered = 0;
    endOfPage = false;
    ASSERT_TRUE(scanner.ReadImageData(chunk.data(), 4096, &delivered, &endOfPage, &width, &length, &page));
    EXPECT_LE(delivered, 4096u);
    total += delivered;
  }
  EXPECT_TRUE(endOfPage);
  EXPECT_EQ(total, 100u * 200u);
  EXPECT_EQ(width, 100u);
  EXPECT_EQ(length, 200u);
  EXPECT_EQ(scanner.GetLastError(), 61u);
}

TEST_F(Transport, ImageReadFailures) {
  struct Case {
    BYTE key;
    proto::Asc code;
    bool result;
    DWORD error;
  };
  const Case cases[] = {
      {proto::key::MediumError, {0x80, 0x01}, false, 8},
      {proto::key::MediumError, {0x80, 0x05}, false, 10},
      {proto::key::NotReady, {0x80, 0x03}, false, 7},
      {proto::key::MediumError, {0x80, 0x04}, true, 61},  // an end of page without data
  };
  Bytes chunk(65536);
  for (const Case& c : cases) {
    CommandFault f = CommandFault::checkCondition(proto::op::Read10, c.key, c.code);
    f.dataType = proto::read_type::ImageData;
    engine.injectFault(f);
    DWORD delivered = 77;
    bool endOfPage = false;
    EXPECT_EQ(scanner.ReadImageData(chunk.data(), 65536, &delivered, &endOfPage, nullptr, nullptr, nullptr), c.result);
    EXPECT_EQ(scanner.GetLastError(), c.error);
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(endOfPage, c.result);
  }
}

TEST_F(Transport, SetDevice) {
  // Cached inquiry data: nothing is sent.
  BrontelInq cached = scanner.GetInquiryData();
  cached.ButtonNumber = 9;
  CBrontelInterface second;
  EXPECT_TRUE(second.SetDevice(&device, &cached, 0));
  EXPECT_EQ(second.GetInquiryData().ButtonNumber, 9);
  EXPECT_TRUE(engine.commandLog().empty());

  // Without a unit-ready time-out no TEST UNIT READY goes first.
  EXPECT_TRUE(second.SetDevice(&device, nullptr, 0));
  EXPECT_EQ(blocks(), (std::vector<Bytes>{block({0x12, 0, 0, 0, 0x60, 0}), block({0x12, 0, 0, 0, 0xA0, 0})}));

  // A device file of another product is refused.
  engine.clearCommandLog();
  CUSBDevice other;
  other.SetUniqueName(u"\\\\?\\usb#vid_3e8b&pid_5a18#5&1a2b3c4d&0&9#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
  EXPECT_FALSE(second.SetDevice(&other, nullptr, 20000));
  EXPECT_EQ(second.GetUSBDevice(), nullptr);
  EXPECT_FALSE(second.SetDevice(nullptr, nullptr, 0));
  EXPECT_TRUE(engine.commandLog().empty());
}

TEST_F(Transport, TheCommandLockOutlivesAllButTheLastEngineObject) {
  const LONG before = CBrontelInterface::InstanceCount();
  auto first = std::make_unique<CBrontelInterface>();
  auto second = std::make_unique<CBrontelInterface>();
  EXPECT_EQ(CBrontelInterface::InstanceCount(), before + 2);
  ASSERT_TRUE(second->SetDevice(&device, &scanner.GetInquiryData(), 0));
  first.reset();
  EXPECT_TRUE(second->TestUnitReady());
  second.reset();
  EXPECT_EQ(CBrontelInterface::InstanceCount(), before);
  EXPECT_TRUE(scanner.TestUnitReady());
}

TEST_F(Transport, CommandsOfSeveralEngineObjectsNeverInterleaveOnThePipes) {
  // Two engine objects on two handles of one scanner, each on its own thread: the
  // process-wide command lock keeps every command whole.
  constexpr int kRounds = 100;
  auto worker = [this](bool* allGood) {
    CUSBDevice handle;
    handle.SetUniqueName(device.GetUniqueName());
    CBrontelInterface engineObject;
    *allGood = handle.Open(false) && engineObject.SetDevice(&handle, &scanner.GetInquiryData(), 0);
    for (int i = 0; i < kRounds && *allGood; ++i) {
      BrontelNVMData record;
      BYTE adf = 0;
      *allGood = engineObject.TestUnitReady() && engineObject.ReadNVRAM(&record) && engineObject.MediaCheck(&adf, 0);
    }
    handle.Close();
  };
  bool first = false, second = false;
  std::thread a(worker, &first), b(worker, &second);
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(engine.commandLog().size(), 2u * 3u * kRounds);
}

// An engine that names another product: short sense records and four-byte truncation lengths.
class OtherModel : public EngineTest {
 protected:
  static sim::EngineConfig otherProduct() {
    sim::EngineConfig c;
    c.profile.inquiry.product = "Quillon 2200";
    return c;
  }
  OtherModel() : EngineTest(otherProduct()) {}
};

TEST_F(OtherModel, ReadsShortSenseAndSendsLongTruncationLengths) {
  EXPECT_EQ(scanner.GetModelKind(), 0u);
  ASSERT_TRUE(scanner.SendTruncLen(true, 0x10203));
  auto log = engine.commandLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(Bytes(log[0].commandBlock.begin(), log[0].commandBlock.end()),
            block({0x2A, 0, 0x96, 0, 0x00, 0x01, 0, 0, 4, 0}));
  EXPECT_EQ(Bytes(log[0].dataOut.begin(), log[0].dataOut.end()), (Bytes{0x02, 0x03, 0x00, 0x01}));

  engine.clearCommandLog();
  engine.injectFault(CommandFault::checkCondition(proto::op::TestUnitReady, proto::key::MediumError, {0x80, 0x01}));
  EXPECT_FALSE(scanner.TestUnitReady());
  EXPECT_EQ(scanner.GetLastError(), 8u);
  EXPECT_EQ(blocks(), (std::vector<Bytes>{kTur, block({0x03, 0, 0, 0, 0x16, 0})}));
}

}  // namespace
}  // namespace lldtest
