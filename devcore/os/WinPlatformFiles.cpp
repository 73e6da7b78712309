// Files by narrow Windows paths, the user's temporary folder and the size of the
// machine's physical memory.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "devcore/os/DebugLog.h"
#include "devcore/os/MachineFile.h"
#include "devcore/os/WinPlatform.h"
#include "platform/os/base/Format.h"
#include "platform/os/base/Guid.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/UniqueFd.h"
#include "platform/os/libraries/kernel32/TempPath.h"

namespace {

// Opens the file for reading and writing, created when missing, for ReadFromFile and
// WriteToFile; a failing step is thrown as its text.
int OpenOrThrow(const char* fileName) {
  const int fd = OpenMachineFile(fileName, O_RDWR | O_CREAT | O_NOFOLLOW, plat::machine_mode::PrivateFile);
  if (fd < 0) throw "OpenFile error";
  return fd;
}

void SeekOrThrow(int fd, off_t offset, int whence) {
  if (::lseek(fd, offset, whence) < 0) {
    plat::setLastError(LastSystemError());
    throw "Invalid Set File Pointer";
  }
}

constexpr DWORD kSharingViolation = 32;

// Opens the file for its maker: created private to the user when missing, never through a
// link, a regular file of this user, locked against every other maker and emptied. The
// descriptor, or -1 with the reason logged.
int OpenForMaker(const char* fileName) {
  plat::UniqueFd fd(OpenMachineFile(fileName, O_RDWR | O_CREAT | O_NOFOLLOW, plat::machine_mode::PrivateFile));
  const char* step = nullptr;
  struct stat st {};
  if (fd.get() < 0) {
    step = "CreateFile";
  } else if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    plat::setLastError(kSharingViolation);  // another job holds it
    step = "CreateFile";
  } else if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    plat::setLastError(win_error::AccessDenied);
    step = "CreateFile";
  } else if (::fchmod(fd.get(), plat::machine_mode::PrivateFile) != 0 || ::ftruncate(fd.get(), 0) != 0) {
    plat::setLastError(LastSystemError());
    step = "SetEndOfFile";
  }
  if (step == nullptr) return fd.release();
  DebugPrint(pDebugLog, 15, "%s error = %d", step, plat::lastError());
  return -1;
}

// How many random names CreateTempFile tries before it gives up.
constexpr int kTempNameAttempts = 16;

// The random part of a temporary file's name: 60 bits from the system's generator.
std::string RandomNamePart() {
  const GUID g = plat::newGuid();
  return plat::format("%08X%04X%04X", g.Data1, g.Data2, g.Data3);
}

// Empties a held file.
bool Emptied(int fd) {
  if (::ftruncate(fd, 0) == 0) return true;
  plat::setLastError(LastSystemError());
  DebugPrint(pDebugLog, 15, "CreateFile error = %d", plat::lastError());
  return false;
}

}  // namespace

bool CWinPlatform::ReadFromFile(const char* fileName, ULONGLONG offset, DWORD length, void* buffer) {
  if (length == 0) return true;
  try {
    if (buffer == nullptr) {
      plat::setLastError(win_error::InvalidParameter);
      throw "ReadFile error";
    }
    if (offset > static_cast<ULONGLONG>(std::numeric_limits<off_t>::max())) {
      plat::setLastError(win_error::InvalidParameter);
      throw "Invalid Set File Pointer";
    }
    DWORD received = 0;
    // A file its maker holds is read through the held descriptor, at its offset: a job's
    // spill file is opened once, not at every read.
    std::unique_lock<std::mutex> guard(m_heldFilesLock);
    const auto held = m_heldFiles.find(fileName);
    if (held != m_heldFiles.end()) {
      if (!ReadMachineFileAt(held->second.fd, buffer, length, static_cast<std::int64_t>(offset), &received))
        throw "ReadFile error";
    } else {
      guard.unlock();
      plat::UniqueFd fd(OpenOrThrow(fileName));
      SeekOrThrow(fd.get(), static_cast<off_t>(offset), SEEK_SET);
      if (!ReadMachineFile(fd.get(), buffer, length, &received)) throw "ReadFile error";
    }
    if (received != length) throw "ReadFile size mismatch";
  } catch (const char* step) {
    DebugPrint(pDebugLog, 3, "*** ReadFromFile.%s, error = %d *** ", step, plat::lastError());
    return false;
  }
  return true;
}

bool CWinPlatform::WriteToFile(const char* fileName, DWORD length, const void* data) {
  if (length == 0) return true;
  try {
    if (data == nullptr) {
      plat::setLastError(win_error::InvalidParameter);
      throw "WriteFile error";
    }
    DWORD written = 0;
    bool ok = false;
    // A file its maker holds is appended to through the held descriptor.
    std::unique_lock<std::mutex> guard(m_heldFilesLock);
    const auto held = m_heldFiles.find(fileName);
    if (held != m_heldFiles.end()) {
      SeekOrThrow(held->second.fd, 0, SEEK_END);
      ok = WriteMachineFile(held->second.fd, data, length, &written);
    } else {
      guard.unlock();
      plat::UniqueFd fd(OpenOrThrow(fileName));
      SeekOrThrow(fd.get(), 0, SEEK_END);
      ok = WriteMachineFile(fd.get(), data, length, &written);
    }
    if (!ok) throw written == 0 ? "WriteFile error" : "WriteFile size mismatch";
  } catch (const char* step) {
    DebugPrint(pDebugLog, 3, "*** WriteToFile.%s, LastError = %d *** ", step, plat::lastError());
    return false;
  }
  return true;
}

