// The schema cache: schemas from text by namespace, validation with line and reason,
// and refusal of schemas that would load anything from outside.
#include <gtest/gtest.h>

#include "platform/os/msxml/Document.h"
#include "platform/os/msxml/tests/Corpus.h"

namespace plat::xml {
namespace {

using test::corpus;
using test::u8;

// Builds schema caches from corpus texts and checks what documents report when validated against
// them, as a whole, one element at a time, or while loading. Most tests follow one path: fill a
// cache, hand it to a document with setSchemas, load a text, then compare the result of validate
// with the details in parseError. The shared helper supplies a cache with one schema under the
// empty namespace. The parameterized suite at the end adds unusable schemas to such a cache and
// expects an error code, a reason and unchanged contents.
SchemaCache settingsCache() {
  SchemaCache cache = SchemaCache::create();
  // EXPECT is needed here because a failing ASSERT executes a plain return, which does not compile
  // in a function that returns a value.
  EXPECT_EQ(cache.add(u"", corpus("settings.xsd")), S_OK) << u8(lastError().reason);
  return cache;
}

TEST(Validation, ValidDocumentPassesAndInvalidOneGivesLineAndReason) {
  Document doc = Document::create();
  // With validation on parse switched off, loadXML accepts the invalid text below with S_OK, so
  // the verdict comes from validate() alone.
  doc.setValidateOnParse(false);
  doc.setSchemas(settingsCache());
  ASSERT_EQ(doc.loadXML(corpus("settings-valid.xml")), S_OK);
  EXPECT_EQ(doc.validate(), S_OK);
  EXPECT_EQ(doc.parseError().errorCode, S_OK);

  ASSERT_EQ(doc.loadXML(corpus("settings-invalid.xml")), S_OK);
  EXPECT_EQ(doc.validate(), XML_E_INVALID);
  EXPECT_EQ(doc.parseError().errorCode, XML_E_INVALID);
  // The line number and the word in the reason are tied to the contents of settings-invalid.xml;
  // moving lines in that file breaks this check.
  EXPECT_EQ(doc.parseError().line, 3);
  EXPECT_NE(doc.parseError().reason.find(u"Tray"), std::u16string::npos) << u8(doc.parseError().reason);

  // An edited document is validated as it now stands.
  Node source;
  // Changing this one text must be enough to make the document valid, so the corpus file may hold
  // no second fault.
  ASSERT_EQ(doc.selectSingleNode(u"/Settings/Source", &source), S_OK);
  ASSERT_EQ(source.setText(u"Flatbed"), S_OK);
  EXPECT_EQ(doc.validate(), S_OK);
  ASSERT_EQ(doc.documentElement().removeAttribute(u"Version"), S_OK);
  EXPECT_EQ(doc.validate(), XML_E_INVALID);
}

TEST(Validation, ValidateOnParseRefusesAnInvalidText) {
  Document doc = Document::create();
  doc.setSchemas(settingsCache());
  EXPECT_EQ(doc.loadXML(corpus("settings-valid.xml")), S_OK);
  // A refused load returns S_FALSE rather than a failure code, and the root is empty afterwards
  // although the load before it succeeded.
  EXPECT_EQ(doc.loadXML(corpus("settings-invalid.xml")), S_FALSE);
  EXPECT_EQ(doc.parseError().errorCode, XML_E_INVALID);
  EXPECT_FALSE(doc.documentElement());
}

TEST(Validation, SchemaIsChosenByTheNamespaceOfTheElement) {
  SchemaCache cache = settingsCache();
  ASSERT_EQ(cache.add(u"urn:fl5180:operation", corpus("operation.xsd")), S_OK) << u8(lastError().reason);
  EXPECT_EQ(cache.length(), 2);

  Document doc = Document::create();
  doc.setValidateOnParse(false);
  doc.setSchemas(cache);
  ASSERT_EQ(doc.loadXML(u"<Operation xmlns=\"urn:fl5180:operation\"><Code>1</Code><Code>2</Code></Operation>"), S_OK);
  EXPECT_EQ(doc.validate(), S_OK);
  ASSERT_EQ(doc.loadXML(u"<Operation xmlns=\"urn:fl5180:operation\">\n<Code>-1</Code></Operation>"), S_OK);
  EXPECT_EQ(doc.validate(), XML_E_INVALID);
  EXPECT_EQ(doc.parseError().line, 2);

  // The cache still holds a schema under the empty namespace; an element of an unknown namespace
  // must not fall back to it.
  ASSERT_EQ(doc.loadXML(u"<Operation xmlns=\"urn:unknown\"/>"), S_OK);
  EXPECT_EQ(doc.validate(), XML_E_NO_SCHEMA);
  EXPECT_FALSE(doc.parseError().reason.empty());

  ASSERT_EQ(cache.remove(u"urn:fl5180:operation"), S_OK);
  EXPECT_EQ(cache.remove(u"urn:fl5180:operation"), E_INVALIDARG);
  EXPECT_EQ(cache.namespaceURIs(), std::vector<std::u16string>{u""});
}

TEST(Validation, OneElementCanBeValidatedOnItsOwn) {
  SchemaCache cache = SchemaCache::create();
  ASSERT_EQ(cache.add(u"urn:fl5180:operation", corpus("operation.xsd")), S_OK);
  Document doc = Document::create();
  doc.setValidateOnParse(false);
  doc.setSchemas(cache);
  ASSERT_EQ(doc.loadXML(u"<Wrapper><Operation xmlns=\"urn:fl5180:operation\"><Code>3</Code></Operation></Wrapper>"),
            S_OK);
  Node op;
  // The wildcards reach the inner element without binding a prefix for its namespace.
  ASSERT_EQ(doc.selectSingleNode(u"/*/*", &op), S_OK);
  ParseError error;
  EXPECT_EQ(doc.validateNode(op, &error), S_OK);
  EXPECT_EQ(doc.validate(), XML_E_NO_SCHEMA);  // the wrapper has no schema
  // Starting at the document node brings the wrapper back into the check, so the result matches
  // validate() and not the inner element's.
  EXPECT_EQ(doc.validateNode(doc.node(), &error), XML_E_NO_SCHEMA);
}

TEST(Validation, WithoutSchemasNothingValidates) {
  Document doc = Document::create();
  ASSERT_EQ(doc.loadXML(corpus("settings-valid.xml")), S_OK);
  EXPECT_EQ(doc.validate(), XML_E_NO_SCHEMA);
  // An empty cache must give the same code as having no cache set.
  doc.setSchemas(SchemaCache::create());
  EXPECT_EQ(doc.validate(), XML_E_NO_SCHEMA);
}

struct BadSchema {
  const char* label;
  std::u16string namespaceURI;
  std::u16string text;
  HRESULT code;
  // GoogleTest finds this by argument lookup and prints the label instead of the bytes of the
  // struct.
  friend void PrintTo(const BadSchema& c, std::ostream* os) { *os << c.label; }
};

class RefusedSchema : public ::testing::TestWithParam<BadSchema> {};

TEST_P(RefusedSchema, IsNotAddedAndTheCacheStaysAsItWas) {
  SchemaCache cache = settingsCache();
  const BadSchema& c = GetParam();
  EXPECT_EQ(cache.add(c.namespaceURI, c.text), c.code) << u8(lastError().reason);
  EXPECT_FALSE(lastError().reason.empty());
  // Rows that use the empty namespace aim at the key already taken, so a refused add must neither
  // replace nor drop the schema stored there.
  EXPECT_EQ(cache.length(), 1);
  EXPECT_TRUE(cache.find(u""));
}

// The label becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Corpus, RefusedSchema,
    ::testing::Values(BadSchema{"not_xml", u"", u"this is not XML", XML_E_EMPTY},
                      BadSchema{"not_well_formed", u"", u"<xs:schema>", XML_E_PARSE},
                      BadSchema{"not_a_schema", u"", u"<Settings/>", XML_E_SCHEMA},
                      BadSchema{"namespace_mismatch", u"urn:other", corpus("settings.xsd"), XML_E_SCHEMA},
                      BadSchema{"target_without_uri", u"", corpus("operation.xsd"), XML_E_SCHEMA},
                      BadSchema{"does_not_compile", u"",
                                u"<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
                                u"<xs:element name='a' type='xs:noSuchType'/></xs:schema>",
                                XML_E_SCHEMA},
                      BadSchema{"include_of_a_file", u"", corpus("schema-with-include.xsd"), XML_E_SCHEMA},
                      BadSchema{"import_from_network", u"", corpus("schema-with-import.xsd"), XML_E_SCHEMA},
                      BadSchema{"entity_bomb", u"", corpus("billion-laughs.xml"), XML_E_DTD_PROHIBITED}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace plat::xml
