// The scanner object: the one object behind every export of the device core. It holds the
// selected device's transport and lock, the inquiry data and the per-model behaviour, and
// owns its collaborators: the scan plan (ScanPlan), the gamma tables (GammaTables), the
// background raster (BackgroundRaster), the page settings (PageSettings), the scan job's
// pipeline with its worker threads and page ring (ScanPipeline) and the application's reads
// (AppReader). Its 84 virtual operations form the operation table that the engine-family
// classes override.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "devcore/image/LineOps.h"
#include "devcore/job/AppReader.h"
#include "devcore/job/PageRing.h"
#include "devcore/job/ScanPipeline.h"
#include "devcore/os/AccessCtrl.h"
#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/records/InquiryBits.h"
#include "devcore/records/InquiryData.h"
#include "devcore/records/ScanParam.h"
#include "devcore/records/ScannerRecords.h"
#include "devcore/scanner/BackgroundRaster.h"
#include "devcore/scanner/GammaTables.h"
#include "devcore/scanner/JobNumber.h"
#include "devcore/scanner/MachineFlags.h"
#include "devcore/scanner/PageSettings.h"
#include "devcore/scanner/ReadingLoop.h"
#include "devcore/scanner/ScanError.h"
#include "devcore/scanner/ScanPlan.h"
#include "devcore/transport/DeviceTable.h"
#include "devcore/transport/IoObject.h"
#include "platform/os/base/Types.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Thread.h"

struct NvmTagFields;  // where a record layout keeps the values set by tag (Nvram.h)

// ---------------------------------------------------------------------------------------
// Process-wide values of the scanner class family, set by the constructor of the class
// built last.

// The lowest resolution the device scans itself (gMinResolution) is the scan plan's (ScanPlan.h).
// The lamp's warm-up time in seconds.
extern std::atomic<ULONGLONG> gLampWarmUpTime;

inline constexpr ULONGLONG kDefaultLampWarmUpTime = 8;

class CScanner {
 public:
  // Builds the object with its mutex and event; throws ScanError with the platform's status
  // when either cannot be created.
  CScanner();
  CScanner(const CScanner&) = delete;
  CScanner& operator=(const CScanner&) = delete;

