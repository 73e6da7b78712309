// A shared library loaded from a host path, with its exports bound by name.
#pragma once

#include <filesystem>

namespace plat {

class Module {
 public:
  Module() = default;
  ~Module() { close(); }
  Module(Module&& other) noexcept : m_handle(other.m_handle), m_path(std::move(other.m_path)) {
    other.m_handle = nullptr;
  }
  Module& operator=(Module&& other) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Loads with every symbol bound now and none shared with later loads. On failure the
  // result is empty and lastError is 126 (missing file or a missing dependency) or 193
  // (the file is not a loadable library of this machine).
  static Module open(const std::filesystem::path& path);

  explicit operator bool() const { return m_handle != nullptr; }
  const std::filesystem::path& path() const { return m_path; }

  // The export's address; null and lastError 127 when the module has no such export
  // (or is empty, or name is null).
  void* symbol(const char* name) const;
  template <class F>
  F symbolAs(const char* name) const {
    return reinterpret_cast<F>(symbol(name));
  }

  // Unloads now; the module is empty afterwards.
  void close();

 private:
  void* m_handle = nullptr;
  std::filesystem::path m_path;
};

}  // namespace plat
