// The KQ8100 family's scanner class: construction, initialisation with the device's
// DeviceInformation and DeviceCapability data, the abilities, the check of scan parameters
// against the device's tags, the read-block size and the gamma byte order.
#include "devcore/families/KQ8100.h"

#include <algorithm>
#include <cstring>

#include "devcore/records/AbilityRecords.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/records/ScanParam.h"
#include "devcore/scanner/DeviceAccess.h"
#include "devcore/transport/KovrBlock.h"
#include "devcore/transport/ScanModel.h"
#include "devcore/transport/UsbKQ8100.h"

using kq8100::StepFailed;

namespace {

constexpr DWORD kReadSizeLimit = 1048576;
constexpr BYTE kReleaseStop = 1;  // the release's control byte that stops a page
constexpr DWORD kTagXResolution = 7;
constexpr DWORD kTagYResolution = 8;
constexpr DWORD kTagScanMode = 10;
constexpr DWORD kModeLineart = 0;
constexpr DWORD kModeGrayNoFilter = 4;
constexpr DWORD kModeColour = 5;
constexpr DWORD kTagColorPixelBound = 11;
constexpr DWORD kTagGrayPixelBound = 12;
constexpr DWORD kTagLineartPixelBound = 13;
constexpr DWORD kTagLineBoundary = 14;
// DeviceCapability byte 0.
constexpr BYTE kCapabilitySeparateY = 0x02;
constexpr BYTE kCapabilityBatchScan = 0x80;
// ExtScanParam bit 5: half the lines at 600 dpi where the device takes its own Y resolution.
constexpr WORD kExtHalfYAt600 = 0x0020;

std::string DeviceInfoName(DWORD tag) { return DeviceInfoTagName(tag); }

}  // namespace

void LogTagStream(const char* heading, std::vector<BYTE>& stream, std::string (*name)(DWORD)) {
  DebugPrint(pDebugLog, 6, "%s", heading);
  TagWalker walker(stream.data(), stream.size());
  while (auto entry = walker.Next()) {
    DebugPrint(pDebugLog, 6, "    pTagHeader->dwTagIndex=0x%05x (%s)", entry->dwTagIndex, name(entry->dwTagIndex));
    DebugPrint(pDebugLog, 6, "    pTagHeader->dwDataType=%u", entry->dwDataType);
    DebugPrint(pDebugLog, 6, "    pTagHeader->dwDataSize=%u", entry->dwDataSize);
    DumpTagData(*entry);
  }
}

CKQ8100::CKQ8100() {
  gLampWarmUpTime = 1;
  gMinResolution = 75;
}

CKQ8100::~CKQ8100() = default;

bool CKQ8100::Command(WORD code, WORD parameter, void* data, DWORD size, bool send) {
  CIoObject& io = RequireTransport(pScannerIO);
  const auto low = static_cast<BYTE>(code & 0xFF);
  const auto high = static_cast<BYTE>(code >> 8);
  return send ? io.SetSendCmd(low, data, size, high, parameter, 0, kKovrRawLun, 1)
              : io.SetReadCmd(low, data, size, high, parameter, 0, kKovrRawLun, 1);
}

void CKQ8100::ReadStream(WORD code, std::vector<BYTE>& data, const char* sizeStep, const char* dataStep) {
  data.clear();
  BYTE length[8] = {};
  if (!Command(code, kovr::kSizeParameter, length, sizeof length, false)) throw StepFailed{sizeStep};
  const ULONGLONG size = cdb::GetLittleEndian(length, sizeof length);
  if (size == 0) return;
  // The length comes from the device: it is bounded before anything is allocated.
  if (size > CUSB_KQ8100::kMaxStreamLength) {
    gErrorCode = STATUS_TRANSFER_FAILED;
    throw StepFailed{sizeStep};
  }
  data.resize(static_cast<std::size_t>(size));
  if (!Command(code, kovr::kDataParameter, data.data(), static_cast<DWORD>(size), false)) {
    data.clear();
    throw StepFailed{dataStep};
  }
}

