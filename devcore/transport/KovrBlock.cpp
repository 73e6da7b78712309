// The command and status blocks of the block protocol and their check codes.
#include "devcore/transport/KovrBlock.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "devcore/records/CommandBlocks.h"

namespace kovr {

namespace {

constexpr char kCommandIdentity[8] = {'#', 'K', 'O', 'V', 'R', '1', '2', '3'};
constexpr char kStatusIdentity[4] = {'K', 'O', 'V', 'R'};

// Both kinds of block keep their check code at byte 16, so kCheckAt serves both and moving it
// changes both. A command has its length in bytes 8 to 15, its code in 20 and 21 and its parameter
// in 22 and 23. A status block has its status in bytes 4 to 7 and its data size in 8 to 15.
constexpr std::size_t kLengthAt = 8;
constexpr std::size_t kCheckAt = 16;
constexpr std::size_t kCodeAt = 20;
constexpr std::size_t kParameterAt = 22;
constexpr std::size_t kCommandEnd = 24;
constexpr std::size_t kStatusAt = 4;
constexpr std::size_t kDataSizeAt = 8;

}  // namespace

void Command::ToBytes(BYTE (&bytes)[kCommandBlockSize]) const {
  // Clearing first leaves bytes 24 to 63 zero, and FromBytes rejects a block in which one of them
  // is not.
  std::memset(bytes, 0, sizeof bytes);
  std::memcpy(bytes, kCommandIdentity, sizeof kCommandIdentity);
  cdb::PutLittleEndian(bytes + kLengthAt, transferLength, 8);
  cdb::PutLittleEndian(bytes + kCheckAt, checkCode, 4);
  cdb::PutLittleEndian(bytes + kCodeAt, code, 2);
  cdb::PutLittleEndian(bytes + kParameterAt, parameter, 2);
}

bool Command::FromBytes(const BYTE* bytes, std::size_t size, Command& command) {
  if (size != kCommandBlockSize || std::memcmp(bytes, kCommandIdentity, sizeof kCommandIdentity) != 0) return false;
  command.transferLength = cdb::GetLittleEndian(bytes + kLengthAt, 8);
  command.checkCode = static_cast<DWORD>(cdb::GetLittleEndian(bytes + kCheckAt, 4));
  command.code = static_cast<WORD>(cdb::GetLittleEndian(bytes + kCodeAt, 2));
  command.parameter = static_cast<WORD>(cdb::GetLittleEndian(bytes + kParameterAt, 2));
  // The fields are already stored when this tail is tested, so after a false result the command
  // may hold values from a rejected block.
  for (std::size_t i = kCommandEnd; i < size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

void Status::ToBytes(BYTE (&bytes)[kStatusBlockSize]) const {
  std::memset(bytes, 0, sizeof bytes);
  std::memcpy(bytes, kStatusIdentity, sizeof kStatusIdentity);
  cdb::PutLittleEndian(bytes + kStatusAt, status, 4);
  cdb::PutLittleEndian(bytes + kDataSizeAt, dataSize, 8);
  cdb::PutLittleEndian(bytes + kCheckAt, checkCode, 4);
}

StatusCheck ParseStatusBlock(const BYTE* bytes, std::size_t size, DWORD checkCode, Status& status) {
  // Twenty bytes reach the end of the check code and are enough here, though ToBytes writes 32. On
  // Short and BadIdentity the caller's status stays as it was; on BadCheckCode it is filled in.
  if (bytes == nullptr || size < kCheckAt + 4) return StatusCheck::Short;
  if (std::memcmp(bytes, kStatusIdentity, sizeof kStatusIdentity) != 0) return StatusCheck::BadIdentity;
  status.status = static_cast<DWORD>(cdb::GetLittleEndian(bytes + kStatusAt, 4));
  status.dataSize = cdb::GetLittleEndian(bytes + kDataSizeAt, 8);
  status.checkCode = static_cast<DWORD>(cdb::GetLittleEndian(bytes + kCheckAt, 4));
  return status.checkCode == checkCode ? StatusCheck::Good : StatusCheck::BadCheckCode;
}

DWORD NextCheckCode() {
  // A 64-bit mix of a counter started from the clock: consecutive values differ.
  static std::atomic<ULONGLONG> counter{
      static_cast<ULONGLONG>(std::chrono::steady_clock::now().time_since_epoch().count())};
  // fetch_add returns the value before the addition, so the step is added once more to get the
  // counter's new value. Concurrent callers each get a value of their own.
  ULONGLONG x = counter.fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull;
  // Xor-shifts and odd multipliers can be undone, so different counter values stay different over
  // 64 bits. Only the cut to 32 bits at the end can make two codes equal.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return static_cast<DWORD>(x ^ (x >> 31));
}

}  // namespace kovr
