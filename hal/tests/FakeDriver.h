// A scripted stand-in of the low-level driver for the service's tests: it exports
// Control and Read by name with the driver's signatures, records every call, and
// answers from a script the test fills through FakeDriverScript().
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/os/base/Types.h"

namespace haltest {

struct FakeCall {
  DWORD code = 0;
  const void* handle = nullptr;
  std::u16string xmlIn;
  bool hadXmlIn = false;
  std::vector<std::uint8_t> in;
  std::size_t outCapacity = 0;
};

struct FakeAnswer {
  bool ok = true;
  int errorCode = 0;  // the Result record's code when !ok
  std::u16string xmlOut;
  std::vector<std::uint8_t> out;  // written into pOut (at most its capacity)
  std::size_t sizeOut = 0;        // reported without pOut (the background size query)
  bool noRecord = false;
  // When set, only a call with this XML text takes the answer from the queue: a button's
  // press goes to that button's poll, whatever other poll of the same code comes first.
  std::u16string forXmlIn;
};

struct FakeChunk {
  bool ok = true;
  std::vector<std::uint8_t> data;
  std::u16string record;  // metadata record, or the Result record when !ok
  DWORD boundary = 1;
  std::size_t reportedSize = 0;  // 0: data.size()
};

struct FakeDriverState {
  std::mutex lock;
  std::vector<FakeCall> calls;
  std::vector<std::size_t> readCapacities;
  // Taken first, one per call: the first of the code's queue that the call's XML text fits.
  std::map<DWORD, std::deque<FakeAnswer>> queued;
  std::map<DWORD, FakeAnswer> standing;  // otherwise
  std::deque<FakeChunk> chunks;
  std::function<void()> onRead;  // runs inside Read before it answers
  // Runs inside Control before it answers (outside the lock); true refuses the call as
  // the real driver refuses a scanner another handle holds (0x8008).
  std::function<bool(const FakeCall&)> onControl;
  static constexpr std::uintptr_t kHandle = 0x5180;
  void* handle = reinterpret_cast<void*>(kHandle);  // what the next open answers
  // As the real driver does: a call on a handle that another call is using fails with
  // 0x8008 (a Read with its Result record as the metadata text).
  bool exclusiveHandles = false;
  std::multiset<const void*> inUse;

  void reset() {
    std::lock_guard g(lock);
    calls.clear();
    readCapacities.clear();
    queued.clear();
    standing.clear();
    chunks.clear();
    onRead = nullptr;
    onControl = nullptr;
    handle = reinterpret_cast<void*>(kHandle);
    exclusiveHandles = false;
    inUse.clear();
  }
  std::vector<DWORD> codes() {
    std::lock_guard g(lock);
    std::vector<DWORD> out;
    for (const FakeCall& c : calls) out.push_back(c.code);
    return out;
  }
  std::vector<FakeCall> callsOf(DWORD code) {
    std::lock_guard g(lock);
    std::vector<FakeCall> out;
    for (const FakeCall& c : calls)
      if (c.code == code) out.push_back(c);
    return out;
  }
};

inline std::u16string ResultRecord(int code, const std::u16string& text = u"x") {
  return u"<Result><ErrorCode>" +
         [&] {
           std::string n = std::to_string(code);
           return std::u16string(n.begin(), n.end());
         }() +
         u"</ErrorCode><Description>" + text + u"</Description></Result>";
}

using FakeDriverStateFunction = FakeDriverState* (*)();

}  // namespace haltest
