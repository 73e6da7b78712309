// The engine families' own operations against a scripted transport: the class each
// family's device gets, and each class's overrides (CQ7, CKSV, CAsic2, CK612G).
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/AccessCtrl.h"
#include "devcore/DeviceSelection.h"
#include "devcore/Asic2.h"
#include "devcore/K612G.h"
#include "devcore/KSV.h"
#include "devcore/Platform.h"
#include "devcore/Q7.h"
#include "devcore/ScanModel.h"
#include "devcore/tests/LogFixture.h"
#include "devcore/tests/ScriptedIo.h"

namespace devcoretest {
namespace {

// A family's object with the scripted transport and a device lock of its own.
template <class Family>
struct Scripted : Family {
  Scripted() {
    this->pScannerIO = &io;
    this->pAccCtrl = std::make_unique<AccessCtrlObject>();
    InitialAccessCtrl(this->pAccCtrl.get(), "FamilyOverridesTest");
  }
  ~Scripted() override {
    ReleaseAccessCtrl(this->pAccCtrl.get());
    this->pAccCtrl.reset();
    this->pScannerIO = nullptr;
  }
  using Family::FW;
  ScriptedIo io;
};

class FamilyOverridesTest : public LogTest {
 protected:
  void SetUp() override {
    StartLog(2);
    gCtrlState = CTRL_IDLE;
    gErrorCode = 0;
  }
};

// ---- the class of each family's device ----

struct FamilyCase {
  const char* name;
  DWORD asicType;
  WORD vid;
  WORD pid;
  const char* model;
  WORD minResolution;
  ULONGLONG warmUp;
};

class FamilyClasses : public FamilyOverridesTest, public ::testing::WithParamInterface<FamilyCase> {};

template <class T>
bool Is(CScanner* s) {
  return dynamic_cast<T*>(s) != nullptr;
}

TEST_P(FamilyClasses, EachDeviceGetsItsFamilysClassAndValues) {
  const FamilyCase& c = GetParam();
  DevInfoEx device{};
  device.Info.LinkType = LINK_USB;
  device.Info.LinkIds.USB.wVendorId = c.vid;
  device.Info.LinkIds.USB.wProductId = c.pid;
  std::strncpy(device.Info.szModelName, c.model, sizeof device.Info.szModelName - 1);
  device.ASICtype = c.asicType;
  std::unique_ptr<CScanner> s(NewScannerObject(device));
  ASSERT_NE(s, nullptr);
  const std::string name = c.name;
  EXPECT_EQ(Is<CK612G>(s.get()), name == "K612G");
  EXPECT_EQ(Is<CKSV>(s.get()), name == "KSV");
  EXPECT_EQ(Is<CZ3>(s.get()), name == "Z3" || name == "K612G" || name == "KSV");
  EXPECT_EQ(Is<CAsic2>(s.get()), name == "Asic2");
  EXPECT_EQ(Is<CQ7>(s.get()), name == "Q7");
  EXPECT_EQ(gMinResolution.load(), c.minResolution);
  EXPECT_EQ(gLampWarmUpTime.load(), c.warmUp);
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyClasses,
                         ::testing::Values(FamilyCase{"Z3", 1, 0x3E8B, 0x5A17, "Feedlark5180", 75, 8},
                                           FamilyCase{"K612G", 1, 0x2F4C, 0x1003, "KV-612G Pro X", 75, 8},
                                           FamilyCase{"K612G", 1, 0x2F4C, 0x1002, "Other", 75, 8},
                                           FamilyCase{"KSV", 1, 0x6E33, 0x7001, "TX-7001", 75, 8},
                                           FamilyCase{"Asic2", 2, 0x2F4C, 0x2002, "A2-320", 50, 1},
                                           FamilyCase{"Q7", 5, 0x2F4C, 0x5002, "CQ7-120", 75, 8}),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) {
                           return std::string(info.param.name) + std::to_string(info.index);
                         });

// ---- CQ7 ----

TEST_F(FamilyOverridesTest, Cq7PacksTheConvolutionCoefficientsAndKeepsTheLastSet) {
  Scripted<CQ7> q7;
  signed char first[24] = {1, -1, 7, -7, 9, -9};
  signed char second[24] = {3, -2};
  ASSERT_TRUE(q7.Send_2D_Convolution_Filter(1, reinterpret_cast<const BYTE*>(first)));
  EXPECT_EQ(q7.ConvolutionBytes()[0], 0x19);
  EXPECT_EQ(q7.ConvolutionBytes()[1], 0x7F);
  EXPECT_EQ(q7.ConvolutionBytes()[2], 0x19);
  ASSERT_TRUE(q7.Send_2D_Convolution_Filter(1, reinterpret_cast<const BYTE*>(second)));
  EXPECT_EQ(q7.ConvolutionBytes()[0], 0x3A);
  for (int i = 1; i < 12; ++i) EXPECT_EQ(q7.ConvolutionBytes()[i], 0) << i;
  EXPECT_TRUE(q7.ConvolutionEnabled());
  ASSERT_TRUE(q7.Send_2D_Convolution_Filter(0, nullptr));
  EXPECT_FALSE(q7.ConvolutionEnabled());
}

struct RawLine {
  BYTE mode;
  DWORD bytes;
};
class Cq7RawLines : public FamilyOverridesTest, public ::testing::WithParamInterface<RawLine> {};

TEST_P(Cq7RawLines, TheFlashInformationGivesTheRawLineOfTheLastShadingExchange) {
  Scripted<CQ7> q7;
  BYTE control[32] = {0x2C, 0x01, 10, 20, 30, 1, 2, 3};
  control[16] = GetParam().mode;
  control[17] = 4;
  ASSERT_TRUE(q7.Send_Raw_Data_Control(reinterpret_cast<const RawDataControl*>(control)));
  q7.io.answers.push_back({0x03, 0xE8, 0x00, 0x01});  // 1000 pixels, big-endian
  ASSERT_TRUE(q7.Shading_Calibration(7)) << gErrorCode.load();
  ASSERT_EQ(q7.io.calls.size(), 2u);
  EXPECT_EQ(q7.io.calls[0].block[2], 0x93);
  EXPECT_EQ(q7.io.calls[0].dataOut, (std::vector<BYTE>{0x01, 0x2C, 10, 20, 30, 1, 2, 3, GetParam().mode, 7, 1, 4, 0, 0, 0, 0}));
  EXPECT_EQ(q7.io.calls[1].block[2], 0x99);
  BYTE info[40] = {};
  ASSERT_TRUE(q7.Read_FlashRAM_Info(reinterpret_cast<FlashRAMInfo*>(info)));
  DWORD sizes[8];
  std::memcpy(sizes, info + 2, sizeof sizes);
  EXPECT_EQ(info[0], 1);
  EXPECT_EQ(info[1], 4);
  EXPECT_EQ(sizes[1], 0xAABBCCu);
  EXPECT_EQ(sizes[2], GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Modes, Cq7RawLines, ::testing::Values(RawLine{1, 125}, RawLine{3, 3000}, RawLine{2, 1000}));

TEST_F(FamilyOverridesTest, Cq7FlashDataOfAnyTypeIsARawDataRead) {
  Scripted<CQ7> q7;
  std::vector<BYTE> data(300);
  ASSERT_TRUE(q7.Read_FlashRAM_Data(data.data(), 300, 7));
  ASSERT_EQ(q7.io.calls.size(), 1u);
  EXPECT_EQ(q7.io.calls[0].block[0], 0x28);
  EXPECT_EQ(q7.io.calls[0].block[2], 0x9A);
  EXPECT_EQ(q7.io.calls[0].readLength, 300u);
}

TEST_F(FamilyOverridesTest, Cq7ReadsCompressedPagesInBlocksOfTheTransferLimit) {
  Scripted<CQ7> q7;
  const DWORD link = pSelectedDevice.Info.LinkType;
  pSelectedDevice.Info.LinkType = LINK_USB;
  q7.FW.ScanParam.ScanMode = SCANMODE_FIRST_JPEG;
  EXPECT_EQ(q7.Get_Read_Size(2400), 262144u);
  q7.FW.ScanParam.ScanMode = SCANMODE_GRAY;
  EXPECT_EQ(q7.Get_Read_Size(2400), 2400u * 2 * (262144 / 4800));
  pSelectedDevice.Info.LinkType = LINK_SCSI;
  q7.FW.ScanParam.ScanMode = SCANMODE_FIRST_JPEG;
  EXPECT_EQ(q7.Get_Read_Size(2400), 65535u);
  pSelectedDevice.Info.LinkType = link;
}

// ---- CKSV ----

TEST_F(FamilyOverridesTest, KsvNvramFieldsTravelBigEndianAndComeBackInHostOrder) {
  Scripted<CKSV> ksv;
  BYTE record[128] = {};
  const DWORD count = 0x01020304;
  const WORD extra = 6515;
  std::memcpy(record + 0, &count, 4);
  std::memcpy(record + 90, &extra, 2);
  std::memcpy(record + 46, "KSV-SERIAL", 10);
  ASSERT_TRUE(ksv.Write_NVM_Data(reinterpret_cast<const NVMData*>(record), 20));
  ASSERT_EQ(ksv.io.calls.size(), 1u);
  const std::vector<BYTE>& sent = ksv.io.calls[0].dataOut;
  EXPECT_EQ(ksv.io.calls[0].block[2], 0x85);
  EXPECT_EQ(ksv.io.calls[0].block[5], 20);
  EXPECT_EQ((std::vector<BYTE>{sent[0], sent[1], sent[2], sent[3]}), (std::vector<BYTE>{1, 2, 3, 4}));
  EXPECT_EQ(sent[90], 6515 >> 8);
  EXPECT_EQ(std::memcmp(sent.data() + 46, "KSV-SERIAL", 10), 0);
  ksv.io.answers.push_back(sent);
  BYTE back[128];
  ASSERT_TRUE(ksv.Read_NVM_Data(reinterpret_cast<NVMData*>(back)));
  EXPECT_EQ(std::memcmp(back, record, sizeof record), 0);
}

TEST_F(FamilyOverridesTest, KsvEdgeValuesGoToTheirNvramAddress) {
  Scripted<CKSV> ksv;
  const WORD edge[6] = {11, 12, 21, 31, 22, 32};
  ASSERT_TRUE(ksv.Send_Edge_Data(reinterpret_cast<const EdgeData*>(edge), 5));
  ASSERT_EQ(ksv.io.calls.size(), 2u);
  EXPECT_EQ(ksv.io.calls[0].block[2], 0xD0);
  EXPECT_EQ(ksv.io.calls[0].dataOut, (std::vector<BYTE>{0, 24}));
  EXPECT_EQ(ksv.io.calls[1].block[2], 0x85);
  EXPECT_EQ(ksv.io.calls[1].dataOut, (std::vector<BYTE>{0, 31, 0, 32}));
  EXPECT_FALSE(ksv.Send_Edge_Data(reinterpret_cast<const EdgeData*>(edge), 2));
  EXPECT_EQ(gErrorCode.load(), 123u);
  EXPECT_EQ(ksv.io.calls.size(), 2u);
}

// ---- CAsic2 ----

// A raw line of 1000 pixels, 1 byte a channel, 3 lines, interleaved; pixel i of channel c
// reads c * 50 + i % 100.
std::vector<BYTE> RawLines(DWORD pixels) {
  std::vector<BYTE> raw;
  for (int line = 0; line < 3; ++line)
    for (DWORD i = 0; i < pixels; ++i)
      for (int c = 0; c < 3; ++c) raw.push_back(static_cast<BYTE>(c * 50 + i % 100));
  return raw;
}

TEST_F(FamilyOverridesTest, Asic2StatisticsSkipTheMarginsAndAStartBeyondTheLine) {
  Scripted<CAsic2> asic2;
  const DWORD pixels = 1000;
  asic2.io.answers.push_back({0x03, 0xE8, 1, 9, 0, 0});            // 1000 pixels, 1 byte, 9 channel lines
  asic2.io.answers.push_back({0, 0x01, 0xF4, 0x03, 0xE8, 0, 0, 0});  // start 500 (x3 beyond), end 1000
  asic2.io.answers.push_back(RawLines(pixels));
  BYTE record[64] = {};
  ASSERT_TRUE(asic2.Get_Raw_Data_Info(reinterpret_cast<RawDataInfo*>(record))) << gErrorCode.load();
  WORD max[3], min[3], maxIndex[3], minIndex[3];
  std::memcpy(max, record + 4, 6);
  std::memcpy(min, record + 10, 6);
  std::memcpy(maxIndex, record + 22, 6);
  std::memcpy(minIndex, record + 28, 6);
  // A start beyond the line becomes 200 + 600 = 800, past the end 1000 - 600: nothing examined.
  EXPECT_EQ(max[0], 0);
  EXPECT_EQ(min[0], 0xFFFF);
  // A firmware end below the margin gives an empty range instead of wrapping around.
  asic2.io.answers.push_back({0x03, 0xE8, 1, 9, 0, 0});
  asic2.io.answers.push_back({0, 0, 10, 0x01, 0x2C, 0, 0, 0});  // start 30, end 300
  asic2.io.answers.push_back(RawLines(pixels));
  ASSERT_TRUE(asic2.Get_Raw_Data_Info(reinterpret_cast<RawDataInfo*>(record)));
  std::memcpy(max, record + 4, 6);
  EXPECT_EQ(max[0], 0);
  // A line of 2000 pixels: pixels 600 to 1399 examined.
  const DWORD wide = 2000;
  asic2.io.answers.push_back({0x07, 0xD0, 1, 9, 0, 0});
  asic2.io.answers.push_back({0, 0, 0, 0x07, 0xD0, 0, 0, 0});  // start 0, end 2000
  asic2.io.answers.push_back(RawLines(wide));
  ASSERT_TRUE(asic2.Get_Raw_Data_Info(reinterpret_cast<RawDataInfo*>(record)));
  std::memcpy(max, record + 4, 6);
  std::memcpy(min, record + 10, 6);
  std::memcpy(maxIndex, record + 22, 6);
  std::memcpy(minIndex, record + 28, 6);
  EXPECT_EQ(max[0], 99);
  EXPECT_EQ(min[0], 0);
  EXPECT_EQ(max[2], 199);
  EXPECT_EQ(maxIndex[0], 699);
  EXPECT_EQ(minIndex[0], 600);
}

}  // namespace
}  // namespace devcoretest
