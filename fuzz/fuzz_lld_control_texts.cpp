// The texts a client hands the driver's control codes: the item paths of the sensor,
// button, indicator, control and counter codes, the firmware description with its
// images, the schema's namespace and the device path an open names. Each goes straight to
// the driver's operation that takes it apart: the scanner object's poll, indicator,
// control, counter and firmware operations, on a locked object; the schema lookup; the
// test that a path names a scanner on line. The input's first byte picks the text's kind,
// the next four are the 4-byte value the operation takes; a firmware write then takes a
// 16-bit length and that many image bytes; the rest is the text (UTF-8 here, handed on as
// the UTF-16 text a client sends).
//
// The object holds only what the texts are taken apart against: settings made from fixed
// device records, whose description is cut down to what the texts name (the buttons, the
// indicators, the document sources with their sensors and controls), and no device. What
// an operation would then send to the device fails as it does for a scanner that is gone,
// and the counters' text is made from the records the process holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "lld/LLDInterface.h"
#include "lld/engine/DeviceList.h"
#include "lld/engine/ScannerLLD.h"
#include "platform/os/base/Bstr.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/SettingsRecords.h"

namespace {

constexpr BYTE kHasButtons = 0x04;  // AbilityEx2: the scanner has buttons

class TextsScanner final : public CScannerLLD {
 public:
  TextsScanner() : CScannerLLD(u"\\\\?\\usb#vid_3e8b&pid_5a17#fuzz#{6bdd1fc6-810f-11d0-bec7-08002be2092f}") {}

  // Settings from fixed records, the description cut down, the object locked.
  bool Prepare() {
    lldtest::PrepareSettings(m_Settings);
    BrontelInq inquiry = lldtest::TestInquiry();
    inquiry.AbilityEx2 |= kHasButtons;
    if (!m_Settings.Init(inquiry, lldtest::TestNVM(), u"2, 0, 0, 1", u"3, 1, 0, 7", this)) return false;
    for (const char16_t* unnamed : kUnnamed) {
      MSXML6StoreBSTR& description = m_Settings.m_Supported;
      while (description.SeekRootNode() && description.SetContext(unnamed))
        if (!description.RemoveNode()) return false;
    }
    m_ulStatus = LLD_STATUS_LOCKED;
    return true;
  }

  // The counters' text from the records the process holds, as it is made while another
  // client holds the device; no device is read.
  DWORD GetScannerInfoString(BSTR* pstrOut) override {
    m_ulStatus = LLD_STATUS_WARMING_UP;
    const DWORD result = CScannerLLD::GetScannerInfoString(pstrOut);
    m_ulStatus = LLD_STATUS_LOCKED;
    m_bNVMReadWhole = result == 0;
    return result;
  }

 private:
  // What no text names: beside the buttons, the indicators and the document sources, and
  // in a document source beside its sensors and controls.
  static constexpr const char16_t* kUnnamed[] = {
      u"/Scanner/*[not(self::Buttons or self::Indicators or self::DocumentSources)]",
      u"/Scanner/DocumentSources/List/Item/*[not(self::Sensors or self::Controls)]"};
};

// The run's machine root, made before the driver's start-up code (a static object of the
// driver's files linked into this program, which makes the module's folders in the machine
// root) runs, and removed with the run.
const testsupport::TempMachineRoot g_root __attribute__((init_priority(101)));
TextsScanner* g_scanner = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_scanner = new TextsScanner();
  if (!g_scanner->Prepare()) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  TextsScanner& scanner = *g_scanner;
  const std::uint8_t which = input.byte();
  const DWORD value = input.dword();
  std::vector<std::uint8_t> image;
  if (which % 9 == 6) image = input.run();
  const std::vector<std::uint8_t> rest = input.rest();
  const std::u16string text = fuzz::Utf16Of(rest.data(), rest.size());
  CComBSTR xml(std::u16string_view{text});
  DWORD out = 0;
  std::size_t outSize = sizeof out;
  switch (which % 9) {
    case 0:
      scanner.PollSensor(&out, xml.m_str);
      break;
    case 1:
      scanner.PollButton(&out, xml.m_str);
      if (out > 2) __builtin_trap();  // a press is short (1) or long (2)
      break;
    case 2:
      scanner.GetIndicator(&out, &outSize, xml.m_str);
      if (outSize > sizeof out) __builtin_trap();
      break;
    case 3:
      scanner.SetIndicator(&value, sizeof value, xml.m_str);
      break;
    case 4:
      scanner.ExecControl(&value, sizeof value, xml.m_str);
      break;
    case 5:
      scanner.ResetScannerCounter(&value, sizeof value, xml.m_str);
      break;
    case 6:
      scanner.WriteFirmware(image.empty() ? nullptr : image.data(), image.size(), xml.m_str);
      break;
    case 7: {
      BSTR schema = nullptr;
      GetSchema(xml.m_str, &schema);
      plat::bstrFree(schema);
      break;
    }
    case 8:
      IsScannerOnline(text);
      break;
  }
  return 0;
}
