// Child processes for tests that need several processes: a forked child running a
// function, and how it ended (its exit status, the signal that killed it, or its wait's
// bound run out, when the test ends it).
#pragma once

#include <sys/types.h>

#include <functional>
#include <iosfwd>
#include <string>

namespace testsupport {

// How a child process ended. Compared with a number, it is "exited with that status";
// printed (as tests print it on a failure) it says which way it ended.
struct ChildEnd {
  enum class Way {
    Exited,     // code: its exit status
    Signalled,  // code: the signal that killed it
    TimedOut,   // code: the wait's bound in ms; the child was then killed and reaped
    Lost,       // code: errno of a wait that found no such child
  };
  Way way = Way::Lost;
  int code = 0;

  bool exitedWith(int status) const { return way == Way::Exited && code == status; }
  bool killedBy(int signal) const { return way == Way::Signalled && code == signal; }
  bool timedOut() const { return way == Way::TimedOut; }
  std::string describe() const;

  friend bool operator==(const ChildEnd& end, int status) { return end.exitedWith(status); }
  friend bool operator==(const ChildEnd&, const ChildEnd&) = default;
};

std::ostream& operator<<(std::ostream& out, const ChildEnd& end);

// A forked child process running a function; its return value is the exit status.
// The child ends with _exit, so no static destructors or test teardown run twice.
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<int()>& body);
  ~ForkedChild();  // kills and reaps a child still running
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  pid_t pid() const { return m_pid; }
  // Waits for the child to end; a child still running after timeoutMs is killed and
  // reaped, and its end says it timed out. Once the child is reaped, the same end again.
  ChildEnd wait(int timeoutMs = 30000);
  // Kills the child and reaps it (its end: killed by SIGKILL, unless it had ended).
  void kill();

 private:
  void reap(int options);

  pid_t m_pid = -1;
  ChildEnd m_end;
};

}  // namespace testsupport
