#include "Machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <system_error>

#include "platform/os/base/MachineFiles.h"

namespace plat {

std::filesystem::path machineRoot() {
  if (const char* r = std::getenv("FL5180_MACHINE_ROOT"); r && *r) return r;
  std::filesystem::path state;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) {
    state = x;
  } else {
    const char* home = std::getenv("HOME");
    state = std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "state";
  }
  return state / "fl5180" / "machine";
}

namespace {

// The root's folders, all made with the machine (ensureMachineRoot) and never at run time: a
// removal of the root (rm -rf) reads the root's folder once, and a folder made in it after
// that keeps the root from being removed. The stand-ins keep their state in them: the
// machine's files, named objects, service records, the event log, device and class sockets,
// the simulator's records and launch records.
constexpr const char* kMachineFolders[] = {"drive_c", "objects", "services", "eventlog",
                                           "devices", "com",     "sim",      "plx"};

constexpr char kRegistryFileName[] = "registry.db";

bool isMachineFolder(const std::filesystem::path& name) {
  return std::any_of(std::begin(kMachineFolders), std::end(kMachineFolders),
                     [&](const char* folder) { return name == folder; });
}

}  // namespace

bool ensureMachineRoot() {
  const auto root = machineRoot();
  for (const char* folder : kMachineFolders)
    if (!makeFolders(root / folder)) return false;
  return true;
}

bool ensureMachineFoldersInRoot() {
  const auto root = machineRoot();
  for (const char* folder : kMachineFolders)
    if (!makeFoldersBelow(root, root / folder)) return false;
  return true;
}

namespace {

// The root this process holds open, by the path it was taken at; the pause of the tests.
struct HeldRoot {
  std::mutex lock;
  std::filesystem::path path;
  UniqueFd folder;
  unsigned pauseAt = 0;  // the making to stop before (0: none)
  unsigned makings = 0;
};

HeldRoot& heldRoot() {
  static HeldRoot held;
  return held;
}

// A folder's place below the root as a relative name; empty when it is not below it.
std::string placeBelow(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::filesystem::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return {};
  return relative.string();
}

}  // namespace

bool holdMachineRoot() {
  HeldRoot& held = heldRoot();
  const std::filesystem::path root = machineRoot();
  {
    // A root held already stays the one held, removed or not.
    const std::lock_guard<std::mutex> guard(held.lock);
    struct stat st {};
    if (held.folder.get() >= 0 && held.path == root) {
      if (::fstat(held.folder.get(), &st) == 0 && st.st_nlink > 0) return true;
      errno = ENOENT;
      return false;
    }
  }
  UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return false;
  const std::lock_guard<std::mutex> guard(held.lock);
  held.path = root;
  held.folder.reset(folder.release());
  if (const char* pause = std::getenv("FL5180_PAUSE_AT_MAKING")) {
    held.pauseAt = static_cast<unsigned>(std::strtoul(pause, nullptr, 10));
    ::unsetenv("FL5180_PAUSE_AT_MAKING");
  }
  return true;
}

bool heldMachineRootRemoved() {
  HeldRoot& held = heldRoot();
  const std::lock_guard<std::mutex> guard(held.lock);
  struct stat st {};
  return held.folder.get() >= 0 && held.path == machineRoot() &&
         (::fstat(held.folder.get(), &st) != 0 || st.st_nlink == 0);
}

MachinePlace machinePlaceOf(const std::filesystem::path& path) {
  HeldRoot& held = heldRoot();
  const std::lock_guard<std::mutex> guard(held.lock);
  if (held.folder.get() < 0 || held.path != machineRoot()) return {AT_FDCWD, path.string()};
  const std::string name = placeBelow(held.path, path);
  if (name.empty()) return {AT_FDCWD, path.string()};
  if (held.pauseAt != 0 && ++held.makings == held.pauseAt) ::raise(SIGSTOP);
  return {held.folder.get(), name};
}

std::filesystem::path machineRegistryFile() { return machineRoot() / kRegistryFileName; }

MachinePresence machinePresence() {
  struct stat st {};
  if (::stat(machineRegistryFile().c_str(), &st) == 0) return {};
  const int error = errno;
  if (error != ENOENT && error != ENOTDIR) return {MachinePresence::Unreadable, error};
  std::error_code ec;
  return {std::filesystem::is_directory(machineRoot(), ec) ? MachinePresence::NoRegistry : MachinePresence::NoRoot,
          error};
}

