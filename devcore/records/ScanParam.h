// The scan-parameter record a front end hands over (published in DevCoreInterface.h with its
// modes, methods and units), kept twice by the scanner object: as the application asked and
// as the device's window is told.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devcore/DevCoreInterface.h"
#include "platform/os/base/Types.h"

// The pixel bound in force when the device names none.
inline constexpr WORD kDefaultPixelBoundary = 8;
