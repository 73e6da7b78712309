// The scanner object: the one object behind every export of the device core. It holds the
// selected device's transport and lock, the inquiry data and the per-model behaviour, the
// application's and the device's scan parameters, the scan job with its worker threads and
// the page ring. Its 84 virtual operations form the operation table that the engine-family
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

#include "devcore/AccessCtrl.h"
#include "devcore/DebugLog.h"
#include "devcore/DeviceTable.h"
#include "devcore/ErrorCode.h"
#include "devcore/IoObject.h"
#include "devcore/LineOps.h"
#include "devcore/ScanParam.h"
#include "devcore/ScannerRecords.h"
#include "platform/base/Types.h"
#include "platform/kernel/SyncObjects.h"
#include "platform/kernel/Thread.h"

struct NvmTagFields;  // where a record layout keeps the values set by tag (Nvram.h)

// ---------------------------------------------------------------------------------------
// Process-wide values of the scanner class family, set by the constructor of the class
// built last.

// The lowest resolution the device scans itself; lower ones are scaled by the library.
extern std::atomic<WORD> gMinResolution;
// The lamp's warm-up time in seconds.
extern std::atomic<ULONGLONG> gLampWarmUpTime;

inline constexpr WORD kDefaultMinResolution = 75;
inline constexpr ULONGLONG kDefaultLampWarmUpTime = 8;

// ---------------------------------------------------------------------------------------
// Failures inside an operation: a failing step throws its status, the operation catches it
// at its end, stores it in gErrorCode and answers FALSE. The status query tells the caller
// the last status.

class ScanError : public std::exception {
 public:
  explicit ScanError(DWORD status) : m_dwStatus(status) {}
  DWORD Status() const { return m_dwStatus; }
  const char* what() const noexcept override { return "scanner operation failed"; }

 private:
  DWORD m_dwStatus;
};

// Ends the operation with status.
[[noreturn]] inline void FailWith(DWORD status) { throw ScanError(status); }
// Ends the operation with status when ok is false.
inline void Require(bool ok, DWORD status) {
  if (!ok) FailWith(status);
}
// Ends the operation when a transport or platform step failed; that step has set the status.
inline void RequireDone(bool ok) {
  if (!ok) FailWith(gErrorCode.load());
}

// Runs the body of an operation: its result, or FALSE with gErrorCode set when a step threw
// its status (152 for memory that could not be had). No exception leaves it.
template <class Body>
BOOL RunOperation(Body&& body) noexcept {
  try {
    return body() ? 1 : 0;
  } catch (const ScanError& e) {
    gErrorCode = e.Status();
  } catch (const std::bad_alloc&) {
    gErrorCode = STATUS_OUT_OF_MEMORY;
  } catch (...) {
    gErrorCode = STATUS_NOT_SUPPORTED;
  }
  return 0;
}

// The three shared bodies of the operation table.
inline BOOL StubTrue() { return 1; }
inline BOOL StubFalse() { return 0; }
inline BOOL NotSupported() {
  gErrorCode = STATUS_NOT_SUPPORTED;
  return 0;
}

// ---------------------------------------------------------------------------------------
// The device's inquiry data: the 167 bytes of INQUIRY, 16-bit fields in host order (the
// command layer turns them on reception).

