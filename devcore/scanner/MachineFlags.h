// Per-model behaviour, set by the machine configuration. Each flag is named by the line the
// configuration report writes for it.
#pragma once

#include "platform/os/base/Types.h"

struct MachineFlags {
  DWORD bForceNoBatchScan = 0;           // "Force No BatchScan": never read pages ahead
  DWORD bUShapeADF = 0;                  // "U-Shape ADF scanner": feeder fronts cut on the left
  DWORD bForceReadAccessories = 0;       // "Force read accessories"
  DWORD bADFIsOptional = 0;              // "ADF is optional"
  DWORD bReadBackgroundMaxSize = 0;      // "ReadBackground Max Size"
  DWORD bReadBackgroundLinePerLine = 0;  // "Read Background Line Per Line"
  DWORD bBlackBackground = 0;            // "Device use black background"
  DWORD bWhiteBackground = 0;            // "Device use white background"
  DWORD bAlwaysPageScan = 0;             // "ALWAYS_PAGE_SCAN"
  DWORD bMediaCheckRead2Bytes = 0;       // "MEDIACHECK_READ_2BYTES"
  DWORD b15MDriverBuffer = 0;            // "15M_DRIVER_BUFFER"
  DWORD bNoReadCaliFormatPerPage = 0;    // "NO_READ_CALI_FORMAT_PERPAGE" (reported only)
  DWORD bDriverNotDoPixelBound = 0;      // "DRIVER_NOT_DO_PIXELBOUND"
  DWORD bDriverDoGamma = 0;              // "DRIVER_DO_GAMMA"
  DWORD bMerrowind = 0;                  // "MERROWIND": the maker's own device
  DWORD bKSV = 0;                        // "KSV"
  DWORD bNoReadModelNameFromNVRAM = 0;   // "No_READ_MODELNAME_FROM_NVRAM"
  DWORD bDisableSwitchStrip = 0;         // "Disable SwitchStrip"
  DWORD bContScanEOPToNextPage = 0;      // "CONT_SCAN_EOP_TO_NEXTPAGE"

  void Reset() { *this = MachineFlags{}; }
};

// A flag with its report text, for the configuration's tables and report.
struct MachineFlagName {
  DWORD MachineFlags::*flag;
  const char* text;
};
// Every flag in the order above.
extern const MachineFlagName kMachineFlagNames[19];
