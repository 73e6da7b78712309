/*
 * Opens a pidfd for a process id and from then on asks the kernel about that descriptor, never
 * about the id again.
 */
#include "platform/os/base/ProcessHandle.h"

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat {

std::shared_ptr<const ProcessHandle> ProcessHandle::open(DWORD pid) {
  if (pid == 0) return nullptr;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
  if (fd < 0) return nullptr;
  return std::shared_ptr<const ProcessHandle>(new ProcessHandle(pid, fd));
}

bool ProcessHandle::alive() const {
  // The descriptor becomes readable when the process ends.
  pollfd p{m_fd.get(), POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  // With a zero timeout, 0 means still running; a poll error leaves -1, which counts as ended.
  return ready == 0;
}

bool ProcessHandle::signal(int signal) const {
  return ::syscall(SYS_pidfd_send_signal, m_fd.get(), signal, nullptr, 0u) == 0;
}

}  // namespace plat
