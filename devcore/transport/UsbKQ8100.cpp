// The KQ8100 family's transport: the block exchange with its status mapping, the "size
// first" reads, the inquiry image built from the device's tags, the accepted-device list
// with its probe, the binding, and the command layer's operations as block commands.
#include "devcore/transport/UsbKQ8100.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/FixedText.h"
#include "devcore/os/Platform.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/transport/DeviceTable.h"
#include "devcore/transport/ScanModel.h"
#include "devcore/transport/TagStream.h"
#include "devcore/transport/UsbFamilyDevices.h"
#include "devcore/transport/UsbObject.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"

namespace {

using kovr::Command;

// The index under which the probe looks up the serial number in the NVRAM tag stream.
constexpr DWORD kSerialTag = 0x10001;

// A protocol failure of one exchange: 129, logged with the step and the command code.
bool ProtocolFailure(const char* step, WORD code) {
  // The result is false on every path, so a caller can log, set the error and leave with one
  // return statement.
  DebugPrint(pDebugLog, 12, "%s at command 0x%04X", step, code);
  gErrorCode = STATUS_TRANSFER_FAILED;
  return false;
}

// The end of an exchange with a device status.
bool DeviceStatus(DWORD status) {
  // Good leaves gErrorCode as it was, while Recovered clears it and still counts as success. A
  // status without a case of its own is stored unchanged, which is what lets InquiryCmd compare
  // gErrorCode with kovr::kFatalStatus afterwards.
  switch (status) {
    case kovr::status::Good:
      return true;
    case kovr::status::Recovered:
      gErrorCode = 0;
      return true;
    case kovr::status::Multifeed:
      gErrorCode = STATUS_MULTIFEED;
      return false;
    case kovr::status::EndOfPage:
      gErrorCode = STATUS_END_OF_PAGE;
      return false;
    case kovr::status::LampNotReady:
      gErrorCode = STATUS_LAMP_NOT_READY;
      return false;
    default:
      gErrorCode = status;
      return false;
  }
}

// Reads and checks one status block.
bool ReadStatus(DevInfoUSB& device, const Command& command, kovr::Status& status, const char* readStep,
                const char* identityStep, const char* checkStep) {
  // The three step texts let the log tell apart the command status and the data status, which
  // DoCommand both reads through here. The check code ties a status block to its command: a block
  // left over from another exchange carries a different one and is refused.
  BYTE bytes[kovr::kStatusBlockSize] = {};
  if (!Platform().USBbulkRead(device, bytes, sizeof bytes)) return ProtocolFailure(readStep, command.code);
  switch (kovr::ParseStatusBlock(bytes, sizeof bytes, command.checkCode, status)) {
    case kovr::StatusCheck::Good:
      return true;
    case kovr::StatusCheck::BadCheckCode:
      return ProtocolFailure(checkStep, command.code);
    default:
      return ProtocolFailure(identityStep, command.code);
  }
}

// Whether a list tag (an array of small values) names value; the walk is bounded by the
// entry's element count.
bool Lists(const TagHeader& entry, ULONGLONG value) {
  // An element that cannot be read is skipped, and an entry with no elements lists nothing.
  const DWORD count = TagElementCount(entry);
  for (DWORD i = 0; i < count; ++i) {
    ULONGLONG element = ~0ull;
    if (GetTagArrayValue(entry.pData, entry.dwDataType, i, entry.dwDataSize, element) && element == value) return true;
  }
  return false;
}

// The value a resolution or size tag gives: an array's last element or a range's maximum.
bool HighestOf(const TagHeader& entry, ULONGLONG& value) {
  // The elements are not compared: the last one counts as the highest, which relies on the device
  // listing them in ascending order. The test for a count of 0 comes first because count - 1 would
  // wrap around. Rational arrays give no value.
  if (tag::IsArray(entry.dwDataType)) {
    const DWORD count = TagElementCount(entry);
    return count != 0 && entry.dwDataType != tag::type::ArrayRational &&
           GetTagArrayValue(entry.pData, entry.dwDataType, count - 1, entry.dwDataSize, value);
  }
  return GetTagRangeValue(entry.pData, entry.dwDataType, entry.dwDataSize, value);
}

// Stores the low 16 bits in the host's byte order, so 600 (0x0258) becomes 58 02 on a
// little-endian machine. memcpy is used because some fields start at odd offsets, such as 81 and
// 89.
void PutWord(BYTE* image, std::size_t at, ULONGLONG value) {
  const WORD word = static_cast<WORD>(value);
  std::memcpy(image + at, &word, sizeof word);
}

// Neither pads nor terminates: a text shorter than the field leaves the rest of the image as it
// was, and a longer one is cut at the field's size.
void CopyTagText(BYTE* image, std::size_t at, std::size_t most, const TagHeader& entry) {
  std::memcpy(image + at, entry.pData, std::min<std::size_t>(most, entry.dwDataSize));
}

// Applies one DeviceInformation entry to the inquiry image.
void ApplyDeviceInformation(BYTE* image, const TagHeader& entry) {
  // Works on an image that already holds InquiryCmd's fixed defaults. Several cases set or clear
  // single bits on top of those, so the defaults have to be in place before the first entry is
  // applied. When two entries write the same field, the later one in the stream wins.
  ULONGLONG value = 0;
  switch (entry.dwTagIndex) {
    case 1: {
      CopyTagText(image, 8, 8, entry);
      // Just the first seven characters are compared, without regard to case, so a longer vendor
      // text with the same beginning matches too. Byte 39 then goes from its default 0x20 to 0x23.
      const std::string vendor = TagText(entry).substr(0, 7);
      if (plat::iequals(vendor, "BRONTEL")) image[39] |= 0x03;
      break;
    }
    case 2:
      CopyTagText(image, 16, 16, entry);
      break;
    case 5:
      CopyTagText(image, 32, 4, entry);
      break;
    case 7:
    case 24:
    case 32:
      if (tag::IsArray(entry.dwDataType) || tag::IsRange(entry.dwDataType)) {
        if (!HighestOf(entry, value)) break;
        // Cut to 16 bits before the division, so that the hundreds in byte 38 and the two words
        // describe the same number. A highest value of 1200 gives 12 in byte 38 and 1200 at
        // offsets 40 and 44.
        value = static_cast<WORD>(value);
        image[38] = static_cast<BYTE>(value / 100);
        PutWord(image, 40, value);
        PutWord(image, 44, value);
      }
      break;
    case 8:
    case 25:
    case 33:
      // Fills the second word of each pair, 42 beside 40 and 46 beside 44. There is no hundreds
      // byte for these tags.
      if ((tag::IsArray(entry.dwDataType) || tag::IsRange(entry.dwDataType)) && HighestOf(entry, value)) {
        PutWord(image, 42, value);
        PutWord(image, 46, value);
      }
      break;
    case 9:
      // A list of 0, 1 and 3 sets 0x80 in byte 36, and 0x80, 0x40 and 0x04 in byte 62; the
      // combined test below then adds 0x20, so byte 62 ends as 0xE4.
      if (Lists(entry, 1) || Lists(entry, 2) || Lists(entry, 3)) image[36] |= 0x80;
      if (Lists(entry, 0)) image[62] |= 0x80;
      if (Lists(entry, 1) || Lists(entry, 2)) image[62] |= 0x40;
      if (Lists(entry, 3)) {
        image[62] |= 0x04;
        image[94] |= 0x20;
        image[128] |= 0x20;
      }
      // Has to follow the tests above, since it looks at the bits they set: 0x20 means that value
      // 0 is listed together with 1 or 2.
      if ((image[62] & 0xC0) == 0xC0) image[62] |= 0x20;
      break;
    case 10:
      if (Lists(entry, 5)) {
        image[36] |= 0x20;
        image[60] |= 0x40;
      }
      if (Lists(entry, 4)) image[52] |= 0x80;
      // The one place in this case that takes a default away: byte 93 starts as 0x26 and becomes
      // 0x06 when one of the values 0 to 3 is listed.
      if (Lists(entry, 0) || Lists(entry, 1) || Lists(entry, 2) || Lists(entry, 3))
        image[93] &= static_cast<BYTE>(~0x20);
      break;
    case 11:
      image[54] = static_cast<BYTE>(GetTagValue(&entry));
      break;
    case 12:
      image[55] = image[56] = static_cast<BYTE>(GetTagValue(&entry));
      break;
    case 13:
      image[57] = image[58] = image[59] = static_cast<BYTE>(GetTagValue(&entry));
      break;
    case 16:
    case 17:
    case 18:
    case 19:
      // An entry that is neither a usable array nor a range is read as a single value. The four
      // tags fill consecutive words: tag 16 goes to offset 81, tag 18 to 81 + 2 * 2 = 85, and tag
      // 19 ends at byte 88, just before the word of tag 22.
      if (!HighestOf(entry, value)) value = GetTagValue(&entry);
      PutWord(image, 81 + 2 * (entry.dwTagIndex - 16), value);
      break;
    case 20:
      PutWord(image, 48, GetTagValue(&entry));
      break;
    case 21:
      if (GetTagValue(&entry) == 1) image[94] |= 0x40;
      break;
    case 22:
      value = GetTagValue(&entry);
      // The same number in two forms: 600 gives 6 in byte 37 and 600 in the word at 89.
      image[37] = static_cast<BYTE>(value / 100);
      PutWord(image, 89, value);
      break;
    case 34:
      // Depends on tag 9 having come earlier in the stream, because that tag sets bit 0x20 of byte
      // 94. With a nonzero low byte here, the matching bit in byte 128 is taken back and 0x10 in
      // byte 94 is set instead; 0x20 in byte 94 stays.
      if ((image[94] & 0x20) != 0 && (GetTagValue(&entry) & 0xFF) != 0) {
        image[128] &= static_cast<BYTE>(~0x20);
        image[94] |= 0x10;
      }
      break;
    default:
      break;
  }
}

void ApplyCapability(BYTE* image, const std::vector<BYTE>& capability) {
  // Spreads the capability bits over the image by setting bits and clearing none, so the tag
  // results survive. An empty answer changes nothing. A first byte of 0x41 adds 0x08 and 0x02 to
  // byte 94, turning its default 0x80 into 0x8A.
  if (capability.empty()) return;
  const BYTE first = capability[0];
  if (first & 0x02) image[50] |= 0x01;
  if (first & 0x01) image[94] |= 0x08;
  if (first & 0x40) image[94] |= 0x02;
  if (first & 0x04) image[95] |= 0x20;
  if (first & 0x80) image[95] |= 0x01;
  if (first & 0x20) image[128] |= 0x80;
  // An answer of one byte is valid; the bits of the second are then simply not set.
  if (capability.size() < 2) return;
  const BYTE second = capability[1];
  if (second & 0x01) {
    image[39] |= 0x10;
    image[50] |= 0x10;
    image[51] |= 0x40;
  }
  if (second & 0x02) image[93] |= 0x10;
}

// Carries the name of the failed step to the catch block of the same function, in the probe and in
// InquiryCmd, so it does not reach their callers. Each throw passes a string literal, so the
// pointer outlives the unwinding.
struct InquiryFailed {
  const char* step;
};

// Drops what an abandoned exchange left on the open device's bulk pipes: the answers a
// client that died in the middle of an exchange never read, which the next command would
// take for its own (and every command after it for the one before), and the part of an
// exchange the device still waits for. Its callers hold the device lock, so no other
// client's exchange is under way.
void DropAbandonedExchange(DevInfoUSB& device) {
  // Each pipe is reset on its own, and a failure is logged without ending the loop or being
  // reported: the following command is tried in any case and shows whether the device answers.
  for (const DWORD pipe : {DWORD{plat::usbscan::READ_DATA_PIPE}, DWORD{plat::usbscan::WRITE_DATA_PIPE}}) {
    DWORD bytes = 0;
    if (!device.hDevice.ioControl(plat::usbscan::IOCTL_RESET_PIPE, &pipe, sizeof pipe, nullptr, 0, &bytes, nullptr))
      DebugPrint(pDebugLog, 12, "CUSB_KQ8100 reset pipe %d error = %d", pipe, plat::lastError());
  }
}

// The probe on the open device; false when a step failed.
bool ProbeOpenKQ8100(DevInfoUSB& device) {
  DevInfo& info = device.Info;
  // Must come before the first command. A stale status block still waiting in the read pipe would
  // otherwise be read as the answer to TestUnitReady and fail on its check code.
  DropAbandonedExchange(device);
  try {
    DebugPrint(pDebugLog, 13, "CheckPerDevice. TestUnitReady");
    Command unit{kovr::code::TestUnitReady, 0, 0, kovr::NextCheckCode()};
    if (!CUSB_KQ8100::DoCommand(device, unit, nullptr, 0)) throw InquiryFailed{"TestUnitReady"};
    BYTE image[CUSB_KQ8100::kInquiryLength] = {};
    if (!CUSB_KQ8100::InquiryCmd(device, image, sizeof image)) throw InquiryFailed{"Inquiry"};
    CopyFixedText(info.szVendorName, sizeof info.szVendorName, VendorName(InquiryText(image, 8, 8)));
    CopyFixedText(info.szModelName, sizeof info.szModelName, InquiryText(image, 16, 16));
    info.ScannerType = image[cdb::kInquiryScannerType];
    // From here on nothing can fail the probe. A failed NVRAM read may still leave its code in
    // gErrorCode although the probe returns true.
    std::vector<BYTE> nvram;
    ULONGLONG size = 0;
    bool sizeRead = false;
    // A missing serial number does not fail the probe.
    if (CUSB_KQ8100::ReadSizeFirst(device, kovr::code::ReadNvram, nvram, size, sizeRead) && !nvram.empty()) {
      // The serial number is cut to cdb::kNvramSerialSize characters and also appended to the
      // device name after a colon, so a name "dev" with serial "123" becomes "dev:123". An empty
      // text leaves both fields untouched.
      if (const auto serial = FindTag(nvram.data(), nvram.size(), kSerialTag)) {
        const std::string text = TagText(*serial).substr(0, cdb::kNvramSerialSize);
        if (!text.empty()) {
          CopyFixedText(info.szSerialNumber, sizeof info.szSerialNumber, text);
          CopyFixedText(info.szDeviceName, sizeof info.szDeviceName,
                        std::string(FixedText(info.szDeviceName, sizeof info.szDeviceName)) + ":" + text);
        }
      }
    }
    return true;
  } catch (const InquiryFailed& failed) {
    DebugPrint(pDebugLog, 12, "**** CheckPerDevice.%s error ****", failed.step);
    return false;
  }
}

}  // namespace

