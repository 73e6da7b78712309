// Run-time files of the services and the identity of their processes.
#include "platform/os/services/ServiceState.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/ProcessHandle.h"
#include "platform/os/base/SharedRecord.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/UniqueFd.h"

namespace plat::services::detail {

namespace {

constexpr plat::RecordLayout kStatusRecordLayout{"service status record", kStatusRecordMagic, kStatusRecordVersion,
                                                 sizeof(StatusRecordImage)};

using Fd = plat::UniqueFd;

}  // namespace

std::filesystem::path servicesFolder() { return plat::machineRoot() / "services"; }

std::filesystem::path madeServicesFolder() {
  auto folder = servicesFolder();
  // Made inside an existing machine only: a service process still ending after its
  // machine was removed must not make the machine's root again.
  plat::makeMachineFolders(folder);
  return folder;
}

std::string fileStem(std::u16string_view serviceName) {
  std::string stem = plat::toUtf8(plat::toLower(serviceName));
  if (stem.size() <= 64) return stem;
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : stem) h = (h ^ c) * 1099511628211ull;
  char buf[32];
  std::snprintf(buf, sizeof buf, "service-%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::filesystem::path statusFile(std::u16string_view n) { return servicesFolder() / (fileStem(n) + ".status"); }
std::filesystem::path socketFile(std::u16string_view n) { return servicesFolder() / (fileStem(n) + ".sock"); }
std::filesystem::path lockFile(std::u16string_view n) { return servicesFolder() / (fileStem(n) + ".lock"); }
std::filesystem::path outputFile(std::u16string_view n) { return servicesFolder() / (fileStem(n) + ".out"); }

std::optional<StatusRecord> readStatusRecord(std::u16string_view serviceName, DWORD* error) {
  if (error) *error = win_error::Success;
  const auto file = statusFile(serviceName);
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  // A byte more than a record: a longer file holds a record of another layout.
  unsigned char bytes[sizeof(StatusRecordImage) + 1];
  std::size_t length = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), bytes + length, sizeof bytes - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
    if (length == sizeof bytes) break;
  }
  StatusRecordImage img{};
  std::memcpy(&img, bytes, std::min(length, sizeof img));
  // The magic number and version sit at the same offsets in every layout. The size is
  // the file's, and a record of this version must say it has that size.
  std::uint64_t size = length;
  if (length == sizeof img && img.version == kStatusRecordVersion) size = img.size;
  const DWORD refused = plat::checkRecordHeader(kStatusRecordLayout, file.string(), img.magic, img.version, size);
  if (refused != win_error::Success) {
    if (error) *error = refused;
    return std::nullopt;
  }
  StatusRecord r;
  r.status = img.status;
  r.process = {img.pid, img.startTime};
  r.starter = {img.starterPid, img.starterStartTime};
  r.deviceNotifications = img.deviceNotifications;
  return r;
}

bool writeStatusRecord(std::u16string_view serviceName, const StatusRecord& r) {
  StatusRecordImage img{};
  img.magic = kStatusRecordMagic;
  img.version = kStatusRecordVersion;
  img.size = sizeof img;
  img.status = r.status;
  img.pid = r.process.pid;
  img.startTime = r.process.startTime;
  img.starterPid = r.starter.pid;
  img.starterStartTime = r.starter.startTime;
  img.deviceNotifications = r.deviceNotifications;
  // Every account may query a service's status; only the service's account writes it.
  madeServicesFolder();
  return plat::replaceFile(statusFile(serviceName), std::string_view(reinterpret_cast<const char*>(&img), sizeof img),
                           plat::machine_mode::SharedFile);
}

SERVICE_STATUS_PROCESS effectiveStatus(const std::optional<StatusRecord>& record) {
  SERVICE_STATUS_PROCESS s;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = SERVICE_STOPPED;
  if (!record) return s;
  const StatusRecord& r = *record;
  if (r.process.pid != 0) {
    if (r.process.alive()) {
      static_cast<SERVICE_STATUS&>(s) = r.status;
      // A process still ending after its stop no longer runs the service.
      s.dwProcessId = r.status.dwCurrentState == SERVICE_STOPPED ? 0 : r.process.pid;
      return s;
    }
    s.dwServiceType = r.status.dwServiceType;
    s.dwWin32ExitCode =
        r.status.dwCurrentState == SERVICE_STOPPED ? r.status.dwWin32ExitCode : service_error::ProcessAborted;
    s.dwServiceSpecificExitCode = r.status.dwCurrentState == SERVICE_STOPPED ? r.status.dwServiceSpecificExitCode : 0;
    return s;
  }
  // Not yet run by a process: start-pending while its starter works on it.
  if (r.status.dwCurrentState == SERVICE_START_PENDING && r.starter.alive()) {
    s.dwCurrentState = SERVICE_START_PENDING;
    return s;
  }
  s.dwWin32ExitCode = r.status.dwCurrentState == SERVICE_STOPPED ? r.status.dwWin32ExitCode : 0;
  return s;
}

bool waitForStatusChange(const std::function<bool()>& done, DWORD watchedPid, DWORD timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Fd notify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // A folder not made yet is not watched: then the loop looks now and then.
  if (notify.get() >= 0 &&
      inotify_add_watch(notify.get(), servicesFolder().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE) < 0)
    notify.reset();
  const std::shared_ptr<const plat::ProcessHandle> watched = plat::ProcessHandle::open(watchedPid);
  const int process = watched ? watched->fd() : -1;
  for (;;) {
    if (done()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // Without inotify or a process descriptor, look again now and then.
    int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    if (notify.get() < 0 || (watchedPid && process < 0)) wait = std::min(wait, 20);
    pollfd fds[2] = {{notify.get(), POLLIN, 0}, {process, POLLIN, 0}};
    const int r = ::poll(fds, 2, wait);
    if (r > 0 && (fds[0].revents & POLLIN)) {
      char buf[4096];
      while (::read(notify.get(), buf, sizeof buf) > 0) {
      }
    }
    if (r > 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
      // The process ended: one more look decides; later polls would spin.
      return done();
    }
  }
}

}  // namespace plat::services::detail
