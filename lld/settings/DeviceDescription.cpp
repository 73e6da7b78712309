// The library's XML resources as the module's resource table holds them, and the
// resource form of the built-in device description (see DescriptionResource.cpp).
#include "lld/settings/DeviceDescription.h"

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

bool LoadXmlResource(DWORD number, CComBSTR* out) {
  if (out == nullptr) return false;
  const std::span<const BYTE> bytes = FindXmlResource(number);
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xFE) return false;
  // The text after the mark; an odd trailing byte is not part of any character.
  const std::size_t chars = (bytes.size() - 2) / 2;
  std::u16string text;
  text.reserve(chars);
  for (std::size_t i = 0; i < chars; ++i) {
    const auto ch = static_cast<char16_t>(bytes[2 + 2 * i] | (bytes[3 + 2 * i] << 8));
    if (ch == u'\0') break;
    text.push_back(ch);
  }
  CComBSTR result(std::u16string_view{text});
  if (!result) return false;
  *out = std::move(result);
  return true;
}