void CWinPlatform::GetTempFilePath(char* path, DWORD capacity, const char* fileName) {
  if (path == nullptr || capacity == 0) return;
  path[0] = '\0';
  char folder[260];
  const DWORD n = plat::kernel32::getTempPathA(sizeof folder, folder);
  if (n == 0 || n >= sizeof folder) return;
  std::string full(folder, n);
  if (fileName != nullptr) full += fileName;
  if (full.size() >= capacity) return;
  std::memcpy(path, full.c_str(), full.size() + 1);
}

bool CWinPlatform::CreateNewFile(const char* fileName) {
  if (fileName == nullptr) return false;
  std::lock_guard<std::mutex> guard(m_heldFilesLock);
  auto held = m_heldFiles.find(fileName);
  // Made again by its maker: emptied.
  if (held != m_heldFiles.end()) return Emptied(held->second.fd);
  const int fd = OpenForMaker(fileName);
  if (fd < 0) return false;
  m_heldFiles.emplace(fileName, HeldFile{fd, true});
  return true;
}

bool CWinPlatform::CreateTempFile(char* path, DWORD capacity, const char* prefix) {
  if (path == nullptr || capacity == 0) return false;
  path[0] = '\0';
  char folder[260];
  const DWORD n = plat::kernel32::getTempPathA(sizeof folder, folder);
  if (n == 0 || n >= sizeof folder) {
    if (n != 0) plat::setLastError(win_error::InsufficientBuffer);
    DebugPrint(pDebugLog, 15, "CreateFile error = %d", plat::lastError());
    return false;
  }
  std::lock_guard<std::mutex> guard(m_heldFilesLock);
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const std::string name = std::string(folder, n) + (prefix != nullptr ? prefix : "") + RandomNamePart() + ".raw";
    if (name.size() >= capacity) {
      plat::setLastError(win_error::InsufficientBuffer);
      break;
    }
    if (m_heldFiles.count(name) != 0) continue;
    plat::UniqueFd fd(
        OpenMachineFile(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, plat::machine_mode::PrivateFile));
    if (fd.get() < 0 && plat::lastError() == win_error::FileExists) continue;  // a name taken: another one
    if (fd.get() < 0 || !DeleteMachineFile(name.c_str())) break;
    m_heldFiles.emplace(name, HeldFile{fd.release(), false});
    std::memcpy(path, name.c_str(), name.size() + 1);
    return true;
  }
  DebugPrint(pDebugLog, 15, "CreateFile error = %d", plat::lastError());
  return false;
}

void CWinPlatform::RemoveFile(const char* fileName) {
  if (fileName == nullptr) return;
  std::lock_guard<std::mutex> guard(m_heldFilesLock);
  auto held = m_heldFiles.find(fileName);
  // A file made by CreateTempFile has no name left: it goes with its descriptor.
  if ((held == m_heldFiles.end() || held->second.named) && !DeleteMachineFile(fileName))
    DebugPrint(pDebugLog, 15, "DeleteFile error = %d", plat::lastError());
  // The lock goes after the name, so no other maker takes the old file.
  if (held != m_heldFiles.end()) {
    ::close(held->second.fd);
    m_heldFiles.erase(held);
  }
}

bool CWinPlatform::ResetFile(const char* fileName) {
  if (fileName == nullptr) return false;
  {
    std::lock_guard<std::mutex> guard(m_heldFilesLock);
    auto held = m_heldFiles.find(fileName);
    if (held != m_heldFiles.end()) return Emptied(held->second.fd);
  }
  plat::UniqueFd fd(OpenForMaker(fileName));
  return fd.get() >= 0;
}

void CWinPlatform::ReleaseHeldFiles() {
  std::lock_guard<std::mutex> guard(m_heldFilesLock);
  for (auto& [name, held] : m_heldFiles) ::close(held.fd);
  m_heldFiles.clear();
}

ULONGLONG CWinPlatform::GetTotalMemory() {
  plat::kernel32::MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (plat::kernel32::globalMemoryStatusEx(&status)) return status.ullTotalPhys;
  DebugPrint(pDebugLog, 15, "GlobalMemoryStatusEx error=%d", plat::lastError());
  DebugPrint(pDebugLog, 3, " ... Use GlobalMemoryStatus!!");
  plat::kernel32::MEMORYSTATUS old{};
  plat::kernel32::globalMemoryStatus(&old);
  DebugPrint(pDebugLog, 4, "...memStatus.dwTotalPhys=%d", old.dwTotalPhys);
  return old.dwTotalPhys;
}
