// The scripted driver library (built as FL5180V.dll in a folder of its own).
#include "hal/tests/FakeDriver.h"

#include <cstring>

#include "platform/os/base/Bstr.h"

namespace {

// Plays a low-level driver from a script held in one process-wide state, which the test reaches
// through the pointer FakeDriverScript returns. Control and Read each record the call, claim the
// handle and choose the answer under the state's lock. They then run the test's hook with the lock
// released but the handle still claimed, give the handle back and fill the caller's outputs.
// Script changes made inside a hook therefore affect later calls, not the one in progress.
haltest::FakeDriverState& State() {
  static haltest::FakeDriverState state;
  return state;
}

constexpr DWORD kDeviceBit = 0x80000000u;
constexpr DWORD kOpenScanner = 0x48000004u;
constexpr int kInvalidHandle = 0x8003;
constexpr int kScannerInUse = 0x8008;

// Takes the handle for one call: false when exclusive handles are asked for and
// another call is using it.
bool TakeHandle(haltest::FakeDriverState& s, const void* handle) {
  // A null handle is never exclusive and never entered in inUse, which is why GiveHandle ignores
  // it too.
  if (!handle) return true;
  if (s.exclusiveHandles && s.inUse.count(handle)) return false;
  s.inUse.insert(handle);
  return true;
}

// Takes the first queued answer of the call's code that the call's XML text fits.
bool TakeQueued(haltest::FakeDriverState& s, const haltest::FakeCall& call, haltest::FakeAnswer& answer) {
  auto q = s.queued.find(call.code);
  if (q == s.queued.end()) return false;
  for (auto it = q->second.begin(); it != q->second.end(); ++it) {
    // An answer meant for other XML is stepped over and stays queued: with one for "B" ahead of an
    // unrestricted one, a call with "A" takes the second.
    if (!it->forXmlIn.empty() && it->forXmlIn != call.xmlIn) continue;
    answer = *it;
    q->second.erase(it);
    return true;
  }
  return false;
}

// The answer to a call that has its handle: queued, else standing, else the open's
// handle, else a refusal of a device code without a handle, else plain success.
haltest::FakeAnswer ScriptedAnswer(haltest::FakeDriverState& s, const haltest::FakeCall& call) {
  haltest::FakeAnswer answer;
  if (TakeQueued(s, call, answer)) return answer;
  if (auto st = s.standing.find(call.code); st != s.standing.end()) return st->second;
  // The open code has the top bit clear (0x48000004 & 0x80000000 is 0), so it works without a
  // handle. Its answer is the handle's own pointer bytes.
  if (call.code == kOpenScanner) {
    answer.out.resize(sizeof(void*));
    std::memcpy(answer.out.data(), &s.handle, sizeof(void*));
  } else if ((call.code & kDeviceBit) && call.handle == nullptr) {
    answer.ok = false;
    answer.errorCode = kInvalidHandle;
  }
  return answer;
}

void GiveHandle(haltest::FakeDriverState& s, const void* handle) {
  if (!handle) return;
  std::lock_guard g(s.lock);
  // Erasing by iterator drops one entry; erasing by value would also drop those of other calls
  // overlapping on this handle when exclusiveHandles is off.
  if (auto it = s.inUse.find(handle); it != s.inUse.end()) s.inUse.erase(it);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) haltest::FakeDriverState* FakeDriverScript() { return &State(); }

extern "C" __attribute__((visibility("default"))) int Control(const void* handle, DWORD code, BSTR xmlIn, BSTR* xmlOut,
                                                              const void* in, std::size_t inSize, void* out,
                                                              std::size_t* outSize, BSTR* error) {
  haltest::FakeDriverState& s = State();
  haltest::FakeAnswer answer;
  bool taken = false;
  std::function<bool(const haltest::FakeCall&)> hook;
  haltest::FakeCall call;
  {
    std::lock_guard g(s.lock);
    taken = TakeHandle(s, handle);
    // Copied under the lock so that a reset() during the call cannot destroy the function while it
    // runs.
    hook = s.onControl;
    call.code = code;
    call.handle = handle;
    call.hadXmlIn = xmlIn != nullptr;
    if (xmlIn) call.xmlIn = std::u16string(plat::bstrView(xmlIn));
    if (in && inSize)
      call.in.assign(static_cast<const std::uint8_t*>(in), static_cast<const std::uint8_t*>(in) + inSize);
    call.outCapacity = outSize ? *outSize : 0;
    s.calls.push_back(call);
    // A refused call is already in calls, but leaves its queued answer for a later one.
    if (!taken) {
      answer.ok = false;
      answer.errorCode = kScannerInUse;
    } else {
      answer = ScriptedAnswer(s, call);
    }
  }
  // Runs unlocked because the mutex is not recursive: a hook calling codes() or callsOf() would
  // otherwise deadlock. A refusal here discards an answer already taken from the queue.
  if (hook && hook(call)) {
    answer = haltest::FakeAnswer{};
    answer.ok = false;
    answer.errorCode = kScannerInUse;
  }
  // Only a call that claimed the handle returns it; otherwise a refused call would release the
  // other call's claim.
  if (taken) GiveHandle(s, handle);
  if (!error) return 0;
  if (answer.ok) {
    if (xmlOut && !answer.xmlOut.empty()) *xmlOut = plat::bstrAlloc(answer.xmlOut);
    if (out && outSize) {
      // With room for 4 bytes and an 8-byte answer, 4 are copied and 4 reported.
      const std::size_t n = std::min(*outSize, answer.out.size());
      if (n) std::memcpy(out, answer.out.data(), n);
      *outSize = n;
    } else if (outSize) {
      *outSize = answer.sizeOut;
    }
  } else if (outSize && !out) {
    *outSize = answer.sizeOut;
  }
  if (!answer.noRecord) *error = plat::bstrAlloc(haltest::ResultRecord(answer.ok ? 0 : answer.errorCode));
  return answer.ok ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) int Read(const void* handle, BYTE* buffer, std::size_t* size,
                                                           BSTR* meta, DWORD* boundary) {
  haltest::FakeDriverState& s = State();
  std::function<void()> hook;
  haltest::FakeChunk chunk;
  bool have = false;
  bool taken = false;
  {
    std::lock_guard g(s.lock);
    // Reads share the calls list with Control, told apart by the code 0xFFFFFFFF.
    s.calls.push_back({0xFFFFFFFFu, handle, {}, false, {}, *size});
    s.readCapacities.push_back(*size);
    taken = TakeHandle(s, handle);
    hook = s.onRead;
    if (taken && !s.chunks.empty()) {
      chunk = s.chunks.front();
      s.chunks.pop_front();
      have = true;
    }
  }
  if (!taken) {
    *size = 0;
    *meta = plat::bstrAlloc(haltest::ResultRecord(kScannerInUse));
    return 0;
  }
  if (hook) hook();
  GiveHandle(s, handle);
  if (!have) {
    *size = 0;
    *boundary = 6;
    *meta = plat::bstrAlloc(haltest::ResultRecord(0x8007));
    return 0;
  }
  // The chunk has already left the queue, so bytes beyond the buffer are not delivered by the next
  // Read.
  const std::size_t n = std::min(*size, chunk.data.size());
  if (n) std::memcpy(buffer, chunk.data.data(), n);
  *size = chunk.reportedSize ? chunk.reportedSize : n;
  *boundary = chunk.boundary;
  *meta = plat::bstrAlloc(chunk.record);
  return chunk.ok ? 1 : 0;
}