// ---- the exchange -------------------------------------------------------------------------

bool CUSB_KQ8100::DoCommand(DevInfoUSB& device, const Command& command, void* data, ULONGLONG length) {
  // One exchange runs in a fixed order: command block out, status block in, then, if that status
  // names a data size, the data and a closing status block. The data's direction comes from the
  // command itself. With a length of 0, data may be null, since a device that names more than 0
  // bytes is refused before any transfer.
  BYTE block[kovr::kCommandBlockSize];
  command.ToBytes(block);
  if (!Platform().USBbulkWrite(device, block, sizeof block)) return ProtocolFailure("Write command", command.code);
  kovr::Status status;
  if (!ReadStatus(device, command, status, "Read command status", "Command status.ID is not KOVR",
                  "Command status.CheckCode != Command Checkcode"))
    return false;
  // A fatal status ends the exchange at once: neither data nor a closing status is read after it.
  if (status.status >= kovr::kFatalStatus) {
    DebugPrint(pDebugLog, 13, "Device returns command status error = %d", status.status);
    return DeviceStatus(status.status);
  }
  // The end of a page is reported as a failure that still delivers data. If 61440 bytes are asked
  // for and the status names 20000, gdwTransfer becomes 20000, those bytes are read, and after a
  // Good closing status the result is false with STATUS_END_OF_PAGE. Callers have to look at
  // gErrorCode before discarding the buffer.
  if (status.status == kovr::status::EndOfPage) gdwTransfer = static_cast<DWORD>(status.dataSize);
  // The device may move less than was asked for but not more. The check stands before the transfer
  // because data has room for just length bytes.
  if (status.dataSize > length) return ProtocolFailure("Command status.DataSize > Requested Length", command.code);
  if (status.dataSize != 0) {
    // The size is at most the caller's length, which the platform's transfers take whole.
    const auto size = static_cast<DWORD>(status.dataSize);
    if (command.DeviceToHost()) {
      if (!Platform().USBbulkRead(device, data, size)) return ProtocolFailure("Read Data fail", command.code);
    } else if (!Platform().USBbulkWrite(device, data, size)) {
      return ProtocolFailure("Write Data fail", command.code);
    }
    kovr::Status closing;
    if (!ReadStatus(device, command, closing, "Read data status fail", "Data status.ID is not KOVR",
                    "Data status.CheckCode != Command Checkcode"))
      return false;
    // A page whose end the data status reports ended with the bytes just moved (or the
    // fewer the data status names): the short length of an earlier command no longer holds.
    if (closing.status == kovr::status::EndOfPage)
      gdwTransfer = static_cast<DWORD>(closing.dataSize != 0 && closing.dataSize < size ? closing.dataSize : size);
    // A closing status other than Good decides the result alone; the first status counts only when
    // the closing one is Good or when there was no data.
    if (closing.status != kovr::status::Good) return DeviceStatus(closing.status);
  }
  return DeviceStatus(status.status);
}

