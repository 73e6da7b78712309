// What the scan job's shape follows from the accepted scan parameters: whether both sides of
// a duplex page travel in one read, whether the job keeps a rear ring, and how the driver's
// processing of device lines into the application's lines is set up.
#include "devcore/ScanModel.h"
#include "devcore/Scanner.h"

namespace {

constexpr WORD kExtTransferBothSides = 0x8800;  // ExtScanParam bits 15 and 11

}  // namespace

// Both sides of a duplex page in one read: the application asked for it (ExtScanParam bits
// 15 and 11) and the feeder is not a three-pass one, which delivers the sides as pages of
// their own.
bool CScanner::TransferBoth() const {
  return AP.ScanParam.ScanMethod == SCANMETHOD_DUPLEX && scanVar.b3passDuplex == 0 &&
         (AP.ScanParam.ExtScanParam & kExtTransferBothSides) == kExtTransferBothSides;
}

// A duplex page of a feeder that reads both sides in one pass: the rear side has a ring of
// its own in every stage and the ring entry after the front's.
bool CScanner::HasRearRing() const {
  return AP.ScanParam.ScanMethod == SCANMETHOD_DUPLEX && scanVar.b3passDuplex == 0;
}

ImageChainConfig CScanner::ChainConfig() const {
  ImageChainConfig config;
  ResizeGeometry& g = config.geometry;
  g.lXRate = scaleVar.lXRate;
  g.lYRate = scaleVar.lYRate;
  g.dYRate = scaleVar.dYRate;
  g.dwSrcPix = scaleVar.dwSrcPix;
  g.dwDesPix = scaleVar.dwDesPix;
  g.dwDesLine = scaleVar.dwDesLine;
  g.dwSrcBytesPerLine = scaleVar.dwSrcBytesPerLine;
  // The resize works on the device's channels; drop-out and binarising come after it.
  g.dwDesBytesPerLine = scaleVar.dwChannels * scaleVar.dwDesPix;
  g.dwChannels = scaleVar.dwChannels;
  config.bInterpolation = scanVar.bInterpolation != 0;
  config.bColorDropout = scanVar.bColorDropout != 0;
  config.bDriverLineart = scanVar.bDriverLineart != 0;
  config.bDriverHalftone = scanVar.bDriverHalftone != 0;
  config.bDriverGamma = m_Flags.bDriverDoGamma != 0;
  config.byColorFilter = AP.ScanParam.ColorFilter;
  config.byAPScanMode = AP.ScanParam.ScanMode;
  if (config.bDriverHalftone)
    config.pHalftoneMatrix =
        HalftoneMatrix(FW.ScanParam.HTPatternNo, InquiryData.HalftoneNum, InquiryData.HalftoneIndex);
  config.pGammaTables = m_pGammaWork.get();
  config.dwAPBytesPerLine = scaleVar.dwDesBytesPerLine;
  return config;
}
