// Wire records: every multi-byte field turns from big-endian wire order into host
// order and back, and nothing else moves.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lld/protocol/EngineRecords.h"
#include "testsupport/MachineRoot.h"

namespace {

struct Field {
  std::size_t offset;
  std::size_t width;
};

struct RecordCase {
  const char* name;
  std::size_t size;
  void (*swap)(BYTE*);
  std::vector<Field> fields;  // the multi-byte fields
};

template <class T, void (*F)(T&)>
void swapBytes(BYTE* p) {
  T r;
  std::memcpy(&r, p, sizeof r);
  F(r);
  std::memcpy(p, &r, sizeof r);
}

std::vector<Field> words(std::initializer_list<std::size_t> offsets) {
  std::vector<Field> out;
  for (std::size_t o : offsets) out.push_back({o, 2});
  return out;
}

std::vector<RecordCase> recordCases() {
  std::vector<RecordCase> cases;
  cases.push_back({"SenseData", 32, swapBytes<SenseData, SwapSenseData>, {{3, 4}, {23, 2}, {26, 2}, {28, 4}}});
  cases.push_back(
      {"BrontelInq", 160, swapBytes<BrontelInq, SwapInquiry>,
       words({40, 42, 44, 46, 48, 75, 77, 79, 81, 83, 85, 87, 89, 131, 134, 136, 138, 140, 142, 144, 151})});
  RecordCase window{"WindowData", 79, swapBytes<WindowData, SwapWindowData>,
                    words({6, 10, 12, 35, 38, 42, 53, 55, 59, 61, 63, 76})};
  for (std::size_t o : {14, 18, 22, 26}) window.fields.push_back({o, 4});
  cases.push_back(window);
  RecordCase nvm{"BrontelNVMData", 128, swapBytes<BrontelNVMData, SwapNVMData>,
                 words({16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 70, 122})};
  for (std::size_t o : {0, 4, 8, 12, 73, 77, 81}) nvm.fields.push_back({o, 4});
  cases.push_back(nvm);
  cases.push_back({"CalibrationFormat", 32, swapBytes<CalibrationFormat, SwapCalibrationFormat>,
                   words({0, 9, 11, 13, 15, 17, 19, 22, 24})});
  return cases;
}

DWORD bigEndianAt(const std::vector<BYTE>& b, const Field& f) {
  DWORD v = 0;
  for (std::size_t i = 0; i < f.width; ++i) v = (v << 8) | b[f.offset + i];
  return v;
}

DWORD hostAt(const std::vector<BYTE>& b, const Field& f) {
  if (f.width == 2) {
    WORD w;
    std::memcpy(&w, &b[f.offset], 2);
    return w;
  }
  DWORD d;
  std::memcpy(&d, &b[f.offset], 4);
  return d;
}

TEST(EngineRecords, ConversionSwapsExactlyTheMultiByteFieldsAndIsItsOwnInverse) {
  testsupport::TempMachineRoot root;
  for (const RecordCase& c : recordCases()) {
    SCOPED_TRACE(c.name);
    std::vector<BYTE> wire(c.size);
    for (std::size_t i = 0; i < c.size; ++i) wire[i] = static_cast<BYTE>(i * 7 + 1);
    std::vector<BYTE> host = wire;
    c.swap(host.data());
    std::vector<bool> inField(c.size, false);
    for (const Field& f : c.fields) {
      EXPECT_EQ(hostAt(host, f), bigEndianAt(wire, f)) << "field at " << f.offset;
      for (std::size_t i = 0; i < f.width; ++i) inField[f.offset + i] = true;
    }
    for (std::size_t i = 0; i < c.size; ++i) {
      if (!inField[i]) {
        EXPECT_EQ(host[i], wire[i]) << "byte " << i << " moved";
      }
    }
    c.swap(host.data());
    EXPECT_EQ(host, wire);
  }
}

TEST(EngineRecords, NamedFieldsReadTheirWireOffsetsAfterConversion) {
  testsupport::TempMachineRoot root;
  std::array<BYTE, 32> senseWire{};
  senseWire[2] = 0x23;
  senseWire[3] = 0x00;
  senseWire[4] = 0x01;
  senseWire[5] = 0x02;
  senseWire[6] = 0x03;
  senseWire[12] = 0x80;
  senseWire[13] = 0x04;
  senseWire[22] = 0x01;
  senseWire[23] = 0x02;
  senseWire[24] = 0x03;  // width 0x010203
  senseWire[25] = 0x00;
  senseWire[26] = 0x10;
  senseWire[27] = 0x20;  // length 0x001020
  senseWire[28] = 0xDE;
  senseWire[29] = 0xAD;
  senseWire[30] = 0xBE;
  senseWire[31] = 0xEF;
  SenseData sense;
  std::memcpy(&sense, senseWire.data(), sizeof sense);
  SwapSenseData(sense);
  EXPECT_EQ(sense.SenseKey, 0x23);
  EXPECT_EQ(+sense.InfoBytes, 0x00010203u);
  EXPECT_EQ(sense.ASC, 0x80);
  EXPECT_EQ(sense.ASCQ, 0x04);
  EXPECT_EQ(SenseEopWidth(sense), 0x010203u);
  EXPECT_EQ(SenseEopLength(sense), 0x001020u);
  EXPECT_EQ(+sense.EopPageValue, 0xDEADBEEFu);

  std::array<BYTE, 128> nvmWire{};
  nvmWire[73] = 0x12;
  nvmWire[74] = 0x34;
  nvmWire[75] = 0x56;
  nvmWire[76] = 0x78;  // RollerCount, unaligned
  nvmWire[122] = 0x00;
  nvmWire[123] = 0xF0;  // PowerOffTime
  std::memcpy(&nvmWire[46], "SN-0001", 7);
  BrontelNVMData nvm;
  std::memcpy(&nvm, nvmWire.data(), sizeof nvm);
  SwapNVMData(nvm);
  EXPECT_EQ(+nvm.RollerCount, 0x12345678u);
  EXPECT_EQ(+nvm.PowerOffTime, 0x00F0);
  EXPECT_EQ(std::string(nvm.SN, 7), "SN-0001");
}

}  // namespace
