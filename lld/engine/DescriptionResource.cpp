// Registers the built-in device description as the library's XML resource 110. This
// file is compiled into the library itself (and into the tests that need the
// resource), never taken from an archive: nothing refers to it, so an archive member
// would be dropped by the linker together with its registration.
#include <vector>

#include "lld/settings/DeviceDescription.h"
#include "lld/settings/ModuleResources.h"

extern const char16_t kDeviceDescriptionText[];

namespace {

const std::vector<BYTE> g_descriptionBytes = MakeXmlResource(kDeviceDescriptionText);
const ModuleResource g_description(u"XML", IDR_XML_SUPPORTED_SETTINGS, g_descriptionBytes.data(),
                                   g_descriptionBytes.size());

}  // namespace
