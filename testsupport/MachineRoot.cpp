#include "MachineRoot.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/fs/SystemLibraries.h"

namespace testsupport {

TempMachineRoot::TempMachineRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fl5180-test-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  m_path = templ;
  // mkdtemp makes the folder for its account alone; a machine root is open to every
  // account to look into, as ensureMachineRoot makes one.
  ::chmod(m_path.c_str(), plat::machine_mode::Folder);
  if (const char* prev = std::getenv("FL5180_MACHINE_ROOT")) {
    m_hadPrevious = true;
    m_previous = prev;
  }
  setenv("FL5180_MACHINE_ROOT", m_path.c_str(), 1);
  plat::ensureMachineRoot();
  plat::fs::installSystemLibraries();
}

TempMachineRoot::~TempMachineRoot() {
  if (m_hadPrevious)
    setenv("FL5180_MACHINE_ROOT", m_previous.c_str(), 1);
  else
    unsetenv("FL5180_MACHINE_ROOT");
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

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

ForkedChild::~ForkedChild() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
}

int ForkedChild::wait(int timeoutMs) {
  if (m_pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (r < 0) {
      m_pid = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void ForkedChild::kill() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
}

}  // namespace testsupport