bool CUSB_KQ8100::ReadSizeFirst(DevInfoUSB& device, WORD code, std::vector<BYTE>& data, ULONGLONG& size,
                                bool& sizeRead) {
  // Sends the same command code twice, first with the size parameter for an 8-byte length, then
  // with the data parameter for that many bytes. sizeRead tells the caller which of the two
  // failed. On failure data is empty.
  data.clear();
  BYTE length[8] = {};
  sizeRead = DoCommand(device, Command{code, kovr::kSizeParameter, sizeof length, kovr::NextCheckCode()}, length,
                       sizeof length);
  // Decoded even when the command failed, because InquiryCmd goes on with a size that arrived
  // along with a non-fatal error. The zeroed buffer makes it 0 if nothing arrived. The bytes 10 01
  // followed by zeros mean 272.
  size = cdb::GetLittleEndian(length, sizeof length);
  if (!sizeRead) return false;
  // No data to fetch is a success with an empty vector, so callers have to test for empty
  // themselves.
  if (size == 0) return true;
  // Checked before the resize, so a nonsensical length from the device does not turn into a huge
  // allocation. size keeps the refused value, by which InquiryCmd chooses its log text.
  if (size > kMaxStreamLength) {
    DebugPrint(pDebugLog, 12, "Size %llu of command 0x%04X above %llu", size, code, kMaxStreamLength);
    gErrorCode = STATUS_TRANSFER_FAILED;
    return false;
  }
  data.resize(static_cast<std::size_t>(size));
  if (DoCommand(device, Command{code, kovr::kDataParameter, size, kovr::NextCheckCode()}, data.data(), size))
    return true;
  data.clear();
  return false;
}

