// The two ability records a caller reads to learn what the scanner can do: the short
// ScannerAbility and the extended ScannerAbilityEx, byte-packed and little-endian as the
// library's face hands them out, with the bits of their capability words.
#pragma once

#include <cstddef>

#include "platform/base/Types.h"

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

// Scan-method bits of ScannerType and of the records' ScanMethod.
inline constexpr BYTE kScanMethodFeederBits = 0x74;     // the methods that need the feeder
inline constexpr BYTE kScanMethodKeptWithoutFeeder = 0x8B;
inline constexpr BYTE kScanMethodFeederBit5 = 0x20;     // its loss is marked by bit 7
inline constexpr BYTE kScanMethodFeederLost = 0x80;
