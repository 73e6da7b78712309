// The device core's published interface: the exports of FL5180.dll (which front ends bind
// by name), the records they take, byte-packed and little-endian, the names of the scan
// modes, methods and status bits those records hold, and the rule by which a front end
// works out a scan window from a resolution. The device core and its front ends include
// this header and nothing else of each other.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <numeric>

#include "platform/os/base/Types.h"

// ==== the device records of a device list ====

static_assert(std::endian::native == std::endian::little, "exported records are little-endian");

// Link types of a device record.
inline constexpr DWORD LINK_USB = 1;
inline constexpr DWORD LINK_SCSI = 2;
inline constexpr DWORD LINK_USB_AND_SCSI = 4;
inline constexpr DWORD LINK_DUAL_USB = 257;

#pragma pack(push, 1)
// One device of a device list; all texts are zero-terminated narrow strings.
struct DevInfo {
  char szDeviceName[256];  // the selection string ("usb:0x%04x:0x%04x", "scsi:%s:%s", ...)
  char szVendorName[64];
  char szModelName[64];
  char szSerialNumber[128];  // at most 24 characters are filled
  // USB: the vendor and product ids. SCSI: a copy of the vendor at 512 (8 bytes) and of
  // the model at 520.
  union {
    struct {
      WORD wVendorId;
      WORD wProductId;
    } USB;
    char SCSI[128];
  } LinkIds;
  DWORD LinkType;    // LINK_USB, LINK_SCSI, LINK_USB_AND_SCSI, LINK_DUAL_USB
  BYTE ScannerType;  // byte 62 of the device's INQUIRY data
  BYTE byReserved[379];
};

#pragma pack(pop)

static_assert(sizeof(DevInfo) == 1024);
static_assert(offsetof(DevInfo, szDeviceName) == 0);
static_assert(offsetof(DevInfo, szVendorName) == 256);
static_assert(offsetof(DevInfo, szModelName) == 320);
static_assert(offsetof(DevInfo, szSerialNumber) == 384);
static_assert(offsetof(DevInfo, LinkIds) == 512);
static_assert(offsetof(DevInfo, LinkIds.USB.wVendorId) == 512);
static_assert(offsetof(DevInfo, LinkIds.USB.wProductId) == 514);
static_assert(offsetof(DevInfo, LinkType) == 640);
static_assert(offsetof(DevInfo, ScannerType) == 644);
static_assert(offsetof(DevInfo, byReserved) == 645);

// ==== the scan parameters ====

#pragma pack(push, 1)
// Lengths and positions in 1/300 inch, resolutions in dots per inch; little-endian.
struct ScanParam {
  WORD Left;
  WORD Top;
  WORD Width;
  WORD Length;  // low 16 bits; the high bits are in HiWordLength
  WORD PixelNum;
  WORD LineNum;     // low 16 bits; the high bits are in HiWordLineNum
  BYTE ScanMode;    // SCANMODE_...
  BYTE ScanMethod;  // SCANMETHOD_...
  BYTE BitsPerPixel;
  BYTE ScanSpeed;
  signed char Contrast;
  signed char Brightness;
  BYTE HTPatternNo;
  BYTE Highlight;
  BYTE Shadow;
  BYTE ColorFilter;
  BYTE Invert;
  BYTE IntelligentMultiFeedStyle;
  WORD ExtScanParam;  // kExt... bits
  WORD RExp;
  WORD GExp;
  WORD BExp;
  WORD Xres;
  WORD YRes;
  WORD RGain;
  WORD GGain;
  WORD BGain;
  std::int16_t lensPosition;
  BYTE BGline;
  BYTE byTotalPages;
  BYTE CompressionArg;
  WORD HiWordLength;
  WORD HiWordLineNum;
  signed char UltraSonicIntension;
  DWORD ExtScanParam2;
  BYTE byReserved[6];
  BYTE EnableBatchScan;
  WORD wPaperLength;
  WORD ExtIndex;
  WORD ExtSize;
};
#pragma pack(pop)

