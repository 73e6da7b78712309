// Test fixture: a log sink that records every line handed to it, and a logging class
// whose feature name a test chooses.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/LogClient.h"
#include "common/LogInterface.h"

namespace testsupport {

struct LoggedLine {
  LogEntryClass cls;
  DWORD processId;
  DWORD threadId;
  std::u16string timestamp;
  std::u16string feature;
  std::u16string message;
};

class RecordingSink : public CLogInterface {
 public:
  void Log(LogEntryClass cls, DWORD processId, DWORD threadId, const char16_t* timestamp, const char16_t* featureName,
           const char16_t* message) override {
    std::lock_guard<std::mutex> g(m_lock);
    if (throwOnLog) throw 42;
    m_lines.push_back({cls, processId, threadId, timestamp ? timestamp : u"", featureName ? featureName : u"",
                       message ? message : u""});
  }
  std::vector<LoggedLine> lines() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lines;
  }
  std::vector<std::u16string> messages() const {
    std::vector<std::u16string> out;
    for (const LoggedLine& l : lines()) out.push_back(l.message);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_lines.clear();
  }
  bool throwOnLog = false;  // set before lines are written

 private:
  mutable std::mutex m_lock;
  std::vector<LoggedLine> m_lines;
};

// A logging class with a chosen feature literal.
class TestClient : public CLogClient {
 public:
  explicit TestClient(std::u16string feature) : m_feature(std::move(feature)) { SetLogObject2(GetModuleLogHolder()); }
  const char16_t* LogFeatureLiteral() const override { return m_feature.c_str(); }

 private:
  std::u16string m_feature;
};

// Publishes a recording sink in the module's holder for the fixture's life.
class PublishedSink {
 public:
  PublishedSink() : sink(new RecordingSink) { GetModuleLogHolder()->Set(sink); }
  ~PublishedSink() { delete GetModuleLogHolder()->Withdraw(); }
  PublishedSink(const PublishedSink&) = delete;
  PublishedSink& operator=(const PublishedSink&) = delete;
  RecordingSink* sink;
};

// A feature name of the running test, so that levels set by one test never reach another.
std::u16string uniqueFeature(const char* suffix = "");

}  // namespace testsupport
