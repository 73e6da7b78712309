// The bits of the ability records' capability words that the device core reads. The two
// records themselves (the short ScannerAbility and the extended ScannerAbilityEx) are
// published in DevCoreInterface.h.
#pragma once

#include "devcore/DevCoreInterface.h"
#include "platform/os/base/Types.h"

// Bits of the extended ability bytes and of ScannerType that more than one operation reads.
inline constexpr BYTE kAbilityEx4ReadAccessories = 0x80;
inline constexpr BYTE kAbilityEx5StripColor = 0x02;
inline constexpr BYTE kAbilityEx5LineColor = 0x40;
inline constexpr BYTE kAbilityEx6Background = 0x04;
inline constexpr BYTE kScannerTypeBackground = 0x02;

// Scan-method bits of ScannerType and of the records' ScanMethod.
inline constexpr BYTE kScanMethodFeederBits = 0x74;     // the methods that need the feeder
inline constexpr BYTE kScanMethodKeptWithoutFeeder = 0x8B;
inline constexpr BYTE kScanMethodFeederBit5 = 0x20;     // its loss is marked by bit 7
inline constexpr BYTE kScanMethodFeederLost = 0x80;
