// Forked child processes of the tests, waited for with a bound and ended when they
// outlive it.
#include "ForkedChild.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace testsupport {

std::string ChildEnd::describe() const {
  switch (way) {
    case Way::Exited:
      return "exited with " + std::to_string(code);
    case Way::Signalled:
      return "killed by signal " + std::to_string(code) + " (" + strsignal(code) + ")";
    case Way::TimedOut:
      return "still running after " + std::to_string(code) + " ms (killed then)";
    case Way::Lost:
      break;
  }
  return "not to be waited for (" + std::string(std::strerror(code)) + ")";
}

std::ostream& operator<<(std::ostream& out, const ChildEnd& end) { return out << end.describe(); }

ForkedChild::ForkedChild(const std::function<int()>& body) {
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
      rc = 98;
    }
    _exit(rc);
  }
}

ForkedChild::~ForkedChild() { kill(); }

// Reaps the child if it has ended (one waitpid with options): its end is kept, and the
// pid is -1 from then on.
void ForkedChild::reap(int options) {
  int status = 0;
  const pid_t r = waitpid(m_pid, &status, options);
  if (r == 0) return;
  if (r < 0) {
    m_end = {ChildEnd::Way::Lost, errno};
  } else if (WIFEXITED(status)) {
    m_end = {ChildEnd::Way::Exited, WEXITSTATUS(status)};
  } else {
    m_end = {ChildEnd::Way::Signalled, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
  }
  m_pid = -1;
}

ChildEnd ForkedChild::wait(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (m_pid > 0) {
    reap(WNOHANG);
    if (m_pid <= 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill();
      m_end = {ChildEnd::Way::TimedOut, timeoutMs};
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return m_end;
}

void ForkedChild::kill() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  reap(0);
}

}  // namespace testsupport
