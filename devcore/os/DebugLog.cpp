// The debug log's set-up from the registry and the initialisation file, its stamped
// lines and its dump files.
#include "devcore/os/DebugLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "devcore/os/MachineFile.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/Time.h"
#include "platform/os/base/UniqueFd.h"
#include "platform/os/base/VersionResource.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/fs/ProfileFile.h"
#include "platform/os/fs/ShellFolders.h"
#include "platform/os/registry/Key.h"

namespace {

namespace reg = plat::registry;

constexpr char16_t kSettingsKey[] = u"Software\\Kovrel\\TWAIN";
constexpr std::int64_t kFourGiB = std::int64_t{1} << 32;
constexpr std::size_t kMaxDumpPath = 259;
constexpr DWORD kFixedInfoSignature = 0xFEEF04BD;
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Anything of this library, to find its file by.
const char kThisLibrary = 0;

// Copies text into a fixed buffer when it fits with its terminator.
template <std::size_t N>
bool CopyText(char (&to)[N], std::string_view text) {
  if (text.size() >= N) return false;
  std::memcpy(to, text.data(), text.size());
  to[text.size()] = '\0';
  return true;
}

std::string WindowsPathOf(const std::filesystem::path& hostPath) {
  return plat::toUtf8(plat::fs::toWindowsPath(hostPath));
}

// The folder with its "\" at the end.
std::string AsFolder(std::string folder) {
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  return folder;
}

// The library's path with its extension replaced by "ini" (a name without one gets ".ini").
std::string IniPathOf(std::string libraryPath) {
  const std::size_t dot = libraryPath.find_last_of('.');
  const std::size_t separator = libraryPath.find_last_of("\\/");
  if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) return libraryPath + ".ini";
  libraryPath.resize(dot + 1);
  return libraryPath + "ini";
}

// A save folder must be a folder of the machine: a drive path ("C:\...") or a rooted one
// ("\..."), whose host folder, links resolved, lies below the machine root. A relative path
// would land beside the process's working folder, a host path anywhere on the host.
bool InsideMachine(const std::string& folder) {
  const bool drive = folder.size() >= 3 && std::isalpha(static_cast<unsigned char>(folder[0])) != 0 &&
                     folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/');
  const bool rooted = !folder.empty() && folder[0] == '\\' && (folder.size() == 1 || folder[1] != '\\');
  if (!drive && !rooted) return false;
  const std::filesystem::path host = plat::fs::toHostPath(plat::toUtf16(folder));
  if (host.empty()) return false;
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::weakly_canonical(plat::machineRoot(), ec);
  if (ec) return false;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(host, ec);
  if (ec) return false;
  return std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end()).first == root.end();
}

// A dump name is a file name of the save folder, never a path.
bool PlainName(const char* name) { return std::strpbrk(name, "\\/:") == nullptr && std::strcmp(name, "..") != 0; }

}  // namespace

PerformanceCounter PerformanceCounter::Machine() {
  return {plat::queryPerformanceFrequency, plat::queryPerformanceCounter};
}

std::filesystem::path CDebugLog::ThisLibraryPath() { return plat::modulePathOf(&kThisLibrary); }

CDebugLog::CDebugLog(const std::filesystem::path& libraryPath, PerformanceCounter counter, DebugLogLimits limits)
    : m_counter(std::move(counter)), m_limits(limits) {
  Init(libraryPath);
}

void CDebugLog::Init(const std::filesystem::path& libraryPath) {
  const std::string library = WindowsPathOf(libraryPath);
  ReadLevelAndFolder(IniPathOf(library));
  const std::string folder = AsFolder(m_szSaveFolder);
  CopyText(m_szSaveFolder, folder);
  CopyText(m_szLogPath, folder + kLogFileName);
  if (m_dwLevel > 0 && !CreateMachineFolder(m_szSaveFolder) && plat::lastError() != win_error::AlreadyExists)
    m_dwLevel = 0;
  WriteBanner();
  StartCounter();
  WriteVersion(libraryPath);
  if (m_bSavePathRefused)
    DebugPrint(this, 1, "SAVEPATH lies outside the machine: the log and the dumps go to %s", m_szSaveFolder);
}

