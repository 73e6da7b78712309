// The message table: the texts of the error values the machine's stand-ins report.
#include "SystemMessage.h"

#include <cstring>
#include <string_view>

#include "LastError.h"

namespace plat {

namespace {

constexpr DWORD kMessageNotFound = 317;    // ERROR_MR_MID_NOT_FOUND
constexpr DWORD kLanguageNotFound = 1815;  // ERROR_RESOURCE_LANG_NOT_FOUND

// One table entry; the view carries the text's length, so the lookup need not measure it.
struct Message {
  DWORD id;
  std::string_view text;
};

// Searched from the top and the first match wins, so an id belongs here once; the order is
// otherwise free. Each text carries its own line end, which counts in the returned length.
constexpr Message kMessages[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {13, "The data is invalid.\r\n"},
    {31, "A device attached to the system is not functioning.\r\n"},
    {80, "The file exists.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {121, "The semaphore timeout period has expired.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {206, "The filename or extension is too long.\r\n"},
    {258, "The wait operation timed out.\r\n"},
    {288, "Attempt to release mutex not owned by caller.\r\n"},
    {298, "Too many posts were made to a semaphore.\r\n"},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {996, "Overlapped I/O event is not in a signaled state.\r\n"},
    {997, "Overlapped I/O operation is in progress.\r\n"},
    {1167, "The device is not connected.\r\n"},
    {1168, "Element not found.\r\n"},
};

}  // namespace

// The checks run in a fixed order: buffer, language, then id. An unsupported language is therefore
// reported even when the id is unknown as well. Success leaves the last error as it was, so
// callers tell the outcome by the returned length, which is nonzero for every text in the table.
DWORD formatSystemMessageA(DWORD messageId, DWORD languageId, char* buffer, DWORD size) {
  if (buffer == nullptr) {
    setLastError(win_error::InvalidParameter);
    return 0;
  }
  if (languageId != kLanguageNeutral && languageId != kLanguageEnglishUS) {
    setLastError(kLanguageNotFound);
    return 0;
  }
  for (const Message& m : kMessages) {
    if (m.id != messageId) continue;
    // The extra 1 is the terminator: "Access is denied.\r\n" has 19 characters, so it needs a size
    // of 20 and returns 19.
    if (m.text.size() + 1 > size) {
      setLastError(win_error::InsufficientBuffer);
      return 0;
    }
    std::memcpy(buffer, m.text.data(), m.text.size());
    // Written separately, since the view's length leaves the terminator out.
    buffer[m.text.size()] = '\0';
    return static_cast<DWORD>(m.text.size());
  }
  setLastError(kMessageNotFound);
  return 0;
}

}  // namespace plat
