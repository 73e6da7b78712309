// SCSI scanners through the SCSI scanner class driver: the device list over
// "\\.\Scanner0" to "\\.\Scanner999", opening and closing, and the pass-through of a
// command block that the SCSI transport and the listing share.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "devcore/os/AccessCtrl.h"
#include "devcore/os/DebugLog.h"
#include "devcore/os/FixedText.h"
#include "devcore/os/WinPlatform.h"
#include "devcore/records/CommandBlocks.h"
#include "platform/os/base/Format.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"

namespace scsi = plat::scsi;

namespace {

constexpr unsigned kLastScannerNumber = 999;
constexpr ULONG kReadFlags = scsi::SRB_FLAGS_DATA_IN | scsi::SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
using cdb::kInquiryModel;
using cdb::kInquiryScannerType;
using cdb::kInquiryVendor;
using cdb::kNvramSerial;
using cdb::kNvramSerialSize;
using cdb::kSrbStatusMask;
// Sizes the listing's inquiry buffer and caps the length asked for in the second inquiry, so the
// two must change together. It has to fit a BYTE, since the capped length is cast to one.
constexpr BYTE kLargestInquiry = 167;

std::string Trimmed(const BYTE* inquiry, std::size_t at, std::size_t size) {
  std::string text(FixedText(reinterpret_cast<const char*>(inquiry + at), size));
  // For a field of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
  // text is erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// One data-in command of the listing; false (with its log line) when it failed.
bool ListingRead(scsi::ScannerFile& device, const char* path, const cdb::Block& block, BYTE* buffer, DWORD length) {
  BYTE status = 0;
  BYTE sense[kScsiSenseSize] = {};
  DWORD moved = 0;
  const bool sent =
      SendScsiScanCommand(device, block.bytes, block.length, kReadFlags, buffer, length, status, sense, moved);
  // A short transfer counts as a failure even when the driver reports success, so after true the
  // caller may read all of the buffer it asked for.
  if (sent && (status & kSrbStatusMask) == scsi::SRB_STATUS_SUCCESS && moved == length) return true;
  DebugPrint(pDebugLog, 12, "IOCTL_SCSISCAN_CMD for %s LastError=%d", path, plat::lastError());
  return false;
}

// Questions the device at path under its lock; the record when it answered.
bool ListDevice(CWinPlatform& platform, DevInfoSCSI& record, const char* path, unsigned number) {
  // A number without a device ends here, before a mutex is made for it.
  scsi::ScannerFile device = scsi::ScannerFile::open(plat::toUtf16(path));
  if (!device) return false;
  // The same text GetSCSIObjectName cuts from the path, so for "\\.\Scanner7" both lead to the
  // mutex named after "Scanner7".
  const std::string objectName = "Scanner" + std::to_string(number);
  plat::Mutex mutex;
  plat::Mutex unused;
  DWORD status = 0;
  if (!platform.MyCreateMutex(mutex, unused, status, true, objectName.c_str())) return false;
  bool listed = false;
  // The wait is bounded by the platform's mutex time: a device held longer by another process is
  // left out of the list instead of stalling it.
  if (platform.MyLockMutex(mutex, status, false)) {
    BYTE inquiry[kLargestInquiry] = {};
    BYTE nvram[cdb::kNvramSize] = {};
    if (ListingRead(device, path, cdb::Inquiry(0, cdb::kInquiryHeaderLength), inquiry, cdb::kInquiryHeaderLength)) {
      // The header tells how much inquiry data follows. The sum is taken as unsigned and capped
      // before the cast, so it cannot wrap: an additional length of 255 ends as 167.
      const BYTE length = static_cast<BYTE>(
          std::min<unsigned>(cdb::kInquiryHeaderLength + inquiry[cdb::kInquiryAdditionalLength], kLargestInquiry));
      if (ListingRead(device, path, cdb::Inquiry(0, length), inquiry, length)) {
        scsi::SCSISCAN_INFO info{};
        DWORD bytes = 0;
        const bool placed = device.ioControl(scsi::IOCTL_SCSISCAN_GET_INFO, nullptr, 0, &info, sizeof info, &bytes);
        const std::string port = placed ? std::to_string(info.TargetId) : std::string("1");
        FillScsiRecord(record.Info, inquiry);
        CopyFixedText(record.chCurrentIOString, sizeof record.chCurrentIOString, path);
        CopyFixedText(record.szPort, sizeof record.szPort, port);
        // The serial number completes the device name that FillScsiRecord began, so this comes
        // after it. A device whose NVRAM cannot be read is not listed, although its record is
        // partly filled by now.
        if (ListingRead(device, path, cdb::ReadNvram(), nvram, sizeof nvram)) {
          TakeScsiSerialNumber(record.Info, nvram);
          listed = true;
        }
      }
    }
    platform.MyUnlockMutex(mutex, status);
  }
  platform.MyDestroyMutex(mutex);
  return listed;
}

}  // namespace

// True means only that the driver accepted the call; the command's own outcome is in srbStatus,
// sense and moved, which the caller has to check. The sense buffer must hold kScsiSenseSize bytes.
bool SendScsiScanCommand(scsi::ScannerFile& device, const BYTE* cdb, DWORD cdbLength, ULONG srbFlags, void* buffer,
                         DWORD transferLength, BYTE& srbStatus, BYTE* sense, DWORD& moved) {
  scsi::SCSISCAN_CMD request{};
  request.Size = sizeof request;
  request.SrbFlags = srbFlags;
  // Cut to the request's own array, which keeps the copy below inside it.
  request.CdbLength = static_cast<BYTE>(std::min<DWORD>(cdbLength, sizeof request.Cdb));
  request.SenseLength = kScsiSenseSize;
  request.TransferLength = transferLength;
  std::memcpy(request.Cdb, cdb, request.CdbLength);
  srbStatus = 0;
  std::memset(sense, 0, kScsiSenseSize);
  request.pSrbStatus = &srbStatus;
  request.pSenseBuffer = sense;
  moved = 0;
  return device.ioControl(scsi::IOCTL_SCSISCAN_CMD, &request, sizeof request, buffer, transferLength, &moved);
}

std::string ScsiVendorText(const BYTE* inquiry) {
  std::string vendor = Trimmed(inquiry, kInquiryVendor, 8);
  // The field holds eight characters, one fewer than this vendor's name, so the lost last letter
  // is put back, whatever the letter case.
  if (plat::iequals(vendor, "Merrowin")) vendor = "Merrowind";
  return vendor;
}

std::string ScsiModelText(const BYTE* inquiry) { return Trimmed(inquiry, kInquiryModel, 16); }

void FillScsiRecord(DevInfo& info, const BYTE* inquiry) {
  const std::string vendor = ScsiVendorText(inquiry);
  const std::string model = ScsiModelText(inquiry);
  CopyFixedText(info.szModelName, sizeof info.szModelName, model);
  CopyFixedText(info.szVendorName, sizeof info.szVendorName, vendor);
  PutLinkTexts(info, kScsiVendorCopyOffset, kScsiModelCopyOffset, vendor, model);
  info.LinkType = LINK_SCSI;
  info.ScannerType = inquiry[kInquiryScannerType];
  CopyFixedText(info.szDeviceName, sizeof info.szDeviceName, plat::format("scsi:%s:%s", vendor, model));
}

// Call once after FillScsiRecord: the serial is appended to the device name, so "scsi:V:M" with
// serial "123" becomes "scsi:V:M:123", and a second call would append it again.
void TakeScsiSerialNumber(DevInfo& info, const BYTE* nvram) {
  const std::string_view serial = FixedText(reinterpret_cast<const char*>(nvram + kNvramSerial), kNvramSerialSize);
  CopyFixedText(info.szSerialNumber, sizeof info.szSerialNumber, serial);
  const std::string name =
      std::string(FixedText(info.szDeviceName, sizeof info.szDeviceName)) + ":" + std::string(serial);
  CopyFixedText(info.szDeviceName, sizeof info.szDeviceName, name);
}

bool CWinPlatform::OpenSCSIDevice(DevInfoSCSI& device) {
  device.hDevice =
      scsi::ScannerFile::open(plat::toUtf16(FixedText(device.chCurrentIOString, sizeof device.chCurrentIOString)));
  return device.hDevice.valid();
}

void CWinPlatform::GetSCSIObjectName(const DevInfoSCSI& device, char* name, std::size_t size) {
  const std::string_view path = FixedText(device.chCurrentIOString, sizeof device.chCurrentIOString);
  // Drops the leading "\\.\". A path of four characters or fewer gives an empty name, which
  // MyCreateMutex refuses for a global mutex.
  CopyFixedText(name, size, path.size() > 4 ? path.substr(4) : std::string_view());
}

void CWinPlatform::CloseSCSIDevice(DevInfoSCSI& device) { device.hDevice.close(); }

void CWinPlatform::GetSCSIDeviceList(std::unique_ptr<DevInfoSCSI[]>& devices, DWORD& count) {
  DebugPrint(pDebugLog, 12, "CWinPlatform::GetSCSIDeviceList in");
  devices.reset();
  count = 0;
  std::vector<std::unique_ptr<DevInfoSCSI>> found;
  for (unsigned n = 0; n <= kLastScannerNumber; ++n) {
    const std::string path = plat::format("\\\\.\\Scanner%d", n);
    // A fresh record for each number, so what a failed device left half filled is dropped with it.
    auto record = std::make_unique<DevInfoSCSI>();
    if (ListDevice(*this, *record, path.c_str(), n)) found.push_back(std::move(record));
  }
  if (!found.empty()) {
    devices.reset(new DevInfoSCSI[found.size()]);
    for (const auto& record : found) {
      // count is the write index here and ends as the number of entries; with nothing found it
      // stays 0 and devices stays null.
      DevInfoSCSI& to = devices[count++];
      // The handle is not copied: OpenSCSIDevice opens the device later from the copied path.
      to.Info = record->Info;
      std::memcpy(to.chCurrentIOString, record->chCurrentIOString, sizeof to.chCurrentIOString);
      std::memcpy(to.szPort, record->szPort, sizeof to.szPort);
    }
  }
  DebugPrint(pDebugLog, 12, "CWinSCSI::GetDeviceList out, pdwCount = %d", count);
}