  // ---- the operation table, in order --------------------------------------------------
  virtual ~CScanner();
  virtual BOOL Initialize_Driver();
  virtual BOOL Initialize_Scanner();
  virtual BOOL Terminate_Driver();
  virtual BOOL Get_Scanner_Ability(ScannerAbility* pAbility, BYTE byIndex);
  virtual BOOL Get_Scanner_AbilityEx(ScannerAbilityEx* pAbilityEx, BYTE byIndex);
  virtual BOOL Read_UltraSonic_Raw_Data(BYTE* pBuffer, DWORD dwSize);
  virtual BOOL Set_Scan_Parameter(const ScanParam* pScanParam);
  virtual BOOL Get_Light_Status(BYTE* pbyStatus);
  virtual BOOL Lamp_On(BYTE byOn);
  virtual BOOL Set_Power_Save_Time(WORD wTime);
  virtual BOOL Send_Power_Off_Time(WORD wTime);
  virtual BOOL Detect_Other_Accessories(BYTE* pData, WORD wLength);
  virtual BOOL Get_ADF_Status(BYTE* pbyStatus);
  virtual BOOL Set_Speed_Mode(BYTE byMode);
  virtual BOOL General_Operation(BYTE byOp, WORD wTag, DWORD dwDataType, WORD wCount, void* pBuffer);
  virtual BOOL Send_UltraSonic_Concern_Area(const WORD* pArea);
  virtual BOOL Manage_Intelligent_MultiFeed_Data(BYTE byMode, DWORD dwSize, DWORD* pData);
  virtual BOOL Reset_Intelligent_MultiFeed_Data();
  virtual BOOL Send_2D_Convolution_Filter(BYTE byEnable, const BYTE* pFilter);
  virtual BOOL Start_Scan_Job();
  virtual BOOL End_Scan_Job();
  virtual BOOL Set_Gamma_Table(const BYTE* pTable, BYTE byType, WORD wSize);
  virtual BOOL Set_Gamma_16Bit_Table(const WORD* pTable, BYTE byColor, WORD wCount);
  virtual BOOL Do_Calibration();
  virtual BOOL Switch_Strip(WORD wColor);
  virtual BOOL Tune_Scan_Length(WORD wDirection, WORD wLines, BYTE byPortion);
  virtual BOOL Get_Background_Raster(BYTE* pBuffer, DWORD dwLength);
  virtual BOOL Start_Scan();
  virtual BOOL Read_Scan_Ex(IO_Status* pIoStatus);
  virtual BOOL Read_Scan_Ex2(IO_Status2* pIoStatus2);
  virtual BOOL Stop_Scan();
  virtual BOOL Do_Cancel();
  virtual BOOL Get_LED_Number(BYTE* pbyNumber);
  virtual BOOL Set_LED_Number(BYTE byNumber);
  virtual BOOL Read_NVM_Data(NVMData* pData);
  virtual BOOL Write_NVM_Data(const NVMData* pData, WORD wQualifier);
  virtual BOOL Initialize_NVM(const NVMInitData* pRequest);
  virtual BOOL Test_NVM();
  virtual BOOL Set_NVRAM_Value(const void* pValue, DWORD dwSize, WORD wTag);
  virtual BOOL Read_Endorser_NVM_Data(void* pData);
  virtual BOOL Send_Finish_Cmd();
  virtual BOOL Get_Raw_Data_Info(RawDataInfo* pInfo);
  virtual BOOL Send_Edge_Data(const EdgeData* pEdge, BYTE byScanMethod);
  virtual BOOL Read_Edge_Data(BYTE* pData, BYTE byScanMethod);
  virtual BOOL Set_Member_Of_Structure(DWORD dwStructure, DWORD dwMember, void* pData, DWORD dwLength,
                                       DWORD* pdwTransferred);
  virtual BOOL Send_Control_Raw_Data(void* pData, DWORD dwArgument);
  virtual BOOL Send_Raw_Data_Control(const RawDataControl* pControl);
  virtual BOOL Shading_Calibration(BYTE byStatus);
  virtual BOOL Read_FlashRAM_Info(FlashRAMInfo* pInfo);
  virtual BOOL Read_FlashRAM_Data(BYTE* pData, DWORD dwSize, BYTE byType);
  virtual BOOL Write_FlashRAM_Data(const BYTE* pData, DWORD dwSize, BYTE byType);
  virtual BOOL Read_Raw_Data(BYTE* pBuffer, DWORD dwLength);
  virtual BOOL MFP_Read_FlashRAMInfo(void* pInfo);
  virtual BOOL MFP_Read_FlashRAMData(DWORD dwAddress, void* pBuffer, DWORD dwSize);
  virtual BOOL MFP_Write_FlashRAMData(DWORD dwAddress, const void* pBuffer, DWORD dwSize);
  virtual BOOL Send_Fax_Board_Data(WORD wType, DWORD dwLength, const void* pData);
  virtual BOOL Read_Push_Button(BYTE* pButtonState);
  virtual BOOL Initial_Button(ButtonInfo* pButton);
  virtual BOOL Read_Backup_Data(BYTE* pData, DWORD dwSize);
  virtual BOOL Read_Backup_Info(void* pInfo);
  virtual BOOL Send_Backup_Data_FinishedEvent(DWORD dwData);
  virtual BOOL Read_Lcd_Information(void* pInfo);
  virtual BOOL Send_App_list_And_CheckSum(WORD wTotalSize, const void* pData);
  virtual BOOL Send_App_list_Key();
  virtual BOOL Send_App_List(DWORD dwChecksum);
  virtual BOOL Read_App_List(DWORD* pdwChecksum);
  virtual BOOL Get_LCD_String(char* pszString, BYTE* pbyLength);
  virtual BOOL Set_LCD_String(const char* pszString, BYTE byLength);
  virtual BOOL Send_Asic_Register(WORD wAddress, BYTE byValue);
  virtual BOOL Read_Asic_Register(WORD wAddress, BYTE* pbyValue);
  virtual BOOL Detect_Firmware_Status(void* pStatus);
  virtual BOOL Set_ControlPanel_Parm(BYTE byIndex, BYTE byValue);
  virtual BOOL Get_ControlPanel_Parm(BYTE byIndex, BYTE* pbyValue);
  virtual BOOL Set_Color_Matrix(const void* pMatrix);
  virtual BOOL Set_Convolution(BYTE byCoef1, BYTE byCoef2, BYTE byCoef3, BYTE byCoef4, BYTE byCoef5, BYTE byScale);
  virtual BOOL Get_Firmware_Version(void* pVersion);
  virtual BOOL Read_Fax_Image(const char* pszPath, char* pszName);
  virtual BOOL Download_Firmware(const char* pszFileName);
  virtual DWORD Get_Read_Size(DWORD dwLineBytes);
  virtual BOOL GetBackgroundImage();
  virtual BOOL GetBackgroundImageByScan();
  virtual BOOL ReadFromScanner();
  virtual BOOL ReadContFromScanner();
  // ---- end of the operation table -----------------------------------------------------

