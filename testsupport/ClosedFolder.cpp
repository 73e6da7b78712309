/*
 * Closes a folder through its mode bits and, since root's capabilities override those bits, takes
 * those capabilities away: from the calling thread for an object's lifetime, or from the program a
 * child execs next.
 */
#include "ClosedFolder.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

namespace testsupport {

namespace {

constexpr unsigned kOverrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};

struct ThreadCapabilities {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  bool read() { return ::syscall(SYS_capget, &header, data) == 0; }
  bool write() { return ::syscall(SYS_capset, &header, data) == 0; }
};

}  // namespace

ClosedFolder::ClosedFolder(std::filesystem::path folder) : m_path(std::move(folder)) {
  std::error_code ec;
  std::filesystem::create_directories(m_path, ec);
  ::chmod(m_path.c_str(), 0555);
}

ClosedFolder::~ClosedFolder() { open(); }

void ClosedFolder::open() { ::chmod(m_path.c_str(), 0755); }

ObeyFolderPermissions::ObeyFolderPermissions() {
  if (::geteuid() != 0) return;
  ThreadCapabilities caps;
  if (!caps.read()) return;
  // Only the effective set loses the bits; they stay in the permitted set, which lets the
  // destructor raise them again. Both capabilities number below 32, so data[0] holds them.
  for (unsigned cap : kOverrides) caps.data[0].effective &= ~(1u << cap);
  m_dropped = caps.write();
}

ObeyFolderPermissions::~ObeyFolderPermissions() {
  if (!m_dropped) return;
  ThreadCapabilities caps;
  if (!caps.read()) return;
  for (unsigned cap : kOverrides) caps.data[0].effective |= (1u << cap);
  caps.write();
}

bool obeyFolderPermissionsAfterExec() {
  if (::geteuid() != 0) return true;
  // Root regains capabilities at exec, so the bounding set, which limits what exec grants, is cut
  // instead.
  for (unsigned cap : kOverrides)
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  return true;
}

}  // namespace testsupport
