// The gamma tables: the work tables as the application set them, the pad values that
// follow from them, and the device table in the engine's layout (or the identity when the
// library applies the gamma itself). 16-bit tables go to the device table only.
#include "devcore/scanner/GammaTables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/records/ScanParam.h"
#include "devcore/transport/IoObject.h"

namespace {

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
    case 2:
    case 3:
    case 6:
    case 7:
    case 8:
    case 0x80:
    case 0x81:
      return true;
    default:
      return false;
  }
}

// The work-table channel of a table type: 1 to 3 front, 17 to 19 rear; 0 for any other.
std::size_t ChannelOfType(BYTE byType) {
  if (byType >= 1 && byType <= kGammaFrontChannels) return byType - 1u;
  if (byType >= kGammaFirstRearType && byType < kGammaFirstRearType + kGammaFrontChannels)
    return kGammaFrontChannels + (byType - kGammaFirstRearType);
  return 0;
}

}  // namespace

void GammaTables::AllocateWork() { m_State.work = std::make_unique<BYTE[]>(kGammaWorkBufferSize); }

void GammaTables::Release() {
  m_State.work.reset();
  m_State.table.reset();
}

BOOL GammaTables::Init(BYTE asicShadingTableType) {
  switch (asicShadingTableType) {
    case 2:
    case 0x80:
    case 0x81:
      m_State.bytesPerChannel = 256;
      m_State.bytesPerEntry = 1;
      break;
    case 3:
      m_State.bytesPerChannel = 4096;
      m_State.bytesPerEntry = 1;
      break;
    case 6:
    case 7:
    case 8:
      m_State.bytesPerChannel = 512;
      m_State.bytesPerEntry = 2;
      break;
    default:  // the geometry of the previous configuration
      break;
  }
  m_State.table.reset();
  m_State.entries = 0;
  if (m_State.bytesPerEntry != 1 && m_State.bytesPerEntry != 2) {
    DebugPrint(pDebugLog, 1, "*** UNKNOWN gamma size ***");
    return 1;
  }
  BYTE* table = new (std::nothrow) BYTE[kGammaChannelCount * m_State.bytesPerChannel]();
  if (table == nullptr) {
    gErrorCode = STATUS_OUT_OF_MEMORY;
    return 0;
  }
  m_State.table.reset(table);
  m_State.entries = m_State.bytesPerChannel / m_State.bytesPerEntry;
  BYTE identity[kGammaLevels];
  std::iota(identity, identity + kGammaLevels, BYTE{0});
  for (std::size_t channel = 0; channel < kGammaChannelCount; ++channel) BuildDeviceChannel(channel, identity);
  return 1;
}

// The work table, the pad values, the engine's inversion, the model's curve, the rear copy of
// a front table, and the device's channel table.
void GammaTables::StoreChannel(const BYTE* pTable, BYTE byType, const GammaChannelContext& context,
                               std::atomic<BYTE>* padValues) {
  const bool front = byType < kGammaAllRearTypes;
  const std::size_t channel = ChannelOfType(byType);
  BYTE* work = m_State.work.get() + channel * kGammaLevels;
  if (std::memcmp(work, pTable, kGammaLevels) != 0) m_State.changed = 1;
  std::memcpy(work, pTable, kGammaLevels);
  if (m_State.changed != 0) SetPadValues(pTable, channel, front, context, padValues);

  if (InvertsBinaryGamma(context.asicShadingTableType) && context.fwScanMode <= SCANMODE_HALFTONE)
    for (std::size_t i = 0; i < kGammaLevels; ++i) work[i] = static_cast<BYTE>(~work[i]);
  ApplyCurve(pTable, channel, context);
  if (front && channel < kGammaFrontChannels)
    std::memcpy(m_State.work.get() + (channel + kGammaFrontChannels) * kGammaLevels, work, kGammaLevels);

  if (context.driverDoesGamma) {
    // The library applies the work tables itself: the device passes its data unchanged.
    BYTE identity[kGammaLevels];
    std::iota(identity, identity + kGammaLevels, BYTE{0});
    BuildDeviceChannel(channel, identity);
  } else {
    BuildDeviceChannel(channel, work);
  }
  if (context.apScanMode <= SCANMODE_GRAY && context.apColorFilter != 0 && context.fwColorFilter == 0)
    ShareDeviceChannel(channel, context.apColorFilter);
}

