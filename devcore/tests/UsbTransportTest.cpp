// The USB transport against a simulated Feedlark 5180: the acceptance probe byte for byte,
// the list it keeps, binding, commands with their status and sense, transfer failures and
// the rebinding, and the buttons.
#include <atomic>
#include <functional>
#include <thread>

#include "devcore/tests/UsbTransportFixture.h"
#include "platform/os/base/Time.h"

namespace devcoretest {
namespace {

using UsbTransport = UsbTransportTest;

// ------------------------------------------------------------------- listing

TEST_F(UsbTransport, TheProbeReadsIdentityAndSerialNumberOfTheDevice) {
  const std::vector<DevInfo> list = UsbList();
  ASSERT_EQ(list.size(), 1u);
  // The order is part of the check: the device has to be ready, the short INQUIRY comes before the
  // full one, and the NVRAM read that yields the serial number comes last.
  EXPECT_EQ(scanner->CommandBlocks(),
            (std::vector<Bytes>{kTestUnitReadyBlock, kInquiryHeaderBlock, kInquiryWholeBlock, kReadNvramBlock}));
  // The serial number appears twice, in its own field and at the end of the selection string.
  // Offset 644 holds the scanner type, 0x16, which the log prints as well.
  const Bytes expected =
      ExpectedRecord::Usb("usb:0x3e8b:0x5a17:FLSIM00001", "Merrowind", "Feedlark 5180", "FLSIM00001", 0x3E8B, 0x5A17)
          .Byte(644, 0x16)
          .bytes;
  // The expected record is as long as a DevInfoEx, with the ASIC type at its end. The list holds
  // plain DevInfo records, so only that leading part is compared.
  EXPECT_EQ(RecordBytes(list[0]), Bytes(expected.begin(), expected.begin() + sizeof(DevInfo)));
  EXPECT_TRUE(Logged("CUSBobject::GetDeviceList in"));
  EXPECT_TRUE(Logged("CUSBobject.dwAllCount = 1"));
  EXPECT_TRUE(Logged("CheckPerDevice (0x3e8b - 0x5a17)"));
  EXPECT_TRUE(Logged(" 1. devinfo.szDeviceName   = usb:0x3e8b:0x5a17:FLSIM00001"));
  EXPECT_TRUE(Logged("    devinfo.szVendorName   = Merrowind"));
  EXPECT_TRUE(Logged("    devinfo.szModelName    = Feedlark 5180"));
  EXPECT_TRUE(Logged("    devinfo.szSerialNumber = FLSIM00001"));
  EXPECT_TRUE(Logged("    devinfo.LinkType       = 1"));
  EXPECT_TRUE(Logged("    devinfo.ScannerType    = 0x16"));
  EXPECT_TRUE(Logged("CUSBobject::GetDeviceList out, pdwCount = 1"));
  // The probe's device lock is left again and its file closed.
  EXPECT_EQ(gCtrlState.load(), CTRL_IDLE);
  // The last entry of the platform trace must be a close, so the probe leaves no file open.
  EXPECT_EQ(platform.trace.back(), "close");
}

TEST_F(UsbTransport, ACheckConditionOfTestUnitReadyListsTheDeviceWithTheTableTexts) {
  // The fault answers opcode 0x00, the probe's first command, with a check condition. The probe
  // fetches the sense and stops there, so no INQUIRY is sent and the vendor and model come from
  // the device table. The scanner type also stays 0.
  scanner->engine->injectFault(sim::CommandFault::checkCondition(0x00, sim::proto::key::HardwareError, {0x44, 0x00}));
  const std::vector<DevInfo> list = UsbList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(scanner->CommandBlocks(), (std::vector<Bytes>{kTestUnitReadyBlock, kRequestSenseBlock}));
  const Bytes expected = ExpectedRecord::Usb("usb:0x3e8b:0x5a17", "Orbek", "Feedlark5180", "", 0x3E8B, 0x5A17).bytes;
  EXPECT_EQ(RecordBytes(list[0]), Bytes(expected.begin(), expected.begin() + sizeof(DevInfo)));
  EXPECT_TRUE(Logged("USBobject::CheckPerDevice. sense ASC & ASCQ = 0x44 00"));
}

TEST_F(UsbTransport, ASerialNumberStartingWithAZeroByteIsLeftOut) {
  // The old scanner must be gone before the new one takes the same instance name. Assigning
  // make_unique directly would build the new one while the old one still existed.
  scanner.reset();
  scanner = std::make_unique<PluggedScanner>(root.path(), kFirstInstance, MakersEngine(""));
  ASSERT_TRUE(scanner->started);
  const std::vector<DevInfo> list = UsbList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list[0].szDeviceName, "usb:0x3e8b:0x5a17");
  EXPECT_STREQ(list[0].szSerialNumber, "");
  EXPECT_STREQ(list[0].szVendorName, "Merrowind");
  EXPECT_STREQ(list[0].szModelName, "Feedlark 5180");
}

TEST_F(UsbTransport, TheVendorFieldIsTrimmedAndWidened) {
  struct Row {
    const char* field;
    const char* vendor;
  };
  // Case does not matter for the widening, and seven letters are enough: "Merrowi" becomes
  // "Merrowind". "KOVREL" with its six letters stays as it is, and so does "MERROWXX", which
  // differs in the last two. Other names pass through unchanged.
  const Row rows[] = {
      {"MERROWIN", "Merrowind"},  {"merrowin", "Merrowind"},  {"Merrowi", "Merrowind"}, {"MERROWXX", "MERROWXX"},
      {"KOVRELTE", "KOVRELTECH"}, {"kovrelte", "KOVRELTECH"}, {"KOVREL", "KOVREL"},     {"ACME", "ACME"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    // A probed device is kept between listings and not probed again. Dropping the list makes each
    // row read the vendor field of its own scanner.
    CUSBobject::DropDevices();
    scanner.reset();
    sim::EngineConfig config = MakersEngine();
    // The engine takes its identity from the configuration when it is built, so the field is set
    // before the scanner is plugged in.
    config.profile.inquiry.vendor = row.field;
    scanner = std::make_unique<PluggedScanner>(root.path(), kFirstInstance, config);
    ASSERT_TRUE(scanner->started);
    const std::vector<DevInfo> list = UsbList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_STREQ(list[0].szVendorName, row.vendor);
  }
}

// A device whose probe fails on a transfer is there all the same: it is listed with the
// texts the probe had read so far (its row's before the INQUIRY), without a serial number.
TEST_F(UsbTransport, ATransferFailureDuringTheProbeListsTheDeviceWithTheTextsItHad) {
  using sim::CommandFault;
  struct Row {
    const char* step;
    std::function<void(sim::Fl5180Engine&)> fault;
    std::size_t commands;  // how many the engine saw
    const char* vendor;
    const char* model;
  };
  // The rows follow the probe from step to step. A stalled bulk-out pipe keeps the first block
  // from the engine, hence 0 commands, while a stalled answer counts the command that caused it.
  // Only the last row has passed the INQUIRY, so it alone shows the device's own texts.
  const Row rows[] = {
      {"Write TestUnitReady command", [](sim::Fl5180Engine& e) { e.stallPipe(sim::Pipe::BulkOut); }, 0, "Orbek",
       "Feedlark5180"},
      {"Read TestUnitReady status",
       [](sim::Fl5180Engine& e) { e.injectFault(CommandFault::of(CommandFault::Kind::StallBulkIn, 0x00)); }, 1, "Orbek",
       "Feedlark5180"},
      {"Read Inquiry1 data",
       [](sim::Fl5180Engine& e) { e.injectFault(CommandFault::of(CommandFault::Kind::StallBulkIn, 0x12)); }, 2, "Orbek",
       "Feedlark5180"},
      {"Read Inquiry2 data",
       [](sim::Fl5180Engine& e) {
         CommandFault f = CommandFault::of(CommandFault::Kind::StallBulkIn, 0x12);
         // Both INQUIRY commands share opcode 0x12. Skipping one match lets the short INQUIRY
         // through and stalls the full one, which makes three commands together with the first
         // TEST UNIT READY.
         f.skip = 1;
         e.injectFault(f);
       },
       3, "Orbek", "Feedlark5180"},
      {"Read readNVRAM data",
       [](sim::Fl5180Engine& e) { e.injectFault(CommandFault::of(CommandFault::Kind::StallBulkIn, 0x28)); }, 4,
       "Merrowind", "Feedlark 5180"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    CUSBobject::DropDevices();
    scanner.reset();
    scanner = std::make_unique<PluggedScanner>(root.path(), kFirstInstance, MakersEngine());
    ASSERT_TRUE(scanner->started);
    // The fault is set after the scanner is plugged in and before the listing, so it meets the
    // probe's own commands.
    row.fault(*scanner->engine);
    const std::vector<DevInfo> list = UsbList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_STREQ(list[0].szDeviceName, "usb:0x3e8b:0x5a17");
    EXPECT_STREQ(list[0].szVendorName, row.vendor);
    EXPECT_STREQ(list[0].szModelName, row.model);
    EXPECT_STREQ(list[0].szSerialNumber, "");
    EXPECT_EQ(scanner->engine->commandLog().size(), row.commands);
    // The log has to name the very step that failed, which shows that the probe stopped where the
    // row intended and not earlier.
    EXPECT_TRUE(Logged(plat::format("**** CheckPerDevice.%s error ****", row.step)));
    EXPECT_TRUE(Logged("CUSBobject::GetDeviceList out, pdwCount = 1"));
  }
}

// A bulk-in pipe that halted (a stall, or an answer a client that died left unread) does
// not keep the device from its probe: the probe, holding the device, resets the pipe first
// and reads the whole identity.
TEST_F(UsbTransport, TheProbeStartsOnAFreshBulkInPipe) {
  struct Row {
    const char* what;
    std::function<void(sim::Fl5180Engine&)> leave;
  };
  const Row rows[] = {
      {"a stalled pipe", [](sim::Fl5180Engine& e) { e.stallPipe(sim::Pipe::BulkIn); }},
      {"an answer left unread",
       [](sim::Fl5180Engine& e) {
         // This INQUIRY for 36 bytes goes straight into the engine, past the platform, and its
         // answer is never fetched. Without the pipe reset the probe would read these old bytes as
         // the answer to its own first command.
         const std::uint8_t inquiry[10] = {0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0};
         e.bulkOut(inquiry);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CUSBobject::DropDevices();
    row.leave(*scanner->engine);
    // The log is cleared after the pipe was disturbed, so the stray INQUIRY does not show up in
    // the exact list of probe commands below.
    scanner->engine->clearCommandLog();
    const std::vector<DevInfo> list = UsbList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_STREQ(list[0].szDeviceName, "usb:0x3e8b:0x5a17:FLSIM00001");
    EXPECT_STREQ(list[0].szVendorName, "Merrowind");
    EXPECT_STREQ(list[0].szModelName, "Feedlark 5180");
    EXPECT_EQ(scanner->CommandBlocks(),
              (std::vector<Bytes>{kTestUnitReadyBlock, kInquiryHeaderBlock, kInquiryWholeBlock, kReadNvramBlock}));
  }
}

TEST_F(UsbTransport, ModelsThatNeedAWakeUpGetItFirst) {
  // Only the ids in the platform's list change. The engine behind them is the same, so the serial
  // number in the name below is still FLSIM00001.
  RelabelListedDevices(kWakeUpIds[0].VID, kWakeUpIds[0].PID);
  const std::vector<DevInfo> list = UsbList();
  ASSERT_EQ(list.size(), 1u);
  // The wake-up is a TEST UNIT READY block with byte 5 set to 1. It has to come before the plain
  // one that starts the usual probe.
  const Bytes wakeUp = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(scanner->CommandBlocks(), (std::vector<Bytes>{wakeUp, kTestUnitReadyBlock, kInquiryHeaderBlock,
                                                          kInquiryWholeBlock, kReadNvramBlock}));
  EXPECT_EQ(list[0].LinkIds.USB.wVendorId, kWakeUpIds[0].VID);
  EXPECT_EQ(list[0].LinkIds.USB.wProductId, kWakeUpIds[0].PID);
  EXPECT_STREQ(list[0].szDeviceName,
               plat::format("usb:0x%04x:0x%04x:FLSIM00001", kWakeUpIds[0].VID, kWakeUpIds[0].PID).c_str());
}

TEST_F(UsbTransport, DevicesOfOtherFamiliesOrNoRowAreNotProbed) {
  struct Row {
    const char* what;
    WORD vid, pid;
  };
  const Row rows[] = {{"KQ8100", 0x2F4C, 0x3000}, {"KQ4100", 0x2F4C, 0x4000}, {"no row", 0x1234, 0x5678}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RelabelListedDevices(row.vid, row.pid);
    // These devices are left out of the list altogether, unlike one whose probe failed, which is
    // listed with its table texts. The platform did report the device, as the logged count of 1
    // shows, so it was the transport that passed over it.
    EXPECT_TRUE(UsbList().empty());
    EXPECT_TRUE(scanner->engine->commandLog().empty());
    EXPECT_TRUE(Logged("CUSBobject.dwAllCount = 1"));
  }
}

// A device that another program holds is there: the listing, refused its lock, lists it
// with its row's texts without talking to it, and probes it at the next listing once it is
// free.
TEST_F(UsbTransport, ADeviceHeldElsewhereIsListedUnprobedAndProbedOnceFree) {
  // The listing has to give up on the held lock, so its wait is bounded here for the test.
  platform.SetMutexWaitForTesting(200);
  std::atomic<bool> holding{false};
  std::atomic<bool> done{false};
  // The lock is held by a second thread because a Windows mutex belongs to a thread: the thread
  // that owns it could take it again, and the listing would not be refused.
  std::thread holder([&] {
    AccessCtrlObject lock;
    InitialAccessCtrl(&lock, scanner->ObjectName().c_str());
    // The flag reports whether the lock was really taken. If it was not, the thread skips both the
    // waiting loop and the return to idle, and just releases the lock object.
    holding = AccessCtrl(&lock, "Holder", CTRL_COMMAND, false);
    while (holding && !done) plat::sleepMs(5);
    if (holding) AccessCtrl(&lock, "Holder", CTRL_IDLE, true);
    ReleaseAccessCtrl(&lock);
    holding = false;
  });
  // This waits at most 2000 times 5 ms, about 10 s, and goes on even if the lock was not taken.
  for (int i = 0; i < 2000 && !holding; ++i) plat::sleepMs(5);
  // The result is copied now because the holder clears the flag when it ends, before the assertion
  // looks at it.
  const bool held = holding;
  const std::vector<DevInfo> whileHeld = held ? UsbList() : std::vector<DevInfo>();
  // The thread is told to stop and joined before any assertion that can leave the test. Destroying
  // a std::thread that is still joinable would end the whole program.
  done = true;
  holder.join();
  ASSERT_TRUE(held) << "the other thread did not get the device lock";
  const Bytes unprobed = ExpectedRecord::Usb("usb:0x3e8b:0x5a17", "Orbek", "Feedlark5180", "", 0x3E8B, 0x5A17).bytes;
  ASSERT_EQ(whileHeld.size(), 1u);
  EXPECT_EQ(RecordBytes(whileHeld[0]), Bytes(unprobed.begin(), unprobed.begin() + sizeof(DevInfo)));
  EXPECT_TRUE(scanner->engine->commandLog().empty());
  EXPECT_EQ(gErrorCode.load(), STATUS_WAIT_FAILED);

  // The list is not dropped in between: an entry that was listed unprobed is tried again by the
  // next listing on its own.
  const std::vector<DevInfo> onceFree = UsbList();
  ASSERT_EQ(onceFree.size(), 1u);
  EXPECT_STREQ(onceFree[0].szDeviceName, "usb:0x3e8b:0x5a17:FLSIM00001");
  EXPECT_STREQ(onceFree[0].szVendorName, "Merrowind");
  EXPECT_EQ(scanner->CommandBlocks(),
            (std::vector<Bytes>{kTestUnitReadyBlock, kInquiryHeaderBlock, kInquiryWholeBlock, kReadNvramBlock}));
  // With the log cleared, a third listing must send nothing, because the device now counts as
  // probed.
  scanner->engine->clearCommandLog();
  EXPECT_EQ(UsbList().size(), 1u);
  EXPECT_TRUE(scanner->engine->commandLog().empty()) << "a probed device is not probed again";
}

TEST_F(UsbTransport, NothingIsProbedWhileAJobHoldsADevice) {
  // The state is set as if a job were running. The listing then falls back to the table texts and
  // sends no command that could get in between those of the job.
  gCtrlState = CTRL_JOB;
  const std::vector<DevInfo> list = UsbList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list[0].szDeviceName, "usb:0x3e8b:0x5a17");
  EXPECT_TRUE(scanner->engine->commandLog().empty());
}

TEST_F(UsbTransport, TheListIsKeptUntilTheTransportIsUninitialised) {
  ASSERT_EQ(UsbList().size(), 1u);
  CIoObject* io = BindFirst();
  ASSERT_NE(io, nullptr);
  scanner->engine->clearCommandLog();
  // The device is gone, but the next listing still returns it from the kept list without sending a
  // command. Only after the transport is uninitialised does a listing look at the machine again
  // and find nothing.
  scanner->server->unplug();
  EXPECT_EQ(UsbList().size(), 1u);
  EXPECT_TRUE(scanner->engine->commandLog().empty());
  io->UninitializeDevice();
  EXPECT_EQ(pScannerIO, nullptr);
  EXPECT_TRUE(UsbList().empty());
}

// ------------------------------------------------------------------- binding

TEST_F(UsbTransport, BindingMakesTheDeviceCurrent) {
  CIoObject* io = BindFirst();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(pScannerIO, io);
  EXPECT_STREQ(io->GetInterfaceName(), "USB");
  EXPECT_STREQ(io->GetPortName(), "USB");
  // The current object name must be the scanner's own, because the device lock is made from that
  // name.
  EXPECT_EQ(CurrentObjectName(), scanner->ObjectName());
  EXPECT_TRUE(Logged("CUSBobject::InitializeDevice in"));
  EXPECT_TRUE(Logged("CUSBobject::InitializeDevice out"));
  // Binding opens and closes the device once.
  EXPECT_EQ(std::vector<std::string>(platform.trace.end() - 2, platform.trace.end()),
            (std::vector<std::string>{"open", "close"}));
  // A second binding keeps the instance.
  EXPECT_EQ(BindFirst(), io);
}

TEST_F(UsbTransport, RecordsOfOtherTransportsBindNothingYet) {
  const std::vector<DevInfoEx> list = GatheredList(static_cast<DWORD>(-1));
  ASSERT_EQ(list.size(), 1u);
  CIoObject* usb = CIoObject::GetIoObject(list[0]);
  ASSERT_NE(usb, nullptr);
  struct Row {
    const char* what;
    DWORD linkType, asicType;
    bool unchanged;
  };
  // The last column separates two outcomes. Records with another ASIC type or over SCSI clear the
  // current transport and return null, while the two combined link types leave the bound one in
  // place and return it.
  const Row rows[] = {
      {"KQ8100 over USB", LINK_USB, ASIC_KQ8100, false},
      {"KQ4100 over USB", LINK_USB, ASIC_KQ4100, false},
      {"SCSI", LINK_SCSI, ASIC_Z3, false},
      {"dual USB", LINK_DUAL_USB, ASIC_Z3, true},
      {"USB and SCSI", LINK_USB_AND_SCSI, ASIC_Z3, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // An earlier row may have cleared the current transport, so each row starts with the USB one
    // bound. Otherwise a null result could be left over from the row before.
    pScannerIO = usb;
    DevInfoEx record = list[0];
    record.Info.LinkType = row.linkType;
    record.ASICtype = row.asicType;
    EXPECT_EQ(CIoObject::GetIoObject(record), row.unchanged ? usb : nullptr);
    EXPECT_EQ(pScannerIO, row.unchanged ? usb : nullptr);
  }
  pScannerIO = usb;
}

TEST_F(UsbTransport, TwoScannersOfOneModelAreTakenApartByTheirSerialNumbers) {
  PluggedScanner second(root.path(), kSecondInstance, MakersEngine("FLSIM00002"));
  ASSERT_TRUE(second.started);
  const std::vector<DevInfoEx> list = GatheredList(static_cast<DWORD>(-1));
  ASSERT_EQ(list.size(), 2u);
  // All lookups below reuse this one record and change just its serial number, so the serial
  // number alone decides which of the two equal models is taken.
  DevInfoEx record = list[0];
  std::strcpy(record.Info.szSerialNumber, "NOSUCH");
  EXPECT_EQ(CIoObject::GetIoObject(record), nullptr);  // nothing bound yet

  // The scanner reports FLSIM00002 in capitals. The lower-case spelling must find it too, so
  // serial numbers are compared without regard to case.
  std::strcpy(record.Info.szSerialNumber, "flsim00002");
  CIoObject* io = CIoObject::GetIoObject(record);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(CurrentObjectName(), second.ObjectName());

  std::strcpy(record.Info.szSerialNumber, "");
  EXPECT_EQ(CIoObject::GetIoObject(record), io);
  EXPECT_EQ(CurrentObjectName(), scanner->ObjectName());

  // A serial number no device has leaves the current device.
  std::strcpy(record.Info.szSerialNumber, "NOSUCH");
  EXPECT_EQ(CIoObject::GetIoObject(record), io);
  EXPECT_EQ(CurrentObjectName(), scanner->ObjectName());
  // A real command proves where the binding points: the second scanner's cleared log stays empty.
  // The first scanner's log still holds its probe, so only its last entry is checked.
  second.engine->clearCommandLog();
  EXPECT_TRUE(io->TestUnitCmd(0));
  EXPECT_TRUE(second.engine->commandLog().empty());
  EXPECT_EQ(scanner->engine->commandLog().back().commandBlock, kTestUnitReadyBlock);
}

TEST_F(UsbTransport, ADeviceThatNoLongerOpensIsNotBound) {
  const std::vector<DevInfoEx> list = GatheredList(static_cast<DWORD>(-1));
  ASSERT_EQ(list.size(), 1u);
  // The scanner is unplugged after the listing, so the record is valid and the binding fails at
  // opening the device, not at finding it.
  scanner->server->unplug();
  EXPECT_EQ(CIoObject::GetIoObject(list[0]), nullptr);
}

// ------------------------------------------------------------------ commands

using UsbCommands = BoundUsbTest;

TEST_F(UsbCommands, ACheckConditionBringsTheSenseAsTheStatus) {
  struct Row {
    const char* what;
    BYTE key;
    sim::proto::Asc code;
    DWORD earlier;
    DWORD status;
  };
  // Where the sense carries a code, the status follows from it: 80/01 gives 103, 80/02 gives 101
  // and 24/00 gives 159. Without a code the result is 129, and an earlier status such as 77 is
  // overwritten, not kept.
  const Row rows[] = {
      {"paper jam", sim::proto::key::MediumError, {0x80, 0x01}, 0, 103},
      {"not ready", sim::proto::key::NotReady, {0x80, 0x02}, 0, 101},
      {"illegal request", sim::proto::key::IllegalRequest, {0x24, 0x00}, 0, 159},
      {"no code, an earlier status", sim::proto::key::NoSense, {0x00, 0x00}, 77, 129},
      {"no code, no earlier status", sim::proto::key::NoSense, {0x00, 0x00}, 0, 129},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    scanner->engine->clearCommandLog();
    scanner->engine->injectFault(sim::CommandFault::checkCondition(0x00, row.key, row.code));
    gErrorCode = row.earlier;
    EXPECT_FALSE(io->TestUnitCmd(0));
    EXPECT_EQ(gErrorCode.load(), row.status);
    // The transport fetches the sense by itself within the failed command, so the caller finds the
    // final status without sending anything more.
    EXPECT_EQ(scanner->CommandBlocks(), (std::vector<Bytes>{kTestUnitReadyBlock, kRequestSenseBlock}));
  }
}

TEST_F(UsbCommands, TheDeviceFileIsOpenForOneCommandOnly) {
  using Trace = std::vector<std::string>;
  ASSERT_TRUE(io->TestUnitCmd(0));
  EXPECT_EQ(platform.trace, (Trace{"open", "write", "read", "close"}));
  platform.trace.clear();
  BYTE nvram[128];
  ASSERT_TRUE(io->SetReadCmd(0x69, nvram, sizeof nvram, 0, 0x0A0D, 0, 0, 1));
  // A command with data needs two reads, the data and then the status byte. All of it happens in
  // one opening of the device file.
  EXPECT_EQ(platform.trace, (Trace{"open", "write", "read", "read", "close"}));
  platform.trace.clear();
  // The open cover makes TEST UNIT READY fail with a check condition. After the first status read,
  // the sense command adds a write and two reads, for its data and its own status, before the file
  // is closed.
  scanner->engine->setCoverOpen(true);
  EXPECT_FALSE(io->TestUnitCmd(0));
  EXPECT_EQ(platform.trace, (Trace{"open", "write", "read", "write", "read", "read", "close"}));
}

TEST_F(UsbCommands, AFailedTransferIs129) {
  using sim::CommandFault;
  struct Row {
    const char* text;
    std::function<void()> fault;
    std::function<bool()> command;
  };
  // Each row pairs a way to break a transfer with a command that runs into it: the status read,
  // the data read and the data write. The log text tells which of them failed, although the status
  // is the same for all.
  const Row rows[] = {
      {"read status, pPlatform->USBbulkRead",
       [&] { scanner->engine->injectFault(CommandFault::of(CommandFault::Kind::StallBulkIn, 0x00)); },
       [&] { return io->TestUnitCmd(0); }},
      {"read data, pPlatform->USBbulkRead",
       [&] { scanner->engine->injectFault(CommandFault::of(CommandFault::Kind::StallBulkIn, 0x28)); },
       [&] {
         BYTE nvram[128];
         return io->SetReadCmd(0x69, nvram, sizeof nvram, 0, 0x0A0D, 0, 0, 1);
       }},
      {"write data, pPlatform->USBbulkWrite",
       [&] {
         // The block goes out; then the pipe stalls for its data.
         auto writes = std::make_shared<int>(0);
         platform.beforeWrite = [this, writes] {
           // The hook runs before each write, and the counter is shared because the hook outlives
           // the function that sets it. The first write is the command block and passes; the
           // second is the data byte and meets the stalled pipe.
           if (++*writes == 2) scanner->engine->stallPipe(sim::Pipe::BulkOut);
         };
       },
       [&] {
         const BYTE lamp = 1;
         return io->SetSendCmd(0xA0, &lamp, 1, 0, 0, 0, 0, 1);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // A stall or a hook left by the row before would break this row's command at the wrong
    // transfer, so both pipes and the hook are reset before the new fault is set.
    scanner->engine->resetPipe(sim::Pipe::BulkIn);
    scanner->engine->resetPipe(sim::Pipe::BulkOut);
    platform.beforeWrite = nullptr;
    row.fault();
    gErrorCode = 0;
    EXPECT_FALSE(row.command());
    EXPECT_EQ(gErrorCode.load(), STATUS_TRANSFER_FAILED);
    EXPECT_TRUE(Logged(row.text));
  }
}

TEST_F(UsbCommands, AWriteThatFailsOnceIsSentAgainAfterARebinding) {
  // The device drops off the bus and comes back just before the block goes out: the open
  // handle is dead, the rebinding opens the device again.
  bool dropped = false;
  platform.beforeWrite = [&] {
    // The repeated write passes through this hook as well. Without the flag the device would drop
    // off again and the second attempt would fail like the first.
    if (dropped) return;
    dropped = true;
    scanner->server->unplug();
    scanner->server->replug();
  };
  EXPECT_TRUE(io->TestUnitCmd(0));
  EXPECT_EQ(gErrorCode.load(), 0u);
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(Logged("CWinUSB::Reset() = 1"));
  // The engine has seen the block once: the first write died with the old handle, and the one
  // after the rebinding got through.
  EXPECT_EQ(scanner->CommandBlocks(), (std::vector<Bytes>{kTestUnitReadyBlock}));
  EXPECT_EQ(CurrentObjectName(), scanner->ObjectName());
}

TEST_F(UsbCommands, ADeviceThatIsGoneFailsWith129) {
  scanner->server->unplug();
  EXPECT_FALSE(io->TestUnitCmd(0));
  EXPECT_EQ(gErrorCode.load(), STATUS_TRANSFER_FAILED);
  // The rebinding is tried here as well, but with the device gone it returns 0, where the test
  // above logs 1. The command then ends with the transfer failure.
  EXPECT_TRUE(Logged("CWinUSB::Reset() = 0"));
}

// Polls the buttons through the transport until a report arrives (at most about 30 s).
bool PollUntilReport(CIoObject& io, BYTE* buffer, DWORD length) {
  // The buffer must hold 0xEE in its first byte on entry, as that marks "no report yet". A poll
  // that fails ends the loop at once, and running out of polls records a test failure as well as
  // returning false.
  for (int poll = 0; poll < 400; ++poll) {
    if (!io.GetButtonState(buffer, length)) return false;
    if (buffer[0] != 0xEE) return true;
  }
  ADD_FAILURE() << "no button report within 400 polls";
  return false;
}

TEST_F(UsbCommands, ButtonsArePolledOnTheCurrentDevice) {
  // No device is passed in this test: the transport object polls the buttons of the scanner that
  // the fixture bound.
  ASSERT_TRUE(io->InitButton());
  BYTE buffer[8];
  std::memset(buffer, 0xEE, sizeof buffer);
  EXPECT_TRUE(io->GetButtonState(buffer, sizeof buffer));
  // The first poll succeeds without a press and leaves the filler alone, so the bytes checked at
  // the end come from the button pressed after it.
  EXPECT_EQ(buffer[0], 0xEE);
  scanner->engine->pressButton(1);
  ASSERT_TRUE(PollUntilReport(*io, buffer, sizeof buffer));
  EXPECT_EQ(buffer[0], 0x81);
  EXPECT_EQ(buffer[1], 1);
}

}  // namespace
}  // namespace devcoretest
