// The device core's own debug log: level-filtered lines in "FL5180Dbg.txt" with a
// high-resolution stamp, the interval since the previous line, the process and the
// thread, and raw dump files beside it. The level comes from the registry and from the
// initialisation file beside the library.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/os/base/Format.h"
#include "platform/os/base/Types.h"

// The performance counter the log reads its stamps from: the machine's unless a test
// gives another. A query that fails counts as a machine without the counter.
struct PerformanceCounter {
  std::function<bool(LONGLONG*)> frequency;
  std::function<bool(LONGLONG*)> counter;
  static PerformanceCounter Machine();
};

// What the log and the dumps may take: the log file stops growing at logBytes (a line that
// would pass it is dropped), and the dumps of one log object (one process) take at most
// dumpBytes in all (a dump that would pass it is not written).
struct DebugLogLimits {
  std::uint64_t logBytes = std::uint64_t{32} << 20;
  std::uint64_t dumpBytes = std::uint64_t{256} << 20;
};

class CDebugLog {
 public:
  // The log file's name in the save folder.
  static constexpr const char* kLogFileName = "FL5180Dbg.txt";
  // A line longer than this, stamp and "\r\n" included, is not written.
  static constexpr std::size_t kMaxLineLength = 512;

  // Sets every field to zero and runs the set-up for the library at libraryPath (a host
  // path; by default the file of the library this code is part of).
  explicit CDebugLog(const std::filesystem::path& libraryPath = ThisLibraryPath(),
                     PerformanceCounter counter = PerformanceCounter::Machine(), DebugLogLimits limits = {});
  CDebugLog(const CDebugLog&) = delete;
  CDebugLog& operator=(const CDebugLog&) = delete;

  // A message of this level or below is written.
  DWORD Level() const { return m_dwLevel; }
  // The folder of the log and the dumps, a Windows path ending in "\".
  const char* SaveFolder() const { return m_szSaveFolder; }
  const char* LogPath() const { return m_szLogPath; }

  // Writes text as one stamped line; a line that does not fit the cap is dropped whole.
  void WriteLine(std::string_view text);
  // Creates or truncates the dump file name in the save folder.
  void SaveFile(const char* name);
  // Appends data to the dump file name in the save folder.
  void SaveFileBin(const char* name, const void* data, DWORD length);

  static std::filesystem::path ThisLibraryPath();

 private:
  void Init(const std::filesystem::path& libraryPath);
  void ReadLevelAndFolder(const std::string& iniPath);
  void WriteBanner();
  void StartCounter();
  void WriteVersion(const std::filesystem::path& libraryPath);
  bool DumpPath(const char* name, std::string& path) const;
  // Opens a file of the save folder for the log or a dump (see the definition).
  int OpenSaveFile(const char* windowsPath, int flags) const;

  PerformanceCounter m_counter;
  DebugLogLimits m_limits;
  std::atomic<std::uint64_t> m_qwDumpBytes{0};
  std::atomic<bool> m_bDumpBudgetLogged{false};
  bool m_bSavePathRefused = false;
  DWORD m_dwLevel = 0;
  char m_szSaveFolder[256] = {};
  char m_szLogPath[256] = {};
  std::atomic<LONGLONG> m_llLastStamp{0};
  LONGLONG m_llFrequency = 0;
};

// The process's log: made when the library is loaded (or by the first export that finds
// none) and deleted when it is unloaded. Null while there is none.
extern std::atomic<CDebugLog*> pDebugLog;
// Makes the process's log when there is none; returns it.
CDebugLog* CreateDebugLogObject();
void DeleteDebugLogObject();

// Formats like printf (narrow text, Windows conversions such as %I64d) and writes one line
// when level is at most the log's level. A disabled message costs one comparison.
template <class... A>
void DebugPrint(CDebugLog* log, DWORD level, std::string_view format, const A&... args) {
  if (log == nullptr || level > log->Level()) return;
  log->WriteLine(plat::format(format, args...));
}

// The dump files: when level allows, DebugSaveFile creates or truncates the file of that
// name in the save folder, DebugSaveFileBin appends data to it.
void DebugSaveFile(CDebugLog* log, DWORD level, const char* name);
void DebugSaveFileBin(CDebugLog* log, DWORD level, const char* name, const void* data, DWORD length);
