// A scripted data source for the session tests, called in-process: it records every
// call (with a copy of the container of a capability it is sent), keeps the one-value
// capabilities it is set to and answers them back, fills its identity, and lets a test
// answer any call its own way.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "platform/os/twain/Twain.h"

namespace fake {

// A field of type T at offset in a record's bytes.
template <class T>
T At(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  T v{};
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

struct Call {
  bool nullOrigin = false;
  twain::TW_UINT32 originId = 0;
  twain::TW_UINT32 dg = 0;
  twain::TW_UINT16 dat = 0;
  twain::TW_UINT16 msg = 0;
  twain::TW_MEMREF data = nullptr;
  // DAT_CAPABILITY: the capability, its container type and, for MSG_SET, the container.
  twain::TW_UINT16 cap = 0;
  twain::TW_UINT16 conType = 0;
  std::vector<std::uint8_t> container;
  std::size_t containerSize = 0;
};

struct Value {
  twain::TW_UINT16 type = 0;
  std::uint32_t raw = 0;  // the item's bytes, little-endian, in the low bytes
};

class Source {
 public:
  Source();  // the current source for Entry
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The entry point that calls the current source.
  static twain::TW_UINT16 Entry(twain::pTW_IDENTITY origin, twain::TW_UINT32 dg, twain::TW_UINT16 dat,
                                twain::TW_UINT16 msg, twain::TW_MEMREF data);

  // A test's own answer to a call; no value: the source's usual answer.
  std::function<std::optional<twain::TW_UINT16>(Call&)> answer;
  // The condition CONTROL / STATUS / MSG_GET reports, and the answer of that call.
  twain::TW_UINT16 condition = twain::TWCC_SUCCESS;
  twain::TW_UINT16 statusAnswer = twain::TWRC_SUCCESS;
  twain::TW_UINT32 groups = twain::DG_CONTROL | twain::DG_IMAGE | twain::DF_DS2;
  // Capabilities answered by MSG_GETCURRENT (MSG_SET of a one value changes them);
  // others are refused as unsupported.
  std::map<twain::TW_UINT16, Value> values;
  std::vector<Call> calls;
  twain::TW_ENTRYPOINT entryPoint{};

  // Calls of one triplet (and capability, when not 0).
  std::vector<Call> CallsOf(twain::TW_UINT32 dg, twain::TW_UINT16 dat, twain::TW_UINT16 msg,
                            twain::TW_UINT16 cap = 0) const;

 private:
  twain::TW_UINT16 Usual(Call& call);
};

// Containers as a source hands them back, in blocks of the source manager's memory.
twain::TW_HANDLE OneValue(twain::TW_UINT16 type, std::uint32_t raw);
twain::TW_HANDLE Enumeration(twain::TW_UINT16 type, const std::vector<std::uint32_t>& items, std::uint32_t current,
                             std::optional<std::uint32_t> numItems = {});
twain::TW_HANDLE Array(twain::TW_UINT16 type, const std::vector<std::uint32_t>& items,
                       std::optional<std::uint32_t> numItems = {});
twain::TW_HANDLE Range(twain::TW_UINT16 type, std::uint32_t min, std::uint32_t max, std::uint32_t step,
                       std::uint32_t current);
// A FIX32 item's four bytes (Whole, then Frac) read as one little-endian number: of a
// number, and of a 16.16 value.
std::uint32_t Fix(double v);
std::uint32_t FixRaw(std::int32_t raw);

// Answers a capability query with the container: for tests' answer functions.
twain::TW_UINT16 Hand(Call& call, twain::TW_UINT16 conType, twain::TW_HANDLE container);

}  // namespace fake