void CDebugLog::ReadLevelAndFolder(const std::string& iniPath) {
  DWORD registryLevel = 0;
  DWORD iniLevel = 0;
  bool saveFolderRead = false;
  reg::Key key;
  if (reg::Key::open(reg::Hive::LocalMachine, kSettingsKey, reg::KEY_READ, key) == win_error::Success) {
    BYTE level[4] = {};
    DWORD size = sizeof level;
    if (key.queryValue(u"DEBUGLEVEL", nullptr, level, &size) == win_error::Success)
      std::memcpy(&registryLevel, level, sizeof registryLevel);
    // The initialisation file counts only beside the registry key.
    iniLevel = plat::fs::getPrivateProfileInt(u"DEBUG", u"ISISLevel", 0, plat::toUtf16(iniPath));
    // A folder whose log path would not fit the path buffers counts as not read.
    std::u16string saveFolder;
    if (key.getString(u"SAVEPATH", saveFolder) == win_error::Success) {
      const std::string folder = plat::toUtf8(saveFolder);
      m_bSavePathRefused = !InsideMachine(folder);
      saveFolderRead = !m_bSavePathRefused && (AsFolder(folder) + kLogFileName).size() < sizeof m_szLogPath &&
                       CopyText(m_szSaveFolder, folder);
    }
  }
  if (!saveFolderRead && m_szSaveFolder[0] == '\0') {
    std::u16string windows;
    if (plat::fs::shellFolderPath(plat::fs::ShellFolder::Windows, windows) == win_error::Success)
      CopyText(m_szSaveFolder, plat::toUtf8(windows));
  }
  m_dwLevel = std::max(registryLevel, iniLevel);
}

void CDebugLog::WriteBanner() {
  const plat::SystemTime now = plat::localTime();
  DebugPrint(this, 1, "\r\n");
  DebugPrint(this, 1, std::string(73, '*'));
  DebugPrint(this, 1, "************  Start debug :   %d/%02d/%02d (%s) - %02d:%02d:%02d  **************", now.year,
             now.month, now.day, kWeekdays[now.dayOfWeek % 7], now.hour, now.minute, now.second);
  std::string application = WindowsPathOf(plat::mainExecutablePath());
  if (application.size() > 256) application.resize(256);
  DebugPrint(this, 1, "Application: %s (PID = %d, TID = %x)", application, plat::currentProcessId(),
             plat::currentThreadId());
}

void CDebugLog::StartCounter() {
  LONGLONG frequency = 0;
  if (!m_counter.frequency || !m_counter.frequency(&frequency) || frequency <= 0) return;
  m_llFrequency = frequency;
  DebugPrint(this, 1, "Freq = %I64d", frequency);
  LONGLONG now = 0;
  if (m_counter.counter && m_counter.counter(&now)) m_llLastStamp = now;
}

void CDebugLog::WriteVersion(const std::filesystem::path& libraryPath) {
  if (m_dwLevel < 1) return;
  const DWORD size = plat::VersionResource::infoSize(libraryPath);
  if (size == 0) return;
  std::string record(size, '\0');
  if (!plat::VersionResource::info(libraryPath, size, record.data())) return;
  const void* value = nullptr;
  unsigned length = 0;
  if (!plat::VersionResource::query(record.data(), record.size(), u"\\", &value, &length) ||
      length < sizeof(plat::VersionResource::FixedFileInfo))
    return;
  plat::VersionResource::FixedFileInfo info;
  std::memcpy(&info, value, sizeof info);
  if (info.dwSignature != kFixedInfoSignature) return;
  DebugPrint(this, 1, "Driver dll (%s) version = %d.%d.%d.%d", WindowsPathOf(libraryPath), info.dwFileVersionMS >> 16,
             info.dwFileVersionMS & 0xFFFF, info.dwFileVersionLS >> 16, info.dwFileVersionLS & 0xFFFF);
}

void CDebugLog::WriteLine(std::string_view text) {
  LONGLONG now = 0;
  if (!m_counter.counter || !m_counter.counter(&now)) now = 0;
  const LONGLONG previous = m_llLastStamp.exchange(now);
  // Without a frequency there is no interval to show.
  const double interval =
      m_llFrequency > 0 ? static_cast<double>(now - previous) / static_cast<double>(m_llFrequency) : 0.0;
  std::string line = plat::format("%I64d (%.04fs)\t", now, interval);
  line += plat::format("%d.%x, \t", plat::currentProcessId(), plat::currentThreadId());
  line += text;
  line += "\r\n";
  if (line.size() > kMaxLineLength) return;
  // Opened, appended to and closed for every line, so that lines of several threads and
  // processes reach the one file whole. A file that cannot be opened loses the line, and so
  // does a line that would take the file past its cap.
  plat::UniqueFd fd(OpenSaveFile(m_szLogPath, O_RDWR | O_CREAT | O_APPEND));
  if (fd.get() < 0) return;
  const std::int64_t size = MachineFileSize(fd.get());
  if (size < 0 || static_cast<std::uint64_t>(size) + line.size() > m_limits.logBytes) return;
  WriteMachineFile(fd.get(), line.data(), static_cast<DWORD>(line.size()), nullptr);
}