static_assert(sizeof(ScanParam) == 69);
static_assert(offsetof(ScanParam, ScanMode) == 12);
static_assert(offsetof(ScanParam, ExtScanParam) == 24);
static_assert(offsetof(ScanParam, Xres) == 32);
static_assert(offsetof(ScanParam, lensPosition) == 42);
static_assert(offsetof(ScanParam, HiWordLength) == 47);
static_assert(offsetof(ScanParam, UltraSonicIntension) == 51);
static_assert(offsetof(ScanParam, ExtScanParam2) == 52);
static_assert(offsetof(ScanParam, EnableBatchScan) == 62);
static_assert(offsetof(ScanParam, wPaperLength) == 63);
static_assert(offsetof(ScanParam, ExtSize) == 67);

// ScanParam.ScanMode.
inline constexpr BYTE SCANMODE_LINEART = 0;
inline constexpr BYTE SCANMODE_HALFTONE = 1;
inline constexpr BYTE SCANMODE_GRAY = 2;
inline constexpr BYTE SCANMODE_COLOR_3 = 3;     // colour, three bytes a pixel
inline constexpr BYTE SCANMODE_COLOR = 4;       // colour, three bytes a pixel
inline constexpr BYTE SCANMODE_UNUSED = 5;      // no mode of the engine
inline constexpr BYTE SCANMODE_YCBCR = 6;       // colour as YCbCr, in groups of 2 x 2 pixels
inline constexpr BYTE SCANMODE_FIRST_JPEG = 7;  // 7 to 10: colour JPEG
inline constexpr BYTE SCANMODE_LAST_COLOR_JPEG = 10;
inline constexpr BYTE SCANMODE_GRAY_JPEG = 11;

// ScanParam.ScanMethod.
inline constexpr BYTE SCANMETHOD_FLATBED = 0;
inline constexpr BYTE SCANMETHOD_ADF = 1;           // the feeder
inline constexpr BYTE SCANMETHOD_ACCESSORY = 2;     // needs the accessory of DetectOtherAccessories
inline constexpr BYTE SCANMETHOD_TRANSPARENCY = 3;  // the transparency unit
inline constexpr BYTE SCANMETHOD_DUPLEX = 4;        // the feeder, both sides
inline constexpr BYTE SCANMETHOD_REAR = 5;          // the feeder, rear sides

// ScanParam.ExtScanParam bits.
inline constexpr WORD kExtValid = 0x8000;              // the bits below are given
inline constexpr WORD kExtScanCommand = 0x4000;        // the scan-command flag
inline constexpr WORD kExtContinuous = 0x2000;         // continuous feeding
inline constexpr WORD kExtTransferBoth = 0x0800;       // both sides in one read call
inline constexpr WORD kExtMultiFeedContinue = 0x0400;  // go on reading past a multi-feed

// Positions and lengths of a ScanParam count 1/300 inch.
inline constexpr DWORD kBaseResolution = 300;

// ==== the ability records ====

#pragma pack(push, 1)

// 44 bytes.
struct ScannerAbility {
  char Model[8];      // not terminated when all 8 are used
  char FWversion[4];  // not terminated when all 4 are used
  WORD OpticalRes;
  WORD MaxXRes;
  WORD MaxYRes;
  BYTE DataWidth;
  BYTE HasExtendAbility;
  BYTE ImageType;
  BYTE ScanMethod;
  WORD FlatbedMaxWidth;
  WORD FlatbedMaxLength;
  WORD ADFMaxWidth;
  WORD ADFMaxLength;
  BYTE byReserved30;
  BYTE HalftoneNum;
  BYTE HighShadow;
  BYTE Invert;
  WORD TransparencyMaxWidth;
  WORD TransparencyMaxLength;
  BYTE ButtonNumber;
  BYTE byReserved39[5];
};

