// The logging operations shared by every logging class: resolution of names and flag
// words, line hand-over to the module's sink, and data files.
#include "common/LogClient.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "common/Utilities.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/Time.h"
#include "platform/os/fs/Paths.h"

namespace {

// Stands in for the debugger output: a fixed ASCII notice to stderr, made without
// allocating (it runs in handlers of allocation failures).
void debugOutput(std::u16string_view a, std::u16string_view b) {
  char buf[160];
  std::size_t n = 0;
  for (std::u16string_view part : {a, b})
    for (char16_t c : part)
      if (n + 1 < sizeof buf) buf[n++] = (c < 0x80) ? static_cast<char>(c) : '?';
  buf[n] = '\0';
  std::fputs(buf, stderr);
}

constexpr std::size_t kFileNameBufferChars = 2048;

// Writes one data file so that nothing planted in the data folder can redirect the
// write: a folder that is a symbolic link is refused, and the text goes to a new
// temporary file created there exclusively, which then replaces the entry of the final
// name (a later file of the same name replaces the earlier one; a link of that name is
// replaced, never followed). The text is stored as UTF-8, as given.
void writeDataFile(const std::u16string& windowsFolder, const std::u16string& leaf, const char16_t* data) {
  const std::filesystem::path hostFolder = plat::fs::toHostPath(windowsFolder);
  if (hostFolder.empty()) return;
  std::u16string safeLeaf = leaf;
  for (char16_t& c : safeLeaf)
    if (c == u'/' || c == u'\\' || c == 0) c = u'_';
  if (safeLeaf.empty() || safeLeaf == u"." || safeLeaf == u"..") return;
  const std::string leafUtf8 = plat::toUtf8(safeLeaf);

  const std::string bytes = plat::toUtf8(data);
  plat::replaceFile(hostFolder / leafUtf8, bytes, plat::machine_mode::SharedFile, /*folderLinks=*/false);
}

}  // namespace

std::u16string FormatTimestamp() {
  const plat::SystemTime t = plat::localTime();
  return plat::format(u"%04d-%02d-%02d %02d:%02d:%02d:%03d", t.year, t.month, t.day, t.hour, t.minute, t.second,
                      t.milliseconds);
}

int FormatBufferCPacked(char16_t* buffer, std::size_t sizeInChars, const char16_t* format, const plat::FormatArg* args,
                        std::size_t count) {
  if (!buffer || sizeInChars == 0) return -1;
  buffer[0] = 0;
  if (!format) return -1;
  try {
    const std::u16string text = plat::formatPacked(plat::FormatLocale::C, format, args, count).text;
    const std::size_t n = std::min(text.size(), sizeInChars - 1);
    text.copy(buffer, n);
    buffer[n] = 0;
    return n == text.size() ? static_cast<int>(n) : -1;
  } catch (...) {
    return -1;
  }
}

CLogClient::CLogClient() : m_pLogHolder(GetModuleLogHolder()) {}

CLogClient::CLogClient(const CLogClient& other) : m_pLogHolder(other.LogHolder()) {}

CLogClient& CLogClient::operator=(const CLogClient& other) {
  if (this != &other) SetLogObject2(other.LogHolder());
  return *this;
}

CLogClient::~CLogClient() {
  CLogInterfacePtr* holder = nullptr;
  ResetLogHolderRef(&holder);
  m_pLogHolder.store(holder, std::memory_order_release);
}

void CLogClient::SetLogObject2(CLogInterfacePtr* holder) {
  m_pLogHolder.store(holder, std::memory_order_release);
  m_bResolved.store(false, std::memory_order_release);
}

