// Wire layout and storage of the NVRAM record.
#include "sim/NvramRecord.h"

#include <fstream>
#include <system_error>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "sim/WireBytes.h"

namespace sim {
namespace {

// Writes exactly width bytes: a longer string is cut, a shorter one is filled up with zeros, so no
// byte of the field keeps old content. Text that fills the field gets no terminator. The caller
// must make sure that at + width lies within b.
void putZeroPadded(std::span<std::uint8_t> b, std::size_t at, std::size_t width, const std::string& s) {
  for (std::size_t i = 0; i < width; ++i) b[at + i] = i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0;
}

// Stops at the first zero or at the field's end, whichever comes first, so a 24-character serial
// number in its 24-byte field reads back whole without a terminator.
std::string getText(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) {
  std::string s;
  for (std::size_t i = 0; i < width && b[at + i] != 0; ++i) s.push_back(static_cast<char>(b[at + i]));
  return s;
}

}  // namespace

NvramRecord NvramRecord::factoryDefault(const std::string& serialNumber) {
  NvramRecord r;
  r.bornMonth = 3;
  r.bornDay = 14;
  r.bornYear = 2023;
  r.verticalMagnification = 1000;
  r.horizontalMagnification = 1000;
  r.ccdType = 0x02;
  r.scanSpeed = 0x01;
  // Cut to the 24 bytes the wire field holds, so the record in memory equals the one read back
  // after a save.
  r.serialNumber = serialNumber.substr(0, 24);
  r.powerSavingTime = 15;
  r.identifyInfo = "FL5180";
  r.formalName = "Feedlark 5180";
  r.powerOffTime = 240;
  return r;
}

// The offsets here and in fromWire are one layout written twice: a field moved in one must move in
// the other, or stored records read back wrongly.
std::array<std::uint8_t, proto::kNvramSize> NvramRecord::toWire() const {
  // Zeroed first because not every byte has a field: byte 121, for example, goes out as 0.
  std::array<std::uint8_t, proto::kNvramSize> b{};
  wire::put32(b, 0, padScanCount);
  wire::put32(b, 4, adfSingleModeScanCount);
  wire::put32(b, 8, adfDuplexModeScanCount);
  wire::put32(b, 12, flatbedScanCount);
  wire::put16(b, 16, leadingEdgeFlatbed);
  wire::put16(b, 18, sideEdgeFlatbed);
  wire::put16(b, 20, leadingEdgeAdfFront);
  wire::put16(b, 22, sideEdgeAdfFront);
  wire::put16(b, 24, leadingEdgeAdfRear);
  wire::put16(b, 26, sideEdgeAdfRear);
  wire::put16(b, 28, bornMonth);
  wire::put16(b, 30, bornDay);
  wire::put16(b, 32, bornYear);
  wire::put16(b, 34, firstScanMonth);
  wire::put16(b, 36, firstScanDay);
  wire::put16(b, 38, firstScanYear);
  wire::put16(b, 40, verticalMagnification);
  wire::put16(b, 42, horizontalMagnification);
  b[44] = ccdType;
  b[45] = scanSpeed;
  putZeroPadded(b, 46, 24, serialNumber);
  wire::put16(b, 70, powerSavingTime);
  b[72] = autoFeed;
  // The one-byte autoFeed at 72 puts the three counters on odd offsets, 73, 77 and 81, with no
  // padding between them.
  wire::put32(b, 73, rollerCount);
  wire::put32(b, 77, multifeedCount);
  wire::put32(b, 81, jamCount);
  b[85] = reserved1;
  putZeroPadded(b, 86, 16, identifyInfo);
  putZeroPadded(b, 102, 16, formalName);
  b[118] = functionCode;
  b[119] = byte119;
  b[120] = byte120;
  wire::put16(b, 122, powerOffTime);
  return b;
}

// Bytes without a field, such as 121, are dropped, so a load followed by a save turns them to
// zero.
NvramRecord NvramRecord::fromWire(const std::array<std::uint8_t, proto::kNvramSize>& b) {
  NvramRecord r;
  r.padScanCount = wire::get32(b, 0);
  r.adfSingleModeScanCount = wire::get32(b, 4);
  r.adfDuplexModeScanCount = wire::get32(b, 8);
  r.flatbedScanCount = wire::get32(b, 12);
  r.leadingEdgeFlatbed = wire::get16(b, 16);
  r.sideEdgeFlatbed = wire::get16(b, 18);
  r.leadingEdgeAdfFront = wire::get16(b, 20);
  r.sideEdgeAdfFront = wire::get16(b, 22);
  r.leadingEdgeAdfRear = wire::get16(b, 24);
  r.sideEdgeAdfRear = wire::get16(b, 26);
  r.bornMonth = wire::get16(b, 28);
  r.bornDay = wire::get16(b, 30);
  r.bornYear = wire::get16(b, 32);
  r.firstScanMonth = wire::get16(b, 34);
  r.firstScanDay = wire::get16(b, 36);
  r.firstScanYear = wire::get16(b, 38);
  r.verticalMagnification = wire::get16(b, 40);
  r.horizontalMagnification = wire::get16(b, 42);
  r.ccdType = b[44];
  r.scanSpeed = b[45];
  r.serialNumber = getText(b, 46, 24);
  r.powerSavingTime = wire::get16(b, 70);
  r.autoFeed = b[72];
  r.rollerCount = wire::get32(b, 73);
  r.multifeedCount = wire::get32(b, 77);
  r.jamCount = wire::get32(b, 81);
  r.reserved1 = b[85];
  r.identifyInfo = getText(b, 86, 16);
  r.formalName = getText(b, 102, 16);
  r.functionCode = b[118];
  r.byte119 = b[119];
  r.byte120 = b[120];
  r.powerOffTime = wire::get16(b, 122);
  return r;
}

// Only builds the path; saveNvram makes the folders. The serial number is used here at full
// length, not cut to 24 characters as in the record.
std::filesystem::path nvramPath(const std::string& serialNumber) {
  return plat::machineRoot() / "sim" / serialNumber / "nvram.bin";
}

std::optional<NvramRecord> loadNvram(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::array<std::uint8_t, proto::kNvramSize> b{};
  in.read(reinterpret_cast<char*>(b.data()), b.size());
  // The size must match exactly: gcount catches a short file, and peek, which must find the end
  // after a full read, catches a longer one.
  if (in.gcount() != static_cast<std::streamsize>(b.size()) || in.peek() != std::char_traits<char>::eof())
    return std::nullopt;
  return NvramRecord::fromWire(b);
}

bool saveNvram(const std::filesystem::path& file, const NvramRecord& rec) {
  if (!plat::makeMachineFolders(file.parent_path())) return false;
  const auto b = rec.toWire();
  // The view is given its length because the record holds zero bytes, which would end a plain C
  // string early.
  return plat::replaceFile(file, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                           plat::machine_mode::SharedFile);
}

}  // namespace sim