#pragma pack(push, 1)
struct InquiryData {
  BYTE ProductQualifier;  // peripheral qualifier and type
  BYTE RMB_DType;
  BYTE IVersion;
  BYTE AENC;
  BYTE AddLength;  // bytes that follow byte 4
  BYTE byReserved5[3];
  char VendorIdent[8];        // blank-padded
  char ProductIdent[16];      // blank-padded
  char ProductReversion[4];   // firmware revision
  BYTE Ability;               // bits 4-6: image-type class
  BYTE OpticalRes;
  BYTE MaxRes;                // maximum resolution / 100
  BYTE ExtendedAbility;       // bit 5: the four maximum resolutions below are valid
  WORD MaxGrayXRes;
  WORD MaxGrayYRes;
  WORD MaxColorXRes;
  WORD MaxColorYRes;
  WORD MaxSizeReadByDriver;
  BYTE AbilityEx1;  // 0x02 window on the first page only, 0x04 gamma on the first page only,
                    // 0x08 send gamma, 0x10 calibrate before each page, 0x40 buttons
  BYTE AbilityEx2;
  BYTE AbilityEx3;  // 0x01 NVRAM, 0x80 true-gray calibration; clear 0x80: one-channel modes
                    // without a filter go through the green filter
  BYTE LineDif;
  BYTE ColorPixelBound;  // the pixel-count multiple the device needs per mode
  BYTE GrayPixelBound;
  BYTE Gray4BitsPixelBound;
  BYTE LineartPixelBound;
  BYTE HalftonePixelBound;
  BYTE ErrorDiffusionPixelBound;
  BYTE ChannelsPerPixel;
  BYTE BitsPerChannel;
  BYTE ScannerType;  // scan-method bits
  BYTE HalftoneNum;
  BYTE ErrorDiffusionNum;
  BYTE HalftoneIndex[10];
  WORD MaxShadingTarget;
  WORD TransparencyMaxWidth;
  WORD TransparencyMaxLength;
  WORD FlatbedMaxWidth;
  WORD FlatbedMaxLength;
  WORD ADFMaxWidth;
  WORD ADFMaxLength;
  WORD OpticalResEx;
  BYTE ASICShadingTableType;  // the gamma-table geometry
  BYTE ButtonNumber;
  BYTE AbilityEx4;  // 0x80 read the accessory status to know whether the feeder is there
  BYTE AbilityEx5;  // 0x02 strip colour, 0x04 scan-length tuning, 0x40 line-sequential colour
  BYTE AbilityEx6;  // 0x02 NVRAM, 0x04 background raster
  BYTE AbilityByte96;  // bits 0-1 read by the ability records
  BYTE byReserved97[31];
  BYTE AbilityEx7;  // 0x01 ultrasonic raw data, 0x04 reserve the unit for the job,
                    // 0x10 left/right overscan, 0x20 three-pass duplex, 0x40 YCbCr transfer
  BYTE YCbCrCapability;  // 0x08 JPEG
  BYTE ADFHardMaxLengthHighByte;
  WORD ADFHardMaxLength;
  BYTE AbilityEx8;  // 0x04 ultrasonic concern areas
  WORD MaximumBottomAttachLength;
  WORD MaximumRightAttachLength;
  WORD MaximumTopAttachLength;
  WORD MaximumLeftAttachLength;
  WORD InterlaceLineNumber;  // the line boundary
  WORD EOPtoGapLength;
  BYTE OriginalSizeOptimizationStyle;
  BYTE UltrasonicSensorCount;
  BYTE PaperHandlingMode;
  BYTE AbilityEx9;  // 0x80 intelligent multifeed data
  BYTE TransferImageLineFactor;
  WORD MaximumTopAttachLength1stPage;
  BYTE byReserved153[14];
};
#pragma pack(pop)

static_assert(sizeof(InquiryData) == kInquiryCacheSize);
static_assert(offsetof(InquiryData, AddLength) == 4);
static_assert(offsetof(InquiryData, VendorIdent) == 8);
static_assert(offsetof(InquiryData, ProductIdent) == 16);
static_assert(offsetof(InquiryData, ProductReversion) == 32);
static_assert(offsetof(InquiryData, Ability) == 36);
static_assert(offsetof(InquiryData, ExtendedAbility) == 39);
static_assert(offsetof(InquiryData, MaxGrayXRes) == 40);
static_assert(offsetof(InquiryData, MaxSizeReadByDriver) == 48);
static_assert(offsetof(InquiryData, AbilityEx1) == 50);
static_assert(offsetof(InquiryData, AbilityEx3) == 52);
static_assert(offsetof(InquiryData, ColorPixelBound) == 54);
static_assert(offsetof(InquiryData, ErrorDiffusionPixelBound) == 59);
static_assert(offsetof(InquiryData, ScannerType) == 62);
static_assert(offsetof(InquiryData, HalftoneIndex) == 65);
static_assert(offsetof(InquiryData, MaxShadingTarget) == 75);
static_assert(offsetof(InquiryData, FlatbedMaxWidth) == 81);
static_assert(offsetof(InquiryData, ADFMaxWidth) == 85);
static_assert(offsetof(InquiryData, OpticalResEx) == 89);
static_assert(offsetof(InquiryData, ASICShadingTableType) == 91);
static_assert(offsetof(InquiryData, AbilityEx4) == 93);
static_assert(offsetof(InquiryData, AbilityEx6) == 95);
static_assert(offsetof(InquiryData, AbilityByte96) == 96);
static_assert(offsetof(InquiryData, AbilityEx7) == 128);
static_assert(offsetof(InquiryData, ADFHardMaxLengthHighByte) == 130);
static_assert(offsetof(InquiryData, ADFHardMaxLength) == 131);
static_assert(offsetof(InquiryData, AbilityEx8) == 133);
static_assert(offsetof(InquiryData, MaximumBottomAttachLength) == 134);
static_assert(offsetof(InquiryData, InterlaceLineNumber) == 142);
static_assert(offsetof(InquiryData, EOPtoGapLength) == 144);
static_assert(offsetof(InquiryData, UltrasonicSensorCount) == 147);
static_assert(offsetof(InquiryData, AbilityEx9) == 149);
static_assert(offsetof(InquiryData, MaximumTopAttachLength1stPage) == 151);

