// The library's XML resources as the module's resource table holds them, and the
// resource form of the built-in device description (see DescriptionResource.cpp).
#include "lld/settings/DeviceDescription.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "lld/settings/ModuleResources.h"

std::vector<BYTE> MakeXmlResource(std::u16string_view text) {
  std::vector<BYTE> bytes;
  bytes.reserve((text.size() + text.size() / 16 + 1) * 2);
  auto put = [&bytes](char16_t ch) {
    bytes.push_back(static_cast<BYTE>(ch & 0xFF));
    bytes.push_back(static_cast<BYTE>(ch >> 8));
  };
  put(0xFEFF);
  for (const char16_t ch : text) {
    if (ch == u'\n') put(u'\r');
    put(ch);
  }
  return bytes;
}

std::span<const BYTE> FindXmlResource(DWORD number) {
  const void* data = nullptr;
  std::size_t size = 0;
  if (!FindModuleResource(u"XML", number, &data, &size) || !data) return {};
  return {static_cast<const BYTE*>(data), size};
}

namespace {

// The text of a resource after its byte-order mark, up to its first zero character; an
// odd trailing byte is not part of any character. Empty when the resource is missing
// or has no mark.
std::optional<std::u16string> DecodeXmlResource(DWORD number) {
  const std::span<const BYTE> bytes = FindXmlResource(number);
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xFE) return std::nullopt;
  const std::size_t chars = (bytes.size() - 2) / 2;
  std::u16string text;
  text.reserve(chars);
  for (std::size_t i = 0; i < chars; ++i) {
    const auto ch = static_cast<char16_t>(bytes[2 + 2 * i] | (bytes[3 + 2 * i] << 8));
    if (ch == u'\0') break;
    text.push_back(ch);
  }
  return text;
}

}  // namespace

bool LoadXmlResource(DWORD number, CComBSTR* out) {
  if (out == nullptr) return false;
  // The module's resources do not change while it is loaded: each is decoded once (the
  // chunk metadata template is asked for with every chunk).
  static std::mutex lock;
  static std::map<DWORD, std::optional<std::u16string>> decoded;
  std::u16string_view text;
  {
    std::lock_guard<std::mutex> guard(lock);
    auto it = decoded.find(number);
    if (it == decoded.end()) it = decoded.emplace(number, DecodeXmlResource(number)).first;
    if (!it->second) return false;
    text = *it->second;  // entries are never changed or removed
  }
  CComBSTR result(text);
  if (!result) return false;
  *out = std::move(result);
  return true;
}
