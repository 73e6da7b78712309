// Records filled from an XML template by the same list of steps again and again (the
// same element paths, only the values change), written as text without a document per
// record.
//
// The first record of a list of steps is made through the XML store: the template is
// parsed, every value step stores a stand-in character of its own, and the document's
// text is cut at those characters into the fixed pieces between the values. Later
// records of the same template and steps are the pieces with the values between them.
// A value the document would write otherwise than as it is (empty, or holding markup or
// line-end characters) makes that record through the store, so the text is always the
// store's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/base/Bstr.h"

// What one record does to the template, in order. Paths, texts and failure texts are
// kept by pointer: they must outlive the steps (string literals, as a rule).
class XmlRecordSteps {
 public:
  enum class Kind : std::uint8_t {
    Value,    // SetString(path, value) at the store's current node
    Context,  // SetContext(path)
    Remove,   // RemoveNode()
    NodeText  // SetNodeText(text)
  };
  struct Step {
    Kind kind;
    const char16_t* path;     // the path, or the text of NodeText
    const char16_t* failure;  // the failure text of the step
    std::size_t valueBegin;   // a Value's text in values()
    std::size_t valueEnd;
  };

  void clear();
  void value(const char16_t* path, std::u16string_view text, const char16_t* failure);
  // The value as the store writes an int ("%d").
  void value(const char16_t* path, int number, const char16_t* failure);
  void context(const char16_t* path, const char16_t* failure);
  void remove(const char16_t* failure);
  void nodeText(const char16_t* text, const char16_t* failure);

  const std::vector<Step>& steps() const { return m_steps; }
  std::u16string_view valueOf(const Step& s) const {
    return std::u16string_view(m_values).substr(s.valueBegin, s.valueEnd - s.valueBegin);
  }

 private:
  std::vector<Step> m_steps;
  std::u16string m_values;  // every Value's text, one after the other
};

class XmlRecordLayout {
 public:
  // The record of the template's text after the steps. False when a step (or the
  // template's parse, or the document's text) fails: *failure is that step's failure
  // text (parseFailure for the template), and nothing is written.
  bool write(std::u16string_view templateText, const XmlRecordSteps& steps, const char16_t* parseFailure,
             const char16_t* textFailure, CComBSTR* out, const char16_t** failure);

  // Whether the last record written came from the pieces (for tests).
  bool lastFromPieces() const { return m_lastFromPieces; }

 private:
  struct StepShape {
    XmlRecordSteps::Kind kind;
    std::u16string path;
  };
  struct Piece {
    std::u16string text;  // fixed text before the value
    int step;             // index of the step whose value follows; -1 after the last piece
  };

  bool sameShape(std::u16string_view templateText, const XmlRecordSteps& steps) const;
  // Makes the pieces of the steps' shape; false when a step fails (nothing is kept).
  bool makePieces(std::u16string_view templateText, const XmlRecordSteps& steps, const char16_t* parseFailure,
                  const char16_t* textFailure, const char16_t** failure);
  static bool writesAsItIs(std::u16string_view value);

  bool m_made = false;    // a shape is known
  bool m_usable = false;  // and the pieces stand for its records
  std::u16string m_template;
  std::vector<StepShape> m_shape;
  std::vector<Piece> m_pieces;
  bool m_lastFromPieces = false;
};

// The template's text after the steps, made through the XML store (every record when
// the pieces cannot stand for it).
bool WriteXmlRecordThroughStore(std::u16string_view templateText, const XmlRecordSteps& steps,
                                const char16_t* parseFailure, const char16_t* textFailure, CComBSTR* out,
                                const char16_t** failure);
