// Test fixture: a temporary machine whose device-core debug log runs at a chosen level and
// is the process's log while the test runs, with helpers to set the log's sources and to
// read its lines back.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/os/DebugLog.h"
#include "testsupport/MachineRoot.h"

namespace devcoretest {

// One line of the log taken apart.
struct LogLine {
  long long counter = 0;
  std::string interval;  // as printed, e.g. "0.0012"
  unsigned pid = 0;
  unsigned tid = 0;
  std::string text;
};

// The library's place in the machine, as an installation puts it.
std::filesystem::path MachineLibraryPath();
// The initialisation file beside it.
std::filesystem::path MachineIniPath();

// Creates HKLM "Software\Kovrel\TWAIN"; with a level, sets "DEBUGLEVEL".
void SetRegistryLevel(std::optional<DWORD> level);
void SetRegistrySavePath(const std::string& windowsPath);
// Writes the initialisation file beside the library with "[DEBUG] ISISLevel".
void SetIniLevel(const std::string& level);

// The host file of a narrow Windows path.
std::filesystem::path HostPath(const std::string& windowsPath);
std::string ReadFile(const std::filesystem::path& path);

// The lines of the log file at a Windows path, taken apart; lines that are not stamped
// lines (the banner's empty line) are left out.
std::vector<LogLine> ReadLog(const std::string& logPath);
std::vector<std::string> LogTexts(const std::string& logPath);

// A counter that moves by step at every reading, from start, at frequency ticks a second.
PerformanceCounter SteppingCounter(LONGLONG start, LONGLONG step, LONGLONG frequency);

class LogTest : public ::testing::Test {
 protected:
  // Starts a log of the machine's library at level (through the registry) and makes it
  // the process's log.
  void StartLog(DWORD level, PerformanceCounter counter = PerformanceCounter::Machine(), DebugLogLimits limits = {});
  void TearDown() override;
  std::vector<std::string> Texts() const { return LogTexts(log->LogPath()); }
  // The lines after the first count lines.
  std::vector<std::string> TextsAfter(std::size_t count) const {
    const std::vector<std::string> texts = Texts();
    return {texts.begin() + static_cast<std::ptrdiff_t>(std::min(count, texts.size())), texts.end()};
  }
  // Whether some line of the log contains text.
  bool Logged(const std::string& text) const;
  // Whether some line contains text within the bound, waiting for another thread to log it.
  bool LoggedWithin(const std::string& text, std::chrono::seconds bound) const;

  testsupport::TempMachineRoot root;
  std::unique_ptr<CDebugLog> log;
  CDebugLog* previous = nullptr;
  bool installed = false;
};

}  // namespace devcoretest
