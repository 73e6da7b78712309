// The gamma tables of the scanner object. The caller's 8-bit tone curves are kept in the
// six work tables (front red or gray, green, blue, rear red, green, blue), from which the pad
// values of unscanned areas follow; the device gamma table is written from them in the
// layout the engine chip wants (or as the identity when the library applies the gamma
// itself), and the scan job sends it before a page. 16-bit tables go to the device table
// only.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

#include "devcore/transport/DeviceSelection.h"
#include "devcore/transport/ScanModel.h"
#include "devcore/scanner/Scanner.h"

namespace {


constexpr std::size_t kGammaLevels = 256;
constexpr std::size_t kFrontChannels = 3;
// Table types of Set_Gamma_Table: 0 the three front channels, 16 the three rear ones;
// 1 to 3 and 17 to 19 one channel each. Types below 16 are front types.
constexpr BYTE kAllFrontTypes = 0;
constexpr BYTE kAllRearTypes = 16;
constexpr BYTE kFirstRearType = 17;
// The level whose value fills unscanned areas.
constexpr std::size_t kPadLevel = 220;

// A tone curve through which a model reads the application's table for a one-channel scan.
struct ToneCurve {
  float gamma;
  int offset;
  int inset;
  int white;
  int black;
};
// By drop-out colour (red, green, blue).
constexpr ToneCurve kProductCurves[3] = {{1.0f, 60, 0, 220, 0}, {1.0f, 5, 0, 60, 0}, {1.0f, 5, 0, 70, 0}};
constexpr ToneCurve kOwnCurves[3] = {{1.0f, 40, 0, 230, 0}, {1.2f, 10, 0, 80, 0}, {1.2f, 10, 0, 90, 0}};

// The level of the application's table that level i reads through the curve.
std::size_t CurveLevel(const ToneCurve& c, int i) {
  const int black = c.inset + c.black * (255 - 2 * c.inset) / 255;
  const int white = 255 - (c.inset + (255 - c.white) * (255 - 2 * c.inset) / 255);
  int level = 0;
  if (i < black) {
    level = 0;
  } else if (i >= white) {
    level = 255;
  } else {
    level = (i - black) * 255 / (white - black);
  }
  level = std::clamp(level + c.offset, 0, 255);
  const float ratio = static_cast<float>(level) / 255.0f;
  return static_cast<std::size_t>(std::pow(ratio, 1.0f / c.gamma) * 255.0f + 0.5f);
}

// Whether the engine wants its line art and halftone gamma inverted.
bool InvertsBinaryGamma(BYTE asicShadingTableType) {
  switch (asicShadingTableType) {
    case 2: case 3: case 6: case 7: case 8: case 0x80: case 0x81: return true;
    default: return false;
  }
}

}  // namespace

BOOL CScanner::InitGammaTable() {
  switch (InquiryData.ASICShadingTableType) {
    case 2: case 0x80: case 0x81:
      m_dwGammaBytesPerChannel = 256;
      m_dwGammaBytesPerEntry = 1;
      break;
    case 3:
      m_dwGammaBytesPerChannel = 4096;
      m_dwGammaBytesPerEntry = 1;
      break;
    case 6: case 7: case 8:
      m_dwGammaBytesPerChannel = 512;
      m_dwGammaBytesPerEntry = 2;
      break;
    default:  // the geometry of the previous configuration
      break;
  }
  m_pGammaTable.reset();
  m_dwGammaTableEntries = 0;
  if (m_dwGammaBytesPerEntry != 1 && m_dwGammaBytesPerEntry != 2) {
    DebugPrint(pDebugLog, 1, "*** UNKNOWN gamma size ***");
    return 1;
  }
  BYTE* table = new (std::nothrow) BYTE[kGammaChannelCount * m_dwGammaBytesPerChannel]();
  if (table == nullptr) {
    gErrorCode = STATUS_OUT_OF_MEMORY;
    return 0;
  }
  m_pGammaTable.reset(table);
  m_dwGammaTableEntries = m_dwGammaBytesPerChannel / m_dwGammaBytesPerEntry;
  BYTE identity[kGammaLevels];
  std::iota(identity, identity + kGammaLevels, BYTE{0});
  for (std::size_t channel = 0; channel < kGammaChannelCount; ++channel) BuildDeviceGammaChannel(channel, identity);
  return 1;
}

