/*
 * Splits a device command's words in one pass into the device named, the --for-good flag and the
 * rest, throwing at the first word it cannot take.
 */
#include "tools/DeviceArguments.h"

#include "tools/UsageError.h"

namespace machine_tool {

namespace {

void nameDevice(DeviceArguments& read, const std::string& device) {
  // Both ways of naming a device end here, so "unplug A --device B" is refused, even when A equals
  // B.
  if (read.device) throw UsageError("one device at a time: " + *read.device + " and " + device);
  read.device = device;
}

// unplug and replug name their device as their argument, or with --device.
void readOwnWord(const std::string& command, const std::string& word, DeviceArguments& read) {
  // A repeated --for-good fails this test and is refused below like any other dashed word.
  if (command == "unplug" && word == "--for-good" && !read.forGood) {
    read.forGood = true;
    return;
  }
  if (word.empty() || word[0] == '-')
    throw UsageError(command == "unplug" ? "unplug takes [<instance|path>] [--for-good]"
                                         : "replug takes [<instance|path>]");
  nameDevice(read, word);
}

}  // namespace

DeviceArguments readDeviceArguments(const std::string& command, const std::vector<std::string>& args) {
  const bool namesItsDevice = command == "unplug" || command == "replug";
  DeviceArguments read;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--device") {
      if (i + 1 >= args.size() || args[i + 1].empty()) throw UsageError("--device takes <instance|path>");
      // Stepping i past the value keeps it from being read again as a word; it may start with a
      // dash.
      nameDevice(read, args[++i]);
    } else if (namesItsDevice) {
      readOwnWord(command, args[i], read);
    } else {
      read.rest.push_back(args[i]);
    }
  }
  return read;
}

}  // namespace machine_tool
