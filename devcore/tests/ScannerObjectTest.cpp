// The scanner object without a device: its construction and the classes of the engine
// families, the shared bodies of its operation table, the status query with and without a
// scan job, and the exports with and without a scanner object.
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/exports/ExportOrdinals.h"
#include "devcore/factory/ScannerFactory.h"
#include "devcore/families/Z3.h"
#include "devcore/os/Platform.h"
#include "devcore/os/WinPlatform.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/tests/AppReaderSetUp.h"
#include "devcore/tests/ExportCalls.h"
#include "devcore/tests/LogFixture.h"
#include "devcore/transport/DeviceSelection.h"

namespace devcoretest {
namespace {

// A status no operation sets, to see that a call leaves the status alone.
constexpr DWORD kUntouchedStatus = 77;

// No simulated scanner is plugged in here, so objects are built directly from a device description
// or by exports that find no device. Building an object also changes process-wide values, which is
// why TearDown restores more than the selection.
class ScannerObject : public LogTest {
 protected:
  void SetUp() override {
    StartLog(2);
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    gErrorCode = 0;
  }
  void TearDown() override {
    // The object must be deleted while the platform still exists, since its mutex is destroyed
    // through the platform.
    CScanner::DeleteScannerObject();
    DestroyPlatformObject();
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    // Each object built writes these two values and they outlive it, so without the reset the
    // family used last would show through in the next test.
    gMinResolution = kDefaultMinResolution;
    gLampWarmUpTime = kDefaultLampWarmUpTime;
    LogTest::TearDown();
  }
};

// A scanner whose scan job a test opens, with the page ring it fills.
class JobScanner : public CScanner {
 public:
  // The job state and the page ring are set separately, because a job can be open before it has a
  // ring. The ring's entries are value-initialised, so a page has no error until SetPageError
  // gives it one.
  void OpenJob(bool withRing) {
    bInAPJobState = 1;
    if (withRing) m_Pipeline.State().entries = std::make_unique<ImageHeader[]>(kImageHeaderCount);
  }
  // The ring is left in place, so a test can show that the job state, and not the presence of a
  // ring, decides which status is reported.
  void CloseJob() { bInAPJobState = 0; }
  void SetApplicationPage(LONG index) { AppReaderSetUp::State(m_Reader).pageIndex = index; }
  void SetPageError(std::size_t index, DWORD error) { m_Pipeline.FailPage(static_cast<LONG>(index), error); }
  // Sets both counters of each side, the page and its index, to the same number.
  // SetApplicationPage moves only the index, which is enough to choose the entry that the status
  // query reads.
  void SetPages(LONG application, LONG reading) {
    AppReaderSetUp::State(m_Reader).page = AppReaderSetUp::State(m_Reader).pageIndex = application;
    m_Pipeline.State().ioPage = m_Pipeline.State().ioPageIndex = reading;
  }
  std::pair<LONG, LONG> ApplicationPage() const { return {m_Reader.Page().load(), m_Reader.PageIndex().load()}; }
  std::pair<LONG, LONG> ReadingPage() const { return {Stages().ioPage.load(), Stages().ioPageIndex.load()}; }
  bool HasRing() const { return Stages().entries != nullptr; }
};

// The platform with its mutexes or its events failing as the machine's do when it runs out
// of them.
class FailingPlatform : public CWinPlatform {
 public:
  bool failMutex = false;
  bool failEvent = false;
  int mutexesDestroyed = 0;

