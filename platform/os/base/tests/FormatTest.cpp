/*
 * Checks printf-style formatting with Windows rules for UTF-16 and narrow text. Most tests build a
 * table whose entries call the formatter while the table is initialised, then compare each result
 * with the text wanted. The checked entry point also reports whether the arguments fitted the
 * format, and a mismatch gives shortened text instead of undefined behaviour. One test changes the
 * process's numeric locale and must put it back before it asserts anything about the results.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "platform/os/base/Bstr.h"
#include "platform/os/base/Format.h"
#include "platform/os/base/Text.h"
#include "testsupport/RunProgram.h"

namespace {

using plat::format;
using plat::formatChecked;
using plat::FormatLocale;

// A result and the text it should be. The loops compare both as UTF-8, so that a failure prints
// readable text and not a list of UTF-16 code units.
struct WideCase {
  std::u16string got;
  std::u16string want;
};

// Values are taken as 32-bit patterns, so -1 under %u prints 2^32 - 1 = 4294967295. Flags interact
// as in C: '-' cancels '0' ("%-05d|" of 3 gives "3    |"), and a precision cancels '0' as well, so
// "%08.3d" of 5 first becomes "005" and is then padded with spaces to 8.
TEST(Format, IntegerConversions) {
  const WideCase cases[] = {
      {format(u"%d", 42), u"42"},
      {format(u"%i", -7), u"-7"},
      {format(u"%u", -1), u"4294967295"},
      {format(u"%x", 255), u"ff"},
      {format(u"%X", 0xBEEFu), u"BEEF"},
      {format(u"%o", 8), u"10"},
      {format(u"%08X", 0x80004005u), u"80004005"},
      {format(u"hr = 0x%08X", static_cast<std::int32_t>(0x8007000E)), u"hr = 0x8007000E"},
      {format(u"%04x%04x", 0x409, 0x4b0), u"040904b0"},
      {format(u"usb:0x%04x:0x%04x", 0x3e8b, 0x5a17), u"usb:0x3e8b:0x5a17"},
      {format(u"%.3d", 7), u"007"},
      {format(u"%.3d", -7), u"-007"},
      {format(u"%.0d", 0), u""},
      {format(u"%5d|%-5d|", 42, 42), u"   42|42   |"},
      {format(u"%05d", -42), u"-0042"},
      {format(u"%+d % d", 5, 5), u"+5  5"},
      {format(u"%#x %#X %#o %#x", 255, 255, 8, 0), u"0xff 0XFF 010 0"},
      {format(u"%#010x", 255), u"0x000000ff"},
      {format(u"%-05d|", 3), u"3    |"},
      {format(u"%08.3d", 5), u"     005"},
      {format(u"%4.4d %2.2d %2.2d", 2024, 3, 9), u"2024 03 09"},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::toUtf8(c.got), plat::toUtf8(c.want));
}

// The modifier decides how many low bits are kept, whatever the argument's own type: 0x100000002
// under %ld keeps 32 bits and gives 2, 70000 under %hd gives 70000 - 65536 = 4464, and 257 under
// %hhu gives 257 - 256 = 1.
TEST(Format, LengthModifiersFollowWindowsWidths) {
  // Needs more than 32 bits, so a 64-bit conversion that cut its argument would print another
  // number.
  const std::int64_t big = -1234567890123LL;
  const WideCase cases[] = {
      {format(u"%I64d", big), u"-1234567890123"},
      {format(u"%lld", big), u"-1234567890123"},
      {format(u"%I64u", std::numeric_limits<std::uint64_t>::max()), u"18446744073709551615"},
      {format(u"%llu", 5ull), u"5"},
      {format(u"%I64x", 0x123456789ABCDEFull), u"123456789abcdef"},
      {format(u"%I64X", 0x123456789ABCDEFull), u"123456789ABCDEF"},
      // 'l' is 32 bits on Windows; a wider value is cut as it would be.
      {format(u"%ld", 0x100000002ll), u"2"},
      {format(u"%lu", 4000000000u), u"4000000000"},
      {format(u"%d", -1ll), u"-1"},
      {format(u"%hd", 70000), u"4464"},
      {format(u"%hu", -1), u"65535"},
      {format(u"%hhu", 257), u"1"},
      // A narrower signed value widens with its sign, an unsigned one with zeros.
      {format(u"%I64d", -5), u"-5"},
      {format(u"%llx", 0xFFFFFFFFu), u"ffffffff"},
      {format(u"%Iu", std::size_t{12}), u"12"},
      {format(u"%zu", std::size_t{12}), u"12"},
      {format(u"%d %d", true, u'A'), u"1 65"},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::toUtf8(c.got), plat::toUtf8(c.want));
}

// In a wide format %s means UTF-16 text and %S narrow text, while %hs and %ls name the width
// outright. A negative '*' width turns into left alignment: -6 with "ab" gives "ab" and four
// spaces. The '0' flag pads text too, so "%05s" of "ab" gives "000ab".
TEST(Format, WideFormatTakesWideTextForS) {
  const std::u16string owned = u"owned";
  const char16_t buffer[16] = u"buf";
  // A typed null pointer still counts as wide text, so it matches %s and prints a placeholder.
  const char16_t* nullWide = nullptr;
  const CComBSTR bstr(u"bstr");
  const WideCase cases[] = {
      {format(u"%s", u"lit\u00e9ral"), u"lit\u00e9ral"},
      {format(u"%s", owned), u"owned"},
      {format(u"%s", std::u16string_view(owned).substr(1, 3)), u"wne"},
      {format(u"%s", buffer), u"buf"},
      {format(u"%s", nullWide), u"(null)"},
      {format(u"%s", bstr), u"bstr"},
      {format(u"%S", "narr\xc3\xa9"), u"narr\u00e9"},
      {format(u"%S", std::string("str")), u"str"},
      {format(u"%hs and %ls", "n", u"w"), u"n and w"},
      {format(u"%ws", u"w"), u"w"},
      {format(u"[%-10s]", u"left"), u"[left      ]"},
      {format(u"[%10s]", u"right"), u"[     right]"},
      {format(u"[%.3s]", u"truncated"), u"[tru]"},
      {format(u"[%*s]", 6, u"ab"), u"[    ab]"},
      {format(u"[%*s]", -6, u"ab"), u"[ab    ]"},
      {format(u"[%.*s]", 2, u"abc"), u"[ab]"},
      {format(u"[%05s]", u"ab"), u"[000ab]"},
      {format(u"%c%c", u'\u00e9', 'x'), u"\u00e9x"},
      {format(u"%C", 'n'), u"n"},
      {format(u"[%3c]", u'x'), u"[  x]"},
      {format(u"100%%"), u"100%"},
      {format(u"Global\\{%s}!%s!Configure", u"G", u"N"), u"Global\\{G}!N!Configure"},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::toUtf8(c.got), plat::toUtf8(c.want));
}

// The roles are swapped here: %s takes narrow text and %S wide text. Wide characters go into the
// narrow result as UTF-8, so U+00E9 becomes the two bytes C3 A9.
TEST(Format, NarrowFormatTakesNarrowTextForS) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {format("%s=%d", "key", 3), "key=3"},
      {format("%s", std::string("owned")), "owned"},
      {format("%S", u"wid\u00e9"), "wid\xc3\xa9"},
      {format("%ls|%hs", u"w", "n"), "w|n"},
      {format("%-4s|", "ab"), "ab  |"},
      {format("%c%C", 'a', u'\u00e9'), "a\xc3\xa9"},
      {format("0x%02x %02X", 7, 0xab), "0x07 AB"},
      {format("%s", static_cast<const char*>(nullptr)), "(null)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, PointersPrintAsFixedWidthHex) {
  // As wide as the process's pointers: 16 digits in a 64-bit process, 8 in a 32-bit one.
  const bool wide = sizeof(void*) == 8;
  // Only the address is printed and nothing is read through it. Its six digits are fewer than
  // either pointer width, so the leading zeros show.
  const void* p = reinterpret_cast<const void*>(std::uintptr_t{0x12FF7C});
  EXPECT_EQ(format(u"%p", p), wide ? u"000000000012FF7C" : u"0012FF7C");
  EXPECT_EQ(format(u"%p", nullptr), wide ? u"0000000000000000" : u"00000000");
  // Pointers given to %X print their low 32 bits, as Windows code logging a buffer does.
  EXPECT_EQ(format(u"[0x%08X]", p), u"[0x0012FF7C]");
  // In a 64-bit process the formatter drops the high digits 0x12; in a 32-bit one the cast has
  // already done so. The same text is therefore expected in both.
  auto r = formatChecked(FormatLocale::C, u"%X",
                         reinterpret_cast<const void*>(static_cast<std::uintptr_t>(0x1234567890ull)));
  EXPECT_TRUE(r.argumentsMatched);
  EXPECT_EQ(r.text, u"34567890");
}

// 2.25 and 0.25 are exact in binary and lie halfway between two one-digit results, so they show
// that ties go to the even digit: 2.2 and 0.2. The '#' flag keeps the point even when no decimals
// follow, as in "3.".
TEST(Format, FloatingPointInTheCLocale) {
  const WideCase cases[] = {
      {format(u"%f", 1.5), u"1.500000"},
      {format(u"%.2f", 3.14159), u"3.14"},
      {format(u"%8.3f|", -2.5), u"  -2.500|"},
      {format(u"%-8.1f|", 2.25), u"2.2     |"},
      {format(u"%e", 12345.678), u"1.234568e+04"},
      {format(u"%E", 0.5), u"5.000000E-01"},
      {format(u"%g %g", 0.0001, 1e20), u"0.0001 1e+20"},
      {format(u"%+.1f", 2.0), u"+2.0"},
      {format(u"%#.0f", 3.0), u"3."},
      {format(u"%010.2f", -1.5), u"-000001.50"},
      {format(u"%.*f", 1, 0.25f), u"0.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::toUtf8(c.got), plat::toUtf8(c.want));
}

// A German locale (decimal comma) of the test's own: localedef builds it from the system's
// locale sources (Debian's `locales` package) into a temporary folder, which LOCPATH names
// while it is in use, so no locale need be installed on the machine.
class CommaLocale {
 public:
  // Failures are kept in m_error instead of thrown, so the object is always fully constructed, its
  // destructor runs, and the test can print the reason. LOCPATH is changed only after the locale
  // has been built.
  CommaLocale() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/fl5180-locale-XXXXXX";
    // mkdtemp replaces the X's in the string it is given, so it needs the writable buffer, and
    // afterwards the string holds the real folder name.
    if (!::mkdtemp(folder.data())) {
      m_error = "no temporary folder for the locale";
      return;
    }
    // Stored before localedef runs, so that the destructor removes the folder even when the build
    // fails.
    m_folder = folder;
    const auto run =
        testsupport::runProgram({"/usr/bin/localedef", "-i", "de_DE", "-f", "ISO-8859-1", (m_folder / kName).string()});
    // The category file is checked as well as the status, since LC_NUMERIC is the part of the
    // locale that the test sets.
    if (run.status != 0 || !std::filesystem::exists(m_folder / kName / "LC_NUMERIC")) {
      m_error = "localedef could not build the locale " + std::string(kName) + " (status " +
                std::to_string(run.status) + "; the locales package brings its sources): " + run.output;
      return;
    }
    if (const char* previous = std::getenv("LOCPATH")) m_previous = previous;
    ::setenv("LOCPATH", m_folder.c_str(), 1);
  }
  ~CommaLocale() {
    if (m_previous)
      ::setenv("LOCPATH", m_previous->c_str(), 1);
    else
      ::unsetenv("LOCPATH");
    // With an error_code remove_all reports failures without throwing them, which matters in a
    // destructor. The folder is empty only when mkdtemp failed, and then there is nothing to
    // remove.
    std::error_code ec;
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ec);
  }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  // Serves both as the folder that localedef fills and as the name given to setlocale. The two
  // must agree, because the C library looks for a folder of that name below LOCPATH.
  static constexpr const char* kName = "de_DE";
  // Empty when the locale is there to be set.
  const std::string& error() const { return m_error; }

 private:
  std::filesystem::path m_folder;
  std::optional<std::string> m_previous;
  std::string m_error;
};

TEST(Format, CurrentLocaleDecimalPoint) {
  // Formats in a locale with a decimal comma; the "C" entry point keeps '.'.
  const CommaLocale comma;
  // Stops here with the stored reason, since without the locale the comma checks below would fail
  // without saying why.
  ASSERT_EQ(comma.error(), "");
  // Copied into a string, because a later setlocale call may overwrite the text that the returned
  // pointer names.
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  const bool set = std::setlocale(LC_NUMERIC, CommaLocale::kName) != nullptr;
  // Read while the locale is in force. It shows that the locale really has a comma, so a '.' in
  // the fixed result is the formatter's doing.
  const std::string point = std::localeconv()->decimal_point;
  const std::u16string local = plat::formatLocal(u"%.1f", 2.5);
  const std::u16string fixed = format(u"%.1f", 2.5);
  const std::string narrowLocal = plat::formatLocal("%.1f", 2.5);
  // Put back before any assertion on the results: a failing ASSERT returns at once and would leave
  // the comma to the tests that follow.
  std::setlocale(LC_NUMERIC, previous.c_str());
  ASSERT_TRUE(set) << "the locale " << CommaLocale::kName << " built for the test cannot be set";
  EXPECT_EQ(point, ",");
  EXPECT_EQ(fixed, u"2.5");
  EXPECT_EQ(plat::toUtf8(local), "2,5");
  EXPECT_EQ(narrowLocal, "2,5");
}

// A conversion without a fitting argument prints nothing, while the text around it stays: "%d|%s"
// with only 1 gives "1|". The flag turns false for arguments left over too, although the text is
// then complete, as "%d" with 1 and 2 gives "1".
TEST(Format, MismatchedArgumentsFormatAsNothingAndAreReported) {
  struct Case {
    plat::Formatted<char16_t> result;
    std::u16string want;
    bool matched;
  } cases[] = {
      {formatChecked(FormatLocale::C, u"a%db", 1), u"a1b", true},
      {formatChecked(FormatLocale::C, u"a%db"), u"ab", false},                             // missing
      {formatChecked(FormatLocale::C, u"%d|%s", 1), u"1|", false},                         // second missing
      {formatChecked(FormatLocale::C, u"[%s]", 5), u"[]", false},                          // number for text
      {formatChecked(FormatLocale::C, u"[%s]", "narrow"), u"[]", false},                   // narrow for wide %s
      {formatChecked(FormatLocale::C, u"[%S]", u"wide"), u"[]", false},                    // wide for %S
      {formatChecked(FormatLocale::C, u"[%d]", std::u16string_view(u"t")), u"[]", false},  // text object
      {formatChecked(FormatLocale::C, u"[%d]", std::u16string(u"t")), u"[]", false},
      {formatChecked(FormatLocale::C, u"[%f]", 1), u"[]", false},    // integer for double
      {formatChecked(FormatLocale::C, u"[%d]", 1.5), u"[]", false},  // double for integer
      {formatChecked(FormatLocale::C, u"[%c]", u"x"), u"[]", false},
      {formatChecked(FormatLocale::C, u"[%n]", 1), u"[]", false},          // never writes through
      {formatChecked(FormatLocale::C, u"[%y]"), u"[]", false},             // unknown conversion
      {formatChecked(FormatLocale::C, u"[%*d]", u"w", 5), u"[5]", false},  // bad width argument
      {formatChecked(FormatLocale::C, u"end%"), u"end", false},            // lone '%'
      {formatChecked(FormatLocale::C, u"%d", 1, 2), u"1", false},          // left over
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat::toUtf8(c.result.text), plat::toUtf8(c.want));
    EXPECT_EQ(c.result.argumentsMatched, c.matched) << plat::toUtf8(c.want);
  }
}

TEST(Format, TextArraysAreReadNoFurtherThanTheirSize) {
  // No terminating zero inside the array: the array's size bounds the read.
  const char16_t wide[3] = {u'a', u'b', u'c'};
  // Exactly two characters with no zero after them, so reading on to a terminator would leave the
  // array.
  const char narrow[2] = {'x', 'y'};
  EXPECT_EQ(format(u"%s|%S", wide, narrow), u"abc|xy");
  // Precision bounds a pointer's read, so unterminated text is safe with one.
  const char16_t* p = wide;
  EXPECT_EQ(format(u"%.2s", p), u"ab");
}

TEST(Format, HugeWidthsAreCapped) {
  // The width asked for is two billion characters. The result must stay within 70000, and the
  // digit must still be its last character, so the cap shortens the padding and not the number.
  const auto s = format(u"%*d", 2000000000, 1);
  EXPECT_LE(s.size(), 70000u);
  EXPECT_EQ(s.back(), u'1');
}

}  // namespace