bool CKQ8100::HasCapability(std::size_t byte, BYTE bit) const {
  return m_DeviceCapability.size() > byte && (m_DeviceCapability[byte] & bit) != 0;
}

BOOL CKQ8100::Initialize_Driver() {
  DebugPrint(pDebugLog, 5, "CKQ8100::Initialize_Driver()");
  BOOL result = CScanner::Initialize_Driver();
  if (result) {
    const char* label = "CKQ8100::Initialize_Driver";
    if (!AccessCtrl(pAccCtrl.get(), label, CTRL_COMMAND, false)) {
      result = 0;
    } else {
      try {
        // A client that died in the middle of a page left the page running, and the device
        // refuses a new window until it ends: the release ends it. Under the device lock no
        // other client's page can run.
        const DWORD before = gErrorCode.load();
        if (!pScannerIO->ReleaseCmd(kReleaseStop)) {
          DebugPrint(pDebugLog, 1, "CKQ8100::Initialize_Driver release not taken, error = %d", gErrorCode.load());
          gErrorCode = before;
        }
        ReadStream(kovr::code::DeviceInformation, m_DeviceInformation, "Read DeviceInformation size",
                   "Read DeviceInformation");
        if (m_DeviceInformation.empty()) {
          gErrorCode = STATUS_NOT_SUPPORTED;
          throw StepFailed{"### qwDeviceInformation = 0! ###"};
        }
        LogTagStream("DeviceInformation from FW:", m_DeviceInformation, &DeviceInfoName);
        ReadStream(kovr::code::DeviceCapability, m_DeviceCapability, "Read DeviceCapability size",
                   "Read DeviceCapability");
        std::string bytes = "DeviceCapability: ";
        for (const BYTE b : m_DeviceCapability) bytes += plat::format("%02x ", b);
        DebugPrint(pDebugLog, 6, "%s", bytes);
        if (HasCapability(0, 0x08)) m_Flags.bBlackBackground = 1;
      } catch (const StepFailed& failed) {
        DebugPrint(pDebugLog, 1, "CKQ8100::InitializeDriver %s error=%d", failed.step, gErrorCode.load());
        result = 0;
      }
      AccessCtrl(pAccCtrl.get(), label, CTRL_IDLE, true);
    }
  }
  DebugPrint(pDebugLog, 5, "CKQ8100::Initialize_Driver() = %d", result);
  return result;
}

BOOL CKQ8100::Get_Scanner_AbilityEx(ScannerAbilityEx* pAbilityEx, BYTE byIndex) {
  const BOOL result = CScanner::Get_Scanner_AbilityEx(pAbilityEx, byIndex);
  if (!result) return result;
  BYTE* stream = m_DeviceInformation.data();
  const auto replace = [&](DWORD tagIndex, char* field, std::size_t size) {
    const auto entry = FindTag(stream, m_DeviceInformation.size(), tagIndex);
    if (!entry) return;
    std::memset(field, 0, size);
    std::memcpy(field, entry->pData, std::min<std::size_t>(size, entry->dwDataSize));
  };
  replace(1, pAbilityEx->VendorName, sizeof pAbilityEx->VendorName);
  replace(2, pAbilityEx->ModelName, sizeof pAbilityEx->ModelName);
  replace(5, pAbilityEx->FirmwareVersion, sizeof pAbilityEx->FirmwareVersion);
  pAbilityEx->HalftoneNum = 4;
  pAbilityEx->ErrorDiffusionNum = 1;
  for (BYTE i = 0; i < 4; ++i) pAbilityEx->HalftoneIndex[i] = static_cast<BYTE>(i + 1);
  return result;
}

BOOL CKQ8100::Detect_Other_Accessories(BYTE* pData, WORD wLength) {
  if (pData != nullptr) std::memset(pData, 0, wLength);
  return 1;
}

