// The bridge's own source manager: sessions, their table, the TWAIN operations with
// their states, capability containers, unit conversion and fixed-point values.
#include "TwainSession.h"

#include <cstring>

#include "launcher/SourcePath.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/kernelobjects/GlobalMemory.h"

using namespace twain;

// --- Fix32Value ------------------------------------------------------------------

Fix32Value Fix32Value::FromFix32(TW_FIX32 f) { return {static_cast<std::int64_t>(Fix32Raw(f)), true}; }

// A fixed value keeps its low 32 bits as they are. A plain integer becomes the whole part with a
// zero fraction, so it has to fit a signed 16-bit number.
TW_FIX32 Fix32Value::ToFix32() const {
  if (fixed) return Fix32FromRaw(static_cast<TW_INT32>(static_cast<std::uint32_t>(value & 0xFFFFFFFF)));
  return TW_FIX32{static_cast<TW_INT16>(value), 0};
}

std::int64_t Fix32Value::ToInteger() const { return fixed ? (value + 0x8000) >> 16 : value; }

Fix32Value Fix32Value::AsFixed() const {
  if (fixed) return *this;
  // The shift goes through the unsigned type so that negative values are shifted without undefined
  // behaviour; 3 becomes 0x30000.
  return {static_cast<std::int64_t>(static_cast<std::uint64_t>(value) << 16), true};
}

// Two integers stay an integer; as soon as one side is fixed, the other is raised to 16.16 first,
// so 1 + 0.5 adds 0x10000 and 0x8000.
Fix32Value Fix32Value::operator+(Fix32Value other) const {
  if (fixed || other.fixed) return {AsFixed().value + other.AsFixed().value, true};
  return {value + other.value, false};
}

Fix32Value Fix32Value::operator-(Fix32Value other) const {
  if (fixed || other.fixed) return {AsFixed().value - other.AsFixed().value, true};
  return {value - other.value, false};
}

// shiftBack is for a factor that is itself a 16.16 number: 2.0 times 0x18000 (1.5) gives
// 0x300000000, and dropping 16 bits leaves 0x30000, which is 3.0. The result keeps this value's
// kind.
Fix32Value Fix32Value::MulInt(std::int64_t factor, bool shiftBack) const {
  std::int64_t product = value * factor;
  if (shiftBack) product >>= 16;
  return {product, fixed};
}

// The dividend is made fixed first, so that integer 1 divided by 2 yields 0x8000 rather than 0.
// Division by zero answers a fixed 0, and the last bit is cut towards zero.
Fix32Value Fix32Value::DivInt(std::int64_t divisor) const {
  if (divisor == 0) return {0, true};
  return {AsFixed().value / divisor, true};
}

// --- Sessions and their table ----------------------------------------------------

TwainSession::TwainSession() : m_transferEvent(plat::Event::create(false, false)) {}

TwainSession::~TwainSession() = default;

// The state is read under the callback's lock because DSMEntryCallback may change it while an
// operation runs.
std::uint32_t TwainSession::State() const {
  std::lock_guard<std::mutex> lock(m_callbackLock);
  return m_state;
}

// Takes the lock itself and the mutex is not recursive, so code that already holds m_callbackLock
// has to write m_state directly, as EnableDS does.
void TwainSession::SetState(std::uint32_t state) {
  std::lock_guard<std::mutex> lock(m_callbackLock);
  m_state = state;
}

std::uint16_t TwainSession::LastMessage() const {
  std::lock_guard<std::mutex> lock(m_callbackLock);
  return m_lastMessage;
}

// Test and change happen under one lock, so when a notice arrives both through ProcessEvent and
// through the callback, only the first moves the state. The callback treats false as a stale
// notice.
bool TwainSession::EnterTransferReady() {
  std::lock_guard<std::mutex> lock(m_callbackLock);
  if (m_state != kStateSourceEnabled) return false;
  m_state = kStateTransferReady;
  return true;
}

std::mutex& TwainSessionMap::Lock() {
  // A local static is built on first use, so the table works even if it is reached during static
  // initialisation.
  static std::mutex lock;
  return lock;
}

std::map<std::uint32_t, TwainSession*>& TwainSessionMap::Map() {
  static std::map<std::uint32_t, TwainSession*> map;
  return map;
}

bool TwainSessionMap::Contains(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(Lock());
  return Map().count(id) != 0;
}

// The table stores bare pointers and deletes none. A second insert under the same id replaces the
// pointer and leaves the former session to its holder.
void TwainSessionMap::Insert(std::uint32_t id, TwainSession* session) {
  std::lock_guard<std::mutex> lock(Lock());
  Map()[id] = session;
}

// Hands the pointer back so that the caller can dispose of the session once no lookup can reach
// it; null when the id is unknown.
TwainSession* TwainSessionMap::Erase(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(Lock());
  auto it = Map().find(id);
  if (it == Map().end()) return nullptr;
  TwainSession* session = it->second;
  Map().erase(it);
  return session;
}

// The lock is released on return, so the pointer is only good while nobody erases and deletes the
// session. The callback uses WithSession for that reason.
TwainSession* TwainSessionMap::Find(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(Lock());
  auto it = Map().find(id);
  return it == Map().end() ? nullptr : it->second;
}

// Looks for the first gap in the ascending ids: with 1, 2 and 4 in use it answers 3. It starts at
// 1 because OpenDS reads an id of 0 as no source loaded. The id is not reserved until Insert is
// called with it.
std::uint32_t TwainSessionMap::LowestFreeId() {
  std::lock_guard<std::mutex> lock(Lock());
  std::uint32_t id = 1;
  for (const auto& entry : Map()) {  // ascending ids
    if (entry.first > id) break;
    if (entry.first == id) ++id;
  }
  return id;
}

// --- Calling the source ----------------------------------------------------------

