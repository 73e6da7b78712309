// The application's reads on the scanner object: Read_Scan_Ex and Read_Scan_Ex2 hand the
// application's record to the reader (AppReader), which asks the scanner for the job's
// parameters and processing at each call; and the status of the page the application reads.
#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/transport/ScanModel.h"

namespace {

constexpr DWORD kIoStatus2Size = sizeof(IO_Status2);
constexpr DWORD kReadScanExFlags = 0x40000000;  // the record was built by Read_Scan_Ex
// The rear side's three gamma tables follow the front's.
constexpr std::size_t kRearGammaOffset = 256 * (kGammaChannelCount / 2);

}  // namespace

BOOL CScanner::Read_Scan_Ex(IO_Status* pIoStatus) {
  if (pIoStatus == nullptr) {
    DebugPrint(pDebugLog, 1, "Read_Scan_Ex.IO_Status = NULL");
    gErrorCode = STATUS_INVALID_PARAMETER;
    return 0;
  }
  IO_Status2 io{};
  io.dwSize = kIoStatus2Size;
  io.dwFlags = kReadScanExFlags;
  io.pBuffer = pIoStatus->pBuffer;
  io.dwBufferSize = pIoStatus->dwRequestSize;
  m_Plan.DropTransferBoth();
  const BOOL result = Read_Scan_Ex2(&io);
  const DWORD line = ApplicationLineBytesOf(Plan().AP.ScanParam);
  pIoStatus->dwEffectiveSize = io.dwEffective;
  pIoStatus->dwLineCount = line != 0 ? io.dwEffective / line : 0;
  return result;
}

BOOL CScanner::Read_Scan_Ex2(IO_Status2* pIoStatus2) { return m_Reader.Read(pIoStatus2); }

ReadPlan CScanner::ReadLink::Plan() {
  const CScanner& s = scanner_;
  ReadPlan plan;
  plan.ap = s.Plan().AP.ScanParam;
  plan.fw = s.Plan().FW.ScanParam;
  const BYTE mode = plan.ap.ScanMode;
  if (mode < kScanModeCount && s.Plan().modeBound[mode].bDiscard != 0) {
    plan.discard = true;
    plan.apPixels = s.Plan().modeBound[mode].dwAPPixelNum;
    plan.frontLeftPixels = FrontPixelsLeftOfWindow(plan.fw, plan.apPixels);
  }
  const ScanPipeline::ReadersShare share = scanner_.m_Pipeline.ShareWithReads();
  plan.source = s.Stages().params[THREADID_APREAD].wSrcID;
  plan.pages = share.pages;
  const ScanVar& var = s.Plan().scanVar;
  plan.transferBoth = s.TransferBoth();
  plan.rearRing = s.HasRearRing();
  plan.threePass = var.b3passDuplex != 0;
  plan.continueAfterMultiFeed = var.bMultiFeedContinueReadImage != 0;
  plan.jpeg = var.bJPEGMode != 0;
  plan.continuousScan = var.bContinuousScan != 0;
  plan.uShapeFeeder = s.m_Flags.bUShapeADF != 0;
  plan.driverGamma = s.m_Flags.bDriverDoGamma != 0;
  if (s.Gamma().work) {
    plan.gammaFront = s.Gamma().work.get();
    plan.gammaRear = plan.gammaFront + kRearGammaOffset;
  }
  plan.pad = scanner_.Raster().pad;
  for (std::size_t i = 0; i < 3; ++i) plan.ycc[i] = s.Plan().ycbcrFixed[i];
  plan.dumpRear = s.Stages().dumpRear;

  plan.resize = var.bResize != 0;
  // The job's pack and colour-space stages, as its stages were made: the device's colour
  // planes are packed whatever the application's mode (a gray page dropped from colour too).
  const StagePlan& stages = s.m_Pipeline.Plan();
  plan.packs = stages.Packs();
  plan.yccToRgb = stages.YccToRgb();
  plan.rgbToYcc = stages.RgbToYcc();
  plan.colourPixels = stages.ColourSpacePixels();
  plan.groupPixels = stages.GroupPixels();
  if (plan.resize) plan.chain = s.ChainConfig();
  plan.srcLine = s.Plan().scaleVar.dwSrcBytesPerLine;
  plan.yRate = s.Plan().scaleVar.dYRate;
  plan.resizeFront = share.resizeFront;
  plan.resizeRear = share.resizeRear;
  plan.historyFront = s.Plan().historyFront.get();
  plan.historyRear = s.Plan().historyRear.get();
  plan.chainWork = share.chainWork;
  return plan;
}

// The status the status query reports: the application's current page's error while a job is
// open and the page ring exists, else gErrorCode.
DWORD CScanner::GetScannerStatus() const {
  if (bInAPJobState.load() != 0 && Stages().entries) {
    const LONG index = m_Reader.PageIndex().load();
    return Stages().entries[index < 0 ? 0 : static_cast<std::size_t>(index) % kImageHeaderCount].dwError.load();
  }
  return gErrorCode.load();
}
