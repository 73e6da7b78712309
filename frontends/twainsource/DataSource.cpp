// The scanner's TWAIN data source FL5180.ds: its entry point DS_Entry, the TWAIN states 3
// to 7 it keeps, its capabilities, its transfers in memory from pages of the device core
// or of its own making, and its trace. What it does beyond the TWAIN rules (pages, faults,
// values, the way it says a transfer is ready) follows its script (SourceScript.h).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frontends/twainsource/DataSource.h"
#include "frontends/twainsource/PageSupply.h"
#include "frontends/twainsource/SourceCaps.h"
#include "frontends/twainsource/SourceScript.h"
#include "frontends/twainsource/SyntheticPage.h"
#include "platform/os/base/Process.h"
#include "platform/os/kernelobjects/MessageQueue.h"
#include "platform/os/twain/Twain.h"

using namespace twain;

// Answers a TWAIN source manager's calls through one Source object. DS_Entry hands each call to
// Source::entry, which takes a mutex, applies the script's throw and fail rules, or lets handle
// dispatch to a handler that checks and moves the state. Enabling makes a page supply, and
// notifyReady then moves to state 6 and tells the manager. Image calls share the current side
// until MSG_ENDXFER advances to the next. Work that must not hold the mutex is queued and run
// before the call returns, after the call's trace line is written.
extern "C" __attribute__((visibility("default"))) TW_UINT16 DS_Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat,
                                                                     TW_UINT16 msg, TW_MEMREF data);

