// The scan plan the scanner object owns: the application's scan parameters as asked, the
// parameters the device is told, and what follows from the two for the library's pipeline
// (the job's scan flags, the scaling, the pixel bounds by mode, the resize stage's work
// buffers). It works out the device's parameters from a request; the device's own checks
// (lamp, paper, accessory) stay with the scanner object.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "devcore/records/ScanParam.h"
#include "platform/os/base/Types.h"

struct InquiryData;   // the device's inquiry data (records/InquiryData.h)
struct MachineFlags;  // the model's behaviour flags (MachineFlags.h)

// The lowest resolution the device scans itself; lower ones are scaled by the library. Set
// by the constructor of the scanner class built last.
extern std::atomic<WORD> gMinResolution;
inline constexpr WORD kDefaultMinResolution = 75;

// Scan modes with an entry in the pixel-bound table, up to YCbCr (SCANMODE_UNUSED among
// them); the JPEG modes are never widened.
inline constexpr std::size_t kScanModeCount = SCANMODE_YCBCR + 1;
inline constexpr std::size_t kUnusedScanMode = SCANMODE_UNUSED;

// One entry per scan mode: the device's and the application's pixel bound, and what the
// widening of the firmware width to the device's bound left to discard.
struct ModePixelBound {
  BYTE bDiscard = 0;
  BYTE byFWPixelBound = 0;
  BYTE byAPPixelBound = 0;
  DWORD dwAPPixelNum = 0;
};

// The driver's scaling between the device's and the application's image.
struct ScaleVar {
  double dXRate = 0;
  double dYRate = 0;
  LONG lXRate = 0;  // x 1024
  LONG lYRate = 0;
  DWORD dwSrcPix = 0;
  DWORD dwSrcLine = 0;
  DWORD dwDesPix = 0;
  DWORD dwDesLine = 0;
  DWORD dwSrcBytesPerLine = 0;
  DWORD dwDesBytesPerLine = 0;
  DWORD dwChannels = 0;
};

// The job's scan variables: the flags derived from the accepted scan parameters, reset by
// each accepted Set_Scan_Parameter and cleared with the object's resources.
struct ScanVar {
  DWORD bADFScan = 0;                     // scan method 1, 4 or 5
  DWORD bScanCmdFlag = 0;                 // ExtScanParam bit 14
  DWORD bContinuousScan = 0;              // ExtScanParam bit 13, feeder scans only
  DWORD b3passDuplex = 0;                 // duplex through a three-pass feeder
  DWORD bResize = 0;                      // the resize stage is needed
  DWORD bInterpolation = 0;               // firmware and application pixel or line counts differ
  DWORD bColorDropout = 0;                // the driver keeps one channel of a colour scan
  DWORD bDriverLineart = 0;               // the driver binarises a gray scan ...
  DWORD bDriverHalftone = 0;              // ... by halftone
  DWORD bYCC = 0;                         // the device transfers YCbCr
  DWORD bRGB2YCC = 0;                     // the application wants YCbCr from an RGB transfer
  DWORD bJPEGMode = 0;                    // scan modes 7 to 11
  DWORD bParamChanged = 0;                // the request differs from the previous one
  DWORD bBackground = 0;                  // read the background before the page
  DWORD bMultiFeedContinueReadImage = 0;  // ExtScanParam bit 10
  WORD wPixelBoundary = 8;                // the multiple the firmware pixel count must have
  DWORD dwMaxPage = 1;                    // buffer pages per stage ring
  DWORD dwFWLineNum = 0;                  // the firmware line count ...
  WORD wFWLineNumLow = 0;                 // ... its low word and the firmware length's, restored at job end
  WORD wFWLengthLow = 0;

  void Reset() { *this = ScanVar{}; }
  // The end of a job: its own settings (the speed mode, the background's reading) go; what
  // the request in force derived stays for a job that StartScan opens after this one (a
  // feeder job of one sheet at a time), whose end restores the device's line count and
  // length from it.
  void EndJob() {
    bYCC = 0;
    bParamChanged = 0;
    bBackground = 0;
  }
};

// RGB to Y, Cr, Cb, row by row.
inline constexpr double kYCbCrCoefficients[9] = {0.2989, 0.5866, 0.1145, 0.5, -0.4183, -0.0816, -0.1687, -0.3312, 0.5};
// The two JPEG quantisation tables the device and the library share: luminance, then
// chrominance.
inline constexpr std::size_t kJpegTablesSize = 128;

