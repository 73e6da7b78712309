// The transport of SCSI-attached scanners through the operating system's SCSI scanner
// class driver: its device files "\\.\Scanner<n>" and its command pass-through, with the
// data phase of a long transfer split into pieces and the automatic sense translated.
#pragma once

#include <memory>

#include "devcore/records/DevInfo.h"
#include "devcore/transport/IoObject.h"

class CSCSIobject : public CIoObject {
 public:
  // The class driver's scanners (the first call after a binding enumerates them again).
  static void GetDeviceList(std::unique_ptr<DevInfo[]>& devices, DWORD& count);
  // Binds the listed device with the record's vendor and model texts (the last one of them
  // that opens) as the current device, and drops the list. The instance, or none when no
  // binding of the class ever succeeded.
  static CSCSIobject* InitializeDevice(const DevInfo& device);
  // Closes the current device and the listed ones, and drops the list.
  static void DropDevices();
  // Makes the class-wide state now (see CUSBobject::PrepareClassState).
  static void PrepareClassState();
  // The bytes of one piece of a transfer of total bytes in units of alignment.
  static DWORD PieceSize(DWORD total, DWORD alignment);

  void UninitializeDevice() override;
  const char* GetInterfaceName() override { return "SCSI"; }
  const char* GetPortName() override;
  // SCSI scanners have no button channel: the buffer is zeroed.
  bool GetButtonState(BYTE* buffer, DWORD length) override;
  bool DoIo(const BYTE* cdb, DWORD cdbLength, void* buffer, DWORD readLength, DWORD writeLength,
            DWORD alignment) override;

 private:
  CSCSIobject() = default;
  ~CSCSIobject() override;
};