namespace {

constexpr TW_UINT16 kPixels = TWUN_PIXELS;
// The most values a range may expand to; a wider grid is refused as a bad value.
constexpr std::uint64_t kMaxRangeValues = 65536;

// Calls the source's entry point; false when it raised an exception (or there is no
// entry point, which a session in an open state always has).
bool CallEntry(TwainSession& s, pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data,
               TW_UINT16& rc) {
  // On false, rc is left as the caller set it, so callers look at the return value first.
  if (s.m_entry == nullptr) return false;
  try {
    rc = s.m_entry(origin, dg, dat, msg, data);
    return true;
  } catch (...) {
    return false;
  }
}

// One call from the application's identity, its answer turned into a result code.
TwainResult Call(TwainSession& s, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  TW_UINT16 rc = TWRC_FAILURE;
  if (!CallEntry(s, &s.m_appIdentity, dg, dat, msg, data, rc)) return kTwainBummer;
  // A source keeps its condition code only until the next call, so it is fetched right after the
  // failing one.
  return GetConditionCode(s, rc);
}

// Both bounds are inclusive; leaving out the upper one allows everything up to a running transfer.
bool InStates(const TwainSession& s, std::uint32_t lowest, std::uint32_t highest = kStateTransferring) {
  const std::uint32_t state = s.State();
  return state >= lowest && state <= highest;
}

// Frees the library and forgets its entry point, without calling the source.
void FreeLibrary(TwainSession& s) {
  s.m_library.close();
  // The pointer leads into the library just closed. Once it is null, CallEntry refuses instead of
  // jumping into unmapped code.
  s.m_entry = nullptr;
}

bool IsLength(TW_UINT16 cap) {
  return cap == ICAP_PHYSICALWIDTH || cap == ICAP_PHYSICALHEIGHT || cap == ICAP_MINIMUMHEIGHT ||
         cap == ICAP_MINIMUMWIDTH;
}

bool IsResolution(TW_UINT16 cap) {
  return cap == ICAP_XRESOLUTION || cap == ICAP_YRESOLUTION || cap == ICAP_XNATIVERESOLUTION ||
         cap == ICAP_YNATIVERESOLUTION;
}

// A value read from the source, in the source's units, in inches (lengths) or per inch
// (resolutions).
Fix32Value FromSourceUnits(const TwainSession& s, TW_UINT16 cap, TW_UINT16 itemType, Fix32Value v) {
  // Only fixed-point items carry a unit here; an integer item passes through even for a length or
  // resolution capability.
  if (itemType != TWTY_FIX32) return v;
  if (IsLength(cap)) return UnitsToInches(s.m_units, v);
  // A resolution is the reciprocal of a length, so it converts the opposite way: 118.11 dots per
  // centimetre times 2.54 is 300 per inch.
  if (IsResolution(cap)) return InchesToUnits(s.m_units, v);
  return v;
}

// A value to send, from inches (lengths) or per inch (resolutions) to the source's units.
Fix32Value ToSourceUnits(const TwainSession& s, TW_UINT16 cap, TW_UINT16 itemType, Fix32Value v) {
  if (itemType != TWTY_FIX32) return v;
  if (IsLength(cap)) return InchesToUnits(s.m_units, v);
  // The mirror of FromSourceUnits: 300 per inch divided by 2.54 is sent as 118.11 per centimetre.
  if (IsResolution(cap)) return UnitsToInches(s.m_units, v);
  return v;
}

// A global block, locked, freed when this goes: the containers the layer sends and the
// ones the source hands back.
class LockedBlock {
 public:
  // Takes over the handle: from here on every way out of the scope frees it, so no one else may.
  explicit LockedBlock(TW_HANDLE handle) : m_handle(handle) {}
  ~LockedBlock() {
    // The block has to be unlocked before it is freed; Unlock clears the address, so this does not
    // unlock a second time.
    if (m_address != nullptr) plat::globalUnlock(m_handle);
    if (m_handle != nullptr) plat::globalFree(m_handle);
  }
  // A copy would free the same handle twice.
  LockedBlock(const LockedBlock&) = delete;
  LockedBlock& operator=(const LockedBlock&) = delete;

  TW_HANDLE handle() const { return m_handle; }
  bool Lock() {
    m_address = static_cast<std::uint8_t*>(plat::globalLock(m_handle));
    // The size stays 0 until a lock succeeds, so Holds refuses any non-empty read before that.
    if (m_address != nullptr) m_size = plat::globalSize(m_handle);
    return m_address != nullptr;
  }
  // Ends the access but keeps the handle, which can then be passed to the source while this object
  // still owns the memory.
  void Unlock() {
    if (m_address != nullptr) plat::globalUnlock(m_handle);
    m_address = nullptr;
  }
  std::uint8_t* address() const { return m_address; }
  std::size_t size() const { return m_size; }
  // Whether count bytes from offset lie inside the block.
  bool Holds(std::uint64_t offset, std::uint64_t count) const { return offset <= m_size && count <= m_size - offset; }

