// Registers, as the library's XML resource 110, the built-in device description with
// values offered that the built-in one never offers: JPEG transfer in every stream's
// format ("JPEGTransfer" Off or On, "CompressionRatio" and "CompressionSubSamping"), and
// the dropout filters "Red", "Green" and "Blue" beside "None". Compiled only into the
// test copy of the driver library, which the tests of these values load.
#include <string>
#include <string_view>
#include <vector>

#include "lld/settings/DeviceDescription.h"
#include "lld/settings/ModuleResources.h"

extern const char16_t kDeviceDescriptionText[];

namespace {

constexpr std::u16string_view kJpegAfter = u"</Compressions>";
constexpr std::u16string_view kJpegItems =
    u"\n<JPEGTransfer><Enum><Value IsCurrent=\"true\" IsDefault=\"true\">Off</Value><Value>On</Value></Enum>"
    u"</JPEGTransfer>"
    u"\n<CompressionRatio><Range><Value Minimum=\"1\" Maximum=\"255\" Step=\"1\" Default=\"74\">74</Value></Range>"
    u"</CompressionRatio>"
    u"\n<CompressionSubSamping><Enum><Value IsCurrent=\"true\" IsDefault=\"true\">1</Value><Value>2</Value>"
    u"<Value>3</Value></Enum></CompressionSubSamping>";
constexpr std::u16string_view kFilters = u"<Filters>";
constexpr std::u16string_view kFilterValues = u"<Value>Red</Value><Value>Green</Value><Value>Blue</Value>";

// Inserts items at every mark: right after it or, when `before` is given, in front of
// the first `before` that follows it.
std::u16string InsertEverywhere(std::u16string text, std::u16string_view mark, std::u16string_view before,
                                std::u16string_view items) {
  for (std::size_t at = text.find(mark); at != std::u16string::npos; at = text.find(mark, at)) {
    at += mark.size();
    if (!before.empty()) at = text.find(before, at);
    if (at == std::u16string::npos) break;
    text.insert(at, items);
    at += items.size();
  }
  return text;
}

std::u16string ExtendedDescription() {
  std::u16string text = InsertEverywhere(kDeviceDescriptionText, kJpegAfter, u"", kJpegItems);
  return InsertEverywhere(std::move(text), kFilters, u"</Enum>", kFilterValues);
}

const std::vector<BYTE> g_descriptionBytes = MakeXmlResource(ExtendedDescription());
const ModuleResource g_description(u"XML", IDR_XML_SUPPORTED_SETTINGS, g_descriptionBytes.data(),
                                   g_descriptionBytes.size());

}  // namespace
