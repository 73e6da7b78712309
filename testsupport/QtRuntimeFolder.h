// Qt's per-user runtime folder (XDG_RUNTIME_DIR) for a test: without one Qt makes
// "runtime-<user>" in the temporary folder and leaves it there. The folder is private to
// its account (mode 0700) and lies inside the test's own root, so it goes with the root;
// the variable is set back when the object goes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace testsupport {

class QtRuntimeFolder {
 public:
  // A folder "qt-runtime" inside root.
  explicit QtRuntimeFolder(const std::filesystem::path& root);
  // A root of its own in the temporary folder, removed with the object: for a test
  // program's application object, made before any test's root.
  QtRuntimeFolder();
  ~QtRuntimeFolder();
  QtRuntimeFolder(const QtRuntimeFolder&) = delete;
  QtRuntimeFolder& operator=(const QtRuntimeFolder&) = delete;
  const std::filesystem::path& path() const { return m_folder; }

 private:
  void use(const std::filesystem::path& folder);
  std::filesystem::path m_folder;
  std::filesystem::path m_ownRoot;  // removed with the object when made here
  std::optional<std::string> m_previous;
};

}  // namespace testsupport