bool CUSB_KQ8100::InquiryCmd(DevInfoUSB& device, BYTE* out, DWORD length) {
  DebugPrint(pDebugLog, 12, "CUSB_KQ8100::InquiryCmd in");
  BYTE image[kInquiryLength] = {};
  length = std::min(length, kInquiryLength);
  // Two flags because the outcome has two parts: started says that device information was read and
  // out is to be filled, done is the return value. If the capability step fails, the caller gets
  // the image built so far together with false; if an earlier step fails, out is not written.
  bool started = false;
  bool done = false;
  try {
    std::vector<BYTE> stream;
    ULONGLONG size = 0;
    bool sizeRead = false;
    if (!ReadSizeFirst(device, kovr::code::DeviceInformation, stream, size, sizeRead)) {
      if (!sizeRead && gErrorCode.load() >= kovr::kFatalStatus) throw InquiryFailed{"Get Scanner Error"};
      if (sizeRead)
        throw InquiryFailed{size > kMaxStreamLength ? "DeviceInformation Length" : "Read DeviceInformation fail"};
      // A failed size read goes on with the size it delivered; a stream is read for it.
      if (size != 0) {
        if (size > kMaxStreamLength) throw InquiryFailed{"DeviceInformation Length"};
        stream.resize(static_cast<std::size_t>(size));
        if (!DoCommand(device,
                       Command{kovr::code::DeviceInformation, kovr::kDataParameter, size, kovr::NextCheckCode()},
                       stream.data(), size))
          throw InquiryFailed{"Read DeviceInformation fail"};
      }
    }
    if (stream.empty()) {
      gErrorCode = STATUS_NOT_SUPPORTED;
      throw InquiryFailed{"### DeviceInformation Length = 0 ###"};
    }
    started = true;
    // A request of fewer than 6 bytes is answered with zeros and success once the device has shown
    // that it delivers its information; the image is not built.
    if (length < 6) {
      std::memset(out, 0, length);
      DebugPrint(pDebugLog, 12, "CUSB_KQ8100::InquiryCmd out = %d", 1);
      return true;
    }
    // The fixed part of the image. These are plain assignments, so they have to stay ahead of the
    // tag loop and ApplyCapability, whose bits they would otherwise erase.
    const BYTE head[] = {0x06, 0x80, 0x02, 0x42, 0xA2};
    std::memcpy(image, head, sizeof head);
    image[39] = 0x20;
    image[50] = 0x8E;
    image[52] = 0x03;
    image[60] = 0x80;
    image[61] = 0x90;
    image[91] = 0x07;
    image[93] = 0x26;
    image[94] = 0x80;
    image[95] = 0x02;
    image[128] = 0x04;
    TagWalker walker(stream.data(), stream.size());
    while (auto entry = walker.Next()) ApplyDeviceInformation(image, *entry);

    std::vector<BYTE> capability;
    // Set ahead of the capability read; the catch block and the branch for a missing size take it
    // back.
    done = true;
    if (!ReadSizeFirst(device, kovr::code::DeviceCapability, capability, size, sizeRead)) {
      if (!sizeRead && gErrorCode.load() >= kovr::kFatalStatus) throw InquiryFailed{"read DeviceCapability size error"};
      if (sizeRead) throw InquiryFailed{"Read DeviceCapability fail"};
      // A failed size read that delivered no size skips the capability bits and fails quietly.
      if (size == 0)
        done = false;
      else if (size > kMaxStreamLength)
        throw InquiryFailed{"DeviceCapability Length"};
      else {
        capability.resize(static_cast<std::size_t>(size));
        if (!DoCommand(device, Command{kovr::code::DeviceCapability, kovr::kDataParameter, size, kovr::NextCheckCode()},
                       capability.data(), size))
          throw InquiryFailed{"Read DeviceCapability fail"};
      }
    }
    ApplyCapability(image, capability);
  } catch (const InquiryFailed& failed) {
    DebugPrint(pDebugLog, 12, "CUSB_KQ8100::InquiryCmd. %s error = %d", failed.step, gErrorCode.load());
    done = false;
  }
  // Copies at most kInquiryLength bytes, as length was limited at the start; anything beyond that
  // in the caller's buffer stays as it was.
  if (started) std::memcpy(out, image, length);
  DebugPrint(pDebugLog, 12, "CUSB_KQ8100::InquiryCmd out = %d", done ? 1 : 0);
  return done;
}