DWORD CKQ8100::CheckDeviceInfoValue(DWORD tagIndex, DWORD value, DWORD& lower, DWORD& upper) const {
  BYTE* stream = const_cast<BYTE*>(m_DeviceInformation.data());
  const auto entry = FindTag(stream, m_DeviceInformation.size(), tagIndex);
  if (!entry) {
    DebugPrint(pDebugLog, 1, " ####### KQ8100 DeviceInfo unsupported Tag(0x%04X) ##########", tagIndex);
    gErrorCode = STATUS_NOT_SUPPORTED;
    return 0;
  }
  const DWORD type = entry->dwDataType;
  if (type >= tag::type::String && type <= tag::type::Double) return 2;
  const auto note = [&](ULONGLONG e) {
    if (e < value && e > lower)
      lower = static_cast<DWORD>(e);
    else if (e > value && e < upper)
      upper = static_cast<DWORD>(e);
  };
  // An array of rationals holds no values to compare: its walk could never match.
  if (tag::IsArray(type) && type != tag::type::ArrayRational) {
    lower = 0;
    upper = ~DWORD{0};
    const DWORD count = TagElementCount(*entry);
    for (DWORD i = 0; i < count; ++i) {
      ULONGLONG e = 0;
      if (!GetTagArrayValue(entry->pData, type, i, entry->dwDataSize, e)) break;
      if (e == value) return 1;
      note(e);
    }
    return 2;
  }
  ULONGLONG minimum = 0, maximum = 0, step = 0;
  if (GetTagRange(entry->pData, type, entry->dwDataSize, minimum, maximum, step)) {
    lower = static_cast<DWORD>(minimum);
    upper = static_cast<DWORD>(maximum);
    // The range's values are minimum + k x step up to the maximum (only the minimum when the
    // step is 0): the one equal to the value, the last below it and the first above it are
    // found by arithmetic, so a range of any width costs the same.
    if (maximum < minimum) return 2;  // a range without values
    const ULONGLONG last = step == 0 ? 0 : (maximum - minimum) / step;
    const auto valueAt = [&](ULONGLONG k) { return minimum + k * step; };
    DWORD result = 2;
    if (value > minimum) {
      const ULONGLONG below = step == 0 ? 0 : std::min(last, (value - minimum - 1) / step);
      const ULONGLONG e = valueAt(below);
      if (e > lower) lower = static_cast<DWORD>(e);
    }
    const ULONGLONG offset = value >= minimum ? ULONGLONG{value} - minimum : 0;
    if (value >= minimum && (step == 0 ? offset == 0 : offset % step == 0 && offset / step <= last)) result = 1;
    // The first step past the value (the minimum itself when the value lies below it).
    const ULONGLONG above = value < minimum ? 0 : step == 0 ? 1 : offset / step + 1;
    if (above <= last && valueAt(above) < upper) upper = static_cast<DWORD>(valueAt(above));
    return result;
  }
  DebugPrint(pDebugLog, 1, " ####### KQ8100 DeviceInfo unsupported DataType (%d) for Tag(0x%04X) ##########", type,
             tagIndex);
  gErrorCode = STATUS_NOT_SUPPORTED;
  return 0;
}

DWORD CKQ8100::NearestValue(DWORD value, DWORD lower, DWORD upper) {
  const auto below = static_cast<WORD>(value - lower);
  const auto above = static_cast<WORD>(upper - value);
  return lower != 0 && below <= above ? lower : upper;
}

