// The printf-style formatting engine shared by the wide and narrow entry points.
#include "Format.h"

#include <locale.h>
#include <algorithm>
#include <clocale>
#include <cstdio>

#include "Text.h"

namespace plat {

namespace {

using Kind = FormatArg::Kind;

// Widths and precisions are capped, so a wild '*' argument cannot ask for gigabytes.
constexpr int kMaxField = 65536;

// One parsed conversion, filled by parse and read by the converters. "%-8.3hs" gives left, width
// 8, precision 3, bits 16, textWidth -1 and conv 's'.
struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int precision = -1;  // -1: none
  int bits = 32;       // integer width from the length modifier
  int textWidth = 0;   // -1 narrow ('h'), +1 wide ('l', 'w'), 0 the format's own
  char conv = 0;
};

// The "C" locale, for formatting doubles with '.' whatever the process's locale is.
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Formats into Char units. run copies plain text and, at each '%', has parse fill a Spec and
// convert pick the routine that writes it. Arguments are used strictly in order through take, and
// m_out collects both the text and the match flag. An instance serves one run, because m_next is
// not reset and m_out is moved out.
template <class Char>
class Engine {
 public:
  using String = std::basic_string<Char>;
  static constexpr bool kWide = std::is_same_v<Char, char16_t>;

  Engine(FormatLocale locale, const FormatArg* args, std::size_t count)
      : m_locale(locale), m_args(args), m_count(count) {}

  Formatted<Char> run(std::basic_string_view<Char> fmt) {
    std::size_t pos = 0;
    while (pos < fmt.size()) {
      const Char c = fmt[pos++];
      if (c != Char('%')) {
        m_out.text.push_back(c);
        continue;
      }
      Spec spec;
      // Other mismatches only clear argumentsMatched and formatting goes on; a format that ends
      // inside a conversion is what stops it.
      if (!parse(fmt, pos, spec)) {
        m_out.argumentsMatched = false;  // a lone '%' at the end
        break;
      }
      convert(spec);
    }
    // Arguments left over count as a mismatch too.
    if (m_next < m_count) m_out.argumentsMatched = false;
    return std::move(m_out);
  }

 private:
  // The one place that advances m_next. "%*.*f" calls it three times: for width, precision and
  // value.
  const FormatArg* take() {
    if (m_next >= m_count) {
      m_out.argumentsMatched = false;
      return nullptr;
    }
    return &m_args[m_next++];
  }

  // An argument for '*': any integer.
  bool takeInt(int& value) {
    const FormatArg* a = take();
    if (!a) return false;
    // An argument of the wrong kind has still been used up, and the width or precision keeps its
    // default.
    if (a->kind != Kind::Signed && a->kind != Kind::Unsigned) {
      m_out.argumentsMatched = false;
      return false;
    }
    // The low 32 bits are read as signed, so an unsigned 0xFFFFFFFF counts as -1. The clamp also
    // makes it possible for parse to negate the value without overflow.
    value = std::clamp(static_cast<int>(static_cast<std::int32_t>(a->u)), -kMaxField, kMaxField);
    return true;
  }

  static bool isDigit(Char c) { return c >= Char('0') && c <= Char('9'); }

  int readNumber(std::basic_string_view<Char> fmt, std::size_t& pos) {
    long long n = 0;
    while (pos < fmt.size() && isDigit(fmt[pos])) {
      // Digits past the cap are skipped but still consumed: "99999999" stops growing at 99999 and
      // returns 65536. With no digits the result is 0, so "%.f" means precision 0.
      if (n <= kMaxField) n = n * 10 + (fmt[pos] - Char('0'));
      ++pos;
    }
    return static_cast<int>(std::min<long long>(n, kMaxField));
  }

