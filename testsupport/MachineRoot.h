// Test fixtures: a temporary machine root per test, and child processes for
// tests that need several processes.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <functional>
#include <string>

namespace testsupport {

// Creates a fresh machine root in a temporary folder with the platform's system
// libraries installed, points FL5180_MACHINE_ROOT at it for this process (and the
// children it starts), and removes it afterwards.
class TempMachineRoot {
 public:
  TempMachineRoot();
  ~TempMachineRoot();
  TempMachineRoot(const TempMachineRoot&) = delete;
  TempMachineRoot& operator=(const TempMachineRoot&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
  std::string m_previous;
  bool m_hadPrevious = false;
};

// A device-interface path of a plugged-in Feedlark 5180, as tests write it into device keys.
inline const std::u16string kScannerSymbolicName =
    u"\\\\?\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&2#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

// A bound for waits in tests that must succeed: long enough for a loaded machine, and a
// fault still fails the test with a message rather than hanging it.
inline constexpr unsigned kLongWaitMs = 30000;

// A forked child process running a function; its return value is the exit status.
// The child ends with _exit, so no static destructors or test teardown run twice.
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<int()>& body);
  ~ForkedChild();  // kills and reaps a child still running
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  pid_t pid() const { return m_pid; }
  // Waits for the child; returns its exit status, or -1 if it died by a signal
  // or did not end within timeoutMs.
  int wait(int timeoutMs = 30000);
  void kill();

 private:
  pid_t m_pid = -1;
};

}  // namespace testsupport