BOOL CKQ8100::Set_Scan_Parameter(const ScanParam* pScanParam) {
  DebugPrint(pDebugLog, 3, "CKQ8100::Set_Scan_Parameter, pParameter = 0x%08X", PointerForLog(pScanParam));
  if (KeepsJobParameters("CKQ8100::Set_Scan_Parameter", 4)) return 1;
  const BOOL result = RunOperation([&] {
    Require(pScanParam != nullptr, STATUS_INVALID_PARAMETER);
    ScanParam request = *pScanParam;
    PrepareScanRequest(request);
    // The family's window has no compressed form, and the class reads page by page only.
    CheckScanAbilities(request);
    if (bInAPJobState.load() == 0 && !Start_Scan_Job()) return false;
    CheckScanDevice(request);
    if (request.YRes == 0) {
      request.YRes = request.Xres;
      DebugPrint(pDebugLog, 1, "Set_Scan_Parameter. *** YRes = 0 ***, driver set to XRes!");
    }
    // Sizes of 0 would leave the resize stage without a scale.
    ScanPlan::CheckScanSizes(request);
    // The family's window has no depth: the device scans gray at 8 bits a pixel only.
    ScanPlan::CheckGrayDepth(request, false);
    const BYTE previousBackground = Plan().AP.ScanParam.BGline;
    TakeScanRequest(request);
    if (previousBackground < request.BGline) m_Plan.MarkParametersChanged();

    CheckListedMode();
    CheckListedResolutions();
    const WORD lineBoundary = TagWord(kTagLineBoundary, 1);
    if (Plan().scanVar.bResize != 0) {
      ScaleToListedResolution(lineBoundary);
      m_Plan.AllocateScanBuffers();
    } else {
      m_Plan.WidenDeviceLine(lineBoundary);
    }
    if (!HasCapability(0, kCapabilityBatchScan)) m_Plan.DisableBatchScan();
    m_Plan.FinishDeviceParameters(6);
    return true;
  });
  DebugPrint(pDebugLog, 5, "CKQ8100::Set_Scan_Parameter =%s", result ? "TRUE" : "FALSE");
  return result;
}

WORD CKQ8100::TagWord(DWORD tagIndex, WORD fallback) const {
  BYTE* stream = const_cast<BYTE*>(m_DeviceInformation.data());
  const auto entry = FindTag(stream, m_DeviceInformation.size(), tagIndex);
  const ULONGLONG value = entry ? GetTagValue(&*entry) : 0;
  return value == 0 ? fallback : static_cast<WORD>(std::min<ULONGLONG>(value, 0xFFFF));
}

// The device's mode for the request and the pixel bound of that mode. Line art on a device
// without a line-art mode, and halftone always (the family's window and mode list have no
// halftone), are scanned gray and binarised by the library; YCbCr is refused.
void CKQ8100::CheckListedMode() {
  const ScanParam& fw = Plan().FW.ScanParam;
  DWORD lower = 0, upper = 0;
  const auto lists = [&](DWORD mode) {
    const DWORD answer = CheckDeviceInfoValue(kTagScanMode, mode, lower, upper);
    Require(answer != 0, STATUS_NOT_SUPPORTED);
    return answer == 1;
  };
  WORD boundary = kDefaultPixelBoundary;
  if (fw.ScanMode == SCANMODE_HALFTONE) {
    m_Plan.ScanGrayForBinary();
  } else if (fw.ScanMode == SCANMODE_LINEART) {
    if (lists(kModeLineart)) {
      boundary = std::max(TagWord(kTagLineartPixelBound, 0), kDefaultPixelBoundary);
    } else {
      m_Plan.ScanGrayForBinary();
    }
  }
  if (fw.ScanMode == SCANMODE_GRAY) {
    const BYTE filter = fw.ColorFilter;
    if (!lists(filter == 0 ? kModeGrayNoFilter : filter)) {
      DebugPrint(pDebugLog, 1, " #### Device no gray mode! Driver does not support Color To Gray! ###");
      FailWith(STATUS_NOT_SUPPORTED);
    }
    boundary = TagWord(kTagGrayPixelBound, kDefaultPixelBoundary);
  } else if (fw.ScanMode == SCANMODE_COLOR_3 || fw.ScanMode == SCANMODE_COLOR) {
    if (!lists(kModeColour)) {
      DebugPrint(pDebugLog, 1, " #### Device no COLOR mode! ###");
      FailWith(STATUS_NOT_SUPPORTED);
    }
    boundary = TagWord(kTagColorPixelBound, kDefaultPixelBoundary);
  } else if (fw.ScanMode == SCANMODE_YCBCR) {
    // The family's window has no form for YCbCr: no window could be built for the first page.
    DebugPrint(pDebugLog, 1, " #### Device no YCbCr mode! ###");
    FailWith(STATUS_INVALID_PARAMETER);
  }
  m_Plan.TakeDevicePixelBound(boundary);
}