// ---- the device list and the binding -------------------------------------------------------

UsbFamilyDevices& CUSB_KQ8100::Devices() {
  // A function-local static, built at the first call and shared by the whole class: the accepted
  // list and the current device live here. It is given this family's probe and a factory for its
  // transport objects.
  static UsbFamilyDevices devices(
      {ASIC_KQ8100}, "CUSB_KQ8100", &ProbeOpenKQ8100, [] { return static_cast<CIoObject*>(new CUSB_KQ8100); },
      UsbFamilyDevices::LockScope::OpenDevice);
  return devices;
}

void CUSB_KQ8100::GetDeviceList(std::unique_ptr<DevInfo[]>& devices, DWORD& count) {
  Devices().GetDeviceList(devices, count);
}

bool CUSB_KQ8100::CheckPerDevice(DevInfoUSB& device) { return Devices().CheckPerDevice(device); }

// The cast down is valid because the factory given to Devices() creates nothing but CUSB_KQ8100
// objects.
CUSB_KQ8100* CUSB_KQ8100::InitializeDevice(const DevInfo& device) {
  return static_cast<CUSB_KQ8100*>(Devices().InitializeDevice(device));
}

void CUSB_KQ8100::DropDevices() { Devices().DropDevices(); }

// The call is made for its side effect, the construction of the static. Statics are destroyed in
// reverse order of construction, so whatever is built after this call is torn down while the
// device state still exists.
void CUSB_KQ8100::PrepareClassState() { Devices(); }

// The reset lists this transport's own devices again and binds the same ids (the plain USB
// transport's reset would bind a device of its own list, never this one).
bool CUSB_KQ8100::Reset() { return Devices().Reset(); }

CUSB_KQ8100::~CUSB_KQ8100() { Devices().Forget(this); }