  // Enters with pos just after the '%' and leaves it after the conversion character. Returns false
  // only when the format ends before that character.
  bool parse(std::basic_string_view<Char> fmt, std::size_t& pos, Spec& s) {
    for (; pos < fmt.size(); ++pos) {
      const Char c = fmt[pos];
      if (c == Char('-'))
        s.left = true;
      else if (c == Char('+'))
        s.plus = true;
      else if (c == Char(' '))
        s.space = true;
      else if (c == Char('#'))
        s.alt = true;
      else if (c == Char('0'))
        s.zero = true;
      else
        break;
    }
    if (pos < fmt.size() && fmt[pos] == Char('*')) {
      ++pos;
      int w = 0;
      if (takeInt(w)) {
        // A negative '*' width means left alignment: -5 for "%*d" acts as "%-5d".
        if (w < 0) {
          s.left = true;
          w = -w;
        }
        s.width = w;
      }
    } else {
      s.width = readNumber(fmt, pos);
    }
    if (pos < fmt.size() && fmt[pos] == Char('.')) {
      ++pos;
      if (pos < fmt.size() && fmt[pos] == Char('*')) {
        ++pos;
        int p = 0;
        // A negative '*' precision counts as none given.
        if (takeInt(p)) s.precision = p < 0 ? -1 : p;
      } else {
        s.precision = readNumber(fmt, pos);
      }
    }
    // Length modifiers.
    auto at = [&](std::size_t i) { return pos + i < fmt.size() ? fmt[pos + i] : Char(0); };
    // Longer modifiers are tested before their prefixes. If 'I' came first, "I64d" would take '6'
    // as the conversion.
    if (at(0) == Char('I') && at(1) == Char('6') && at(2) == Char('4')) {
      s.bits = 64;
      pos += 3;
    } else if (at(0) == Char('I') && at(1) == Char('3') && at(2) == Char('2')) {
      s.bits = 32;
      pos += 3;
    } else if (at(0) == Char('I')) {
      s.bits = 64;
      pos += 1;
    } else if (at(0) == Char('l') && at(1) == Char('l')) {
      s.bits = 64;
      pos += 2;
    } else if (at(0) == Char('h') && at(1) == Char('h')) {
      s.bits = 8;
      s.textWidth = -1;
      pos += 2;
    } else if (at(0) == Char('l') || at(0) == Char('w')) {
      // 'l' stays at 32 bits because long has that size on Windows; for text it selects wide.
      s.bits = 32;
      s.textWidth = 1;
      pos += 1;
    } else if (at(0) == Char('h')) {
      s.bits = 16;
      s.textWidth = -1;
      pos += 1;
    } else if (at(0) == Char('L') || at(0) == Char('j') || at(0) == Char('z') || at(0) == Char('t')) {
      s.bits = 64;
      pos += 1;
    }
    if (pos >= fmt.size()) return false;
    const Char conv = fmt[pos++];
    // Replaced, not truncated: U+0164 cut to a byte would be 0x64, a valid 'd', while '?' falls to
    // the unknown case in convert.
    s.conv = conv < 0x80 ? static_cast<char>(conv) : '?';
    return true;
  }

  // The width is a minimum, so a longer body is written whole. Zero fill goes before the entire
  // body, which would put it ahead of a minus sign; integer therefore passes false and places its
  // own zeros.
  void pad(std::size_t len, const Spec& s, const String& body, bool zeroAllowed) {
    const std::size_t width = static_cast<std::size_t>(s.width);
    if (len >= width) {
      m_out.text += body;
      return;
    }
    const std::size_t fill = width - len;
    // '-' wins over '0': fill on the right is always blanks.
    if (s.left) {
      m_out.text += body;
      m_out.text.append(fill, Char(' '));
    } else {
      m_out.text.append(fill, zeroAllowed && s.zero ? Char('0') : Char(' '));
      m_out.text += body;
    }
  }

  // Widens byte by byte, so it suits ASCII input only.
  static String ascii(std::string_view s) { return String(s.begin(), s.end()); }

  void convert(const Spec& s) {
    switch (s.conv) {
      // Uses no argument for itself and ignores the width, so "%5%" writes a single '%'.
      case '%':
        m_out.text.push_back(Char('%'));
        return;
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        integer(s);
        return;
      case 'c':
      case 'C':
        character(s);
        return;
      case 's':
      case 'S':
        text(s);
        return;
      case 'p':
        pointer(s);
        return;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        floating(s);
        return;
      case 'n':
        take();  // writing through an argument is never done
        m_out.argumentsMatched = false;
        return;
      default:
        m_out.argumentsMatched = false;  // unknown conversion: consumes nothing, prints nothing
        return;
    }
  }

  // The raw bits of an argument usable as an integer, or false.
  bool integerBits(const FormatArg* a, std::uint64_t& bits) {
    if (!a) return false;
    switch (a->kind) {
      case Kind::Signed:
      case Kind::Unsigned:
        bits = a->u;
        return true;
      case Kind::Pointer:
        bits = reinterpret_cast<std::uintptr_t>(a->pointer);
        return true;
      case Kind::WideText:
      case Kind::NarrowText:
        // Text counts as an address only when fromPointer is set, which lets %p take a string
        // pointer; otherwise it falls through to the mismatch.
        if (!a->fromPointer) break;
        bits = reinterpret_cast<std::uintptr_t>(a->pointer);
        return true;
      case Kind::Double:
        break;
    }
    m_out.argumentsMatched = false;
    return false;
  }

