// Every mode and depth each simulated model offers, swept: the FL5180, KQ4100 and KQ8100 on
// USB and the Z3-1200 behind the SCSI class driver and on ASPI, each at a resolution it scans
// itself and at one below its least (which the library resizes), two-sided and from the
// glass, in memory and spilled to disk. The modes come from the model's own extended ability
// record: colour, gray at 8 bits and at 4 where it gives a 4-bit pixel bound, line art,
// halftone and error diffusion where it gives their bounds and patterns. Each mode is one job
// of a sheet with a colour chart on either face: every side is the paper at the place and
// depth asked, or the request is refused before the paper moves, with its status.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/scanner/ScanPlan.h"
#include "devcore/tests/ChartSides.h"
#include "devcore/tests/ScanJobPages.h"
#include "devcore/tests/ScanPages.h"
#include "devcore/tests/ScannerProbe.h"
#include "devcore/transport/AspiObject.h"
#include "devcore/transport/ScsiObject.h"
#include "devcore/transport/UsbKQ4100.h"
#include "devcore/transport/UsbKQ8100.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"
#include "platform/os/scsi/ScsiWire.h"
#include "sim/ImagePaper.h"
#include "sim/host/ScsiDeviceServer.h"
#include "testsupport/ChartComparator.h"
#include "testsupport/ColourChart.h"

// Its own namespace: the test program compiles its sources together.
namespace devcoretest::modesweep {
namespace {

using testsupport::ChartScan;
using testsupport::ColourChart;

enum class Model { FL5180, KQ4100, KQ8100, Z3Scsi, Z3Aspi };
enum class Resolution { Native, Resized };
enum class Storage { Memory, Disk };

struct SweepCell {
  Model model;
  BYTE method;
  Resolution resolution;
  Storage storage;
};

std::string NameOf(const SweepCell& cell) {
  static const char* const kModels[] = {"FL5180", "KQ4100", "KQ8100", "Z3OnScsi", "Z3OnAspi"};
  return std::string(kModels[static_cast<int>(cell.model)]) +
         (cell.method == SCANMETHOD_DUPLEX ? "TwoSided" : "Flatbed") +
         (cell.resolution == Resolution::Native ? "Native" : "Resized") +
         (cell.storage == Storage::Memory ? "InMemory" : "OnDisk");
}

void PrintTo(const SweepCell& cell, std::ostream* out) { *out << NameOf(cell); }

// A mode the extended ability record offers: the request's mode, bits and pattern, and the
// pixel bound the record gives it.
struct OfferedMode {
  const char* name;
  BYTE mode;
  BYTE bits;
  BYTE pattern;
  BYTE bound;
};

std::vector<OfferedMode> OfferedModes(const ScannerAbilityEx& a) {
  std::vector<OfferedMode> modes;
  if (a.ColorPixelBound != 0) modes.push_back({"colour", SCANMODE_COLOR, 24, 0, a.ColorPixelBound});
  if (a.GrayPixelBound != 0) modes.push_back({"gray at 8 bits", SCANMODE_GRAY, 8, 0, a.GrayPixelBound});
  if (a.Gray4bitsPixelBound != 0) modes.push_back({"gray at 4 bits", SCANMODE_GRAY, 4, 0, a.Gray4bitsPixelBound});
  if (a.LineartPixelBound != 0) modes.push_back({"line art", SCANMODE_LINEART, 1, 0, a.LineartPixelBound});
  if (a.HalftoneNum != 0 && a.HalftonePixelBound != 0)
    modes.push_back({"halftone", SCANMODE_HALFTONE, 1, 1, a.HalftonePixelBound});
  // A pattern number of 0 asks for error diffusion.
  if (a.ErrorDiffusionNum != 0 && a.ErrorDiffusionPixelBound != 0)
    modes.push_back({"error diffusion", SCANMODE_HALFTONE, 1, 0, a.ErrorDiffusionPixelBound});
  return modes;
}

// What the library refuses of an offered mode before the paper moves: gray of fewer than 8
// bits a pixel through the resize stage, which takes samples of a byte, and on the KQ8100,
// whose window has no depth, at all. Nothing else.
std::optional<DWORD> RefusalOf(Model model, const OfferedMode& mode, Resolution resolution) {
  const bool packedGray = mode.mode == SCANMODE_GRAY && mode.bits < 8;
  if (packedGray && (model == Model::KQ8100 || resolution == Resolution::Resized)) return STATUS_BAD_ARGUMENT;
  return std::nullopt;
}

// Whether the engine received a SCAN: as a command block of its own, or as the KQ8100's
// block command 0x001B.
bool ScanStarted(const std::vector<sim::CommandRecord>& log) {
  for (const sim::CommandRecord& r : log) {
    const Bytes& b = r.commandBlock;
    const bool kovr = b.size() >= 22 && std::equal(b.begin(), b.begin() + 8, "#KOVR123");
    if (kovr ? (b[20] | b[21] << 8) == sim::proto::op::Scan : !b.empty() && b[0] == sim::proto::op::Scan) return true;
  }
  return false;
}

// The resolution every model scans at as asked (the resized cells ask for less than the
// model's least). The chart at 300 dpi makes a sheet of 1.6 x 1 inch; the window starts at
// its corner.
constexpr WORD kNativeDpi = 150;

class ModeSweep : public PluggedMachineTest, public ::testing::WithParamInterface<SweepCell> {
 protected:
  sim::EngineConfig Engine() const override {
    switch (GetParam().model) {
      case Model::KQ4100: {
        sim::EngineConfig config = InMemoryEngine("KQSIM00007");
        config.profile = sim::ModelProfile::kq4100Model();
        return config;
      }
      case Model::KQ8100: {
        sim::EngineConfig config = InMemoryEngine("KQ8SIM0042");
        config.profile = sim::ModelProfile::kq8100Model();
        return config;
      }
      default:  // the Z3 is served over SCSI; the plugged FL5180 stays unused then
        return MakersEngine();
    }
  }
  void SetUp() override {
    PluggedMachineTest::SetUp();
    if (HasFatalFailure()) return;
    const Model model = GetParam().model;
    if (model == Model::Z3Scsi || model == Model::Z3Aspi) {
      sim::EngineConfig config = InMemoryEngine("KVSIM00042");
      config.profile = sim::ModelProfile::z3ScsiModel();
      m_scsiEngine = std::make_unique<sim::Fl5180Engine>(std::move(config));
      sim::host::ScsiServerConfig server;
      if (model == Model::Z3Scsi) {
        server.socketPath = plat::scsi::wire::classDriverSocket(0).string();
      } else {
        constexpr unsigned kAdapter = 1, kTarget = 5;
        server.socketPath = plat::scsi::wire::aspiSocket(kAdapter, kTarget).string();
        server.portNumber = kAdapter;
        server.targetId = kTarget;
      }
      m_scsiServer = std::make_unique<sim::host::ScsiDeviceServer>(*m_scsiEngine, server);
      ASSERT_TRUE(m_scsiServer->start());
      ASSERT_TRUE(SelectDevice("scsi:Kovrel:Z3-1200"));
    } else if (model != Model::FL5180) {
      ASSERT_TRUE(SelectDevice(model == Model::KQ4100 ? "usb:0x2f4c:0x4000" : "usb:0x2f4c:0x3000"));
    }
    ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
    if (model != Model::KQ4100 && model != Model::KQ8100) {
      ASSERT_TRUE(LampOn()) << gErrorCode.load();
    }
    if (model == Model::Z3Scsi || model == Model::Z3Aspi) {
      ASSERT_STREQ(pScannerIO->GetInterfaceName(), "SCSI");
      EXPECT_EQ(CurrentObjectName(), model == Model::Z3Scsi ? "Scanner0" : "aspi1");
    }
    if (GetParam().storage == Storage::Disk) {
      plat::kernel32::MemorySetting small;
      small.total = 128ull << 10;
      ASSERT_EQ(plat::kernel32::setMemorySetting(small), 0u);
    }
    gErrorCode = 0;
  }
  void TearDown() override {
    CUSB_KQ4100::DropDevices();
    CUSB_KQ8100::DropDevices();
    CSCSIobject::DropDevices();
    CASPIobject::DropDevices();
    PluggedMachineTest::TearDown();
    m_scsiServer.reset();
    m_scsiEngine.reset();
  }

