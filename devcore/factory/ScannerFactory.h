// The choice of scanner class by device: it stands above the engine families, so that the
// scanner object's base class knows none of them.
#pragma once

#include "devcore/scanner/Scanner.h"
#include "devcore/transport/DeviceTable.h"

// Makes the scanner class of an engine family (ASIC type) for a device; none when the
// object cannot be made (gErrorCode then tells why).
CScanner* NewScannerObject(const DevInfoEx& device);
