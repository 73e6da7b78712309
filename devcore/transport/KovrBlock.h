// The block protocol of the multifunction scanners of engine type 3: a 64-byte command
// block ("#KOVR123") goes out on bulk-out, a 32-byte status block ("KOVR") comes back on
// bulk-in; when the status announces data, the data phase runs in the direction the
// command code fixes and a second status block closes it. All fields are little-endian.
// This file holds the blocks' layout and the parser of a status block, which takes any
// bytes from the device and never reads beyond them.
#pragma once

#include <cstddef>

#include "platform/os/base/Types.h"

namespace kovr {

inline constexpr std::size_t kCommandBlockSize = 64;
inline constexpr std::size_t kStatusBlockSize = 32;
// Codes of this value and above move data from the device to the host.
inline constexpr WORD kDeviceToHost = 0x1000;
// Device statuses of this value and above end an exchange before its data phase.
inline constexpr DWORD kFatalStatus = 2000;

// Device statuses with a meaning of their own.
namespace status {
inline constexpr DWORD Good = 0;
inline constexpr DWORD Recovered = 1;
inline constexpr DWORD Multifeed = 2;
inline constexpr DWORD EndOfPage = 3;
inline constexpr DWORD LampNotReady = 4;
}  // namespace status

// The command codes.
namespace code {
inline constexpr WORD TestUnitReady = 0x0000;
inline constexpr WORD Reserve = 0x0016;
inline constexpr WORD Release = 0x0017;
inline constexpr WORD ReserveShared = 0x0018;
inline constexpr WORD ReleaseShared = 0x0019;
inline constexpr WORD ReleaseStop = 0x001A;
inline constexpr WORD Scan = 0x001B;
inline constexpr WORD SetWindow = 0x0024;
inline constexpr WORD SendGamma = 0x0025;
inline constexpr WORD LampControl = 0x0026;
inline constexpr WORD RawParameter = 0x0027;
inline constexpr WORD WriteFlashRam = 0x0028;
inline constexpr WORD FlashAddress = 0x0029;
inline constexpr WORD Finish = 0x002A;
inline constexpr WORD ReserveMfp = 0x0030;
inline constexpr WORD ReleaseMfp = 0x0031;
inline constexpr WORD AppList = 0x0040;
inline constexpr WORD BackupFinished = 0x0044;
inline constexpr WORD WriteNvram = 0x0050;
inline constexpr WORD WriteMfpFlash = 0x0051;
inline constexpr WORD FaxBoard = 0x0052;
inline constexpr WORD ReadImage = 0x1000;
inline constexpr WORD DeviceInformation = 0x1001;
inline constexpr WORD DeviceCapability = 0x1002;
inline constexpr WORD LampStatus = 0x1003;
inline constexpr WORD MediaCheck = 0x1004;
inline constexpr WORD RawFormat = 0x1005;
inline constexpr WORD ReadRaw = 0x1006;
inline constexpr WORD MfpFlashInfo = 0x1007;
inline constexpr WORD PanelInfo = 0x1040;
inline constexpr WORD Backup = 0x1044;
inline constexpr WORD ReadNvram = 0x1050;
inline constexpr WORD ReadMfpFlash = 0x1051;
}  // namespace code

// The parameter of a "size first" read: 1 asks for the 8-byte length, 0 for the data.
inline constexpr WORD kSizeParameter = 1;
inline constexpr WORD kDataParameter = 0;

// What a command block carries.
struct Command {
  WORD code = 0;
  WORD parameter = 0;
  ULONGLONG transferLength = 0;
  DWORD checkCode = 0;

  // The 64 bytes on the wire.
  void ToBytes(BYTE (&bytes)[kCommandBlockSize]) const;
  // A block as the host wrote it; false when it is not a command block.
  static bool FromBytes(const BYTE* bytes, std::size_t size, Command& command);
  bool DeviceToHost() const { return code >= kDeviceToHost; }
};

// What a status block carries.
struct Status {
  DWORD status = 0;
  ULONGLONG dataSize = 0;
  DWORD checkCode = 0;

  void ToBytes(BYTE (&bytes)[kStatusBlockSize]) const;
};

enum class StatusCheck { Good, Short, BadIdentity, BadCheckCode };

// Reads a status block from size bytes of the device: its identity over exactly four
// bytes, then its check code against the command's.
StatusCheck ParseStatusBlock(const BYTE* bytes, std::size_t size, DWORD checkCode, Status& status);

// A new check code; consecutive draws differ with high probability.
DWORD NextCheckCode();

}  // namespace kovr