  sim::Fl5180Engine& Sim() { return m_scsiEngine ? *m_scsiEngine : *scanner->engine; }

  // One sheet with the charts on its faces: in the feeder, or on the glass.
  void LoadSheet() {
    sim::Sheet sheet;
    sheet.number = 1;
    sheet.image = std::make_shared<sim::PictureImage>(PaperOf(m_front), PaperOf(m_back));
    sheet.length = PaperOf(m_front)->printedLength();
    if (GetParam().method == SCANMETHOD_FLATBED) {
      Sim().placeOnFlatbed(sheet);
    } else {
      Sim().clearFeeder();
      ASSERT_TRUE(Sim().loadFeeder({sheet}));
    }
  }

  // The mode's window from the paper's corner: the chart's width and a pixel or two more, on
  // the mode's bound; as long as the sheet from the glass, an inch longer from the feeder (the
  // side ends with the sheet).
  ScanParam WindowOf(const OfferedMode& mode, WORD dpi) const {
    ScanParam p{};
    const DWORD chartPixels = (DWORD{ColourChart::kWidth} * dpi + ColourChart::kDpi - 1) / ColourChart::kDpi + 2;
    p.PixelNum = static_cast<WORD>(RoundUp(chartPixels, mode.bound));
    p.Width = static_cast<WORD>((DWORD{p.PixelNum} * 300 + dpi - 1) / dpi);
    p.Length = static_cast<WORD>(ColourChart::kHeight * 300 / ColourChart::kDpi +
                                 (GetParam().method == SCANMETHOD_FLATBED ? 0 : 300));
    p.LineNum = static_cast<WORD>(DWORD{p.Length} * dpi / 300);
    p.ScanMode = mode.mode;
    p.BitsPerPixel = mode.bits;
    p.HTPatternNo = mode.pattern;
    p.Highlight = 255;
    p.ColorFilter = IsColourMode(mode.mode) ? 0 : 2;
    p.ScanMethod = GetParam().method;
    p.Xres = p.YRes = dpi;
    p.ExtScanParam = kExtValid;
    return p;
  }

