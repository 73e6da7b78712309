// The bridge's COM class through IHardwareInterface: its answers, texts, pictures and
// record, its refusals of null and bad arguments, its interfaces and the DisableButtons
// setting.
#include <functional>

#include "common/ClassIds.h"
#include "launcher/TP4HALModule.h"
#include "launcher/tests/BridgeFixture.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/TaskMemory.h"
#include "platform/os/registry/Key.h"

namespace {

using plat::com::ComPtr;
namespace reg = plat::registry;

// A BSTR answer owned by the test.
struct Answer {
  HRESULT hr;
  CComBSTR text;
};

using TextGetter = std::function<HRESULT(IHardwareInterface&, BSTR*)>;

class HardwareInterface : public BridgeTest {};

// Each row holds a getter as a lambda and the exact text it must give, so the texts are a fixed
// contract, down to the order of the resolutions and capabilities. The row's name is printed with
// a failure, as the loop alone would not tell which getter failed.
TEST_F(HardwareInterface, AnswersItsTexts) {
  const struct {
    const char* name;
    TextGetter get;
    const char16_t* expected;
  } cases[] = {
      {"FriendlyName", [](IHardwareInterface& h, BSTR* s) { return h.get_FriendlyName(s); }, u"Orbek Feedlark 5180"},
      {"SupportedResolutions", [](IHardwareInterface& h, BSTR* s) { return h.get_SupportedResolutions(s); },
       u"100,150,200,300,400,500,600"},
      {"SupportedImageCaps", [](IHardwareInterface& h, BSTR* s) { return h.get_SupportedImageCaps(s); },
       u"DUPLEX,MOIRE,INVERT,MULTITWAIN,CUSTOMDSDATA,DOUBLEFD,CHANNELID,MULTISCANNER,FLIPBACKSIDE"},
      {"ShortName", [](IHardwareInterface& h, BSTR* s) { return h.get_ShortName(s); }, u"FL 5180"},
  };
  auto hw = Create();
  ASSERT_TRUE(hw);
  for (const auto& c : cases) {
    // A new string for each row: a getter that answers S_OK but writes nothing leaves it empty,
    // and the comparison then fails instead of passing on the text of the row before.
    CComBSTR text;
    EXPECT_EQ(c.get(*hw, &text), S_OK) << c.name;
    EXPECT_EQ(text.view(), std::u16string_view(c.expected)) << c.name;
    // A BSTR stores its length in bytes without the terminator, so "FL 5180" with its 7 characters
    // must report 14. Comparing the text alone could miss a wrong length prefix.
    EXPECT_EQ(text.ByteLength(), std::char_traits<char16_t>::length(c.expected) * 2) << c.name;
  }
}

TEST_F(HardwareInterface, NamesNinetyNineEventsAfterTheTwoButtons) {
  auto hw = Create();
  short count = 0;
  ASSERT_EQ(hw->get_EventCount(&count), S_OK);
  EXPECT_EQ(count, 99);
  CComBSTR names;
  ASSERT_EQ(hw->get_EventNames(&names), S_OK);
  const std::string text = plat::toUtf8(names.view());
  const std::string prefix = "DUPLEX:SIMPLEX:";
  // An ASSERT, because the offsets below are counted from the end of this prefix and mean nothing
  // if it is not there.
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  // 99 names of three characters with 98 commas between them: 297 + 98 = 395, and with the 15
  // characters of the prefix 410 in all.
  EXPECT_EQ(text.size(), prefix.size() + 99 * 3 + 98);
  // Twelve characters are three names, each with its comma. The last twelve, checked next, begin
  // with a comma instead, since the list ends on a name.
  EXPECT_EQ(text.substr(prefix.size(), 12), "F01,F02,F03,");
  EXPECT_EQ(text.substr(text.size() - 12), ",F97,F98,F99");
  // The step from F09 to F10 shows that the numbers are padded to two digits, which the length sum
  // above relies on.
  EXPECT_NE(text.find(",F09,F10,F11,"), std::string::npos);
  EXPECT_NE(text.back(), ',');
}

TEST_F(HardwareInterface, AnswersItsFixedValues) {
  auto hw = Create();
  LONG mf = 0;
  EXPECT_EQ(hw->get_HasMFButton(&mf), S_OK);
  EXPECT_EQ(mf, 1);
  GUID id{}, properties{};
  // GetInterface and GetDevicePoperties both answer the class id of the scanner, so one id serves
  // for both questions.
  EXPECT_EQ(hw->GetInterface(&id), S_OK);
  EXPECT_EQ(id, CLSID_FL5180_Scanner);
  EXPECT_EQ(hw->GetDevicePoperties(&properties), S_OK);
  EXPECT_EQ(properties, CLSID_FL5180_Scanner);
  // Values that the refused getters must leave as they are: E_NOTIMPL comes with nothing written
  // to the caller's variables.
  LONG isis = 1234;
  CComBSTR driver(u"untouched");
  BSTR before = driver.m_str;
  EXPECT_EQ(hw->get_HasISISSupport(&isis), E_NOTIMPL);
  EXPECT_EQ(isis, 1234);
  // The raw m_str is passed and its pointer compared afterwards, not its text, so a getter that
  // replaced the string by an equal one would be noticed too.
  EXPECT_EQ(hw->get_ISISDriverName(&driver.m_str), E_NOTIMPL);
  EXPECT_EQ(driver.m_str, before);
}

// Each row passes null in one place and is otherwise valid, so E_POINTER can only come from that
// null. GetPresentation uses index 0 for this reason: with a bad index it would answer
// E_INVALIDARG first. GetLastError has two out pointers and gets a row for each.
TEST_F(HardwareInterface, RefusesNullOutPointers) {
  auto hw = Create();
  const struct {
    const char* name;
    std::function<HRESULT(IHardwareInterface&)> call;
  } cases[] = {
      {"FriendlyName", [](IHardwareInterface& h) { return h.get_FriendlyName(nullptr); }},
      {"EventCount", [](IHardwareInterface& h) { return h.get_EventCount(nullptr); }},
      {"EventNames", [](IHardwareInterface& h) { return h.get_EventNames(nullptr); }},
      {"SupportedResolutions", [](IHardwareInterface& h) { return h.get_SupportedResolutions(nullptr); }},
      {"GetPresentation", [](IHardwareInterface& h) { return h.GetPresentation(0, nullptr); }},
      {"GetInterface", [](IHardwareInterface& h) { return h.GetInterface(nullptr); }},
      {"GetDefaults", [](IHardwareInterface& h) { return h.GetDefaults(nullptr); }},
      {"GetLastError error",
       [](IHardwareInterface& h) {
         CComBSTR m;
         return h.GetLastError(nullptr, &m);
       }},
      {"GetLastError text",
       [](IHardwareInterface& h) {
         LONG e = 0;
         return h.GetLastError(&e, nullptr);
       }},
      {"HasMFButton", [](IHardwareInterface& h) { return h.get_HasMFButton(nullptr); }},
      {"SupportedImageCaps", [](IHardwareInterface& h) { return h.get_SupportedImageCaps(nullptr); }},
      {"ShortName", [](IHardwareInterface& h) { return h.get_ShortName(nullptr); }},
      {"GetDevicePoperties", [](IHardwareInterface& h) { return h.GetDevicePoperties(nullptr); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(*hw), E_POINTER) << c.name;
  // IsInstalled takes a null status and reports nothing.
  EXPECT_EQ(hw->IsInstalled(nullptr), S_OK);
}

TEST_F(HardwareInterface, GivesPicturesOfTheirSizes) {
  auto hw = Create();
  EXPECT_EQ(hw->GetPresentation(3, nullptr), E_INVALIDARG);  // the index is looked at first
  ComPtr<IPicture> picture;
  // 3 is the first index past the pictures, which are numbered 0 to 2. It is refused with a good
  // pointer as well as with null.
  EXPECT_EQ(hw->GetPresentation(3, picture.put()), E_INVALIDARG);
  const struct {
    ULONG index;
    LONG size;
  } cases[] = {{0, 36}, {1, 36}, {2, 48}};
  std::vector<std::vector<std::uint32_t>> seen;
  for (const auto& c : cases) {
    ASSERT_EQ(hw->GetPresentation(c.index, picture.put()), S_OK) << c.index;
    // The starting zeros differ from the expected values, so a getter that writes nothing fails
    // the checks below; their HRESULTs are not looked at.
    short type = 0;
    LONG width = 0, height = 0;
    picture->get_Type(&type);
    picture->get_Width(&width);
    picture->get_Height(&height);
    EXPECT_EQ(type, PICTYPE_ICON);
    EXPECT_EQ(width, c.size) << c.index;
    EXPECT_EQ(height, c.size) << c.index;
    // One 32-bit value for each pixel, 36 x 36 = 1296 or 48 x 48 = 2304. GetPixels is told the
    // room in pixels, not in bytes.
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    ASSERT_EQ(picture->GetPixels(pixels.data(), static_cast<ULONG>(pixels.size())), S_OK);
    // Drawn transparently: the corner is see-through, something is drawn.
    EXPECT_EQ(pixels.front() >> 24, 0u) << c.index;
    // The top byte of a pixel is its alpha. At least one fully opaque pixel is needed, otherwise a
    // wholly transparent picture would pass the corner check.
    EXPECT_NE(std::count_if(pixels.begin(), pixels.end(), [](std::uint32_t p) { return (p >> 24) == 0xFF; }), 0)
        << c.index;
    seen.push_back(pixels);
  }
  // Both pictures are 36 x 36, so the vectors have the same length and the difference has to lie
  // in the pixels themselves.
  EXPECT_NE(seen[0], seen[1]);  // the left and the right button
}

// GetDefaults allocates a new record for each call and the caller owns it. The test checks the
// fields, lets a scan step change the copy, and then asks for a second copy to see that the
// object's own values did not move.
TEST_F(HardwareInterface, GivesACopyOfItsScanInformation) {
  auto hw = Create();
  _TPSCANINFO* info = nullptr;
  ASSERT_EQ(hw->GetDefaults(&info), S_OK);
  ASSERT_NE(info, nullptr);
  // The fields go through std::int64_t so that members of different integer types fit one table
  // and one loop. Some values depend on each other: 1700 pixels of 1 bit are 212.5 bytes, rounded
  // up to a WidthBytes of 213.
  const struct {
    const char* name;
    std::int64_t actual, expected;
  } fields[] = {
      {"Flatbed", info->Flatbed, 1},
      {"Sheetfed", info->Sheetfed, 0},
      {"ADF", info->ADF, 2},
      {"TPA", info->TPA, 0},
      {"Endorser", info->Endorser, 0},
      {"OpticalXResolution", info->OpticalXResolution, 600},
      {"OpticalYResolution", info->OpticalYResolution, 600},
      {"MaxBitDepthPerPixel", info->MaxBitDepthPerPixel, 16},
      {"BedWidth", info->BedWidth, 8500},
      {"BedHeight", info->BedHeight, 14000},
      {"ADFBedWidth", info->ADFBedWidth, 8500},
      {"ADFBedHeight", info->ADFBedHeight, 36000},
      {"ADFMaxPages", info->ADFMaxPages, 50},
      {"SupportedCompressionType", info->SupportedCompressionType, 0},
      {"SupportedDataTypes", info->SupportedDataTypes, 0x28200807},
      {"WidthPixels", info->WidthPixels, 1700},
      {"WidthBytes", info->WidthBytes, 213},
      {"Lines", info->Lines, 2200},
      {"DataType", info->DataType, 1},
      {"PixelBits", info->PixelBits, 1},
      {"Intensity", info->Intensity, 50},
      {"Contrast", info->Contrast, 50},
      {"Threshold", info->Threshold, 50},
      {"Xresolution", info->Xresolution, 200},
      {"Yresolution", info->Yresolution, 200},
      {"RedGamma", info->RedGamma, 185},
      {"GreenGamma", info->GreenGamma, 185},
      {"BlueGamma", info->BlueGamma, 185},
      {"Window.xPos", info->Window.xPos, 0},
      {"Window.yPos", info->Window.yPos, 0},
      {"Window.xExtent", info->Window.xExtent, 1700},
      {"Window.yExtent", info->Window.yExtent, 2200},
      {"ToneMapParams.Saturation", info->ToneMapParams.Saturation, 0},
      {"ToneMapParams.GreyGamma", info->ToneMapParams.GreyGamma, 0},
      {"ScanHardware", info->ScanHardware, 2},
      {"Duplex", info->Duplex, 0},
      {"ColorDropOut", info->ColorDropOut, 0},
      {"Negative", info->Negative, 0},
      {"Mirror", info->Mirror, 0},
      {"AutoBack", info->AutoBack, 0},
      {"ScanDirection", info->ScanDirection, 0},
      {"Demoire", info->Demoire, 0},
      {"ToneMap", info->ToneMap, 0},
      {"Compression", info->Compression, 0},
      {"RawDataFormat", info->RawDataFormat, 0},
      {"RawPixelOrder", info->RawPixelOrder, 1},
      {"bNeedDataAlignment", info->bNeedDataAlignment, 1},
      {"DelayBetweenRead", info->DelayBetweenRead, 0},
      {"MaxBufferSize", info->MaxBufferSize, 64000},
      {"Value", info->Value, 0},
      {"LinesScanned", info->LinesScanned, 0},
      {"PagesScanned", info->PagesScanned, 0},
      {"ActiveSide", info->ActiveSide, 0},
  };
  for (const auto& f : fields) EXPECT_EQ(f.actual, f.expected) << f.name;

  // CONFIG changes the launcher's record, not the object's own.
  info->Window = {0, 0, 850, 1100};
  // Data type 4 makes CONFIG set PixelBits to 24 where the default record has 1, so the check
  // below proves that the step wrote into the record passed to it.
  info->DataType = 4;
  // The source has to be opened first, since CONFIG fails before INITIALIZE and would then leave
  // the record unchanged. The null status is allowed.
  ASSERT_EQ(hw->ScanCommand(TPSCAN_INITIALIZE, info, nullptr), S_OK);
  LONG written = 0;
  EXPECT_EQ(hw->Scan(TPSCAN_CONFIG, info, 0, nullptr, &written), S_OK);
  EXPECT_EQ(info->PixelBits, 24);
  _TPSCANINFO* again = nullptr;
  ASSERT_EQ(hw->GetDefaults(&again), S_OK);
  // The first copy is still held here on purpose. Had it been freed before the second call, the
  // allocator could have given out the same address again and the comparison would prove nothing.
  EXPECT_NE(again, info);
  const _TPSCANINFO defaults = FL5180DefaultScanInfo();
  // Compares the whole record byte by byte, so a field that the table above does not list is
  // covered too.
  EXPECT_EQ(std::memcmp(again, &defaults, sizeof(_TPSCANINFO)), 0);
  plat::com::coTaskMemFree(again);
  plat::com::coTaskMemFree(info);
}

// The copy's memory cannot be had: nothing is handed out.
TEST_F(HardwareInterface, ReportsAFailedAllocationOfTheRecord) {
  auto hw = Create();
  // A made-up address that is only compared, not followed. It must come back unchanged: on failure
  // GetDefaults neither writes null nor a pointer.
  _TPSCANINFO* info = reinterpret_cast<_TPSCANINFO*>(0x1);
  // Armed only after Create, so that creating the object cannot use up the one failure meant for
  // GetDefaults.
  plat::com::failNextTaskMemAllocations(1);
  EXPECT_EQ(hw->GetDefaults(&info), E_OUTOFMEMORY);
  EXPECT_EQ(info, reinterpret_cast<_TPSCANINFO*>(0x1));
  // Clears the counter, so that a failure which was not used up cannot reach a later test in the
  // same process.
  plat::com::failNextTaskMemAllocations(0);
}

// GetLastError gives the status of the last command as a number and a null text. Both variables
// start with other values, so each must really be overwritten: the stale string has to become a
// null BSTR, not stay or turn into an allocated empty one.
TEST_F(HardwareInterface, ReportsTheLastStatusWithNoText) {
  auto hw = Create();
  LONG error = -1;
  CComBSTR text(u"stale");
  _TPSTATUS status = TPHARDWARE_STATUS_FAIL;
  _TPSCANINFO info = FL5180DefaultScanInfo();
  // A command that succeeds without a source, used here to set the kept status to 0.
  ASSERT_EQ(hw->ScanCommand(TPSCAN_GETMINWIDTH, &info, &status), S_OK);
  ASSERT_EQ(hw->GetLastError(&error, &text), S_OK);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(text.m_str, nullptr);
  // A failure is kept until the next command.
  ASSERT_EQ(hw->ScanCommand(TPSCAN_GETADFSTATUS, &info, &status), S_OK);
  EXPECT_EQ(status, TPHARDWARE_STATUS_FAIL);  // no source opened yet
  ASSERT_EQ(hw->GetLastError(&error, &text), S_OK);
  // The status is a LONG and negative when it stands for a failure, so it is compared as an
  // unsigned bit pattern. ScanCommand itself still answered S_OK: a failing command shows in the
  // status, not in the HRESULT.
  EXPECT_EQ(static_cast<std::uint32_t>(error), 0xC0000000u);
}

TEST_F(HardwareInterface, AnswersItsInterfacesAndMayBeAggregated) {
  auto hw = Create();
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(hw.queryInterface(IID_IUnknown, unknown), S_OK);
  ComPtr<IUnknown> other;
  EXPECT_EQ(hw.queryInterface(IID_IPicture, other), E_NOINTERFACE);

  // Aggregated: the inner unknown comes back only when IUnknown is asked for.
  struct Outer final : IUnknown {
    // Refuses every interface, so an answer obtained further down cannot have come from the outer
    // object. The out pointer is nulled, as COM asks of a failing QueryInterface.
    HRESULT QueryInterface(REFIID, void** object) override {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    // Fixed counts are enough, because the object lives on the stack and is not deleted through
    // Release.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
  } outer;
  ComPtr<IClassFactory> factory = ComPtr<IClassFactory>::adopt(CreateFL5180ClassObject());
  ComPtr<IHardwareInterface> refused;
  // COM allows a creation with an outer object only when IUnknown is asked for, since only the
  // inner IUnknown keeps its own identity; the other interfaces pass their IUnknown calls to the
  // outer object.
  EXPECT_EQ(factory->CreateInstance(&outer, IID_IHardwareInterface, refused.putVoid()), CLASS_E_NOAGGREGATION);
  ComPtr<IUnknown> inner;
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, inner.putVoid()), S_OK);
  ComPtr<IHardwareInterface> through;
  // The inner unknown answers this itself. Both pointers are declared after outer and so released
  // before it goes, which matters because releasing an aggregated interface may call into the
  // outer object.
  EXPECT_EQ(inner.queryInterface(IID_IHardwareInterface, through), S_OK);
}

TEST_F(HardwareInterface, EveryLiveObjectHoldsTheModule) {
  // The count is compared with its value at the start and not with zero, so other holders of the
  // module do not disturb the test. The inner scope ends the object's life before the last check.
  const LONG before = TP4HALModule().GetLockCount();
  {
    auto hw = Create();
    EXPECT_EQ(TP4HALModule().GetLockCount(), before + 1);
  }
  EXPECT_EQ(TP4HALModule().GetLockCount(), before);
}

// The DisableButtons setting of the model's key in the 32-bit view removes one source.
TEST_F(HardwareInterface, TakesASourceAwayAsDisableButtonsSays) {
  // Only the bits of 0xC000 count. 0x8000 takes the ADF away (2 becomes 0), 0x4000 the flatbed (1
  // becomes 0). With both set the ADF goes and the flatbed stays, so the device keeps one source.
  // 0x0100 and 0xFFFF3FFF have neither bit and change nothing.
  const struct {
    DWORD value;
    LONG flatbed, adf;
  } cases[] = {{0, 1, 2}, {0xC000, 1, 0}, {0x8000, 1, 0}, {0x4000, 0, 2}, {0x0100, 1, 2}, {0xFFFF3FFF, 1, 2}};
  for (const auto& c : cases) {
    reg::Key key;
    ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, u"Software\\Merrowind\\FL5180",
                               reg::KEY_ALL_ACCESS | reg::KEY_WOW64_32KEY, key),
              0u);
    ASSERT_EQ(key.setDword(u"DisableButtons", c.value), 0u);
    // A new object for each value, made after the value is written, so that its mask and record
    // belong to this row and not to an earlier one.
    auto hw = Create();
    EXPECT_EQ(Object(hw).GetDisableButtonsMask(), c.value & 0xC000) << std::hex << c.value;
    EXPECT_EQ(Object(hw).ScanInfo().Flatbed, c.flatbed) << std::hex << c.value;
    EXPECT_EQ(Object(hw).ScanInfo().ADF, c.adf) << std::hex << c.value;
  }
}