 private:
  TW_HANDLE m_handle;
  std::uint8_t* m_address = nullptr;
  std::size_t m_size = 0;
};

// Copies the bytes out because container fields follow a two-byte type without padding and can be
// misaligned for T. The caller has to check the bounds first.
template <class T>
T ReadAt(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The item of itemType at p as a Fix32Value; false for a type that is not a number.
bool DecodeItem(const std::uint8_t* p, TW_UINT16 itemType, Fix32Value& out) {
  switch (itemType) {
    case TWTY_INT8:
      out = Fix32Value::Integer(ReadAt<TW_INT8>(p));
      return true;
    case TWTY_UINT8:
      out = Fix32Value::Integer(ReadAt<TW_UINT8>(p));
      return true;
    case TWTY_INT16:
      out = Fix32Value::Integer(ReadAt<TW_INT16>(p));
      return true;
    case TWTY_UINT16:
      out = Fix32Value::Integer(ReadAt<TW_UINT16>(p));
      return true;
    case TWTY_BOOL:
      // Any non-zero boolean becomes 1, so later comparisons of two booleans compare their truth
      // and not their bits.
      out = Fix32Value::Integer(ReadAt<TW_BOOL>(p) != 0 ? 1 : 0);
      return true;
    case TWTY_INT32:
      out = Fix32Value::Integer(ReadAt<TW_INT32>(p));
      return true;
    case TWTY_UINT32:
      out = Fix32Value::Integer(ReadAt<TW_UINT32>(p));
      return true;
    case TWTY_FIX32:
      out = Fix32Value::FromFix32(ReadAt<TW_FIX32>(p));
      return true;
    default:
      return false;
  }
}

// Writes value as an item of itemType at p; false for a type the layer does not send.
bool EncodeItem(std::uint8_t* p, TW_UINT16 itemType, Fix32Value value) {
  // Integer types receive the rounded value: a fixed 299.6 is sent as 300.
  const std::int64_t integer = value.ToInteger();
  switch (itemType) {
    case TWTY_INT8:
    case TWTY_UINT8: {
      // Signed and unsigned types share a case since narrowing yields the same bits for both: -1
      // is stored as 0xFF. Wider values lose their high bits.
      const auto v = static_cast<std::uint8_t>(integer);
      std::memcpy(p, &v, sizeof v);
      return true;
    }
    case TWTY_INT16:
    case TWTY_UINT16: {
      const auto v = static_cast<std::uint16_t>(integer);
      std::memcpy(p, &v, sizeof v);
      return true;
    }
    case TWTY_INT32:
    case TWTY_UINT32: {
      const auto v = static_cast<std::uint32_t>(integer);
      std::memcpy(p, &v, sizeof v);
      return true;
    }
    case TWTY_BOOL: {
      // Tests the raw value and not the rounded one, so a fixed 0.25 counts as true.
      const TW_BOOL v = value.value != 0 ? TW_TRUE : TW_FALSE;
      std::memcpy(p, &v, sizeof v);
      return true;
    }
    case TWTY_FIX32: {
      const TW_FIX32 v = value.ToFix32();
      std::memcpy(p, &v, sizeof v);
      return true;
    }
    default:
      return false;
  }
}

// The items of a container the source answered with, in order: every item of an
// enumeration or array, the one value, or (currentOnly) only the current item. A range
// expands to its step grid through the current value, or to the current value alone.
// Every read stays inside the block.
TwainResult ReadContainer(const LockedBlock& block, TW_UINT16 conType, bool currentOnly, TW_UINT16& itemType,
                          std::vector<Fix32Value>& values) {
  values.clear();
  const std::uint8_t* p = block.address();
  // The item type is the first field of every container, and it must be inside the block before it
  // decides how the rest is read.
  if (!block.Holds(0, sizeof(TW_UINT16))) return kTwainBadValue;
  itemType = ReadAt<TW_UINT16>(p);
  const std::size_t size = ItemSize(itemType);
  // Without a known item size no offset can be checked.
  if (size == 0) return kTwainBadValue;
  Fix32Value v;
  switch (conType) {
    case TWON_ONEVALUE: {
      const std::uint64_t at = offsetof(TW_ONEVALUE, Item);
      if (!block.Holds(at, size) || !DecodeItem(p + at, itemType, v)) return kTwainBadValue;
      values.push_back(v);
      return 0;
    }
    case TWON_ENUMERATION:
    case TWON_ARRAY: {
      const bool isEnum = conType == TWON_ENUMERATION;
      const std::uint64_t listAt = isEnum ? offsetof(TW_ENUMERATION, ItemList) : offsetof(TW_ARRAY, ItemList);
      // The header is checked before the count is read from it, then the whole list against that
      // count.
      if (!block.Holds(0, listAt)) return kTwainBadValue;
      const std::uint32_t count =
          ReadAt<TW_UINT32>(p + (isEnum ? offsetof(TW_ENUMERATION, NumItems) : offsetof(TW_ARRAY, NumItems)));
      // The product is taken in 64 bits: 0x40000000 items of 4 bytes would wrap to 0 in 32 bits
      // and pass the check. An empty list is refused, so success always yields at least one value.
      if (count == 0 || !block.Holds(listAt, std::uint64_t{count} * size)) return kTwainBadValue;
      if (currentOnly) {
        // An array has no current index, so its first item stands for the current one.
        const std::uint32_t index = isEnum ? ReadAt<TW_UINT32>(p + offsetof(TW_ENUMERATION, CurrentIndex)) : 0;
        if (index >= count) return kTwainBadValue;
        DecodeItem(p + listAt + std::uint64_t{index} * size, itemType, v);
        values.push_back(v);
        return 0;
      }
      values.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        DecodeItem(p + listAt + std::uint64_t{i} * size, itemType, v);
        values.push_back(v);
      }
      return 0;
    }
    case TWON_RANGE: {
      if (!block.Holds(0, sizeof(TW_RANGE))) return kTwainBadValue;
      Fix32Value low, high, step, current;
      DecodeItem(p + offsetof(TW_RANGE, MinValue), itemType, low);
      DecodeItem(p + offsetof(TW_RANGE, MaxValue), itemType, high);
      DecodeItem(p + offsetof(TW_RANGE, StepSize), itemType, step);
      DecodeItem(p + offsetof(TW_RANGE, CurrentValue), itemType, current);
      if (currentOnly) {
        values.push_back(current);
        return 0;
      }
      // A positive step keeps the divisions below defined, and a current value between the limits
      // keeps both counts from going negative.
      if (step.value <= 0 || current < low || current > high) return kTwainBadValue;
      // The grid's first value at or above the minimum, then every step to the maximum.
      const std::int64_t below = (current.value - low.value) / step.value;
      const std::int64_t above = (high.value - current.value) / step.value;
      // The count is checked before memory is reserved, since a tiny step over a wide range could
      // ask for billions of values.
      if (static_cast<std::uint64_t>(below) + static_cast<std::uint64_t>(above) + 1 > kMaxRangeValues)
        return kTwainBadValue;
      values.reserve(static_cast<std::size_t>(below + above + 1));
      for (std::int64_t k = -below; k <= above; ++k) values.push_back({current.value + k * step.value, current.fixed});
      return 0;
    }
    default:
      return kTwainBadValue;
  }
}

// Frees a container the source handed back with a failed answer.
void FreeContainer(TW_CAPABILITY& cap) {
  if (cap.hContainer != nullptr) plat::globalFree(cap.hContainer);
  // Clearing the handle keeps a second call from freeing it again.
  cap.hContainer = nullptr;
}

// A capability query (MSG_GET or MSG_GETCURRENT) and the items of its answer.
TwainResult QueryCapability(TwainSession& s, TW_UINT16 capability, TW_UINT16 msg, bool currentOnly, TW_UINT16& conType,
                            TW_UINT16& itemType, std::vector<Fix32Value>& values) {
  values.clear();
  // The don't-care type leaves the choice of container to the source; its answer overwrites
  // ConType, which then steers ReadContainer.
  TW_CAPABILITY cap{capability, TWON_DONTCARE16, nullptr};
  const TwainResult r = Call(s, DG_CONTROL, DAT_CAPABILITY, msg, &cap);
  if (r != 0) {
    FreeContainer(cap);
    return r;
  }
  // A success without a container has nothing to read and counts as a failed call.
  if (cap.hContainer == nullptr) return kTwainBummer;
  // The source's container now belongs to the application; the guard frees it on every return
  // below.
  LockedBlock block(cap.hContainer);
  if (!block.Lock()) return kTwainLowMemory;
  conType = cap.ConType;
  return ReadContainer(block, cap.ConType, currentOnly, itemType, values);
}

// A session's user-interface record: no user interface, the (null) parent window.
TW_USERINTERFACE UserInterface(const TwainSession& s) { return TW_USERINTERFACE{TW_FALSE, TW_FALSE, s.m_hParent}; }

}  // namespace

// --- Unit conversion -------------------------------------------------------------

