// The scanner object on simulated scanners plugged into the test's machine: initialisation
// binds the transport and reads the inquiry data under the device lock, the per-model
// configuration, termination, and the device switch of SelectDevice with its way back.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/families/Z3.h"
#include "devcore/os/FixedText.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/tests/ScanJobPages.h"
#include "devcore/tests/UsbTransportFixture.h"
#include "devcore/transport/DeviceSelection.h"

namespace devcoretest {
namespace {

// Short enough for a test, long enough for a free lock to be taken at once.
constexpr DWORD kShortLockWaitMs = 300;
// How long a helper thread waits at most for the test to let it go.
constexpr std::chrono::seconds kHolderLimit{20};

// Each test starts with one simulated scanner plugged in at kFirstInstance and with the
// process-wide state (platform, selection, status, lock state, transport) reset. The tests drive
// the driver's real exports, which keep their state in globals, so whatever SetUp sets up must be
// undone in TearDown or it would leak into the next test.
class ScannerLifecycle : public LogTest {
 protected:
  void SetUp() override {
    StartLog(2);
    // The platform installed before must be ended before pPlatform is overwritten, otherwise the
    // pointer to it would be lost. From then on the process owns the HookedPlatform and the
    // fixture keeps only a plain pointer for setting hooks.
    DestroyPlatformObject();
    // On the heap: TerminateDriver ends the process's platform object.
    platform = new HookedPlatform;
    pPlatform = platform;
    gCtrlState = CTRL_IDLE;
    gErrorCode = 0;
    pScannerIO = nullptr;
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    scanner = Plug(kFirstInstance, "FLSIM00001");
  }
  void TearDown() override {
    // The scanner object goes first because deleting it terminates the driver, which still works
    // with the transport, the platform and the plugged scanner. The kept device listing and the
    // platform follow, and the simulated scanners are unplugged only after nothing refers to them.
    CScanner::DeleteScannerObject();
    CUSBobject::DropDevices();
    DestroyPlatformObject();
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    gCtrlState = CTRL_IDLE;
    second.reset();
    scanner.reset();
    LogTest::TearDown();
  }

  // Plugs a simulated scanner in under the given instance and serial number. The configuration is
  // taken by value, so setting the serial number leaves the caller's copy as it was. The returned
  // pointer keeps the scanner plugged in, and resetting it unplugs it. A failed start is only an
  // EXPECT because the ASSERT macros cannot be used in a function that returns a value.
  std::unique_ptr<PluggedScanner> Plug(const std::u16string& instance, const std::string& serial,
                                       sim::EngineConfig config = MakersEngine()) {
    config.serialNumber = serial;
    auto plugged = std::make_unique<PluggedScanner>(root.path(), instance, config);
    EXPECT_TRUE(plugged->started);
    return plugged;
  }

  // Gives the listed scanner other ids (and the name that goes with them), as a device of
  // another model would have.
  void Relabel(WORD vid, WORD pid) {
    // The ids are captured by value because the hook runs later, when the device is listed, long
    // after this call has returned. Only the listing entry changes: commands still go to the same
    // simulated engine. For 0x2F4C and 0x1001 the name becomes "usb:0x2f4c:0x1001", the
    // lower-case, four-digit spelling that the tests pass to SelectDevice.
    platform->onListed = [vid, pid](DevInfoUSB& device) {
      device.Info.LinkIds.USB.wVendorId = vid;
      device.Info.LinkIds.USB.wProductId = pid;
      CopyFixedText(device.Info.szDeviceName, sizeof device.Info.szDeviceName,
                    plat::format("usb:0x%04x:0x%04x", vid, pid));
    };
  }

  // strnlen bounds the read to kSelectionSize, so a name that fills the buffer without a
  // terminator is still read within it.
  static std::string Selection() { return std::string(gSelectedDevice, strnlen(gSelectedDevice, kSelectionSize)); }

