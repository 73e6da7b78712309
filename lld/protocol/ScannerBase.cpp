// Engine object base: model table matching, device attachment and the command
// wrapper with its before/after dumps.
#include "lld/protocol/ScannerBase.h"

#include "common/FuncTrace.h"
#include "common/Utilities.h"

CScannerBase::CScannerBase() { SetLogObject2(GetModuleLogHolder()); }

CScannerBase::~CScannerBase() = default;

// Both pointers are cleared first, so a refused device leaves the object detached instead of on
// its previous device. At most one pointer is set afterwards. The device is not owned: the
// destructor does not delete it.
bool CScannerBase::AttachDevice(CDevice* device) {
  m_pSCSIDevice = nullptr;
  m_pUSBDevice = nullptr;
  if (auto* usb = dynamic_cast<CUSBDevice*>(device); usb && IsCompatibleUSBDevice(usb)) {
    m_pUSBDevice = usb;
  } else if (auto* scsi = dynamic_cast<CSCSIDevice*>(device); scsi && IsCompatibleSCSIDevice(scsi)) {
    m_pSCSIDevice = scsi;
  } else {
    ErrorLine(u"Attempt to set an incompatible device object failed.");
  }
  return m_pUSBDevice || m_pSCSIDevice;
}

// The base sends nothing and reports failure; a class that talks to a device overrides this, and
// DoSCSICommand reaches the override through the virtual call.
bool CScannerBase::TransferCommand(const BYTE*, DWORD, BYTE*, DWORD, DWORD) {
  InfoLine(u"DoSCSICommand Entered.");
  InfoLine(u"DoSCSICommand Exit. [%s]", u"FALSE");
  return false;
}

bool CScannerBase::IsCompatibleUSBDevice(CUSBDevice* device) {
  if (!device) return false;
  // Vendor and product must match within the same row. With an empty table no USB device is
  // accepted.
  for (const ModelRow& row : m_Models) {
    if (row.productId == device->GetProductId() && row.vendorId == device->GetVendorId()) return true;
  }
  return false;
}

bool CScannerBase::IsCompatibleSCSIDevice(CSCSIDevice*) { return false; }

bool CScannerBase::DoSCSICommand(const BYTE* cdb, DWORD cdbLength, BYTE* data, DWORD dataLength, DWORD direction) {
  InfoLine(u"DoSCSICommand Entered.");
  // A null command block is dumped as zero bytes, though the bracketed count still shows
  // cdbLength.
  const int shownCdb = static_cast<int>(cdb ? cdbLength : 0);
  if (LogsData()) {
    std::u16string text = u"Before Sending Command:\n";
    text += direction == 1 ? u"(Read Data)\n" : direction == 2 ? u"(Write Data)\n" : u"(No Data)\n";
    text += FormatStringC(u"Cmd [%d]: ", cdbLength) + FormatByteArray(cdb, shownCdb) + u"\n";
    if (direction == 2 && data) {
      text += FormatStringC(u"Data [%d]:", dataLength) + FormatByteArray(data, static_cast<int>(dataLength)) + u"\n";
    }
    DumpText(text);
  }
  const bool result = TransferCommand(cdb, cdbLength, data, dataLength, direction);
  // Data read from the device is dumped only here, after success, because before the transfer the
  // buffer holds nothing from the device.
  if (result && direction == 1 && data && LogsData()) {
    std::u16string text = u"After Sending Command:\n(Read Data)\n";
    text += FormatStringC(u"Cmd [%d]: ", cdbLength) + FormatByteArray(cdb, shownCdb) + u"\n";
    text += FormatStringC(u"Data [%d]: ", dataLength) + FormatByteArray(data, static_cast<int>(dataLength));
    DumpText(text);
  }
  InfoLine(u"DoSCSICommand Exit. [%s]", BoolText(result));
  return result;
}