  // Whether the class has a reader of its own for continuous feeding (ReadContFromScanner);
  // a class without one refuses continuous jobs.
  virtual bool ReadsContinuously() const { return false; }

  // Chooses the device for the current selection into pSelectedDevice and returns the
  // process's scanner object, made for the chosen device's engine family when none exists;
  // none when it cannot be made. Defined with the factory (devcore/factory), which knows the
  // families' classes.
  static CScanner* GetScannerObject();
  // The process's scanner object, or none.
  static CScanner* ScannerObject();
  // Deletes the process's scanner object, when there is one.
  static void DeleteScannerObject();

  // The device's configuration: flags, inquiry data and everything taken from it.
  BOOL SetMachineConfiguration();
  // Releases the job's resources, with bEndUpAll also the object's own.
  void ClearResources(DWORD bEndUpAll);
  // The status the status query reports: the application's current page's error while a
  // job is open and the page ring exists, else gErrorCode.
  DWORD GetScannerStatus() const;

  // ---- read by the engine's parts and by tests ----
  const ::InquiryData& Inquiry() const { return InquiryData; }
  const MachineFlags& Flags() const { return m_Flags; }
  const ModePixelBound& PixelBound(std::size_t mode) const { return m_Plan.State().modeBound[mode]; }
  // The report of the last configuration: its heading and a line per flag set.
  const std::string& ConfigurationReport() const { return m_szConfigReport; }
  // Makes scanner the process's scanner object in place of the current one, which is deleted.
  static void AdoptScannerObject(CScanner* scanner);

 protected:
  // The ability records from the inquiry data, the behaviour flags, the accessories status
  // and the NVRAM's model name. The extended record is kept as built; the short one is kept
  // by its operation once the accessories status has had its say.
  BOOL InquiryToAbility(ScannerAbility* pAbility, const ::InquiryData& inquiry);
  BOOL InquiryToAbilityEx(ScannerAbilityEx* pAbilityEx, const ::InquiryData& inquiry);
  // The job guard of the small device operations: a job holds the device (the reading
  // thread works for it, or the application's page lies within the pages already read).
  bool InJob() const;
  // The application is at the rear side of a duplex page delivered with its front.
  bool AtDuplexBackSide() const;
  // The device has buttons (AbilityEx1 bit 6 or a button count).
  bool HasButtons() const;
  // Sends the device gamma table for the device-side drop-out colour; the caller holds
  // the device.
  BOOL SendGammaTable();
  // What a gamma table stored now depends on besides the tables.
  GammaChannelContext GammaContext() const;

