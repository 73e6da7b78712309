// The gamma tables the scanner object owns: the application's 8-bit tone curves in six work
// tables, and the device gamma table written from them in the layout the engine chip wants.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "devcore/transport/ScanModel.h"
#include "platform/os/base/Types.h"

class CIoObject;

// The driver gamma: six 256-byte tables, front red, green, blue, rear red, green, blue.
inline constexpr std::size_t kGammaChannelCount = 6;
inline constexpr std::size_t kGammaWorkBufferSize = 256 * kGammaChannelCount;
inline constexpr std::size_t kGammaLevels = 256;
inline constexpr std::size_t kGammaFrontChannels = 3;
// Table types of Set_Gamma_Table: 0 the three front channels, 16 the three rear ones; 1 to 3
// and 17 to 19 one channel each. Types below 16 are front types.
inline constexpr BYTE kGammaAllFrontTypes = 0;
inline constexpr BYTE kGammaAllRearTypes = 16;
inline constexpr BYTE kGammaFirstRearType = 17;

// The tables and the device table's geometry.
struct GammaState {
  std::unique_ptr<BYTE[]> work;   // kGammaWorkBufferSize bytes while the object is configured
  std::unique_ptr<BYTE[]> table;  // the device table: kGammaChannelCount channels
  DWORD entries = 0;              // entries of one device channel
  DWORD bytesPerChannel = 0;
  DWORD bytesPerEntry = 0;  // 1, or 2 for a big-endian 16-bit entry
  DWORD changed = 0;        // a work table changed since the job last sent the table
};

// What storing a table depends on besides the tables: the engine, the scan's modes and
// filters (as asked and as the device is told), the model's curves and behaviour.
struct GammaChannelContext {
  BYTE asicShadingTableType = 0;
  BYTE apScanMode = 0;
  BYTE apColorFilter = 0;
  BYTE fwScanMode = 0;
  BYTE fwColorFilter = 0;
  GammaCurves curves = GammaCurves::None;
  bool driverDoesGamma = false;  // the library applies the work tables itself
  bool whiteBackground = false;
  bool blackBackground = false;
  WORD stripColor = 0;
};

class GammaTables {
 public:
  // The work tables of a configured object, made anew (zeroed).
  void AllocateWork();
  // Drops the work tables and the device table; the geometry stays.
  void Release();
  // The device table's geometry from the engine's table type (a type without one keeps the
  // previous geometry), the table made anew as the identity. FALSE with gErrorCode 152 when
  // its memory cannot be had; TRUE without a table when no geometry is known.
  BOOL Init(BYTE asicShadingTableType);
  // Stores an application table of one type (1 to 3 front, 17 to 19 rear) in its work table
  // and the device's channel, and sets the pad values of unscanned areas from it.
  void StoreChannel(const BYTE* pTable, BYTE byType, const GammaChannelContext& context, std::atomic<BYTE>* padValues);
  // Fills the device channels of colour (0 all three front ones) with a 16-bit table of at
  // least one channel's bytes, turned big-endian; nothing without a device table.
  void StoreSixteenBit(const WORD* pTable, BYTE byColor);
  // Turns the two bytes of each of the first 256 entries of a 16-bit device channel.
  void SwapEntryBytes(std::size_t channel);
  // Sends the device table for the device-side drop-out colour (0 the three front tables).
  bool Send(CIoObject& io, BYTE dropout) const;

  const BYTE* Work() const { return m_State.work.get(); }
  GammaState& State() { return m_State; }
  const GammaState& State() const { return m_State; }

 private:
  void SetPadValues(const BYTE* pTable, std::size_t channel, bool front, const GammaChannelContext& context,
                    std::atomic<BYTE>* padValues) const;
  void ApplyCurve(const BYTE* pTable, std::size_t channel, const GammaChannelContext& context);
  void BuildDeviceChannel(std::size_t channel, const BYTE* pValues);
  void ShareDeviceChannel(std::size_t channel, BYTE apColorFilter);

  GammaState m_State;
};