namespace twainds {

namespace {

// How long the source waits for a side of the device core before it reports a failure,
// and how long the notifying thread waits for the enabling call to return.
constexpr std::chrono::seconds kSideWait{120};
constexpr std::chrono::seconds kEnableReturnWait{30};
// The most entries an extended image information record may ask for.
constexpr TW_UINT32 kMostInfos = 64;
// A target of 65536 bytes for one transfer buffer; setupMemXfer rounds it down to whole rows.
constexpr std::uint32_t kPreferredBuffer = 64u << 10;

// digits is the least width, not a limit: hex(0x101, 4) gives "0x0101", and a longer value is
// written in full. The 24 bytes hold "0x", 16 digits and the terminator.
std::string hex(std::uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

template <std::size_t N>
std::string fieldText(const char (&field)[N]) {
  // The field is filled by the caller and may lack a terminator, so the search for the end stops
  // at the field's size.
  return std::string(field, strnlen(field, N));
}

std::string quoted(const std::string& text) {
  std::string s = "\"";
  // Escapes quotes and backslashes, so that a name holding them stays one field of the trace line:
  // a"b becomes "a\"b".
  for (char c : text) {
    if (c == '"' || c == '\\') s += '\\';
    s += c;
  }
  return s + "\"";
}

template <std::size_t N>
void setText(char (&field)[N], const char* text) {
  // Clears the whole field and copies at most N - 2 characters, so the last two bytes stay zero
  // and the text is terminated however long it is.
  std::memset(field, 0, N);
  std::strncpy(field, text, N - 2);
}

std::string fix32(TW_FIX32 value) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, &value, sizeof bytes);
  return FormatItem(TWTY_FIX32, bytes);
}

void appendTrace(const std::string& line) {
  // A mutex of its own, because the calling thread and the notifying thread both write lines after
  // releasing m_mutex. The file is opened and closed for each line, so earlier lines are on file
  // if the process ends abruptly. When it cannot be opened, the line is dropped and the call goes
  // on.
  static std::mutex traceMutex;
  std::lock_guard lock(traceMutex);
  std::error_code ec;
  const auto folder = SourceFolder();
  std::filesystem::create_directories(folder, ec);
  if (FILE* f = std::fopen((folder / "FL5180.ds.trace").c_str(), "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

// Inches in one unit of ICAP_UNITS (pixels count at the resolution).
double unitsPerInch(std::uint32_t units, double dpi) {
  // The result is how many units make one inch. Lengths in inches are multiplied by it (8.5 inches
  // are 21.59 cm) and resolutions per inch are divided by it (200 per inch are about 78.74 per
  // cm). Unknown units count as inches.
  switch (units) {
    case TWUN_CENTIMETERS:
      return 2.54;
    case TWUN_PICAS:
      return 6;
    case TWUN_POINTS:
      return 72;
    case TWUN_TWIPS:
      return 1440;
    case TWUN_PIXELS:
      return dpi;
    case TWUN_MILLIMETERS:
      return 25.4;
    default:
      return 1;
  }
}

// CapValue keeps numbers as 32-bit words, so a fixed-point value travels as its raw bits.
// fix32Value turns them back; reading such a number without it gives a wrong magnitude.
std::uint32_t fix32Bits(double value) { return static_cast<std::uint32_t>(Fix32Raw(Fix32FromDouble(value))); }
double fix32Value(std::uint32_t bits) { return Fix32ToDouble(Fix32FromRaw(static_cast<TW_INT32>(bits))); }

// What a handler hands back to entry: rc goes to the caller, details to the trace line alone. The
// condition code is not in here; it stays in m_condition until asked for.
struct Answer {
  TW_UINT16 rc = TWRC_SUCCESS;
  std::string details;
};

// Handlers run with m_mutex already held by entry and must not lock it again, as it is not
// recursive. Whatever has to lock it, join a thread or call the manager's entry goes into the
// after list.
class Source {
 public:
  ~Source() { shutDown(); }

  TW_UINT16 entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    // Steps the handlers leave to be done once the lock is released, run in the order they were
    // added.
    std::vector<std::function<void()>> after;
    std::string line = hex(dg, 4) + " " + hex(dat, 4) + " " + hex(msg, 4) +
                       " origin=" + (origin ? std::to_string(origin->Id) : std::string("null"));
    Answer a;
    TW_UINT16 cc = TWCC_SUCCESS;
    {
      std::unique_lock lock(m_mutex);
      // The script is read again in state 3 alone, on an identity question or on opening. A
      // session therefore keeps one script from open to close, even if the file changes meanwhile.
      const bool identityQuery =
          dg == DG_CONTROL && dat == DAT_IDENTITY && (msg == MSG_PRIVATE_IDENTITY || msg == MSG_GET);
      if (m_state == 3 && (identityQuery || (dg == DG_CONTROL && dat == DAT_IDENTITY && msg == MSG_OPENDS)))
        m_script = LoadScript();
      for (const ThrowRule& t : m_script.throws) {
        if (t.dg == dg && t.dat == dat && t.msg == msg) {
          // Released before the trace is written and the exception leaves. A throw rule acts
          // before the fail rules and the handlers, so the state and the condition code stay
          // untouched.
          lock.unlock();
          appendTrace(line + " -> throw");
          throw std::runtime_error("the data source's script throws for this call");
        }
      }
      // A new call forgets the last condition, except a status call, which is there to read it.
      if (dg != DG_CONTROL || dat != DAT_STATUS) m_condition = TWCC_SUCCESS;
      // A scripted failure takes the place of the handler: the state does not move and the
      // caller's record is not filled in.
      if (const FailRule* rule = matchingFail(dg, dat, msg, data)) {
        a.rc = rule->rc;
        m_condition = rule->cc;
        a.details = " scripted";
      } else {
        try {
          a = handle(origin, dg, dat, msg, data, after);
        } catch (const std::bad_alloc&) {
          // Running out of memory inside a handler becomes an ordinary TWAIN failure. Other
          // exceptions pass through to the caller.
          a.rc = TWRC_FAILURE;
          m_condition = TWCC_LOWMEMORY;
        }
      }
      // Copied while the lock is held, since another thread's call may change m_condition before
      // the trace line is put together.
      cc = m_condition;
    }
    line += a.details + " -> rc=" + std::to_string(a.rc);
    if (a.rc == TWRC_FAILURE || a.rc == TWRC_CHECKSTATUS) line += " cc=" + std::to_string(cc);
    appendTrace(line);
    // Runs after the trace line is written, so a callback made from here is traced below the call
    // that caused it.
    for (auto& step : after) step();
    if (dg == DG_CONTROL && dat == DAT_USERINTERFACE && msg == MSG_ENABLEDS) {
      std::lock_guard lock(m_mutex);
      // Releases the notifying thread, which holds back so that the application hears of a ready
      // transfer after its enabling call is done. With inline notification no thread is waiting
      // and this has no effect.
      m_enableReturned = true;
      m_notifierWake.notify_all();
    }
    return a.rc;
  }

  // Stops the notifying thread and the page supply; used when disabled, closed, unloaded.
  void shutDown() {
    // The workers are moved out under the lock and stopped without it, because the notifying
    // thread needs the same lock to finish. The core goes last, after the pages made from it.
    std::thread notifier;
    std::unique_ptr<PageSupply> pages;
    {
      std::lock_guard lock(m_mutex);
      takeWorkers(notifier, pages);
    }
    stopWorkers(notifier, pages);
    std::lock_guard lock(m_mutex);
    m_core.reset();
  }

 private:
  // ---------------------------------------------------------------- script and state
  const FailRule* matchingFail(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    // The first rule that matches and has uses left wins. A rule with times = 2 fails two matching
    // calls; the third falls through to a later rule or to the real handler. A rule without times
    // has no limit.
    for (std::size_t i = 0; i < m_script.fails.size(); ++i) {
      const FailRule& r = m_script.fails[i];
      if (r.dg != dg || r.dat != dat || r.msg != msg) continue;
      if (r.cap) {
        // A rule bound to a capability can match nothing but a capability call that brings a
        // record to read the number from.
        if (dat != DAT_CAPABILITY || data == nullptr) continue;
        if (static_cast<const TW_CAPABILITY*>(data)->Cap != *r.cap) continue;
      }
      // Uses are counted by the rule's position in the script, and a missing entry starts at 0.
      // Opening the source clears the counts.
      std::uint32_t& used = m_failUses[i];
      if (r.times && used >= *r.times) continue;
      ++used;
      return &r;
    }
    return nullptr;
  }

  // Sets the condition code and the return code together, so that a following status call explains
  // this failure.
  Answer fail(TW_UINT16 cc, std::string details = {}) {
    m_condition = cc;
    return Answer{TWRC_FAILURE, std::move(details)};
  }
  Answer seqError() { return fail(TWCC_SEQERROR); }
  bool inState(int low, int high) const { return m_state >= low && m_state <= high; }

  // Clears what one session has set. The entry point is left alone on purpose: the manager may
  // hand it over in state 3, before the source is opened.
  void resetSession() {
    m_set.clear();
    m_layout.reset();
    m_frameInches.reset();
    m_failUses.clear();
    m_condition = TWCC_SUCCESS;
  }

  // The caller must hold m_mutex. This just cancels and moves the workers out, leaving m_notifier
  // empty; assigning a new thread over one still running would end the process at the next
  // enabling.
  void takeWorkers(std::thread& notifier, std::unique_ptr<PageSupply>& pages) {
    m_notifierCancel = true;
    m_notifierWake.notify_all();
    notifier = std::move(m_notifier);
    pages = std::move(m_pages);
    m_side.reset();
  }

  // Must be called without m_mutex: the notifier locks it on its way out, so joining under the
  // lock would wait forever. The pages are freed after the join, as the notifier may still be
  // using them through a plain pointer.
  static void stopWorkers(std::thread& notifier, std::unique_ptr<PageSupply>& pages) {
    // The supply stops first: a notifier waiting for its first side is released by it.
    if (pages) pages->stop();
    if (notifier.joinable()) notifier.join();
    pages.reset();
  }

  // ---------------------------------------------------------------- dispatch
  Answer handle(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data,
                std::vector<std::function<void()>>& after) {
    // Flag bits beside the group are masked off before the dispatch, while the script's rules
    // above compare the full value.
    const TW_UINT32 group = dg & DG_MASK;
    if (group == DG_CONTROL) {
      switch (dat) {
        case DAT_IDENTITY:
          return identity(origin, msg, data, after);
        case DAT_ENTRYPOINT:
          return entryPoint(msg, data);
        case DAT_STATUS:
          return status(msg, data);
        case DAT_CAPABILITY:
          return capability(msg, data);
        case DAT_USERINTERFACE:
          return userInterface(msg, data, after);
        case DAT_EVENT:
          return event(msg, data);
        case DAT_SETUPMEMXFER:
          return setupMemXfer(msg, data);
        case DAT_PENDINGXFERS:
          return pendingXfers(msg, data, after);
        default:
          break;
      }
    } else if (group == DG_IMAGE) {
      switch (dat) {
        case DAT_IMAGEINFO:
          return imageInfo(msg, data);
        case DAT_IMAGEMEMXFER:
          return imageMemXfer(msg, data);
        case DAT_EXTIMAGEINFO:
          // The two numbers are the states allowed. The standard question is answered once rows
          // have begun to move (state 7), the private one already when a transfer is ready (state
          // 6).
          return extImageInfo(msg, data, 7, 7);
        case DAT_PRIVATE_PAGEINFO:
          return extImageInfo(msg, data, 6, 7);
        case DAT_IMAGELAYOUT:
          return imageLayout(msg, data);
        case DAT_GRAYRESPONSE:
        case DAT_RGBRESPONSE:
          return response(msg, data);
        default:
          break;
      }
    }
    return fail(TWCC_BADPROTOCOL);
  }

  // ---------------------------------------------------------------- identity, entry point, status
  Answer identity(pTW_IDENTITY origin, TW_UINT16 msg, TW_MEMREF data, std::vector<std::function<void()>>& after) {
    auto* id = static_cast<TW_IDENTITY*>(data);
    if (msg == MSG_PRIVATE_IDENTITY || msg == MSG_GET) {
      if (id == nullptr) return fail(TWCC_BADVALUE);
      // The Id belongs to the manager, so it is saved over the clearing of the record.
      const TW_UINT32 keep = id->Id;
      std::memset(id, 0, sizeof *id);
      id->Id = keep;
      id->Version.MajorNum = 1;
      id->Version.MinorNum = 0;
      id->Version.Language = TWLG_ENGLISH_USA;
      id->Version.Country = TWCY_USA;
      setText(id->Version.Info, "1.0 FL5180 data source");
      id->ProtocolMajor = TWON_PROTOCOLMAJOR;
      id->ProtocolMinor = TWON_PROTOCOLMINOR;
      // The script can leave out the DF_DS2 flag, so that the source shows itself as one of the
      // older protocol.
      id->SupportedGroups = DG_CONTROL | DG_IMAGE | (m_script.noDs2 ? 0 : DF_DS2);
      setText(id->Manufacturer, kSourceManufacturer);
      setText(id->ProductFamily, kSourceFamily);
      setText(id->ProductName, kSourceProduct);
      return {TWRC_SUCCESS, " product=" + quoted(kSourceProduct) + " groups=" + hex(id->SupportedGroups, 8)};
    }
    if (msg == MSG_OPENDS) {
      if (m_state != 3) return seqError();
      if (origin == nullptr || id == nullptr) return fail(TWCC_BADVALUE);
      // Values, frame and rule counts of an earlier session go before the new one begins. Both
      // identities are copied, since notifyReady needs them long after this call's records are
      // gone.
      resetSession();
      m_app = *origin;
      m_self = *id;
      m_state = 4;
      for (const std::string& ignored : m_script.ignored) {
        std::fprintf(stderr, "FL5180.ds: script line %s ignored\n", ignored.c_str());
      }
      return {TWRC_SUCCESS,
              " app=" + quoted(fieldText(origin->ProductName)) +
                  " manufacturer=" + quoted(fieldText(origin->Manufacturer)) +
                  " groups=" + hex(origin->SupportedGroups, 8) + " protocol=" + std::to_string(origin->ProtocolMajor) +
                  "." + std::to_string(origin->ProtocolMinor) + " version=" + std::to_string(origin->Version.MajorNum) +
                  "." + std::to_string(origin->Version.MinorNum)};
    }
    if (msg == MSG_CLOSEDS) {
      if (m_state != 4) return seqError();
      m_state = 3;
      // A std::function must be copyable, which a thread and a unique_ptr are not, so they are
      // held through shared pointers for the queued step.
      auto pages = std::make_shared<std::unique_ptr<PageSupply>>();
      auto notifier = std::make_shared<std::thread>();
      takeWorkers(*notifier, *pages);
      auto core = std::make_shared<DeviceCorePtr>(std::move(m_core));
      after.push_back([pages, notifier, core] {
        // The pages read from the core, so they are stopped and freed before the core is released.
        stopWorkers(*notifier, *pages);
        core->reset();
      });
      return {};
    }
    return fail(TWCC_BADPROTOCOL);
  }

  Answer entryPoint(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_SET) return fail(TWCC_BADPROTOCOL);
    if (!inState(3, 4)) return seqError();
    if (data == nullptr) return fail(TWCC_BADVALUE);
    if (m_script.refuseEntryPoint) return fail(TWCC_BUMMER);
    // The record is copied, as the caller's may not outlive the call. All five functions must be
    // present; otherwise m_haveEntry turns false, even if an earlier call had given a full set,
    // and capability calls then fail with TWCC_BUMMER.
    std::memcpy(&m_entry, data, sizeof m_entry);
    m_haveEntry = m_entry.DSM_Entry && m_entry.DSM_MemAllocate && m_entry.DSM_MemFree && m_entry.DSM_MemLock &&
                  m_entry.DSM_MemUnlock;
    if (!m_haveEntry) return fail(TWCC_BADVALUE);
    return {TWRC_SUCCESS, " size=" + std::to_string(m_entry.Size)};
  }

  Answer status(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_GET) return fail(TWCC_BADPROTOCOL);
    auto* s = static_cast<TW_STATUS*>(data);
    if (s == nullptr) return fail(TWCC_BADVALUE);
    // Reading the condition also clears it: a second status call in a row answers TWCC_SUCCESS.
    s->ConditionCode = m_condition;
    s->Data = 0;
    const std::string details = " condition=" + std::to_string(m_condition);
    m_condition = TWCC_SUCCESS;
    return {TWRC_SUCCESS, details};
  }

  // ---------------------------------------------------------------- capabilities
  std::uint32_t currentUnits() const {
    // Falls back to inches when no single current number can be had from the value.
    const auto v = lookUp(ICAP_UNITS);
    return v ? v->currentNumber().value_or(TWUN_INCHES) : TWUN_INCHES;
  }

  std::uint32_t syntheticBits() const { return m_script.bitsPerPixel; }

  // The built-in value of a capability, in the current units; nothing when the source
  // has none.
  std::optional<CapValue> builtIn(TW_UINT16 cap) const {
    // Answered before anything that asks for the current units: currentUnits calls lookUp, which
    // ends up here, and a detour through the units would recurse without end.
    if (cap == ICAP_UNITS) return CapValue::one(TWTY_UINT16, TWUN_INCHES);
    // Lengths and resolutions depend on the units, read only for them.
    const auto perInch = [&] { return unitsPerInch(currentUnits(), 200); };
    const bool synthetic = m_script.origin == PageOrigin::Synthetic;
    const std::uint32_t bits = synthetic ? syntheticBits() : 8;
    // 1 bit is black and white, 2 to 16 bits are gray, and more is colour. Pages of the device
    // core count as 8 bits, hence gray.
    const TW_UINT16 pixelType = bits == 1 ? TWPT_BW : bits <= 16 ? TWPT_GRAY : TWPT_RGB;
    const auto length = [&](double inches) { return CapValue::one(TWTY_FIX32, fix32Bits(inches * perInch())); };
    // Resolutions are divided by the units where lengths are multiplied: in centimetres 600 per
    // inch becomes about 236.2. In pixels the number is given as it is, and lengths count at 200
    // per inch, so 8.5 inches are 1700.
    const auto resolution = [&](double dpi) {
      return CapValue::one(TWTY_FIX32, fix32Bits(currentUnits() == TWUN_PIXELS ? dpi : dpi / perInch()));
    };
    switch (cap) {
      case CAP_XFERCOUNT:
        // As a signed 16-bit number this is -1, TWAIN's way of saying that any number of images is
        // welcome.
        return CapValue::one(TWTY_INT16, 0xFFFF);
      case ICAP_COMPRESSION:
        return CapValue::one(TWTY_UINT16, TWCP_NONE);
      case ICAP_PIXELTYPE:
        return CapValue::one(TWTY_UINT16, pixelType);
      case ICAP_XFERMECH:
        return CapValue::one(TWTY_UINT16, TWSX_NATIVE);
      case CAP_FEEDERENABLED:
      case CAP_FEEDERLOADED:
      case CAP_INDICATORS:
      case CAP_AUTOFEED:
      case CAP_PAPERDETECTABLE:
      case CAP_DEVICEONLINE:
        return CapValue::one(TWTY_BOOL, TW_TRUE);
      case CAP_UICONTROLLABLE:
      case CAP_DUPLEXENABLED:
      case CAP_AUTOMATICSENSEMEDIUM:
        return CapValue::one(TWTY_BOOL, TW_FALSE);
      case CAP_DUPLEX:
        return CapValue::one(TWTY_UINT16, 1);  // one-pass duplex
      case ICAP_BITDEPTH:
        return CapValue::one(TWTY_UINT16, bits);
      case ICAP_BITDEPTHREDUCTION:
        return CapValue::one(TWTY_UINT16, TWBR_THRESHOLD);
      case ICAP_BRIGHTNESS:
      case ICAP_CONTRAST:
        return CapValue::one(TWTY_FIX32, 0);
      case ICAP_THRESHOLD:
        return CapValue::one(TWTY_FIX32, fix32Bits(128));
      case ICAP_XRESOLUTION:
      case ICAP_YRESOLUTION:
        return resolution(200);
      case ICAP_XNATIVERESOLUTION:
      case ICAP_YNATIVERESOLUTION:
        return resolution(600);
      case ICAP_PHYSICALWIDTH:
        return length(8.5);
      case ICAP_PHYSICALHEIGHT:
        return length(14);
      case ICAP_MINIMUMWIDTH:
      case ICAP_MINIMUMHEIGHT:
        return length(2);
      default:
        return std::nullopt;
    }
  }

  // The value held now: set by the application, else the script's, else built in.
  std::optional<CapValue> lookUp(TW_UINT16 cap) const {
    if (const auto it = m_set.find(cap); it != m_set.end()) return it->second;
    if (const auto it = m_script.caps.find(cap); it != m_script.caps.end()) return it->second;
    return builtIn(cap);
  }

  // Like lookUp, but passes over what the application has set, so the default stays the same
  // throughout a session.
  std::optional<CapValue> defaultOf(TW_UINT16 cap) const {
    if (const auto it = m_script.caps.find(cap); it != m_script.caps.end()) return it->second;
    return builtIn(cap);
  }

  // The answer of MSG_GET: the values the source allows where it lists them.
  std::optional<CapValue> allowed(TW_UINT16 cap) const {
    if (cap == ICAP_UNITS) {
      const std::uint32_t now = currentUnits();
      std::vector<std::uint32_t> values(m_script.units.begin(), m_script.units.end());
      // An enumeration names its current and default entries by index, not by value. A value
      // missing from the script's list gives index 0.
      const auto at = [&](std::uint32_t v) {
        const auto it = std::find(values.begin(), values.end(), v);
        return it == values.end() ? 0u : static_cast<std::uint32_t>(it - values.begin());
      };
      return CapValue::enumeration(TWTY_UINT16, values, at(now), at(TWUN_INCHES));
    }
    if (cap == CAP_FEEDERENABLED) {
      const auto now = lookUp(cap);
      // Any number but 0 counts as true. The list below runs false, true, so the value 0 or 1 is
      // also its own index.
      const std::uint32_t value = now ? (now->currentNumber().value_or(TW_TRUE) != 0 ? 1 : 0) : 1;
      if (m_script.feederEnabled == FeederEnabledAnswer::Enumeration)
        return CapValue::enumeration(TWTY_BOOL, {TW_FALSE, TW_TRUE}, value, 1);
      return CapValue::one(TWTY_BOOL, value);
    }
    return lookUp(cap);
  }

  // A value the source refuses to take: the condition, or nothing when it takes it.
  std::optional<TW_UINT16> refusal(TW_UINT16 cap, const CapValue& v) const {
    const auto number = v.currentNumber();
    if (cap == ICAP_UNITS) {
      if (!number || std::find(m_script.units.begin(), m_script.units.end(), *number) == m_script.units.end())
        return TWCC_BADVALUE;
    } else if (cap == ICAP_PIXELTYPE) {
      if (!number || *number > TWPT_RGB) return TWCC_BADVALUE;
    } else if (cap == CAP_FEEDERENABLED && m_script.feederEnabled == FeederEnabledAnswer::Fixed) {
      const auto now = lookUp(cap);
      // A fixed feeder takes a set that repeats the present truth value and refuses the other:
      // with the feeder on, 1 is accepted and 0 is a bad value.
      if (!number || !now || (*number != 0) != (now->currentNumber().value_or(TW_TRUE) != 0)) return TWCC_BADVALUE;
    }
    return std::nullopt;
  }

  bool answerContainer(TW_CAPABILITY& c, const CapValue& v) {
    // The container is allocated with the manager's functions, because the application frees it on
    // its side. The handle is stored in c once the record is written; on failure c is left alone
    // and the memory is freed here.
    const TW_HANDLE h = m_entry.DSM_MemAllocate(static_cast<TW_UINT32>(v.recordSize()));
    if (h == nullptr) return false;
    void* p = m_entry.DSM_MemLock(h);
    if (p == nullptr) {
      m_entry.DSM_MemFree(h);
      return false;
    }
    v.writeRecord(p);
    m_entry.DSM_MemUnlock(h);
    c.ConType = v.conType;
    c.hContainer = h;
    return true;
  }

  Answer capability(TW_UINT16 msg, TW_MEMREF data) {
    auto* c = static_cast<TW_CAPABILITY*>(data);
    if (c == nullptr) return fail(TWCC_BADVALUE);
    const std::string head = " cap=" + hex(c->Cap, 4);
    const bool changes = msg == MSG_SET || msg == MSG_RESET || msg == MSG_RESETALL;
    const bool reads = msg == MSG_GET || msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT || msg == MSG_QUERYSUPPORT;
    if (!changes && !reads) return fail(TWCC_CAPBADOPERATION, head);
    // Values change in state 4 alone, before pages are made from them; reading is open to the end
    // of a transfer.
    if (changes ? m_state != 4 : !inState(4, 7)) return fail(TWCC_SEQERROR, head);
    // Needs no container, so it is answered before the check for the manager's memory functions.
    // The image layout is not touched.
    if (msg == MSG_RESETALL) {
      m_set.clear();
      return {TWRC_SUCCESS, head + " con=" + std::to_string(c->ConType)};
    }
    if (!m_haveEntry) return fail(TWCC_BUMMER, head);
    if (msg == MSG_SET) {
      if (c->hContainer == nullptr) return fail(TWCC_BADVALUE, head + " con=" + std::to_string(c->ConType));
      const void* record = m_entry.DSM_MemLock(c->hContainer);
      if (record == nullptr) return fail(TWCC_BADVALUE, head);
      std::string why;
      // The record is read into a value of the source's own and unlocked at once, so every way out
      // below leaves the caller's handle unlocked.
      const auto value = ReadContainer(c->ConType, record, &why);
      m_entry.DSM_MemUnlock(c->hContainer);
      if (!value) return fail(TWCC_BADVALUE, head + " con=" + std::to_string(c->ConType));
      const std::string described = head + " " + value->describe();
      if (const auto refused = refusal(c->Cap, *value)) return fail(*refused, described);
      // Whatever refusal does not turn down is kept, including capabilities without a built-in
      // value; lookUp finds them from then on.
      m_set[c->Cap] = *value;
      return {TWRC_SUCCESS, described};
    }
    std::optional<CapValue> answer;
    switch (msg) {
      case MSG_GET:
        answer = allowed(c->Cap);
        break;
      case MSG_GETCURRENT:
        // A scripted readback wins over the value held, so the source can seem to have kept
        // something other than what was set. MSG_GET does not look at readbacks.
        if (const auto it = m_script.readbacks.find(c->Cap); it != m_script.readbacks.end()) {
          answer = it->second;
        } else if (const auto now = lookUp(c->Cap)) {
          answer = now->current();
        }
        break;
      case MSG_GETDEFAULT:
        if (const auto def = defaultOf(c->Cap)) answer = def->current();
        break;
      case MSG_RESET:
        // Drops the application's value first, so that lookUp answers the script's or the built-in
        // one.
        m_set.erase(c->Cap);
        if (const auto now = lookUp(c->Cap)) answer = now->current();
        break;
      case MSG_QUERYSUPPORT:
        if (lookUp(c->Cap)) answer = CapValue::one(TWTY_INT32, 0x1F);  // get, set, default, current, reset
        break;
      default:
        break;
    }
    if (!answer) return fail(TWCC_CAPUNSUPPORTED, head);
    if (!answerContainer(*c, *answer)) return fail(TWCC_LOWMEMORY, head);
    return {TWRC_SUCCESS, head + " " + answer->describe()};
  }

  // ---------------------------------------------------------------- enabling and events
  ScanSettings settings() const {
    // Takes the capabilities as they stand into one plain record, so that the page supply does not
    // have to look back at them during a job.
    ScanSettings s;
    const auto number = [&](TW_UINT16 cap, std::uint32_t fallback) {
      const auto v = lookUp(cap);
      return v ? v->currentNumber().value_or(fallback) : fallback;
    };
    s.pixelType = static_cast<TW_UINT16>(number(ICAP_PIXELTYPE, TWPT_GRAY));
    s.bitDepthReduction = static_cast<TW_UINT16>(number(ICAP_BITDEPTHREDUCTION, TWBR_THRESHOLD));
    const std::uint32_t units = currentUnits();
    const double perUnit = fix32Value(number(ICAP_XRESOLUTION, fix32Bits(200)));
    // Reverses what builtIn does: 78.74 per centimetre times 2.54 is 200 per inch. A resolution in
    // pixels is taken as dots per inch already.
    s.dpi = units == TWUN_PIXELS ? perUnit : perUnit * unitsPerInch(units, 200);
    // Written as a negated comparison so that a value that is not a number also falls back to 200,
    // along with zero and negative ones.
    if (!(s.dpi >= 1)) s.dpi = 200;
    s.feeder = number(CAP_FEEDERENABLED, TW_TRUE) != 0;
    s.duplex = number(CAP_DUPLEXENABLED, TW_FALSE) != 0;
    s.frameInches = m_frameInches;
    // The sign matters: 0xFFFF reads as -1 and gives mostSides 0, as does 0 itself, while 5 gives
    // 5.
    const auto count = static_cast<std::int16_t>(number(CAP_XFERCOUNT, 0xFFFF));
    s.mostSides = count > 0 ? static_cast<std::uint32_t>(count) : 0;
    return s;
  }

  Answer userInterface(TW_UINT16 msg, TW_MEMREF data, std::vector<std::function<void()>>& after) {
    if (msg == MSG_PRIVATE_SCANDIRECTION || msg == MSG_PRIVATE_RAWDATAFORMAT) {
      // The value is only recorded: it may be a small number rather than an address.
      const std::string details = " data=" + hex(reinterpret_cast<std::uintptr_t>(data), 8);
      if (!inState(4, 7)) return fail(TWCC_SEQERROR, details);
      return {TWRC_SUCCESS, details};
    }
    auto* ui = static_cast<TW_USERINTERFACE*>(data);
    std::string details;
    if (ui != nullptr)
      details = " showui=" + std::to_string(ui->ShowUI) + " modalui=" + std::to_string(ui->ModalUI) +
                " parent=" + (ui->hParent ? hex(reinterpret_cast<std::uintptr_t>(ui->hParent), 8) : std::string("0"));
    if (msg == MSG_ENABLEDS) {
      if (m_state != 4) return fail(TWCC_SEQERROR, details);
      if (ui == nullptr) return fail(TWCC_BADVALUE);
      const ScanSettings s = settings();
      if (m_script.origin == PageOrigin::DeviceCore) {
        // The core stays open over a disable and is used again at the next enabling; closing the
        // source releases it. When it cannot be opened, the state stays 4 and the condition comes
        // from OpenDeviceCore.
        if (!m_core) {
          TW_UINT16 why = TWCC_BUMMER;
          m_core = OpenDeviceCore(&why);
          if (!m_core) return fail(why, details);
        }
        m_pages = MakeDeviceCorePages(*m_core, s);
      } else {
        m_pages = MakeSyntheticPages(m_script, s);
      }
      m_side.reset();
      m_state = 5;
      // Remembers the enabling thread, to which the ready message is posted; its queue is made
      // sure of here, before the notifier can run.
      m_enabler = plat::currentThreadId();
      m_enablerStd = std::this_thread::get_id();
      plat::ensureMessageQueue();
      m_notifierCancel = false;
      m_enableReturned = false;
      // Inline, the manager is told before the enabling call returns, on the same thread.
      // Otherwise a thread of its own waits for that call to end.
      if (m_script.xferReadyInline) {
        after.push_back([this] { notifyReady(); });
      } else {
        m_notifier = std::thread([this] {
          {
            std::unique_lock lock(m_mutex);
            // Gives up without a word when the enabling call does not end in time; the state then
            // stays 5. A cancel from disabling or closing ends the wait early.
            if (!m_notifierWake.wait_for(lock, kEnableReturnWait, [&] { return m_enableReturned || m_notifierCancel; }))
              return;
            if (m_notifierCancel) return;
          }
          notifyReady();
        });
      }
      return {TWRC_SUCCESS, details};
    }
    if (msg == MSG_DISABLEDS) {
      if (m_state != 5) return fail(TWCC_SEQERROR, details);
      m_state = 4;
      auto pages = std::make_shared<std::unique_ptr<PageSupply>>();
      auto notifier = std::make_shared<std::thread>();
      takeWorkers(*notifier, *pages);
      after.push_back([pages, notifier] { stopWorkers(*notifier, *pages); });
      return {TWRC_SUCCESS, details};
    }
    return fail(TWCC_BADPROTOCOL, details);
  }

  // Tells the source manager that a transfer is ready (state 6), on the notifying thread
  // or inside the enabling call. In device-core mode the first side is read first.
  void notifyReady() {
    PageSupply* pages = nullptr;
    {
      std::lock_guard lock(m_mutex);
      if (m_state != 5 || !m_pages) return;
      // A plain pointer is enough outside the lock: the supply is freed after this thread has been
      // joined.
      pages = m_pages.get();
    }
    if (m_script.origin == PageOrigin::DeviceCore) {
      // Only waited for: the side is taken again when it is asked for.
      TW_UINT16 why = 0;
      (void)pages->current(kSideWait, &why);
    }
    TW_IDENTITY self{};
    TW_IDENTITY app{};
    TW_ENTRYPOINT entry{};
    bool haveEntry = false;
    bool invoke = false;
    bool post = false;
    DWORD enabler = 0;
    bool same = false;
    {
      std::lock_guard lock(m_mutex);
      // Checked a second time, because the lock was free during the wait for the side and the
      // source may have been disabled meanwhile.
      if (m_state != 5 || m_notifierCancel) return;
      // The state moves before the manager is told, as the application may ask for the image from
      // inside that call and would otherwise get a sequence error.
      m_state = 6;
      self = m_self;
      app = m_app;
      entry = m_entry;
      haveEntry = m_haveEntry;
      invoke = m_script.callbackInvoke;
      post = m_script.postMessage;
      enabler = m_enabler;
      same = std::this_thread::get_id() == m_enablerStd;
    }
    // Posted in addition to the call below, not instead of it; event recognises the message by its
    // tag. Without an entry point it is the one signal sent.
    if (post) plat::postThreadMessage(enabler, plat::msg::User, kXferReadyMessageTag, 0);
    if (!haveEntry) return;
    TW_UINT16 rc;
    TW_UINT16 dat;
    TW_UINT16 msg;
    // The manager is called on copies and without the lock, since it may call DS_Entry again on
    // this thread before it returns.
    if (invoke) {
      TW_CALLBACK callback{};
      callback.Message = MSG_XFERREADY;
      dat = DAT_CALLBACK;
      msg = MSG_INVOKE_CALLBACK;
      rc = entry.DSM_Entry(&self, &app, DG_CONTROL, dat, msg, &callback);
    } else {
      dat = DAT_NULL;
      msg = MSG_XFERREADY;
      rc = entry.DSM_Entry(&self, &app, DG_CONTROL, dat, msg, nullptr);
    }
    appendTrace("callback dat=" + hex(dat, 4) + " msg=" + hex(msg, 4) + " thread=" + (same ? "same" : "other") +
                " -> rc=" + std::to_string(rc));
  }

  Answer event(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_PROCESSEVENT) return fail(TWCC_BADPROTOCOL);
    if (!inState(5, 7)) return seqError();
    auto* e = static_cast<TW_EVENT*>(data);
    if (e == nullptr) return fail(TWCC_BADVALUE);
    const auto* m = static_cast<const plat::Message*>(e->pEvent);
    // Claims a message when both its id and its tag match, so an application's own user messages
    // pass by. A null event is answered as not the source's.
    if (m != nullptr && m->id == plat::msg::User && m->wParam == kXferReadyMessageTag) {
      e->TWMessage = MSG_XFERREADY;
      return {TWRC_DSEVENT, " message=" + hex(m->id, 4) + " claimed=1"};
    }
    e->TWMessage = MSG_NULL;
    return {TWRC_NOTDSEVENT, " message=" + (m ? hex(m->id, 4) : std::string("null")) + " claimed=0"};
  }

