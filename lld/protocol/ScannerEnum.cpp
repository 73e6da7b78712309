// Scanner enumeration over the still-image device interface class: a fresh set
// for each index, each path tested against the vendor and product filters.
#include "lld/protocol/ScannerEnum.h"

#include <cstddef>
#include <memory>
#include <new>

#include "common/Utilities.h"
#include "platform/os/devices/DeviceSet.h"

namespace dev = plat::devices;

CScannerEnum::CScannerEnum() { SetLogObject2(GetModuleLogHolder()); }

bool CScannerEnum::FindScanners() {
  m_lstDevices.clear();
  bool found = false;
  const bool info = LogsFeature(LogEntryInfo);
  // The index has no upper limit; the loop ends when no interface has that index. A failure to get
  // an interface's details also ends it, and the paths found so far stay in the list.
  for (DWORD i = 0;; ++i) {
    std::u16string path;
    {
      const dev::DeviceInfoSet set =
          dev::DeviceInfoSet::create(dev::GUID_DEVINTERFACE_IMAGE, dev::DIGCF_PRESENT | dev::DIGCF_DEVICEINTERFACE);
      dev::DeviceInterfaceData data;
      if (!set.enumInterface(dev::GUID_DEVINTERFACE_IMAGE, i, data)) break;
      DWORD required = 0;
      // This call passes no buffer and only asks for the record's size in bytes, so its result is
      // not looked at; required is checked instead.
      set.interfaceDetail(data, nullptr, 0, &required);
      // The detail record holds its size field and the zero-terminated path.
      if (required < dev::kDetailFixedSize) break;
      // Rounds the byte count up to whole characters and adds two spare ones, which start as zero.
      // For 101 bytes this gives 51 + 2 = 53 units.
      const std::size_t units = (required + sizeof(char16_t) - 1) / sizeof(char16_t) + 2;
      std::unique_ptr<char16_t[]> storage(new (std::nothrow) char16_t[units]());
      if (!storage) break;
      auto* detail = reinterpret_cast<dev::DeviceInterfaceDetail*>(storage.get());
      // The size field must hold the size of the fixed part, not of the whole buffer, before the
      // call that fills the record.
      detail->cbSize = dev::kDetailFixedSize;
      if (!set.interfaceDetail(data, detail, required, nullptr)) break;
      // The path ends at its terminator, and never beyond the record.
      const char16_t* text = detail->DevicePath;
      const std::size_t maxChars = units - (text - storage.get());
      std::size_t n = 0;
      while (n < maxChars && text[n] != 0) ++n;
      path.assign(text, n);
    }
    if (IsRecognizedDevice(path)) {
      m_lstDevices.push_back(path);
      found = true;
      if (info) _LogFmtInfo(u"Device %s recognized, adding to list", path);
    } else if (info) {
      _LogFmtInfo(u"Device %s not recognized, skipping", path);
    }
  }
  if (info) _LogFmtInfo(u"FindScanners Exit [%s]", found ? u"TRUE" : u"FALSE");
  return found;
}

bool CScannerEnum::IsRecognizedDevice(const std::u16string& path) {
  // The ids are formatted as four lower-case hexadecimal digits, 0x12AB as "vid_12ab", and the
  // search is case-sensitive, so the path must spell them the same way.
  const std::u16string vendor = FormatStringC(u"vid_%04x", m_dwVendorId);
  if (m_dwVendorId == 0xFFFF) return false;
  if (m_dwProductId == 0xFFFF) return path.find(vendor) != std::u16string::npos;
  const std::u16string product = FormatStringC(u"pid_%04x", m_dwProductId);
  return path.find(vendor) != std::u16string::npos && path.find(product) != std::u16string::npos;
}
