// The bridge's own source manager: one session per connection to the scanner's TWAIN
// data source (loaded and called through DS_Entry directly), the process-wide table of
// sessions, the TWAIN operations the bridge uses with the states they are allowed in,
// capability containers, unit conversion and fixed-point values.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/base/Module.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/twain/Twain.h"

// Result of every operation: (condition code << 16) | return code; 0 is success.
using TwainResult = std::uint32_t;
inline constexpr TwainResult kTwainBummer = 0x10001;          // TWRC_FAILURE, TWCC_BUMMER
inline constexpr TwainResult kTwainLowMemory = 0x20001;       // TWRC_FAILURE, TWCC_LOWMEMORY
inline constexpr TwainResult kTwainBadValue = 0xA0001;        // TWRC_FAILURE, TWCC_BADVALUE
inline constexpr TwainResult kTwainSeqError = 0xB0001;        // TWRC_FAILURE, TWCC_SEQERROR
inline constexpr TwainResult kTwainCapUnsupported = 0xD0001;  // TWRC_FAILURE, TWCC_CAPUNSUPPORTED

// A 64-bit number that is either a plain integer or a 16.16 fixed-point value.
struct Fix32Value {
  std::int64_t value = 0;
  bool fixed = false;

  static Fix32Value Integer(std::int64_t v) { return {v, false}; }
  static Fix32Value FromFix32(twain::TW_FIX32 f);
  twain::TW_FIX32 ToFix32() const;
  std::int64_t ToInteger() const;  // fixed: (value + 0x8000) >> 16
  Fix32Value AsFixed() const;      // a plain integer shifted left by 16
  Fix32Value operator+(Fix32Value other) const;
  Fix32Value operator-(Fix32Value other) const;
  Fix32Value MulInt(std::int64_t factor, bool shiftBack = false) const;
  Fix32Value DivInt(std::int64_t divisor) const;  // fixed-point result; divisor 0 gives 0
  friend bool operator==(Fix32Value a, Fix32Value b) { return a.value == b.value; }
  friend auto operator<=>(Fix32Value a, Fix32Value b) { return a.value <=> b.value; }
};

// TWAIN states kept by each session.
enum TwainState : std::uint32_t {
  kStateManagerClosed = 2,
  kStateManagerOpen = 3,
  kStateSourceOpen = 4,
  kStateSourceEnabled = 5,
  kStateTransferReady = 6,
  kStateTransferring = 7,
};

struct ImageLayoutValues {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0, document = 0, page = 0, frame = 0;
};

// One connection to one data source.
class TwainSession {
 public:
  TwainSession();
  ~TwainSession();
  TwainSession(const TwainSession&) = delete;
  TwainSession& operator=(const TwainSession&) = delete;

  std::uint32_t m_sessionId = 0;
  std::uint16_t m_units = 0;
  void* m_hParent = nullptr;
  plat::Module m_library;
  twain::DSENTRYPROC m_entry = nullptr;
  twain::TW_IDENTITY m_appIdentity{};
  twain::TW_IDENTITY m_sourceIdentity{};
  std::uint32_t m_state = kStateManagerClosed;  // written by the callback's thread too
  plat::Event m_transferEvent;                  // auto-reset, signalled by the callback
  std::uint16_t m_lastMessage = 0;              // written by the callback's thread too
  std::u16string m_sourcePath;
  std::map<std::uint16_t, Fix32Value> m_setValues;
  ImageLayoutValues m_imageLayout;

  // Guards the state and last message, which the source's callback may change from
  // another thread.
  mutable std::mutex m_callbackLock;
  std::uint32_t State() const;
  void SetState(std::uint32_t state);
  std::uint16_t LastMessage() const;
  // A transfer-ready notice counts only while the source is enabled and no transfer is
  // ready yet (state 5, which it moves to 6); false, nothing changed, in any other state.
  bool EnterTransferReady();
};