// 142 bytes. The texts are zero-terminated within their fields.
struct ScannerAbilityEx {
  char VendorName[12];
  char ModelName[20];
  char FirmwareVersion[8];
  char PortType[12];
  char PortAddress[8];
  BYTE HalftoneIndex[8];
  DWORD ScannerCapability;
  DWORD DriverFunctionSupport;
  DWORD ReserveA;
  WORD FlatbedMaxWidth;
  WORD FlatbedMaxLength;
  WORD ADFMaxWidth;
  WORD ADFMaxLength;
  WORD OpticalRes;
  WORD MaxGrayXRes;
  WORD MaxGrayYRes;
  WORD MaxColorXRes;
  WORD MaxColorYRes;
  WORD ImageType;
  WORD ScanMethod;
  WORD ReserveB;
  BYTE ChannelsPerPixel;
  BYTE BitsPerChannel;
  BYTE HalftoneNum;
  BYTE ErrorDiffusionNum;
  BYTE LineartPixelBound;
  BYTE GrayPixelBound;
  BYTE ColorPixelBound;
  BYTE HalftonePixelBound;
  BYTE ErrorDiffusionPixelBound;
  BYTE Gray4bitsPixelBound;
  DWORD ScannerCapability2;
  DWORD DriverFunctionSupport2;
  WORD TransparencyMaxWidth;
  WORD TransparencyMaxLength;
  WORD MaxShadingTarget;
  BYTE ButtonNumber;
  WORD ExtIndex;
  BYTE YCbCrCapability;
  BYTE UltraSonicSensorCount;
  DWORD ScannerCapability3;
  BYTE Reserve[5];
};

#pragma pack(pop)

static_assert(sizeof(ScannerAbility) == 44);
static_assert(offsetof(ScannerAbility, OpticalRes) == 12);
static_assert(offsetof(ScannerAbility, DataWidth) == 18);
static_assert(offsetof(ScannerAbility, ScanMethod) == 21);
static_assert(offsetof(ScannerAbility, FlatbedMaxWidth) == 22);
static_assert(offsetof(ScannerAbility, HalftoneNum) == 31);
static_assert(offsetof(ScannerAbility, TransparencyMaxWidth) == 34);
static_assert(offsetof(ScannerAbility, ButtonNumber) == 38);

static_assert(sizeof(ScannerAbilityEx) == 142);
static_assert(offsetof(ScannerAbilityEx, ModelName) == 12);
static_assert(offsetof(ScannerAbilityEx, FirmwareVersion) == 32);
static_assert(offsetof(ScannerAbilityEx, PortType) == 40);
static_assert(offsetof(ScannerAbilityEx, PortAddress) == 52);
static_assert(offsetof(ScannerAbilityEx, HalftoneIndex) == 60);
static_assert(offsetof(ScannerAbilityEx, ScannerCapability) == 68);
static_assert(offsetof(ScannerAbilityEx, ReserveA) == 76);
static_assert(offsetof(ScannerAbilityEx, FlatbedMaxWidth) == 80);
static_assert(offsetof(ScannerAbilityEx, OpticalRes) == 88);
static_assert(offsetof(ScannerAbilityEx, ImageType) == 98);
static_assert(offsetof(ScannerAbilityEx, ScanMethod) == 100);
static_assert(offsetof(ScannerAbilityEx, ChannelsPerPixel) == 104);
static_assert(offsetof(ScannerAbilityEx, LineartPixelBound) == 108);
static_assert(offsetof(ScannerAbilityEx, Gray4bitsPixelBound) == 113);
static_assert(offsetof(ScannerAbilityEx, ScannerCapability2) == 114);
static_assert(offsetof(ScannerAbilityEx, DriverFunctionSupport2) == 118);
static_assert(offsetof(ScannerAbilityEx, TransparencyMaxWidth) == 122);
static_assert(offsetof(ScannerAbilityEx, MaxShadingTarget) == 126);
static_assert(offsetof(ScannerAbilityEx, ButtonNumber) == 128);
static_assert(offsetof(ScannerAbilityEx, ExtIndex) == 129);
static_assert(offsetof(ScannerAbilityEx, YCbCrCapability) == 131);
static_assert(offsetof(ScannerAbilityEx, UltraSonicSensorCount) == 132);
static_assert(offsetof(ScannerAbilityEx, ScannerCapability3) == 133);
static_assert(offsetof(ScannerAbilityEx, Reserve) == 137);

