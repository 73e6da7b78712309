// Shared pieces of the scan path: the failure log line of the scanner object, the
// metadata template (the library's XML resource 120) and the standard JPEG tables.
#pragma once

#include "common/LogClient.h"
#include "platform/base/Types.h"

inline constexpr DWORD IDR_XML_METADATA_TEMPLATE = 120;

// Logs a failure line at the error level of the client's feature.
template <class... A>
void LogScanFailure(CLogClient& client, const char16_t* format, const A&... args) {
  if ((client._getFeatureFlag() & LogEntryError) && client.GetLogObject()) client._LogFmtError(format, args...);
}

// The luminance and chrominance quantisation tables of the JPEG standard (quality 50),
// natural row order.
extern const BYTE kStandardLuminanceTable[64];
extern const BYTE kStandardChrominanceTable[64];
