/*
 * Plays a TWAIN data source inside the test's process. Entry records each call, offers it to the
 * test's answer function and, if that gives no value, lets Usual answer from the source's own
 * fields. TWAIN's entry point is a plain function without an object, so the newest Source
 * registers itself in g_current; one must be alive while a session calls, and only one at a time.
 * The container builders below allocate through the source manager's memory functions, and Hand
 * puts their handles into the caller's capability record.
 */
#include "FakeSource.h"

#include <cstring>

#include "launcher/TwainSession.h"
#include "platform/os/kernelobjects/GlobalMemory.h"

using namespace twain;

namespace fake {
namespace {

Source* g_current = nullptr;

// Copies the low bytes of raw, so the type's item size may be at most four and the host must be
// little-endian.
void Put(std::uint8_t* p, TW_UINT16 type, std::uint32_t raw) { std::memcpy(p, &raw, ItemSize(type)); }

TW_HANDLE Block(std::size_t size, const std::function<void(std::uint8_t*)>& fill) {
  TW_HANDLE h = DSMMemAllocate(static_cast<TW_UINT32>(size));
  auto* p = static_cast<std::uint8_t*>(DSMMemLock(h));
  fill(p);
  DSMMemUnlock(h);
  return h;
}

// The count in the header is numItems when given, while the block holds just the items passed. A
// test can thus claim 100 items and supply 3, to see how a reader copes.
TW_HANDLE List(TW_UINT16 conType, TW_UINT16 type, const std::vector<std::uint32_t>& items, std::uint32_t current,
               std::optional<std::uint32_t> numItems) {
  const bool isEnum = conType == TWON_ENUMERATION;
  const std::size_t at = isEnum ? offsetof(TW_ENUMERATION, ItemList) : offsetof(TW_ARRAY, ItemList);
  // A type without a known size still gets one byte per item, so that the items' places stay
  // apart.
  const std::size_t size = std::max<std::size_t>(ItemSize(type), 1);
  return Block(at + size * items.size() + 1, [&](std::uint8_t* p) {
    std::memcpy(p, &type, 2);
    const std::uint32_t count = numItems.value_or(static_cast<std::uint32_t>(items.size()));
    std::memcpy(p + 2, &count, 4);
    if (isEnum) std::memcpy(p + offsetof(TW_ENUMERATION, CurrentIndex), &current, 4);
    for (std::size_t i = 0; i < items.size(); ++i) Put(p + at + i * size, type, items[i]);
  });
}

}  // namespace

Source::Source() { g_current = this; }
Source::~Source() { g_current = nullptr; }

TW_UINT16 Source::Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  Source* self = g_current;
  // With no source alive the call fails and is recorded nowhere.
  if (self == nullptr) return TWRC_FAILURE;
  Call call;
  call.nullOrigin = origin == nullptr;
  call.originId = origin != nullptr ? origin->Id : 0;
  call.dg = dg;
  call.dat = dat;
  call.msg = msg;
  call.data = data;
  if (dat == DAT_CAPABILITY && data != nullptr) {
    auto* cap = static_cast<TW_CAPABILITY*>(data);
    call.cap = cap->Cap;
    call.conType = cap->ConType;
    if (cap->hContainer != nullptr) {
      call.containerSize = plat::globalSize(cap->hContainer);
      auto* p = static_cast<std::uint8_t*>(plat::globalLock(cap->hContainer));
      if (p != nullptr) {
        // The container is copied now because the caller may free or reuse it once the call
        // returns.
        call.container.assign(p, p + call.containerSize);
        plat::globalUnlock(cap->hContainer);
      }
    }
  }
  // Recorded before it is answered, so calls that a test refuses are in the list too. The answer
  // function gets the stored record, and changes it makes there stay.
  self->calls.push_back(call);
  if (self->answer) {
    if (const std::optional<TW_UINT16> rc = self->answer(self->calls.back())) return *rc;
  }
  return self->Usual(self->calls.back());
}

