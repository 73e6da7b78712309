// Stands in for the command layer's device-list gathering until it is built: no device is found.
#include "devcore/IoObject.h"

void CIoObject::GetDeviceList(std::unique_ptr<DevInfoEx[]>& devices, DWORD& count, DWORD /*flag*/) {
  devices.reset();
  count = 0;
}
