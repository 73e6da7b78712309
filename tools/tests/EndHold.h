// Processes held at their end, so that a test sees whether a program it runs returns before
// they have ended, however fast they end: each is traced, as a debugger traces a process,
// and kept where it has begun to exit (a process still, not yet ended) until released.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tool_tests {

class EndHold {
 public:
  // Traces the processes; what refused it is in refusal() (empty when every one is traced).
  explicit EndHold(const std::vector<pid_t>& pids);
  ~EndHold();  // lets every one go on
  EndHold(const EndHold&) = delete;
  EndHold& operator=(const EndHold&) = delete;

  const std::string& refusal() const { return m_refusal; }

  // Keeps each process that begins to exit there for holdFor, then lets it go on, until
  // returned() is true or every one has been let go (or the long wait has passed). True when
  // returned() became true while one had not been let go: it had not ended (a traced process
  // cannot end without its exit stop, held here).
  bool returnedBeforeTheirEnd(const std::function<bool()>& returned, std::chrono::milliseconds holdFor);

 private:
  struct Traced {
    pid_t pid;
    std::chrono::steady_clock::time_point atEndSince{};
    bool atEnd = false;
    bool done = false;  // let go, or gone
  };
  bool allDone() const;
  void poll(Traced& t);
  void release(Traced& t);
  void releaseAll();

  std::vector<Traced> m_traced;
  std::string m_refusal;
};

}  // namespace tool_tests