// ==== the window a front end asks for ====

// The pixel bound of a scan mode on a device: the pixels of a line are a multiple of it.
// Halftone goes by the device's patterns when it has some, else by error diffusion; a
// line of one bit a pixel also ends on a whole byte.
inline std::uint64_t ScanPixelBound(const ScannerAbilityEx& a, BYTE mode) {
  std::uint64_t bound = mode == SCANMODE_LINEART ? a.LineartPixelBound
                        : mode == SCANMODE_HALFTONE
                            ? (a.HalftoneNum != 0 ? a.HalftonePixelBound : a.ErrorDiffusionPixelBound)
                        : mode == SCANMODE_GRAY ? a.GrayPixelBound
                                                : a.ColorPixelBound;
  if (bound == 0) bound = 8;
  if (mode == SCANMODE_LINEART || mode == SCANMODE_HALFTONE) bound = std::lcm(bound, std::uint64_t{8});
  return bound;
}

// A window over an area of the page, scanned at one resolution both ways: the area's
// position and size in 1/300 inch (parts of one allowed), the pixels of a line rounded down
// to the pixel bound, and the lines the area's length holds.
struct PageWindow {
  double left = 0;
  double top = 0;
  double width = 0;
  double length = 0;
  WORD dpi = 0;
  std::uint64_t pixels = 0;
  std::uint64_t lines = 0;

  // Whether it holds a whole line; whether its counts fit a ScanParam record.
  bool HoldsALine() const { return pixels != 0 && lines != 0; }
  bool FitsTheRecord() const { return pixels <= 0xFFFF && lines <= 0xFFFFFFFF; }
  // Writes it into p: Left, Top, Length, the resolutions, the counts, and a Width as wide
  // as the pixels reach (never wider than the area).
  void PutInto(ScanParam& p) const {
    const double reach = (static_cast<double>(pixels) * kBaseResolution + dpi - 1) / dpi;
    p.Left = static_cast<WORD>(left);
    p.Top = static_cast<WORD>(top);
    p.Width = static_cast<WORD>(reach < width ? reach : width);
    p.Length = static_cast<WORD>(length);
    p.PixelNum = static_cast<WORD>(pixels);
    p.LineNum = static_cast<WORD>(lines);
    p.HiWordLineNum = static_cast<WORD>(lines >> 16);
    p.Xres = dpi;
    p.YRes = dpi;
  }
};

// The window over an area (left, top, width, length in 1/300 inch) at dpi, with lines of a
// multiple of pixelBound pixels. Only a window that holds a line is put into a record.
inline PageWindow PageWindowOf(double left, double top, double width, double length, WORD dpi,
                               std::uint64_t pixelBound) {
  PageWindow w{left, top, width, length, dpi};
  w.pixels = static_cast<std::uint64_t>(width * dpi / kBaseResolution) / pixelBound * pixelBound;
  w.lines = static_cast<std::uint64_t>(length * dpi / kBaseResolution);
  return w;
}

// ==== the read, button and ultrasonic records ====

#pragma pack(push, 1)

// The record of ReadScanEx (and the one ReadScan builds): the caller's buffer and the
// bytes it asks for; the call fills the whole lines and the bytes delivered.
struct IO_Status {
  BYTE* pBuffer;
  DWORD dwRequestSize;
  DWORD dwLineCount;      // out: whole lines among the bytes delivered
  DWORD dwEffectiveSize;  // out: bytes delivered
};

// The record of ReadScanEx2, 80 bytes with the same layout for 32-bit and 64-bit callers:
// each pointer has an 8-byte slot.
struct IO_Status2 {
  DWORD dwSize;  // 80
  DWORD dwFlags;
  union {
    BYTE* pBuffer;  // the front (or only) side's buffer
    ULONGLONG pBufferSlot;
  };
  union {
    BYTE* pBufferRear;  // the rear side's buffer when both sides travel in one call
    ULONGLONG pBufferRearSlot;
  };
  DWORD dwBufferSize;    // bytes requested
  DWORD dwReturnedSize;  // set to dwBufferSize by the call
  DWORD dwEffective;     // bytes of image data delivered
  DWORD dwReserved1;
  union {
    void* status_func;  // the caller's callback: logged, never called
    ULONGLONG status_funcSlot;
  };
  BYTE bStatus;
  BYTE byReserved2[3];
  DWORD dwJPEGResultLength;
  BYTE byReserved3[24];
};