  // One job of the mode: its sides the paper, or its refusal before the paper moves.
  void Sweep(const OfferedMode& mode, WORD dpi) {
    LoadSheet();
    if (HasFatalFailure()) return;
    Sim().clearCommandLog();
    ScanParam p = WindowOf(mode, dpi);
    const std::optional<DWORD> refusal = RefusalOf(GetParam().model, mode, GetParam().resolution);
    const bool twoSided = GetParam().method == SCANMETHOD_DUPLEX;
    if (refusal) {
      EXPECT_FALSE(SetScanParameter(&p)) << "refused before the paper moves";
      EXPECT_EQ(gErrorCode.load(), *refusal);
      EndScanJob();
      EXPECT_FALSE(ScanStarted(Sim().commandLog())) << "nothing scanned";
      if (twoSided) {
        EXPECT_EQ(Sim().feederCount(), 1u) << "the sheet stays in the feeder";
      }
      return;
    }
    ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
    const std::size_t sides = twoSided ? 2 : 1;
    const std::vector<Side> got = ScanSidesOneByOne(sides);
    ASSERT_EQ(got.size(), sides) << gErrorCode.load();
    EXPECT_EQ(Logged("******* USE DISK ***********"), GetParam().storage == Storage::Disk) << "the job spills to disk";
    const bool resized = GetParam().resolution == Resolution::Resized;
    const testsupport::ChartPlacement placement{dpi, dpi, 0, 0, p.PixelNum, LinesOf(p), resized};
    for (std::size_t i = 0; i < sides; ++i) {
      SCOPED_TRACE(i == 0 ? "front" : "back");
      ASSERT_TRUE(got[i].ok) << gErrorCode.load();
      EXPECT_EQ(got[i].bytes.size() % ApplicationLineBytesOf(p), 0u) << "whole lines";
      const testsupport::ChartComparator paper(i == 0 ? m_front : m_back, placement);
      const auto picture = PictureOfSide(got[i], p);
      if (mode.mode == SCANMODE_HALFTONE) {
        EXPECT_EQ(paper.compareDots(picture), "");
      } else {
        const ChartScan scan = IsColourMode(mode.mode)      ? ChartScan::Colour
                               : mode.mode == SCANMODE_GRAY ? ChartScan::Gray
                                                            : ChartScan::LineArt;
        EXPECT_EQ(paper.compare(picture, scan), "");
      }
    }
  }

  const ColourChart m_front{testsupport::ChartFace::Front};
  const ColourChart m_back{testsupport::ChartFace::Back};
  std::unique_ptr<sim::Fl5180Engine> m_scsiEngine;
  std::unique_ptr<sim::host::ScsiDeviceServer> m_scsiServer;
};

TEST_P(ModeSweep, EachOfferedModeGivesThePaperAtItsDepthOrIsRefusedBeforeThePaperMoves) {
  Watchdog watchdog(std::chrono::seconds(300), NameOf(GetParam()));
  ScannerAbilityEx ability{};
  ASSERT_TRUE(GetScannerAbilityEx(&ability)) << gErrorCode.load();
  const std::vector<OfferedMode> modes = OfferedModes(ability);
  ASSERT_FALSE(modes.empty()) << "the ability record offers no mode";
  // Below the model's least resolution the device scans at that one and the library resizes.
  const WORD dpi =
      GetParam().resolution == Resolution::Native ? kNativeDpi : static_cast<WORD>(gMinResolution.load() * 2 / 3);
  for (const OfferedMode& mode : modes) {
    SCOPED_TRACE(std::string(mode.name) + " at " + std::to_string(dpi) + " dpi");
    Sweep(mode, dpi);
    if (HasFatalFailure()) return;
  }
}

// Every model with every way of scanning a sheet.
std::vector<SweepCell> AllCells() {
  std::vector<SweepCell> cells;
  for (const Model model : {Model::FL5180, Model::KQ4100, Model::KQ8100, Model::Z3Scsi, Model::Z3Aspi})
    for (const BYTE method : {BYTE{SCANMETHOD_DUPLEX}, BYTE{SCANMETHOD_FLATBED}})
      for (const Resolution resolution : {Resolution::Native, Resolution::Resized})
        for (const Storage storage : {Storage::Memory, Storage::Disk})
          cells.push_back({model, method, resolution, storage});
  return cells;
}

INSTANTIATE_TEST_SUITE_P(Cells, ModeSweep, ::testing::ValuesIn(AllCells()),
                         [](const ::testing::TestParamInfo<SweepCell>& info) { return NameOf(info.param); });

}  // namespace
}  // namespace devcoretest::modesweep
