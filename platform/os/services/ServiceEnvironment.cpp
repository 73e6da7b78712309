// The system environment of the machine's services.
#include "platform/os/services/ServiceEnvironment.h"

#include "platform/os/base/Machine.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"

extern char** environ;

namespace plat::services {

namespace {

// The program folders the host's own service manager gives its services.
constexpr std::string_view kHostProgramFolders = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The machine's native system folder: a 32-bit process reaches it as "Sysnative", since
// "System32" names the 32-bit folder for it.
constexpr const char16_t* kSystemFolder = kProcessIs32Bit ? u"C:\\Windows\\Sysnative" : u"C:\\Windows\\System32";
constexpr const char16_t* kWindowsFolder = u"C:\\Windows";

// Variables of the host that its loader, the sanitizer runtimes and the user-mode
// emulator read: without them a program of the machine may not start or not report.
bool isHostRuntimeVariable(std::string_view name) {
  return name == "LD_LIBRARY_PATH" || name.ends_with("SAN_OPTIONS") || name.ends_with("SAN_SYMBOLIZER_PATH") ||
         name.starts_with("QEMU_");
}

std::string searchPath() {
  std::string path;
  for (const char16_t* folder : {kSystemFolder, kWindowsFolder}) {
    const auto host = plat::fs::toHostPath(folder);
    if (host.empty()) continue;
    path += host.string();
    path += ':';
  }
  return path + std::string(kHostProgramFolders);
}

}  // namespace

Environment systemEnvironment() {
  Environment env;
  env.push_back("FL5180_MACHINE_ROOT=" + plat::machineRoot().string());
  env.push_back("PATH=" + searchPath());
  env.push_back("SystemRoot=" + plat::toUtf8(kWindowsFolder));
  env.push_back("windir=" + plat::toUtf8(kWindowsFolder));
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos && isHostRuntimeVariable(entry.substr(0, eq))) env.emplace_back(entry);
  }
  return env;
}

std::optional<std::u16string> environmentValue(const Environment& env, std::u16string_view name) {
  const std::string wanted = plat::toUtf8(name);
  if (wanted.empty() || wanted.find('=') != std::string::npos) return std::nullopt;
  for (const auto& entry : env) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos && plat::iequals(std::string_view(entry).substr(0, eq), wanted))
      return plat::toUtf16(std::string_view(entry).substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace plat::services
