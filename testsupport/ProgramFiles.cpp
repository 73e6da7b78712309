#include "testsupport/ProgramFiles.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

const char* fl5180ProgramFile(const char* relative) {
  static std::mutex guard;
  // Never destroyed: a test's static objects may still name files while the process ends.
  static auto* const paths = new std::map<std::string, std::string>;
  static const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  std::lock_guard lock(guard);
  auto [at, added] = paths->try_emplace(relative);
  if (added) at->second = (folder / relative).lexically_normal().string();
  return at->second.c_str();
}