namespace {

// One inch in a unit: numerator / denominator; false for pixels and unknown units.
bool UnitsPerInch(std::uint16_t units, std::int64_t& numerator, std::int64_t& denominator) {
  // The ratio is kept as two integers so that 2.54 is exact; units that need no fraction keep the
  // 1 set here.
  denominator = 1;
  switch (units) {
    case TWUN_INCHES:
      numerator = 1;
      return true;
    case TWUN_CENTIMETERS:
      numerator = 254;
      denominator = 100;
      return true;
    case TWUN_PICAS:
      numerator = 6;
      return true;
    case TWUN_POINTS:
      numerator = 72;
      return true;
    case TWUN_TWIPS:
      numerator = 1440;
      return true;
    case TWUN_MILLIMETERS:
      numerator = 254;
      denominator = 10;
      return true;
    default:
      return false;
  }
}

}  // namespace

// A product keeps the value's kind; a quotient is fixed-point.
Fix32Value InchesToUnits(std::uint16_t units, Fix32Value v) {
  std::int64_t numerator = 0, denominator = 0;
  // Pixels have no fixed length, so they and unknown units convert to 0. OpenDS refuses a source
  // that stays on pixels.
  if (!UnitsPerInch(units, numerator, denominator)) return Fix32Value::Integer(0);
  if (units == TWUN_INCHES) return v;
  // Multiplying before dividing keeps the fraction: 8.5 inches is 557056, times 254 and divided by
  // 100 is 1414922, or 21.59 centimetres.
  const Fix32Value product = v.MulInt(numerator);
  return denominator == 1 ? product : product.DivInt(denominator);
}

Fix32Value UnitsToInches(std::uint16_t units, Fix32Value v) {
  std::int64_t numerator = 0, denominator = 0;
  if (!UnitsPerInch(units, numerator, denominator)) return Fix32Value::Integer(0);
  // Returned early to keep an integer an integer; DivInt would turn it into a fixed value even for
  // a divisor of 1.
  if (units == TWUN_INCHES) return v;
  // The inverse ratio, again multiplied first: 254 millimetres times 10, divided by 254, is 10
  // inches.
  const Fix32Value scaled = denominator == 1 ? v : v.MulInt(denominator);
  return scaled.DivInt(numerator);
}

// --- Operations --------------------------------------------------------------------

TwainResult GetConditionCode(TwainSession& s, std::uint16_t rc) {
  // Codes such as TWRC_XFERDONE or TWRC_CANCEL carry no condition and pass through unchanged, so a
  // non-zero result need not be an error.
  if (rc != TWRC_FAILURE && rc != TWRC_CHECKSTATUS) return rc;
  // Without an open source there is nobody to ask for a condition.
  if (s.State() <= kStateManagerOpen) return kTwainSeqError;
  TW_STATUS status{};
  TW_UINT16 answer = TWRC_FAILURE;
  // Goes through CallEntry and not Call, because Call would come back here when the status query
  // itself fails.
  if (!CallEntry(s, &s.m_appIdentity, DG_CONTROL, DAT_STATUS, MSG_GET, &status, answer)) return kTwainBummer;
  // This answer has an empty high half, which is how GetFeederEnabledValues recognises a failure
  // whose condition could not be read.
  if (answer != TWRC_SUCCESS) return answer;
  if (status.ConditionCode == TWCC_SUCCESS) return 0;
  // The condition goes into the high 16 bits and the return code into the low ones: condition 10
  // with code 1 gives 0xA0001.
  return (static_cast<TwainResult>(status.ConditionCode) << 16) | rc;
}

// Touches no library; it only prepares the session for OpenDS. The id becomes the application
// identity's and later the source's too, which lets DSMEntryCallback find the session again.
TwainResult OpenDSM(TwainSession& s, std::uint32_t id, const TW_IDENTITY& identity) {
  if (!s.m_transferEvent) return kTwainLowMemory;
  if (s.State() != kStateManagerClosed) return kTwainSeqError;
  s.m_appIdentity = identity;
  s.m_appIdentity.Id = id;
  // Forces a terminator, since the caller's name may fill the whole field.
  s.m_appIdentity.ProductName[sizeof(s.m_appIdentity.ProductName) - 1] = 0;
  s.m_sourceIdentity.Id = 0;
  s.SetState(kStateManagerOpen);
  return 0;
}

// Only resets the record and the state. An open source has to be closed with CloseDS beforehand,
// because that call is refused once the state is back at closed.
TwainResult CloseDSM(TwainSession& s) {
  s.m_appIdentity.Id = 0;
  if (s.State() < kStateManagerOpen) return kTwainSeqError;
  s.SetState(kStateManagerClosed);
  return 0;
}

// Expects m_library to be open. A result of 0 does not yet mean success: a library without the
// entry point, or one lacking DF_DS2, also answers 0, but with m_entry null. Callers must check
// both.
TwainResult LoadDataSource(TwainSession& s) {
  s.m_entry = s.m_library.symbolAs<DSENTRYPROC>(kDsEntryExport);
  if (s.m_entry == nullptr) {
    FreeLibrary(s);
    return 0;
  }
  TW_UINT16 rc = TWRC_FAILURE;
  // The source fills in its identity, whose group flags are tested next. The origin is null in
  // this first call.
  if (!CallEntry(s, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_PRIVATE_IDENTITY, &s.m_sourceIdentity, rc)) {
    FreeLibrary(s);
    return kTwainBummer;
  }
  if (rc != TWRC_SUCCESS) {
    FreeLibrary(s);
    return rc;
  }
  // Only a source with this flag accepts the entry point record below, through which it gets the
  // layer's callback and memory functions.
  if ((s.m_sourceIdentity.SupportedGroups & DF_DS2) == 0) {
    FreeLibrary(s);
    return 0;
  }
  TW_ENTRYPOINT entry{};
  entry.Size = sizeof(TW_ENTRYPOINT);
  entry.DSM_Entry = DSMEntryCallback;
  entry.DSM_MemAllocate = DSMMemAllocate;
  entry.DSM_MemFree = DSMMemFree;
  entry.DSM_MemLock = DSMMemLock;
  entry.DSM_MemUnlock = DSMMemUnlock;
  // Sent before MSG_OPENDS, so that the source already has these functions while it opens.
  if (!CallEntry(s, &s.m_appIdentity, DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &entry, rc)) {
    FreeLibrary(s);
    return kTwainBummer;
  }
  if (rc != TWRC_SUCCESS) {
    FreeLibrary(s);
    return rc;
  }
  // Set last: a non-zero source id tells OpenDS that every step of the load went through.
  s.m_sourceIdentity.Id = s.m_appIdentity.Id;
  return 0;
}

