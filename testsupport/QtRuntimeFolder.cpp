/*
 * Points XDG_RUNTIME_DIR at a private folder for the object's life, then restores the variable and
 * removes the folder.
 */
#include "testsupport/QtRuntimeFolder.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

QtRuntimeFolder::QtRuntimeFolder(const std::filesystem::path& root) { use(root / "qt-runtime"); }

QtRuntimeFolder::QtRuntimeFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fl5180-qt-XXXXXX";
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  m_ownRoot = templ;
  use(m_ownRoot / "qt-runtime");
}

void QtRuntimeFolder::use(const std::filesystem::path& folder) {
  m_folder = folder;
  std::filesystem::create_directories(m_folder);
  // Qt takes only a folder of its own account that no other account may enter.
  ::chmod(m_folder.c_str(), 0700);
  // Copied before setenv, which may invalidate getenv's pointer; left empty when the variable was
  // unset, so the destructor unsets it again.
  if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) m_previous = previous;
  ::setenv("XDG_RUNTIME_DIR", m_folder.c_str(), 1);
}

QtRuntimeFolder::~QtRuntimeFolder() {
  if (m_previous)
    ::setenv("XDG_RUNTIME_DIR", m_previous->c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // A root passed in stays with its owner; only the folder inside it goes. The error code keeps
  // the destructor from throwing.
  std::filesystem::remove_all(m_ownRoot.empty() ? m_folder : m_ownRoot, ec);
}

}  // namespace testsupport
