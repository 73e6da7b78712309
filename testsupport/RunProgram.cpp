#include "RunProgram.h"

#include "ClosedFolder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

namespace testsupport {

ProgramResult runProgram(std::vector<std::string> args, int timeoutMs, bool obeyFolderPermissions) {
  if (args.empty()) return {};
  // Made before the fork: between fork and exec the child calls only what is safe in a
  // process forked from several threads (an allocation could wait on a lock that another
  // thread, such as an in-process simulator's, held at the fork).
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Closed on exec, so that a program that another thread starts meanwhile (and whatever it
  // leaves running) does not hold this program's output open.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    if (obeyFolderPermissions && !obeyFolderPermissionsAfterExec()) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  ProgramResult r;
  // Reads until the output ends or the time is up; a program still running then is
  // killed, so a fault fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.output.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (timedOut) {
    kill(pid, SIGKILL);
    r.output += "\n[killed: still running after " + std::to_string(timeoutMs) + " ms]";
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

ExportedNames exportedNames(const std::string& nm, const std::string& library) {
  ExportedNames result;
  result.run = runProgram({nm, "-D", "--defined-only", library});
  std::istringstream lines(result.run.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) result.names.insert(name);
  }
  return result;
}

}  // namespace testsupport
