// The emitter library: appends diagnostics lines to the maker's log file.
#include "Emitter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"

namespace {

std::u16string_view textOf(const char16_t* s) { return s ? std::u16string_view(s) : std::u16string_view(); }

// A maker names one folder below ProgramData, nothing else.
bool plainFolderName(std::u16string_view name) {
  // "." and ".." contain no forbidden character, so the loop below would let them through, though
  // they name the current and the parent folder.
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c == u'\\' || c == u'/' || c == u':' || c == 0) return false;
  return true;
}

const char* className(int cls) {
  switch (cls) {
    case 1:
      return "Error";
    case 2:
      return "Warning";
    case 4:
      return "Info";
    default:
      return nullptr;
  }
}

// Works on UTF-8 bytes: the bytes of a multi-byte character are all 0x80 or above, so none is
// mistaken for a carriage return or line feed.
void appendOneLine(std::string& line, std::u16string_view message) {
  for (char c : plat::toUtf8(message)) {
    if (c == '\r')
      line += "\\r";
    else if (c == '\n')
      line += "\\n";
    else
      line += c;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int Emit(const char16_t* maker, int cls, DWORD processId,
                                                           DWORD threadId, const char16_t* timestamp,
                                                           const char16_t* feature, const char16_t* message) {
  try {
    const std::u16string_view makerName = textOf(maker);
    // Checked before the name is used twice below, as the folder and as the stem of the log file.
    if (!plainFolderName(makerName)) return -1;
    std::u16string folder = u"C:\\ProgramData\\";
    folder.append(makerName).append(u"\\Diagnostics");
    const auto hostFolder = plat::fs::toHostPath(folder);
    if (hostFolder.empty()) return -1;
    if (!plat::makeMachineFolders(hostFolder)) return -1;
    const auto file = hostFolder / (plat::toUtf8(makerName) + ".log");

    // The whole line is built in memory first, so that it can go out in a single write.
    std::string line = plat::toUtf8(textOf(timestamp));
    line += '\t';
    line += std::to_string(processId);
    line += '\t';
    line += std::to_string(threadId);
    line += '\t';
    const char* name = className(cls);
    // The temporary string lives until the end of this statement, so its characters are still
    // there when += copies them.
    line += name ? name : std::to_string(cls).c_str();
    line += '\t';
    appendOneLine(line, textOf(feature));
    line += '\t';
    appendOneLine(line, textOf(message));
    line += '\n';

    // Every account may read the log; only the account that made it writes it.
    const int fd = plat::openFile(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, plat::machine_mode::SharedFile);
    if (fd < 0) return -1;
    ssize_t written;
    // Only a call interrupted before it wrote anything is repeated, so a retry cannot duplicate
    // text.
    do {
      written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    ::close(fd);
    // A short write counts as failure and is not continued: a second write could land behind a
    // line that another process appended meanwhile.
    return written == static_cast<ssize_t>(line.size()) ? 0 : -1;
  } catch (...) {
    return -1;  // nothing escapes the export
  }
}
