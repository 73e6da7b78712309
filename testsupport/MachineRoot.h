// Test fixtures: a temporary machine root per test, and (from ForkedChild.h) child
// processes for tests that need several processes.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "testsupport/ForkedChild.h"  // the tests' child processes come with their machine

namespace testsupport {

// Creates a fresh machine root in a temporary folder with its registry and the platform's
// system libraries, points FL5180_MACHINE_ROOT at it for this process (and the
// children it starts), and removes it afterwards, once every process started in it has
// ended (waited for up to kLongWaitMs, then killed).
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

// Makes the folder machine, for a machine root pointed at it, and removes it again while act
// runs over and over on another thread, as a program still running while its machine is
// removed; the removal is repeated while something made there meanwhile fails it, and act
// runs a few more times once it succeeded. Round by round, up to rounds (or kLongWaitMs):
// the first round after which machine was there again, or 0 when none.
int roundMadeAgainWhileRemoved(const std::filesystem::path& machine, const std::function<void()>& act,
                               int rounds = 100);

// The processes other than this one started in the machine at root (with it in their
// environment), and the children of this process still being started there: those a
// TempMachineRoot waits for before it goes.
std::vector<pid_t> processesStartedIn(const std::filesystem::path& root);

// A device-interface path of a plugged-in Feedlark 5180, as tests write it into device keys.
inline const std::u16string kScannerSymbolicName =
    u"\\\\?\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&2#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

// A bound for waits in tests that must succeed: long enough for a loaded machine, and a
// fault still fails the test with a message rather than hanging it.
inline constexpr unsigned kLongWaitMs = 30000;

}  // namespace testsupport
