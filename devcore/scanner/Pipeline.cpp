// The scanner object's side of the job's pipeline: what the stages are made for, taken from
// the scan plan, and the start of the job's stages.
#include <algorithm>
#include <cmath>

#include "devcore/os/DebugLog.h"
#include "devcore/os/Platform.h"
#include "devcore/records/AbilityRecords.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/transport/ScanModel.h"

StagePlan CScanner::MakeStagePlan() {
  const ScanParam& fw = Plan().FW.ScanParam;
  const ScanParam& ap = Plan().AP.ScanParam;
  StagePlan plan;
  plan.fwPixels = fw.PixelNum;
  plan.fwBitsPerPixel = fw.BitsPerPixel;
  plan.fwLines = ULONGLONG{LinesOf(fw)} + 5ull * fw.YRes;
  plan.fwLineBytes = LineBytesOf(fw);
  plan.apPixels = ap.PixelNum;
  plan.apLines = ULONGLONG{LinesOf(ap)} + 5ull * ap.YRes;
  plan.apLineBytes = ApplicationLineBytesOf(ap);
  plan.yccTransfer = Plan().scanVar.bYCC != 0;
  plan.apYCbCr = ap.ScanMode == SCANMODE_YCBCR;
  plan.lineColour = (InquiryData.AbilityEx5 & kAbilityEx5LineColor) != 0 &&
                    (fw.ScanMode == SCANMODE_COLOR_3 || fw.ScanMode == SCANMODE_COLOR);
  plan.resize = Plan().scanVar.bResize != 0;
  plan.rgbToYcc = Plan().scanVar.bRGB2YCC != 0;
  plan.discard = ap.ScanMode < kScanModeCount && Plan().modeBound[ap.ScanMode].bDiscard != 0;
  if (plan.discard) plan.frontLeftPixels = FrontPixelsLeftOfWindow(fw, Plan().modeBound[ap.ScanMode].dwAPPixelNum);
  plan.transferBoth = TransferBoth();
  plan.scanMethod = ap.ScanMethod;
  plan.uShapeFeeder = m_Flags.bUShapeADF != 0;
  plan.maxPage = Plan().scanVar.dwMaxPage;
  // The x 1024 coefficients Kr, Kg, Kb, which nothing changes while a job runs.
  for (std::size_t i = 0; i < 3; ++i) plan.luma[i] = Plan().ycbcrFixed[i];
  plan.resizePixels = Plan().scaleVar.dwDesPix;
  plan.chain = ChainConfig();
  plan.readBlockBytes = Get_Read_Size(std::max<DWORD>(LineBytesOf(fw), 1));
  plan.historyFront = Plan().historyFront.get();
  plan.historyRear = Plan().historyRear.get();
  plan.historyBytes = static_cast<DWORD>(std::ceil(Plan().scaleVar.dYRate) * 2 * Plan().scaleVar.dwSrcBytesPerLine);
  return plan;
}

BOOL CScanner::InitThread() {
  const bool prepared = m_Pipeline.Prepare(MakeStagePlan());
  m_Plan.TakeRingPages(m_Pipeline.Plan().maxPage);
  return prepared ? 1 : 0;
}

BOOL CScanner::CreateThreadAndEvent() {
  DebugPrint(pDebugLog, 1, "CScanner::CreateThreadAndEvent");
  PrepareFeederScan();
  const bool prepared = InitThread() != 0;
  // The job is the reading thread's from its start, not only once that thread has the device
  // lock: until then a setting must not change what the stages were made for.
  if (prepared) bInDriverJobState = 1;
  if (prepared && m_Pipeline.StartStages()) return 1;
  // Stages already started leave at once.
  if (!prepared) m_Pipeline.LeaveAtOnce();
  // A reader that was started ends the job's state itself; without one nothing works for it.
  if (!Stages().thread[THREADID_DATAIN]) bInDriverJobState = 0;
  DebugPrint(pDebugLog, 1, "**** CScanner::CreateThreadAndEvent has Error ****");
  return 0;
}
