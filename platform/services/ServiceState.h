// What the machine knows of a service at run time, shared by the manager side
// and the service's own process: the files below <root>/services/ (status
// record, control socket, start lock, output), the identity of the service's
// process, and waiting for a status change.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/services/ServiceTypes.h"

namespace plat::services::detail {

// The folder <root>/services/, created on demand.
std::filesystem::path servicesFolder();
// The file stem of a service: its name in lower case (names compare without
// regard to case), or a digest of it when long.
std::string fileStem(std::u16string_view serviceName);
std::filesystem::path statusFile(std::u16string_view serviceName);
std::filesystem::path socketFile(std::u16string_view serviceName);
std::filesystem::path lockFile(std::u16string_view serviceName);
std::filesystem::path outputFile(std::u16string_view serviceName);

// A process and the moment it started, so a reused process id is not taken
// for the process that had it before.
struct ProcessIdentity {
  DWORD pid = 0;
  std::uint64_t startTime = 0;  // clock ticks after boot, from /proc/<pid>/stat
  bool alive() const;
};
ProcessIdentity identityOf(DWORD pid);

// The record a service's process keeps: written whole (a new file renamed over
// the old), so readers see one status or the next.
struct StatusRecord {
  SERVICE_STATUS status;
  ProcessIdentity process;   // the service's process; pid 0 before it runs
  ProcessIdentity starter;   // the process starting it (while pid is 0)
  DWORD deviceNotifications = 0;  // registrations held by the service
};
std::optional<StatusRecord> readStatusRecord(std::u16string_view serviceName);
bool writeStatusRecord(std::u16string_view serviceName, const StatusRecord& record);

// The status as callers see it: a record whose process has ended reads as
// stopped (exit code ProcessAborted unless it had reported stopped).
SERVICE_STATUS_PROCESS effectiveStatus(const std::optional<StatusRecord>& record);

// Waits until done() answers true, re-checking whenever a status record in the
// services folder changes or the watched process ends. False on time-out.
bool waitForStatusChange(const std::function<bool()>& done, DWORD watchedPid, DWORD timeoutMs);

// An exclusive lock on a file, held while the object lives (released by the
// system when the process dies).
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool locked() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// The Unix socket address of a file, reached through an open descriptor of its
// folder so long machine roots fit the address. Keeps the folder open.
class SocketAddress {
 public:
  explicit SocketAddress(const std::filesystem::path& file);
  ~SocketAddress();
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;
  bool valid() const { return m_dirFd >= 0; }
  const std::string& path() const { return m_path; }

 private:
  int m_dirFd = -1;
  std::string m_path;
};

}  // namespace plat::services::detail
