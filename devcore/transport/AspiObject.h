// The transport of SCSI-attached scanners through a host adapter's ASPI library
// "WNASPI32.DLL", loaded from the system folder: it lists one scanner per host adapter
// itself and sends each command as an execute-command request that notifies an event.
#pragma once

#include <memory>

#include "devcore/records/DevInfo.h"
#include "devcore/transport/IoObject.h"

class CASPIobject : public CIoObject {
 public:
  // The scanners on the host adapters (enumerated while the list is empty).
  static void GetDeviceList(std::unique_ptr<DevInfo[]>& devices, DWORD& count);
  // Binds the listed device with the record's vendor and model texts as the current device
  // and drops the list; the instance, or none.
  static CASPIobject* InitializeDevice(const DevInfo& device);
  // Unloads the library and drops the list.
  static void DropDevices();
  static void PrepareClassState();
  // How long a request is waited for before it is aborted (120000 ms unless a test says).
  static void SetRequestWaitForTesting(DWORD milliseconds);

  void UninitializeDevice() override;
  const char* GetInterfaceName() override { return "SCSI"; }
  const char* GetPortName() override;
  bool GetButtonState(BYTE* buffer, DWORD length) override;
  bool DoIo(const BYTE* cdb, DWORD cdbLength, void* buffer, DWORD readLength, DWORD writeLength,
            DWORD alignment) override;

 private:
  CASPIobject() = default;
  ~CASPIobject() override;
};