  // The report lines after the heading, without their tabs, comma and line end.
  static std::vector<std::string> ReportedFlags(const CScanner& s) {
    const std::string& report = s.ConfigurationReport();
    const std::string heading = "SetMachineConfiguration:\r\n";
    EXPECT_EQ(report.substr(0, heading.size()), heading);
    std::vector<std::string> flags;
    const std::string prefix = "\t\t\t\t\t\t";
    // Each entry is six tabs, the flag's name and ",\r\n". For KSV the entry is 12 characters
    // long: the end is found 9 characters in, the 3 characters after the tabs are taken, and the
    // next entry starts 3 after the end. A report with nothing after its heading skips the loop
    // and gives an empty list.
    for (std::size_t at = heading.size(); at < report.size();) {
      const std::size_t end = report.find(",\r\n", at);
      // The loop must stop at a malformed line, since the position would not advance and the same
      // line would be examined forever. Once the prefix has matched, the end lies at least six
      // characters on, because the tabs hold no comma, so the length taken below cannot wrap.
      if (end == std::string::npos || report.compare(at, prefix.size(), prefix) != 0) {
        ADD_FAILURE() << "malformed report line at " << at << ": " << report;
        break;
      }
      flags.push_back(report.substr(at + prefix.size(), end - at - prefix.size()));
      at = end + 3;
    }
    return flags;
  }

