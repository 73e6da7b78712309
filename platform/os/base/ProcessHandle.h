// A descriptor of one process (a pidfd): it names that process and no other, also once its
// id is given to another, so that what is checked and what is signalled are one process.
#pragma once

#include <memory>

#include "platform/os/base/Types.h"
#include "platform/os/base/UniqueFd.h"

namespace plat {

class ProcessHandle {
 public:
  // The process that has the id now; none when no process has it, or the system gives no
  // descriptor of it.
  static std::shared_ptr<const ProcessHandle> open(DWORD pid);

  DWORD pid() const { return m_pid; }
  // The descriptor, for poll(2): readable once the process has ended.
  int fd() const { return m_fd.get(); }
  // Whether the process has not ended (one ended and not yet waited for has).
  bool alive() const;
  // Sends the signal to the process, never to another that took its id; false when it has
  // ended or may not be signalled.
  bool signal(int signal) const;

 private:
  ProcessHandle(DWORD pid, int fd) : m_pid(pid), m_fd(fd) {}
  DWORD m_pid;
  UniqueFd m_fd;
};

}  // namespace plat
