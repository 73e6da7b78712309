// The choice of scanner class by device, and the process's one scanner object made for the
// selected device's engine family.
#include "devcore/factory/ScannerFactory.h"

#include <new>

#include "devcore/families/Asic2.h"
#include "devcore/families/K612G.h"
#include "devcore/families/KQ4100.h"
#include "devcore/families/KQ8100.h"
#include "devcore/families/KSV.h"
#include "devcore/families/Q7.h"
#include "devcore/families/Z3.h"
#include "devcore/transport/DeviceSelection.h"

namespace {

// The per-family values that the constructors of the families' classes set.
struct FamilyConstants {
  DWORD ASICtype;
  WORD wMinResolution;
  ULONGLONG qwLampWarmUpTime;
};
constexpr FamilyConstants kFamilyConstants[] = {
    {ASIC_Z3, 75, 8}, {ASIC_2, 50, 1}, {ASIC_KQ8100, 75, 1}, {ASIC_KQ4100, 50, 1}, {ASIC_Q7, 75, 8},
};

// The class of a device's engine family, with the family's values. Family 1 is CZ3, or
// CK612G for the models of kK612GModelPrefixes and kK612GIds, or CKSV for kKSVIds (tested
// in that order); family 2 CAsic2, family 3 CKQ8100, family 4 CKQ4100, family 5 CQ7.
CScanner* NewFamilyObject(const DevInfoEx& device) {
  CScanner* scanner = nullptr;
  const WORD vid = device.Info.LinkIds.USB.wVendorId;
  const WORD pid = device.Info.LinkIds.USB.wProductId;
  const bool ksv = device.Info.LinkType == LINK_USB && vid == kKSVIds.VID && pid == kKSVIds.PID;
  switch (device.ASICtype) {
    case ASIC_Z3:
      scanner = IsK612GDevice(device) ? new CK612G() : ksv ? static_cast<CScanner*>(new CKSV()) : new CZ3();
      break;
    case ASIC_2:
      scanner = new CAsic2();
      break;
    case ASIC_Q7:
      scanner = new CQ7();
      break;
    case ASIC_KQ8100:
      scanner = new CKQ8100();
      break;
    case ASIC_KQ4100:
      scanner = new CKQ4100();
      break;
    default:
      scanner = new CScanner();
      break;
  }
  for (const FamilyConstants& family : kFamilyConstants) {
    if (family.ASICtype != device.ASICtype) continue;
    gMinResolution = family.wMinResolution;
    gLampWarmUpTime = family.qwLampWarmUpTime;
  }
  return scanner;
}

}  // namespace

CScanner* NewScannerObject(const DevInfoEx& device) {
  try {
    return NewFamilyObject(device);
  } catch (const ScanError& e) {
    gErrorCode = e.Status();
  } catch (const std::bad_alloc&) {
    gErrorCode = STATUS_OUT_OF_MEMORY;
  }
  return nullptr;
}

// The scanner object's own static, defined here because making the object takes the
// families' classes.
CScanner* CScanner::GetScannerObject() {
  ChooseScannerDevice();
  if (CScanner* existing = s_pScannerObject.load()) return existing;
  CScanner* made = NewScannerObject(pSelectedDevice);
  s_pScannerObject = made;
  return made;
}
