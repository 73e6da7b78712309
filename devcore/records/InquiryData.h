// The device's inquiry data: the 167 bytes of INQUIRY, 16-bit fields in host order (the
// command layer turns them on reception).
#pragma once

#include <cstddef>

#include "devcore/records/InquiryBits.h"
#include "platform/os/base/Types.h"

#pragma pack(push, 1)
struct InquiryData {
  BYTE ProductQualifier;  // peripheral qualifier and type
  BYTE RMB_DType;
  BYTE IVersion;
  BYTE AENC;
  BYTE AddLength;  // bytes that follow byte 4
  BYTE byReserved5[3];
  char VendorIdent[8];       // blank-padded
  char ProductIdent[16];     // blank-padded
  char ProductReversion[4];  // firmware revision
  BYTE Ability;              // bits 4-6: image-type class
  BYTE OpticalRes;
  BYTE MaxRes;           // maximum resolution / 100
  BYTE ExtendedAbility;  // bit 5: the four maximum resolutions below are valid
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
  BYTE AbilityEx4;     // 0x80 read the accessory status to know whether the feeder is there
  BYTE AbilityEx5;     // 0x02 strip colour, 0x04 scan-length tuning, 0x40 line-sequential colour
  BYTE AbilityEx6;     // 0x02 NVRAM, 0x04 background raster
  BYTE AbilityByte96;  // bits 0-1 read by the ability records
  BYTE byReserved97[31];
  BYTE AbilityEx7;       // 0x01 ultrasonic raw data, 0x04 reserve the unit for the job,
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
static_assert(offsetof(InquiryData, AbilityEx1) == kInquiryAbilityEx1);
static_assert(offsetof(InquiryData, AbilityEx2) == kInquiryAbilityEx2);
static_assert(offsetof(InquiryData, AbilityEx3) == kInquiryAbilityEx3);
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
static_assert(offsetof(InquiryData, AbilityEx7) == kInquiryAbilityEx7);
static_assert(offsetof(InquiryData, ADFHardMaxLengthHighByte) == 130);
static_assert(offsetof(InquiryData, ADFHardMaxLength) == 131);
static_assert(offsetof(InquiryData, AbilityEx8) == kInquiryAbilityEx8);
static_assert(offsetof(InquiryData, MaximumBottomAttachLength) == 134);
static_assert(offsetof(InquiryData, InterlaceLineNumber) == 142);
static_assert(offsetof(InquiryData, EOPtoGapLength) == 144);
static_assert(offsetof(InquiryData, UltrasonicSensorCount) == 147);
static_assert(offsetof(InquiryData, AbilityEx9) == 149);
static_assert(offsetof(InquiryData, MaximumTopAttachLength1stPage) == 151);
