// Loading shared libraries with dlopen and telling the Windows failure kinds apart.
#include "Module.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <fstream>
#include <string_view>

#include "LastError.h"
#include "Types.h"

namespace plat {

namespace {
constexpr DWORD kModNotFound = win_error::ModNotFound;
constexpr DWORD kBadExeFormat = win_error::BadExeFormat;

bool readHeader(const std::filesystem::path& path, ElfW(Ehdr) & h) {
  std::ifstream f(path, std::ios::binary);
  return static_cast<bool>(f.read(reinterpret_cast<char*>(&h), sizeof h));
}

// Whether the file starts as an ELF object of this process's class and machine.
bool looksLoadable(const std::filesystem::path& path) {
  ElfW(Ehdr) h{};
  if (!readHeader(path, h)) return false;
  if (h.e_ident[EI_MAG0] != ELFMAG0 || h.e_ident[EI_MAG1] != ELFMAG1 || h.e_ident[EI_MAG2] != ELFMAG2 ||
      h.e_ident[EI_MAG3] != ELFMAG3)
    return false;
  const unsigned char cls = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  if (h.e_ident[EI_CLASS] != cls) return false;
  // Only shared objects load (a position-independent program is one too, and is caught
  // when dlopen refuses it).
  if (h.e_type != ET_DYN) return false;
  static const int selfMachine = [] {
    ElfW(Ehdr) self{};
    return readHeader("/proc/self/exe", self) ? int{self.e_machine} : -1;
  }();
  return selfMachine < 0 || h.e_machine == selfMachine;
}
}  // namespace

Module& Module::operator=(Module&& other) noexcept {
  if (this != &other) {
    close();
    m_handle = other.m_handle;
    m_path = std::move(other.m_path);
    other.m_handle = nullptr;
  }
  return *this;
}

Module Module::open(const std::filesystem::path& path) {
  Module m;
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
    setLastError(kModNotFound);
    return m;
  }
  if (!looksLoadable(path)) {
    setLastError(kBadExeFormat);
    return m;
  }
  // A bare name would make dlopen search the library path; a host path is always taken as given.
  const auto given = path.has_parent_path() ? path : std::filesystem::path(".") / path;
  m.m_handle = dlopen(given.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m.m_handle) {
    // A plausible library that still fails: a program, or a missing dependency or symbol.
    const char* why = dlerror();
    const std::string_view reason = why ? why : "";
    const bool notALibrary = reason.find("position-independent executable") != std::string_view::npos ||
                             reason.find("ELF") != std::string_view::npos;
    setLastError(notALibrary ? kBadExeFormat : kModNotFound);
    return m;
  }
  m.m_path = path;
  return m;
}

void* Module::symbol(const char* name) const {
  if (!m_handle || !name) {
    setLastError(win_error::ProcNotFound);
    return nullptr;
  }
  dlerror();
  void* p = dlsym(m_handle, name);
  if (!p) {
    setLastError(win_error::ProcNotFound);
    return nullptr;
  }
  return p;
}

void Module::close() {
  if (m_handle) dlclose(m_handle);
  m_handle = nullptr;
  m_path.clear();
}

}  // namespace plat