void CUSB_KQ8100::UninitializeDevice() {
  // The handles are closed and the list dropped while the object is still whole; then it deletes
  // itself, which also runs the destructor's Forget. The pointer must not be used after this call.
  DropDevices();
  delete this;
}

bool CUSB_KQ8100::InitButton() { return Platform().InitButton(Devices().Current()); }

bool CUSB_KQ8100::GetButtonState(BYTE* buffer, DWORD length) {
  return Platform().GetButtonState(Devices().Current(), buffer, length);
}

// ---- the command layer's operations --------------------------------------------------------

bool CUSB_KQ8100::DoIo(const BYTE* cdb, DWORD cdbLength, void* buffer, DWORD readLength, DWORD writeLength, DWORD) {
  // The command layer's blocks reach the device through here, each in an open and close of its
  // own. The block is parsed rather than passed on as bytes, so that the retry below can give it a
  // new check code.
  Command command;
  if (cdbLength < kovr::kCommandBlockSize || !Command::FromBytes(cdb, kovr::kCommandBlockSize, command)) {
    gErrorCode = STATUS_INVALID_PARAMETER;
    return false;
  }
  DevInfoUSB& device = Devices().Current();
  if (!Platform().OpenUSBDevice(device) && (!Reset() || !Platform().OpenUSBDevice(device))) {
    gErrorCode = STATUS_TRANSFER_FAILED;
    return false;
  }
  // One length serves both directions, and the write length wins if both are given. It is the
  // limit DoCommand holds the device's data size against.
  const ULONGLONG length = writeLength != 0 ? writeLength : readLength;
  bool done = DoCommand(device, command, buffer, length);
  // Repeats just a broken transfer. A status the device reported itself, such as a multifeed or
  // the end of a page, is a finished answer, and sending the command again could act on the next
  // page.
  if (!done && gErrorCode.load() == STATUS_TRANSFER_FAILED) {
    // The device may be left in the middle of the exchange: once more, afresh, after a reset
    // that also drops what is left of that exchange.
    Platform().CloseUSBDevice(device);
    if (Reset() && Platform().OpenUSBDevice(device)) {
      DropAbandonedExchange(device);
      // A new check code keeps a late answer to the first attempt from being accepted as the
      // answer to the second.
      command.checkCode = kovr::NextCheckCode();
      done = DoCommand(device, command, buffer, length);
    } else {
      // Set again because the reset or the reopening may have changed the error in the meantime.
      gErrorCode = STATUS_TRANSFER_FAILED;
    }
  }
  Platform().CloseUSBDevice(device);
  return done;
}

bool CUSB_KQ8100::Run(WORD code, WORD parameter, void* buffer, DWORD readLength, DWORD sendLength) {
  // Even commands built here go through DoIo as bytes, so they share its opening, reset and single
  // retry. The block carries the send length if there is one, otherwise the read length; commands
  // without data pass 0 for both.
  BYTE block[kovr::kCommandBlockSize];
  Command{code, parameter, sendLength != 0 ? sendLength : readLength, kovr::NextCheckCode()}.ToBytes(block);
  return DoIo(block, sizeof block, buffer, readLength, sendLength, 1);
}

bool CUSB_KQ8100::TestUnitCmd(BYTE) { return Run(kovr::code::TestUnitReady, 0, nullptr, 0, 0); }

bool CUSB_KQ8100::InquiryCmd(BYTE* buffer, DWORD length, BYTE) {
  // Opens the device and calls the static overload directly instead of going through DoIo, since
  // the inquiry consists of several exchanges on one open handle. It therefore has no reset and
  // retry.
  DevInfoUSB& device = Devices().Current();
  if (!Platform().OpenUSBDevice(device)) {
    gErrorCode = STATUS_TRANSFER_FAILED;
    return false;
  }
  BYTE image[kInquiryLength] = {};
  const bool done = InquiryCmd(device, image, kInquiryLength);
  Platform().CloseUSBDevice(device);
  // Both copies are made even after a failure: the image is then all zeros or holds what was built
  // before the capability step failed. The result, not the content, tells whether it is complete.
  std::memcpy(m_byInquiry, image, kInquiryLength);
  std::memcpy(buffer, image, std::min(length, kInquiryLength));
  return done;
}

bool CUSB_KQ8100::MediaCheckCmd(BYTE* buffer, BYTE, BYTE) {
  BYTE answer[kMediaCheckSize] = {};
  // Cleared first so that a failed check leaves 0 in the caller's buffer, which must have room for
  // at least one byte. The device's full answer goes to the local array, and its first byte is
  // handed on.
  buffer[0] = 0;
  if (!Run(kovr::code::MediaCheck, 0, answer, sizeof answer, 0)) return false;
  buffer[0] = answer[0];
  return true;
}

bool CUSB_KQ8100::SetWindowCmd(const ScanParam& param, bool background) {
  // The window is kept in the object because SendGammaCmd later reads the image mode from it, so
  // the window has to be set before the gamma tables are sent. If the parameters are refused, it
  // stays zeroed and nothing is sent.
  std::memset(m_byWindow, 0, sizeof m_byWindow);
  if (!ParamToWindowDescription(param, m_byWindow, background)) return false;
  BYTE block[kWindowBlockSize];
  std::memcpy(block, m_byWindow, sizeof block);
  return Run(kovr::code::SetWindow, 0, block, 0, sizeof block);
}

