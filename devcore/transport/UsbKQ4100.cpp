// The KQ4100 family's transport: its accepted-device list with the probe, the binding,
// its own command builders and the command exchange with image data in pieces.
#include "devcore/transport/UsbKQ4100.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "devcore/os/AccessCtrl.h"
#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/FixedText.h"
#include "devcore/os/Platform.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/records/InquiryBits.h"
#include "devcore/transport/DeviceTable.h"
#include "devcore/transport/UsbFamilyDevices.h"
#include "devcore/transport/UsbObject.h"
#include "platform/os/base/Text.h"

namespace {

using cdb::kStatusCheckCondition;
using cdb::kStatusGood;
// Drives scanners of the KQ4100 family over USB bulk transfers: a command block goes out, data
// moves in one direction or not at all, and a status byte comes back. Listing, binding and the
// current device live in one shared UsbFamilyDevices object, which calls back the probe and the
// factory given to it here. The command methods build a block and pass it to DoIo, which opens the
// current device, lets Exchange run the phases and closes the device again. Failed transfers
// travel as exceptions inside, and callers of DoIo see a bool and gErrorCode.
constexpr DWORD kWindowDescriptorSent = 62;
// The 16-bit big-endian fields of the family's INQUIRY answer.
constexpr std::size_t kInquiryWords[] = {40, 42, 44, 46,  48,  75,  77,  79,  81, 83,
                                         85, 87, 89, 131, 134, 136, 138, 140, 142};

// One exchange of the probe: block, data, status byte. A failed transfer throws the step.
struct ProbeStep {
  DevInfoUSB& device;