// ---------------------------------------------------------------------------------------
// Per-model behaviour, set by the machine configuration. Each flag is named by the line the
// configuration report writes for it.
struct MachineFlags {
  DWORD bForceNoBatchScan = 0;           // "Force No BatchScan": never read pages ahead
  DWORD bUShapeADF = 0;                  // "U-Shape ADF scanner": feeder fronts cut on the left
  DWORD bForceReadAccessories = 0;       // "Force read accessories"
  DWORD bADFIsOptional = 0;              // "ADF is optional"
  DWORD bReadBackgroundMaxSize = 0;      // "ReadBackground Max Size"
  DWORD bReadBackgroundLinePerLine = 0;  // "Read Background Line Per Line"
  DWORD bBlackBackground = 0;            // "Device use black background"
  DWORD bWhiteBackground = 0;            // "Device use white background"
  DWORD bAlwaysPageScan = 0;             // "ALWAYS_PAGE_SCAN"
  DWORD bMediaCheckRead2Bytes = 0;       // "MEDIACHECK_READ_2BYTES"
  DWORD b15MDriverBuffer = 0;            // "15M_DRIVER_BUFFER"
  DWORD bNoReadCaliFormatPerPage = 0;    // "NO_READ_CALI_FORMAT_PERPAGE" (reported only)
  DWORD bDriverNotDoPixelBound = 0;      // "DRIVER_NOT_DO_PIXELBOUND"
  DWORD bDriverDoGamma = 0;              // "DRIVER_DO_GAMMA"
  DWORD bMerrowind = 0;                  // "MERROWIND": the maker's own device
  DWORD bKSV = 0;                        // "KSV"
  DWORD bNoReadModelNameFromNVRAM = 0;   // "No_READ_MODELNAME_FROM_NVRAM"
  DWORD bDisableSwitchStrip = 0;         // "Disable SwitchStrip"
  DWORD bContScanEOPToNextPage = 0;      // "CONT_SCAN_EOP_TO_NEXTPAGE"

  void Reset() { *this = MachineFlags{}; }
};

// A flag with its report text, for the configuration's tables and report.
struct MachineFlagName {
  DWORD MachineFlags::*flag;
  const char* text;
};
// Every flag in the order above.
extern const MachineFlagName kMachineFlagNames[19];

// ---------------------------------------------------------------------------------------
// Scan parameters and what follows from them.

// Scan modes with an entry in the pixel-bound table (mode 5 is unused by the engine).
inline constexpr std::size_t kScanModeCount = 7;
inline constexpr std::size_t kUnusedScanMode = 5;

// One entry per scan mode: the device's and the application's pixel bound, and what the
// widening of the firmware width to the device's bound left to discard.
struct ModePixelBound {
  BYTE bDiscard = 0;
  BYTE byFWPixelBound = 0;
  BYTE byAPPixelBound = 0;
  DWORD dwAPPixelNum = 0;
};

// The driver's scaling between the device's and the application's image.
struct ScaleVar {
  double dXRate = 0;
  double dYRate = 0;
  LONG lXRate = 0;  // x 1024
  LONG lYRate = 0;
  DWORD dwSrcPix = 0;
  DWORD dwSrcLine = 0;
  DWORD dwDesPix = 0;
  DWORD dwDesLine = 0;
  DWORD dwSrcBytesPerLine = 0;
  DWORD dwDesBytesPerLine = 0;
  DWORD dwChannels = 0;
};

