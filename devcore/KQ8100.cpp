// The KQ8100 family's scanner class: construction, initialisation with the device's
// DeviceInformation and DeviceCapability data, the abilities, the check of scan parameters
// against the device's tags, the read-block size and the gamma byte order.
#include "devcore/KQ8100.h"

#include <algorithm>
#include <cstring>

#include "devcore/AbilityRecords.h"
#include "devcore/DeviceAccess.h"
#include "devcore/KovrBlock.h"
#include "devcore/ScanModel.h"
#include "devcore/UsbKQ8100.h"

using kq8100::StepFailed;

namespace {

// Upper bound in bytes for a block of paired lines in Get_Read_Size; a single line whose pair
// exceeds it is still read whole.
constexpr DWORD kReadSizeLimit = 1048576;
// Tag numbers looked up in m_DeviceInformation; the kMode values further down are entries to look
// for under the scan-mode tag, not tags themselves.
constexpr DWORD kTagXResolution = 7;
constexpr DWORD kTagYResolution = 8;
constexpr DWORD kTagScanMode = 10;
constexpr DWORD kModeLineart = 0;
constexpr DWORD kModeGrayNoFilter = 4;
constexpr DWORD kModeColour = 5;

std::string DeviceInfoName(DWORD tag) { return DeviceInfoTagName(tag); }

}  // namespace

// Walks the stream entry by entry until the walker yields none; the name callback lets the caller
// choose the table that turns a tag index into text.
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

// The body runs after the base constructor, so these values win over any set there.
CKQ8100::CKQ8100() {
  gLampWarmUpTime = 1;
  gMinResolution = 75;
}

CKQ8100::~CKQ8100() = default;

// Splits the 16-bit code into two separate command fields: 0x1234 goes out as low byte 0x34 and
// high byte 0x12. The send flag alone chooses the direction of the transfer.
bool CKQ8100::Command(WORD code, WORD parameter, void* data, DWORD size, bool send) {
  CIoObject& io = RequireTransport(pScannerIO);
  const auto low = static_cast<BYTE>(code & 0xFF);
  const auto high = static_cast<BYTE>(code >> 8);
  return send ? io.SetSendCmd(low, data, size, high, parameter, 0, kKovrRawLun, 1)
              : io.SetReadCmd(low, data, size, high, parameter, 0, kKovrRawLun, 1);
}