bool CUSB_KQ8100::SendGammaCmd(const BYTE* table, DWORD lengthPerChannel, BYTE channel) {
  const auto send = [&](std::size_t offset, WORD parameter) {
    return Run(kovr::code::SendGamma, parameter, const_cast<BYTE*>(table) + offset, 0, lengthPerChannel);
  };
  // Bytes 26 and 27 of the stored window hold the image mode, and 5 is colour. All three channels
  // are then sent whatever channel says: with 256 bytes per channel, offsets 0, 256 and 512 go out
  // with parameters 1, 2 and 3. The first failure ends the loop.
  if (cdb::GetLittleEndian(m_byWindow + 26, 2) == 5) {
    for (WORD c = 1; c <= 3; ++c)
      if (!send(std::size_t{lengthPerChannel} * (c - 1), c)) return false;
    return true;
  }
  // Outside colour one table is sent. Channels 1 to 3 pick their own part of the table, and
  // another number takes the beginning; the number itself is passed to the device either way.
  const std::size_t offset = channel >= 1 && channel <= 3 ? std::size_t{lengthPerChannel} * (channel - 1) : 0;
  return send(offset, channel);
}

bool CUSB_KQ8100::ReserveCmd(BYTE control) {
  // Control values other than 0 and 2 have no command and are refused with nothing sent.
  switch (control) {
    case 0:
      return Run(kovr::code::Reserve, 0, nullptr, 0, 0);
    case 2:
      return Run(kovr::code::ReserveShared, 0, nullptr, 0, 0);
    default:
      return false;
  }
}

bool CUSB_KQ8100::ScanCmd(bool flag) { return Run(kovr::code::Scan, flag ? 1 : 0, nullptr, 0, 0); }

bool CUSB_KQ8100::ReleaseCmd(BYTE control) {
  // The counterpart of a reservation made with 2. Other values send the plain release, and 1 adds
  // the stop command after it, provided the release succeeded.
  if (control == 2) return Run(kovr::code::ReleaseShared, 0, nullptr, 0, 0);
  if (!Run(kovr::code::Release, 0, nullptr, 0, 0)) return false;
  return control != 1 || Run(kovr::code::ReleaseStop, 0, nullptr, 0, 0);
}

bool CUSB_KQ8100::SetReadCmd(BYTE dataType, void* buffer, DWORD dataLength, BYTE reserved, WORD qualifier, BYTE,
                             BYTE lun, DWORD) {
  DebugPrint(pDebugLog, 13, "CUSB_KQ8100::SetReadCmd in, dataType=0x%x, dataLen=%d, dtq=0x%x, Lun=0x%x", dataType,
             dataLength, qualifier, lun);
  // With this lun the caller names the command itself: reserved is the high byte of the code and
  // dataType the low byte, so 0x01 and 0x02 give 0x0102, with the qualifier as its parameter.
  if (lun == kKovrRawLun) return Run(static_cast<WORD>((reserved << 8) | dataType), qualifier, buffer, dataLength, 0);
  switch (dataType) {
    case 0x00:
      // The last read of a page can return false with STATUS_END_OF_PAGE although the buffer holds
      // data; gdwTransfer then has the number of valid bytes.
      return Run(kovr::code::ReadImage, 0, buffer, dataLength, 0);
    case 0xA0:
      return Run(kovr::code::LampStatus, 0, buffer, dataLength, 0);
    default:
      // The device has nothing for the other data types: the caller's buffer would stay
      // as it was, so the read is refused rather than answered.
      DebugPrint(pDebugLog, 12, "CUSB_KQ8100::SetReadCmd data type 0x%02x not supported", dataType);
      gErrorCode = STATUS_NOT_SUPPORTED;
      return false;
  }
}

bool CUSB_KQ8100::SetSendCmd(BYTE dataType, const void* buffer, DWORD dataLength, BYTE reserved, WORD qualifier, BYTE,
                             BYTE lun, DWORD) {
  DebugPrint(pDebugLog, 13, "CUSB_KQ8100::SetSendCmd in, dataType=0x%x, dataLen=%d, dtq=0x%x, Lun=0x%x", dataType,
             dataLength, qualifier, lun);
  // Run takes one non-const pointer for both directions, hence the cast.
  void* data = const_cast<void*>(buffer);
  if (lun == kKovrRawLun) return Run(static_cast<WORD>((reserved << 8) | dataType), qualifier, data, 0, dataLength);
  switch (dataType) {
    // These types are turned down without a log line and without touching gErrorCode, unlike the
    // default case.
    case 0x82:
    case 0x83:
    case 0x88:
    case 0x93:
      return false;
    case 0xA0:
      return Run(kovr::code::LampControl, 0, data, 0, dataLength);
    default:
      // Scan-length tuning (0x95, 0x96), the strip (0x97), the power-save time (0xA2) and
      // the rest have no command here: nothing is sent, and the send says so.
      DebugPrint(pDebugLog, 12, "CUSB_KQ8100::SetSendCmd data type 0x%02x not supported", dataType);
      gErrorCode = STATUS_NOT_SUPPORTED;
      return false;
  }
}