// The process-wide table of sessions by id, under its own lock: the source's callback
// looks sessions up from any thread while the wrapper inserts and erases them.
class TwainSessionMap {
 public:
  static bool Contains(std::uint32_t id);
  static void Insert(std::uint32_t id, TwainSession* session);
  // Removes the entry and returns the session (the caller deletes it), or null.
  static TwainSession* Erase(std::uint32_t id);
  static TwainSession* Find(std::uint32_t id);
  // Runs f on the session of id under the table's lock, so that the session cannot be
  // erased meanwhile; false when there is none.
  template <class F>
  static bool WithSession(std::uint32_t id, F&& f) {
    std::lock_guard<std::mutex> lock(Lock());
    auto it = Map().find(id);
    if (it == Map().end()) return false;
    f(*it->second);
    return true;
  }
  // The lowest id from 1 up that the table does not hold.
  static std::uint32_t LowestFreeId();

 private:
  static std::mutex& Lock();
  static std::map<std::uint32_t, TwainSession*>& Map();
};

// --- Operations --------------------------------------------------------------------
TwainResult OpenDSM(TwainSession& s, std::uint32_t id, const twain::TW_IDENTITY& identity);
TwainResult CloseDSM(TwainSession& s);
TwainResult LoadDataSource(TwainSession& s);
TwainResult UnloadDataSource(TwainSession& s);
TwainResult OpenDS(TwainSession& s, const char16_t* path);  // null: the stored path
TwainResult CloseDS(TwainSession& s);
TwainResult EnableDS(TwainSession& s, plat::Event** transferEvent);
TwainResult DisableDS(TwainSession& s);
TwainResult SendPrivateUIMessage(TwainSession& s, std::uint16_t message, void* data);
// A message of the thread's queue offered to the source.
TwainResult ProcessEvent(TwainSession& s, void* message, bool& handled, std::uint16_t& twainMessage);
TwainResult GetConditionCode(TwainSession& s, std::uint16_t rc);
TwainResult ResetAllCapabilities(TwainSession& s);
TwainResult SetCapability(TwainSession& s, std::uint16_t cap, std::uint16_t itemType, std::uint16_t conType, bool empty,
                          Fix32Value value);
TwainResult SetStringCapability(TwainSession& s, const char* text, std::uint16_t stringType);
TwainResult GetCapability(TwainSession& s, std::uint16_t cap, std::uint16_t& itemType, Fix32Value& value);
TwainResult GetCapabilityValues(TwainSession& s, std::uint16_t cap, std::uint16_t& itemType,
                                std::vector<Fix32Value>& values);
TwainResult GetFeederEnabledValues(TwainSession& s, std::vector<Fix32Value>& values);
// Edges in inches (16.16 fixed-point values).
TwainResult SetImageLayout(TwainSession& s, Fix32Value left, Fix32Value top, Fix32Value right, Fix32Value bottom,
                           std::int32_t document, std::int32_t page, std::int32_t frame);
TwainResult SetGrayResponse(TwainSession& s, twain::TW_ELEMENT8* table);
TwainResult SetRGBResponse(TwainSession& s, twain::TW_ELEMENT8* table);
TwainResult SetupMemXfer(TwainSession& s, twain::TW_SETUPMEMXFER& out);
TwainResult GetImageInfo(TwainSession& s, twain::TW_IMAGEINFO& out);
TwainResult ImageMemXfer(TwainSession& s, twain::TW_IMAGEMEMXFER& record);
TwainResult GetExtImageInfo(TwainSession& s, twain::TW_EXTIMAGEINFO* record);
TwainResult GetPrivateImageInfo(TwainSession& s, twain::TW_EXTIMAGEINFO* record);
TwainResult EndXfer(TwainSession& s, bool& pending);
TwainResult ResetXfers(TwainSession& s);

// Unit conversion by the session's units: lengths from inches to the source's units and
// resolutions from per unit to per inch use the first direction, the reverse the second.
Fix32Value InchesToUnits(std::uint16_t units, Fix32Value v);
Fix32Value UnitsToInches(std::uint16_t units, Fix32Value v);

// The source manager's entry point and memory functions handed to the source.
twain::TW_UINT16 DSMEntryCallback(twain::pTW_IDENTITY origin, twain::pTW_IDENTITY dest, twain::TW_UINT32 dg,
                                  twain::TW_UINT16 dat, twain::TW_UINT16 msg, twain::TW_MEMREF data);
twain::TW_HANDLE DSMMemAllocate(twain::TW_UINT32 size);
void DSMMemFree(twain::TW_HANDLE handle);
twain::TW_MEMREF DSMMemLock(twain::TW_HANDLE handle);
void DSMMemUnlock(twain::TW_HANDLE handle);