  // The scanner object's steps of Set_Scan_Parameter around its scan plan (m_Plan).
  // A job's parameters stay (within the job, or at the rear side of a duplex page): logged
  // with label at level.
  bool KeepsJobParameters(const char* label, DWORD level) const;
  // A new request: the plan's feeder flag and buffers, and the lamp on.
  void PrepareScanRequest(const ScanParam& request);
  // What the class and the device can scan at all: a JPEG mode only with the device's JPEG
  // ability (116), continuous feeding only with a continuous reader (123).
  void CheckScanAbilities(const ScanParam& request) const;
  // The device's side of the checks: paper in the feeder, the accessory of scan method 2.
  void CheckScanDevice(const ScanParam& request);
  // The plan takes the request; a cancel of the previous job's is cleared.
  void TakeScanRequest(const ScanParam& request);
  // The resolutions the device is asked for (after the library's own scaling) within the
  // largest the device reports for the mode; else the request is dropped and refused (116).
  void CheckDeviceResolution();
  // 4-bit gray only as the device scans it: one the library would resize (or take a colour
  // of, or make up to the window) is dropped and refused (151).
  void CheckPackedGrayUnresized();
  // Drops the request the plan took and fails with status.
  [[noreturn]] void RefuseDerivedRequest(DWORD status);

  // ---- the background raster ----
  // The pixels of a background line: the window's, or the feeder's widest with "ReadBackground
  // Max Size", rounded down to the firmware mode's pixel boundary.
  DWORD BackgroundPixels() const;

  // ---- the scan job's pipeline (m_Pipeline) ----
  // The pipeline's state: its stages, page ring, spill files and processing state. It
  // changes through the pipeline's own steps (m_Pipeline).
  const PipelineState& Stages() const { return m_Pipeline.State(); }
  // What the job's stages are made for, from the scan plan.
  StagePlan MakeStagePlan();
  // The pipeline prepared for the job's stages (the ring's page count back into the plan).
  BOOL InitThread();
  // The job's stages started: the feeder's preparation, the pipeline's stages and threads.
  BOOL CreateThreadAndEvent();
  // The reading stage's body, and the page's command sequence it sends.
  BOOL MultiThreadProc();
  BOOL DoDriverJob();
  // The continuous job's one reservation and scan command, after the page's commands;
  // false, with the first page failed, when it could not start.
  bool StartContinuousScan();
  void TellBusyWhenSheetsTaken();
  // This class's hooks in the reading stage's page loop (ReadingLoop.h).
  class PageReader;
  // The feeder's preparation of length and background before the pipeline is sized.
  void PrepareFeederScan();
  // The ring index step entries after index.
  static LONG RingStep(LONG index, LONG step = 1) { return ScanPipeline::RingStep(index, step); }
  // The transfer-both form of the application's request; the duplex job keeps a rear ring.
  bool TransferBoth() const { return m_Plan.TransferBoth(); }
  bool HasRearRing() const { return m_Plan.HasRearRing(); }

  // The driver's processing of the job as the image operations take it.
  ImageChainConfig ChainConfig() const;

 private:
  void BindAccessCtrl();
  void AllocateDriverRecords();
  BOOL ReadInquiry(bool bLockOptional);
  void SetPixelBounds();
  void ResetPageCounters();
  // Waits until done() holds: it looks again whenever the stages signal progress, and at
  // the latest every sliceMs. A wait in which nothing the stages report (their states, the
  // bytes they made, the pages read) moves for the stall bound cancels the job and gives up;
  // false then.
  bool WaitForStages(const std::function<bool()>& done, DWORD sliceMs);
  std::vector<ULONGLONG> StageProgress() const;
  // ---- the page's stop (Stop_Scan) ----
  // The reader's end of the page at entry (with a cancel, the reader at rest); false when
  // the stages stalled.
  bool WaitForReaderAtPageEnd(const ImageHeader& entry);
  // The reader, then every processing stage, done with the page at entry, and each stage
  // at rest; false when the stages stalled.
  bool WaitForStagesAtPageEnd(const ImageHeader& entry);

  static std::atomic<CScanner*> s_pScannerObject;

 protected:
  // ---- links and device data ----
  CIoObject* pScannerIO = nullptr;             // the bound transport
  std::unique_ptr<AccessCtrlObject> pAccCtrl;  // the device lock
  ::InquiryData InquiryData{};
  MachineFlags m_Flags;
  std::string m_szConfigReport;
  // The places of the values Set_NVRAM_Value sets by tag in this class's NVRAM record: a
  // family whose record has a layout of its own sets m_pNvramTagFields in its constructor.
  const NvmTagFields& NvramTagFields() const;
  const NvmTagFields* m_pNvramTagFields = nullptr;  // null: this engine's own record