std::string missingMachineText(const MachinePresence& presence) {
  const std::string root = machineRoot().string();
  switch (presence.kind) {
    case MachinePresence::Whole:
      return {};
    case MachinePresence::Unreadable:
      return "the machine root " + root + " cannot be read: " + std::generic_category().message(presence.error);
    case MachinePresence::NoRegistry:
      return "no machine at " + root + ", only a folder without its registry (fl5180-machine create makes one)";
    case MachinePresence::NoRoot:
      break;
  }
  return "no machine root at " + root + " (fl5180-machine create makes one)";
}

namespace {

// Whether this process may use path as a machine's folder or file does (read, and search a
// folder; write, when write), by its effective rights; the refusal when it may not, none when
// path is not there.
std::optional<RefusedMachineFolder> refusalOf(const std::filesystem::path& path, bool folder, bool write) {
  if (::faccessat(AT_FDCWD, path.c_str(), folder ? R_OK | X_OK : R_OK, AT_EACCESS) != 0)
    return errno == ENOENT ? std::nullopt : std::optional<RefusedMachineFolder>({path, errno, true});
  if (write && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
    return errno == ENOENT ? std::nullopt : std::optional<RefusedMachineFolder>({path, errno, false});
  return std::nullopt;
}

}  // namespace

std::optional<RefusedMachineFolder> refusedMachineFolder(MachineUse use) {
  const std::filesystem::path root = machineRoot();
  const bool writes = use != MachineUse::Read;
  if (auto refused = refusalOf(root, true, writes)) return refused;
  for (const char* folder : kMachineFolders)
    if (auto refused = refusalOf(root / folder, true, use == MachineUse::Write)) return refused;
  return refusalOf(machineRegistryFile(), false, writes);
}

std::string refusedMachineFolderText(const RefusedMachineFolder& refused) {
  const std::string what = refused.path == machineRoot()           ? "the machine root "
                           : refused.path == machineRegistryFile() ? "the machine's registry "
                                                                   : "the machine's folder ";
  return what + refused.path.string() + (refused.reading ? " cannot be read: " : " cannot be written: ") +
         std::generic_category().message(refused.error);
}

bool makeMachineFolders(const std::filesystem::path& folder) {
  const std::filesystem::path root = machineRoot();
  const std::filesystem::path relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return makeFolders(folder);
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  if (machinePresence().kind != MachinePresence::Whole) {
    errno = ENOENT;
    return false;
  }
  const std::filesystem::path& first = *relative.begin();
  if (!isMachineFolder(first)) return makeFoldersBelow(root, folder);
  if (relative == first) {
    errno = ENOENT;
    return false;
  }
  return makeFoldersBelow(root / first, folder);
}

std::filesystem::path closedMachineFolder() {
  const std::filesystem::path root = machineRoot();
  for (const std::filesystem::path& folder : {root, root / "objects", root / "devices"}) {
    std::error_code ec;
    if (std::filesystem::exists(folder, ec) && ::access(folder.c_str(), W_OK) != 0) return folder;
  }
  return {};
}

std::string closedMachineWords() {
  const std::filesystem::path folder = closedMachineFolder();
  if (folder.empty()) return {};
  return "the machine's folder " + folder.string() +
         " cannot be written, so the scanner's device lock cannot be made nor its device reached; make the machine "
         "root writable";
}

MachineRootWatch::MachineRootWatch()
    : m_root(machineRoot()), m_folder(::open(m_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

bool MachineRootWatch::gone() const {
  struct stat was {};
  // A folder removed has no links left.
  if (m_folder.get() < 0 || ::fstat(m_folder.get(), &was) != 0 || was.st_nlink == 0) return true;
  // A folder without its registry is no machine: a removal under way, or one that stopped
  // halfway (a file made in the root meanwhile), which ends once nothing serves it.
  struct stat registry {};
  if (::fstatat(m_folder.get(), kRegistryFileName, &registry, 0) != 0 && errno == ENOENT) return true;
  struct stat now {};
  // A root that cannot be looked at for another reason (a search right taken away) may
  // still be the machine's.
  if (::stat(m_root.c_str(), &now) != 0) return errno == ENOENT || errno == ENOTDIR;
  return now.st_dev != was.st_dev || now.st_ino != was.st_ino;
}

void MachineRootWatch::endProcess(std::string_view who) const {
  const std::string line =
      std::string(who) + ": the machine root " + m_root.string() +
      " is gone (removed, its registry removed, or another folder made in its place); ending with it\n";
  // One write, straight to the descriptor: the process ends without running anything more.
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nobody to tell.
  }
  ::_exit(1);
}

}  // namespace plat
