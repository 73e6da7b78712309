// The data source's capability containers, copied out of the application's memory when a
// value is set and written into memory from the source manager when one is answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/twain/Twain.h"

namespace twainds {

// The bytes one item of the type takes in a container: numbers, frames and texts; 0 for
// any other type.
std::size_t ContainerItemSize(twain::TW_UINT16 itemType);

// One capability value in any container. Items are kept as their bytes, ItemSize each;
// a range keeps its five numbers.
struct CapValue {
  twain::TW_UINT16 conType = twain::TWON_ONEVALUE;
  twain::TW_UINT16 itemType = twain::TWTY_UINT16;
  std::vector<std::uint8_t> items;  // numItems * ContainerItemSize(itemType) bytes
  std::uint32_t numItems = 0;
  std::uint32_t currentIndex = 0;  // enumeration
  std::uint32_t defaultIndex = 0;  // enumeration
  std::uint32_t range[5] = {};     // min, max, step, default, current

  static CapValue one(twain::TW_UINT16 itemType, std::uint32_t value);
  static CapValue oneBytes(twain::TW_UINT16 itemType, std::vector<std::uint8_t> bytes);
  static CapValue enumeration(twain::TW_UINT16 itemType, const std::vector<std::uint32_t>& values,
                              std::uint32_t current, std::uint32_t def);

  // Item i as a number (sign-extended for signed types, the raw 16.16 bits of a FIX32); 0
  // for a text or frame.
  std::uint32_t item(std::uint32_t i) const;
  // The value the capability holds now as a one value (an array stays an array).
  CapValue current() const;
  // The number the capability holds now (see item); nothing for an empty array.
  std::optional<std::uint32_t> currentNumber() const;
  // Bytes of the container record as the source answers it.
  std::size_t recordSize() const;
  void writeRecord(void* to) const;
  // "con=5 type=4 values=1,2" for the trace.
  std::string describe() const;
};

// The most items a container the source reads or answers may hold.
inline constexpr std::uint32_t kMostItems = 4096;

// Reads a container of conType from the application's memory; nothing (with the reason)
// when its type or count cannot be taken.
std::optional<CapValue> ReadContainer(twain::TW_UINT16 conType, const void* record, std::string* why);

// The item's value as the trace writes it: decimals for numbers (FIX32 with up to four
// places), quoted texts, frames as four decimals joined by '/'.
std::string FormatItem(twain::TW_UINT16 itemType, const std::uint8_t* bytes);

// A value written as the script writes it (decimal or 0x-hex numbers, FIX32 decimals,
// texts, frames "l/t/r/b"), as the bytes of one item; nothing when it cannot be read.
std::optional<std::vector<std::uint8_t>> ParseItem(twain::TW_UINT16 itemType, const std::string& text);

}  // namespace twainds
