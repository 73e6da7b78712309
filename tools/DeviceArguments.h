// The device commands' words read in one place: the device a command names (--device's
// value, or unplug's and replug's argument) and the words left for the command, so that a
// line the program cannot take is refused before anything is done.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace machine_tool {

struct DeviceArguments {
  std::optional<std::string> device;  // the device named, if any
  bool forGood = false;               // unplug --for-good
  std::vector<std::string> rest;      // the command's other words, in order
};

// Reads the words of a device command (plug, unplug, replug, paper, button, cover, devices).
// Throws UsageError for --device without a value, a second device, and an option unplug or
// replug does not take.
DeviceArguments readDeviceArguments(const std::string& command, const std::vector<std::string>& args);

}  // namespace machine_tool