BOOL CScanner::SendGammaTable() {
  return RunOperation([&] {
    Require(pScannerIO != nullptr, STATUS_TRANSFER_FAILED);
    if (!m_pGammaTable) {
      DebugPrint(pDebugLog, 1, "*** UNKNOWN gamma size ***");
      return true;
    }
    // The device-side drop-out colour: 0 sends the three front tables, 1 to 3 that colour's.
    const BYTE dropout = FW.ScanParam.ColorFilter;
    Require(dropout <= kFrontChannels, STATUS_INVALID_PARAMETER);
    RequireDone(pScannerIO->SendGammaCmd(m_pGammaTable.get(), m_dwGammaBytesPerChannel, dropout));
    return true;
  });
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
    Require(m_pGammaWork != nullptr, STATUS_TRANSFER_FAILED);
    if (bInAPJobState.load() == 0 && !Start_Scan_Job()) {
      DebugPrint(pDebugLog, 1, "Set_Gamma_Table.fail in Start_Scan_Job");
      return false;
    }
    if (byType == kAllFrontTypes || byType == kAllRearTypes) {
      const BYTE first = byType == kAllFrontTypes ? 1 : kFirstRearType;
      for (BYTE type = first; type < first + kFrontChannels; ++type) StoreGammaChannel(pTable, type);
    } else {
      StoreGammaChannel(pTable, byType);
    }
    return true;
  });
}

// One channel of Set_Gamma_Table: the work table, the pad values, the engine's inversion,
// the model's curve, and the device's channel table.
void CScanner::StoreGammaChannel(const BYTE* pTable, BYTE byType) {
  const bool front = byType < kAllRearTypes;
  std::size_t channel = 0;
  if (byType >= 1 && byType <= kFrontChannels) channel = byType - 1u;
  if (byType >= kFirstRearType && byType < kFirstRearType + kFrontChannels)
    channel = kFrontChannels + (byType - kFirstRearType);
  BYTE* work = m_pGammaWork.get() + channel * kGammaLevels;
  if (std::memcmp(work, pTable, kGammaLevels) != 0) m_bGammaChanged = 1;
  std::memcpy(work, pTable, kGammaLevels);
  if (m_bGammaChanged != 0) SetGammaPadValues(pTable, channel, front);

  if (InvertsBinaryGamma(InquiryData.ASICShadingTableType) && FW.ScanParam.ScanMode <= SCANMODE_HALFTONE)
    for (std::size_t i = 0; i < kGammaLevels; ++i) work[i] = static_cast<BYTE>(~work[i]);

  const ScanParam& ap = AP.ScanParam;
  const GammaCurves curves = GammaCurvesOf(pSelectedDevice);
  if (curves != GammaCurves::None && ap.ScanMode <= SCANMODE_GRAY && ap.ColorFilter >= 1 &&
      ap.ColorFilter <= kFrontChannels) {
    const ToneCurve& curve = (curves == GammaCurves::Product ? kProductCurves : kOwnCurves)[ap.ColorFilter - 1];
    for (std::size_t i = 0; i < kGammaLevels; ++i) work[i] = pTable[CurveLevel(curve, static_cast<int>(i))];
    if (curves == GammaCurves::OwnForAllFront)
      for (std::size_t other = 0; other < kFrontChannels; ++other)
        if (other != channel) std::memcpy(m_pGammaWork.get() + other * kGammaLevels, work, kGammaLevels);
  }
  if (front && channel < kFrontChannels)
    std::memcpy(m_pGammaWork.get() + (channel + kFrontChannels) * kGammaLevels, work, kGammaLevels);

  if (m_Flags.bDriverDoGamma != 0) {
    // The library applies the work tables itself: the device passes its data unchanged.
    BYTE identity[kGammaLevels];
    std::iota(identity, identity + kGammaLevels, BYTE{0});
    BuildDeviceGammaChannel(channel, identity);
  } else {
    BuildDeviceGammaChannel(channel, work);
  }

  // One channel kept of a colour scan: the device's other two colours get the same table.
  if (m_pGammaTable && ap.ScanMode <= SCANMODE_GRAY && ap.ColorFilter != 0 && FW.ScanParam.ColorFilter == 0) {
    const std::size_t side = channel < kFrontChannels ? 0 : kFrontChannels;
    const std::size_t bytes = m_dwGammaBytesPerChannel;
    const BYTE* from = m_pGammaTable.get() + channel * bytes;
    for (std::size_t colour = 1; colour <= kFrontChannels; ++colour) {
      const std::size_t to = side + colour - 1;
      if (colour == ap.ColorFilter || to == channel) continue;
      std::memcpy(m_pGammaTable.get() + to * bytes, from, bytes);
    }
  }
}