// Reads a stream in two commands with the same code: first its length as eight little-endian
// bytes, then that many bytes of data. A length of 0 is a success with an empty vector, so a
// caller that needs content must test for it. A failed step throws StepFailed with its own label
// and leaves the vector empty.
void CKQ8100::ReadStream(WORD code, std::vector<BYTE>& data, const char* sizeStep, const char* dataStep) {
  data.clear();
  BYTE length[8] = {};
  if (!Command(code, kovr::kSizeParameter, length, sizeof length, false)) throw StepFailed{sizeStep};
  const ULONGLONG size = kovr::GetLittleEndian(length, sizeof length);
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

// A capability block too short to hold the byte counts as lacking the ability, so an empty block
// answers false to every query.
bool CKQ8100::HasCapability(std::size_t byte, BYTE bit) const {
  return m_DeviceCapability.size() > byte && (m_DeviceCapability[byte] & bit) != 0;
}

// The base initialisation comes first, since the reads need its transport and lock. StepFailed is
// caught inside the locked section, so a failed read still reaches the release of the lock and
// turns the result into 0.
BOOL CKQ8100::Initialize_Driver() {
  DebugPrint(pDebugLog, 5, "CKQ8100::Initialize_Driver()");
  BOOL result = CScanner::Initialize_Driver();
  if (result) {
    const char* label = "CKQ8100::Initialize_Driver";
    if (!AccessCtrl(pAccCtrl.get(), label, CTRL_COMMAND, false)) {
      result = 0;
    } else {
      try {
        ReadStream(kovr::code::DeviceInformation, m_DeviceInformation, "Read DeviceInformation size",
                   "Read DeviceInformation");
        // Later parameter checks look up their tags here, so an empty stream fails the
        // initialisation; an empty DeviceCapability does not, it just grants no abilities.
        if (m_DeviceInformation.empty()) {
          gErrorCode = STATUS_TAG_MISSING;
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

// Starts from the base class's record and overrides parts of it with the device's own data.
BOOL CKQ8100::Get_Scanner_AbilityEx(ScannerAbilityEx* pAbilityEx, BYTE byIndex) {
  const BOOL result = CScanner::Get_Scanner_AbilityEx(pAbilityEx, byIndex);
  if (!result) return result;
  BYTE* stream = m_DeviceInformation.data();
  // A tag the device doesn't report leaves the base class's text in place. Otherwise the field is
  // zeroed first, so a shorter text leaves no remains of the old one, and the copy is cut to the
  // field's size.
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

// Reports success with an all-zero answer without asking the device; a null buffer is allowed.
BOOL CKQ8100::Detect_Other_Accessories(BYTE* pData, WORD wLength) {
  if (pData != nullptr) std::memset(pData, 0, wLength);
  return 1;
}

// Returns 1 when the tag lists the value, 2 when it doesn't or its type can't be compared, and 0
// with gErrorCode set when the tag is missing or its type unsupported. Lower and upper receive the
// nearest listed neighbours: for an array of 200, 300 and 600, the value 250 gives 2 with 200 and
// 300. After a match in an array they cover only the elements before it.
DWORD CKQ8100::CheckDeviceInfoValue(DWORD tagIndex, DWORD value, DWORD& lower, DWORD& upper) const {
  BYTE* stream = const_cast<BYTE*>(m_DeviceInformation.data());
  const auto entry = FindTag(stream, m_DeviceInformation.size(), tagIndex);
  if (!entry) {
    DebugPrint(pDebugLog, 1, " ####### KQ8100 DeviceInfo unsupported Tag(0x%04X) ##########", tagIndex);
    gErrorCode = STATUS_TAG_MISSING;
    return 0;
  }
  const DWORD type = entry->dwDataType;
  if (type >= tag::type::String && type <= tag::type::Double) return 2;
  const auto note = [&](ULONGLONG e) {
    if (e < value && e > lower) lower = static_cast<DWORD>(e);
    else if (e > value && e < upper) upper = static_cast<DWORD>(e);
  };
  // An array of rationals holds no values to compare: its walk could never match.
  if (tag::IsArray(type) && type != tag::type::ArrayRational) {
    // These starting bounds survive when there is no neighbour on that side; NearestValue relies
    // on 0 meaning no lower one.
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
    // Unlike the array walk, this one goes on after a match, so both neighbours are found.
    DWORD result = 2;
    // In 64 bits, and never past the maximum: the walk ends whatever the range's values.
    for (ULONGLONG e = minimum; e <= maximum; e += step) {
      if (e < value && e > lower) lower = static_cast<DWORD>(e);
      else if (e > value && e < upper) upper = static_cast<DWORD>(e);
      else if (e == value) result = 1;
      // Steps are counted from the minimum, so a maximum off the grid is not itself a match: 100
      // to 250 by 100 tests 100 and 200, then stops because 50 is less than the step. A step of 0
      // tests the minimum only.
      if (step == 0 || maximum - e < step) break;
    }
    return result;
  }
  DebugPrint(pDebugLog, 1, " ####### KQ8100 DeviceInfo unsupported DataType (%d) for Tag(0x%04X) ##########", type,
             tagIndex);
  gErrorCode = STATUS_TAG_MISSING;
  return 0;
}

// A lower bound of 0 means none, so upper is taken; on a tie the lower value wins, as 250 between
// 200 and 300 gives 200.
DWORD CKQ8100::NearestValue(DWORD value, DWORD lower, DWORD upper) {
  const auto below = static_cast<WORD>(value - lower);
  const auto above = static_cast<WORD>(upper - value);
  return lower != 0 && below <= above ? lower : upper;
}

// Checks the request against the device's tags before the base class sees it. A null pointer or a
// call during a job skips these checks and goes straight to the base class, whose answer is
// returned.
BOOL CKQ8100::Set_Scan_Parameter(const ScanParam* pScanParam) {
  DebugPrint(pDebugLog, 3, "CKQ8100::Set_Scan_Parameter, pParameter = 0x%08X", PointerForLog(pScanParam));
  if (pScanParam != nullptr && !InJob()) {
    const ScanParam request = *pScanParam;
    const BYTE mode = request.ScanMode;
    DWORD lower = 0, upper = 0;
    const auto lists = [&](DWORD listed) { return CheckDeviceInfoValue(kTagScanMode, listed, lower, upper) == 1; };
    const BYTE filter = request.ColorFilter;
    // Lineart and halftone count as gray when the device doesn't list lineart, so they then need a
    // gray entry. With a colour filter, the filter's own number is the entry looked up; without
    // one it is kModeGrayNoFilter.
    const bool gray = mode == SCANMODE_GRAY || ((mode == SCANMODE_LINEART || mode == SCANMODE_HALFTONE) && !lists(kModeLineart));
    if (gray && !lists(filter == 0 ? kModeGrayNoFilter : filter)) {
      DebugPrint(pDebugLog, 1, " #### Device no gray mode! Driver does not support Color To Gray! ###");
      gErrorCode = STATUS_TAG_MISSING;
      return 0;
    }
    if ((mode == SCANMODE_COLOR_3 || mode == SCANMODE_COLOR) && !lists(kModeColour)) {
      DebugPrint(pDebugLog, 1, " #### Device no COLOR mode! ###");
      gErrorCode = STATUS_TAG_MISSING;
      return 0;
    }
    // The device scans only the resolutions it lists.
    const DWORD x = CheckDeviceInfoValue(kTagXResolution, request.Xres, lower, upper);
    if (x != 1) {
      // A result of 0 has already set the status in CheckDeviceInfoValue; 2 sets none, so it is
      // set here.
      if (x == 2) gErrorCode = STATUS_TAG_MISSING;
      return 0;
    }
    // A YRes of 0 stands for the same resolution as Xres. It is compared with the tag only when
    // the device has capability bit 0x02 in its first byte.
    const WORD yres = request.YRes == 0 ? request.Xres : request.YRes;
    if (HasCapability(0, 0x02) && CheckDeviceInfoValue(kTagYResolution, yres, lower, upper) != 1) {
      DebugPrint(pDebugLog, 1, " ##### YRes (%d) not supported #### ", yres);
      gErrorCode = STATUS_TAG_MISSING;
      return 0;
    }
  }
  const BOOL result = CScanner::Set_Scan_Parameter(pScanParam);
  DebugPrint(pDebugLog, 5, "CKQ8100::Set_Scan_Parameter =%s", result ? "TRUE" : "FALSE");
  return result;
}

// Gives the largest multiple of two lines that fits the limit: for 2550 bytes a line the pair is
// 5100, 205 pairs fit, and the result is 1045500. Zero is answered early because the pair is a
// divisor.
DWORD CKQ8100::Get_Read_Size(DWORD dwLineBytes) {
  if (dwLineBytes == 0) return 0;
  // Doubled in 64 bits, so a very long line can't wrap round to a small pair and pass the limit
  // test.
  const ULONGLONG pair = 2ull * dwLineBytes;
  // A line too long for an even count within the limit is read one line a block, so that
  // every block moves data.
  if (pair > kReadSizeLimit) return dwLineBytes;
  return static_cast<DWORD>(pair * (kReadSizeLimit / pair));
}

// Swaps the bytes in place after the base class has accepted the table, so it must run once per
// freshly stored table; a second pass would undo it.
BOOL CKQ8100::Set_Gamma_Table(const BYTE* pTable, BYTE byType, WORD wSize) {
  const BOOL result = CScanner::Set_Gamma_Table(pTable, byType, wSize);
  if (!result || m_pGammaTable == nullptr) return result;
  // The device takes its entries most significant byte first.
  constexpr std::size_t kEntries = 256;
  // Types 0 and 1 select the first table, 2 the second, and 3 or more the third.
  const std::size_t table = byType <= 1 ? 0 : std::min<std::size_t>(byType - 1, 2);
  // The swap touches 512 bytes of two-byte entries, so a smaller channel or another entry size is
  // left as the base class stored it.
  if (m_dwGammaBytesPerChannel < kEntries * 2 || m_dwGammaBytesPerEntry != 2) return result;
  BYTE* at = m_pGammaTable.get() + table * m_dwGammaBytesPerChannel;
  for (std::size_t i = 0; i < kEntries; ++i) std::swap(at[2 * i], at[2 * i + 1]);
  return result;
}
