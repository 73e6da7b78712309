// The gamma operations of the scanner object: the checks and job states around the gamma
// tables it owns (GammaTables). The device table is sent before a page (DataIn.cpp).
#include <cstddef>

#include "devcore/scanner/Scanner.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/transport/ScanModel.h"

// What a stored table depends on: the engine, the scan as asked and as the device is told,
// the model's curves and background.
GammaChannelContext CScanner::GammaContext() const {
  const ScanParam& ap = Plan().AP.ScanParam;
  const ScanParam& fw = Plan().FW.ScanParam;
  GammaChannelContext c;
  c.asicShadingTableType = InquiryData.ASICShadingTableType;
  c.apScanMode = ap.ScanMode;
  c.apColorFilter = ap.ColorFilter;
  c.fwScanMode = fw.ScanMode;
  c.fwColorFilter = fw.ColorFilter;
  c.curves = GammaCurvesOf(pSelectedDevice);
  c.driverDoesGamma = m_Flags.bDriverDoGamma != 0;
  c.whiteBackground = m_Flags.bWhiteBackground != 0;
  c.blackBackground = m_Flags.bBlackBackground != 0;
  c.stripColor = Settings().stripColor;
  return c;
}

BOOL CScanner::Set_Gamma_Table(const BYTE* pTable, BYTE byType, WORD wSize) {
  if (bInDriverJobState.load() != 0) {
    DebugPrint(pDebugLog, 1, "Set_Gamma_Table.In Job state, -- just return");
    return 1;
  }
  return RunOperation([&] {
    Require(pTable != nullptr, STATUS_INVALID_PARAMETER);
    if (wSize != kGammaLevels) {
      DebugPrint(pDebugLog, 1, "*** Set_Gamma_Table.Size != 256 ***");
      // A shorter table does not cover the 256 levels; of a longer one the first 256 count.
      Require(wSize > kGammaLevels, STATUS_INVALID_PARAMETER);
    }
    Require(m_Gamma.Work() != nullptr, STATUS_TRANSFER_FAILED);
    if (bInAPJobState.load() == 0 && !Start_Scan_Job()) {
      DebugPrint(pDebugLog, 1, "Set_Gamma_Table.fail in Start_Scan_Job");
      return false;
    }
    const GammaChannelContext context = GammaContext();
    if (byType == kGammaAllFrontTypes || byType == kGammaAllRearTypes) {
      const BYTE first = byType == kGammaAllFrontTypes ? 1 : kGammaFirstRearType;
      for (BYTE type = first; type < first + kGammaFrontChannels; ++type)
        m_Gamma.StoreChannel(pTable, type, context, m_Background.PadValues());
    } else {
      m_Gamma.StoreChannel(pTable, byType, context, m_Background.PadValues());
    }
    return true;
  });
}

BOOL CScanner::Set_Gamma_16Bit_Table(const WORD* pTable, BYTE byColor, WORD wCount) {
  if (bInDriverJobState.load() != 0) {
    DebugPrint(pDebugLog, 1, "Set_Gamma_16Bit_Table.In Job state, -- just return");
    return 1;
  }
  const BOOL result = RunOperation([&] {
    Require(pTable != nullptr && byColor <= kGammaFrontChannels, STATUS_INVALID_PARAMETER);
    Require(m_Gamma.Work() != nullptr, STATUS_TRANSFER_FAILED);
    // The caller's entries must fill one device channel table.
    Require(std::size_t{wCount} * sizeof(WORD) >= m_Gamma.State().bytesPerChannel, STATUS_INVALID_PARAMETER);
    if (bInAPJobState.load() == 0 && !Start_Scan_Job()) {
      DebugPrint(pDebugLog, 1, "Set_Gamma_16Bit_Table.fail in Start_Scan_Job");
      return false;
    }
    m_Gamma.StoreSixteenBit(pTable, byColor);
    return true;
  });
  DebugPrint(pDebugLog, 1, "CScanner::Set_Gamma_16Bit_Table = %d", result);
  return result;
}