bool CUSB_KQ8100::ParamToWindowDescription(const ScanParam& param, BYTE* window, bool) {
  // Scan method and mode are both checked before the first byte is written, so a refused parameter
  // set leaves the window as the caller prepared it.
  const BYTE method = param.ScanMethod;
  const BYTE mode = param.ScanMode;
  WORD source = 0;
  switch (method) {
    case SCANMETHOD_FLATBED:
      source = 0;
      break;
    case SCANMETHOD_ADF:
      source = 1;
      break;
    case SCANMETHOD_REAR:
      source = 2;
      break;
    case SCANMETHOD_DUPLEX:
      source = 3;
      break;
    default:
      gErrorCode = STATUS_INVALID_PARAMETER;
      return false;
  }
  WORD imageMode = 0;
  const BYTE filter = param.ColorFilter;
  switch (mode) {
    case SCANMODE_LINEART:
      imageMode = 0;
      break;
    case SCANMODE_GRAY:
      // A colour filter of 1 to 3 becomes the image mode directly; another value selects 4, gray
      // without a filter.
      imageMode = filter >= 1 && filter <= 3 ? filter : 4;
      break;
    case SCANMODE_COLOR_3:
    case SCANMODE_COLOR:
      imageMode = 5;
      break;
    default:
      gErrorCode = STATUS_INVALID_PARAMETER;
      return false;
  }
  // Held in 64 bits so that the products with positions and paper length below do not overflow
  // before they are divided.
  const ULONGLONG xres = param.Xres;
  const ULONGLONG yres = param.YRes;
  const WORD ext = param.ExtScanParam;
  WORD adf = 0;
  // The flags stay 0 for the flatbed. Bit 0x8000 of ext switches the other two on, and 0x0400
  // works in reverse: it suppresses 0x02. An ext of 0xA000 gives 0x04 and 0x02, so 0x06, or 0x07
  // with batch scanning.
  if (method != SCANMETHOD_FLATBED) {
    if (param.EnableBatchScan != 0) adf |= 0x01;
    if (ext & 0x8000) {
      if (ext & 0x2000) adf |= 0x04;
      if ((ext & 0x0400) == 0) adf |= 0x02;
    }
  }
  const BYTE pages = param.byTotalPages;
  const ULONGLONG values[] = {xres, yres};
  cdb::PutLittleEndian(window + 0, values[0], 2);
  cdb::PutLittleEndian(window + 2, values[1], 2);
  // Converts a position from units of kBaseResolution per inch to dots at the scan resolution.
  // Multiplying first keeps the fraction from being lost early: a Left equal to kBaseResolution
  // gives exactly xres.
  cdb::PutLittleEndian(window + 4, ULONGLONG{param.Left} * xres / kBaseResolution, 4);
  cdb::PutLittleEndian(window + 8, ULONGLONG{param.Top} * yres / kBaseResolution, 4);
  cdb::PutLittleEndian(window + 12, param.PixelNum, 4);
  // The line count comes in two halves: a high word of 1 and a low word of 100 make 65636 lines.
  cdb::PutLittleEndian(window + 16, ULONGLONG{param.HiWordLineNum} * 65536 + param.LineNum, 4);
  // The paper length counts in 1/600 inch, so 6600 at 200 dpi gives 2200 lines.
  cdb::PutLittleEndian(window + 20, ULONGLONG{param.wPaperLength} * yres / 600, 4);
  cdb::PutLittleEndian(window + 24, source, 2);
  cdb::PutLittleEndian(window + 26, imageMode, 2);
  cdb::PutLittleEndian(window + 28, adf, 2);
  window[30] = 0;
  // A duplex scan sends half the page count, rounded down: 10 becomes 5.
  window[31] = method == SCANMETHOD_DUPLEX ? static_cast<BYTE>(pages / 2) : pages;
  const char* names[] = {"XRes           = %d", "YRes           = %d", "XStart         = %d", "YStart         = %d",
                         "Width          = %d", "Length         = %d", "MaxPaperLength = %d"};
  const std::size_t offsets[] = {0, 2, 4, 8, 12, 16, 20};
  // The values are read back from the finished window, so the log shows what is sent, including a
  // resolution cut to 16 bits. The first two fields are 2 bytes wide, the others 4.
  for (std::size_t i = 0; i < std::size(names); ++i)
    DebugPrint(pDebugLog, 4, std::string("pMfpWin->") + names[i],
               static_cast<DWORD>(cdb::GetLittleEndian(window + offsets[i], i < 2 ? 2 : 4)));
  DebugPrint(pDebugLog, 4, "pMfpWin->ImageSource    = %d", source);
  DebugPrint(pDebugLog, 4, "pMfpWin->ImageMode      = %d", imageMode);
  DebugPrint(pDebugLog, 4, "pMfpWin->ADFCapability  = 0x%04x", adf);
  DebugPrint(pDebugLog, 4, "pMfpWin->CompressType   = %d", 0);
  DebugPrint(pDebugLog, 4, "pMfpWin->PagesPerJob    = %d", window[31]);
  return true;
}
