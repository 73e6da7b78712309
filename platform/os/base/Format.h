// printf-style formatting with the semantics of the Windows wide printf family,
// type-checked: arguments are packed into tagged values and never read blindly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace plat {

// One packed argument. Built by the templates below; rarely used directly.
struct FormatArg {
  enum class Kind : std::uint8_t { Signed, Unsigned, Double, WideText, NarrowText, Pointer };
  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

  Kind kind = Kind::Signed;
  // Text given as a pointer (or array) also has an address that %p and the integer
  // conversions may print; text given as a string object does not.
  bool fromPointer = false;
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
    const char16_t* wide;
    const char* narrow;
    const void* pointer;
  };
  // Text: exact length for string objects; for pointers and arrays the length is
  // found at the terminating zero but never beyond this bound (the array's size).
  std::size_t length = 0;
  bool zeroTerminated = false;

  FormatArg() : i(0) {}
};

// Which decimal point %f/%e/%g use: always '.', or the process's current locale's.
enum class FormatLocale { C, Current };

// The formatted text, and whether the arguments fitted the format. A conversion with no
// argument left, with an argument of the wrong kind (a number for %s, narrow text for a
// wide %s, text object for %d), an unknown or unsupported conversion (%n), or arguments
// left over, clears argumentsMatched; the offending conversion produces no output.
template <class Char>
struct Formatted {
  std::basic_string<Char> text;
  bool argumentsMatched = true;
};

// The one formatter behind every entry point.
// Wide format: %s/%c take wide text, %S/%C narrow (UTF-8) text; %ls/%lc/%ws always wide,
// %hs/%hc always narrow. Narrow format: the other way round. Integers follow the length
// modifier as on Windows: none and 'l' are 32 bits, 'll', I64, I, z, j, t are 64, 'h' 16,
// 'hh' 8; any integer argument is accepted and converted to that width. Pointers print
// as 16 upper-case hex digits. A null text pointer prints "(null)".
Formatted<char16_t> formatPacked(FormatLocale locale, std::u16string_view fmt, const FormatArg* args,
                                 std::size_t count);
Formatted<char> formatPacked(FormatLocale locale, std::string_view fmt, const FormatArg* args, std::size_t count);

namespace format_detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
FormatArg pack(const T& v) {
  using D = std::remove_cv_t<T>;
  FormatArg a;
  if constexpr (std::is_array_v<D>) {
    using E = std::remove_cv_t<std::remove_extent_t<D>>;
    static_assert(std::is_same_v<E, char16_t> || std::is_same_v<E, char>,
                  "only char16_t and char arrays format as text");
    a.kind = std::is_same_v<E, char16_t> ? FormatArg::Kind::WideText : FormatArg::Kind::NarrowText;
    a.pointer = &v[0];
    a.fromPointer = true;
    a.zeroTerminated = true;
    a.length = std::extent_v<D>;
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = FormatArg::Kind::Unsigned;
    a.u = v ? 1 : 0;
  } else if constexpr (std::is_enum_v<D>) {
    return pack(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_integral_v<D>) {
    if constexpr (std::is_signed_v<D>) {
      a.kind = FormatArg::Kind::Signed;
      a.i = static_cast<std::int64_t>(v);
    } else {
      a.kind = FormatArg::Kind::Unsigned;
      a.u = static_cast<std::uint64_t>(v);
    }
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FormatArg::Kind::Double;
    a.d = static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const D&, std::u16string_view> && !std::is_pointer_v<D> &&
                       !std::is_convertible_v<const D&, const char16_t*>) {
    const std::u16string_view s(v);
    a.kind = FormatArg::Kind::WideText;
    a.wide = s.data();
    a.length = s.size();
  } else if constexpr (std::is_convertible_v<const D&, std::string_view> && !std::is_pointer_v<D> &&
                       !std::is_convertible_v<const D&, const char*>) {
    const std::string_view s(v);
    a.kind = FormatArg::Kind::NarrowText;
    a.narrow = s.data();
    a.length = s.size();
  } else if constexpr (std::is_convertible_v<const D&, const char16_t*>) {
    // Raw wide pointers, and owners that convert to one (a BSTR owner).
    a.kind = FormatArg::Kind::WideText;
    a.wide = static_cast<const char16_t*>(v);
    a.fromPointer = true;
    a.zeroTerminated = true;
    a.length = FormatArg::kUnbounded;
  } else if constexpr (std::is_convertible_v<const D&, const char*>) {
    a.kind = FormatArg::Kind::NarrowText;
    a.narrow = static_cast<const char*>(v);
    a.fromPointer = true;
    a.zeroTerminated = true;
    a.length = FormatArg::kUnbounded;
  } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
    a.kind = FormatArg::Kind::Pointer;
    if constexpr (std::is_pointer_v<D>)
      a.pointer = reinterpret_cast<const void*>(v);
    else
      a.pointer = nullptr;
  } else {
    static_assert(kAlwaysFalse<D>, "this type cannot be formatted");
  }
  return a;
}

template <class Char, class... A>
Formatted<Char> run(FormatLocale locale, std::basic_string_view<Char> fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return formatPacked(locale, fmt, nullptr, 0);
  } else {
    const FormatArg packed[] = {pack(args)...};
    return formatPacked(locale, fmt, packed, sizeof...(A));
  }
}

}  // namespace format_detail

// Wide format, "C" locale (decimal point '.').
template <class... A>
std::u16string format(std::u16string_view fmt, const A&... args) {
  return format_detail::run<char16_t>(FormatLocale::C, fmt, args...).text;
}
// Wide format, the current locale's decimal point.
template <class... A>
std::u16string formatLocal(std::u16string_view fmt, const A&... args) {
  return format_detail::run<char16_t>(FormatLocale::Current, fmt, args...).text;
}
// Narrow format (UTF-8 text), same engine.
template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  return format_detail::run<char>(FormatLocale::C, fmt, args...).text;
}
template <class... A>
std::string formatLocal(std::string_view fmt, const A&... args) {
  return format_detail::run<char>(FormatLocale::Current, fmt, args...).text;
}
// The same, reporting whether the arguments fitted the format.
template <class... A>
Formatted<char16_t> formatChecked(FormatLocale locale, std::u16string_view fmt, const A&... args) {
  return format_detail::run<char16_t>(locale, fmt, args...);
}
template <class... A>
Formatted<char> formatChecked(FormatLocale locale, std::string_view fmt, const A&... args) {
  return format_detail::run<char>(locale, fmt, args...);
}

}  // namespace plat