// The log and the dumps are opened as the spill files are: never through a link (nor
// through a save folder that has become one), only a regular file of this user that has no
// other name, made or kept owner-only. A file planted there is left alone. The descriptor,
// or -1.
int CDebugLog::OpenSaveFile(const char* windowsPath, int flags) const {
  const std::filesystem::path host = plat::fs::toHostPath(plat::toUtf16(windowsPath));
  if (host.empty() || !host.has_filename()) return -1;
  plat::UniqueFd folder(plat::openFile(host.parent_path(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (folder.get() < 0) return -1;
  // Non-blocking, so a planted pipe cannot hold the caller.
  plat::UniqueFd fd(plat::openFileAt(folder.get(), host.filename().c_str(), flags | O_NOFOLLOW | O_NONBLOCK,
                                     plat::machine_mode::PrivateFile));
  if (fd.get() < 0) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return -1;
  if ((st.st_mode & 07777) != plat::machine_mode::PrivateFile &&
      ::fchmod(fd.get(), plat::machine_mode::PrivateFile) != 0)
    return -1;
  return fd.release();
}

bool CDebugLog::DumpPath(const char* name, std::string& path) const {
  if (name == nullptr || !PlainName(name)) return false;
  path = std::string(m_szSaveFolder) + name;
  return path.size() <= kMaxDumpPath;
}

void CDebugLog::SaveFile(const char* name) {
  std::string path;
  if (!DumpPath(name, path)) return;
  // Emptied only once it is known to be a dump of ours.
  plat::UniqueFd fd(OpenSaveFile(path.c_str(), O_RDWR | O_CREAT));
  if (fd.get() >= 0) static_cast<void>(::ftruncate(fd.get(), 0));
}

void CDebugLog::SaveFileBin(const char* name, const void* data, DWORD length) {
  std::string path;
  if (!DumpPath(name, path)) return;
  // The dumps of the process share one budget; what would pass it is not written.
  std::uint64_t used = m_qwDumpBytes.load();
  do {
    if (used + length > m_limits.dumpBytes) {
      if (!m_bDumpBudgetLogged.exchange(true))
        DebugPrint(this, 1,
                   "DebugSaveFileBin. the dumps have taken their %I64u bytes, %s and later dumps are not written",
                   static_cast<ULONGLONG>(m_limits.dumpBytes), name);
      return;
    }
  } while (!m_qwDumpBytes.compare_exchange_weak(used, used + length));
  plat::UniqueFd fd(OpenSaveFile(path.c_str(), O_WRONLY | O_CREAT));
  if (fd.get() < 0) return;
  // Appended below 4 GiB; a larger file is written from its start.
  const std::int64_t size = MachineFileSize(fd.get());
  if (size >= 0 && size < kFourGiB) ::lseek(fd.get(), 0, SEEK_END);
  DWORD written = 0;
  if (!WriteMachineFile(fd.get(), data, length, &written) || written != length)
    DebugPrint(this, 8, "DebugSaveFileBin.WriteFile GetLastError = %d", plat::lastError());
}

std::atomic<CDebugLog*> pDebugLog{nullptr};

CDebugLog* CreateDebugLogObject() {
  if (CDebugLog* log = pDebugLog.load()) return log;
  auto* log = new CDebugLog();
  CDebugLog* expected = nullptr;
  if (!pDebugLog.compare_exchange_strong(expected, log)) {
    delete log;
    return expected;
  }
  return log;
}

void DeleteDebugLogObject() { delete pDebugLog.exchange(nullptr); }

void DebugSaveFile(CDebugLog* log, DWORD level, const char* name) {
  if (log == nullptr || level > log->Level()) return;
  log->SaveFile(name);
}

void DebugSaveFileBin(CDebugLog* log, DWORD level, const char* name, const void* data, DWORD length) {
  if (log == nullptr || level > log->Level()) return;
  log->SaveFileBin(name, data, length);
}
