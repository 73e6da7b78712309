// Test helpers of the XML store: the corpus of XML texts, both concrete stores under
// one typed-test list, and a recording sink with the store's error lines enabled.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/MSXML6StoreBSTR.h"
#include "common/MSXML6StoreSTL.h"
#include "platform/os/base/Text.h"
#include "testsupport/RecordingSink.h"

namespace xmlstoretest {

std::filesystem::path corpusPath(const char* name);
// The corpus file as UTF-16 text (the files are UTF-8).
std::u16string corpusText(const char* name);

// What a typed test needs of each store.
template <class Store>
struct StoreTraits;
template <>
struct StoreTraits<MSXML6StoreSTL> {
  using Value = std::u16string;
  static constexpr const char16_t* kFeature = u"MSXML6StoreSTL";
  static std::u16string text(const Value& v) { return v; }
};
template <>
struct StoreTraits<MSXML6StoreBSTR> {
  using Value = CComBSTR;
  static constexpr const char16_t* kFeature = u"MSXML6StoreBSTR";
  static std::u16string text(const Value& v) { return std::u16string(v.view()); }
};

using StoreTypes = ::testing::Types<MSXML6StoreSTL, MSXML6StoreBSTR>;

// Readable failure messages for UTF-16 text.
inline std::string u8(const std::u16string& s) { return plat::toUtf8(s); }

// A sink in the module's holder, with the store feature at the given level.
class StoreLog {
 public:
  StoreLog(const char16_t* feature, DWORD level);
  ~StoreLog();
  testsupport::RecordingSink& sink() { return *m_published.sink; }
  // The messages written under feature.
  std::vector<std::u16string> lines() const;

 private:
  testsupport::PublishedSink m_published;
  std::u16string m_feature;
};

// A typed fixture: one store of the type under test, and readers of its typed results.
template <class Store>
class StoreTest : public ::testing::Test {
 protected:
  using Traits = StoreTraits<Store>;
  using Value = typename Traits::Value;

  // The store's text result, or "<false>" when the operation answered false.
  template <class Op>
  std::string read(Op op) {
    Value v{};
    if (!op(v)) return "<false>";
    return u8(Traits::text(v));
  }
  std::string nodeText() {
    return read([&](Value& v) { return store.GetNodeText(std::addressof(v)); });
  }
  std::string nodeName() {
    return read([&](Value& v) { return store.GetCurrentNodeName(std::addressof(v)); });
  }
  std::string value(const char16_t* xpath) {
    return read([&](Value& v) { return store.GetValue(xpath, std::addressof(v)); });
  }
  std::string attribute(const char16_t* name) {
    return read([&](Value& v) { return store.GetAttribute(name, std::addressof(v)); });
  }
  std::string xml() {
    return read([&](Value& v) { return store.GetXML(std::addressof(v)); });
  }
  std::string nodeXml() {
    return read([&](Value& v) { return store.GetNodeXML(std::addressof(v)); });
  }
  void parseCorpus(const char* name) { ASSERT_TRUE(store.ParseXML(corpusText(name).c_str())) << name; }

  Store store;
};

}  // namespace xmlstoretest
