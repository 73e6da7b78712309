// Module-level helpers shared by the deliverables.
#include "common/Utilities.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/os/base/Env.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/Time.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/fs/ShellFolders.h"
#include "platform/os/kernelobjects/MessageQueue.h"

namespace {

constexpr std::size_t kMaxPath = 260;

// The module's common-files maker folder, filled by GetCommonFilesMakerFolder. Made on
// first use: a module fills it from its own static initialisation (at load), which may
// run before this file's, and a namespace-scope string constructed afterwards would
// drop what was stored.
struct MakerFolder {
  std::mutex lock;
  std::u16string folder;
};
MakerFolder& makerFolder() {
  static MakerFolder s;
  return s;
}

// The module's instance handle, kept by SetModuleInstance.
std::atomic<const void*> g_moduleInstance{nullptr};

std::u16string withMakerFolder(std::u16string folder) {
  if (folder.empty() || folder.back() != u'\\') folder += u'\\';
  folder += u"Merrowind\\";
  return folder;
}

bool hostPathExists(const std::u16string& windowsPath) {
  const std::filesystem::path host = plat::fs::toHostPath(windowsPath);
  std::error_code ec;
  return !host.empty() && std::filesystem::exists(host, ec);
}

}  // namespace

DWORD WaitWithMessagePump(const plat::WaitHandle& handle, DWORD milliseconds) {
  DWORD remaining = milliseconds;
  DWORD start = plat::tickCount();
  for (;;) {
    const plat::WaitResult r = plat::msgWaitAny({handle}, remaining);
    if (r.status != plat::WaitStatus::Message) return r.code();
    plat::Message m;
    while (plat::peekMessage(m, true)) plat::dispatchMessage(m);
    if (remaining != plat::Infinite && remaining != 0) {
      const DWORD elapsed = plat::tickCount() - start;
      remaining = (elapsed < remaining) ? remaining - elapsed : 50;
      start = plat::tickCount();
    }
  }
}

int ReplaceChar(std::u16string& text, char16_t from, char16_t to) {
  int n = 0;
  for (char16_t& c : text) {
    if (c == from) {
      c = to;
      ++n;
    }
  }
  return n;
}

std::u16string ToUpperCopy(const std::u16string& text) {
  std::u16string out = text;
  for (char16_t& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return out;
}

bool GetCommonFilesMakerFolder() {
  std::u16string folder;
  if (plat::fs::shellFolderPath(plat::fs::ShellFolder::CommonFiles, folder) != win_error::Success) return false;
  folder = withMakerFolder(std::move(folder));
  if (folder.size() >= kMaxPath) return false;  // the module buffer holds 260 characters
  MakerFolder& m = makerFolder();
  std::lock_guard<std::mutex> g(m.lock);
  m.folder = std::move(folder);
  return true;
}

std::u16string CommonFilesMakerFolder() {
  MakerFolder& m = makerFolder();
  std::lock_guard<std::mutex> g(m.lock);
  return m.folder;
}

// The search path here is the host's PATH: the folder is put in front as a host path
// joined with ":", so that the library search (which reads a host entry as ":"-separated
// folders) finds it and the host's own program lookup keeps working.
bool PrependToPath(const char16_t* guardName) {
  if (!guardName) return false;
  if (plat::getEnv(guardName)) return true;
  const std::optional<std::u16string> path = plat::getEnv(u"PATH");
  if (!path || path->empty()) return false;
  const std::u16string folder = CommonFilesMakerFolder();
  if (folder.empty()) return false;
  const std::filesystem::path host = plat::fs::toHostPath(folder);
  if (host.empty()) return false;
  std::u16string hostText = plat::toUtf16(host.string());
  if (!plat::setEnv(u"PATH", hostText + u":" + *path)) return false;
  return plat::setEnv(guardName, u"true");
}

void SetModuleInstance(const void* hInstance) { g_moduleInstance.store(hInstance); }

const void* GetModuleInstance() { return g_moduleInstance.load(); }

std::u16string GetModuleInstancePath() {
  const void* instance = GetModuleInstance();
  if (!instance) return {};
  const std::filesystem::path file = plat::modulePathOf(instance);
  if (file.empty()) return {};
  return plat::fs::toWindowsPath(file.lexically_normal());
}

bool InitModulePaths(const char16_t* guardName) {
  if (!GetCommonFilesMakerFolder()) return false;
  return PrependToPath(guardName);
}

bool GetCommonFilesX86MakerFolder(std::u16string& out) {
  std::u16string folder;
  if (plat::fs::shellFolderPath(plat::fs::ShellFolder::CommonFilesX86, folder) != win_error::Success &&
      plat::fs::shellFolderPath(plat::fs::ShellFolder::CommonFiles, folder) != win_error::Success)
    return false;
  out = withMakerFolder(std::move(folder));
  return true;
}

bool GetProgramDataFolder(const std::u16string& maker, const std::u16string& subfolder, std::u16string& out,
                          bool create, bool grantUsers) {
  std::u16string base;
  const DWORD err = plat::fs::shellFolderPath(plat::fs::ShellFolder::CommonAppData, base);
  if (err != win_error::Success) {
    plat::setLastError(err);
    return false;
  }
  if (base.size() >= kMaxPath) {
    plat::setLastError(win_error::InsufficientBuffer);
    return false;
  }
  std::u16string sub = subfolder;
  if (!sub.empty() && sub.front() == u'\\') sub.erase(0, 1);
  if (!sub.empty() && sub.back() == u'\\') sub.pop_back();
  out = base + u'\\' + maker + u'\\' + sub + u'\\';
  plat::setLastError(0);
  if (create) return CreateDirectoryTree(out, grantUsers);
  return true;
}

bool CreateDirectoryTree(const std::u16string& folder, bool grantUsers) {
  // Drive ("C:") and directory part (up to the last separator); the rest is ignored.
  std::u16string drive;
  std::u16string rest = folder;
  if (rest.size() >= 2 && rest[1] == u':') {
    drive = rest.substr(0, 2);
    rest.erase(0, 2);
  }
  const std::size_t last = rest.find_last_of(u"\\/");
  const std::u16string dir = (last == std::u16string::npos) ? std::u16string() : rest.substr(0, last + 1);
  if (dir.size() > 255 || drive.size() + dir.size() > 259) return false;
  const std::u16string whole = drive + dir;
  if (whole.empty()) return false;
  if (hostPathExists(whole)) return true;

  std::u16string built;
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != u'\\' && dir[i] != u'/') continue;
    built = drive + dir.substr(0, i);
    if (hostPathExists(built)) continue;
    const std::filesystem::path host = plat::fs::toHostPath(built);
    if (host.empty()) continue;
    // Below the machine's root, never the root itself: a program still running while its
    // machine is removed does not make it again. Folders outside the machine are made whole.
    if (plat::makeMachineFolders(host) && grantUsers) GrantUsersFullAccess(built);
  }
  return hostPathExists(built);
}

// This machine has no access-control lists, and the nearest Linux meaning of "the
// Users group may do anything" is a world-writable folder, which would let any local
// account plant files (and libraries) in the maker's folders. So nothing is widened:
// the call succeeds when the object exists, as the list could then be read and written
// back, and fails otherwise.
bool GrantUsersFullAccess(const std::u16string& path) {
  if (path.empty()) return false;
  const std::filesystem::path host = plat::fs::toHostPath(path);
  std::error_code ec;
  return !host.empty() && std::filesystem::exists(std::filesystem::symlink_status(host, ec));
}
