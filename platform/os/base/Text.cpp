// UTF-8 / UTF-16 conversion and case-insensitive comparison.
#include "Text.h"

namespace plat {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

// Code points from 0x10000 up take a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
// bits 0x3D give D83D and lower ten bits 0x200 give DE00.
void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// The lead byte tells the length and each following byte carries six bits: U+20AC becomes E2 82
// AC. Surrogates are not checked here; toUtf8 replaces them first.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

std::u16string toUtf16(std::string_view in) {
  std::u16string out;
  // Enough for any input: no sequence yields more UTF-16 units than it has bytes, the four-byte
  // form giving two.
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int extra = 0;
    char32_t cp = 0;
    // The smallest code point that needs this length; it exposes overlong forms, such as C0 80 for
    // 0.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
      // A stray continuation byte or a lead byte of F8 or more is replaced by itself, one U+FFFD
      // for each.
      out.push_back(static_cast<char16_t>(kReplacement));
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < extra; ++k, ++j) {
      // The bounds test guards the read, so a sequence cut off by the end of the text is malformed
      // too. In E2 82 41 the loop stops at 41, which is then read as "A".
      if (j >= in.size() || (static_cast<unsigned char>(in[j]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(in[j]) & 0x3F);
    }
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(static_cast<char16_t>(kReplacement));
      i = j;  // skip the whole bad sequence, keep the byte that broke it
      continue;
    }
    appendUtf16(out, cp);
    i = j;
  }
  return out;
}

std::string toUtf8(std::u16string_view in) {
  std::string out;
  // Only a starting size: a unit may need up to three bytes, and the string grows as required.
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      // Reverses appendUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    appendUtf8(out, c);
  }
  return out;
}

char16_t toUpper(char16_t c) {
  // Latin-1 small letters lie 0x20 above their capitals; 0xF7 is the division sign, not a letter.
  if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 0x20);
  // The capital of this letter lies outside Latin-1, so the 0x20 step does not apply.
  if (c == 0xFF) return 0x178;
  return c;
}

char16_t toLower(char16_t c) {
  // 0xD7 is the multiplication sign; 0xDF, the sharp s, lies past the range and stays as it is.
  if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<char16_t>(c + 0x20);
  if (c == 0x178) return 0xFF;
  return c;
}

std::u16string toUpper(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r) c = toUpper(c);
  return r;
}

std::u16string toLower(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r) c = toLower(c);
  return r;
}

bool iequals(std::u16string_view a, std::u16string_view b) {
  // Valid as a first test because the case mapping replaces one unit by one unit and never changes
  // a length.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (toUpper(a[i]) != toUpper(b[i])) return false;
  return true;
}

// Compared as UTF-16, because an accented letter takes several bytes in UTF-8 and could not be
// mapped byte by byte.
bool iequals(std::string_view a, std::string_view b) { return iequals(toUtf16(a), toUtf16(b)); }

std::size_t wideLength(const char16_t* s) {
  if (!s) return 0;
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace plat
