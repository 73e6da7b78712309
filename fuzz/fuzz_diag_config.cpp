// The diagnostics configuration file's text, as the configuration server reads it
// whenever the file changed: every query afterwards answers from what it gave.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/FuzzInput.h"
#include "platform/plx/diagnostics/DiagConfigText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using plat::plx::diag_text::parseConfiguration;
  const auto config = parseConfiguration(std::string_view(reinterpret_cast<const char*>(data), size));
  // The queries the server answers: each application's features by name. Sections and
  // features of one name (in any case) are merged, so each query finds the one it names.
  for (const auto& app : config.applications) {
    if (config.find(app.name) != &app) __builtin_trap();
    for (const auto& feature : app.features)
      if (config.level(app.name, feature.name) != feature.level) __builtin_trap();
  }
  return 0;
}
