// The engine's wire records (sense, inquiry, window, NVRAM and the small READ
// records), its error codes, and the conversions between wire order (big-endian)
// and host order. Records are packed to their wire layout; read their fields by
// value, never through references (they may be unaligned).
#pragma once

#include <cstddef>

#include "platform/os/base/Types.h"

// Engine error codes kept as the engine object's last error and passed through as
// the driver's result. Texts: CBrontelInterface::GetErrorText.
enum EngineError : DWORD {
  ENGINE_ERR_OK = 0,
  ENGINE_ERR_UNKNOWN = 1,
  ENGINE_ERR_PAPER_JAM = 2,
  ENGINE_ERR_NOT_READY = 3,
  ENGINE_ERR_NO_DOCUMENT = 7,
  ENGINE_ERR_ITEM_JAMMED = 8,
  ENGINE_ERR_MULTIFEED = 10,
  ENGINE_ERR_BAD_PARAMETER = 15,
  ENGINE_ERR_MECHANICAL = 19,
  ENGINE_ERR_INVALID_COMMAND = 21,
  ENGINE_ERR_NO_SENSE = 29,
  ENGINE_ERR_COMMUNICATION = 30,
  ENGINE_ERR_CANCELLED = 31,
  ENGINE_ERR_LAMP = 42,
  ENGINE_ERR_SCANNER_BUSY = 54,
  ENGINE_ERR_VENDOR_SPECIFIC = 55,
  ENGINE_ERR_LONG_DOCUMENT = 61,
  ENGINE_ERR_ADF_CABLE = 75,
  ENGINE_ERR_CANNOT_CONNECT = 0x8000,
  ENGINE_ERR_TIMEOUT = 0x8001,
  ENGINE_ERR_DRIVER_CRASHED = 0x8002,
};

// Direction of a command's data phase.
enum : DWORD {
  SCSI_DIR_NONE = 0,
  SCSI_DIR_IN = 1,   // device to host
  SCSI_DIR_OUT = 2,  // host to device
};

#pragma pack(push, 1)

// Sense record, fixed format: 32 bytes for this scanner, 22 for the short form.
struct SenseData {
  BYTE ErrorCode;
  BYTE SegNum;
  BYTE SenseKey;  // bits 0-3 the key, bit 0x20 incorrect length
  DWORD InfoBytes;
  BYTE AddLength;
  BYTE CommandInfo[4];
  BYTE ASC;
  BYTE ASCQ;
  BYTE Unused14;
  BYTE SenseKeySpecific[3];
  BYTE ASByte[4];
  // End of page: image width (24 bits), length (24 bits) and a 32-bit page value.
  BYTE EopWidthHigh;
  WORD EopWidthLow;
  BYTE EopLengthHigh;
  WORD EopLengthLow;
  DWORD EopPageValue;
};

// INQUIRY answer: the engine's identity and capabilities.
struct BrontelInq {
  BYTE ProductQualifier;
  BYTE RMB_DType;
  BYTE IVersion;
  BYTE AENC;
  BYTE AdditionalLength;
  BYTE SIDReserved[2];
  BYTE Addr;
  char VendorIdent[8];
  char ProductIdent[16];
  char ProductReversion[4];
  BYTE Ability;
  BYTE OpticalResolution;
  BYTE MaximumResolution;
  BYTE ExtendedAbility;
  WORD MaxGrayXRes;
  WORD MaxGrayYRes;
  WORD MaxColorXRes;
  WORD MaxColorYRes;
  WORD MaxSizeReadByDriver;
  BYTE AbilityEx1;
  BYTE AbilityEx2;
  BYTE AbilityEx3;
  BYTE LineDif;
  BYTE ColorPixelBound;
  BYTE GrayPixelBound;
  BYTE Gray4bitsPixelBound;
  BYTE LineartPixelBound;
  BYTE HalftonePixelBound;
  BYTE ErrorDiffusionPixelBound;
  BYTE ChannelsPerPixel;
  BYTE BitsPerChannel;
  BYTE ScannerType;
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
  BYTE ASICShadingTableType;
  BYTE ButtonNumber;
  BYTE AbilityEx4;
  BYTE AbilityEx5;
  BYTE AbilityEx6;
  BYTE ByModelFields[32];
  BYTE AbilityEx7;
  BYTE YCbCrCapability;
  BYTE ADFHardMaxLengthHighByte;
  WORD ADFHardMaxLength;
  BYTE AbilityEx8;
  WORD MaximumBottomAttachLength;
  WORD MaximumRightAttachLength;
  WORD MaximumTopAttachLength;
  WORD MaximumLeftAttachLength;
  WORD InterlaceLineNumber;
  WORD EOPtoGapLength;
  BYTE OriginalSizeOptimizationStyle;
  BYTE UltrasonicSensorCount;
  BYTE PaperHandlingMode;
  BYTE AbilityEx9;
  BYTE TransferImageLineFactor;
  WORD MaximumTopAttachLength1stPage;
  BYTE FurtherAbility[7];
};

