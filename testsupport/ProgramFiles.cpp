#include "testsupport/ProgramFiles.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/os/base/Process.h"

const char* fl5180ProgramFile(const char* relative) {
  static std::mutex guard;
  // Never destroyed: a test's static objects may still name files while the process ends.
  static auto* const paths = new std::map<std::string, std::string>;
  static const std::filesystem::path folder = plat::mainExecutablePath().parent_path();
  std::lock_guard lock(guard);
  auto [at, added] = paths->try_emplace(relative);
  if (added) at->second = (folder / relative).lexically_normal().string();
  return at->second.c_str();
}