  // ---- owned collaborators ----
  // The scan plan: the application's and the device's scan parameters and what follows.
  ScanPlan m_Plan{InquiryData, m_Flags};
  // The gamma work tables and the device gamma table.
  GammaTables m_Gamma;
  // The background read before a page.
  BackgroundRaster m_Background;
  // The settings the job sends before each page.
  PageSettings m_Page;
  // The scan job's pipeline: its stages' threads and events, the page ring, the spill files.
  class PipelineLink : public PipelineHost {
   public:
    explicit PipelineLink(CScanner& scanner) : scanner_(scanner) {}
    bool HasRearRing() const override { return scanner_.HasRearRing(); }
    bool ContinuesAfterMultifeed() const override { return scanner_.Plan().scanVar.bMultiFeedContinueReadImage != 0; }
    void RunReadingStage() override { scanner_.MultiThreadProc(); }

   private:
    CScanner& scanner_;
  };
  PipelineLink m_PipelineLink{*this};
  ScanPipeline m_Pipeline{m_PipelineLink};
  // The application's reads (Read_Scan_Ex2's body), and what they ask of the job.
  class ReadLink : public ReadHost {
   public:
    explicit ReadLink(CScanner& scanner) : scanner_(scanner) {}
    ReadPlan Plan() override;
    BOOL StartPage() override { return scanner_.Start_Scan(); }
    BOOL StopPage() override { return scanner_.Stop_Scan(); }
    bool InApplicationJob() const override { return scanner_.bInAPJobState.load() != 0; }

   private:
    CScanner& scanner_;
  };
  ReadLink m_ReadLink{*this};
  // What the reading stage's page loop asks of the job.
  class ReadingLink : public ReadingHost {
   public:
    explicit ReadingLink(CScanner& scanner) : scanner_(scanner) {}
    CIoObject* Transport() override { return scanner_.pScannerIO; }
    const ScanPlanState& ScanState() const override { return scanner_.m_Plan.State(); }
    const MachineFlags& Behaviour() const override { return scanner_.m_Flags; }
    ScanPipeline& JobPipeline() override { return scanner_.m_Pipeline; }
    bool SendPageCommands() override { return scanner_.DoDriverJob() != 0; }
    void LeaveDriverJob() override { scanner_.bInDriverJobState = 0; }
    bool InDriverJob() const override { return scanner_.bInDriverJobState.load() != 0; }

   private:
    CScanner& scanner_;
  };
  ReadingLink m_ReadingLink{*this};
  AppReader m_Reader{m_ReadLink, m_Pipeline.State()};
  // The collaborators' state, one accessor each.
  const ScanPlanState& Plan() const { return m_Plan.State(); }
  const GammaState& Gamma() const { return m_Gamma.State(); }
  const PageSettingsState& Settings() const { return m_Page.State(); }
  const BackgroundState& Raster() const { return m_Background.State(); }

  // Kept records of the device operations.
  std::unique_ptr<BYTE[]> m_pAbility;    // the last ScannerAbility handed out
  std::unique_ptr<BYTE[]> m_pAbilityEx;  // the last ScannerAbilityEx handed out
  ULONGLONG m_qwWarmUpStart = 0;         // seconds; 0 when the lamp is not warming up

  // ---- job and page state ----
  std::atomic<DWORD> bInAPJobState{0};
  std::atomic<DWORD> bInDriverJobState{0};
  DWORD m_bStartFailed = 0;
  // The reading stage found the device in another's use and waited for it.
  bool m_bWaitedForDevice = false;

  // ---- the object's own mutex and event ----
  plat::Mutex m_hObjectMutex;
  plat::Event m_hObjectEvent;  // the end of a page's command sequence
};

// Whether a device is one of the engine maker's models driven by CK612G: its model name
// begins with one of kK612GModelPrefixes (in any case) or its ids are one of kK612GIds.
bool IsK612GDevice(const DevInfoEx& device);
