// The machine's application event log (RegisterEventSource / ReportEvent):
// every record is one line appended to <root>/eventlog/Application.log,
//   <UTC time>\t<source>\t<type>\t<category>\t<event id>\t<string>\t<string>...
// Control characters inside the strings become blanks, so a record stays one line.
// Every account may read the log; only the machine's owner writes it (a report from
// another account fails with 5, where Windows lets every account write this log).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/base/Types.h"

namespace plat::services {

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

struct EventRecord {
  std::string time;  // "2024-05-01T12:00:00.123Z"
  std::u16string source;
  WORD type = EVENTLOG_INFORMATION_TYPE;
  WORD category = 0;
  DWORD eventId = 0;
  std::vector<std::u16string> strings;
};

// An event source handle (RegisterEventSource / DeregisterEventSource).
class EventSource {
 public:
  EventSource() = default;
  // Only the local machine's log exists: a server name other than null or
  // empty fails (lastError 1722, the server is unavailable), as does an empty
  // source name (87).
  static EventSource registerSource(const char16_t* serverName, std::u16string_view sourceName);
  bool isOpen() const { return !m_source.empty(); }
  void deregister() { m_source.clear(); }

  // ReportEvent: appends one record. False with lastError on a closed source
  // (6) or a log that cannot be written.
  bool report(WORD type, WORD category, DWORD eventId, std::span<const std::u16string_view> strings) const;
  bool report(WORD type, WORD category, DWORD eventId, WORD stringCount, const char16_t* const* strings) const;

 private:
  std::u16string m_source;
};

// The log's file, and its records in the order written.
std::string eventLogPath();
std::vector<EventRecord> readEventLog();
// The type's name as the log writes it ("Information", "Error", ...).
const char* eventTypeName(WORD type);

}  // namespace plat::services
