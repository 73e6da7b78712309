// The environment a service process starts in: the machine's system environment, which the
// service control manager gives every service, never that of the process asking for the start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::services {

// One "NAME=VALUE" text (UTF-8) per variable.
using Environment = std::vector<std::string>;

// The machine's system environment:
// - FL5180_MACHINE_ROOT, this machine's root;
// - SystemRoot and windir, "C:\Windows";
// - PATH, a host search path: the machine's system folder and Windows folder as host
//   folders, then the host's standard program folders;
// - of this process's own variables only those the host needs to run the machine's
//   programs at all: the dynamic loader's library path, the sanitizer runtimes' options
//   and symbolizer, and the user-mode emulator's settings (QEMU_...).
Environment systemEnvironment();

// The variable's value in env, its name matched without regard to case; nothing when unset.
std::optional<std::u16string> environmentValue(const Environment& env, std::u16string_view name);

}  // namespace plat::services