TW_UINT16 Source::Usual(Call& call) {
  if (call.dg == DG_CONTROL && call.dat == DAT_STATUS) {
    auto* status = static_cast<TW_STATUS*>(call.data);
    status->ConditionCode = condition;
    return statusAnswer;
  }
  if (call.dg == DG_CONTROL && call.dat == DAT_IDENTITY && call.msg == MSG_PRIVATE_IDENTITY) {
    auto* identity = static_cast<TW_IDENTITY*>(call.data);
    *identity = TW_IDENTITY{};
    identity->SupportedGroups = groups;
    std::strcpy(identity->ProductName, "Fake source");
    return TWRC_SUCCESS;
  }
  if (call.dg == DG_CONTROL && call.dat == DAT_ENTRYPOINT && call.msg == MSG_SET) {
    std::memcpy(&entryPoint, call.data, sizeof entryPoint);
    return TWRC_SUCCESS;
  }
  if (call.dg == DG_CONTROL && call.dat == DAT_CAPABILITY) {
    // Six bytes are the 2-byte type and the 4-byte item of a one value.
    if (call.msg == MSG_SET && call.conType == TWON_ONEVALUE && call.container.size() >= 6) {
      Value v;
      std::memcpy(&v.type, call.container.data(), 2);
      std::memcpy(&v.raw, call.container.data() + 2, 4);
      values[call.cap] = v;
      return TWRC_SUCCESS;
    }
    if (call.msg == MSG_GETCURRENT || call.msg == MSG_GET) {
      const auto it = values.find(call.cap);
      if (it == values.end()) {
        // The reason stays in condition for the status call that follows a failure. Reading it
        // does not reset it.
        condition = TWCC_CAPUNSUPPORTED;
        return TWRC_FAILURE;
      }
      return Hand(call, TWON_ONEVALUE, OneValue(it->second.type, it->second.raw));
    }
  }
  // Everything else succeeds without effect, including setting a capability with a container other
  // than a one value.
  return TWRC_SUCCESS;
}

std::vector<Call> Source::CallsOf(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_UINT16 cap) const {
  std::vector<Call> out;
  for (const Call& c : calls) {
    if (c.dg == dg && c.dat == dat && c.msg == msg && (cap == 0 || c.cap == cap)) out.push_back(c);
  }
  return out;
}

TW_HANDLE OneValue(TW_UINT16 type, std::uint32_t raw) {
  return Block(sizeof(TW_ONEVALUE), [&](std::uint8_t* p) {
    std::memcpy(p, &type, 2);
    std::memcpy(p + 2, &raw, 4);
  });
}

TW_HANDLE Enumeration(TW_UINT16 type, const std::vector<std::uint32_t>& items, std::uint32_t current,
                      std::optional<std::uint32_t> numItems) {
  return List(TWON_ENUMERATION, type, items, current, numItems);
}

TW_HANDLE Array(TW_UINT16 type, const std::vector<std::uint32_t>& items, std::optional<std::uint32_t> numItems) {
  return List(TWON_ARRAY, type, items, 0, numItems);
}

TW_HANDLE Range(TW_UINT16 type, std::uint32_t min, std::uint32_t max, std::uint32_t step, std::uint32_t current) {
  return Block(sizeof(TW_RANGE), [&](std::uint8_t* p) {
    // The fourth field is the default value and the fifth the current one; both get current.
    const std::uint32_t fields[] = {min, max, step, current, current};
    std::memcpy(p, &type, 2);
    for (int i = 0; i < 5; ++i) std::memcpy(p + 2 + 4 * i, &fields[i], 4);
  });
}

std::uint32_t Fix(double v) { return FixRaw(Fix32Raw(Fix32FromDouble(v))); }

// For 1.5 the 16.16 value is 0x00018000, so Whole is 1 and Frac 0x8000. Their bytes in order are
// 01 00 00 80, which read as 0x80000001.
std::uint32_t FixRaw(std::int32_t raw) {
  const TW_FIX32 f = Fix32FromRaw(raw);
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, &f, sizeof bytes);
  return bytes;
}

TW_UINT16 Hand(Call& call, TW_UINT16 conType, TW_HANDLE container) {
  auto* cap = static_cast<TW_CAPABILITY*>(call.data);
  cap->ConType = conType;
  cap->hContainer = container;
  return TWRC_SUCCESS;
}

}  // namespace fake
