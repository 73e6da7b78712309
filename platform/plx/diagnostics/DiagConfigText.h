// The text of the diagnostics configuration file (its format is described in
// DiagConfig.h) and what it configures: the emitter's path and each application's
// features with their levels, in file order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/os/base/Text.h"
#include "platform/os/base/Types.h"

namespace plat::plx::diag_text {

struct Feature {
  std::u16string name;
  LONG level = 0;
  bool operator==(const Feature&) const = default;
};

struct Application {
  std::u16string name;
  std::vector<Feature> features;
  bool operator==(const Application&) const = default;
};

struct Configuration {
  std::u16string emitterPath;
  std::vector<Application> applications;
  bool operator==(const Configuration&) const = default;

  const Application* find(std::u16string_view app) const {
    for (const auto& a : applications)
      if (iequals(a.name, app)) return &a;
    return nullptr;
  }
  LONG level(std::u16string_view app, std::u16string_view feature) const {
    if (const Application* a = find(app))
      for (const auto& f : a->features)
        if (iequals(f.name, feature)) return f.level;
    return 0;
  }
};

// The configuration the file's bytes (UTF-8, optional byte-order mark) describe. Any
// text gives one: lines it does not understand are ignored.
Configuration parseConfiguration(std::string_view text);

}  // namespace plat::plx::diag_text