// A one-channel scan through a drop-out colour reads the application's table through the
// model's curve for that colour; some models give every front table the result.
void GammaTables::ApplyCurve(const BYTE* pTable, std::size_t channel, const GammaChannelContext& context) {
  if (context.curves == GammaCurves::None || context.apScanMode > SCANMODE_GRAY || context.apColorFilter < 1 ||
      context.apColorFilter > kGammaFrontChannels)
    return;
  BYTE* work = m_State.work.get() + channel * kGammaLevels;
  const ToneCurve& curve =
      (context.curves == GammaCurves::Product ? kProductCurves : kOwnCurves)[context.apColorFilter - 1];
  for (std::size_t i = 0; i < kGammaLevels; ++i) work[i] = pTable[CurveLevel(curve, static_cast<int>(i))];
  if (context.curves == GammaCurves::OwnForAllFront)
    for (std::size_t other = 0; other < kGammaFrontChannels; ++other)
      if (other != channel) std::memcpy(m_State.work.get() + other * kGammaLevels, work, kGammaLevels);
}

// One channel kept of a colour scan: the device's other two colours get the same table.
void GammaTables::ShareDeviceChannel(std::size_t channel, BYTE apColorFilter) {
  if (!m_State.table) return;
  const std::size_t side = channel < kGammaFrontChannels ? 0 : kGammaFrontChannels;
  const std::size_t bytes = m_State.bytesPerChannel;
  const BYTE* from = m_State.table.get() + channel * bytes;
  for (std::size_t colour = 1; colour <= kGammaFrontChannels; ++colour) {
    const std::size_t to = side + colour - 1;
    if (colour == apColorFilter || to == channel) continue;
    std::memcpy(m_State.table.get() + to * bytes, from, bytes);
  }
}

// The colour of unscanned areas: the device's background, else the table's value at level
// 220; in line art and halftone black or white by the table's first entry.
void GammaTables::SetPadValues(const BYTE* pTable, std::size_t channel, bool front, const GammaChannelContext& context,
                               std::atomic<BYTE>* padValues) const {
  if (context.whiteBackground) {
    for (std::size_t i = 0; i < kGammaChannelCount; ++i) padValues[i] = 0xFF;
  } else if (context.blackBackground) {
    for (std::size_t i = 0; i < kGammaChannelCount; ++i) padValues[i] = 0;
  } else {
    padValues[channel] = pTable[kPadLevel];
    if (front && channel < kGammaFrontChannels) padValues[channel + kGammaFrontChannels] = pTable[kPadLevel];
  }
  if (context.apScanMode > SCANMODE_HALFTONE) return;
  const BYTE binary = pTable[0] >= 0x80 ? 0xFF : 0x00;
  padValues[kGammaFrontChannels] = binary;
  if (front) padValues[0] = binary;
  if (context.stripColor == 1 || context.blackBackground) {
    padValues[0] = static_cast<BYTE>(~padValues[0]);
    padValues[kGammaFrontChannels] = padValues[0].load();
  }
}

// Device channel table channel from 256 values in the engine's layout: each value repeated
// to fill the channel table, or a big-endian 16-bit entry per value.
void GammaTables::BuildDeviceChannel(std::size_t channel, const BYTE* pValues) {
  if (!m_State.table || channel >= kGammaChannelCount) return;
  const std::size_t bytes = m_State.bytesPerChannel;
  BYTE* out = m_State.table.get() + channel * bytes;
  if (m_State.bytesPerEntry == 1) {
    const std::size_t repeat = bytes / kGammaLevels;
    for (std::size_t i = 0; i < kGammaLevels; ++i) std::memset(out + i * repeat, pValues[i], repeat);
  } else {
    for (std::size_t i = 0; i < kGammaLevels; ++i) {
      out[2 * i] = 0;
      out[2 * i + 1] = pValues[i];
    }
  }
}

void GammaTables::StoreSixteenBit(const WORD* pTable, BYTE byColor) {
  if (!m_State.table) return;
  const std::size_t bytes = m_State.bytesPerChannel;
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
  const std::size_t last = byColor == 0 ? kGammaFrontChannels : byColor;
  for (std::size_t colour = first; colour <= last; ++colour)
    std::memcpy(m_State.table.get() + (colour - 1) * bytes, bigEndian.data(), bytes);
}

void GammaTables::SwapEntryBytes(std::size_t channel) {
  if (!m_State.table || m_State.bytesPerEntry != 2 || m_State.bytesPerChannel < kGammaLevels * 2 ||
      channel >= kGammaChannelCount)
    return;
  BYTE* at = m_State.table.get() + channel * m_State.bytesPerChannel;
  for (std::size_t i = 0; i < kGammaLevels; ++i) std::swap(at[2 * i], at[2 * i + 1]);
}

bool GammaTables::Send(CIoObject& io, BYTE dropout) const {
  return io.SendGammaCmd(m_State.table.get(), m_State.bytesPerChannel, dropout);
}