// The job's scan variables: the flags derived from the accepted scan parameters, reset by
// each accepted Set_Scan_Parameter and cleared when the job's resources go.
struct ScanVar {
  DWORD bADFScan = 0;          // scan method 1, 4 or 5
  DWORD bScanCmdFlag = 0;      // ExtScanParam bit 14
  DWORD bContinuousScan = 0;   // ExtScanParam bit 13, feeder scans only
  DWORD b3passDuplex = 0;      // duplex through a three-pass feeder
  DWORD bResize = 0;           // the resize stage is needed
  DWORD bInterpolation = 0;    // firmware and application pixel or line counts differ
  DWORD bColorDropout = 0;     // the driver keeps one channel of a colour scan
  DWORD bDriverLineart = 0;    // the driver binarises a gray scan ...
  DWORD bDriverHalftone = 0;   // ... by halftone
  DWORD bYCC = 0;              // the device transfers YCbCr
  DWORD bRGB2YCC = 0;          // the application wants YCbCr from an RGB transfer
  DWORD bJPEGMode = 0;         // scan modes 7 to 11
  DWORD bParamChanged = 0;     // the request differs from the previous one
  DWORD bBackground = 0;       // read the background before the page
  DWORD bMultiFeedContinueReadImage = 0;  // ExtScanParam bit 10
  WORD wPixelBoundary = 8;     // the multiple the firmware pixel count must have
  DWORD dwMaxPage = 1;         // buffer pages per stage ring
  DWORD dwFWLineNum = 0;       // the firmware line count ...
  WORD wFWLineNumLow = 0;      // ... its low word and the firmware length's, restored at job end
  WORD wFWLengthLow = 0;

  void Reset() { *this = ScanVar{}; }
};

// A scan-length tuning record as the job sends it.
#pragma pack(push, 1)
struct TuneScanLengthRecord {
  BYTE byDataType;   // 0x96 or 0x95
  BYTE byZero;
  WORD wDirection;   // host order, sent as the data-type qualifier
  BYTE byLines[2];   // big-endian
  BYTE byHeadLines[2];
};
#pragma pack(pop)
static_assert(sizeof(TuneScanLengthRecord) == 8);
inline constexpr BYTE kTuneDataTypeA = 0x96;
inline constexpr BYTE kTuneDataTypeB = 0x95;

// The front and rear pad values: the colour with which unscanned areas are filled.
inline constexpr std::size_t kPadValueCount = 6;

// The driver gamma: six 256-byte tables, front red, green, blue, rear red, green, blue.
inline constexpr std::size_t kGammaChannelCount = 6;
inline constexpr std::size_t kGammaWorkBufferSize = 256 * kGammaChannelCount;

// RGB to Y, Cr, Cb, row by row.
inline constexpr double kYCbCrCoefficients[9] = {0.2989, 0.5866, 0.1145, 0.5,   -0.4183,
                                                 -0.0816, -0.1687, -0.3312, 0.5};

// The size of one ultrasonic concern area.
inline constexpr std::size_t kConcernAreaSize = 8;

// ---------------------------------------------------------------------------------------
// Scan job, page ring and worker threads.

// The log tag of the reading stage, whichever family reads.
inline constexpr const char* kDataInTag = "[DataIn]";

inline constexpr std::size_t kImageHeaderCount = 64;
inline constexpr std::size_t kThreadCount = 5;      // worker threads
inline constexpr std::size_t kThreadParamCount = 6;  // with the application's reads

enum ThreadId : WORD {
  THREADID_DATAIN = 0,
  THREADID_YCC = 1,
  THREADID_PACK = 2,
  THREADID_RESIZE = 3,
  THREADID_RGB_2_YCC = 4,
  THREADID_APREAD = 5,
};

inline constexpr DWORD THREADSTATE_EXIT = 0;
inline constexpr DWORD THREADSTATE_AVAIL = 1;
inline constexpr DWORD THREADSTATE_WAIT = 2;

