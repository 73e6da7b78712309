// Files by narrow Windows paths, the user's temporary folder and the size of the
// machine's physical memory.
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "devcore/DebugLog.h"
#include "devcore/MachineFile.h"
#include "devcore/WinPlatform.h"
#include "platform/base/LastError.h"
#include "platform/base/UniqueFd.h"
#include "platform/kernel32/TempPath.h"

namespace {

// Opens the file for reading and writing, created when missing, for ReadFromFile and
// WriteToFile; a failing step is thrown as its text.
int OpenOrThrow(const char* fileName) {
  const int fd = OpenMachineFile(fileName, O_RDWR | O_CREAT);
  if (fd < 0) throw "OpenFile error";
  return fd;
}

void SeekOrThrow(int fd, off_t offset, int whence) {
  if (::lseek(fd, offset, whence) < 0) {
    // The catch blocks of ReadFromFile and WriteToFile print plat::lastError(), so the error of
    // the failed seek has to be stored there before the throw.
    plat::setLastError(LastSystemError());
    throw "Invalid Set File Pointer";
  }
}

// Creates or truncates the file, leaving it at its start.
bool CreateTruncated(const char* fileName) {
  // The descriptor is closed when fd goes out of scope; the caller gets an empty file under that
  // name, not an open one.
  plat::UniqueFd fd(OpenMachineFile(fileName, O_RDWR | O_CREAT | O_TRUNC));
  if (fd.get() >= 0) return true;
  DebugPrint(pDebugLog, 15, "CreateFile error = %d", plat::lastError());
  return false;
}

}  // namespace

bool CWinPlatform::ReadFromFile(const char* fileName, DWORD offset, DWORD length, void* buffer) {
  // A zero length succeeds before the file is opened, so it neither creates a missing file nor
  // objects to a null buffer.
  if (length == 0) return true;
  try {
    if (buffer == nullptr) {
      plat::setLastError(win_error::InvalidParameter);
      throw "ReadFile error";
    }
    plat::UniqueFd fd(OpenOrThrow(fileName));
    SeekOrThrow(fd.get(), static_cast<off_t>(offset), SEEK_SET);
    DWORD received = 0;
    if (!ReadMachineFile(fd.get(), buffer, length, &received)) throw "ReadFile error";
    // A short read is a failure, though buffer may already hold the bytes that arrived: 100 bytes
    // wanted at offset 40 of a 90-byte file can yield just 50.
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
    plat::UniqueFd fd(OpenOrThrow(fileName));
    // Data goes after what the file already holds. A caller that wants fresh content empties the
    // file first with CreateNewFile or ResetFile.
    SeekOrThrow(fd.get(), 0, SEEK_END);
    DWORD written = 0;
    if (!WriteMachineFile(fd.get(), data, length, &written)) throw written == 0 ? "WriteFile error" : "WriteFile size mismatch";
  } catch (const char* step) {
    DebugPrint(pDebugLog, 3, "*** WriteToFile.%s, LastError = %d *** ", step, plat::lastError());
    return false;
  }
  return true;
}

void CWinPlatform::GetTempFilePath(char* path, DWORD capacity, const char* fileName) {
  if (path == nullptr || capacity == 0) return;
  // The early returns below leave this empty string, which is the caller's sign of failure.
  path[0] = '\0';
  char folder[260];
  const DWORD n = plat::kernel32::getTempPathA(sizeof folder, folder);
  // As with the Windows call, 0 means failure and a value not below the buffer size means that the
  // folder did not fit.
  if (n == 0 || n >= sizeof folder) return;
  std::string full(folder, n);
  if (fileName != nullptr) full += fileName;
  // The terminator needs a place too: a path of 20 characters requires a capacity of 21. A path
  // that does not fit is dropped, not cut.
  if (full.size() >= capacity) return;
  std::memcpy(path, full.c_str(), full.size() + 1);
}

bool CWinPlatform::CreateNewFile(const char* fileName) { return CreateTruncated(fileName); }

void CWinPlatform::RemoveFile(const char* fileName) {
  if (!DeleteMachineFile(fileName)) DebugPrint(pDebugLog, 15, "DeleteFile error = %d", plat::lastError());
}

bool CWinPlatform::ResetFile(const char* fileName) { return CreateTruncated(fileName); }

ULONGLONG CWinPlatform::GetTotalMemory() {
  plat::kernel32::MEMORYSTATUSEX status{};
  // The Windows call expects the structure's size to be filled in beforehand.
  status.dwLength = sizeof status;
  if (plat::kernel32::globalMemoryStatusEx(&status)) return status.ullTotalPhys;
  DebugPrint(pDebugLog, 15, "GlobalMemoryStatusEx error=%d", plat::lastError());
  DebugPrint(pDebugLog, 3, " ... Use GlobalMemoryStatus!!");
  plat::kernel32::MEMORYSTATUS old{};
  plat::kernel32::globalMemoryStatus(&old);
  DebugPrint(pDebugLog, 4, "...memStatus.dwTotalPhys=%d", old.dwTotalPhys);
  return old.dwTotalPhys;
}
