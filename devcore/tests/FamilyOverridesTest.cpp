// The engine families' own operations against a scripted transport: the class each
// family's device gets, and each class's overrides (CQ7, CKSV, CAsic2, CK612G).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/factory/ScannerFactory.h"
#include "devcore/families/Asic2.h"
#include "devcore/families/K612G.h"
#include "devcore/families/KSV.h"
#include "devcore/families/Q7.h"
#include "devcore/families/Z3.h"
#include "devcore/os/AccessCtrl.h"
#include "devcore/os/Platform.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/Nvram.h"
#include "devcore/tests/AppReaderSetUp.h"
#include "devcore/tests/LogFixture.h"
#include "devcore/tests/ScanPlanSetUp.h"
#include "devcore/tests/ScriptedIo.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/transport/ScanModel.h"

namespace devcoretest {
namespace {

// A family's object with the scripted transport and a device lock of its own.
template <class Family, class Io = ScriptedIo>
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
  using Family::Gamma;
  using Family::InquiryData;
  using Family::m_Flags;
  using Family::Plan;
  using Family::Raster;
  std::atomic<LONG>& APPage() { return AppReaderSetUp::State(this->m_Reader).page; }
  using Family::Settings;
  using Family::Stages;
  // The gamma tables, page settings and scan plan a case sets up.
  GammaState& GammaSetUp() { return this->m_Gamma.State(); }
  PageSettingsState& SettingsSetUp() { return this->m_Page.State(); }
  ScanPlanState& PlanSetUp() { return ScanPlanSetUp::State(this->m_Plan); }
  using Family::InitThread;
  // The kept background under the names the tests read.
  const std::unique_ptr<BYTE[]>& m_pBackground = this->m_Background.State().image;
  const DWORD& m_dwBackgroundSize = this->m_Background.State().size;
  const DWORD& m_dwBackgroundLines = this->m_Background.State().lines;
  Io io;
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
  EXPECT_EQ(q7.io.calls[0].dataOut,
            (std::vector<BYTE>{0x01, 0x2C, 10, 20, 30, 1, 2, 3, GetParam().mode, 7, 1, 4, 0, 0, 0, 0}));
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
  q7.PlanSetUp().FW.ScanParam.ScanMode = SCANMODE_FIRST_JPEG;
  EXPECT_EQ(q7.Get_Read_Size(2400), 262144u);
  q7.PlanSetUp().FW.ScanParam.ScanMode = SCANMODE_GRAY;
  EXPECT_EQ(q7.Get_Read_Size(2400), 2400u * 2 * (262144 / 4800));
  pSelectedDevice.Info.LinkType = LINK_SCSI;
  q7.PlanSetUp().FW.ScanParam.ScanMode = SCANMODE_FIRST_JPEG;
  EXPECT_EQ(q7.Get_Read_Size(2400), 65535u);
  pSelectedDevice.Info.LinkType = link;
}

// A page of lines of 100 bytes from a device that sends more lines than the job holds: the
// window asks for 8, the job's line count is 5. Each side keeps the first 5 lines of what
// the device sent for it and drops the rest.
struct LongPage {
  const char* name;
  BYTE method;
  BYTE interlaceLines;
  BYTE abilityEx5;
  std::vector<std::pair<BYTE, BYTE>> reads;  // each READ's lines: front and rear group
};
class Cq7LongPage : public FamilyOverridesTest, public ::testing::WithParamInterface<LongPage> {};

constexpr DWORD kLongPageLine = 100;
constexpr DWORD kLongPageLines = 8;
constexpr DWORD kLongPageJobLines = 5;

// The bytes of one line: the line's number on its side, and 0x80 for the rear side.
std::vector<BYTE> LongPageLine(DWORD line, bool rear) {
  std::vector<BYTE> bytes(kLongPageLine);
  for (DWORD i = 0; i < kLongPageLine; ++i) bytes[i] = static_cast<BYTE>((rear ? 0x80 : 0) + line * 8 + i % 8);
  return bytes;
}

// The bytes stored on a side of the page, from its ring page.
std::vector<BYTE> StoredSide(Scripted<CQ7>& q7, bool rear, DWORD index) {
  const PageSet& set = q7.Stages().pages[THREADID_DATAIN];
  const BufferPage* page = rear ? set.pRearPageList : set.pPageList;
  const DWORD kept = q7.Stages().entries[index].dwEffective[THREADID_DATAIN].load();
  if (page == nullptr || page->pOffset == nullptr) return {};
  return std::vector<BYTE>(page->pOffset, page->pOffset + kept);
}

TEST_P(Cq7LongPage, EachSideKeepsNoMoreThanTheJobsLines) {
  const LongPage& c = GetParam();
  Scripted<CQ7> q7;
  ScanParam p{};
  p.Width = p.PixelNum = kLongPageLine;
  p.Length = p.LineNum = kLongPageLines;
  p.ScanMode = SCANMODE_GRAY;
  p.BitsPerPixel = 8;
  p.ScanMethod = c.method;
  p.Xres = p.YRes = 300;
  q7.PlanSetUp().AP.ScanParam = q7.PlanSetUp().FW.ScanParam = p;
  q7.InquiryData.InterlaceLineNumber = c.interlaceLines;
  q7.InquiryData.AbilityEx5 = c.abilityEx5;
  q7.PlanSetUp().scanVar.dwFWLineNum = kLongPageJobLines;
  ASSERT_TRUE(q7.InitThread()) << gErrorCode.load();

  // The device's answers: each READ brings its front group, then its rear group.
  DWORD frontLine = 0;
  DWORD rearLine = 0;
  for (const auto& [frontLines, rearLines] : c.reads) {
    std::vector<BYTE> answer;
    for (BYTE i = 0; i < frontLines; ++i) {
      const std::vector<BYTE> line = LongPageLine(frontLine++, false);
      answer.insert(answer.end(), line.begin(), line.end());
    }
    for (BYTE i = 0; i < rearLines; ++i) {
      const std::vector<BYTE> line = LongPageLine(rearLine++, true);
      answer.insert(answer.end(), line.begin(), line.end());
    }
    q7.io.answers.push_back(answer);
  }
  const std::size_t before = Texts().size();
  ASSERT_TRUE(q7.ReadFromScanner());

  std::size_t imageReads = 0;
  for (const ScriptedIo::Call& call : q7.io.calls)
    if (call.block[0] == 0x28 && call.block[2] == 0x00) ++imageReads;
  EXPECT_EQ(imageReads, c.reads.size());
  const bool duplex = c.method == SCANMETHOD_DUPLEX;
  for (const bool rear : {false, true}) {
    if (rear && !duplex) continue;
    SCOPED_TRACE(rear ? "rear" : "front");
    std::vector<BYTE> expected;
    for (DWORD line = 0; line < kLongPageJobLines; ++line) {
      const std::vector<BYTE> bytes = LongPageLine(line, rear);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(StoredSide(q7, rear, rear ? 1 : 0), expected);
    EXPECT_EQ(q7.Stages().entries[rear ? 1 : 0].dwB4Multifeed[THREADID_DATAIN].load(),
              kLongPageJobLines * kLongPageLine);
    EXPECT_EQ(q7.Stages().entries[rear ? 1 : 0].bPageFinish[THREADID_DATAIN].load(), BYTE{1});
  }
  // An interleaved half that would pass the job's size is announced as it is cut.
  const std::vector<std::string> after = TextsAfter(before);
  const bool announced = std::any_of(after.begin(), after.end(), [](const std::string& line) {
    return line.find("0. imhs->dwEffective (400) + dwBufSize(200) = 600  .... dwMaxSaveSize(500)") != std::string::npos;
  });
  EXPECT_EQ(announced, c.abilityEx5 != 0 && duplex);
}

INSTANTIATE_TEST_SUITE_P(
    Deliveries, Cq7LongPage,
    ::testing::Values(
        // Two lines a READ.
        LongPage{"Simplex", SCANMETHOD_FLATBED, 0, 0, {{2, 0}, {2, 0}, {2, 0}, {2, 0}}},
        // Groups of two lines of each side in turn.
        LongPage{"Interleaved", SCANMETHOD_DUPLEX, 2, 1, {{2, 2}, {2, 2}, {2, 2}, {2, 2}}},
        // The whole front side, then the whole rear side, two lines a READ.
        LongPage{
            "Sequential", SCANMETHOD_DUPLEX, 1, 0, {{2, 0}, {2, 0}, {2, 0}, {2, 0}, {0, 2}, {0, 2}, {0, 2}, {0, 2}}}),
    [](const ::testing::TestParamInfo<LongPage>& info) { return std::string(info.param.name); });

// A transport whose image READs (counted from 0) fail with the status a test names.
struct FailingImageReads : ScriptedIo {
  std::vector<std::pair<int, DWORD>> failures;
  int imageReads = 0;
  bool DoIo(const BYTE* cdb, DWORD cdbLength, void* buffer, DWORD readLength, DWORD writeLength,
            DWORD alignment) override {
    const bool ok = ScriptedIo::DoIo(cdb, cdbLength, buffer, readLength, writeLength, alignment);
    if (cdb[0] != 0x28 || cdb[2] != 0x00) return ok;
    const int read = imageReads++;
    for (const auto& [at, status] : failures)
      if (at == read) {
        gErrorCode = status;
        return false;
      }
    return ok;
  }
};

// A one-sided gray page of 30 lines of 20000 bytes whose second image READ reports a
// multi-feed, the application not asking to read on past one.
template <class Family>
void ReadPageWithAMultifeed(Scripted<Family, FailingImageReads>& s) {
  ScanParam p{};
  p.Width = p.PixelNum = 20000;
  p.Length = p.LineNum = 30;
  p.ScanMode = SCANMODE_GRAY;
  p.BitsPerPixel = 8;
  p.ScanMethod = SCANMETHOD_FLATBED;
  p.Xres = p.YRes = 300;
  p.ExtScanParam = kExtValid;
  s.PlanSetUp().AP.ScanParam = s.PlanSetUp().FW.ScanParam = p;
  s.PlanSetUp().scanVar.dwFWLineNum = 30;
  s.io.failures = {{1, STATUS_MULTIFEED}};
  ASSERT_TRUE(s.InitThread()) << gErrorCode.load();
  ASSERT_TRUE(s.ReadFromScanner());
  EXPECT_EQ(s.io.imageReads, 2) << "no READ after the multi-feed";
  EXPECT_EQ(s.Stages().entries[0].dwError.load(), DWORD{STATUS_MULTIFEED});
  EXPECT_EQ(s.Stages().entries[0].bPageFinish[THREADID_DATAIN].load(), BYTE{1});
}

// The base class's reader keeps the block that brought the multi-feed and ends the page
// there, the multi-feed marked before the block so that it is not counted as read before
// it; the CQ7 reader takes the stop for a failed READ and keeps nothing of that block.
TEST_F(FamilyOverridesTest, AMultifeedThatStopsTheReadingEndsTheBasePageAndFailsTheCq7Page) {
  const DWORD link = pSelectedDevice.Info.LinkType;
  pSelectedDevice.Info.LinkType = LINK_USB;
  {
    SCOPED_TRACE("base");
    Scripted<CZ3, FailingImageReads> base;
    ReadPageWithAMultifeed(base);
    const DWORD block = base.Get_Read_Size(20000);
    EXPECT_EQ(base.Stages().entries[0].bMultifeed, BYTE{1});
    EXPECT_EQ(base.Stages().entries[0].dwEffective[THREADID_DATAIN].load(), 2 * block);
    EXPECT_EQ(base.Stages().entries[0].dwB4Multifeed[THREADID_DATAIN].load(), block);
  }
  {
    SCOPED_TRACE("CQ7");
    Scripted<CQ7, FailingImageReads> q7;
    ReadPageWithAMultifeed(q7);
    EXPECT_EQ(q7.Stages().entries[0].bMultifeed, BYTE{0});
    EXPECT_EQ(q7.Stages().entries[0].dwEffective[THREADID_DATAIN].load(), 2u * 20000);
    EXPECT_TRUE(Logged("Read Image error = " + std::to_string(STATUS_MULTIFEED)));
  }
  pSelectedDevice.Info.LinkType = link;
}

// Continuous CZ3 pages with the machine's "CONT_SCAN_EOP_TO_NEXTPAGE": the block that ends a
// page brings the start of the next one after the page's valid bytes; that tail is carried
// over and begins the next page.
TEST_F(FamilyOverridesTest, TheTailOfTheBlockThatEndsAContinuousPageBeginsTheNextPage) {
  Scripted<CZ3, FailingImageReads> z3;
  ScanParam p{};
  p.Width = p.PixelNum = 100;
  p.Length = p.LineNum = 3000;  // a page longer than a READ's block
  p.ScanMode = SCANMODE_GRAY;
  p.BitsPerPixel = 8;
  p.ScanMethod = SCANMETHOD_ADF;
  p.Xres = p.YRes = 300;
  p.ExtScanParam = kExtValid;
  z3.PlanSetUp().AP.ScanParam = z3.PlanSetUp().FW.ScanParam = p;
  z3.m_Flags.bContScanEOPToNextPage = 1;
  ASSERT_TRUE(z3.InitThread()) << gErrorCode.load();
  const DWORD block = z3.Get_Read_Size(100) / 100 * 100;
  // The first READ ends the page after 300 bytes; the rest of its block is the next page's.
  std::vector<BYTE> answer(block);
  for (DWORD i = 0; i < block; ++i) answer[i] = static_cast<BYTE>(i < 300 ? 0x11 : 0x22);
  z3.io.answers.push_back(answer);
  z3.io.results = {};
  z3.io.failures = {{0, STATUS_END_OF_PAGE}};
  gdwTransfer = 300;
  ASSERT_TRUE(z3.ReadContFromScanner());
  EXPECT_EQ(z3.Stages().entries[0].dwEffective[THREADID_DATAIN].load(), 300u);
  EXPECT_EQ(z3.Stages().entries[1].dwCarryOverCount, block - 300);
  // The next page starts with the carried bytes, then reads its own up to its end.
  z3.io.failures = {{1, STATUS_END_OF_PAGE}};
  gdwTransfer = 100;
  ASSERT_TRUE(z3.ReadContFromScanner());
  const ImageHeader& next = z3.Stages().entries[1];
  EXPECT_EQ(next.dwCarryOverCount, 0u);
  EXPECT_EQ(next.dwEffective[THREADID_DATAIN].load(), block - 300 + 100);
}

// A gray window of pixels with a background of lines a side.
void GrayBackground(Scripted<CQ7>& q7, WORD pixels, BYTE lines, BYTE method) {
  ScanParam& fw = q7.PlanSetUp().FW.ScanParam;
  fw.ScanMode = SCANMODE_GRAY;
  fw.BitsPerPixel = 8;
  fw.PixelNum = pixels;
  fw.BGline = lines;
  fw.ScanMethod = method;
}

// The background of both sides comes in one READ 0x9B and gives each side its pad values.
TEST_F(FamilyOverridesTest, Cq7ReadsTheBackgroundOfBothSidesInOneRead) {
  Scripted<CQ7> q7;
  GrayBackground(q7, 100, 2, SCANMETHOD_DUPLEX);
  std::vector<BYTE> raster(400, 0x40);
  std::fill(raster.begin() + 200, raster.end(), 0x80);
  q7.io.answers.push_back(raster);
  ASSERT_TRUE(q7.GetBackgroundImage()) << gErrorCode.load();
  ASSERT_EQ(q7.io.calls.size(), 1u);
  EXPECT_EQ(q7.io.calls[0].block[0], 0x28);
  EXPECT_EQ(q7.io.calls[0].block[2], 0x9B);
  EXPECT_EQ(q7.io.calls[0].readLength, 400u);
  EXPECT_EQ(q7.io.calls[0].alignment, 100u);
  EXPECT_EQ(q7.m_dwBackgroundSize, 400u);
  EXPECT_EQ(q7.m_dwBackgroundLines, 2u);
  EXPECT_EQ(std::memcmp(q7.m_pBackground.get(), raster.data(), raster.size()), 0);
  EXPECT_EQ(q7.Raster().pad[0].load(), 0x40);
  EXPECT_EQ(q7.Raster().pad[3].load(), 0x80);

  // One side: the lines of the window's side only.
  q7.PlanSetUp().FW.ScanParam.ScanMethod = SCANMETHOD_ADF;
  q7.io.answers.push_back(std::vector<BYTE>(200, 0x22));
  ASSERT_TRUE(q7.GetBackgroundImage());
  EXPECT_EQ(q7.io.calls.back().readLength, 200u);
  EXPECT_EQ(q7.Raster().pad[0].load(), 0x22);
  EXPECT_EQ(q7.Raster().pad[3].load(), 0x80);
}

TEST_F(FamilyOverridesTest, Cq7BackgroundTakesTheFrontGammaOnBothSides) {
  Scripted<CQ7> q7;
  GrayBackground(q7, 64, 1, SCANMETHOD_DUPLEX);
  q7.m_Flags.bDriverDoGamma = 1;
  q7.GammaSetUp().work.reset(new BYTE[kGammaWorkBufferSize]);
  // Front tables halve, rear tables give white.
  for (std::size_t i = 0; i < 3 * 256; ++i) q7.GammaSetUp().work[i] = static_cast<BYTE>((i % 256) / 2);
  std::memset(q7.GammaSetUp().work.get() + 3 * 256, 0xFF, 3 * 256);
  std::vector<BYTE> raster(128, 0x40);
  std::fill(raster.begin() + 64, raster.end(), 0x80);
  q7.io.answers.push_back(raster);
  ASSERT_TRUE(q7.GetBackgroundImage()) << gErrorCode.load();
  EXPECT_EQ(q7.m_pBackground[0], 0x20);
  EXPECT_EQ(q7.m_pBackground[64], 0x40);
  EXPECT_EQ(q7.Raster().pad[0].load(), 0x20);
  EXPECT_EQ(q7.Raster().pad[3].load(), 0x40);
}

TEST_F(FamilyOverridesTest, Cq7FailedBackgroundReadLeavesNoBackground) {
  Scripted<CQ7> q7;
  GrayBackground(q7, 100, 4, SCANMETHOD_ADF);
  ASSERT_TRUE(q7.GetBackgroundImage());
  ASSERT_EQ(q7.m_dwBackgroundSize, 400u);
  q7.io.results.push_back(false);
  gErrorCode = 129;
  EXPECT_FALSE(q7.GetBackgroundImage());
  EXPECT_EQ(q7.m_dwBackgroundSize, 0u);
  EXPECT_EQ(q7.m_dwBackgroundLines, 0u);
}

// ---- CKSV ----

// The KSV record as the device carries it: multi-byte fields big-endian.
struct KsvWire {
  BYTE bytes[128] = {};
  void Put(std::size_t at, DWORD value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<BYTE>(value >> (8 * (width - 1 - i)));
  }
  DWORD Get(std::size_t at, std::size_t width) const {
    DWORD value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
    return value;
  }
};

class KsvInitialise : public FamilyOverridesTest {
 protected:
  void SetUp() override {
    FamilyOverridesTest::SetUp();
    // Wednesday 9 July 2031.
    SetNvmDateSource([] { return plat::SystemTime{2031, 7, 3, 9, 10, 11, 12, 13}; });
    // The record found: counters, dates and calibration values all set.
    for (std::size_t at = 0; at < 16; at += 4) current.Put(at, 1000 + at, 4);
    for (std::size_t at = 16; at < 44; at += 2) current.Put(at, 300 + at, 2);
    current.bytes[44] = 5;  // CCDType
    current.bytes[45] = 6;  // ScanSpeed
    std::memcpy(current.bytes + 46, "OLD-SERIAL", 10);
    current.Put(70, 99, 2);  // PowerSavingTime
    current.bytes[72] = 0;   // PowerSupplyContol
    current.bytes[73] = 1;   // RegionCode
    current.bytes[74] = 2;   // CountryCode
    for (std::size_t at = 76; at < 84; at += 2) current.Put(at, 500 + at, 2);
    current.Put(84, 77777, 4);  // PickRollerScanCount
    current.Put(90, 1234, 2);   // ADFExtraLength
    current.bytes[100] = 0xEE;  // reserved
  }
  void TearDown() override {
    SetNvmDateSource({});
    FamilyOverridesTest::TearDown();
  }
  static NVMInitData Request(DWORD size) {
    NVMInitData request{};
    request.DataSize = size;
    std::memcpy(request.SN, "NEW-SERIAL-0042", 15);
    std::memcpy(request.EN, "ENGINE", 6);
    request.CSIC_Code = 3;
    request.RegionCode = 7;
    request.CountryCode = 9;
    request.CCDType = 0x44;
    return request;
  }
  KsvWire current;
};

TEST_F(KsvInitialise, KeepsCalibrationTakesTheCallersSerialAndTodayAndZeroesTheCounters) {
  Scripted<CKSV> ksv;
  ksv.io.answers.push_back({current.bytes, current.bytes + 128});
  const NVMInitData request = Request(kNvmInitDataSize);
  ASSERT_TRUE(ksv.Initialize_NVM(&request)) << gErrorCode.load();
  ASSERT_EQ(ksv.io.calls.size(), 2u);
  EXPECT_EQ(ksv.io.calls[0].block[0], 0x28);
  EXPECT_EQ(ksv.io.calls[0].block[2], 0x69);
  EXPECT_EQ(ksv.io.calls[1].block[0], 0x2A);
  EXPECT_EQ(ksv.io.calls[1].block[2], 0x85);
  EXPECT_EQ(ksv.io.calls[1].block[5], 20);  // DTQ
  ASSERT_EQ(ksv.io.calls[1].dataOut.size(), 128u);
  KsvWire sent;
  std::memcpy(sent.bytes, ksv.io.calls[1].dataOut.data(), 128);
  KsvWire expected;
  for (std::size_t at = 16; at < 28; ++at) expected.bytes[at] = current.bytes[at];  // edges
  expected.Put(28, 7, 2);                                                           // born 9 July 2031
  expected.Put(30, 9, 2);
  expected.Put(32, 2031, 2);
  for (std::size_t at = 40; at < 46; ++at) expected.bytes[at] = current.bytes[at];  // magnifications, CCD, speed
  std::memcpy(expected.bytes + 46, "NEW-SERIAL-0042", 15);
  expected.Put(70, 15, 2);
  expected.bytes[72] = 1;
  expected.bytes[73] = 7;
  expected.bytes[74] = 9;
  for (std::size_t at = 76; at < 84; ++at) expected.bytes[at] = current.bytes[at];  // shipment edges
  expected.bytes[88] = 1;
  expected.Put(90, 6515, 2);
  for (std::size_t at = 0; at < 128; ++at) EXPECT_EQ(sent.bytes[at], expected.bytes[at]) << "byte " << at;
}

TEST_F(KsvInitialise, TakesNoMoreOfTheRequestThanItsSizeSays) {
  Scripted<CKSV> ksv;
  ksv.io.answers.push_back({current.bytes, current.bytes + 128});
  const NVMInitData request = Request(4);  // the size field only
  ASSERT_TRUE(ksv.Initialize_NVM(&request));
  ASSERT_EQ(ksv.io.calls.size(), 2u);
  KsvWire sent;
  std::memcpy(sent.bytes, ksv.io.calls[1].dataOut.data(), 128);
  for (std::size_t at = 46; at < 70; ++at) EXPECT_EQ(sent.bytes[at], 0) << at;
  EXPECT_EQ(sent.bytes[73], 0);
  EXPECT_EQ(sent.bytes[74], 0);
  EXPECT_EQ(sent.Get(70, 2), 15u);
}

TEST_F(KsvInitialise, WritesNothingWhenTheRecordCannotBeRead) {
  Scripted<CKSV> ksv;
  ksv.io.results.push_back(false);
  gErrorCode = 129;
  const NVMInitData request = Request(kNvmInitDataSize);
  EXPECT_FALSE(ksv.Initialize_NVM(&request));
  EXPECT_EQ(gErrorCode.load(), 129u);
  EXPECT_EQ(ksv.io.calls.size(), 1u);
}

TEST_F(KsvInitialise, RefusesWhileAJobHoldsTheDevice) {
  Scripted<CKSV> ksv;
  gCtrlState = CTRL_JOB;
  const NVMInitData request = Request(kNvmInitDataSize);
  EXPECT_FALSE(ksv.Initialize_NVM(&request));
  EXPECT_EQ(gErrorCode.load(), 150u);
  EXPECT_TRUE(ksv.io.calls.empty());
  gCtrlState = CTRL_IDLE;
}

TEST_F(FamilyOverridesTest, KsvOperationsRefuseAMissingRecord) {
  Scripted<CKSV> ksv;
  EXPECT_FALSE(ksv.Read_NVM_Data(nullptr));
  EXPECT_EQ(gErrorCode.load(), 116u);
  gErrorCode = 0;
  EXPECT_FALSE(ksv.Write_NVM_Data(nullptr, 0));
  EXPECT_EQ(gErrorCode.load(), 116u);
  gErrorCode = 0;
  EXPECT_FALSE(ksv.Initialize_NVM(nullptr));
  EXPECT_EQ(gErrorCode.load(), 116u);
  gErrorCode = 0;
  EXPECT_FALSE(ksv.Send_Edge_Data(nullptr, 0));
  EXPECT_EQ(gErrorCode.load(), 116u);
  EXPECT_TRUE(ksv.io.calls.empty());
}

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
  asic2.io.answers.push_back({0x03, 0xE8, 1, 9, 0, 0});              // 1000 pixels, 1 byte, 9 channel lines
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

// ---- CK612G ----

// The driver's overscan before a page: a feeder page wider than the feeder on a device that
// takes side tuning, with no tuning lines pending.
struct Overscan {
  const char* name;
  BYTE method;
  BYTE abilityEx7;
  WORD width;
  BYTE pendingLines;
  bool overscan;
};
class K612GOverscan : public FamilyOverridesTest, public ::testing::WithParamInterface<Overscan> {};

TEST_P(K612GOverscan, IsAnnouncedOnlyForAWideFeederPageWithNothingPending) {
  const Overscan& c = GetParam();
  Scripted<CK612G> k612g;
  // The records as the driver's initialisation leaves them: their codes set, no lines.
  k612g.SettingsSetUp().tune[0].byDataType = cdb::kDataTypeTuneA;
  k612g.SettingsSetUp().tune[1].byDataType = cdb::kDataTypeTuneB;
  k612g.SettingsSetUp().tune[1].byLines[1] = c.pendingLines;
  k612g.InquiryData.AbilityEx7 = c.abilityEx7;
  k612g.InquiryData.ADFMaxWidth = 2550;
  k612g.InquiryData.OpticalResEx = 600;
  k612g.PlanSetUp().FW.ScanParam.ScanMethod = c.method;
  k612g.PlanSetUp().FW.ScanParam.Width = c.width;
  // The application's rear side of a two-sided page: the base's start has nothing to do.
  k612g.PlanSetUp().AP.ScanParam.ScanMethod = SCANMETHOD_DUPLEX;
  k612g.APPage() = 0;
  const std::size_t before = Texts().size();
  EXPECT_TRUE(k612g.Start_Scan());
  const std::vector<std::string> after = TextsAfter(before);
  const bool announced = std::any_of(after.begin(), after.end(), [](const std::string& line) {
    return line.find("ADF pixelnum > maxsize, driver do overscan") != std::string::npos;
  });
  EXPECT_EQ(announced, c.overscan);
  // Outside a job the overscan lands in both records' head lines: (2650 - 2550) / 2 at 600 dpi.
  const BYTE lines = c.overscan ? 100 : 0;
  EXPECT_EQ(k612g.SettingsSetUp().tune[0].byHeadLines[1], lines);
  EXPECT_EQ(k612g.SettingsSetUp().tune[1].byHeadLines[1], lines);
}

INSTANTIATE_TEST_SUITE_P(Pages, K612GOverscan,
                         ::testing::Values(Overscan{"WideFeederPage", SCANMETHOD_DUPLEX, 0x10, 2650, 0, true},
                                           Overscan{"WideRearPage", SCANMETHOD_REAR, 0x10, 2650, 0, true},
                                           Overscan{"FitsTheFeeder", SCANMETHOD_ADF, 0x10, 2550, 0, false},
                                           Overscan{"Flatbed", SCANMETHOD_FLATBED, 0x10, 2650, 0, false},
                                           Overscan{"NoSideTuning", SCANMETHOD_ADF, 0x00, 2650, 0, false},
                                           Overscan{"LinesPending", SCANMETHOD_ADF, 0x10, 2650, 5, false}),
                         [](const ::testing::TestParamInfo<Overscan>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devcoretest
