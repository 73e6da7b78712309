// The accepted-device list of a USB transport with a device list of its own (the
// multifunction families KQ4100 and KQ8100): the devices of the family's table rows that
// passed its probe under their device lock, the current device every command runs on, and
// the one transport object. One instance a family, process-wide.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "devcore/records/DevInfo.h"
#include "devcore/transport/IoObject.h"

class UsbFamilyDevices {
 public:
  // The probe of an open device: texts, scanner type and serial number filled in; false
  // when the device is not taken.
  using Probe = bool (*)(DevInfoUSB& device);
  // Makes the family's transport object.
  using Make = CIoObject* (*)();

  // name: the transport's class name for logs and the probe's device lock.
  UsbFamilyDevices(DWORD asicType, const char* name, Probe probe, Make make);

  // The accepted devices' records: the first call (and every call after the list was
  // dropped) enumerates and probes the USB devices of the family's table rows.
  void GetDeviceList(std::unique_ptr<DevInfo[]>& devices, DWORD& count);
  // The probe of one device under its own device lock: opened, probed, closed.
  bool CheckPerDevice(DevInfoUSB& device);
  // Binds the first accepted device with the record's ids as the current device; the
  // transport object, or none when nothing matched or the device does not open.
  CIoObject* InitializeDevice(const DevInfo& device);
  // Closes the current device's handles and drops the accepted list.
  void DropDevices();
  // Closes the current device's handles and binds the first accepted device with the same
  // ids again, from the list held (no listing, no probe): whether that gave a transport.
  bool Reset();
  // The transport object goes away.
  void Forget(CIoObject* transport);
  DevInfoUSB& Current() { return m_current; }

 private:
  void Enumerate();

  const DWORD m_dwAsicType;
  const char* m_szName;
  const Probe m_probe;
  const Make m_make;
  std::recursive_mutex m_guard;
  std::vector<std::unique_ptr<DevInfoUSB>> m_devices;
  DevInfoUSB m_current;
  CIoObject* m_pInstance = nullptr;
};
