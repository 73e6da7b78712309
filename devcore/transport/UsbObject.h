// The USB transport of the engine families 1, 2 and 5: command blocks over the still-image
// USB driver's bulk pipes, a status byte and REQUEST SENSE after a check condition. Its
// device list holds the USB scanners that passed a short probe under their device lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "devcore/records/DevInfo.h"
#include "devcore/transport/IoObject.h"
#include "devcore/transport/UsbFamilyDevices.h"

class CUSBobject : public CIoObject {
 public:
  // The accepted devices' records. The first call (and every call after the list was
  // dropped) enumerates and probes the USB scanners of the device table; later calls hand
  // out the same list. A count of 0 comes with no array.
  static void GetDeviceList(std::unique_ptr<DevInfo[]>& devices, DWORD& count);
  // The acceptance probe of one listed device, on the device's own handle: identity,
  // texts and serial number are filled in the record. False when a transfer failed.
  static bool CheckPerDevice(DevInfoUSB& device);
  // Binds the first accepted device with the record's ids (and its serial number, when the
  // record has one) as the current device. The instance, or none when it was never
  // created or the bound device does not open.
  static CUSBobject* InitializeDevice(const DevInfo& device);
  // Closes every handle of the current device and drops the accepted list: the next
  // listing enumerates again.
  static void DropDevices();
  // Makes the class-wide state now. The library's unload step, which may release a bound
  // scanner, is made after it, so it runs before the state is destroyed.
  static void PrepareClassState();
  // Drops what the current device still has queued on its bulk-in pipe; called holding
  // the device, when the device core initialises.
  static void DropStaleData();
  // The transport's accepted-device list and current device.
  static UsbFamilyDevices& Devices();

  void UninitializeDevice() override;
  const char* GetInterfaceName() override { return "USB"; }
  const char* GetPortName() override { return "USB"; }
  bool InitButton() override;
  bool GetButtonState(BYTE* buffer, DWORD length) override;
  // The alignment is not used: every transfer moves in one piece.
  bool DoIo(const BYTE* cdb, DWORD cdbLength, void* buffer, DWORD readLength, DWORD writeLength,
            DWORD alignment) override;

 private:
  CUSBobject() = default;
  ~CUSBobject() override;
};

// A text field of an INQUIRY answer without its trailing blanks.
std::string InquiryText(const BYTE* inquiry, std::size_t at, std::size_t size);
// The vendor text of the device lists: this maker's vendor field (its first seven
// letters) and the widened maker's short vendor field get their full names.
std::string VendorName(std::string vendor);

// After a probe command's check condition: REQUEST SENSE of length bytes (at most 32) on
// the open device, its ASC and ASCQ logged.
void LogProbeSense(DevInfoUSB& device, DWORD length);

// The rebinding of the current USB device after a transfer failure.
class CWinUSB {
 public:
  // Closes every handle of the current device and binds the first accepted device with the
  // same ids again; whether that gave a transport.
  static bool Reset();
};