// The page ring's entry of one page side. The reading thread, the stages and the
// application's reads follow the page through it.
struct ImageHeader {
  std::atomic<DWORD> dwEffective[kThreadParamCount];    // bytes produced, by stage
  std::atomic<DWORD> dwTotalOut[kThreadParamCount];     // bytes taken by the consumer, by stage
  std::atomic<DWORD> dwB4Multifeed[kThreadParamCount];  // bytes produced before a multi-feed
  std::atomic<DWORD> dwError;                           // the page's status; 0 while all is well
  std::atomic<BYTE> bMultifeed;
  std::atomic<BYTE> bMultifeedReported;
  DWORD dwEndOfPageInfo[2];  // the first two numbers of the last end-of-page report
  DWORD dwJPEGLength;        // the compressed length of the page: the bytes stored for it
  DWORD dwCarryOverCount;    // bytes held by pCarryOver
  BYTE* pCarryOver;          // a block carried over from the previous page's last read (new[])
  std::atomic<BYTE> bPageFinish[kThreadParamCount];
  std::atomic<BYTE> bHasPaper;

  // Back to the state of a page not yet read; a carried-over block is not freed here.
  void Reset();
};

// One buffer page of a stage's ring. Pages are made with new and their memory (from pOffset)
// with new[]; the pack stage's pages borrow the memory of its source stage's pages.
struct BufferPage {
  DWORD size = 0;
  std::atomic<DWORD> dwByteLeft{0};  // the producer adds, the consumer takes off
  BYTE* pOffset = nullptr;
  BYTE* pEnd = nullptr;
  BYTE* pCurRead = nullptr;
  BYTE* pCurWrite = nullptr;
  BufferPage* pNext = nullptr;
};

// Frees count pages of a ring (made with new), each with its memory (new[]) unless it only
// borrows its source stage's.
void FreePageRing(BufferPage* list, DWORD count, bool borrowed);
// Takes n bytes off a consumer's read position in a ring, moving to the next page at a
// page's end.
void TakeFromRing(BufferPage*& readPage, DWORD n);

// The pages of one stage, front and rear.
struct PageSet {
  DWORD dwPageCount = 0;
  BufferPage* pPageList = nullptr;
  BufferPage* pCurReadPage = nullptr;
  BufferPage* pCurWritePage = nullptr;
  BufferPage* pRearPageList = nullptr;
  BufferPage* pRearCurReadPage = nullptr;
  BufferPage* pRearCurWritePage = nullptr;
};

class CScanner;

// What a worker thread is given.
struct ThreadParam {
  DWORD enable = 0;
  DWORD dwThreadId = 0;  // the platform's id of the thread
  WORD wID = 0xFF;
  WORD wSrcID = 0;
  PageSet* pInBuf = nullptr;
  PageSet* pOutBuf = nullptr;
  CScanner* pScanner = nullptr;
};

// A spill file of one side: its path, its mutex and its block buffer.
struct SpillFile {
  char szPath[256] = {};
  plat::Mutex hMutex;
  std::unique_ptr<BYTE[]> pBlockBuffer;
};