TEST_F(HardwareInterface, ReadsDisableButtonsFromThe32BitViewOnly) {
  reg::Key key;
  ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, u"Software\\Merrowind\\FL5180",
                             reg::KEY_ALL_ACCESS | reg::KEY_WOW64_64KEY, key),
            0u);
  // The same value written to the 32-bit view would set ADF to 0. Here it lies in the 64-bit view,
  // and the mask must stay 0 and ADF 2.
  ASSERT_EQ(key.setDword(u"DisableButtons", 0x8000), 0u);
  auto hw = Create();
  EXPECT_EQ(Object(hw).GetDisableButtonsMask(), 0u);
  EXPECT_EQ(Object(hw).ScanInfo().ADF, 2);
}

TEST_F(HardwareInterface, LeavesASingleSourceModelAlone) {
  reg::Key key;
  ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, u"Software\\Merrowind\\FL5180",
                             reg::KEY_ALL_ACCESS | reg::KEY_WOW64_32KEY, key),
            0u);
  ASSERT_EQ(key.setDword(u"DisableButtons", 0xC000), 0u);
  // The device is built directly, without the class object, because the test needs a record with a
  // flatbed only. Its model name is the last part of the key written above.
  struct OneSource : CTP4PLXHAL {
    OneSource() {
      m_strShortModelName = u"FL5180";
      m_scanInfo.Flatbed = 1;
      m_scanInfo.ADF = 0;
    }
  } device;
  // The setting asks for both sources to go, but the one source left is not taken. Nothing is
  // removed and the answer is still true.
  EXPECT_TRUE(device.ApplyDisableButtons());
  EXPECT_EQ(device.ScanInfo().Flatbed, 1);
  EXPECT_EQ(device.ScanInfo().ADF, 0);
}

}  // namespace
