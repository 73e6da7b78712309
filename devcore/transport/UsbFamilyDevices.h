// The accepted-device list of a USB transport, one logic for every USB transport (the plain
// one of the engine families 1, 2 and 5 and the multifunction families KQ4100 and KQ8100):
// the present devices of the transport's table rows, probed under their device lock, the
// current device every command runs on, and the one transport object. One instance a
// transport, process-wide.
#pragma once

#include <initializer_list>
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
  // Makes the transport object.
  using Make = CIoObject* (*)();

  // What the device lock of the listing covers.
  enum class LockScope {
    // The whole check: the openability probe, the device's probe and the closing of all
    // its handles (the plain transport).
    WholeCheck,
    // The device's probe on the open device only (the multifunction families).
    OpenDevice,
  };

  // What a binding found.
  enum class Binding { NoMatch, NotOpened, Bound };

  // asicTypes: the device-table rows' engine types the transport serves; name: the
  // transport's class name for logs and the probe's device lock; logListedCount: the
  // listing logs how many USB devices the platform gave.
  UsbFamilyDevices(std::initializer_list<DWORD> asicTypes, const char* name, Probe probe, Make make, LockScope scope,
                   bool logListedCount = false);

  // The accepted devices' records: the first call (and every call after the list was
  // dropped) enumerates and probes the USB devices of the transport's table rows. Every
  // device that opens is taken: one whose probe failed keeps the texts it had so far, one
  // whose device lock could not be had (another program works with it, or the lock cannot
  // be made) keeps its row's texts and is probed again by the next call.
  void GetDeviceList(std::unique_ptr<DevInfo[]>& devices, DWORD& count);
  // The probe of one device, opened and closed again; logged with its ids.
  bool CheckOpened(DevInfoUSB& device);
  // The probe of one device under its own device lock: opened, probed, closed. False when
  // the lock could not be had, the device did not open or a transfer failed.
  bool CheckPerDevice(DevInfoUSB& device);
  // Binds the first accepted device with the record's ids (and, with matchSerial, its
  // serial number when the record has one) as the current device; the transport object is
  // made on the first binding.
  Binding Bind(const DevInfo& device, bool matchSerial);
  // Binds as Bind without the serial number: the transport object, or none when nothing
  // matched or the device does not open.
  CIoObject* InitializeDevice(const DevInfo& device);
  // The transport object, or none when it was never made.
  CIoObject* Instance();
  // Closes the current device's handles and drops the accepted list.
  void DropDevices();
  // Closes the current device's handles and binds the first accepted device with the same
  // ids again, from the list held (no listing, no probe): whether that gave a transport.
  bool Reset();
  // The transport object goes away.
  void Forget(CIoObject* transport);
  DevInfoUSB& Current() { return m_current; }

 private:
  // A device of the list, and whether its probe has run.
  struct Listed {
    DevInfoUSB record;
    bool probed = false;
  };
  // What the listing found of one device.
  enum class Found { Probed, NotProbed, Gone };

  void Enumerate();
  void ProbeUnprobed();
  Found Examine(DevInfoUSB& device);
  // Opens the device, probes it and closes it again; false when it did not open or a
  // transfer failed.
  bool ProbeOpened(DevInfoUSB& device);
  // ProbeOpened, logged, under the device's own lock: whether the lock was had; accepted
  // takes the probe's outcome.
  bool CheckUnderLock(DevInfoUSB& device, bool& accepted);
  // Runs body under the device's own lock; false without running it when the lock cannot
  // be made or entered.
  template <typename Body>
  bool UnderDeviceLock(DevInfoUSB& device, Body body);

  const std::vector<DWORD> m_asicTypes;
  const char* m_szName;
  const Probe m_probe;
  const Make m_make;
  const LockScope m_lockScope;
  const bool m_bLogListedCount;
  std::recursive_mutex m_guard;
  std::vector<std::unique_ptr<Listed>> m_devices;
  DevInfoUSB m_current;
  CIoObject* m_pInstance = nullptr;
};
