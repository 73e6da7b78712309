// The transport of the multifunction scanners of engine family 4 (KQ4100): the engine's
// command blocks over the still-image USB driver's bulk pipes like the plain USB
// transport's, with its own device list and device, a one-step 96-byte INQUIRY, a 62-byte
// window, its own SCAN block, image READs with a 32-bit length read in pieces of 61440
// bytes, and 22 bytes of sense after a check condition.
#pragma once

#include <memory>

#include "devcore/records/DevInfo.h"
#include "devcore/transport/IoObject.h"
#include "devcore/transport/UsbFamilyDevices.h"

class CUSB_KQ4100 : public CIoObject {
 public:
  // The answer of the one-step INQUIRY and the sense record of this family.
  static constexpr DWORD kInquiryLength = 96;
  static constexpr DWORD kSenseLength = 22;
  // The most one bulk read of image data takes.
  static constexpr DWORD kImagePiece = 61440;

  // The accepted devices' records: the first call (and every call after the list was
  // dropped) enumerates and probes the USB devices of the family's table rows; later calls
  // hand out the same list. A count of 0 comes with no array.
  static void GetDeviceList(std::unique_ptr<DevInfo[]>& devices, DWORD& count);
  // The acceptance probe of one listed device under its own device lock: texts, scanner
  // type and serial number are filled in the record. False when it could not be locked or
  // opened or a transfer failed.
  static bool CheckPerDevice(DevInfoUSB& device);
  // Binds the first accepted device with the record's ids as the current device (the
  // serial number is not compared). The instance, or none when nothing matched or the
  // device does not open.
  static CUSB_KQ4100* InitializeDevice(const DevInfo& device);
  // Closes the current device's handles and drops the accepted list.
  static void DropDevices();
  // Makes the class-wide state now. The library's unload step, which may release a bound
  // scanner, is made after it, so it runs before the state is destroyed.
  static void PrepareClassState();

  void UninitializeDevice() override;
  const char* GetInterfaceName() override { return "USB"; }
  const char* GetPortName() override { return "USB"; }
  bool InitButton() override;
  bool GetButtonState(BYTE* buffer, DWORD length) override;
  bool InquiryCmd(BYTE* buffer, DWORD length, BYTE byte1) override;
  bool SetWindowCmd(const ScanParam& param, bool background) override;
  bool ScanCmd(bool flag) override;
  bool SetReadCmd(BYTE dataType, void* buffer, DWORD dataLength, BYTE reserved, WORD qualifier, BYTE controlLink,
                  BYTE lun, DWORD alignment) override;
  bool DoIo(const BYTE* cdb, DWORD cdbLength, void* buffer, DWORD readLength, DWORD writeLength,
            DWORD alignment) override;
  bool ParamToWindowDescription(const ScanParam& param, BYTE* descriptor, bool background) override;

 private:
  CUSB_KQ4100() = default;
  ~CUSB_KQ4100() override;
  // Binds the current device again after its handle failed: whether that gave a transport.
  static bool Reset();
  static UsbFamilyDevices& Devices();
};