  // Has three outcomes: true for a good status, false for any other status, and an exception when
  // a transfer itself fails. The thrown text must stay a std::string, since that is what
  // ProbeOpenKQ4100 catches.
  bool Run(const char* name, const cdb::Block& block, void* data, DWORD length) {
    if (!Platform().USBbulkWrite(device, block.bytes, cdb::kBlockSize)) throw plat::format("Write %s command", name);
    if (length != 0 && !Platform().USBbulkRead(device, data, length)) throw plat::format("Read %s data", name);
    BYTE status = 0;
    if (!Platform().USBbulkRead(device, &status, 1)) throw plat::format("Read %s status", name);
    return status == kStatusGood;
  }
};

// The probe's three commands on the open device; false when a transfer failed.
bool ProbeOpenKQ4100(DevInfoUSB& device) {
  ProbeStep step{device};
  DevInfo& info = device.Info;
  try {
    BYTE inquiry[CUSB_KQ4100::kInquiryLength] = {};
    BYTE nvram[cdb::kNvramSize] = {};
    // Each command is sent only if the one before it ended with good status. When one is refused,
    // the fields not yet filled keep what the record already held.
    bool good = step.Run("TestUnitReady", cdb::TestUnitReady(), nullptr, 0) &&
                step.Run("Inquiry1", cdb::Inquiry(0, CUSB_KQ4100::kInquiryLength), inquiry, sizeof inquiry);
    if (good) {
      CopyFixedText(info.szVendorName, sizeof info.szVendorName, VendorName(InquiryText(inquiry, 8, 8)));
      CopyFixedText(info.szModelName, sizeof info.szModelName, InquiryText(inquiry, 16, 16));
      info.ScannerType = inquiry[cdb::kInquiryScannerType];
      good = step.Run("readNVRAM", cdb::ReadNvram(), nvram, sizeof nvram);
    }
    // A zero first byte means that no serial number is stored; the record's serial and device name
    // then stay as they are.
    if (good && nvram[cdb::kNvramSerial] != 0) {
      const std::string_view serial =
          FixedText(reinterpret_cast<const char*>(nvram + cdb::kNvramSerial), cdb::kNvramSerialSize);
      CopyFixedText(info.szSerialNumber, sizeof info.szSerialNumber, serial);
      // The serial is appended after a colon, so a name "A" with serial "123" becomes "A:123". The
      // probe therefore expects a name that does not carry the serial yet. The old name is copied
      // into a string first because it is both source and target.
      CopyFixedText(info.szDeviceName, sizeof info.szDeviceName,
                    std::string(FixedText(info.szDeviceName, sizeof info.szDeviceName)) + ":" + std::string(serial));
    }
    // A refused command does not reject the device: its sense data is logged and the result is
    // still true. Only a failed transfer gives false.
    if (!good) LogProbeSense(device, CUSB_KQ4100::kSenseLength);
    return true;
  } catch (const std::string& failed) {
    DebugPrint(pDebugLog, 12, "**** CheckPerDevice.%s error ****", failed);
    return false;
  }
}

// A failed transfer of a command, named by its step.
struct KQ4100TransferFailed {
  // Points to a string literal, so nothing is owned and the text outlives the throw.
  const char* step;
};

BYTE ReadStatusByte(DevInfoUSB& device) {
  BYTE status = 0;
  if (!Platform().USBbulkRead(device, &status, 1)) throw KQ4100TransferFailed{"read status, pPlatform->USBbulkRead"};
  return status;
}

// Tests the block's bytes and not the caller, so a read of data type 0 is moved in pieces
// whichever method built it.
bool IsImageRead(const cdb::Block& block) { return block.bytes[0] == cdb::op::Read10 && block.bytes[2] == 0; }

// The command on the open current device: block, data phase, status and, after a check
// condition, the 22 sense bytes as the status word.
bool Exchange(DevInfoUSB& device, const cdb::Block& block, void* buffer, DWORD readLength, DWORD writeLength,
              bool (*reset)()) {
  // Only the sending of the block is tried twice; a failure in a later phase is not repeated. The
  // reset closes the handles, so the device must be opened again before the second write. It
  // refills the same current-device record, which keeps the device reference valid.
  if (!Platform().USBbulkWrite(device, block.bytes, cdb::kBlockSize)) {
    // Once more on the device bound again.
    if (!reset() || !Platform().OpenUSBDevice(device) || !Platform().USBbulkWrite(device, block.bytes, cdb::kBlockSize))
      throw KQ4100TransferFailed{"send command, pPlatform->USBbulkWrite"};
  }
  if (readLength != 0 && IsImageRead(block)) {
    auto* at = static_cast<BYTE*>(buffer);
    for (DWORD done = 0; done < readLength;) {
      // The last piece is cut to what is left: with pieces of P bytes, a read of 2P + 5 takes P, P
      // and 5. The buffer must hold the full readLength.
      const DWORD piece = std::min(readLength - done, CUSB_KQ4100::kImagePiece);
      if (!Platform().USBbulkRead(device, at + done, piece)) throw KQ4100TransferFailed{"Read data2"};
      done += piece;
    }
  } else if (readLength != 0) {
    // Reading goes before writing: if both lengths were set, only the read would take place, so a
    // command gives one of them and passes 0 for the other.
    if (!Platform().USBbulkRead(device, buffer, readLength))
      throw KQ4100TransferFailed{"read data, pPlatform->USBbulkRead"};
  } else if (writeLength != 0) {
    if (!Platform().USBbulkWrite(device, buffer, writeLength))
      throw KQ4100TransferFailed{"write data, pPlatform->USBbulkWrite"};
  }
  // The status byte follows the data phase, so it can be read only after all the data was moved.
  const BYTE status = ReadStatusByte(device);
  if (cdb::IsGoodStatus(status)) return true;
  if (status != kStatusCheckCondition) {
    // BUSY, RESERVATION CONFLICT and the like: the command was not carried out.
    DebugPrint(pDebugLog, 12, "CUSB_KQ4100::DoIo status = 0x%02x", status);
    gErrorCode = STATUS_DEVICE_ERROR;
    return false;
  }
  // The sense request is a full exchange of its own on the device still open: block, sense bytes,
  // status.
  const cdb::Block request = cdb::RequestSense(CUSB_KQ4100::kSenseLength);
  if (!Platform().USBbulkWrite(device, request.bytes, cdb::kBlockSize))
    throw KQ4100TransferFailed{"send command, pPlatform->USBbulkWrite"};
  // The translation reads a 32-byte record: the bytes this family does not send stay 0.
  BYTE sense[kSenseDataSize] = {};
  if (!Platform().USBbulkRead(device, sense, CUSB_KQ4100::kSenseLength))
    throw KQ4100TransferFailed{"read data, pPlatform->USBbulkRead"};
  // The value is ignored, but the byte has to be taken off the pipe, or the next command would
  // read it as the start of its own answer.
  ReadStatusByte(device);
  // Sets the status word from the sense bytes, so a caller that gets false finds the reason there.
  CIoObject::TakeSenseStatus(sense);
  return false;
}

}  // namespace