  void integer(const Spec& s) {
    std::uint64_t bits = 0;
    if (!integerBits(take(), bits)) return;
    const bool isSigned = s.conv == 'd' || s.conv == 'i';
    // Shifting by 64 is undefined, so that width gets its own mask. With 8 bits, 300 becomes 300 &
    // 0xFF = 44.
    const std::uint64_t mask = s.bits == 64 ? ~0ull : ((1ull << s.bits) - 1);
    bits &= mask;
    bool negative = false;
    std::uint64_t magnitude = bits;
    if (isSigned && s.bits < 64 && (bits >> (s.bits - 1)) & 1) {
      negative = true;
      // Two's complement negation in unsigned arithmetic, so the lowest value works too: at 8
      // bits, 0x80 gives 0x7F + 1 = 128.
      magnitude = ((~bits) & mask) + 1;
    } else if (isSigned && s.bits == 64 && (bits >> 63)) {
      negative = true;
      magnitude = ~bits + 1;
    }
    const unsigned base = s.conv == 'o' ? 8 : (s.conv == 'x' || s.conv == 'X') ? 16 : 10;
    const char* digitSet = s.conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string digits;
    // Zero leaves digits empty. The precision step then decides: "%d" prints "0", while "%.0d"
    // prints no digit.
    for (std::uint64_t v = magnitude; v != 0; v /= base) digits.insert(digits.begin(), digitSet[v % base]);
    if (s.precision >= 0) {
      if (static_cast<std::size_t>(s.precision) > digits.size())
        digits.insert(0, static_cast<std::size_t>(s.precision) - digits.size(), '0');
    } else if (digits.empty()) {
      digits = "0";
    }
    std::string prefix;
    if (isSigned) {
      if (negative)
        prefix = "-";
      else if (s.plus)
        prefix = "+";
      else if (s.space)
        prefix = " ";
    } else if (s.alt && magnitude != 0) {
      // Zero gets no prefix: "%#x" of 0 prints "0".
      if (s.conv == 'x')
        prefix = "0x";
      else if (s.conv == 'X')
        prefix = "0X";
    }
    // '#' guarantees one leading zero in octal: 8 prints "010", and nothing is added when the
    // precision already put a zero there.
    if (s.alt && s.conv == 'o' && (digits.empty() || digits[0] != '0')) digits.insert(0, "0");
    const std::size_t len = prefix.size() + digits.size();
    const std::size_t width = static_cast<std::size_t>(s.width);
    // A precision switches the '0' flag off. For "%06d" and -42, the prefix and digits take 3
    // places, so 3 zeros are inserted and the result is "-00042".
    if (s.zero && !s.left && s.precision < 0 && len < width) {
      digits.insert(0, width - len, '0');  // zeros go between the sign or prefix and the digits
    }
    const String body = ascii(prefix + digits);
    pad(body.size(), s, body, false);
  }

  void pointer(const Spec& s) {
    std::uint64_t bits = 0;
    if (!integerBits(take(), bits)) return;
    // Prints every digit of the pointer's size, in upper case and without "0x": 16 digits where
    // pointers have 8 bytes.
    std::string digits(sizeof(void*) * 2, '0');
    for (std::size_t i = digits.size(); i-- > 0; bits >>= 4) digits[i] = "0123456789ABCDEF"[bits & 0xF];
    const String body = ascii(digits);
    pad(body.size(), s, body, false);
  }

  // Which text width a %s/%c conversion takes: true for wide.
  bool wantsWide(const Spec& s) const {
    // A modifier overrides the letter. Without one, %s takes the engine's own width and %S the
    // other: narrow in the wide engine, wide in the narrow one.
    if (s.textWidth != 0) return s.textWidth > 0;
    const bool upper = s.conv == 'S' || s.conv == 'C';
    return kWide != upper;
  }

  void appendConverted(String& out, std::u16string_view wide) {
    if constexpr (kWide)
      out.append(wide);
    else
      out += toUtf8(wide);
  }
  void appendConverted(String& out, std::string_view narrow) {
    if constexpr (kWide)
      out += toUtf16(narrow);
    else
      out.append(narrow);
  }

  template <class T>
  static std::size_t boundedLength(const T* p, std::size_t bound) {
    // The bound is tested before each read, so with a precision of 3 the text needs no terminator
    // within its first 3 units.
    std::size_t n = 0;
    while (n < bound && p[n] != T(0)) ++n;
    return n;
  }

