// Records written from the pieces of a template filled once through the XML store.
#include "common/XmlRecordLayout.h"

#include <charconv>
#include <cstring>
#include <memory>

#include "common/MSXML6StoreBSTR.h"
#include "platform/os/base/Text.h"

namespace {

// The stand-ins of the values while the pieces are made: one private-use character per
// step. A template or path that holds one of them cannot be cut at them.
constexpr char16_t kFirstStandIn = 0xE000;
constexpr char16_t kLastPrivateUse = 0xF8FF;
constexpr std::size_t kMostSteps = 256;

bool HoldsStandIn(std::u16string_view text) {
  for (const char16_t c : text)
    if (c >= kFirstStandIn && c <= kLastPrivateUse) return true;
  return false;
}

// A path that selects the same node whatever the values are: element names and steps
// only, no predicates or functions that could look at a value written before.
bool PlainPath(std::u16string_view path) {
  for (const char16_t c : path) {
    // "../item/name" passes; "item[2]" or "count(item)" does not.
    const bool name = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
                      c == u'-' || c == u'/' || c == u'.';
    if (!name) return false;
  }
  return true;
}

// Runs the steps on a parsed template; value(i) is the text stored by Value step i.
template <class ValueOf>
bool RunSteps(MSXML6StoreBSTR& store, std::u16string_view templateText, const XmlRecordSteps& steps,
              const char16_t* parseFailure, const char16_t* textFailure, ValueOf value, CComBSTR* out,
              const char16_t** failure) {
  const CComBSTR text(templateText);
  if (!store.Initialize() || !store.ParseXML(text) || !store.SeekRootNode()) {
    *failure = parseFailure;
    return false;
  }
  const auto& list = steps.steps();
  // The steps share one store and run in order, so each works on what the earlier ones left. The
  // first that fails ends the run and reports its own failure text.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const XmlRecordSteps::Step& s = list[i];
    bool ok = false;
    switch (s.kind) {
      case XmlRecordSteps::Kind::Value:
        ok = store.SetString(s.path, value(i).c_str());
        break;
      case XmlRecordSteps::Kind::Context:
        ok = store.SetContext(s.path);
        break;
      case XmlRecordSteps::Kind::Remove:
        ok = store.RemoveNode();
        break;
      case XmlRecordSteps::Kind::NodeText:
        // For this kind the path field carries the text to store, not a path.
        ok = store.SetNodeText(s.path);
        break;
    }
    if (!ok) {
      *failure = s.failure;
      return false;
    }
  }
  if (!store.GetXML(out)) {
    *failure = textFailure;
    return false;
  }
  return true;
}

}  // namespace

// The steps hold offsets into m_values, so the two are emptied together.
void XmlRecordSteps::clear() {
  m_steps.clear();
  m_values.clear();
}

void XmlRecordSteps::value(const char16_t* path, std::u16string_view text, const char16_t* failure) {
  // The text is kept as a begin and end offset, since appending later values may move the buffer.
  // With "ab" already stored, "xyz" gets 2 and 5.
  const std::size_t begin = m_values.size();
  m_values.append(text);
  m_steps.push_back({Kind::Value, path, failure, begin, m_values.size()});
}

void XmlRecordSteps::value(const char16_t* path, int number, const char16_t* failure) {
  char digits[16];
  // The longest int, -2147483648, takes 11 characters, so the buffer always suffices and ec needs
  // no test.
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
  const std::size_t begin = m_values.size();
  for (const char* p = digits; p != end; ++p) m_values.push_back(static_cast<char16_t>(*p));
  m_steps.push_back({Kind::Value, path, failure, begin, m_values.size()});
}

void XmlRecordSteps::context(const char16_t* path, const char16_t* failure) {
  m_steps.push_back({Kind::Context, path, failure, 0, 0});
}

void XmlRecordSteps::remove(const char16_t* failure) { m_steps.push_back({Kind::Remove, u"", failure, 0, 0}); }

// As the text sits in the path field, it counts as part of the shape: another text makes sameShape
// fail and the pieces are made again.
void XmlRecordSteps::nodeText(const char16_t* text, const char16_t* failure) {
  m_steps.push_back({Kind::NodeText, text, failure, 0, 0});
}

bool WriteXmlRecordThroughStore(std::u16string_view templateText, const XmlRecordSteps& steps,
                                const char16_t* parseFailure, const char16_t* textFailure, CComBSTR* out,
                                const char16_t** failure) {
  MSXML6StoreBSTR store;
  // A value is stored as the text before its first zero, as a C string would be.
  const bool ok = RunSteps(
      store, templateText, steps, parseFailure, textFailure,
      [&](std::size_t i) {
        const std::u16string_view v = steps.valueOf(steps.steps()[i]);
        return std::u16string(v.substr(0, v.find(u'\0')));
      },
      out, failure);
  store.Close();
  return ok;
}

// The pieces depend on the template and on each step's kind and path, but not on the values, so
// records that differ only in values share them.
bool XmlRecordLayout::sameShape(std::u16string_view templateText, const XmlRecordSteps& steps) const {
  const auto& list = steps.steps();
  if (!m_made || list.size() != m_shape.size() || !plat::sameText(templateText, m_template)) return false;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].kind != m_shape[i].kind || m_shape[i].path != list[i].path) return false;
  return true;
}