  // ---------------------------------------------------------------- transfers
  // The side about to be transferred, waited for when it is still being read.
  std::optional<SideImage> side(TW_UINT16* why) {
    // The side is kept until MSG_ENDXFER or a reset drops it, so the calls about one image see the
    // same side and the row count runs on. When none could be had, the next call asks again.
    if (m_side) return m_side;
    if (!m_pages) {
      *why = TWCC_SEQERROR;
      return std::nullopt;
    }
    m_side = m_pages->current(kSideWait, why);
    m_rowsDone = 0;
    m_sideDone = false;
    m_doneLate = false;
    return m_side;
  }

  static std::uint32_t strideOf(const SideImage& s) { return PaddedStride(s.bitsPerPixel, s.width); }

  Answer setupMemXfer(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_GET) return fail(TWCC_BADPROTOCOL);
    if (!inState(4, 6)) return seqError();
    auto* s = static_cast<TW_SETUPMEMXFER*>(data);
    if (s == nullptr) return fail(TWCC_BADVALUE);
    std::uint32_t stride;
    // The best knowledge comes first: the side at hand, then the script's page size, else an
    // estimate from the settings with a width of 8.5 inches, which at 200 per inch is 1700 pixels.
    if (m_side) {
      stride = strideOf(*m_side);
    } else if (m_script.origin == PageOrigin::Synthetic) {
      stride = PaddedStride(m_script.bitsPerPixel, m_script.width);
    } else {
      const ScanSettings st = settings();
      const std::uint32_t bits = st.pixelType == TWPT_BW ? 1 : st.pixelType == TWPT_RGB ? 24 : 8;
      stride = PaddedStride(bits, static_cast<std::uint32_t>(8.5 * st.dpi));
    }
    // Keeps the row size above zero, because the preferred size below divides by it.
    stride = std::max<std::uint32_t>(stride, 4);
    s->MinBufSize = stride;
    s->MaxBufSize = TWON_DONTCARE32;
    // As many whole rows as fit into the target: with 1700 bytes a row, 65536 / 1700 is 38, so
    // 64600. A row longer than the target makes the quotient 0, and one row is then preferred.
    s->Preferred = std::max(stride, kPreferredBuffer / stride * stride);
    return {TWRC_SUCCESS, " min=" + std::to_string(s->MinBufSize) + " preferred=" + std::to_string(s->Preferred)};
  }

  Answer imageInfo(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_GET) return fail(TWCC_BADPROTOCOL);
    if (!inState(6, 7)) return seqError();
    auto* info = static_cast<TW_IMAGEINFO*>(data);
    if (info == nullptr) return fail(TWCC_BADVALUE);
    TW_UINT16 why = TWCC_BUMMER;
    const auto s = side(&why);
    if (!s) return fail(why);
    // A faulted side without a size cannot be described, so its fault is told here. One that has a
    // size is described as usual, and the fault comes with the transfer.
    if (s->faulted && (s->width == 0 || s->length == 0)) return fail(s->faultCc);
    std::memset(info, 0, sizeof *info);
    info->XResolution = Fix32FromDouble(s->xResolution);
    info->YResolution = Fix32FromDouble(s->yResolution);
    info->ImageWidth = static_cast<TW_INT32>(s->width);
    info->ImageLength = static_cast<TW_INT32>(s->length);
    const bool colour = s->pixelType == TWPT_RGB;
    info->SamplesPerPixel = colour ? 3 : 1;
    // A colour pixel's bits are split over three samples, 24 into 8 each; other pixels are a
    // single sample.
    const TW_INT16 perSample = static_cast<TW_INT16>(colour ? s->bitsPerPixel / 3 : s->bitsPerPixel);
    for (int i = 0; i < info->SamplesPerPixel; ++i) info->BitsPerSample[i] = perSample;
    info->BitsPerPixel = static_cast<TW_INT16>(s->bitsPerPixel);
    info->Planar = TW_FALSE;
    info->PixelType = static_cast<TW_INT16>(s->pixelType);
    info->Compression = TWCP_NONE;
    return {TWRC_SUCCESS, " width=" + std::to_string(s->width) + " length=" + std::to_string(s->length) +
                              " bpp=" + std::to_string(s->bitsPerPixel) + " pixeltype=" + std::to_string(s->pixelType) +
                              " page=" + std::to_string(s->sheet) + " side=" + std::to_string(s->side)};
  }

  Answer extImageInfo(TW_UINT16 msg, TW_MEMREF data, int low, int high) {
    if (msg != MSG_GET) return fail(TWCC_BADPROTOCOL);
    if (!inState(low, high)) return seqError();
    auto* ext = static_cast<TW_EXTIMAGEINFO*>(data);
    // The count comes from the caller and drives the loop over its record, so it is limited before
    // the side is asked for.
    if (ext == nullptr || ext->NumInfos > kMostInfos) return fail(TWCC_BADVALUE);
    TW_UINT16 why = TWCC_BUMMER;
    const auto s = side(&why);
    if (!s) return fail(why);
    std::string details;
    for (TW_UINT32 i = 0; i < ext->NumInfos; ++i) {
      TW_INFO& info = ext->Info[i];
      if (info.InfoID == TWEI_PAGENUMBER) {
        info.ItemType = TWTY_UINT32;
        info.NumItems = 1;
        info.ReturnCode = TWRC_SUCCESS;
        info.Item = s->sheet;
        details += " page=" + std::to_string(s->sheet);
      } else if (info.InfoID == TWEI_PAGESIDE) {
        info.ItemType = TWTY_UINT16;
        info.NumItems = 1;
        info.ReturnCode = TWRC_SUCCESS;
        info.Item = s->side == 0 ? TWCS_TOP : TWCS_BOTTOM;
        details += " side=" + std::to_string(info.Item);
      } else {
        // An unknown item is marked in its own ReturnCode while the call as a whole succeeds, so
        // the caller still gets the items it shares with the source.
        info.ItemType = 0;
        info.NumItems = 0;
        info.ReturnCode = TWRC_INFONOTSUPPORTED;
        info.Item = 0;
      }
    }
    return {TWRC_SUCCESS, details};
  }

  Answer imageMemXfer(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_GET) return fail(TWCC_BADPROTOCOL);
    auto* x = static_cast<TW_IMAGEMEMXFER*>(data);
    const auto details = [&](TW_UINT16 rc) {
      return x == nullptr ? std::string()
                          : " length=" + std::to_string(x->Memory.Length) +
                                " written=" + std::to_string(x->BytesWritten) + " rc=" + std::to_string(rc);
    };
    const auto failWith = [&](TW_UINT16 cc) {
      // Cleared before the details are made, so neither the caller nor the trace sees a byte count
      // left from an earlier strip.
      if (x) x->BytesWritten = 0;
      return fail(cc, details(TWRC_FAILURE));
    };
    if (!inState(6, 7)) return failWith(TWCC_SEQERROR);
    if (x == nullptr) return fail(TWCC_BADVALUE);
    TW_UINT16 why = TWCC_BUMMER;
    const auto s = side(&why);
    if (!s) return failWith(why);
    // After the last strip or a fault the side is finished; until MSG_ENDXFER moves on, another
    // request is out of order.
    if (m_sideDone) return failWith(TWCC_SEQERROR);
    if (s->faulted) {
      m_sideDone = true;
      x->BytesWritten = 0;
      // A cancel moves to state 7 and leaves no condition code. Other faults keep the state and
      // set the side's code, so a status call can explain them.
      if (s->faultRc == TWRC_CANCEL) {
        m_state = 7;
        return {TWRC_CANCEL, details(TWRC_CANCEL)};
      }
      m_condition = s->faultCc;
      return {s->faultRc, details(s->faultRc)};
    }
    const std::uint32_t stride = strideOf(*s);
    x->Compression = TWCP_NONE;
    x->BytesPerRow = stride;
    x->Columns = s->width;
    x->XOffset = 0;
    // The row this strip starts at, taken before m_rowsDone grows.
    x->YOffset = m_rowsDone;
    // The closing call of a late finish: it brings no rows, and it comes before the buffer checks
    // because no buffer is needed for it.
    if (m_doneLate) {
      x->Rows = 0;
      x->BytesWritten = 0;
      m_sideDone = true;
      return {TWRC_XFERDONE, details(TWRC_XFERDONE)};
    }
    // With the handle flag TheMem has to be locked through the manager to get an address, which
    // takes an entry point; without the flag it is the address itself.
    const bool byHandle = (x->Memory.Flags & TWMF_HANDLE) != 0;
    if (x->Memory.TheMem == nullptr || x->Memory.Length < stride || (byHandle && !m_haveEntry))
      return failWith(TWCC_BADVALUE);
    auto* out = static_cast<std::uint8_t*>(byHandle ? m_entry.DSM_MemLock(x->Memory.TheMem) : x->Memory.TheMem);
    if (out == nullptr) return failWith(TWCC_BADVALUE);
    // Whole rows alone are given, up to what is left. With 1000 rows of 1700 bytes and a buffer of
    // 64600, 26 calls bring 38 rows each, 988 in all, and the 27th brings the last 12 and says
    // done.
    const std::uint32_t rows = std::min(x->Memory.Length / stride, s->length - m_rowsDone);
    m_pages->rows(m_rowsDone, rows, out, stride);
    if (byHandle) m_entry.DSM_MemUnlock(x->Memory.TheMem);
    x->Rows = rows;
    x->BytesWritten = rows * stride;
    m_rowsDone += rows;
    m_state = 7;
    if (m_rowsDone < s->length) return {TWRC_SUCCESS, details(TWRC_SUCCESS)};
    // The script may hold back the end: the last rows go out as a plain success, and an extra call
    // then says done. A side without rows skips this and is done at once.
    if (m_script.xferDoneLate && rows > 0) {
      m_doneLate = true;
      return {TWRC_SUCCESS, details(TWRC_SUCCESS)};
    }
    m_sideDone = true;
    return {TWRC_XFERDONE, details(TWRC_XFERDONE)};
  }

  Answer pendingXfers(TW_UINT16 msg, TW_MEMREF data, std::vector<std::function<void()>>& after) {
    auto* p = static_cast<TW_PENDINGXFERS*>(data);
    if (p == nullptr) return fail(TWCC_BADVALUE);
    if (msg == MSG_GET) {
      if (!inState(4, 7)) return seqError();
      p->Count = 0;
      if (m_state >= 6 && m_pages) {
        const TW_UINT16 later = m_pages->pendingAfterCurrent();
        // Counts the current side too, so 3 to come are told as 4. The unknown marker is passed on
        // as it is, since adding 1 would make another number of it.
        p->Count = later == kUnknownPending ? later : static_cast<TW_UINT16>(later + 1);
      }
      p->EOJ = 0;
      return {TWRC_SUCCESS, " count=" + std::to_string(p->Count)};
    }
    if (msg == MSG_ENDXFER) {
      if (!inState(6, 7)) return seqError();
      TW_UINT16 why = 0;
      const auto s = side(&why);
      TW_UINT16 count = 0;
      if (m_pages && s) {
        // The count is taken before advancing, while the supply still stands on the side being
        // ended. Ending is allowed from state 6 as well, which skips a side not transferred.
        count = m_pages->pendingAfterCurrent();
        m_pages->advance();
      }
      m_side.reset();
      p->Count = count;
      p->EOJ = 0;
      // With more to come the source is ready for the next transfer straight away, without another
      // notification. When no side could be had the count stays 0, and the job ends in state 5.
      m_state = count != 0 ? 6 : 5;
      return {TWRC_SUCCESS, " count=" + std::to_string(count)};
    }
    if (msg == MSG_RESET) {
      if (m_state != 6) return seqError();
      p->Count = 0;
      p->EOJ = 0;
      m_side.reset();
      m_state = 5;
      if (m_pages) {
        PageSupply* pages = m_pages.get();
        // Stopped once the lock is released. The supply stays in m_pages until the source is
        // disabled or closed, which is where it is freed.
        after.push_back([pages] { pages->stop(); });
      }
      return {TWRC_SUCCESS, " count=0"};
    }
    return fail(TWCC_BADPROTOCOL);
  }

  // ---------------------------------------------------------------- image layout and responses
  Answer imageLayout(TW_UINT16 msg, TW_MEMREF data) {
    auto* l = static_cast<TW_IMAGELAYOUT*>(data);
    if (l == nullptr) return fail(TWCC_BADVALUE);
    const auto describe = [](const TW_IMAGELAYOUT& v) {
      return " frame=" + fix32(v.Frame.Left) + "," + fix32(v.Frame.Top) + "," + fix32(v.Frame.Right) + "," +
             fix32(v.Frame.Bottom) + " doc=" + std::to_string(v.DocumentNumber) +
             " page=" + std::to_string(v.PageNumber) + " frame#=" + std::to_string(v.FrameNumber);
    };
    if (msg == MSG_SET) {
      const std::string details = describe(*l);
      if (m_state != 4) return fail(TWCC_SEQERROR, details);
      // Compares the raw fixed-point numbers, so no rounding comes in; a frame without width or
      // height is refused.
      if (Fix32Raw(l->Frame.Right) <= Fix32Raw(l->Frame.Left) || Fix32Raw(l->Frame.Bottom) <= Fix32Raw(l->Frame.Top))
        return fail(TWCC_BADVALUE, details);
      const double perInch = unitsPerInch(currentUnits(), settings().dpi);
      TW_FRAME inches;
      inches.Left = Fix32FromDouble(Fix32ToDouble(l->Frame.Left) / perInch);
      inches.Top = Fix32FromDouble(Fix32ToDouble(l->Frame.Top) / perInch);
      inches.Right = Fix32FromDouble(Fix32ToDouble(l->Frame.Right) / perInch);
      inches.Bottom = Fix32FromDouble(Fix32ToDouble(l->Frame.Bottom) / perInch);
      // Kept twice: as given, so that reading it back returns the same numbers, and in inches for
      // the page supply. In centimetres a right edge of 21.59 is stored as 8.5 inches.
      m_layout = *l;
      m_frameInches = inches;
      return {TWRC_SUCCESS, details};
    }
    if (msg == MSG_GET || msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT) {
      if (!inState(4, 6)) return seqError();
      // The default question passes over a frame the application has set and answers the full
      // page, 8.5 by 14 inches in the current units; in centimetres that is 21.59 by 35.56.
      if (m_layout && msg != MSG_GETDEFAULT) {
        *l = *m_layout;
      } else {
        const double perInch = unitsPerInch(currentUnits(), settings().dpi);
        std::memset(l, 0, sizeof *l);
        l->Frame.Right = Fix32FromDouble(8.5 * perInch);
        l->Frame.Bottom = Fix32FromDouble(14 * perInch);
        l->DocumentNumber = l->PageNumber = l->FrameNumber = 1;
      }
      return {TWRC_SUCCESS, describe(*l)};
    }
    if (msg == MSG_RESET) {
      if (m_state != 4) return seqError();
      m_layout.reset();
      m_frameInches.reset();
      return {};
    }
    return fail(TWCC_BADPROTOCOL);
  }

  Answer response(TW_UINT16 msg, TW_MEMREF data) {
    if (msg == MSG_RESET) {
      if (m_state != 4) return seqError();
      return {};
    }
    if (msg != MSG_SET) return fail(TWCC_BADPROTOCOL);
    // The call carries no length, so the caller must bring all 256 entries.
    const auto* r = static_cast<const TW_ELEMENT8*>(data);
    if (r == nullptr) return fail(TWCC_BADVALUE);
    const auto entry = [](const TW_ELEMENT8& e) {
      return std::to_string(e.Index) + ":" + std::to_string(e.Channel1) + "," + std::to_string(e.Channel2) + "," +
             std::to_string(e.Channel3);
    };
    std::uint64_t sum = 0;
    // The sum lets two curves be told apart in the trace without listing them: a straight curve, 0
    // to 255 in all three channels, gives 3 * 32640 = 97920. It is made before the state check, so
    // a refused call is traced with it too.
    for (int i = 0; i < 256; ++i) sum += std::uint64_t{r[i].Channel1} + r[i].Channel2 + r[i].Channel3;
    const std::string details =
        " entries=256 first=" + entry(r[0]) + " last=" + entry(r[255]) + " sum=" + std::to_string(sum);
    if (m_state != 4) return fail(TWCC_SEQERROR, details);
    return {TWRC_SUCCESS, details};
  }

  // ---------------------------------------------------------------- members
  std::mutex m_mutex;
  int m_state = 3;
  SourceScript m_script;
  // Uses of each fail rule, keyed by the rule's index in m_script.fails.
  std::map<std::size_t, std::uint32_t> m_failUses;
  TW_UINT16 m_condition = TWCC_SUCCESS;
  TW_ENTRYPOINT m_entry{};
  bool m_haveEntry = false;
  TW_IDENTITY m_self{};
  TW_IDENTITY m_app{};
  std::map<TW_UINT16, CapValue> m_set;
  std::optional<TW_IMAGELAYOUT> m_layout;
  std::optional<TW_FRAME> m_frameInches;

  DeviceCorePtr m_core;
  std::unique_ptr<PageSupply> m_pages;
  std::optional<SideImage> m_side;
  // Progress within m_side, set back by side whenever it fetches one. m_doneLate means that the
  // rows are out but the end has not been told; m_sideDone means that it has.
  std::uint32_t m_rowsDone = 0;
  bool m_sideDone = false;
  bool m_doneLate = false;

  std::thread m_notifier;
  std::condition_variable m_notifierWake;
  // Both flags are guarded by m_mutex and set back at each enabling, before a new notifier starts;
  // m_notifierWake tells of their change.
  bool m_notifierCancel = false;
  bool m_enableReturned = false;
  DWORD m_enabler = 0;
  std::thread::id m_enablerStd;
};

Source& source() {
  // Built at the first call, which C++ makes sure happens once even with several threads. Its
  // destructor stops the workers when the library is unloaded or the process ends.
  static Source instance;
  return instance;
}

}  // namespace

}  // namespace twainds

extern "C" TW_UINT16 DS_Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  return twainds::source().entry(origin, dg, dat, msg, data);
}
