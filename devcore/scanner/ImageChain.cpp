// The driver's processing of the job as the image operations take it: the scaling between
// the device's and the application's image, and what follows it (drop-out, gamma,
// binarising), from the accepted scan parameters.
#include <algorithm>

#include "devcore/image/LineOps.h"
#include "devcore/scanner/Scanner.h"

ImageChainConfig CScanner::ChainConfig() const {
  ImageChainConfig config;
  ResizeGeometry& g = config.geometry;
  g.lXRate = Plan().scaleVar.lXRate;
  g.lYRate = Plan().scaleVar.lYRate;
  g.dYRate = Plan().scaleVar.dYRate;
  // The lines are placed by the two resolutions the rate comes from.
  g.dwSrcYRes = Plan().FW.ScanParam.YRes;
  g.dwDesYRes = Plan().AP.ScanParam.YRes;
  g.dwSrcPix = Plan().scaleVar.dwSrcPix;
  g.dwDesPix = Plan().scaleVar.dwDesPix;
  g.dwDesLine = Plan().scaleVar.dwDesLine;
  g.dwChannels = std::max<DWORD>(Plan().scaleVar.dwChannels, 1);
  g.dwSrcBytesPerLine = Plan().scaleVar.dwSrcBytesPerLine;
  // The resize makes lines of the device's channels; drop-out and binarising come after it.
  g.dwDesBytesPerLine = g.dwChannels * Plan().scaleVar.dwDesPix;

  config.bInterpolation = Plan().scanVar.bInterpolation != 0;
  config.bColorDropout = Plan().scanVar.bColorDropout != 0;
  config.bDriverLineart = Plan().scanVar.bDriverLineart != 0;
  config.bDriverHalftone = Plan().scanVar.bDriverHalftone != 0;
  config.bDriverGamma = m_Flags.bDriverDoGamma != 0;
  config.byColorFilter = Plan().AP.ScanParam.ColorFilter;
  config.byAPScanMode = Plan().AP.ScanParam.ScanMode;
  // Pattern dither with a pattern the device names; error diffusion otherwise.
  if (config.bDriverHalftone)
    config.pHalftoneMatrix =
        HalftoneMatrix(Plan().FW.ScanParam.HTPatternNo, InquiryData.HalftoneNum, InquiryData.HalftoneIndex);
  config.pGammaTables = Gamma().work.get();
  config.dwAPBytesPerLine = Plan().scaleVar.dwDesBytesPerLine;
  return config;
}
