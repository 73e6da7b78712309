/*
 * Reads corpus files into UTF-16 text and collects what a store logs. A StoreLog sets its
 * feature's level when made and puts it to 0 when destroyed, and lines() keeps only that feature's
 * messages, in the sink's order.
 */
#include "XmlStoreCorpus.h"

#include <fstream>
#include <iterator>

namespace xmlstoretest {

std::filesystem::path corpusPath(const char* name) { return std::filesystem::path(FL5180_XML_STORE_CORPUS) / name; }

std::u16string corpusText(const char* name) {
  std::ifstream in(corpusPath(name), std::ios::binary);
  // Not fatal, so a file that cannot be opened fails the test but still yields empty text.
  EXPECT_TRUE(in.good()) << "corpus file " << name;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return plat::toUtf16(bytes);
}

StoreLog::StoreLog(const char16_t* feature, DWORD level) : m_feature(feature) {
  CLogInterface::SetFeatureLevel(m_feature, level);
}

StoreLog::~StoreLog() { CLogInterface::SetFeatureLevel(m_feature, 0); }

std::vector<std::u16string> StoreLog::lines() const {
  std::vector<std::u16string> out;
  for (const testsupport::LoggedLine& l : m_published.sink->lines()) {
    if (l.feature == m_feature) out.push_back(l.message);
  }
  return out;
}

}  // namespace xmlstoretest
