// Schema validation through the XML store.
#include <gtest/gtest.h>

#include "XmlStoreCorpus.h"
#include "testsupport/MachineRoot.h"

namespace xmlstoretest {
namespace {

// Checks when Validate succeeds and how long an added schema stays in force. The order is fixed: a
// document is parsed first, a schema is added to the store, and then Validate checks the document
// as it stands at that moment. A new parse or load drops the schemas, while edits through the
// store keep them. Failures are observed through the return value and, in some tests, through the
// error lines that StoreLog collects.
template <class Store>
class XmlStoreSchema : public StoreTest<Store> {
 protected:
  // Call it after each parse or load: without a document AddSchema is refused, and a new document
  // starts with no schemas.
  bool addSettingsSchema() { return this->store.AddSchema(u"", corpusText("settings.xsd").c_str()); }
};
TYPED_TEST_SUITE(XmlStoreSchema, StoreTypes);

TYPED_TEST(XmlStoreSchema, AValidDocumentPasses) {
  StoreLog log(TestFixture::Traits::kFeature, LogEntryError);
  this->parseCorpus("settings-valid.xml");
  ASSERT_TRUE(this->addSettingsSchema());
  EXPECT_TRUE(this->store.Validate());
  EXPECT_TRUE(log.lines().empty());
}

TYPED_TEST(XmlStoreSchema, AnInvalidDocumentFailsAndIsLogged) {
  testsupport::TempMachineRoot root;
  StoreLog log(TestFixture::Traits::kFeature, LogEntryError);
  this->parseCorpus("settings-invalid.xml");
  ASSERT_TRUE(this->addSettingsSchema());
  EXPECT_FALSE(this->store.Validate());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 returns 0 only if the line starts with this text.
  EXPECT_EQ(lines[0].rfind(u"Parse error in line ", 0), 0u) << u8(lines[0]);
  EXPECT_NE(lines[0].find(u"Drum"), std::u16string::npos) << u8(lines[0]);
}

TYPED_TEST(XmlStoreSchema, ValidationNeedsADocumentAndASchema) {
  EXPECT_FALSE(this->addSettingsSchema());  // no document
  EXPECT_FALSE(this->store.Validate());
  this->parseCorpus("settings-valid.xml");
  EXPECT_FALSE(this->store.Validate());  // no schema
  EXPECT_FALSE(this->store.ClearSchemas());
}

TYPED_TEST(XmlStoreSchema, SchemaTextThatDoesNotParseIsRefusedAndLogged) {
  testsupport::TempMachineRoot root;
  StoreLog log(TestFixture::Traits::kFeature, LogEntryError);
  this->parseCorpus("settings-invalid.xml");
  ASSERT_TRUE(this->addSettingsSchema());
  EXPECT_FALSE(this->store.AddSchema(u"", u"<xs:schema"));
  EXPECT_FALSE(this->store.AddSchema(u"", nullptr));
  // The cut-off schema and the null one are logged once each.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].rfind(u"Parse error in line 1: ", 0), 0u) << u8(log.lines()[0]);
  // The schema added before is still there.
  EXPECT_FALSE(this->store.Validate());
  // The third line comes from this validation, so the refused texts did not push out the working
  // schema.
  EXPECT_EQ(log.lines().size(), 3u);
}

TYPED_TEST(XmlStoreSchema, ASchemaForAnotherNamespaceIsRefused) {
  this->parseCorpus("settings-valid.xml");
  // The same schema text is accepted for the empty namespace, so the mismatch in the namespace
  // argument is what gets it refused.
  EXPECT_FALSE(this->store.AddSchema(u"urn:other", corpusText("settings.xsd").c_str()));
}

TYPED_TEST(XmlStoreSchema, ClearSchemasReleasesTheCacheOnce) {
  this->parseCorpus("settings-invalid.xml");
  ASSERT_TRUE(this->addSettingsSchema());
  EXPECT_TRUE(this->store.ClearSchemas());
  EXPECT_FALSE(this->store.ClearSchemas());
  EXPECT_FALSE(this->store.Validate());
}

TYPED_TEST(XmlStoreSchema, ParsingOrLoadingStartsWithoutSchemas) {
  testsupport::TempMachineRoot root;
  this->parseCorpus("settings-invalid.xml");
  ASSERT_TRUE(this->addSettingsSchema());
  this->parseCorpus("settings-invalid.xml");
  // ClearSchemas serves as a probe: false means that nothing was left from before the second
  // parse.
  EXPECT_FALSE(this->store.ClearSchemas());
  ASSERT_TRUE(this->addSettingsSchema());
  ASSERT_TRUE(this->store.Load(plat::toUtf16(corpusPath("settings-valid.xml").string()).c_str()));
  // The loaded document is valid, as the last check shows, so only the missing schema can make
  // this fail.
  EXPECT_FALSE(this->store.Validate());
  ASSERT_TRUE(this->addSettingsSchema());
  EXPECT_TRUE(this->store.Validate());
}

TYPED_TEST(XmlStoreSchema, ValidationSeesChangesMadeThroughTheStore) {
  this->parseCorpus("settings-invalid.xml");
  ASSERT_TRUE(this->addSettingsSchema());
  EXPECT_FALSE(this->store.Validate());
  ASSERT_TRUE(this->store.SetContext(u"/Settings"));
  // Repairs the document in place. The schema is not added again, so the second Validate uses the
  // one from before the edit.
  ASSERT_TRUE(this->store.SetString(u"Source", u"Flatbed"));
  EXPECT_TRUE(this->store.Validate());
}

}  // namespace
}  // namespace xmlstoretest
