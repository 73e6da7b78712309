// The fifteen logging operations every logging class carries (CLogClient), and the
// module's line-formatting helpers.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "common/LogInterface.h"
#include "platform/os/base/Format.h"
#include "platform/os/base/Types.h"

// The local time as "YYYY-MM-DD hh:mm:ss:mmm".
std::u16string FormatTimestamp();

// printf-style formatting in the process's current locale. A null format gives "".
template <class... A>
std::u16string FormatString(const char16_t* format, const A&... args) {
  if (!format) return {};
  try {
    return plat::formatLocal(format, args...);
  } catch (...) {
    return {};
  }
}

// printf-style formatting in the "C" locale into buffer (sizeInChars characters with
// the terminating zero). Returns the number of characters written without the zero;
// -1, with the buffer holding what fitted, when the text does not fit; -1 for a null
// buffer or format or a size of 0.
int FormatBufferCPacked(char16_t* buffer, std::size_t sizeInChars, const char16_t* format, const plat::FormatArg* args,
                        std::size_t count);
template <class... A>
int FormatBufferC(char16_t* buffer, std::size_t sizeInChars, const char16_t* format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatBufferCPacked(buffer, sizeInChars, format, nullptr, 0);
  } else {
    const plat::FormatArg packed[] = {plat::format_detail::pack(args)...};
    return FormatBufferCPacked(buffer, sizeInChars, format, packed, sizeof...(A));
  }
}

// Base of every logging class. A class names its feature by overriding
// LogFeatureLiteral(); the most derived class's literal is the one bound at resolution
// (every constructor of a logging class calls SetLogObject2, which re-arms resolution).
//
// Call sites test before they format, through the helpers below:
//   ErrorLine(u"...", ...);   // _LogFmtError when the feature word has LogEntryError and a sink exists
//   DataLine(u"...", ...);    // _LogDataFmtInfo when the data word has LogEntryInfo and a sink exists
//   if (LogsData()) { ...build a longer text... }
// The six line operations are type-safe variadic templates; the other nine are virtual.
class CLogClient {
 public:
  CLogClient();
  // A copy logs through the same holder and resolves afresh.
  CLogClient(const CLogClient& other);
  CLogClient& operator=(const CLogClient& other);
  virtual ~CLogClient();

  // The fifteen operations, in their order.
  virtual void SetLogObject2(CLogInterfacePtr* holder);
  template <class... A>
  void _LogFmtError(const char16_t* format, const A&... args) {
    LogLinePacked(LogEntryError, false, u"_LogFmtError", format, args...);
  }
  template <class... A>
  void _LogFmtWarn(const char16_t* format, const A&... args) {
    LogLinePacked(LogEntryWarning, false, u"_LogFmtWarn", format, args...);
  }
  template <class... A>
  void _LogFmtInfo(const char16_t* format, const A&... args) {
    LogLinePacked(LogEntryInfo, false, u"_LogFmtInfo", format, args...);
  }
  template <class... A>
  void _LogDataFmtError(const char16_t* format, const A&... args) {
    LogLinePacked(LogEntryError, true, u"_LogDataFmtError", format, args...);
  }
  template <class... A>
  void _LogDataFmtWarn(const char16_t* format, const A&... args) {
    LogLinePacked(LogEntryWarning, true, u"_LogDataFmtWarn", format, args...);
  }
  template <class... A>
  void _LogDataFmtInfo(const char16_t* format, const A&... args) {
    LogLinePacked(LogEntryInfo, true, u"_LogDataFmtInfo", format, args...);
  }
  virtual DWORD _getFeatureFlag();
  virtual DWORD _getDataFlag();
  virtual CLogInterface* GetLogObject();
  virtual const std::u16string& GetFeatureName();
  virtual const std::u16string& GetDataFeatureName();
  virtual void _LogLargeFile(const char16_t* name, const char16_t* data, const char16_t* extension, LogEntryClass cls);
  virtual void _LogDataFile(const char16_t* name, const char16_t* data, LogEntryClass cls);
  virtual void _LogDataFileXML(const char16_t* name, const char16_t* data, LogEntryClass cls);

  // The class's feature-name literal ("MSXML6StoreSTL", "PLX 5180 LLD", ...).
  virtual const char16_t* LogFeatureLiteral() const = 0;

  // The bound flag words, or the default word while not bound (for function traces).
  const DWORD* FeatureFlagPtr() const;
  const DWORD* DataFlagPtr() const;
  CLogInterfacePtr* LogHolder() const { return m_pLogHolder.load(std::memory_order_acquire); }

  // The line operations' common path with packed arguments: formats, then hands the
  // line to the sink. operation names the caller for the exception notice.
  void LogLine(LogEntryClass cls, bool data, const char16_t* operation, const char16_t* format,
               const plat::FormatArg* args, std::size_t count);

  // Whether lines of a level are on: the level's bit in the feature (or data) word and a sink.
  bool LogsFeature(LogEntryClass cls) { return (_getFeatureFlag() & cls) && GetLogObject(); }
  bool LogsData(LogEntryClass cls = LogEntryInfo) { return (_getDataFlag() & cls) && GetLogObject(); }

  // Line helpers for the call sites: each tests the class's flag word and the sink before it formats.
  template <class... A>
  void InfoLine(const char16_t* format, const A&... args) {
    if (LogsFeature(LogEntryInfo)) _LogFmtInfo(format, args...);
  }
  template <class... A>
  void WarnLine(const char16_t* format, const A&... args) {
    if (LogsFeature(LogEntryWarning)) _LogFmtWarn(format, args...);
  }
  template <class... A>
  void ErrorLine(const char16_t* format, const A&... args) {
    if (LogsFeature(LogEntryError)) _LogFmtError(format, args...);
  }
  template <class... A>
  void DataLine(const char16_t* format, const A&... args) {
    if (LogsData()) _LogDataFmtInfo(format, args...);
  }

 protected:
  template <class... A>
  void LogLinePacked(LogEntryClass cls, bool data, const char16_t* operation, const char16_t* format,
                     const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      LogLine(cls, data, operation, format, nullptr, 0);
    } else {
      const plat::FormatArg packed[] = {plat::format_detail::pack(args)...};
      LogLine(cls, data, operation, format, packed, sizeof...(A));
    }
  }

 private:
  void Resolve(CLogInterface* sink);

  // Fields in their order. The holder, the flag pointers, the counter and the flags are
  // atomic because the object is resolved by whichever thread first logs through it;
  // m_resolveLock serialises resolution and guards the data-file prefix.
  std::atomic<CLogInterfacePtr*> m_pLogHolder{nullptr};
  DWORD m_dwDefaultFlag = 0;
  std::atomic<DWORD*> m_pFeatureFlag{nullptr};
  std::atomic<DWORD*> m_pDataFlag{nullptr};
  std::u16string m_strFeatureName;
  std::u16string m_strDataFeatureName;
  std::atomic<std::int32_t> m_nDataFileCounter{0};
  std::u16string m_strDataFilePrefix;
  std::atomic<bool> m_bDataReady{false};
  std::atomic<bool> m_bResolved{false};
  std::mutex m_resolveLock;
};