// A value the store writes as it is: not empty (an empty one leaves an empty element),
// and without markup, line-end, control or lone surrogate characters.
bool XmlRecordLayout::writesAsItIs(std::u16string_view value) {
  if (value.empty()) return false;
  for (const char16_t c : value) {
    // Surrogates are refused even in valid pairs, so a character above U+FFFF sends the record
    // through the store. So does "R&D", while "42" is copied.
    if (c < 0x20 || c == u'&' || c == u'<' || c == u'>' || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF)
      return false;
  }
  return true;
}

bool XmlRecordLayout::makePieces(std::u16string_view templateText, const XmlRecordSteps& steps,
                                 const char16_t* parseFailure, const char16_t* textFailure, const char16_t** failure) {
  // Cleared first, so that a failed run leaves no layout behind and the next write tries again.
  m_made = false;
  m_usable = false;
  m_pieces.clear();
  const auto& list = steps.steps();
  bool cuttable = list.size() <= kMostSteps && !HoldsStandIn(templateText);
  for (const auto& s : list) {
    if (HoldsStandIn(s.path)) cuttable = false;
    // Remove and NodeText are exempt because their path field is not used to select a node.
    if ((s.kind == XmlRecordSteps::Kind::Value || s.kind == XmlRecordSteps::Kind::Context) && !PlainPath(s.path))
      cuttable = false;
  }
  if (cuttable) {
    MSXML6StoreBSTR store;
    CComBSTR text;
    const bool ok = RunSteps(
        store, templateText, steps, parseFailure, textFailure,
        [](std::size_t i) { return std::u16string(1, static_cast<char16_t>(kFirstStandIn + i)); }, std::addressof(text),
        failure);
    store.Close();
    // A step that fails fails whatever its value: the record fails as it would through the store.
    if (!ok) return false;
    const std::u16string_view whole = text.view();
    std::vector<bool> seen(list.size(), false);
    std::size_t from = 0;
    for (std::size_t at = 0; at < whole.size() && cuttable; ++at) {
      const char16_t c = whole[at];
      if (c < kFirstStandIn || c > kLastPrivateUse) continue;
      const std::size_t step = static_cast<std::size_t>(c - kFirstStandIn);
      if (step >= list.size() || list[step].kind != XmlRecordSteps::Kind::Value || seen[step]) {
        cuttable = false;
        break;
      }
      seen[step] = true;
      m_pieces.push_back({std::u16string(whole.substr(from, at - from)), static_cast<int>(step)});
      from = at + 1;
    }
    // The tail after the last value; step -1 marks that no value follows.
    m_pieces.push_back({std::u16string(whole.substr(from)), -1});
    if (!cuttable) m_pieces.clear();
  }
  // Remembered even when the text could not be cut, so later records of this shape go straight to
  // the store without another trial run.
  m_template.assign(templateText);
  m_shape.clear();
  for (const auto& s : list) m_shape.push_back({s.kind, s.path});
  m_made = true;
  m_usable = cuttable;
  return true;
}

bool XmlRecordLayout::write(std::u16string_view templateText, const XmlRecordSteps& steps, const char16_t* parseFailure,
                            const char16_t* textFailure, CComBSTR* out, const char16_t** failure) {
  m_lastFromPieces = false;
  if (!sameShape(templateText, steps) && !makePieces(templateText, steps, parseFailure, textFailure, failure))
    return false;
  if (m_usable) {
    const auto& list = steps.steps();
    // The first pass adds up the exact length and checks the values; the second copies. Both must
    // walk the same pieces, or the copy would not match the allocation.
    std::size_t length = 0;
    bool asItIs = true;
    for (const Piece& p : m_pieces) {
      length += p.text.size();
      if (p.step < 0) continue;
      const std::u16string_view v = steps.valueOf(list[static_cast<std::size_t>(p.step)]);
      asItIs = asItIs && writesAsItIs(v);
      length += v.size();
    }
    // The limit keeps the cast to unsigned lossless; a longer record goes through the store.
    if (asItIs && length <= 0x7FFFFFFF) {
      BSTR text = plat::bstrAllocLen(nullptr, static_cast<unsigned>(length));
      if (text != nullptr) {
        char16_t* at = text;
        for (const Piece& p : m_pieces) {
          std::memcpy(at, p.text.data(), p.text.size() * sizeof(char16_t));
          at += p.text.size();
          if (p.step < 0) continue;
          const std::u16string_view v = steps.valueOf(list[static_cast<std::size_t>(p.step)]);
          std::memcpy(at, v.data(), v.size() * sizeof(char16_t));
          at += v.size();
        }
        // Ownership of the string passes to out, so it is not freed here.
        out->Attach(text);
        m_lastFromPieces = true;
        return true;
      }
    }
  }
  // Reached when the template cannot be cut, a value needs the store's treatment, or the
  // allocation gave null.
  return WriteXmlRecordThroughStore(templateText, steps, parseFailure, textFailure, out, failure);
}