// Leaves the state alone, unlike CloseDS, and so also serves OpenDS before the session has reached
// the source-open state. The source's answer is ignored as the library goes either way.
TwainResult UnloadDataSource(TwainSession& s) {
  if (s.m_entry != nullptr) {
    TW_UINT16 rc = TWRC_SUCCESS;
    CallEntry(s, &s.m_appIdentity, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &s.m_sourceIdentity, rc);
  }
  FreeLibrary(s);
  return 0;
}

// A null path reuses the stored one and answers 0 if the source is already open; an explicit path
// demands that no source is open. After loading, the source is brought to a known set-up, and any
// failure there closes it again.
TwainResult OpenDS(TwainSession& s, const char16_t* path) {
  if (path != nullptr) {
    s.m_sourcePath = path;
    if (s.State() != kStateManagerOpen) return kTwainSeqError;
  } else {
    const std::uint32_t state = s.State();
    if (state < kStateManagerOpen) return kTwainSeqError;
    if (state > kStateManagerOpen) return 0;
  }

  // Only a full path is loaded: a relative one would go through the library search.
  if (!IsFullSourcePath(s.m_sourcePath)) return kTwainSeqError;
  const std::filesystem::path hostPath = plat::fs::toHostPath(s.m_sourcePath);
  if (hostPath.empty()) return kTwainSeqError;
  // Lets go of a library left from before, so that m_entry cannot point into it while the new one
  // loads.
  FreeLibrary(s);
  s.m_library = plat::Module::open(hostPath);
  if (!s.m_library) return kTwainSeqError;
  const TwainResult loaded = LoadDataSource(s);
  // Covers the two kinds of empty success of LoadDataSource as well as its errors; all of them
  // reach the caller as a sequence error.
  if (loaded != 0 || s.m_entry == nullptr || s.m_sourceIdentity.Id == 0) {
    FreeLibrary(s);
    return kTwainSeqError;
  }

  TW_UINT16 rc = TWRC_FAILURE;
  if (!CallEntry(s, &s.m_appIdentity, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &s.m_sourceIdentity, rc)) {
    UnloadDataSource(s);
    return kTwainBummer;
  }
  if (rc == TWRC_FAILURE || rc == TWRC_CHECKSTATUS) {
    const TwainResult r = GetConditionCode(s, rc);
    UnloadDataSource(s);
    return r;
  }
  // Has to come before the set-up below: SetCapability works only in this state, and CloseDS
  // refuses any lower one.
  s.SetState(kStateSourceOpen);

  // Closes the source and answers r.
  auto fail = [&s](TwainResult r) {
    CloseDS(s);
    return r;
  };
  TW_UINT16 itemType = 0;
  Fix32Value value;

  // No progress indicators of the source's own.
  TwainResult r = SetCapability(s, CAP_INDICATORS, TWTY_BOOL, TWON_ONEVALUE, false, Fix32Value::Integer(TW_FALSE));
  if (r == 0) {
    // The value is read back because a source may answer success and still keep its own setting.
    r = GetCapability(s, CAP_INDICATORS, itemType, value);
    if (r != 0) return fail(r);
    if (itemType != TWTY_BOOL || value.value != 0) return fail(kTwainBummer);
  } else if (r != kTwainCapUnsupported) {
    return fail(r);
  }

  // Native transfers until the scan set-up asks for memory transfers.
  r = SetCapability(s, ICAP_XFERMECH, TWTY_UINT16, TWON_ONEVALUE, false, Fix32Value::Integer(TWSX_NATIVE));
  if (r != 0) return fail(r);
  r = GetCapability(s, ICAP_XFERMECH, itemType, value);
  if (r != 0) return fail(r);
  if (itemType != TWTY_UINT16 || value.value != TWSX_NATIVE) return fail(kTwainBummer);

  // Inches, or else the first unit the source allows that is not pixels.
  r = SetCapability(s, ICAP_UNITS, TWTY_UINT16, TWON_ONEVALUE, false, Fix32Value::Integer(TWUN_INCHES));
  // An exception in the source ends the attempt; only an ordinary refusal is worth trying another
  // unit.
  if (r == kTwainBummer) return fail(kTwainBummer);
  if (r != 0) {
    std::vector<Fix32Value> allowed;
    r = GetCapabilityValues(s, ICAP_UNITS, itemType, allowed);
    if (r != 0) return fail(r);
    for (const Fix32Value& unit : allowed) {
      // Only the first unit other than pixels is tried, and its refusal ends the opening. If the
      // list offers nothing but pixels, no unit is sent and the check after the loop fails.
      if (unit.ToInteger() == kPixels) continue;
      r = SetCapability(s, ICAP_UNITS, TWTY_UINT16, TWON_ONEVALUE, false, Fix32Value::Integer(unit.ToInteger()));
      if (r != 0) return fail(r);
      break;
    }
  }
  r = GetCapability(s, ICAP_UNITS, itemType, value);
  if (r != 0) return fail(r);
  if (itemType != TWTY_UINT16 || value.value == kPixels) return fail(kTwainBummer);
  // Every later length and resolution is converted with this unit, so it is taken from what the
  // source reports and not from what was asked for.
  s.m_units = static_cast<std::uint16_t>(value.value);
  return 0;
}

TwainResult CloseDS(TwainSession& s) {
  if (s.State() < kStateSourceOpen) return kTwainSeqError;
  // The state drops before the source is called, so a transfer notice sent while it closes is
  // ignored as stale.
  s.SetState(kStateManagerOpen);
  TW_UINT16 rc = TWRC_SUCCESS;
  CallEntry(s, &s.m_appIdentity, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &s.m_sourceIdentity, rc);
  FreeLibrary(s);
  return 0;
}

// The state is raised before the source is called, because the source may announce a transfer from
// inside that very call, and EnterTransferReady would drop the notice in any lower state.
TwainResult EnableDS(TwainSession& s, plat::Event** transferEvent) {
  if (!InStates(s, kStateSourceOpen, kStateSourceOpen)) return kTwainSeqError;
  {
    // The signal is cleared with the state under the callback's lock: a notice the
    // callback takes once the state is 5 keeps its signal.
    std::lock_guard<std::mutex> lock(s.m_callbackLock);
    // Written directly, as SetState would try to take the lock held here and never return.
    s.m_state = kStateSourceEnabled;
    s.m_lastMessage = 0;
    s.m_transferEvent.reset();
  }
  // The event belongs to the session, so the pointer is valid only as long as the session lives.
  // It is handed out even if enabling fails afterwards.
  if (transferEvent != nullptr) *transferEvent = &s.m_transferEvent;
  TW_USERINTERFACE ui = UserInterface(s);
  TW_UINT16 rc = TWRC_FAILURE;
  if (!CallEntry(s, &s.m_appIdentity, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui, rc)) {
    // Undoes the early change, so that the caller can try again from the source-open state.
    s.SetState(kStateSourceOpen);
    return kTwainBummer;
  }
  if (rc == TWRC_FAILURE || rc == TWRC_CHECKSTATUS) {
    const TwainResult r = GetConditionCode(s, rc);
    s.SetState(kStateSourceOpen);
    return r;
  }
  return rc;
}

