// A tag stream as a multifunction device of engine type 3 describes itself with: entries of
// a 12-byte little-endian header (tag, data size, data type) and the data, end to end.
// Built entry by entry; read back by tag.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

class TagStreamBytes {
 public:
  TagStreamBytes() = default;
  explicit TagStreamBytes(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}

  // Appends an entry with raw data.
  TagStreamBytes& add(std::uint32_t tag, std::uint32_t type, std::span<const std::uint8_t> data);
  TagStreamBytes& addString(std::uint32_t tag, const std::string& text, std::size_t size = 0);
  // A scalar of type 2 to 5 (8, 16, 32, 64 bits).
  TagStreamBytes& addUnsigned(std::uint32_t tag, std::uint32_t type, std::uint64_t value);
  // An array of type 102 to 105 with the elements given.
  TagStreamBytes& addArray(std::uint32_t tag, std::uint32_t type, const std::vector<std::uint64_t>& values);
  // A range of type 302 to 305.
  TagStreamBytes& addRange(std::uint32_t tag, std::uint32_t type, std::uint64_t minimum, std::uint64_t maximum,
                           std::uint64_t step);

  const std::vector<std::uint8_t>& bytes() const { return m_bytes; }

  // The data of the first whole entry with the tag, and its type.
  struct Entry {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
  };
  std::optional<Entry> find(std::uint32_t tag) const;
  // The scalar of an entry (little-endian, its data's width up to 8 bytes); 0 when absent.
  std::uint64_t value(std::uint32_t tag) const;
  // Element i of an array entry of the given width; none when absent.
  std::optional<std::uint64_t> element(std::uint32_t tag, std::size_t i) const;
  // The text of a string entry up to its first zero.
  std::string text(std::uint32_t tag) const;
  // Whether the entries fill the stream exactly.
  bool wellFormed() const;

  static std::size_t width(std::uint32_t type);

 private:
  std::vector<std::uint8_t> m_bytes;
};

}  // namespace sim
