// Processes held at their end through the kernel's process tracing: an exit stop.
#include "tools/tests/EndHold.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "testsupport/MachineRoot.h"

namespace tool_tests {

EndHold::EndHold(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) {
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT)) == 0)
      m_traced.push_back({pid});
    else
      m_refusal += "process " + std::to_string(pid) + " cannot be traced: " + std::strerror(errno) + "; ";
  }
}

EndHold::~EndHold() { releaseAll(); }

bool EndHold::allDone() const {
  for (const Traced& t : m_traced)
    if (!t.done) return false;
  return true;
}

// Takes what happened to a traced process: its exit stop holds it; any other stop (a signal
// on its way to it) lets it go on with that signal.
void EndHold::poll(Traced& t) {
  if (t.done || t.atEnd) return;
  int status = 0;
  const pid_t r = ::waitpid(t.pid, &status, WNOHANG | __WALL);
  if (r < 0) t.done = true;
  if (r <= 0) return;
  if (WIFEXITED(status) || WIFSIGNALED(status)) {
    t.done = true;
  } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
    t.atEnd = true;
    t.atEndSince = std::chrono::steady_clock::now();
  } else if (WIFSTOPPED(status)) {
    const bool eventStop = (status >> 16) != 0;
    ::ptrace(PTRACE_CONT, t.pid, nullptr, reinterpret_cast<void*>(eventStop ? 0L : long{WSTOPSIG(status)}));
  }
}

bool EndHold::returnedBeforeTheirEnd(const std::function<bool()>& returned, std::chrono::milliseconds holdFor) {
  using Clock = std::chrono::steady_clock;
  const auto bound = Clock::now() + std::chrono::milliseconds(testsupport::kLongWaitMs);
  bool early = false;
  for (;;) {
    for (Traced& t : m_traced) {
      poll(t);
      if (t.atEnd && !t.done && Clock::now() - t.atEndSince >= holdFor) {
        release(t);
        t.done = true;
      }
    }
    if (returned()) {
      early = !allDone();
      break;
    }
    if (allDone() || Clock::now() >= bound) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  releaseAll();
  return early;
}

// A traced process lets go only while stopped: one that runs is stopped first (unless it
// ends meanwhile). A signal it was stopped for goes on with it.
void EndHold::release(Traced& t) {
  long signal = 0;
  if (!t.atEnd) {
    int status = 0;
    if (::ptrace(PTRACE_INTERRUPT, t.pid, nullptr, nullptr) != 0 || ::waitpid(t.pid, &status, __WALL) != t.pid ||
        !WIFSTOPPED(status))
      return;
    if ((status >> 16) == 0) signal = WSTOPSIG(status);
  }
  ::ptrace(PTRACE_DETACH, t.pid, nullptr, reinterpret_cast<void*>(signal));
}

void EndHold::releaseAll() {
  for (Traced& t : m_traced)
    if (!t.done) release(t);
  m_traced.clear();
}

}  // namespace tool_tests
