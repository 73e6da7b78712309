// Registers, as the library's XML resource 110, the built-in device description with
// JPEG transfer offered in every stream's format: "JPEGTransfer" (Off or On),
// "CompressionRatio" and "CompressionSubSamping". Compiled only into the test copy of
// the driver library, which the JPEG scan tests load.
#include <string>
#include <string_view>
#include <vector>

#include "lld/DeviceDescription.h"
#include "lld/ModuleResources.h"

extern const char16_t kDeviceDescriptionText[];

namespace {

constexpr std::u16string_view kAfter = u"</Compressions>";
constexpr std::u16string_view kJpegItems =
    u"\n<JPEGTransfer><Enum><Value IsCurrent=\"true\" IsDefault=\"true\">Off</Value><Value>On</Value></Enum>"
    u"</JPEGTransfer>"
    u"\n<CompressionRatio><Range><Value Minimum=\"1\" Maximum=\"255\" Step=\"1\" Default=\"74\">74</Value></Range>"
    u"</CompressionRatio>"
    u"\n<CompressionSubSamping><Enum><Value IsCurrent=\"true\" IsDefault=\"true\">1</Value><Value>2</Value>"
    u"<Value>3</Value></Enum></CompressionSubSamping>";

std::u16string WithJpegTransfer(std::u16string text) {
  for (std::size_t at = text.find(kAfter); at != std::u16string::npos; at = text.find(kAfter, at)) {
    at += kAfter.size();
    text.insert(at, kJpegItems);
    at += kJpegItems.size();
  }
  return text;
}

const std::vector<BYTE> g_descriptionBytes = MakeXmlResource(WithJpegTransfer(kDeviceDescriptionText));
const ModuleResource g_description(u"XML", IDR_XML_SUPPORTED_SETTINGS, g_descriptionBytes.data(),
                                   g_descriptionBytes.size());

}  // namespace
