// A test double of the version library: a file's "version block" is the file itself when
// it begins with the magic "FAKEVER1": then a 16-bit translation count (0 or 1), a
// language and a code page, then UTF-16 key/value pairs, each zero-terminated.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string narrow(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out += static_cast<char>(*s);
  return out;
}

std::vector<char> readBlock(const char16_t* file) {
  std::ifstream in(narrow(file), std::ios::binary);
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 14 || std::memcmp(data.data(), "FAKEVER1", 8) != 0) return {};
  return data;
}

[[maybe_unused]] std::size_t textLength(const char* p, const char* end) {
  std::size_t n = 0;
  while (p + 2 * n + 1 < end && (p[2 * n] || p[2 * n + 1])) ++n;
  return n;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) std::uint32_t GetFileVersionInfoSizeW(const char16_t* file,
                                                                                        std::uint32_t* handle) {
  if (handle) *handle = 0;
  return static_cast<std::uint32_t>(readBlock(file).size());
}

extern "C" __attribute__((visibility("default"))) int GetFileVersionInfoW(const char16_t* file, std::uint32_t,
                                                                          std::uint32_t size, void* data) {
  const std::vector<char> block = readBlock(file);
  if (block.empty() || !data) return 0;
  std::memcpy(data, block.data(), block.size() < size ? block.size() : size);
  return 1;
}

#ifndef FAKE_VERSION_WITHOUT_QUERY
extern "C" __attribute__((visibility("default"))) int VerQueryValueW(const void* block, const char16_t* subBlock,
                                                                     void** buffer, unsigned* length) {
  const char* base = static_cast<const char*>(block);
  // The block carries no size of its own here; the tests' blocks end with 4096 zero bytes.
  const std::uint32_t size = 4096;
  const std::u16string want(subBlock);
  std::uint16_t count;
  std::memcpy(&count, base + 8, 2);
  if (want == u"\\VarFileInfo\\Translation") {
    if (count == 0) return 0;
    *buffer = const_cast<char*>(base + 10);
    *length = 4;
    return 1;
  }
  const char* p = base + 14;
  const char* end = base + size;
  for (;;) {
    const std::size_t keyLength = textLength(p, end);
    if (keyLength == 0) return 0;
    const std::u16string key(reinterpret_cast<const char16_t*>(p), keyLength);
    const char* value = p + 2 * (keyLength + 1);
    const std::size_t valueLength = textLength(value, end);
    if (key == want) {
      *buffer = const_cast<char*>(value);
      *length = static_cast<unsigned>(valueLength + 1);
      return 1;
    }
    p = value + 2 * (valueLength + 1);
  }
}
#endif