  HookedPlatform* platform = nullptr;  // the process's platform until TerminateDriver
  std::unique_ptr<PluggedScanner> scanner;
  // Stays empty except in the test that switches between two scanners.
  std::unique_ptr<PluggedScanner> second;
};

TEST_F(ScannerLifecycle, InitializeDriverBindsThePluggedScannerAndReadsItsInquiryUnderTheLock) {
  ASSERT_TRUE(InitializeDriver());
  CScanner* object = CScanner::ScannerObject();
  ASSERT_NE(object, nullptr);
  // The class is checked as well as the two values below, because a plain scanner object also sets
  // 75 and 8: the values alone would not show that the Z3 class was chosen.
  EXPECT_NE(dynamic_cast<CZ3*>(object), nullptr) << "this product's engine family";
  EXPECT_EQ(gMinResolution.load(), 75);
  EXPECT_EQ(gLampWarmUpTime.load(), 8u);
  EXPECT_NE(pScannerIO, nullptr);
  EXPECT_EQ(Selection(), "usb:0x3e8b:0x5a17:FLSIM00001") << "the bound device names the selection";

  // TEST UNIT READY, then the inquiry's header and its whole answer, last.
  const std::vector<Bytes> blocks = scanner->CommandBlocks();
  // Only the last three blocks are compared, counted from the end, so commands sent earlier do not
  // matter. The size must be asserted first: with two blocks, the unsigned size() - 3 would wrap
  // to a huge index.
  ASSERT_GE(blocks.size(), 3u);
  EXPECT_EQ(blocks[blocks.size() - 3], kTestUnitReadyBlock);
  EXPECT_EQ(blocks[blocks.size() - 2], kInquiryHeaderBlock);
  EXPECT_EQ(blocks[blocks.size() - 1], kInquiryWholeBlock);

  const InquiryData& inquiry = object->Inquiry();
  // The identification fields have a fixed width and are padded with blanks, so the lengths 8 and
  // 16 are given explicitly. "Feedlark 5180" has 13 characters and the expected text carries the
  // three blanks that fill it up.
  EXPECT_EQ(std::string(inquiry.VendorIdent, 8), "MERROWIN");
  EXPECT_EQ(std::string(inquiry.ProductIdent, 16), "Feedlark 5180   ");
  EXPECT_EQ(WORD{inquiry.ADFMaxWidth}, 2550) << "16-bit fields in host order";
  EXPECT_EQ(inquiry.UltrasonicSensorCount, 1);
  EXPECT_TRUE(Logged("============= Inquiry ============="));
  EXPECT_TRUE(Logged(std::string(35, '=')));
  EXPECT_TRUE(Logged("SetMachineConfiguration Out"));
  EXPECT_TRUE(Logged("CScanner::Initialize_Driver() = 1"));
  EXPECT_TRUE(Logged("<== InitializeDriver=1"));
  EXPECT_EQ(gCtrlState.load(), CTRL_IDLE) << "the lock is left after the inquiry";
}

TEST_F(ScannerLifecycle, ThisProductReportsItsSixFlagsAndHasItsInquiryCorrected) {
  ASSERT_TRUE(InitializeDriver());
  const CScanner& object = *CScanner::ScannerObject();
  EXPECT_EQ(ReportedFlags(object),
            (std::vector<std::string>{"Force No BatchScan", "U-Shape ADF scanner", "ReadBackground Max Size",
                                      "Device use black background", "MERROWIND", "No_READ_MODELNAME_FROM_NVRAM"}));
  const MachineFlags& f = object.Flags();
  // The same six settings are checked twice, once as report text and once as the flags themselves,
  // because the two could drift apart when a flag is added. The next check holds the remaining
  // flags to false, so a flag set by mistake is noticed even when the report leaves it out.
  EXPECT_TRUE(f.bForceNoBatchScan && f.bUShapeADF && f.bReadBackgroundMaxSize && f.bBlackBackground && f.bMerrowind &&
              f.bNoReadModelNameFromNVRAM);
  EXPECT_FALSE(f.bForceReadAccessories || f.bADFIsOptional || f.bReadBackgroundLinePerLine || f.bWhiteBackground ||
               f.bAlwaysPageScan || f.bMediaCheckRead2Bytes || f.b15MDriverBuffer || f.bNoReadCaliFormatPerPage ||
               f.bDriverNotDoPixelBound || f.bDriverDoGamma || f.bKSV || f.bDisableSwitchStrip ||
               f.bContScanEOPToNextPage);

  // What the device sent, as the transport keeps it.
  const BYTE* sent = pScannerIO->InquiryCache();
  // These two assertions are preconditions. If the device already sent 8, or did not offer the
  // ability bit, the checks on the corrected copy would pass without any correction having taken
  // place.
  ASSERT_NE(sent[offsetof(InquiryData, ErrorDiffusionPixelBound)], 8) << "the device sends another bound";
  ASSERT_NE(sent[offsetof(InquiryData, AbilityEx5)] & 0x04, 0) << "the device offers scan-length tuning";
  const InquiryData& inquiry = object.Inquiry();
  EXPECT_EQ(inquiry.ErrorDiffusionPixelBound, 8);
  EXPECT_EQ(inquiry.ErrorDiffusionNum, 1);
  // The mask 0x06 covers the bits 0x02 and 0x04, and both must be clear in the object's copy. The
  // transport's cache still holds 0x04, which shows that the correction is made in the copy and
  // not in the bytes received.
  EXPECT_EQ(inquiry.AbilityEx5 & 0x06, 0);
  EXPECT_EQ(inquiry.AbilityEx7 & 0x10, 0);
  EXPECT_EQ(inquiry.LineartPixelBound, sent[offsetof(InquiryData, LineartPixelBound)]) << "other fields as sent";
}

TEST_F(ScannerLifecycle, ADeviceBoundAboveEightIsCutForTheApplicationUnlessTheModelSaysOtherwise) {
  sim::EngineConfig config = MakersEngine();
  config.profile.inquiry.lineartPixelBound = 16;
  config.profile.inquiry.colorPixelBound = 32;
  config.profile.inquiry.grayPixelBound = 8;
  // The old scanner must be unplugged in a statement of its own. The assignment alone would run
  // Plug first and destroy the old scanner afterwards, so two scanners would be plugged in at the
  // same instance for a while.
  scanner.reset();
  scanner = Plug(kFirstInstance, "FLSIM00001", config);
  ASSERT_TRUE(InitializeDriver());
  const CScanner& object = *CScanner::ScannerObject();
  // One scan mode with the bound the device sent and the bound told to the application. Line art
  // goes from 16 to 8, grey stays at 8 because it is not above the limit, and colour goes from 32
  // to 2, not to 8. Mode 5 is not in the list.
  struct Expected {
    std::size_t mode;
    BYTE device;
    BYTE application;
  };
  // The simulated engine sends its halftone and error-diffusion bounds as its line-art bound.
  for (const Expected& e : {Expected{0, 16, 8}, Expected{1, 16, 8}, Expected{2, 8, 8}, Expected{3, 32, 2},
                            Expected{4, 32, 2}, Expected{6, 32, 2}}) {
    EXPECT_EQ(object.PixelBound(e.mode).byFWPixelBound, e.device) << "mode " << e.mode;
    EXPECT_EQ(object.PixelBound(e.mode).byAPPixelBound, e.application) << "mode " << e.mode;
  }
  EXPECT_TRUE(Logged("....Lineart PixelBound to AP = 8"));
  EXPECT_TRUE(Logged("....Color PixelBound to AP = 2"));
  // Grey logs no such line because its bound of 8 was not changed. This has to be checked before
  // the second model is initialised, as the log goes on collecting lines.
  EXPECT_FALSE(Logged("....Gray PixelBound to AP"));

  // A model that keeps the device's bounds for the application.
  CScanner::DeleteScannerObject();
  // The object has been deleted above, so SelectDevice only records the selection and the
  // InitializeDriver that follows builds a new object for the new ids. The engine is the same and
  // still sends 16 and 32, so the different outcome comes from the model alone.
  Relabel(0x2F4C, 0x5004);
  ASSERT_TRUE(SelectDevice("usb:0x2f4c:0x5004"));
  ASSERT_TRUE(InitializeDriver());
  const CScanner& other = *CScanner::ScannerObject();
  EXPECT_EQ(ReportedFlags(other), std::vector<std::string>{"DRIVER_NOT_DO_PIXELBOUND"});
  EXPECT_EQ(other.PixelBound(0).byAPPixelBound, 16);
  EXPECT_EQ(other.PixelBound(3).byAPPixelBound, 32);
}

TEST_F(ScannerLifecycle, OtherModelsGetTheirGroupsFlags) {
  struct Case {
    WORD vid;
    WORD pid;
    std::vector<std::string> flags;
  };
  const std::vector<Case> cases = {
      {0x2F4C,
       0x1118,
       {"Force No BatchScan", "U-Shape ADF scanner", "Force read accessories", "ADF is optional",
        "CONT_SCAN_EOP_TO_NEXTPAGE"}},
      {0x2F4C, 0x1001, {"Force No BatchScan"}},
      {0x6E33, 0x7001, {"Force No BatchScan", "KSV", "Device use white background", "No_READ_MODELNAME_FROM_NVRAM"}},
      {0x3E8B,
       0x5A25,
       {"Force No BatchScan", "MEDIACHECK_READ_2BYTES", "15M_DRIVER_BUFFER", "NO_READ_CALI_FORMAT_PERPAGE",
        "Device use white background", "DRIVER_NOT_DO_PIXELBOUND", "MERROWIND", "No_READ_MODELNAME_FROM_NVRAM",
        "DRIVER_DO_GAMMA"}},
      {0x2F4C, 0x5014, {}},
  };
  for (const Case& c : cases) {
    // The old object must go in each round, because an existing one is reused whatever the
    // selection says and would report the previous model's flags. The kept listing is dropped too,
    // so that the device is listed again and passes through the hook with the new ids.
    CScanner::DeleteScannerObject();
    CUSBobject::DropDevices();
    Relabel(c.vid, c.pid);
    ASSERT_TRUE(SelectDevice(plat::format("usb:0x%04x:0x%04x", c.vid, c.pid).c_str()));
    ASSERT_TRUE(InitializeDriver()) << c.pid;
    const CScanner& object = *CScanner::ScannerObject();
    EXPECT_EQ(ReportedFlags(object), c.flags) << std::hex << c.pid;
    // The last case reports no flag at all and still has this one set. The report therefore shows
    // the flags of the model's group, and not this later setting that applies to each model here.
    EXPECT_TRUE(object.Flags().bForceNoBatchScan) << "set for every model in the end";
  }
}

// Holds the device lock of a device on a thread of its own until the test lets it go.
class LockHolder {
 public:
  // The thread opens its own control object on the device's name, enters the lock, reports the
  // outcome and then sleeps until it is released. Entering, leaving and releasing happen on that
  // one thread. The name is copied into the thread, while the promises are reached through this,
  // so the holder must stay where it is until the thread has been joined.
  explicit LockHolder(const std::string& objectName) {
    m_thread = std::thread([this, objectName] {
      AccessCtrlObject lock;
      InitialAccessCtrl(&lock, objectName.c_str());
      const bool entered = AccessCtrl(&lock, "Holder", CTRL_COMMAND, false);
      // The outcome is reported even when the lock was not entered, so Entered returns false
      // instead of blocking. The wait that follows is bounded by kHolderLimit: after 20 seconds
      // the lock is given up even if the test has not let go.
      m_entered.set_value(entered);
      m_release.get_future().wait_for(kHolderLimit);
      if (entered) AccessCtrl(&lock, "Holder", CTRL_IDLE, true);
      ReleaseAccessCtrl(&lock);
    });
  }
  ~LockHolder() {
    // The release must come before the join, otherwise the join would last until the 20-second
    // limit. When the destructor returns, the thread has finished and no longer holds the lock.
    m_release.set_value();
    m_thread.join();
  }
  // May be called once per holder, because a promise hands out its future only once and a second
  // get_future throws.
  bool Entered() { return m_entered.get_future().get(); }