// ---------------------------------------------------------------------------------------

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
  // The places of the values Set_NVRAM_Value sets by tag in this class's NVRAM record.
  virtual const NvmTagFields& NvramTagFields() const;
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
  virtual BOOL Set_Convolution(BYTE byCoef1, BYTE byCoef2, BYTE byCoef3, BYTE byCoef4, BYTE byCoef5,
                               BYTE byScale);
  virtual BOOL Get_Firmware_Version(void* pVersion);
  virtual BOOL Read_Fax_Image(const char* pszPath, char* pszName);
  virtual BOOL Download_Firmware(const char* pszFileName);
  virtual DWORD Get_Read_Size(DWORD dwLineBytes);
  virtual BOOL GetBackgroundImage();
  virtual BOOL GetBackgroundImageByScan();
  virtual BOOL ReadFromScanner();
  virtual BOOL ReadContFromScanner();
  // ---- end of the operation table -----------------------------------------------------

  // Chooses the device for the current selection into pSelectedDevice and returns the
  // process's scanner object, made for the chosen device's engine family when none exists;
  // none when it cannot be made.
  static CScanner* GetScannerObject();
  // The process's scanner object, or none.
  static CScanner* ScannerObject() { return s_pScannerObject.load(); }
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
  const ModePixelBound& PixelBound(std::size_t mode) const { return m_ModeBound[mode]; }
  // The report of the last configuration: its heading and a line per flag set.
  const std::string& ConfigurationReport() const { return m_szConfigReport; }
  // Makes scanner the process's scanner object in place of the current one, which is deleted.
  static void AdoptScannerObject(CScanner* scanner);

 protected:
  // Non-virtual steps of the Parts that build on the object.
  void ScaleAPparamToFWparam(WORD wXRes, WORD wYRes);
  // The device gamma geometry from ASICShadingTableType and the default table.
  BOOL InitGammaTable();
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

  // Steps of Set_Scan_Parameter and of the gamma setters.
  // A job's parameters stay (within the job, or at the rear side of a duplex page): logged
  // with label at level.
  bool KeepsJobParameters(const char* label, DWORD level) const;
  void PrepareScanRequest(const ScanParam& request);
  void CheckScanSizes(const ScanParam& request) const;
  void FinishScaling();
  void LogScaleSizes() const;
  void FinishDeviceParameters(DWORD level);
  void CheckScanDevice(const ScanParam& request);
  void CheckScanFields(const ScanParam& request) const;
  void TakeScanRequest(const ScanParam& request);
  void SetModeBoundary();
  void ScaleForModel();
  void WidenToPixelBoundary();
  void RoundLineBoundary();
  void LimitHardLength();
  void AllocateScanBuffers();
  void SetDevicePaging();
  void StoreGammaChannel(const BYTE* pTable, BYTE byType);
  void SetGammaPadValues(const BYTE* pTable, std::size_t channel, bool front);
  void BuildDeviceGammaChannel(std::size_t channel, const BYTE* pValues);

  // ---- the background raster ----
  // The pixels of a background line: the window's, or the feeder's widest with "ReadBackground
  // Max Size", rounded down to the firmware mode's pixel boundary.
  DWORD BackgroundPixels() const;
  // The pad values from the first background line of the front side and, when rear is
  // given, of the rear side; lines of bytesPerLine bytes with the given pixels.
  void SetBackgroundPadValues(const BYTE* front, const BYTE* rear, DWORD pixels, DWORD bytesPerLine);

  // ---- the scan job's pipeline ----
  BOOL InitThread();
  BOOL CreateThreadAndEvent();
  bool CreateStageObjects(WORD id);
  BOOL AllocateMemory(DWORD dwPageSize, WORD wID);
  BYTE* IncrementWritePointer(BYTE* pWrite, DWORD dwLength, WORD wID, bool bRear);
  static unsigned MajorThreadFunction(void* pParam);
  BOOL MultiThreadProc();
  BOOL YCCProc();
  BOOL PackProc();
  BOOL ResizeProc();
  BOOL RGB2YCCProc();
  BOOL DoDriverJob();
  // The reading stage's page loop (ReadingLoop.h) and this class's hooks in it.
  friend class ReadingLoop;
  class PageReader;
  BOOL StoreRawData(const BYTE* pSource, DWORD dwLength, bool bRear);
  bool KeepBlock(ImageHeader& entry, const BYTE* data, DWORD kept, bool rear, const char* dumpName);
  // The feeder's preparation of length and background before the pipeline is sized.
  void PrepareFeederScan();
  // A processing stage's work on one side's new bytes of a page entry: the source bytes
  // taken (0 to wait for more); *failed set, with gErrorCode, when the stage cannot go on.
  using ChunkStep = std::function<DWORD(ImageHeader& entry, DWORD available, bool rear, bool* failed)>;
  BOOL RunProcessingStage(WORD id, const char* name, const ChunkStep& chunk);
  // A colour-space stage: converts whole units of inUnit source bytes into outUnit bytes.
  using ColourSpaceStep = std::function<DWORD(const BYTE* from, BYTE* to, DWORD length)>;
  BOOL RunColourSpaceStage(WORD id, const char* name, DWORD inUnit, DWORD outUnit, const ColourSpaceStep& convert);
  void AccountProduced(ImageHeader& entry, WORD id, WORD src, DWORD produced);
  // The ring index step entries after index.
  static LONG RingStep(LONG index, LONG step = 1);
  // The transfer-both form of the application's request (ExtScanParam bits 15 and 11).
  bool TransferBoth() const;
  // The duplex job keeps a rear ring (duplex without a three-pass feeder).
  bool HasRearRing() const;

  // ---- the application's read path ----
  BOOL APReadFromMemory(IO_Status2* pIoStatus2);
  BOOL APFlipReadFromMemory(IO_Status2* pIoStatus2, DWORD dwBytesPerLine);
  BOOL APReadFromDisk(IO_Status2* pIoStatus2);
  BOOL GetImageFromDisk(BYTE* pDest, DWORD dwLength, DWORD* pdwRead, BYTE* pbyStatus, DWORD* pdwJPEGLength,
                        DWORD dwIndex, bool bRear);
  static void DiscardLeft(const BYTE* pSrc, BYTE* pDes, DWORD dwSrcSize, DWORD dwSrcBytesPerLine,
                          DWORD dwDesBytesPerLine);
  static void DiscardRight(const BYTE* pSrc, BYTE* pDes, DWORD dwSrcSize, DWORD dwSrcBytesPerLine,
                           DWORD dwDesBytesPerLine);
  void DoPadding(BYTE* pBuffer, DWORD dwSize, bool bRear);
  // Places the application's read pointer of a flipped side on its last line.
  void PlaceFlipReadPointer();
  // The driver's processing of the job as the image operations take it.
  ImageChainConfig ChainConfig() const;

 private:
  void BindAccessCtrl();
  void AllocateDriverRecords();
  BOOL ReadInquiry(bool bLockOptional);
  void SetPixelBounds();
  void ResetPageCounters();
  void ResetTuneRecords();
  void ClearThreadAndEvent();
  // Polls every sliceMs until done() holds. A wait in which nothing the stages report
  // (their states, the bytes they made, the pages read) moves for the stall bound cancels
  // the job and gives up; false then.
  bool WaitForStages(const std::function<bool()>& done, DWORD sliceMs);
  std::vector<ULONGLONG> StageProgress() const;
  void FreeJobPages();
  void RemoveSpillFiles();

  static std::atomic<CScanner*> s_pScannerObject;

 protected:
  // A failed image READ: an entry whose error is still 0 or an end of page takes the status.
  static void KeepReadError(ImageHeader& entry, DWORD status);
  // The bytes kept of the block that ended a page: the device's valid count, at most the
  // block; one line when the device gives none.
  static DWORD EndOfPageBytes(DWORD transfer, DWORD lineBytes);

  // ---- links and device data ----
  CIoObject* pScannerIO = nullptr;                 // the bound transport
  std::unique_ptr<AccessCtrlObject> pAccCtrl;      // the device lock
  ::InquiryData InquiryData{};
  MachineFlags m_Flags;
  std::string m_szConfigReport;

  // ---- scan parameters ----
  struct ScanParamRecord {
    ::ScanParam ScanParam{};
  };
  ScanParamRecord AP;  // as the application asked
  ScanParamRecord FW;  // as the device is told
  ScanVar scanVar;
  ScaleVar scaleVar;
  ModePixelBound m_ModeBound[kScanModeCount]{};
  // Pad values: front and rear, each as a 16-bit and an 8-bit value.
  WORD m_wPadValueFront = 0;
  BYTE m_byPadValueFront = 0;
  WORD m_wPadValueRear = 0;
  BYTE m_byPadValueRear = 0;
  std::atomic<BYTE> PadValue[kPadValueCount]{};  // set by the reader's background, read by the application's reads
  // Driver gamma: the work tables and the device table.
  std::unique_ptr<BYTE[]> m_pGammaWork;  // kGammaWorkBufferSize bytes
  std::unique_ptr<BYTE[]> m_pGammaTable; // the device table
  DWORD m_dwGammaTableEntries = 0;
  DWORD m_dwGammaBytesPerChannel = 0;
  DWORD m_dwGammaBytesPerEntry = 0;
  DWORD m_bGammaChanged = 0;
  // Ultrasonic concern areas: kConcernAreaSize bytes per sensor.
  std::unique_ptr<BYTE[]> m_pConcernArea;
  DWORD m_dwConcernAreaCount = 0;
  TuneScanLengthRecord m_TuneRecord[2]{};
  WORD wStripColor = 0;
  BYTE m_byConvolution[12]{};
  DWORD m_bConvolutionEnable = 0;
  BYTE m_byJPEGTable[128]{};  // luminance then chrominance
  double m_dYCbCr[9]{};
  LONG m_lYCbCr[9]{};  // x 1024
  // Kept records of the device operations.
  std::unique_ptr<BYTE[]> m_pAbility;    // the last ScannerAbility handed out
  std::unique_ptr<BYTE[]> m_pAbilityEx;  // the last ScannerAbilityEx handed out
  BYTE m_byRawDataControl[32]{};
  ULONGLONG m_qwWarmUpStart = 0;  // seconds; 0 when the lamp is not warming up
  // The background image read before a page.
  std::unique_ptr<BYTE[]> m_pBackground;
  DWORD m_dwBackgroundSize = 0;
  DWORD m_dwBackgroundLines = 0;
  // Per-job work buffers of Set_Scan_Parameter.
  std::unique_ptr<BYTE[]> m_pHistoryFront;
  std::unique_ptr<BYTE[]> m_pHistoryRear;
  std::unique_ptr<BYTE[]> m_pHalftoneState;

  // ---- job and page state ----
  std::atomic<DWORD> bInAPJobState{0};
  std::atomic<DWORD> bInDriverJobState{0};
  std::atomic<DWORD> bCancel{0};
  std::atomic<DWORD> ResizeThreadSingal{1};
  std::atomic<LONG> dwAPPage{-2};
  std::atomic<LONG> dwAPPageIndex{-2};
  std::atomic<LONG> dwIOPage{0};
  std::atomic<LONG> dwIOPageIndex{0};
  DWORD m_bUseDisk = 0;
  std::atomic<DWORD> m_bPageEnd{0};
  DWORD m_bStartFailed = 0;
  std::unique_ptr<ImageHeader[]> pImageHeader;  // kImageHeaderCount entries while a job has its ring
  char m_szDumpAP[256]{};
  char m_szDumpFront[256]{};
  char m_szDumpRear[256]{};
  SpillFile m_SpillFront;
  SpillFile m_SpillRear;
  DWORD m_dwSpillBlockSize = 0;
  DWORD m_dwSpillBytesLeft = 0;
  DWORD m_dwSpillOffset = 0;
  ULONGLONG m_qwSidePageLimit = 0;  // the most bytes of one page side the reading stage keeps
  // The driver's processing: each side's resize progress and the shared error rows.
  ResizeSide m_ResizeFront;
  ResizeSide m_ResizeRear;
  ErrorDiffusionState m_ErrorDiffusion;
  std::vector<BYTE> m_ChainWork;

  // ---- worker threads ----
  std::atomic<DWORD> ThreadState[kThreadCount]{};
  plat::Event ThreadStateCondVar[kThreadCount];
  plat::Mutex ThreadStateMutex[kThreadCount];
  plat::Thread hThread[kThreadCount];
  plat::Event hThreadEvent[kThreadCount];  // data ready
  plat::Mutex hThreadEventMutex[kThreadCount];
  plat::Event hSpareEvent[kThreadCount];
  plat::Mutex hSpareMutex[kThreadCount];
  ThreadParam m_ThreadParam[kThreadParamCount];
  PageSet m_PageSet[kThreadCount];

  // ---- the object's own mutex and event ----
  plat::Mutex m_hObjectMutex;
  plat::Event m_hObjectEvent;  // the end of a page's command sequence
};

// The engine family of this product. It adds continuous-feed reading.
class CZ3 : public CScanner {
 public:
  CZ3();
  ~CZ3() override;
  BOOL ReadContFromScanner() override;

 private:
  class StreamReader;  // the continuous feed's hooks in the reading loop
};

// Whether a device is one of the engine maker's models driven by CK612G: its model name
// begins with one of kK612GModelPrefixes (in any case) or its ids are one of kK612GIds.
bool IsK612GDevice(const DevInfoEx& device);

// The number of scan jobs the process has opened, for the dump files' names.
long CurrentJobNumber();

// Makes the scanner class of an engine family (ASIC type) for a device; none when the
// object cannot be made (gErrorCode then tells why).
CScanner* NewScannerObject(const DevInfoEx& device);