// Resolutions the device does not list are scanned at the nearest listed one and resized.
void CKQ8100::CheckListedResolutions() {
  const ScanParam& fw = Plan().FW.ScanParam;
  const bool separateY = HasCapability(0, kCapabilitySeparateY);
  if ((fw.ExtScanParam & kExtHalfYAt600) != 0 && fw.Xres == 600 && fw.YRes == 600 && separateY) {
    m_Plan.ScanAtDeviceResolution(fw.Xres, 300);
  }
  DWORD lower = 0, upper = 0;
  const DWORD x = CheckDeviceInfoValue(kTagXResolution, fw.Xres, lower, upper);
  Require(x != 0, STATUS_NOT_SUPPORTED);
  if (x == 2) {
    m_Plan.ScanAtDeviceResolution(static_cast<WORD>(NearestValue(fw.Xres, lower, upper)), fw.YRes);
  }
  if (separateY) {
    const DWORD y = CheckDeviceInfoValue(kTagYResolution, fw.YRes, lower, upper);
    if (y == 0) {
      DebugPrint(pDebugLog, 1, " ##### YRes (%d) not supported #### ", WORD{fw.YRes});
      FailWith(STATUS_NOT_SUPPORTED);
    }
    if (y == 2) {
      m_Plan.ScanAtDeviceResolution(fw.Xres, static_cast<WORD>(NearestValue(fw.YRes, lower, upper)));
    }
  } else {
    m_Plan.MatchYResToXRes();
  }
}

// The device's pixels and lines at the resolutions it scans, then the library's scaling to
// the application's.
void CKQ8100::ScaleToListedResolution(WORD lineBoundary) {
  const ScanParam& fw = Plan().FW.ScanParam;
  // The device's line and lines reach the window's right and bottom edges (and its last
  // pixel), so that the resize reads the paper under every pixel and line of the window; the
  // line is rounded up to the pixel bound as the scaling finishes (line art and halftone are
  // scanned gray, with the gray bound), within the device's width.
  const WORD pixels = m_Plan.DevicePixelsOfWindow();
  const ULONGLONG lines = (ULONGLONG{fw.YRes} * LengthOf(fw) + kBaseResolution - 1) / kBaseResolution;
  m_Plan.SizeDeviceWindow(pixels, RoundUp(static_cast<DWORD>(std::min<ULONGLONG>(lines, 0xFFFFFFFFull)), lineBoundary));
  m_Plan.FinishScaling();
  // A page smaller than one pixel or line at the device's resolution has nothing to scale.
  Require(fw.PixelNum != 0 && Plan().scanVar.dwFWLineNum != 0, STATUS_INVALID_PARAMETER);
  const ScaleVar& scale = Plan().scaleVar;
  DebugPrint(pDebugLog, 4, "Set_Scan_Parameter.dXRate = %f, lXRate = %d", scale.dXRate, scale.lXRate);
  DebugPrint(pDebugLog, 4, "Set_Scan_Parameter.dYRate = %f, lYRate = %d", scale.dYRate, scale.lYRate);
  m_Plan.LogScaleSizes();
}

DWORD CKQ8100::Get_Read_Size(DWORD dwLineBytes) {
  if (dwLineBytes == 0) return 0;
  const ULONGLONG pair = 2ull * dwLineBytes;
  // A line too long for an even count within the limit is read one line a block, so that
  // every block moves data.
  if (pair > kReadSizeLimit) return dwLineBytes;
  return static_cast<DWORD>(pair * (kReadSizeLimit / pair));
}

BOOL CKQ8100::Set_Gamma_Table(const BYTE* pTable, BYTE byType, WORD wSize) {
  const BOOL result = CScanner::Set_Gamma_Table(pTable, byType, wSize);
  if (!result) return result;
  // The device takes its entries most significant byte first.
  m_Gamma.SwapEntryBytes(byType <= 1 ? 0 : std::min<std::size_t>(byType - 1, 2));
  return result;
}