void CLogClient::Resolve(CLogInterface* sink) {
  if (!sink || m_bResolved.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(m_resolveLock);
  if (m_bResolved.load(std::memory_order_acquire)) return;
  try {
    const char16_t* literal = LogFeatureLiteral();
    const std::u16string name = literal ? literal : u"";
    // Names are assigned only when they change, so threads that already read them
    // (after an earlier resolution) never see a string being rewritten.
    if (m_strFeatureName != name) m_strFeatureName = name;
    m_pFeatureFlag.store(sink->GetFeatureFlagPtr(m_strFeatureName), std::memory_order_release);
    const std::u16string dataName = name + u".Data";
    if (m_strDataFeatureName != dataName) m_strDataFeatureName = dataName;
    m_pDataFlag.store(sink->GetFeatureFlagPtr(m_strDataFeatureName), std::memory_order_release);

    std::u16string folder;
    if (GetProgramDataFolder(u"Merrowind", u"Diagnostics\\LOGDATA", folder, false, false)) {
      const plat::SystemTime t = plat::utcTime();
      m_strDataFilePrefix = plat::format(u"%s\\%04d-%02d-%02d %02d.%02d.%02d", folder, t.year, t.month, t.day, t.hour,
                                         t.minute, t.second);
      m_bDataReady.store(true, std::memory_order_release);
    }
    m_bResolved.store(true, std::memory_order_release);
  } catch (...) {
    // Left unresolved; the next call tries again.
  }
}

CLogInterface* CLogClient::GetLogObject() {
  CLogInterfacePtr* holder = LogHolder();
  if (!holder) return nullptr;
  if (!m_bResolved.load(std::memory_order_acquire)) {
    CLogInterfacePtr::Use use(holder);
    Resolve(use.get());
    return use.get();
  }
  return holder->Get();
}

DWORD CLogClient::_getFeatureFlag() {
  if (const DWORD* p = m_pFeatureFlag.load(std::memory_order_acquire)) return CLogInterface::ReadFlagWord(p);
  CLogInterfacePtr* holder = LogHolder();
  if (holder && holder->Get() && GetLogObject()) {
    if (const DWORD* p = m_pFeatureFlag.load(std::memory_order_acquire)) {
      const DWORD v = CLogInterface::ReadFlagWord(p);
      if (v != 0) return v;
    }
  }
  return m_dwDefaultFlag;
}

DWORD CLogClient::_getDataFlag() {
  if (const DWORD* p = m_pDataFlag.load(std::memory_order_acquire)) return CLogInterface::ReadFlagWord(p);
  return m_dwDefaultFlag;
}

const DWORD* CLogClient::FeatureFlagPtr() const {
  const DWORD* p = m_pFeatureFlag.load(std::memory_order_acquire);
  return p ? p : &m_dwDefaultFlag;
}

const DWORD* CLogClient::DataFlagPtr() const {
  const DWORD* p = m_pDataFlag.load(std::memory_order_acquire);
  return p ? p : &m_dwDefaultFlag;
}

const std::u16string& CLogClient::GetFeatureName() { return m_strFeatureName; }

const std::u16string& CLogClient::GetDataFeatureName() { return m_strDataFeatureName; }

void CLogClient::LogLine(LogEntryClass cls, bool data, const char16_t* operation, const char16_t* format,
                         const plat::FormatArg* args, std::size_t count) {
  try {
    CLogInterfacePtr* holder = LogHolder();
    if (!holder || !format) return;
    CLogInterfacePtr::Use use(holder);
    CLogInterface* sink = use.get();
    if (!sink) return;
    Resolve(sink);
    const std::u16string text = plat::formatPacked(plat::FormatLocale::Current, format, args, count).text;
    const std::u16string timestamp = FormatTimestamp();
    const std::u16string& name = data ? GetDataFeatureName() : GetFeatureName();
    sink->Log(cls, plat::currentProcessId(), plat::currentThreadId(), timestamp.c_str(), name.c_str(), text.c_str());
  } catch (...) {
    debugOutput(u"Unhandled exception in ", operation ? operation : u"");
    debugOutput(u"\n", u"");
  }
}

void CLogClient::_LogLargeFile(const char16_t* name, const char16_t* data, const char16_t* extension,
                               LogEntryClass cls) {
  if (!name || !data || !extension || !m_bDataReady.load(std::memory_order_acquire)) return;
  try {
    std::u16string buffer;
    if (*data) {
      const std::int32_t n = m_nDataFileCounter.fetch_add(1);
      std::u16string prefix;
      {
        std::lock_guard<std::mutex> g(m_resolveLock);
        prefix = m_strDataFilePrefix;
      }
      buffer = plat::format(u"%s-%04d-%s-%s.%s", prefix, n, GetFeatureName(), name, extension);
      const std::size_t stemEnd = prefix.rfind(u'\\');
      if (buffer.size() >= kFileNameBufferChars || stemEnd == std::u16string::npos) {
        buffer.clear();  // a name that does not fit the file-name buffer: no file
      } else {
        writeDataFile(prefix.substr(0, stemEnd), buffer.substr(stemEnd + 1), data);
      }
    } else {
      InfoLine(u"<NULLSTRING>");
    }
    switch (cls) {
      case LogEntryError:
        _LogDataFmtError(u"LARGE FILE %s", buffer);
        break;
      case LogEntryWarning:
        _LogDataFmtWarn(u"LARGE FILE %s", buffer);
        break;
      case LogEntryInfo:
        _LogDataFmtInfo(u"LARGE FILE %s", buffer);
        break;
      default:
        break;
    }
  } catch (...) {
    // Data files are best effort; nothing reaches the caller.
  }
}

void CLogClient::_LogDataFile(const char16_t* name, const char16_t* data, LogEntryClass cls) {
  _LogLargeFile(name, data, u"txt", cls);
}

void CLogClient::_LogDataFileXML(const char16_t* name, const char16_t* data, LogEntryClass cls) {
  _LogLargeFile(name, data, u"xml", cls);
}