// The colour of unscanned areas: the device's background, else the table's value at level
// 220; in line art and halftone black or white by the table's first entry.
void CScanner::SetGammaPadValues(const BYTE* pTable, std::size_t channel, bool front) {
  if (m_Flags.bWhiteBackground != 0) {
    std::fill(std::begin(PadValue), std::end(PadValue), BYTE{0xFF});
  } else if (m_Flags.bBlackBackground != 0) {
    std::fill(std::begin(PadValue), std::end(PadValue), BYTE{0});
  } else {
    PadValue[channel] = pTable[kPadLevel];
    if (front && channel < kFrontChannels) PadValue[channel + kFrontChannels] = pTable[kPadLevel];
  }
  if (AP.ScanParam.ScanMode > SCANMODE_HALFTONE) return;
  const BYTE binary = pTable[0] >= 0x80 ? 0xFF : 0x00;
  PadValue[kFrontChannels] = binary;
  if (front) PadValue[0] = binary;
  if (wStripColor == 1 || m_Flags.bBlackBackground != 0) {
    PadValue[0] = static_cast<BYTE>(~PadValue[0]);
    PadValue[kFrontChannels] = PadValue[0].load();
  }
}

// Device channel table channel from 256 values in the engine's layout: each value repeated
// to fill the channel table, or a big-endian 16-bit entry per value.
void CScanner::BuildDeviceGammaChannel(std::size_t channel, const BYTE* pValues) {
  if (!m_pGammaTable || channel >= kGammaChannelCount) return;
  const std::size_t bytes = m_dwGammaBytesPerChannel;
  BYTE* out = m_pGammaTable.get() + channel * bytes;
  if (m_dwGammaBytesPerEntry == 1) {
    const std::size_t repeat = bytes / kGammaLevels;
    for (std::size_t i = 0; i < kGammaLevels; ++i) std::memset(out + i * repeat, pValues[i], repeat);
  } else {
    for (std::size_t i = 0; i < kGammaLevels; ++i) {
      out[2 * i] = 0;
      out[2 * i + 1] = pValues[i];
    }
  }
}

BOOL CScanner::Set_Gamma_16Bit_Table(const WORD* pTable, BYTE byColor, WORD wCount) {
  if (bInDriverJobState.load() != 0) {
    DebugPrint(pDebugLog, 1, "Set_Gamma_16Bit_Table.In Job state, -- just return");
    return 1;
  }
  const BOOL result = RunOperation([&] {
    Require(pTable != nullptr && byColor <= kFrontChannels, STATUS_INVALID_PARAMETER);
    Require(m_pGammaWork != nullptr, STATUS_TRANSFER_FAILED);
    const std::size_t bytes = m_dwGammaBytesPerChannel;
    // The caller's entries must fill one device channel table.
    Require(std::size_t{wCount} * sizeof(WORD) >= bytes, STATUS_INVALID_PARAMETER);
    if (bInAPJobState.load() == 0 && !Start_Scan_Job()) {
      DebugPrint(pDebugLog, 1, "Set_Gamma_16Bit_Table.fail in Start_Scan_Job");
      return false;
    }
    if (!m_pGammaTable) return true;
    // The caller's table stays as given; the device takes its entries big-endian.
    std::vector<BYTE> bigEndian(bytes);
    const auto* raw = reinterpret_cast<const BYTE*>(pTable);
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
      WORD entry = 0;
      std::memcpy(&entry, raw + i, sizeof entry);
      bigEndian[i] = static_cast<BYTE>(entry >> 8);
      bigEndian[i + 1] = static_cast<BYTE>(entry);
    }
    const std::size_t first = byColor == 0 ? 1 : byColor;
    const std::size_t last = byColor == 0 ? kFrontChannels : byColor;
    for (std::size_t colour = first; colour <= last; ++colour)
      std::memcpy(m_pGammaTable.get() + (colour - 1) * bytes, bigEndian.data(), bytes);
    return true;
  });
  DebugPrint(pDebugLog, 1, "CScanner::Set_Gamma_16Bit_Table = %d", result);
  return result;
}