// The window descriptor of SET WINDOW.
struct WindowDescription {
  BYTE Identify;
  BYTE Reserved;
  WORD XRes;
  WORD YRes;
  DWORD XStart;  // 1/1200 inch
  DWORD YStart;
  DWORD Width;
  DWORD Length;
  BYTE Brightness;
  BYTE Threshold;
  BYTE Contrast;
  BYTE ImageComp;
  BYTE BitsPerChannel;
  WORD HalftoneNum;
  BYTE RIF;
  WORD BitOrder;
  BYTE CompressType;
  BYTE CompressArg;
  WORD wPaperLength;
  BYTE Reserved2[4];
  BYTE VendorSP;
  BYTE VSPLength;
  BYTE ADF;
  BYTE Highlight;
  BYTE Shadow;
  WORD PixelNum;
  WORD LineNum;
  BYTE UseTrans;
  BYTE IRExposureFactor;
  WORD RExposure;
  WORD GExposure;
  WORD BExposure;
  BYTE SetCapEx1;
  BYTE AutofocusLinesPerSteps;
  BYTE HiBytePixelNum;
  BYTE HiByteLineNum;
  BYTE BackgroundLines;
  BYTE PagesPerJob;
  BYTE MFDenable;
  BYTE MFDlevel;
  BYTE JPEGQuality;
  BYTE Reserved3[2];
  WORD Reserved4;
  BYTE Reserved5;
};

// The window's bytes per line and lines, each kept as a low word and a high byte.
inline DWORD BytesPerLine(const WindowDescription& w) {
  return static_cast<DWORD>(w.HiBytePixelNum) * 65536 + w.PixelNum;
}
inline DWORD WindowLines(const WindowDescription& w) { return static_cast<DWORD>(w.HiByteLineNum) * 65536 + w.LineNum; }

// The parameter list of SET WINDOW: header and one descriptor.
struct WindowData {
  BYTE Reserved[6];
  WORD Length;  // descriptor length: 71 for this scanner
  WindowDescription Desc;
};

// The NVRAM record: counters, dates, serial number and power times.
struct BrontelNVMData {
  DWORD PadScanCount;
  DWORD ADFSingleModeScanCount;
  DWORD ADFDuplexModeScanCount;
  DWORD FlatbedScanCount;
  WORD LeadingEdgeFlatbed;
  WORD SideEdgeFlatbed;
  WORD LeadingEdgeADFFrontPage;
  WORD SideEdgeADFFrontPage;
  WORD LeadingEdgeADFRearPage;
  WORD SideEdgeADFRearPage;
  WORD BornMonth;
  WORD BornDay;
  WORD BornYear;
  WORD FirstScanMonth;
  WORD FirstScanDay;
  WORD FirstScanYear;
  WORD VerticalMagnification;
  WORD HorizontalMagnification;
  BYTE CCDType;
  BYTE ScanSpeed;
  char SN[24];
  WORD PowerSavingTime;
  BYTE AutoFeed;
  DWORD RollerCount;
  DWORD MultifeedCount;
  DWORD JamCount;
  BYTE Reserved1;
  char IdentifyInfo[16];
  char FormalName[16];
  BYTE FunctionCode;
  BYTE Unused119[3];
  WORD PowerOffTime;
  BYTE Unused124[4];
};

struct CalibrationFormat {
  WORD PixelPerLine;
  BYTE BytesPerChannel;
  BYTE lineCount;
  BYTE Flag;
  BYTE Ability1;
  BYTE RGain;
  BYTE GGain;
  BYTE BGain;
  WORD RShading;
  WORD GShading;
  WORD BShading;
  WORD RDarkShading;
  WORD GDarkShading;
  WORD BDarkShading;
  BYTE TrueGrayGain;
  WORD TrueGrayShadingTarget;
  WORD TrueGrayDarkShading;
  BYTE Unused26[6];
};

struct AccessoriesStatus {
  BYTE EOPStatus;
  BYTE SOPStatus;
  BYTE posStatus;
  BYTE Unused3[5];
};

struct ButtonStatus {
  BYTE Status;
  BYTE Index[5];
  BYTE FuncNum;  // the number the segment indicator shows
  BYTE Unused7[9];
};

#pragma pack(pop)

inline constexpr std::size_t kSenseDataSize = 32;
inline constexpr std::size_t kShortSenseDataSize = 22;
inline constexpr std::size_t kInquirySize = 160;
inline constexpr std::size_t kWindowHeaderSize = 8;
inline constexpr std::size_t kWindowDescriptionSize = 71;
inline constexpr std::size_t kWindowDataSize = kWindowHeaderSize + kWindowDescriptionSize;
inline constexpr std::size_t kNVMDataSize = 128;

static_assert(sizeof(SenseData) == kSenseDataSize);
static_assert(sizeof(BrontelInq) == kInquirySize);
static_assert(sizeof(WindowDescription) == kWindowDescriptionSize);
static_assert(sizeof(WindowData) == kWindowDataSize);
static_assert(sizeof(BrontelNVMData) == kNVMDataSize);
static_assert(sizeof(CalibrationFormat) == 32);
static_assert(sizeof(AccessoriesStatus) == 8);
static_assert(sizeof(ButtonStatus) == 16);

// Byte-order conversions, in place. Each swaps exactly the record's multi-byte
// fields; applying one twice gives the record back. Wire order is big-endian.
void SwapSenseData(SenseData& sense);
void SwapInquiry(BrontelInq& inquiry);
void SwapWindowData(WindowData& window);
void SwapNVMData(BrontelNVMData& record);
void SwapCalibrationFormat(CalibrationFormat& format);

// The end-of-page values of a sense record in host order.
DWORD SenseEopWidth(const SenseData& sense);
DWORD SenseEopLength(const SenseData& sense);