// The record of InitialButton, 24 bytes, cleared by the call.
struct ButtonInfo {
  DWORD dwFlags;  // 3 when the device has buttons
  WORD wButtonCount;
  BYTE byReserved[18];
};

// The start of the record of SendUltraSonicConcernArea: the sensor and the number of
// position pairs that follow it (each a 32-bit start and end).
struct UltraSonicAreaHeader {
  WORD wSensorIndex;
  WORD wItemCount;
};

#pragma pack(pop)

static_assert(sizeof(IO_Status) == sizeof(BYTE*) + 12);
static_assert(sizeof(IO_Status2) == 80);
static_assert(offsetof(IO_Status2, pBuffer) == 8);
static_assert(offsetof(IO_Status2, pBufferRear) == 16);
static_assert(offsetof(IO_Status2, dwBufferSize) == 24);
static_assert(offsetof(IO_Status2, dwEffective) == 32);
static_assert(offsetof(IO_Status2, status_func) == 40);
static_assert(offsetof(IO_Status2, bStatus) == 48);
static_assert(offsetof(IO_Status2, dwJPEGResultLength) == 52);
static_assert(sizeof(ButtonInfo) == 24);
static_assert(offsetof(ButtonInfo, wButtonCount) == 4);

// bStatus bits of IO_Status2.
inline constexpr BYTE IOSTATUS_PAGE_DELIVERED = 0x80;  // the side's end has been delivered
inline constexpr BYTE IOSTATUS_PAGE_END = 0x02;        // the side ended
inline constexpr BYTE IOSTATUS_HAS_PAPER = 0x01;       // the feeder still has paper

// Records laid down with the operations that use them.
struct NVMData;         // the 128-byte NVRAM record
struct NVMInitData;     // the request of Initialize_NVM
struct RawDataInfo;     // Get_Raw_Data_Info
struct RawDataControl;  // the 32-byte record of Send_Raw_Data_Control
struct EdgeData;        // Send_Edge_Data
struct FlashRAMInfo;    // the 40-byte record of Read_FlashRAM_Info

// ==== the exports ====
// Each returns a truth value; the reason of a failure is read with GetScannerStatus. An
// export that reaches an operation of the scanner object returns FALSE, changing nothing,
// while there is no scanner object (InitializeDriver makes it).

#define FL5180_API __attribute__((visibility("default")))

