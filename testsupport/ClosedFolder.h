// Folders closed to writing, for tests of programs that must refuse them. The superuser
// writes into any folder; where the tests run as the superuser, the code under test gives up
// that right (ObeyFolderPermissions, runProgram's obeyFolderPermissions), so that the
// folder's own permissions hold for it as they would for any user.
#pragma once

#include <filesystem>

namespace testsupport {

// A folder (made when missing) that nobody may write into while this lives; writable again
// afterwards, so that the machine root can be removed.
class ClosedFolder {
 public:
  explicit ClosedFolder(std::filesystem::path folder);
  ~ClosedFolder();
  ClosedFolder(const ClosedFolder&) = delete;
  ClosedFolder& operator=(const ClosedFolder&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  // Opens the folder for writing again before the end.
  void open();

 private:
  std::filesystem::path m_path;
};

// While it lives, the calling thread obeys the permissions of folders and files also when it
// runs as the superuser. Nothing changes for an account that obeys them anyway.
class ObeyFolderPermissions {
 public:
  ObeyFolderPermissions();
  ~ObeyFolderPermissions();
  ObeyFolderPermissions(const ObeyFolderPermissions&) = delete;
  ObeyFolderPermissions& operator=(const ObeyFolderPermissions&) = delete;

 private:
  bool m_dropped = false;
};

// For a forked child about to start a program: the program obeys the permissions of folders
// and files also when it runs as the superuser. False when that right could not be given up.
bool obeyFolderPermissionsAfterExec();

}  // namespace testsupport
