// The scan-parameter record a front end hands over (published in DevCoreInterface.h), kept
// twice by the scanner object: as the application asked and as the device's window is
// told; and the units the record counts in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devcore/DevCoreInterface.h"
#include "platform/os/base/Types.h"

// Positions and lengths are in 1/300 inch.
inline constexpr DWORD kBaseResolution = 300;
// The pixel bound in force when the device names none.
inline constexpr WORD kDefaultPixelBoundary = 8;

