// The bits of the ability records' capability words that the device core reads. The two
// records themselves (the short ScannerAbility and the extended ScannerAbilityEx) are
// published in DevCoreInterface.h.
#pragma once

#include "devcore/DevCoreInterface.h"
#include "platform/os/base/Types.h"

// Scan-method bits of ScannerType and of the records' ScanMethod.
inline constexpr BYTE kScanMethodFeederBits = 0x74;  // the methods that need the feeder
inline constexpr BYTE kScanMethodKeptWithoutFeeder = 0x8B;
inline constexpr BYTE kScanMethodFeederBit5 = 0x20;  // its loss is marked by bit 7
inline constexpr BYTE kScanMethodFeederLost = 0x80;
