// Shared pieces of the scan path: the metadata template (the library's XML resource 120)
// and the standard JPEG tables.
#pragma once

#include "common/LogClient.h"
#include "platform/os/base/Types.h"

inline constexpr DWORD IDR_XML_METADATA_TEMPLATE = 120;

// The luminance and chrominance quantisation tables of the JPEG standard (quality 50),
// natural row order.
extern const BYTE kStandardLuminanceTable[64];
extern const BYTE kStandardChrominanceTable[64];
