// The application event log as an append-only text file.
#include "platform/os/services/EventLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Text.h"

namespace plat::services {

namespace {

// Writes event records as tab-separated UTF-8 lines and parses them back. An open source is no
// more than a non-empty name; each report builds its line from that name, then opens, locks,
// appends to and closes the file. Reading splits the same lines and looks types up in the same
// table, so a change to the layout or the type names must be made on both sides.
constexpr DWORD kServerUnavailable = 1722;

struct TypeName {
  WORD type;
  const char* name;
};
constexpr TypeName kTypeNames[] = {
    {EVENTLOG_SUCCESS, "Success"},
    {EVENTLOG_ERROR_TYPE, "Error"},
    {EVENTLOG_WARNING_TYPE, "Warning"},
    {EVENTLOG_INFORMATION_TYPE, "Information"},
    {EVENTLOG_AUDIT_SUCCESS, "AuditSuccess"},
    {EVENTLOG_AUDIT_FAILURE, "AuditFailure"},
};

std::string field(std::u16string_view text) {
  std::string s = plat::toUtf8(text);
  // Tabs and line feeds become blanks too, so text can't add a field or a record. The cast matters
  // where char is signed: a UTF-8 byte such as 0xC3 would be negative, count as below 0x20 and be
  // blanked.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return s;
}

std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  // The remainder is the milliseconds within the second: a count ending in 45123 gives 123.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

}  // namespace

const char* eventTypeName(WORD type) {
  for (const auto& t : kTypeNames)
    if (t.type == type) return t.name;
  return "Unknown";
}

std::string eventLogPath() { return (plat::machineRoot() / "eventlog" / "Application.log").string(); }

EventSource EventSource::registerSource(const char16_t* serverName, std::u16string_view sourceName) {
  EventSource s;
  if (serverName && *serverName) {
    plat::setLastError(kServerUnavailable);
    return s;
  }
  if (sourceName.empty()) {
    plat::setLastError(win_error::InvalidParameter);
    return s;
  }
  s.m_source = sourceName;
  return s;
}

bool EventSource::report(WORD type, WORD category, DWORD eventId, WORD stringCount,
                         const char16_t* const* strings) const {
  std::vector<std::u16string_view> views;
  // A null array or entry becomes an empty string, so the strings after it keep their positions.
  for (WORD i = 0; i < stringCount; ++i) views.emplace_back(strings && strings[i] ? strings[i] : u"");
  return report(type, category, eventId, views);
}

bool EventSource::report(WORD type, WORD category, DWORD eventId, std::span<const std::u16string_view> strings) const {
  if (!isOpen()) {
    plat::setLastError(win_error::InvalidHandle);
    return false;
  }
  std::string line = utcNow() + "\t" + field(m_source) + "\t" + eventTypeName(type) + "\t" + std::to_string(category) +
                     "\t" + std::to_string(eventId);
  for (auto s : strings) line += "\t" + field(s);
  line += "\n";
  const std::filesystem::path path = eventLogPath();
  // Every account may read the log; only the machine's owner writes it.
  plat::makeMachineFolders(path.parent_path());
  // O_APPEND puts the write at the file's current end, even when another process has added records
  // since this open.
  const int fd = plat::openFile(path, O_WRONLY | O_CREAT | O_APPEND, plat::machine_mode::SharedFile);
  if (fd < 0) {
    plat::setLastError(win_error::AccessDenied);
    return false;
  }
  // One write per record under the file's lock: writers of several processes
  // never interleave.
  ::flock(fd, LOCK_EX);
  // A short write counts as failure too.
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!ok) plat::setLastError(win_error::GenFailure);
  return ok;
}

std::vector<EventRecord> readEventLog() {
  std::vector<EventRecord> records;
  // With no log file yet, the first getline fails and the result is empty.
  std::ifstream in(eventLogPath());
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      const auto tab = line.find('\t', start);
      // For "a\tb" the first pass takes "a" and moves start to 2; the second finds no tab and
      // takes "b". Empty fields are kept, also at the end.
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Five fields are a record without strings; a line with fewer is skipped.
    if (fields.size() < 5) continue;
    EventRecord r;
    r.time = fields[0];
    r.source = plat::toUtf16(fields[1]);
    // A name outside the table, such as "Unknown", leaves the default type,
    // EVENTLOG_INFORMATION_TYPE.
    for (const auto& t : kTypeNames)
      if (fields[2] == t.name) r.type = t.type;
    // Text that doesn't start with a number reads as 0.
    r.category = static_cast<WORD>(std::strtoul(fields[3].c_str(), nullptr, 10));
    r.eventId = static_cast<DWORD>(std::strtoul(fields[4].c_str(), nullptr, 10));
    for (std::size_t i = 5; i < fields.size(); ++i) r.strings.push_back(plat::toUtf16(fields[i]));
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace plat::services