// The list is built on the first call and shared by the whole process; C++ makes that first
// construction safe between threads. The factory runs on the first successful binding, and the
// object it makes is deleted through UninitializeDevice, not by the list.
UsbFamilyDevices& CUSB_KQ4100::Devices() {
  static UsbFamilyDevices devices(
      {ASIC_KQ4100}, "CUSB_KQ4100", &ProbeOpenKQ4100, [] { return static_cast<CIoObject*>(new CUSB_KQ4100); },
      UsbFamilyDevices::LockScope::OpenDevice);
  return devices;
}

void CUSB_KQ4100::GetDeviceList(std::unique_ptr<DevInfo[]>& devices, DWORD& count) {
  Devices().GetDeviceList(devices, count);
}

bool CUSB_KQ4100::CheckPerDevice(DevInfoUSB& device) { return Devices().CheckPerDevice(device); }

CUSB_KQ4100* CUSB_KQ4100::InitializeDevice(const DevInfo& device) {
  // The downcast holds because the factory given to this list makes only CUSB_KQ4100 objects; a
  // null result stays null.
  return static_cast<CUSB_KQ4100*>(Devices().InitializeDevice(device));
}

void CUSB_KQ4100::DropDevices() { Devices().DropDevices(); }

// Called for its side effect alone: it constructs the static list.
void CUSB_KQ4100::PrepareClassState() { Devices(); }

bool CUSB_KQ4100::Reset() { return Devices().Reset(); }

// Clears the list's instance pointer and pScannerIO if they point here, so neither is left
// dangling and the next binding makes a new object.
CUSB_KQ4100::~CUSB_KQ4100() { Devices().Forget(this); }

// The object must have come from new, and nothing of it may be used after this call. The device's
// handles are closed before the destructor runs.
void CUSB_KQ4100::UninitializeDevice() {
  DropDevices();
  delete this;
}

bool CUSB_KQ4100::InitButton() { return Platform().InitButton(Devices().Current()); }

bool CUSB_KQ4100::GetButtonState(BYTE* buffer, DWORD length) {
  return Platform().GetButtonState(Devices().Current(), buffer, length);
}

bool CUSB_KQ4100::InquiryCmd(BYTE* buffer, DWORD length, BYTE byte1) {
  std::memset(buffer, 0, length);
  // The answer goes to a buffer of its own: the caller's may be shorter than the answer.
  BYTE answer[kInquiryCacheSize] = {};
  const bool done = DoIo(cdb::Inquiry(byte1, kInquiryLength).bytes, cdb::kBlockSize, answer, kInquiryLength, 0, 1);
  // The words are turned from big-endian to the host's order in place: the bytes 01 2C become the
  // WORD 300. They are copied with memcpy because some offsets, such as 75, are odd.
  for (const std::size_t at : kInquiryWords) {
    const WORD value = static_cast<WORD>(cdb::GetBigEndian(answer + at, 2));
    std::memcpy(answer + at, &value, sizeof value);
  }
  // The calibration bit is cleared before both copies are made, so neither the cache nor the
  // caller ever sees that ability reported.
  answer[kInquiryAbilityEx1] &= static_cast<BYTE>(~kAbilityEx1Calibrate);
  // This runs after a failed command too: the cached answer is then replaced, by zeros if nothing
  // arrived, so callers must look at the result before they use either copy.
  std::memcpy(m_byInquiry, answer, kInquiryLength);
  std::memcpy(buffer, answer, std::min<DWORD>(length, kInquiryLength));
  return done;
}

