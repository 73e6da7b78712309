// The driver's processing of the job as the image operations take it: the scaling between
// the device's and the application's image, and what follows it (drop-out, gamma,
// binarising), from the accepted scan parameters.
#include <algorithm>

#include "devcore/image/LineOps.h"
#include "devcore/scanner/Scanner.h"

ImageChainConfig CScanner::ChainConfig() const {
  ImageChainConfig config;
  ResizeGeometry& g = config.geometry;
  g.lXRate = scaleVar.lXRate;
  g.lYRate = scaleVar.lYRate;
  g.dYRate = scaleVar.dYRate;
  g.dwSrcPix = scaleVar.dwSrcPix;
  g.dwDesPix = scaleVar.dwDesPix;
  g.dwDesLine = scaleVar.dwDesLine;
  g.dwChannels = std::max<DWORD>(scaleVar.dwChannels, 1);
  g.dwSrcBytesPerLine = scaleVar.dwSrcBytesPerLine;
  // The resize makes lines of the device's channels; drop-out and binarising come after it.
  g.dwDesBytesPerLine = g.dwChannels * scaleVar.dwDesPix;

  config.bInterpolation = scanVar.bInterpolation != 0;
  config.bColorDropout = scanVar.bColorDropout != 0;
  config.bDriverLineart = scanVar.bDriverLineart != 0;
  config.bDriverHalftone = scanVar.bDriverHalftone != 0;
  config.bDriverGamma = m_Flags.bDriverDoGamma != 0;
  config.byColorFilter = AP.ScanParam.ColorFilter;
  config.byAPScanMode = AP.ScanParam.ScanMode;
  // Pattern dither with a pattern the device names; error diffusion otherwise.
  if (config.bDriverHalftone)
    config.pHalftoneMatrix =
        HalftoneMatrix(FW.ScanParam.HTPatternNo, InquiryData.HalftoneNum, InquiryData.HalftoneIndex);
  config.pGammaTables = m_pGammaWork.get();
  config.dwAPBytesPerLine = scaleVar.dwDesBytesPerLine;
  return config;
}