  // With the switch off this is the ordinary platform. With it on, the call stores the status,
  // returns false and leaves the handles as they were, so the caller has no mutex to clean up.
  bool MyCreateMutex(plat::Mutex& hMutex, plat::Mutex& hUnused, DWORD& status, bool global,
                     const char* objectName) override {
    if (!failMutex) return CWinPlatform::MyCreateMutex(hMutex, hUnused, status, global, objectName);
    status = STATUS_SYSTEM_OBJECT_FAILED;
    return false;
  }
  void MyDestroyMutex(plat::Mutex& hMutex) override {
    // Only a live handle counts, so destroying a mutex that was never made does not raise the
    // number. The count is taken before the base class gets the handle.
    if (hMutex) ++mutexesDestroyed;
    CWinPlatform::MyDestroyMutex(hMutex);
  }
  bool MyCreateCond(plat::Event& hEvent, plat::Event& hUnused, DWORD& status, bool global,
                    const char* eventName) override {
    if (!failEvent) return CWinPlatform::MyCreateCond(hEvent, hUnused, status, global, eventName);
    status = STATUS_SYSTEM_OBJECT_FAILED;
    return false;
  }
};

DevInfoEx DeviceOfFamily(DWORD asicType) {
  // The other fields are zeroed, so the choice of class can rest on the ASIC type alone.
  DevInfoEx device{};
  device.ASICtype = asicType;
  return device;
}

TEST_F(ScannerObject, EachEngineFamilyGetsItsClassAndSetsItsValues) {
  struct Case {
    DWORD asicType;
    bool z3;
    WORD minResolution;
    ULONGLONG warmUp;
  };
  // Built one after the other: the object built last decides the values.
  const Case cases[] = {
      {ASIC_2, false, 50, 1},      {ASIC_Z3, true, 75, 8}, {ASIC_KQ4100, false, 50, 1}, {ASIC_Q7, false, 75, 8},
      {ASIC_KQ8100, false, 75, 1}, {0, false, 75, 8},      {ASIC_2, false, 50, 1},      {99, false, 75, 8},
  };
  // The order of the rows matters. ASIC_2 comes again after a row that leaves 75 and 8 and must
  // bring back 50 and 1, and the unknown type 99 must then return to 75 and 8. Values left over
  // from the object before would fail both rows. Types 0 and 99 show that an unlisted type still
  // gets a plain object.
  for (const Case& c : cases) {
    std::unique_ptr<CScanner> scanner(NewScannerObject(DeviceOfFamily(c.asicType)));
    ASSERT_NE(scanner, nullptr) << c.asicType;
    EXPECT_EQ(dynamic_cast<CZ3*>(scanner.get()) != nullptr, c.z3) << c.asicType;
    EXPECT_EQ(gMinResolution.load(), c.minResolution) << c.asicType;
    EXPECT_EQ(gLampWarmUpTime.load(), c.warmUp) << c.asicType;
  }
}

TEST_F(ScannerObject, NoObjectIsMadeWhenThePlatformCannotMakeItsMutexOrEvent) {
  for (const bool mutexFails : {true, false}) {
    // The process owns the platform once pPlatform points to it, so the one from the previous
    // round is ended by DestroyPlatformObject and is not deleted here.
    auto* platform = new FailingPlatform;
    DestroyPlatformObject();
    pPlatform = platform;
    platform->failMutex = mutexFails;
    platform->failEvent = !mutexFails;
    gErrorCode = 0;
    EXPECT_EQ(NewScannerObject(DeviceOfFamily(ASIC_Z3)), nullptr) << mutexFails;
    // The count that follows depends on the order of construction: the mutex is made first, then
    // the event. If the mutex fails there is nothing to destroy, and if the event fails the one
    // mutex already made must be destroyed.
    EXPECT_EQ(gErrorCode.load(), STATUS_SYSTEM_OBJECT_FAILED) << mutexFails;
    // A mutex made before the event failed is not left behind.
    EXPECT_EQ(platform->mutexesDestroyed, mutexFails ? 0 : 1);
  }
  // The exports then have no object to initialise.
  gErrorCode = 0;
  // The platform of the last round is still installed with its event failing, so the object that
  // InitializeDriver tries to make fails in the same way.
  EXPECT_FALSE(InitializeDriver());
  EXPECT_EQ(CScanner::ScannerObject(), nullptr);
  EXPECT_EQ(gErrorCode.load(), STATUS_SYSTEM_OBJECT_FAILED);
}

TEST_F(ScannerObject, WithoutADeviceInitialisationFailsWithTheTransportStatusAndKeepsAPlainObject) {
  EXPECT_FALSE(InitializeDriver());
  EXPECT_EQ(gErrorCode.load(), STATUS_TRANSFER_FAILED);
  CScanner* scanner = CScanner::ScannerObject();
  ASSERT_NE(scanner, nullptr) << "an object is made for no device";
  EXPECT_EQ(dynamic_cast<CZ3*>(scanner), nullptr);
  EXPECT_TRUE(Logged("CScanner::Initialize_Driver() = 0"));
  EXPECT_TRUE(Logged("<== InitializeDriver=0"));
  // A status set before is kept.
  gErrorCode = 150;
  // The second failure has the same cause as the first, but 150 stays: a failing initialisation
  // fills in its status only when none is set. Callers that want the new reason must clear the
  // status first.
  EXPECT_FALSE(InitializeDriver());
  EXPECT_EQ(gErrorCode.load(), 150u);
  EXPECT_EQ(CScanner::ScannerObject(), scanner) << "the object is reused";
}

TEST_F(ScannerObject, InitializeScannerWithoutAnObjectFailsWhenNoDeviceIsFound) {
  // The transfer status shows that the call went looking for a device, instead of just refusing
  // for want of an object.
  EXPECT_FALSE(InitializeScanner());
  EXPECT_EQ(gErrorCode.load(), STATUS_TRANSFER_FAILED);
}

TEST_F(ScannerObject, InitializeScannerIsTrueWheneverAnObjectExists) {
  EXPECT_FALSE(InitializeDriver());  // a device that is not ready: none at all
  gErrorCode = kUntouchedStatus;
  // Only the existence of the object counts. The initialisation before it failed, and the call
  // still answers true and leaves the status alone, so a true result does not mean that the device
  // is ready.
  EXPECT_TRUE(InitializeScanner());
  EXPECT_EQ(gErrorCode.load(), kUntouchedStatus);
}

TEST_F(ScannerObject, TheSharedBodiesAnswerAsTheirKindSays) {
  // True and False return their value and leave the status alone, while NotSupported returns false
  // and sets STATUS_NOT_SUPPORTED. The status is therefore the only thing that tells the last two
  // apart.
  enum class Kind { True, False, NotSupported };
  struct Case {
    const char* name;
    Kind kind;
    std::function<BOOL(CScanner&)> op;
  };
  // These three are captured by reference in the table below, so they must outlive it. The 512
  // bytes are well above the lengths of up to 16 that the calls pass.
  BYTE buffer[512] = {};
  DWORD word = 0;
  char text[64] = "x";
  const std::vector<Case> cases = {
      {"Initialize_Scanner", Kind::True, [](CScanner& s) { return s.Initialize_Scanner(); }},
      {"Send_2D_Convolution_Filter", Kind::True, [&](CScanner& s) { return s.Send_2D_Convolution_Filter(1, buffer); }},
      {"Send_Finish_Cmd", Kind::True, [](CScanner& s) { return s.Send_Finish_Cmd(); }},
      {"Set_Member_Of_Structure", Kind::False,
       [&](CScanner& s) { return s.Set_Member_Of_Structure(1, 2, buffer, 4, &word); }},
      {"ReadContFromScanner", Kind::False, [](CScanner& s) { return s.ReadContFromScanner(); }},
      {"Read_Endorser_NVM_Data", Kind::NotSupported, [&](CScanner& s) { return s.Read_Endorser_NVM_Data(buffer); }},
      {"Read_Edge_Data", Kind::NotSupported, [&](CScanner& s) { return s.Read_Edge_Data(buffer, 0); }},
      {"Send_Control_Raw_Data", Kind::NotSupported, [&](CScanner& s) { return s.Send_Control_Raw_Data(buffer, 1); }},
      {"Read_Raw_Data", Kind::NotSupported, [&](CScanner& s) { return s.Read_Raw_Data(buffer, 16); }},
      {"MFP_Read_FlashRAMInfo", Kind::NotSupported, [&](CScanner& s) { return s.MFP_Read_FlashRAMInfo(buffer); }},
      {"MFP_Read_FlashRAMData", Kind::NotSupported,
       [&](CScanner& s) { return s.MFP_Read_FlashRAMData(0, buffer, 16); }},
      {"MFP_Write_FlashRAMData", Kind::NotSupported,
       [&](CScanner& s) { return s.MFP_Write_FlashRAMData(0, buffer, 16); }},
      {"Send_Fax_Board_Data", Kind::NotSupported, [&](CScanner& s) { return s.Send_Fax_Board_Data(1, 16, buffer); }},
      {"Read_Backup_Data", Kind::NotSupported, [&](CScanner& s) { return s.Read_Backup_Data(buffer, 16); }},
      {"Read_Backup_Info", Kind::NotSupported, [&](CScanner& s) { return s.Read_Backup_Info(buffer); }},
      {"Send_Backup_Data_FinishedEvent", Kind::NotSupported,
       [](CScanner& s) { return s.Send_Backup_Data_FinishedEvent(1); }},
      {"Read_Lcd_Information", Kind::NotSupported, [&](CScanner& s) { return s.Read_Lcd_Information(buffer); }},
      {"Send_App_list_And_CheckSum", Kind::NotSupported,
       [&](CScanner& s) { return s.Send_App_list_And_CheckSum(16, buffer); }},
      {"Send_App_list_Key", Kind::NotSupported, [](CScanner& s) { return s.Send_App_list_Key(); }},
      {"Send_App_List", Kind::NotSupported, [](CScanner& s) { return s.Send_App_List(5); }},
      {"Read_App_List", Kind::NotSupported, [&](CScanner& s) { return s.Read_App_List(&word); }},
      {"Get_LCD_String", Kind::NotSupported, [&](CScanner& s) { return s.Get_LCD_String(text, buffer); }},
      {"Set_LCD_String", Kind::NotSupported, [&](CScanner& s) { return s.Set_LCD_String(text, 1); }},
      {"Send_Asic_Register", Kind::NotSupported, [](CScanner& s) { return s.Send_Asic_Register(0x10, 1); }},
      {"Read_Asic_Register", Kind::NotSupported, [&](CScanner& s) { return s.Read_Asic_Register(0x10, buffer); }},
      {"Detect_Firmware_Status", Kind::NotSupported, [&](CScanner& s) { return s.Detect_Firmware_Status(buffer); }},
      {"Set_ControlPanel_Parm", Kind::NotSupported, [](CScanner& s) { return s.Set_ControlPanel_Parm(0, 1); }},
      {"Get_ControlPanel_Parm", Kind::NotSupported, [&](CScanner& s) { return s.Get_ControlPanel_Parm(0, buffer); }},
      {"Set_Color_Matrix", Kind::NotSupported, [&](CScanner& s) { return s.Set_Color_Matrix(buffer); }},
      {"Set_Convolution", Kind::NotSupported, [](CScanner& s) { return s.Set_Convolution(1, 2, 3, 4, 5, 6); }},
      {"Get_Firmware_Version", Kind::NotSupported, [&](CScanner& s) { return s.Get_Firmware_Version(buffer); }},
      {"Read_Fax_Image", Kind::NotSupported, [&](CScanner& s) { return s.Read_Fax_Image(text, text); }},
      {"Download_Firmware", Kind::NotSupported, [&](CScanner& s) { return s.Download_Firmware(text); }},
  };
  // Type 0 gives the plain class and ASIC_Z3 the derived one, so the table also shows that the Z3
  // class has not replaced one of these bodies with a different answer.
  for (const DWORD family : {DWORD{0}, ASIC_Z3}) {
    std::unique_ptr<CScanner> scanner(NewScannerObject(DeviceOfFamily(family)));
    ASSERT_NE(scanner, nullptr);
    for (const Case& c : cases) {
      // The marker 77 is set again before each call. Starting from 0 would not tell an operation
      // that leaves the status alone from one that clears it, and an earlier refusal would
      // otherwise carry over.
      gErrorCode = kUntouchedStatus;
      const BOOL result = c.op(*scanner);
      EXPECT_EQ(result, c.kind == Kind::True ? 1 : 0) << c.name << ", family " << family;
      EXPECT_EQ(gErrorCode.load(), c.kind == Kind::NotSupported ? STATUS_NOT_SUPPORTED : kUntouchedStatus)
          << c.name << ", family " << family;
    }
  }
}

TEST_F(ScannerObject, EndorserDataAndControlRawDataAreRefusedWith123ThroughTheExports) {
  // Adopting makes this the process's scanner object, which is where the exports look for it. It
  // is then owned there and is deleted in TearDown.
  CScanner::AdoptScannerObject(NewScannerObject(DeviceOfFamily(ASIC_Z3)));
  BYTE record[256] = {};
  gErrorCode = 0;
  EXPECT_FALSE(ReadEndorserNVMData(record));
  EXPECT_EQ(gErrorCode.load(), STATUS_NOT_SUPPORTED);
  gErrorCode = 0;
  EXPECT_FALSE(SendControlRawData(record, 1));
  EXPECT_EQ(gErrorCode.load(), STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(Logged("<== ReadEndorserNVMData=0"));
  EXPECT_TRUE(Logged("<== SendControlRawData=0"));
}

TEST_F(ScannerObject, TheStatusOfAnOpenJobIsItsCurrentPagesError) {
  auto* scanner = new JobScanner;
  CScanner::AdoptScannerObject(scanner);
  // Asks both exports in the same state and returns the byte answer beside the full one, so each
  // step below compares the pair at once.
  auto status = [] {
    BYTE byteStatus = 0;
    DWORD fullStatus = 0;
    EXPECT_TRUE(GetScannerStatus(0, 0, 0, &byteStatus));
    EXPECT_TRUE(GetScannerStatusEx(0, 0, 0, &fullStatus));
    return std::make_pair(byteStatus, fullStatus);
  };
  gErrorCode = 129;
  EXPECT_EQ(status(), std::make_pair(BYTE{129}, DWORD{129})) << "no job";
  scanner->OpenJob(false);
  // The job state alone is not enough: with no ring there is no page entry to read, so the answer
  // falls back to the global 129.
  EXPECT_EQ(status(), std::make_pair(BYTE{129}, DWORD{129})) << "a job before its first page has no ring";
  scanner->OpenJob(true);
  // No application page has been set yet, and the query reads entry 0 instead of indexing with a
  // value that means no page. Its 184 takes precedence over the global 129.
  scanner->SetPageError(0, 184);
  EXPECT_EQ(status(), std::make_pair(BYTE{184}, DWORD{184})) << "before the first page: entry 0";
  scanner->SetApplicationPage(3);
  scanner->SetPageError(3, 2025);
  // The byte is not the low part of the number: cutting 2025 to eight bits would give 233, while
  // the expected answer is 123. A caller that needs the real status has to use GetScannerStatusEx.
  EXPECT_EQ(status(), std::make_pair(BYTE{123}, DWORD{2025})) << "a value above 255 as a byte";
  EXPECT_TRUE(Logged("GetScannerStatusEx = 2025"));
  scanner->SetPageError(3, 0);
  // The global status is still 129 here. The page's 0 must be reported as it is and not be taken
  // as a reason to fall back to the global value.
  EXPECT_EQ(status(), std::make_pair(BYTE{0}, DWORD{0})) << "a good page while the global status holds a failure";
  scanner->CloseJob();
  EXPECT_EQ(status(), std::make_pair(BYTE{129}, DWORD{129})) << "after the job";
}

TEST_F(ScannerObject, ReleasingAJobLeavesThePageCountersReadyForTheNextJobsFirstPage) {
  JobScanner scanner;
  scanner.OpenJob(true);
  // The two sides get different numbers, and neither is 0 or -2, so a counter that ClearResources
  // forgot would stand out.
  scanner.SetPages(7, 5);
  scanner.ClearResources(0);
  EXPECT_FALSE(scanner.HasRing());
  // The application's pair says "no page yet", so that the next job's first page starts at
  // entry 0; the reading side starts at entry 0.
  EXPECT_EQ(scanner.ApplicationPage(), std::make_pair(LONG{-2}, LONG{-2}));
  // The two sides restart at different values: -2 for the application, 0 for reading. Resetting
  // the application's pair to 0 as well would claim that a first page had already been handed
  // over.
  EXPECT_EQ(scanner.ReadingPage(), std::make_pair(LONG{0}, LONG{0}));
}

TEST_F(ScannerObject, ASelectionForWhichNoObjectCanBeMadeFails) {
  auto* platform = new FailingPlatform;
  DestroyPlatformObject();
  pPlatform = platform;
  EXPECT_FALSE(InitializeDriver());
  ASSERT_NE(CScanner::ScannerObject(), nullptr);
  // The switch is thrown only now, because the test needs an object to begin with. SelectDevice
  // then deletes that object and can make neither one for the new device nor one for the old,
  // which leaves no object at all.
  platform->failEvent = true;
  EXPECT_FALSE(SelectDevice("usb:0x3e8b:0x5a17"));
  EXPECT_EQ(CScanner::ScannerObject(), nullptr);
  // The InitializeDriver above left a transfer failure, so this value shows that the failed
  // creation replaced it.
  EXPECT_EQ(gErrorCode.load(), STATUS_SYSTEM_OBJECT_FAILED);
  EXPECT_EQ(std::string(gSelectedDevice), "") << "the previous selection is back";
}

TEST_F(ScannerObject, TheGammaDumpReadsNoMoreThanTheTableHolds) {
  BYTE table[16];
  // The values run from 0 to 240 in steps of 16, so the largest still fits in a byte and
  // neighbouring entries differ in the dump.
  for (BYTE i = 0; i < 16; ++i) table[i] = static_cast<BYTE>(i * 16);
  const std::size_t before = Texts().size();
  // The call fails because there is no scanner object, but the table has been written to the log
  // by then, and the dump is what this test is about.
  EXPECT_FALSE(SetGammaTable(table, 0, sizeof table));
  const std::vector<std::string> lines = TextsAfter(before);
  ASSERT_EQ(lines.size(), 3u) << "entry line, one line of 16 values, exit line";
  // Each value takes four characters, three for the right-aligned number and one blank, so the
  // first twelve show 0, 16 and 32.
  EXPECT_EQ(lines[1].substr(0, 12), "  0  16  32 ");
}

TEST_F(ScannerObject, EveryExportThatReachesAnOperationFailsWithoutAScannerObjectAndChangesNothing) {
  ASSERT_EQ(CScanner::ScannerObject(), nullptr);
  for (const ExportCall& e : OperationExportCalls()) {
    // The marker shows that a refused export sets no status, so a caller cannot learn the reason
    // from it. The last check of the round makes sure that the export did not quietly create an
    // object.
    gErrorCode = kUntouchedStatus;
    EXPECT_FALSE(e.call()) << e.name;
    EXPECT_EQ(gErrorCode.load(), kUntouchedStatus) << e.name;
    EXPECT_EQ(CScanner::ScannerObject(), nullptr) << e.name;
  }
  EXPECT_TRUE(Logged("<== GetLogicalScannerAbility=0")) << "GetScannerAbility logs under the logical name";
  EXPECT_TRUE(Logged("<== ReadScanEx=0"));
}

TEST_F(ScannerObject, TheFixedAnswersAreTrueWithAndWithoutAScannerObject) {
  // The round without an object must come first, because the object adopted in the second round
  // stays until TearDown.
  for (const bool withObject : {false, true}) {
    if (withObject) CScanner::AdoptScannerObject(NewScannerObject(DeviceOfFamily(ASIC_Z3)));
    for (const ExportCall& e : FixedAnswerExportCalls()) {
      gErrorCode = kUntouchedStatus;
      EXPECT_TRUE(e.call()) << e.name << (withObject ? " with" : " without") << " an object";
      EXPECT_EQ(gErrorCode.load(), kUntouchedStatus) << e.name;
    }
  }
  EXPECT_TRUE(Logged("<==> ResetScanner"));
}

TEST_F(ScannerObject, TheTestedExportsAreTheWholeInterface) {
  // These nine have tests of their own, while the others come from the two call tables. A name
  // that appears twice fails at the insert.
  std::set<std::string> tested = {"InitializeDriver",       "InitializeScanner", "TerminateDriver",
                                  "GetDeviceList",          "DestroyDeviceList", "SelectDevice",
                                  "GetOperatingDeviceName", "GetScannerStatus",  "GetScannerStatusEx"};
  for (const ExportCall& e : OperationExportCalls()) EXPECT_TRUE(tested.insert(e.name).second) << e.name;
  for (const ExportCall& e : FixedAnswerExportCalls()) EXPECT_TRUE(tested.insert(e.name).second) << e.name;
  std::set<std::string> all;
  for (const ExportOrdinal& e : kExportOrdinals) all.insert(e.name);
  // The comparison works in both directions: it fails for an export in the ordinal table that no
  // list here covers, and for a listed name that is not exported. A new export therefore needs an
  // entry in one of the lists.
  EXPECT_EQ(tested, all);
}

TEST_F(ScannerObject, DoCancelReachesTheObject) {
  CScanner::AdoptScannerObject(NewScannerObject(DeviceOfFamily(ASIC_Z3)));
  EXPECT_TRUE(DoCancel());
  EXPECT_TRUE(Logged("Do_Cancel, bCancel = TRUE"));
  EXPECT_TRUE(Logged("<== DoCancel=1"));
}

TEST_F(ScannerObject, TerminateDriverDeletesTheObjectClearsTheSelectionAndEndsThePlatform) {
  ASSERT_TRUE(SelectDevice("usb:0x3e8b:0x5a17"));
  // The selection above was only recorded, as there was no object yet. With no device present the
  // initialisation fails, but it leaves an object behind, and that is what TerminateDriver needs
  // here.
  EXPECT_FALSE(InitializeDriver());
  ASSERT_NE(CScanner::ScannerObject(), nullptr);
  EXPECT_TRUE(TerminateDriver());
  EXPECT_EQ(CScanner::ScannerObject(), nullptr);
  // The whole buffer is compared, not just the text up to the first zero, so a remainder of the
  // old name behind a leading zero would be found.
  EXPECT_EQ(std::string(gSelectedDevice, sizeof gSelectedDevice), std::string(sizeof gSelectedDevice, '\0'));
  EXPECT_EQ(pPlatform, nullptr);
  EXPECT_TRUE(Logged("CScanner::Terminate_Driver out"));
  EXPECT_TRUE(Logged("<== TerminateDriver=1"));
  EXPECT_FALSE(LampOn()) << "the exports have no object afterwards";
  // And it starts over.
  EXPECT_FALSE(InitializeDriver());
  // The call above fails again for want of a device. The new object is the proof that the driver
  // can build its state up again after its platform was ended.
  EXPECT_NE(CScanner::ScannerObject(), nullptr);
}

}  // namespace
}  // namespace devcoretest