  void text(const Spec& s) {
    const FormatArg* a = take();
    if (!a) return;
    const bool wide = wantsWide(s);
    const Kind want = wide ? Kind::WideText : Kind::NarrowText;
    // Text of the other width is not converted: it is used up, prints nothing and clears the match
    // flag.
    if (a->kind != want) {
      m_out.argumentsMatched = false;
      return;
    }
    // Precision counts units of the argument before conversion, while pad measures the width in
    // units of the output.
    const std::size_t limit = s.precision >= 0 ? static_cast<std::size_t>(s.precision) : FormatArg::kUnbounded;
    String body;
    // The precision also cuts the placeholder: "%.3s" with a null pointer prints "(nu".
    if (a->pointer == nullptr) {
      const std::string_view null = "(null)";
      body = ascii(null.substr(0, std::min(limit, null.size())));
    } else if (wide) {
      const std::size_t bound = std::min(limit, a->length);
      // Without zeroTerminated the length is trusted as given, so embedded zeros are part of the
      // text.
      const std::size_t n = a->zeroTerminated ? boundedLength(a->wide, bound) : bound;
      appendConverted(body, std::u16string_view(a->wide, n));
    } else {
      const std::size_t bound = std::min(limit, a->length);
      const std::size_t n = a->zeroTerminated ? boundedLength(a->narrow, bound) : bound;
      appendConverted(body, std::string_view(a->narrow, n));
    }
    pad(body.size(), s, body, true);
  }

  void character(const Spec& s) {
    const FormatArg* a = take();
    if (!a) return;
    if (a->kind != Kind::Signed && a->kind != Kind::Unsigned) {
      m_out.argumentsMatched = false;
      return;
    }
    String body;
    if (wantsWide(s)) {
      // Keeps one UTF-16 unit, so a character that needs a surrogate pair takes two %c
      // conversions.
      const char16_t ch = static_cast<char16_t>(a->u & 0xFFFF);
      appendConverted(body, std::u16string_view(&ch, 1));
    } else {
      const char ch = static_cast<char>(a->u & 0xFF);
      appendConverted(body, std::string_view(&ch, 1));
    }
    pad(body.size(), s, body, true);
  }

  void floating(const Spec& s) {
    const FormatArg* a = take();
    if (!a) return;
    if (a->kind != Kind::Double) {
      m_out.argumentsMatched = false;
      return;
    }
    // Rebuilds a narrow format and leaves sign, width and zeros to snprintf: "%08.2f" of -3.14159
    // gives "-0003.14". Length modifiers are dropped because the argument is a plain double, while
    // 'L' would make snprintf read a long double.
    std::string spec = "%";
    if (s.left) spec += '-';
    if (s.plus) spec += '+';
    if (s.space) spec += ' ';
    if (s.alt) spec += '#';
    if (s.zero) spec += '0';
    if (s.width > 0) spec += std::to_string(s.width);
    if (s.precision >= 0) spec += "." + std::to_string(s.precision);
    spec += s.conv;
    char small[128];
    std::string buffer;
    locale_t previous = static_cast<locale_t>(nullptr);
    // uselocale changes the calling thread only. The old locale is put back after the second
    // snprintf, which needs the same setting.
    if (m_locale == FormatLocale::C) previous = uselocale(cLocale());
    int n = std::snprintf(small, sizeof small, spec.c_str(), a->d);
    // snprintf returns the full length even when it cuts the output. A result of 128 does not fit
    // either, because the terminator needs a place; the buffer gets n + 1 bytes and is then
    // trimmed to n.
    if (n >= static_cast<int>(sizeof small)) {
      buffer.resize(static_cast<std::size_t>(n) + 1);
      n = std::snprintf(buffer.data(), buffer.size(), spec.c_str(), a->d);
      buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    } else {
      buffer.assign(small, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    if (m_locale == FormatLocale::C) uselocale(previous);
    // Skips pad, since snprintf has already applied the width.
    appendConverted(m_out.text, std::string_view(buffer));
  }

  FormatLocale m_locale;
  const FormatArg* m_args;
  std::size_t m_count;
  // Index of the next unused argument; it never passes m_count.
  std::size_t m_next = 0;
  Formatted<Char> m_out;
};

}  // namespace

Formatted<char16_t> formatPacked(FormatLocale locale, std::u16string_view fmt, const FormatArg* args,
                                 std::size_t count) {
  // A null args counts as no arguments, so a conversion that needs one reports a mismatch and
  // reads nothing.
  return Engine<char16_t>(locale, args, args ? count : 0).run(fmt);
}

Formatted<char> formatPacked(FormatLocale locale, std::string_view fmt, const FormatArg* args, std::size_t count) {
  return Engine<char>(locale, args, args ? count : 0).run(fmt);
}

}  // namespace plat