// One copy of the scan parameters.
struct ScanParamRecord {
  ::ScanParam ScanParam{};
};

// Everything the plan keeps.
struct ScanPlanState {
  ScanParamRecord AP;  // as the application asked
  ScanParamRecord FW;  // as the device is told
  ScanVar scanVar;
  ScaleVar scaleVar;
  ModePixelBound modeBound[kScanModeCount]{};
  // The resize stage's work buffers: each side's interpolation history, the halftone state.
  std::unique_ptr<BYTE[]> historyFront;
  std::unique_ptr<BYTE[]> historyRear;
  std::unique_ptr<BYTE[]> halftoneState;
  // The colour-space work: the JPEG tables, the RGB to YCbCr coefficients and the same x 1024.
  BYTE jpegTables[kJpegTablesSize]{};
  double ycbcr[9]{};
  LONG ycbcrFixed[9]{};
};

class ScanPlan {
 public:
  // A plan for the device whose inquiry data and behaviour flags its owner keeps.
  ScanPlan(const ::InquiryData& inquiry, const MachineFlags& flags) : m_Inquiry(inquiry), m_Flags(flags) {}
  ScanPlan(const ScanPlan&) = delete;
  ScanPlan& operator=(const ScanPlan&) = delete;

  // A failing check or step throws its status (ScanError).
  // The required sizes of a request and a scan mode the engine knows.
  static void CheckScanSizes(const ScanParam& request);
  // A feeder request that asks for continuous feeding (ExtScanParam bits 15 and 13).
  static bool AsksContinuousFeeding(const ScanParam& request);
  // The sizes, the pixel count of line art and halftone on the bound the application was
  // given, and gray at a depth the device scans, its line of whole bytes.
  void CheckScanFields(const ScanParam& request) const;
  // Gray at a depth the device scans (8 bits, or 4 where scansFourBits), its line of whole
  // bytes.
  static void CheckGrayDepth(const ScanParam& request, bool scansFourBits);
  // Whether the derived parameters send gray of fewer than 8 bits a pixel through the resize
  // stage, which cannot take it.
  bool ResizesPackedGray() const;
  // Keeps the request twice and resets everything derived from the previous one.
  void TakeScanRequest(const ScanParam& request);
  // The device's parameters for the request taken: mode and pixel bound, the model's
  // scaling, the line widened to the bound, line grouping and hard length, and the resize
  // stage's buffers.
  void DeriveDeviceParameters();
  // What the reading thread keeps of the device copy, the three-pass duplex, and the device
  // copy's pages, batch reading, length and filter; logged at level.
  void FinishDeviceParameters(DWORD level);

  // Steps that a family's own planning uses as well.
  void AllocateScanBuffers();
  // The device scans at wXRes x wYRes and the library scales to the application's request.
  void ScaleAPparamToFWparam(WORD wXRes, WORD wYRes);
  void FinishScaling();
  void LogScaleSizes() const;
  // The request differs from the previous one, as the family's own comparison found.
  void MarkParametersChanged() { m_State.scanVar.bParamChanged = 1; }
  // The device has no line-art mode: it scans gray, which the library resizes and binarises.
  void ScanGrayForBinary();
  // The pixel bound the device lists for the device copy's mode.
  void TakeDevicePixelBound(WORD boundary) { m_State.scanVar.wPixelBoundary = boundary; }
  // The device scans at xres x yres, resolutions it lists, and the library resizes.
  void ScanAtDeviceResolution(WORD xres, WORD yres);
  // The device scans down at its resolution across, resized when the request's differs.
  void MatchYResToXRes();
  // The device's pixels at its resolution that reach the window's right edge and its last pixel.
  WORD DevicePixelsOfWindow() const;
  // The device copy's pixel and line count at the resolutions the device scans.
  void SizeDeviceWindow(WORD pixels, DWORD lines);
  // A line scanned unresized: widened to the pixel bound afresh, its lines rounded up to lineBoundary.
  void WidenDeviceLine(WORD lineBoundary);
  // The device reads no pages ahead of the application.
  void DisableBatchScan() { m_State.FW.ScanParam.EnableBatchScan = 0; }