 private:
  std::promise<bool> m_entered;
  std::promise<void> m_release;
  std::thread m_thread;
};

TEST_F(ScannerLifecycle, ABusyDeviceFailsTheConfigurationExceptForTheK612GModels) {
  // The busy case has to wait for the lock to time out, so the wait is cut to 300 ms to keep the
  // test quick.
  platform->SetMutexWaitForTesting(kShortLockWaitMs);
  for (const bool k612g : {false, true}) {
    CScanner::DeleteScannerObject();
    CUSBobject::DropDevices();
    if (k612g) {
      Relabel(0x2F4C, 0x1001);
      ASSERT_TRUE(SelectDevice("usb:0x2f4c:0x1001"));
    }
    // The device is listed (and its listing kept) while it is free.
    ASSERT_TRUE(InitializeDriver()) << k612g;
    LockHolder holder(scanner->ObjectName());
    ASSERT_TRUE(holder.Entered());
    // A failing initialisation keeps a status that was set earlier, so the status must be cleared
    // for the wait's own failure to show. For the K612G round the same zero proves that the missed
    // lock is not recorded as a failure. The holder lives until the end of the round, so the next
    // round finds the device free again.
    gErrorCode = 0;
    if (k612g) {
      EXPECT_TRUE(InitializeDriver()) << "these models go on without the lock";
      EXPECT_EQ(gErrorCode.load(), 0u);
    } else {
      EXPECT_FALSE(InitializeDriver());
      EXPECT_EQ(gErrorCode.load(), STATUS_WAIT_FAILED);
      EXPECT_TRUE(Logged("CScanner::Initialize_Driver() = 0"));
    }
  }
}

// A K612G model goes on without the device lock it could not get, but only asks the engine:
// no pipe reset and no unit reset, which would end the page whoever holds the device is
// scanning.
TEST_F(ScannerLifecycle, AK612GModelWithoutTheLockLeavesTheHoldersPageRunning) {
  platform->SetMutexWaitForTesting(kShortLockWaitMs);
  Relabel(0x2F4C, 0x1001);
  ASSERT_TRUE(SelectDevice("usb:0x2f4c:0x1001"));
  ASSERT_TRUE(InitializeDriver());
  // The holder's page: its window and SCAN went out, and its sheet is in the feeder path.
  ASSERT_TRUE(scanner->engine->loadFeederPattern(1));
  ASSERT_TRUE(LampOn()) << gErrorCode.load();
  const ScanParam page = Small(Page(SCANMODE_GRAY, SCANMETHOD_ADF));
  ASSERT_TRUE(pScannerIO->SetWindowCmd(page, false)) << gErrorCode.load();
  ASSERT_TRUE(pScannerIO->ScanCmd(false)) << gErrorCode.load();
  ASSERT_EQ(scanner->engine->feederCount(), 0u);
  LockHolder holder(scanner->ObjectName());
  ASSERT_TRUE(holder.Entered());
  // With the log emptied here, the comparison below can demand exactly three blocks, and one extra
  // command would break it. The empty output tray covers what command blocks might not show: a
  // page that was ended would have pushed the sheet out.
  scanner->engine->clearCommandLog();

  EXPECT_TRUE(InitializeDriver()) << gErrorCode.load();
  EXPECT_EQ(scanner->CommandBlocks(),
            (std::vector<Bytes>{kTestUnitReadyBlock, kInquiryHeaderBlock, kInquiryWholeBlock}));
  EXPECT_TRUE(scanner->engine->outputTray().empty()) << "the holder's page was ended";
}

TEST_F(ScannerLifecycle, ACommandThatFailsEndsTheConfigurationWithItsStatus) {
  ASSERT_TRUE(InitializeDriver());
  // The scanner disappears while the object, the transport and the listing still exist, so the
  // second InitializeDriver gets as far as a command that cannot succeed. Which status results is
  // left open, only that it is not 0.
  scanner.reset();  // unplugged
  gErrorCode = 0;
  EXPECT_FALSE(InitializeDriver());
  EXPECT_NE(gErrorCode.load(), 0u);
}

TEST_F(ScannerLifecycle, TerminateDriverReleasesTheDeviceAndInitializeDriverStartsOver) {
  ASSERT_TRUE(InitializeDriver());
  // The name is copied now, so that after termination the test can try the very lock the driver
  // used.
  const std::string objectName = scanner->ObjectName();
  EXPECT_TRUE(TerminateDriver());
  // TerminateDriver has ended the platform this pointed to, so the pointer must not be used again.
  platform = nullptr;
  EXPECT_EQ(CScanner::ScannerObject(), nullptr);
  EXPECT_EQ(pScannerIO, nullptr) << "the transport is released";
  EXPECT_EQ(Selection(), "");
  EXPECT_TRUE(Logged("<=CScanner::ClearResources"));
  {
    // Another holder gets the device lock at once.
    LockHolder holder(objectName);
    EXPECT_TRUE(holder.Entered());
  }
  // The holder's block has ended by now, which matters because this model fails to initialise
  // while another holder has the lock. The driver starts here without the fixture's HookedPlatform
  // and still finds the same scanner.
  ASSERT_TRUE(InitializeDriver());
  EXPECT_EQ(Selection(), "usb:0x3e8b:0x5a17:FLSIM00001");
}

TEST_F(ScannerLifecycle, InitializeDriverAgainReusesTheObject) {
  ASSERT_TRUE(InitializeDriver());
  CScanner* first = CScanner::ScannerObject();
  ASSERT_TRUE(InitializeDriver());
  EXPECT_EQ(CScanner::ScannerObject(), first);
}

TEST_F(ScannerLifecycle, ASecondGetScannerObjectReturnsTheSameObjectWhateverTheSelection) {
  ASSERT_TRUE(InitializeDriver());
  CScanner* first = CScanner::ScannerObject();
  // A device of another family, and none at all.
  for (const char* selection : {"usb:0x2f4c:0x5000", "usb:0x1111:0x2222"}) {
    // The selection is written directly, because SelectDevice would replace the object. Clearing
    // the buffer first leaves nothing of the longer name, serial number included, behind the
    // shorter one.
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    std::strcpy(gSelectedDevice, selection);
    EXPECT_EQ(CScanner::GetScannerObject(), first) << selection;
  }
}

TEST_F(ScannerLifecycle, SelectDeviceSwitchesAnInitialisedDriverToAnotherScanner) {
  second = Plug(kSecondInstance, "FLSIM00002");
  ASSERT_TRUE(InitializeDriver());
  EXPECT_EQ(Selection(), "usb:0x3e8b:0x5a17:FLSIM00001");
  scanner->engine->clearCommandLog();
  second->engine->clearCommandLog();
  // The first InitializeDriver has already logged a successful initialisation. Remembering the
  // number of lines here lets the search below see only what the switch itself logged.
  const std::size_t before = Texts().size();

  ASSERT_TRUE(SelectDevice("usb:0x3e8b:0x5a17:FLSIM00002"));
  EXPECT_NE(CScanner::ScannerObject(), nullptr);
  // The old object is deleted (its destructor terminates it) before the new one is made and
  // initialised. Its address says nothing: the allocator may hand it to the new object.
  const std::vector<std::string> after = TextsAfter(before);
  const auto has = [&](const std::string& text) {
    return std::find_if(after.begin(), after.end(),
                        [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  const auto terminated = has("CScanner::Terminate_Driver out");
  const auto initialised = has("CScanner::Initialize_Driver() = 1");
  EXPECT_NE(terminated, after.end()) << "the old object is deleted";
  EXPECT_NE(initialised, after.end()) << "a new object is initialised";
  // The positions are compared as indexes into the new lines. If the second text were missing, its
  // index would be the size of the list and this check alone could pass, which is why both are
  // first checked against the end.
  EXPECT_LT(terminated - after.begin(), initialised - after.begin()) << "the old object goes first";
  EXPECT_EQ(Selection(), "usb:0x3e8b:0x5a17:FLSIM00002");
  const std::vector<Bytes> blocks = second->CommandBlocks();
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.back(), kInquiryWholeBlock) << "the new scanner is configured";
  EXPECT_TRUE(Logged("<== SelectDevice=1"));
}

TEST_F(ScannerLifecycle, AFailingSelectionBringsThePreviousDeviceBackInitialised) {
  ASSERT_TRUE(InitializeDriver());
  const std::string previous = Selection();
  // Clearing the log here means that the inquiry block found later can only come from bringing the
  // previous device back.
  scanner->engine->clearCommandLog();
  gErrorCode = 0;

  EXPECT_FALSE(SelectDevice("usb:0x1234:0x5678"));
  EXPECT_EQ(Selection(), previous);
  CScanner* object = CScanner::ScannerObject();
  ASSERT_NE(object, nullptr);
  EXPECT_NE(dynamic_cast<CZ3*>(object), nullptr) << "built for the previous device again";
  EXPECT_EQ(std::string(object->Inquiry().ProductIdent, 16), "Feedlark 5180   ") << "and initialised";
  EXPECT_EQ(scanner->CommandBlocks().back(), kInquiryWholeBlock);
  // Bringing the previous device back succeeds, commands included, and must not wipe out the
  // status of the failed selection, as this is how the caller learns the reason.
  EXPECT_EQ(gErrorCode.load(), STATUS_TRANSFER_FAILED) << "the status tells why the selection failed";
  EXPECT_TRUE(Logged("<== SelectDevice=0"));
}

TEST_F(ScannerLifecycle, WithoutAnObjectASelectionWaitsForInitializeDriver) {
  // No such scanner is plugged in, and the call still succeeds: without an object the name is only
  // stored, and whether the device exists comes out in InitializeDriver.
  ASSERT_TRUE(SelectDevice("usb:0x1234:0x5678"));
  EXPECT_EQ(CScanner::ScannerObject(), nullptr);
  EXPECT_TRUE(scanner->CommandBlocks().empty()) << "nothing is sent";
}

TEST_F(ScannerLifecycle, TheStatusQueryTellsTheLastFailure) {
  ASSERT_TRUE(SelectDevice("usb:0x1234:0x5678"));
  EXPECT_FALSE(InitializeDriver());
  DWORD status = 0;
  // No scan job is open, so the query answers with the global status that the failed
  // initialisation left.
  EXPECT_TRUE(GetScannerStatusEx(0, 0, 0, &status));
  EXPECT_EQ(status, STATUS_TRANSFER_FAILED);
}

}  // namespace
}  // namespace devcoretest