bool CUSB_KQ4100::SetWindowCmd(const ScanParam& param, bool background) {
  BYTE data[kWindowHeaderSize + kWindowDescSize] = {};
  // Bytes 6 and 7 of the header carry the descriptor's length, 62, as 00 3E. The buffer has room
  // for kWindowDescSize bytes, but only the header and these 62 are sent.
  cdb::PutBigEndian(data + 6, kWindowDescriptorSent, 2);
  // A scan setting that cannot be described ends here, before anything is sent to the device.
  if (!ParamToWindowDescription(param, data + kWindowHeaderSize, background)) return false;
  cdb::Block block;
  block.bytes[0] = cdb::op::SetWindow;
  // The transfer length goes into a single byte and must equal the write length given to DoIo
  // below, so header and descriptor together have to stay under 256 bytes.
  block.bytes[8] = static_cast<BYTE>(kWindowHeaderSize + kWindowDescriptorSent);
  return DoIo(block.bytes, cdb::kBlockSize, data, 0, kWindowHeaderSize + kWindowDescriptorSent, 1);
}

bool CUSB_KQ4100::ScanCmd(bool flag) {
  const cdb::Block block = cdb::Block6(cdb::op::Scan, 0, 0, 0, 1, flag ? cdb::kScanFlagSet : 0);
  // Passes the block's own, possibly shorter, length; DoIo copies it into a full block, and
  // kBlockSize bytes are sent in any case.
  return DoIo(block.bytes, block.length, nullptr, 0, 0, 1);
}

bool CUSB_KQ4100::SetReadCmd(BYTE dataType, void* buffer, DWORD dataLength, BYTE reserved, WORD qualifier,
                             BYTE controlLink, BYTE lun, DWORD alignment) {
  DebugPrint(
      pDebugLog, 13,
      "SetReadCmd in, dataType=%d, pBuffer=%p, dataLen=%d,Reserved=%d,dtq=0x%x, CtrlLink=%d, Lun=%d, ByteAlign=%d",
      dataType, buffer, dataLength, reserved, qualifier, controlLink, lun, alignment);
  // The request is refused before anything is sent, because a cut length would make the device
  // send less than the host then waits for.
  if (dataType != 0 && dataLength > cdb::kDataBlock10MaxLength) {
    // Only image reads carry 32 bits of length; another read this long would go out cut.
    DebugPrint(pDebugLog, 1, "SetReadCmd, dataLen=%u does not fit the block's 24 bits", dataLength);
    gErrorCode = STATUS_INVALID_PARAMETER;
    return false;
  }
  cdb::Block block = cdb::DataBlock10(cdb::op::Read10, dataType, dataLength, reserved, qualifier, 0, lun);
  // Image data carries the whole 32-bit length in bytes 6-9; other data types keep byte 9 0.
  if (dataType == 0) cdb::PutBigEndian(block.bytes + 6, dataLength, 4);
  return DoIo(block.bytes, cdb::kBlockSize, buffer, dataLength, 0, alignment);
}

bool CUSB_KQ4100::ParamToWindowDescription(const ScanParam& param, BYTE* descriptor, bool background) {
  return DescribeWindow(param, descriptor, background, WindowForm::KQ4100);
}

bool CUSB_KQ4100::DoIo(const BYTE* commandBlock, DWORD cdbLength, void* buffer, DWORD readLength, DWORD writeLength,
                       DWORD) {
  cdb::Block block;
  // The copy is capped at the block size, so a longer cdbLength cannot write past the local block.
  std::memcpy(block.bytes, commandBlock, std::min<DWORD>(cdbLength, cdb::kBlockSize));
  DevInfoUSB& device = Devices().Current();
  // If the device does not open, it is bound again once from the list already held and opened a
  // second time; only then does the command fail.
  if (!Platform().OpenUSBDevice(device) && (!Reset() || !Platform().OpenUSBDevice(device))) {
    gErrorCode = STATUS_TRANSFER_FAILED;
    return false;
  }
  bool done = false;
  // The catch turns a failed transfer into a false result and lets control go on to the close
  // below, so the device is closed after success, refusal and failure alike.
  try {
    done = Exchange(device, block, buffer, readLength, writeLength, &CUSB_KQ4100::Reset);
  } catch (const KQ4100TransferFailed& failed) {
    DebugPrint(pDebugLog, 12, "%s", failed.step);
    gErrorCode = STATUS_TRANSFER_FAILED;
  }
  // The device file is open for one command only.
  Platform().CloseUSBDevice(device);
  return done;
}
