// What the machine knows of a service at run time, shared by the manager side
// and the service's own process: the files below <root>/services/ (status
// record, control socket, start lock, output), the identity of the service's
// process, and waiting for a status change.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/base/Process.h"
#include "platform/os/services/ServiceTypes.h"

namespace plat::services::detail {

// The folder <root>/services/. Its status records may be read by every account; the
// locks, control sockets and output are the service account's. What only reads there
// (a query, a wait, a control) makes nothing: a reader still running while its machine is
// removed must leave nothing behind.
std::filesystem::path servicesFolder();
// The same, made first for what writes there, in an existing machine root (never the root
// itself).
std::filesystem::path madeServicesFolder();
// The file stem of a service: its name in lower case (names compare without
// regard to case), or a digest of it when long.
std::string fileStem(std::u16string_view serviceName);
std::filesystem::path statusFile(std::u16string_view serviceName);
std::filesystem::path socketFile(std::u16string_view serviceName);
std::filesystem::path lockFile(std::u16string_view serviceName);
std::filesystem::path outputFile(std::u16string_view serviceName);

// A process and the moment it started (Process.h).
using plat::identityOf;
using plat::ProcessIdentity;

// The record a service's process keeps: written whole (a new file renamed over
// the old), so readers see one status or the next.
struct StatusRecord {
  SERVICE_STATUS status;
  ProcessIdentity process;        // the service's process; pid 0 before it runs
  ProcessIdentity starter;        // the process starting it (while pid is 0)
  DWORD deviceNotifications = 0;  // registrations held by the service
};
// Reads the service's record: nothing when it has none. A file that holds no status
// record (InvalidData) or one of another layout (RevisionMismatch) is reported on
// stderr and read as nothing, with the error in *error when asked for.
std::optional<StatusRecord> readStatusRecord(std::u16string_view serviceName, DWORD* error = nullptr);
bool writeStatusRecord(std::u16string_view serviceName, const StatusRecord& record);

// The file layout of a status record, one for processes of either bitness: the
// 64-bit start times at 8-byte offsets, no padding left to the compiler. Version 1
// put them at offset 44 in 32-bit processes and 48 in 64-bit ones.
inline constexpr std::uint32_t kStatusRecordMagic = 0x53534C46;  // "FLSS"
inline constexpr std::uint32_t kStatusRecordVersion = 2;

struct StatusRecordImage {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t size;  // sizeof(StatusRecordImage)
  std::uint32_t deviceNotifications;
  SERVICE_STATUS status;
  std::uint32_t pid;
  std::uint32_t starterPid;
  std::uint32_t reserved;
  alignas(8) std::uint64_t startTime;
  alignas(8) std::uint64_t starterStartTime;
};
static_assert(sizeof(StatusRecordImage) == 72 && alignof(StatusRecordImage) == 8);
static_assert(offsetof(StatusRecordImage, size) == 8 && offsetof(StatusRecordImage, status) == 16);
static_assert(offsetof(StatusRecordImage, pid) == 44 && offsetof(StatusRecordImage, starterPid) == 48);
static_assert(offsetof(StatusRecordImage, startTime) == 56 && offsetof(StatusRecordImage, starterStartTime) == 64);

// The status as callers see it: a record whose process has ended reads as
// stopped (exit code ProcessAborted unless it had reported stopped).
SERVICE_STATUS_PROCESS effectiveStatus(const std::optional<StatusRecord>& record);

// Waits until done() answers true, re-checking whenever a status record in the
// services folder changes or the watched process ends. False on time-out.
bool waitForStatusChange(const std::function<bool()>& done, DWORD watchedPid, DWORD timeoutMs);

}  // namespace plat::services::detail
