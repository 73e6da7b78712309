// Reads the XML fixtures of these tests as UTF-16 text.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/os/base/Text.h"

namespace plat::xml::test {

inline std::filesystem::path corpusPath(const std::string& name) {
  return std::filesystem::path(FL5180_XML_CORPUS) / name;
}

inline std::u16string corpus(const std::string& name) {
  std::ifstream in(corpusPath(name), std::ios::binary);
  return toUtf16(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

inline std::string u8(const std::u16string& s) { return toUtf8(s); }

}  // namespace plat::xml::test