  // The feeder flag of a new request, with the previous request's work buffers gone.
  void StartRequest(const ScanParam& request);
  // The work buffers dropped.
  void ReleaseScanBuffers();
  // Neither the application's request nor the device's copy kept.
  void ClearRequests();
  // The standard RGB to YCbCr coefficients, and the same x 1024 cut toward zero.
  void ResetYCbCr();
  // Each mode's device and application pixel bound from bounds (the unused mode left alone).
  void SetModeBounds(const BYTE (&bounds)[kScanModeCount]);
  // The library cuts each line of mode to bound pixels for the application.
  void ReduceApplicationBound(std::size_t mode, BYTE bound) { m_State.modeBound[mode].byAPPixelBound = bound; }
  // The speed mode's transfer: YCbCr from the device when ycc.
  void SetYCbCrTransfer(bool ycc) { m_State.scanVar.bYCC = ycc ? 1 : 0; }

  // ---- the scan job's steps ----
  // A job's start: no background read and no continuous feeding yet.
  void StartJob();
  // A job's start: the JPEG tables from the 8 x 8 luminance and chrominance tables, column by column.
  void LoadJpegTables(const BYTE (&luminance)[8][8], const BYTE (&chrominance)[8][8]);
  // The application's luminance (or chrominance) JPEG table, kJpegTablesSize / 2 bytes.
  void KeepJpegTable(bool chrominance, const BYTE* table);
  // The JPEG tables as read(tables, size) writes them (the device's, read for a page); read's result.
  template <class Read>
  decltype(auto) ReadJpegTables(Read&& read) {
    return read(m_State.jpegTables, DWORD{sizeof m_State.jpegTables});
  }
  // The buffer pages per stage ring the job's pipeline was prepared with.
  void TakeRingPages(DWORD pages) { m_State.scanVar.dwMaxPage = pages; }
  // A feeder page: no background read yet, and half of overscanLines (0: none) cut from the device's length.
  void PrepareFeederPage(DWORD overscanLines);
  // A first feeder page reads the background when the request is new and readsBackground.
  void ChooseBackground(bool readsBackground);
  // Read_Scan_Ex reads one side a call: the device copy without transfer-both.
  void DropTransferBoth();
  // A page's end: the request in force is no longer new.
  void EndPage() { m_State.scanVar.bParamChanged = 0; }
  // A job's end: the device's line count and length back to the low words the request derived.
  void RestoreDeviceLength();
  // A job whose page failed keeps no application request.
  void ForgetApplicationRequest() { m_State.AP.ScanParam = {}; }
  // A job's end: its own scan variables go (ScanVar::EndJob).
  void EndJob() { m_State.scanVar.EndJob(); }
  // Every scan variable back to its start, with the object's resources.
  void ClearScanFlags() { m_State.scanVar.Reset(); }

  // The transfer-both form of the application's request (ExtScanParam bits 15 and 11).
  bool TransferBoth() const;
  // The duplex job keeps a rear ring (duplex without a three-pass feeder).
  bool HasRearRing() const;

  const ScanPlanState& State() const { return m_State; }

 private:
  // Tests set a plan's state up by hand through ScanPlanSetUp (devcore/tests/ScanPlanSetUp.h).
  friend struct ScanPlanSetUp;

  // The device's line widened to the mode's pixel bound, what it adds left to discard.
  void WidenToPixelBoundary();
  // A U-shaped feeder's front line scanned as asked held within the window's own width.
  void HoldFrontLineInWindow();
  // The widest window the job's source takes (1/300 inch).
  DWORD DeviceWidthLimit() const;
  // The pixels of a window of width (1/300 inch) at the device copy's resolution.
  DWORD WindowPixels(DWORD width) const;
  // Whether a U-shaped feeder's front scanned through a window of width shows the
  // application's pixels once the library cuts what the device adds on the left.
  bool FrontShowsWindow(DWORD width) const;
  // The width a widened window of a U-shaped feeder's fronts is sent with where the line's
  // own width does not show them, at most limit.
  WORD FrontWindowWidth(DWORD limit) const;
  void SetModeBoundary();
  void ScaleForModel();
  // The device's lowest resolution, with the library scaling to a request below it.
  void ScaleToLowestResolution();
  void RoundLineBoundary();
  void LimitHardLength();
  void SetDevicePaging();
  // A resized job's device line rounded up to its bound, its window as wide.
  void ReachWindowEdge();

  const ::InquiryData& m_Inquiry;
  const MachineFlags& m_Flags;
  ScanPlanState m_State;
};
