// The transport of the multifunction scanners of engine type 3 (KQ8100): the command
// layer's operations carried over the block protocol (KovrBlock.h) on the still-image USB
// driver's bulk pipes. SCSI-style reads and sends become block commands, the inquiry data
// is built from the device's DeviceInformation tag stream and DeviceCapability bits, and the
// window goes as a 32-byte multifunction window. It keeps its own list of accepted devices
// and its own current device.
#pragma once

#include <memory>
#include <vector>

#include "devcore/records/DevInfo.h"
#include "devcore/transport/IoObject.h"
#include "devcore/transport/KovrBlock.h"
#include "devcore/transport/UsbFamilyDevices.h"

// The LUN byte that makes SetReadCmd and SetSendCmd take a block command as it is: the
// command code's low byte in the data-type argument, its high byte in the reserved byte and
// the parameter in the data-type qualifier.
inline constexpr BYTE kKovrRawLun = 0xFF;

class CUSB_KQ8100 : public CIoObject {
 public:
  static constexpr DWORD kInquiryLength = 167;
  static constexpr DWORD kWindowBlockSize = 64;
  static constexpr DWORD kMfpWindowSize = 32;
  static constexpr DWORD kMediaCheckSize = 16;
  // The longest tag stream or capability field the host takes from a device: a length
  // above it is refused as a protocol failure before anything is allocated.
  static constexpr ULONGLONG kMaxStreamLength = 1u << 20;

  // The accepted devices' records: the first call (and every call after the list was
  // dropped) enumerates and probes the USB devices of the family's table rows.
  static void GetDeviceList(std::unique_ptr<DevInfo[]>& devices, DWORD& count);
  // The acceptance probe of one device under its own device lock: texts, scanner type
  // and serial number are filled in the record.
  static bool CheckPerDevice(DevInfoUSB& device);
  // Binds the first accepted device with the record's ids as the current device.
  static CUSB_KQ8100* InitializeDevice(const DevInfo& device);
  // Closes the current device's handles and drops the accepted list.
  static void DropDevices();
  // Makes the class-wide state now. The library's unload step, which may release a bound
  // scanner, is made after it, so it runs before the state is destroyed.
  static void PrepareClassState();

  // One exchange on an open device: command block, status block, the data phase the
  // device announces (at most length bytes) and its status block. gErrorCode as the device
  // status maps; 129 for a protocol failure.
  static bool DoCommand(DevInfoUSB& device, const kovr::Command& command, void* data, ULONGLONG length);
  // A "size first" read on an open device: the data's length (at most kMaxStreamLength),
  // then the data. sizeRead tells whether the size read itself succeeded; size holds the
  // length the device gave.
  static bool ReadSizeFirst(DevInfoUSB& device, WORD code, std::vector<BYTE>& data, ULONGLONG& size, bool& sizeRead);
  // Builds the inquiry image on an open device into out (length bytes, at most 167).
  static bool InquiryCmd(DevInfoUSB& device, BYTE* out, DWORD length);

  // One block command on the current device: opened, exchanged with one retry after a
  // reset, closed. At most one of the lengths is non-zero.
  bool Run(WORD code, WORD parameter, void* buffer, DWORD readLength, DWORD sendLength);

  void UninitializeDevice() override;
  const char* GetInterfaceName() override { return "USB"; }
  const char* GetPortName() override { return "USB"; }
  bool InitButton() override;
  bool GetButtonState(BYTE* buffer, DWORD length) override;
  bool TestUnitCmd(BYTE control) override;
  bool InquiryCmd(BYTE* buffer, DWORD length, BYTE byte1) override;
  bool MediaCheckCmd(BYTE* buffer, BYTE type, BYTE length) override;
  bool SetWindowCmd(const ScanParam& param, bool background) override;
  bool SendGammaCmd(const BYTE* table, DWORD lengthPerChannel, BYTE channel) override;
  bool ReserveCmd(BYTE control) override;
  bool ScanCmd(bool flag) override;
  bool ReleaseCmd(BYTE control) override;
  bool SetReadCmd(BYTE dataType, void* buffer, DWORD dataLength, BYTE reserved, WORD qualifier, BYTE controlLink,
                  BYTE lun, DWORD alignment) override;
  bool SetSendCmd(BYTE dataType, const void* buffer, DWORD dataLength, BYTE reserved, WORD qualifier, BYTE controlLink,
                  BYTE lun, DWORD alignment) override;
  // cdb is a 64-byte command block.
  bool DoIo(const BYTE* cdb, DWORD cdbLength, void* buffer, DWORD readLength, DWORD writeLength,
            DWORD alignment) override;
  // Fills the 32-byte multifunction window; false with 116 for a scan method or mode it
  // has no form for.
  bool ParamToWindowDescription(const ScanParam& param, BYTE* descriptor, bool background) override;

  // The last window built.
  const BYTE* Window() const { return m_byWindow; }

 private:
  CUSB_KQ8100() = default;
  ~CUSB_KQ8100() override;
  // Binds the current device again after a protocol failure: whether that gave a transport.
  static bool Reset();
  static UsbFamilyDevices& Devices();

  BYTE m_byWindow[kWindowBlockSize] = {};
};