TwainResult DisableDS(TwainSession& s) {
  if (!InStates(s, kStateSourceEnabled)) return kTwainSeqError;
  // Lowered before the call for the sake of notices still in flight, and kept lowered whatever the
  // source answers.
  s.SetState(kStateSourceOpen);
  TW_USERINTERFACE ui = UserInterface(s);
  return Call(s, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
}

TwainResult SendPrivateUIMessage(TwainSession& s, std::uint16_t message, void* data) {
  if (!InStates(s, kStateSourceOpen)) return kTwainSeqError;
  // Only the private messages: the others change the source's state behind the session.
  if (message != MSG_PRIVATE_SCANDIRECTION && message != MSG_PRIVATE_RAWDATAFORMAT) return kTwainBadValue;
  return Call(s, DG_CONTROL, DAT_USERINTERFACE, message, data);
}

// Offers one window message to the source. The outputs are reset first, so handled is true only if
// the source took the message without a failure.
TwainResult ProcessEvent(TwainSession& s, void* message, bool& handled, std::uint16_t& twainMessage) {
  handled = false;
  twainMessage = MSG_NULL;
  if (!InStates(s, kStateSourceEnabled)) return kTwainSeqError;
  TW_EVENT event{message, MSG_NULL};
  TW_UINT16 rc = TWRC_FAILURE;
  if (!CallEntry(s, &s.m_appIdentity, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event, rc)) return kTwainBummer;
  // Not an error: the message is not the source's, and the caller should dispatch it as usual.
  if (rc == TWRC_NOTDSEVENT) return 0;
  if (rc == TWRC_FAILURE || rc == TWRC_CHECKSTATUS) return GetConditionCode(s, rc);
  handled = true;
  twainMessage = event.TWMessage;
  // The result is ignored because the callback may already have moved the state for the same
  // notice.
  if (event.TWMessage == MSG_XFERREADY) s.EnterTransferReady();
  return 0;
}

TwainResult ResetAllCapabilities(TwainSession& s) {
  if (!InStates(s, kStateSourceOpen, kStateSourceOpen)) return kTwainSeqError;
  TW_CAPABILITY cap{CAP_SUPPORTEDCAPS, TWON_ENUMERATION, nullptr};
  return Call(s, DG_CONTROL, DAT_CAPABILITY, MSG_RESETALL, &cap);
}

// Takes the value in inches or per inch, converts it to the source's units and sends it in a
// container of one item. Works only while the source is open and not enabled.
TwainResult SetCapability(TwainSession& s, std::uint16_t capability, std::uint16_t itemType, std::uint16_t conType,
                          bool empty, Fix32Value value) {
  if (!InStates(s, kStateSourceOpen, kStateSourceOpen)) return kTwainSeqError;
  const Fix32Value sent = ToSourceUnits(s, capability, itemType, value);

  // GHND zeroes the block, so fields not written below, such as an enumeration's current and
  // default index, are 0. A range record is large enough for each of the three shapes.
  LockedBlock block(plat::globalAlloc(plat::GHND, sizeof(TW_RANGE)));
  if (block.handle() == nullptr) return kTwainLowMemory;
  std::uint8_t item[4] = {};
  // Types that cannot be encoded stop here, so the ItemSize copies below stay within the four
  // bytes of item.
  if (!EncodeItem(item, itemType, sent)) return kTwainBadValue;
  if (!block.Lock()) return kTwainLowMemory;
  std::uint8_t* p = block.address();
  std::memcpy(p, &itemType, sizeof itemType);
  const TW_UINT32 one = 1;
  switch (conType) {
    case TWON_ARRAY: {
      // An empty array is expressed by its count alone; the item is still copied but not counted.
      const TW_UINT32 count = empty ? 0 : 1;
      std::memcpy(p + offsetof(TW_ARRAY, NumItems), &count, sizeof count);
      std::memcpy(p + offsetof(TW_ARRAY, ItemList), item, ItemSize(itemType));
      break;
    }
    case TWON_ENUMERATION:
      // The count is 1 even when empty is set; the item then simply stays zero. A single value
      // disregards empty altogether.
      std::memcpy(p + offsetof(TW_ENUMERATION, NumItems), &one, sizeof one);
      if (!empty) std::memcpy(p + offsetof(TW_ENUMERATION, ItemList), item, ItemSize(itemType));
      break;
    case TWON_ONEVALUE:
      std::memcpy(p + offsetof(TW_ONEVALUE, Item), item, ItemSize(itemType));
      break;
    default:
      return kTwainBadValue;
  }
  // Unlocked before the source gets the handle, as it locks the block itself. The memory is freed
  // here after the call.
  block.Unlock();

  TW_CAPABILITY cap{capability, conType, block.handle()};
  const TwainResult r = Call(s, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
  // Remembers the value in the source's units, and only once the source has accepted it.
  if (r == 0) s.m_setValues[capability] = sent;
  return r;
}

// The capability is fixed: the text goes to ICAP_HALFTONES.
TwainResult SetStringCapability(TwainSession& s, const char* text, std::uint16_t stringType) {
  if (!InStates(s, kStateSourceOpen, kStateSourceOpen)) return kTwainSeqError;
  std::size_t room = 0;
  switch (stringType) {
    case TWTY_STR32:
      room = 32;
      break;
    case TWTY_STR64:
      room = 64;
      break;
    case TWTY_STR128:
      room = 128;
      break;
    case TWTY_STR255:
      room = 255;
      break;
    default:
      return kTwainBadValue;
  }
  if (text == nullptr) return kTwainBadValue;
  const std::size_t length = std::strlen(text);
  // Too long a text is refused rather than cut; one of exactly the full length still fits.
  if (length > room) return kTwainSeqError;

  // Two bytes hold the type and one the terminator, so a 32-character string takes 35 bytes. The
  // block starts zeroed, which terminates shorter texts too.
  LockedBlock block(plat::globalAlloc(plat::GHND, room + 3));
  if (block.handle() == nullptr) return kTwainLowMemory;
  if (!block.Lock()) return kTwainLowMemory;
  std::memcpy(block.address(), &stringType, sizeof stringType);
  std::memcpy(block.address() + offsetof(TW_ONEVALUE, Item), text, length);
  block.Unlock();

  TW_CAPABILITY cap{ICAP_HALFTONES, TWON_ONEVALUE, block.handle()};
  const TwainResult r = Call(s, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
  // The record holds numbers only, so 0 merely marks that the capability was set.
  if (r == 0) s.m_setValues[ICAP_HALFTONES] = Fix32Value::Integer(0);
  return r;
}

TwainResult GetCapability(TwainSession& s, std::uint16_t capability, std::uint16_t& itemType, Fix32Value& value) {
  if (!InStates(s, kStateSourceOpen)) return kTwainSeqError;
  std::vector<Fix32Value> values;
  TW_UINT16 conType = 0;
  TW_UINT16 type = 0;
  // Asking for the current item alone makes a success deliver exactly one value, which front()
  // below relies on. The outputs stay untouched on failure.
  const TwainResult r = QueryCapability(s, capability, MSG_GETCURRENT, true, conType, type, values);
  if (r != 0) return r;
  itemType = type;
  value = FromSourceUnits(s, capability, type, values.front());
  return 0;
}

TwainResult GetCapabilityValues(TwainSession& s, std::uint16_t capability, std::uint16_t& itemType,
                                std::vector<Fix32Value>& values) {
  values.clear();
  if (!InStates(s, kStateSourceOpen)) return kTwainSeqError;
  TW_UINT16 conType = 0;
  TW_UINT16 type = 0;
  const TwainResult r = QueryCapability(s, capability, MSG_GET, false, conType, type, values);
  if (r != 0) {
    // ReadContainer may already have stored something when it fails; callers should see an empty
    // list.
    values.clear();
    return r;
  }
  itemType = type;
  for (Fix32Value& v : values) v = FromSourceUnits(s, capability, type, v);
  return 0;
}

// An enumeration is taken as it stands. A source that reports only one value is probed by
// switching the feeder setting and back, so this call can briefly change the source. The probing
// needs the source-open state; higher up SetCapability refuses.
TwainResult GetFeederEnabledValues(TwainSession& s, std::vector<Fix32Value>& values) {
  values.clear();
  if (!InStates(s, kStateSourceOpen)) return kTwainSeqError;
  TW_CAPABILITY cap{CAP_FEEDERENABLED, TWON_DONTCARE16, nullptr};
  TwainResult r = Call(s, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap);
  if (r != 0) {
    FreeContainer(cap);
    return r;
  }
  if (cap.hContainer == nullptr) return kTwainBummer;
  Fix32Value current;
  {
    LockedBlock block(cap.hContainer);
    if (!block.Lock()) return kTwainLowMemory;
    const std::uint8_t* p = block.address();
    if (cap.ConType == TWON_ENUMERATION) {
      if (!block.Holds(0, offsetof(TW_ENUMERATION, ItemList))) return kTwainBadValue;
      const TW_UINT16 type = ReadAt<TW_UINT16>(p);
      const TW_UINT32 count = ReadAt<TW_UINT32>(p + offsetof(TW_ENUMERATION, NumItems));
      if (type != TWTY_BOOL || count == 0) return kTwainBadValue;
      // Reported as lack of memory ahead of ReadContainer, which would call the same count a bad
      // value.
      if (count == 0xFFFFFFFF) return kTwainLowMemory;
      TW_UINT16 itemType = 0;
      r = ReadContainer(block, TWON_ENUMERATION, false, itemType, values);
      if (r != 0) return r;
      const TW_UINT32 index = ReadAt<TW_UINT32>(p + offsetof(TW_ENUMERATION, CurrentIndex));
      // An index outside the list does not spoil the answer; the current value is then just not
      // recorded.
      if (index < count) s.m_setValues[CAP_FEEDERENABLED] = values[index];
      return 0;
    }
    if (cap.ConType != TWON_ONEVALUE) return kTwainBadValue;
    TW_UINT16 itemType = 0;
    r = ReadContainer(block, TWON_ONEVALUE, true, itemType, values);
    if (r != 0 || itemType != TWTY_BOOL) {
      values.clear();
      return kTwainBadValue;
    }
    current = values.front();
  }

  // One value: try the other one, and keep it when the source takes it.
  const Fix32Value other = Fix32Value::Integer(current.value != 0 ? 0 : 1);
  // A refusal is not yet an error; what counts is the value read back. A source fixed at 1 still
  // reads 1 and the list stays {1}, while one that switches gives {1, 0}.
  const TwainResult set = SetCapability(s, CAP_FEEDERENABLED, TWTY_BOOL, TWON_ONEVALUE, false, other);
  TW_UINT16 itemType = 0;
  Fix32Value read;
  const TwainResult get = GetCapability(s, CAP_FEEDERENABLED, itemType, read);
  if (get == 0 && read != current) values.push_back(read);
  // Restores the setting whether or not the switch worked, and the record follows, since the trial
  // call may have stored the other value.
  const TwainResult back = SetCapability(s, CAP_FEEDERENABLED, TWTY_BOOL, TWON_ONEVALUE, false, current);
  s.m_setValues[CAP_FEEDERENABLED] = current;
  // A failure whose condition could not be read.
  if (set == TWRC_FAILURE || get == TWRC_FAILURE || back == TWRC_FAILURE) return kTwainBummer;
  return 0;
}

// Edges come in inches and go out in the source's units; the record keeps the inches, unlike
// m_setValues.
TwainResult SetImageLayout(TwainSession& s, Fix32Value left, Fix32Value top, Fix32Value right, Fix32Value bottom,
                           std::int32_t document, std::int32_t page, std::int32_t frame) {
  if (!InStates(s, kStateSourceOpen, kStateSourceOpen)) return kTwainSeqError;
  TW_IMAGELAYOUT layout{};
  layout.Frame.Left = InchesToUnits(s.m_units, left).ToFix32();
  layout.Frame.Top = InchesToUnits(s.m_units, top).ToFix32();
  layout.Frame.Right = InchesToUnits(s.m_units, right).ToFix32();
  layout.Frame.Bottom = InchesToUnits(s.m_units, bottom).ToFix32();
  layout.DocumentNumber = static_cast<TW_UINT32>(document);
  layout.PageNumber = static_cast<TW_UINT32>(page);
  layout.FrameNumber = static_cast<TW_UINT32>(frame);
  const TwainResult r = Call(s, DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout);
  if (r == 0) {
    // The edges as given, in inches, as 16.16 numbers.
    s.m_imageLayout = ImageLayoutValues{static_cast<std::int32_t>(left.AsFixed().value),
                                        static_cast<std::int32_t>(top.AsFixed().value),
                                        static_cast<std::int32_t>(right.AsFixed().value),
                                        static_cast<std::int32_t>(bottom.AsFixed().value),
                                        document,
                                        page,
                                        frame};
  }
  return r;
}

TwainResult SetGrayResponse(TwainSession& s, TW_ELEMENT8* table) {
  if (!InStates(s, kStateSourceOpen, kStateSourceOpen)) return kTwainSeqError;
  if (table == nullptr) return kTwainBadValue;
  return Call(s, DG_IMAGE, DAT_GRAYRESPONSE, MSG_SET, table);
}

TwainResult SetRGBResponse(TwainSession& s, TW_ELEMENT8* table) {
  if (!InStates(s, kStateSourceOpen, kStateSourceOpen)) return kTwainSeqError;
  if (table == nullptr) return kTwainBadValue;
  return Call(s, DG_IMAGE, DAT_RGBRESPONSE, MSG_SET, table);
}

TwainResult SetupMemXfer(TwainSession& s, TW_SETUPMEMXFER& out) {
  if (!InStates(s, kStateSourceOpen, kStateTransferReady)) return kTwainSeqError;
  // Cleared first, so that fields the source leaves out read as 0.
  out = TW_SETUPMEMXFER{};
  return Call(s, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &out);
}

TwainResult GetImageInfo(TwainSession& s, TW_IMAGEINFO& out) {
  if (!InStates(s, kStateTransferReady)) return kTwainSeqError;
  std::memset(&out, 0, sizeof out);
  return Call(s, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &out);
}

// Called once per strip. The state stays as it was while strips keep coming, and TWRC_XFERDONE,
// which the caller receives as a non-zero result, marks the last one.
TwainResult ImageMemXfer(TwainSession& s, TW_IMAGEMEMXFER& record) {
  if (!InStates(s, kStateTransferReady)) return kTwainSeqError;
  TW_UINT16 rc = TWRC_FAILURE;
  if (!CallEntry(s, &s.m_appIdentity, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &record, rc)) return kTwainBummer;
  // From here on GetExtImageInfo is allowed; EndXfer leads back out of this state.
  if (rc == TWRC_XFERDONE) s.SetState(kStateTransferring);
  return GetConditionCode(s, rc);
}

TwainResult GetExtImageInfo(TwainSession& s, TW_EXTIMAGEINFO* record) {
  if (!InStates(s, kStateTransferring)) return kTwainSeqError;
  return Call(s, DG_IMAGE, DAT_EXTIMAGEINFO, MSG_GET, record);
}

TwainResult GetPrivateImageInfo(TwainSession& s, TW_EXTIMAGEINFO* record) {
  if (!InStates(s, kStateTransferReady)) return kTwainSeqError;
  return Call(s, DG_IMAGE, DAT_PRIVATE_PAGEINFO, MSG_GET, record);
}

// Finishes one image and tells whether another follows. The caller either goes on with
// GetImageInfo or finds the session back in the enabled state.
TwainResult EndXfer(TwainSession& s, bool& pending) {
  pending = false;
  if (!InStates(s, kStateSourceEnabled)) return kTwainSeqError;
  s.SetState(kStateTransferReady);
  TW_PENDINGXFERS pendingXfers{};
  TW_UINT16 rc = TWRC_FAILURE;
  if (!CallEntry(s, &s.m_appIdentity, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pendingXfers, rc))
    return kTwainBummer;
  if (rc == TWRC_SUCCESS) {
    // Any other count means more images, including the all-ones value that sources use when they
    // do not know how many remain.
    if (pendingXfers.Count == 0) {
      s.SetState(kStateSourceEnabled);
    } else {
      pending = true;
    }
  }
  return GetConditionCode(s, rc);
}

TwainResult ResetXfers(TwainSession& s) {
  if (!InStates(s, kStateSourceEnabled)) return kTwainSeqError;
  // The waiting images are given up, so the state falls back before the call and stays there even
  // if the source reports a failure.
  s.SetState(kStateSourceEnabled);
  TW_PENDINGXFERS pendingXfers{};
  return Call(s, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pendingXfers);
}

// --- The source manager's entry point and memory functions -----------------------

TW_UINT16 DSMEntryCallback(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 /*dg*/, TW_UINT16 dat, TW_UINT16 msg,
                           TW_MEMREF data) {
  if (origin == nullptr || dest == nullptr) return TWRC_FAILURE;
  TW_UINT16 message = 0;
  // A notice comes in two forms: with DAT_NULL the message is msg itself, otherwise it sits inside
  // a callback record.
  if (dat == DAT_NULL) {
    message = msg;
  } else if (dat == DAT_CALLBACK && msg == MSG_INVOKE_CALLBACK && data != nullptr) {
    TW_CALLBACK callback;
    // Copied out because nothing guarantees the alignment of the source's pointer.
    std::memcpy(&callback, data, sizeof callback);
    message = callback.Message;
  } else {
    return TWRC_FAILURE;
  }
  // Under the table's lock: the session cannot be erased and deleted meanwhile.
  TwainSessionMap::WithSession(dest->Id, [message](TwainSession& s) {
    // A notice that lands after the source was disabled (one in flight when the launcher
    // cancelled) or during a transfer is stale: it changes nothing.
    if (message == MSG_XFERREADY && !s.EnterTransferReady()) return;
    {
      std::lock_guard<std::mutex> lock(s.m_callbackLock);
      s.m_lastMessage = message;
    }
    // Signalled after the message is stored, so a thread woken by the event finds the matching
    // LastMessage.
    s.m_transferEvent.set();
  });
  // A stale notice is also answered with success.
  return TWRC_SUCCESS;
}

// The source gets zeroed memory, or null for a size of 0 as well as for a failed allocation.
TW_HANDLE DSMMemAllocate(TW_UINT32 size) {
  if (size == 0) return nullptr;
  return plat::globalAlloc(plat::GHND, size);
}

void DSMMemFree(TW_HANDLE handle) {
  if (handle != nullptr) plat::globalFree(handle);
}

TW_MEMREF DSMMemLock(TW_HANDLE handle) { return handle == nullptr ? nullptr : plat::globalLock(handle); }

void DSMMemUnlock(TW_HANDLE handle) {
  if (handle != nullptr) plat::globalUnlock(handle);
}