extern "C" {

// ---- the driver's life ----
// Makes (or reuses) the scanner object for the selection and initialises it for its device;
// FALSE when no device is found.
FL5180_API BOOL InitializeDriver();
// Readies the scanner; without a scanner object first does what InitializeDriver does.
FL5180_API BOOL InitializeScanner();
// Deletes the scanner object (a running job is stopped), clears the selection and ends the
// platform object; always TRUE.
FL5180_API BOOL TerminateDriver();

// A new array of the devices found (flag 0: this product's only; 1: also one record per
// device-table row that no device matched; other values: every matched device), null when
// none; free it with DestroyDeviceList.
FL5180_API BOOL GetDeviceList(DevInfo** ppDevList, DWORD* pdwCount, DWORD dwFlag);
// Frees an array from GetDeviceList; null is allowed.
FL5180_API BOOL DestroyDeviceList(DevInfo* pDevList);
// Sets the selection string (a device's szDeviceName, or empty for the first scanner of this
// product). A string of more than 255 characters is refused and changes nothing.
FL5180_API BOOL SelectDevice(const char* pszDevice);
// Zero-fills length bytes at buffer and copies the first min(length, 256) bytes of the
// selection into them; a selection cut short has no terminator.
FL5180_API BOOL GetOperatingDeviceName(char* pszBuffer, DWORD dwLength);
// The device core's status: the last failure's code, or 0. GetScannerStatus reports values
// above 255 as 123. The first three arguments are not used.
FL5180_API BOOL GetScannerStatus(DWORD dwUnused1, DWORD dwUnused2, DWORD dwUnused3, BYTE* pbyStatus);
FL5180_API BOOL GetScannerStatusEx(DWORD dwUnused1, DWORD dwUnused2, DWORD dwUnused3, DWORD* pdwStatus);

// ---- abilities and general operation ----
FL5180_API BOOL GetScannerAbility(ScannerAbility* pAbility);
FL5180_API BOOL GetScannerAbilityEx(ScannerAbilityEx* pAbilityEx);
FL5180_API BOOL GetLogicalScannerAbility(ScannerAbility* pAbility, BYTE byIndex);
FL5180_API BOOL GetLogicalScannerAbilityEx(ScannerAbilityEx* pAbilityEx, BYTE byIndex);
FL5180_API BOOL GeneralOperation(BYTE byOp, WORD wTag, DWORD dwDataType, WORD wCount, void* pBuffer);

// ---- scanning ----
FL5180_API BOOL SetScanParameter(ScanParam* pScanParam);
FL5180_API BOOL SetGammaTable(BYTE* pTable, BYTE byColor, WORD wSize);
FL5180_API BOOL SetGamma16BitTable(WORD* pTable, BYTE byColor, WORD wSize);
FL5180_API BOOL GetADFStatus(BYTE* pbyStatus);
FL5180_API BOOL StartScanJob();
FL5180_API BOOL EndScanJob();
FL5180_API BOOL StartScan();
// Reads into buffer; the bytes and lines delivered are only logged.
FL5180_API BOOL ReadScan(DWORD dwUnused, BYTE* pBuffer, DWORD dwRequestSize);
FL5180_API BOOL ReadScanEx(IO_Status* pIoStatus);
FL5180_API BOOL ReadScanEx2(IO_Status2* pIoStatus2);
FL5180_API BOOL DoCancel();
FL5180_API BOOL StopScan();
FL5180_API BOOL DoCalibration(BYTE byType, BYTE byMode, BYTE byBits);  // logged only; TRUE
FL5180_API BOOL GetBackgroundRaster(BYTE* pBuffer, DWORD dwLength);
FL5180_API BOOL ResetScanner();           // TRUE
FL5180_API BOOL SetPrintPortMode();       // TRUE
FL5180_API BOOL SetBatchScanParameter();  // TRUE

// ---- lamp, power, accessories and sensors ----
FL5180_API BOOL SetPowerSaveTime(WORD wMinutes);
FL5180_API BOOL SetSpeedMode(BYTE byMode);
FL5180_API BOOL GetLightStatus(BYTE* pbyStatus);
FL5180_API BOOL LampOn();
FL5180_API BOOL LampOff();
FL5180_API BOOL DetectOtherAccessories(BYTE* pData, WORD wLength);
FL5180_API BOOL SwitchStrip(WORD wColor);
FL5180_API BOOL TuneScanLength(WORD wDirection, WORD wLines, BYTE byPortion);
FL5180_API BOOL SendUltraSonicConcernArea(WORD* pArea);
FL5180_API BOOL ManageIntelligentMultiFeedData(BYTE byMode, DWORD dwSize, DWORD* pData);
FL5180_API BOOL ResetIntelligentMultiFeedData();
FL5180_API BOOL Send2DConvolutionFilter(BYTE byEnable, BYTE* pFilter);
FL5180_API BOOL ReadUltraSonicRawData(BYTE* pBuffer, DWORD dwSize);
FL5180_API BOOL SendPowerOffTime(WORD wMinutes);

// ---- NVRAM ----
FL5180_API BOOL ReadNVMData(NVMData* pData);
FL5180_API BOOL WriteNVMData(NVMData* pData);
FL5180_API BOOL InitializeNVM(NVMInitData* pRequest);
FL5180_API BOOL TestNVM();
FL5180_API BOOL SetNVRAMValue(void* pValue, DWORD dwSize, WORD wTag);
FL5180_API BOOL ReadEndorserNVMData(void* pData);

// ---- buttons ----
FL5180_API BOOL ReadPushButton(BYTE* pButtonState, DWORD dwUnused1, DWORD dwUnused2, DWORD dwUnused3);
FL5180_API BOOL InitialButton(ButtonInfo* pButton);
FL5180_API BOOL CheckPushButton(WORD* pwValue);  // writes 131; TRUE
FL5180_API BOOL ResetPushButton();               // TRUE

// ---- the multifunction panel ----
FL5180_API BOOL ReadLcdInformation(void* pInfo);
FL5180_API BOOL ReadAppList(DWORD* pdwChecksum);
FL5180_API BOOL SendAppList(DWORD dwChecksum);
FL5180_API BOOL SendApplistAndCheckSum(WORD wTotalSize, void* pData);
FL5180_API BOOL SendApplistKey();
FL5180_API BOOL ReadBackupInfo(void* pInfo);
FL5180_API BOOL ReadBackupData(BYTE* pData, DWORD dwSize);
FL5180_API BOOL SendBackupDataFinishedEvent(DWORD dwData);
FL5180_API BOOL ReadLEDNumber(BYTE* pbyNumber);
FL5180_API BOOL SetLEDNumber(BYTE byNumber);
FL5180_API BOOL GetLCD_String(char* pszString, BYTE* pbyLength);
FL5180_API BOOL SetLCD_String(char* pszString, BYTE byLength);
FL5180_API BOOL SetConvolution(BYTE byCoef1, BYTE byCoef2, BYTE byCoef3, BYTE byCoef4, BYTE byCoef5, BYTE byScale);
FL5180_API BOOL DetectFirmwareStatus(void* pStatus);
FL5180_API BOOL DownLoadFirmware(char* pszFileName);
FL5180_API BOOL SetControlPanelParm(BYTE byIndex, BYTE byValue);
FL5180_API BOOL GetControlPanelParm(BYTE byIndex, BYTE* pbyValue);
FL5180_API BOOL SendAsicRegister(WORD wAddress, BYTE byValue);
FL5180_API BOOL WriteAsicRegister(WORD wAddress, BYTE byValue);
FL5180_API BOOL ReadAsicRegister(WORD wAddress, BYTE* pbyValue);
FL5180_API BOOL GetFirmwareVersion(void* pVersion);
FL5180_API BOOL ReadFaxImage(char* pszPath, char* pszName);
FL5180_API BOOL SendFaxBoardData(WORD wType, DWORD dwLength, void* pData);

// ---- structures, edges, raw data and flash ----
FL5180_API BOOL SetMemberOfStructure(DWORD dwStructure, DWORD dwMember, void* pData, DWORD dwLength,
                                     DWORD* pdwTransferred);
FL5180_API BOOL SendEdgeData(EdgeData* pEdge, BYTE byScanMethod);
FL5180_API BOOL ReadEdgeData(BYTE* pData, BYTE byScanMethod);
FL5180_API BOOL SendFinishCmd();
FL5180_API BOOL GetRawDataInfo(RawDataInfo* pInfo);
FL5180_API BOOL SendControlRawData(void* pData, DWORD dwArgument);
FL5180_API BOOL SendRawDataControl(RawDataControl* pControl);
FL5180_API BOOL ShadingCalibration(BYTE byStatus);
FL5180_API BOOL ReadFlashRAMInfo(FlashRAMInfo* pInfo);
FL5180_API BOOL ReadFlashRAMData(BYTE* pData, DWORD dwSize, BYTE byType);
FL5180_API BOOL WriteFlashRAMData(BYTE* pData, DWORD dwSize, BYTE byType);
FL5180_API BOOL MFPReadFlashRAMInfo(void* pInfo);
FL5180_API BOOL MFPReadFlashRAMData(DWORD dwAddress, void* pBuffer, DWORD dwSize);
FL5180_API BOOL MFPWriteFlashRAMData(DWORD dwAddress, void* pBuffer, DWORD dwSize);
FL5180_API BOOL ReadRawData(BYTE* pBuffer, DWORD dwLength);

}  // extern "C"
