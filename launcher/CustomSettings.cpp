// The launcher's custom settings text.
#include "launcher/CustomSettings.h"

#include <climits>
#include <string_view>

namespace {

// The signed decimal number directly after the key's first occurrence.
std::optional<int> NumberAfter(std::string_view text, std::string_view key) {
  // Only the first occurrence is tried: if no number follows it, a later occurrence of the same
  // key is not looked at.
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + key.size();
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Checking after each digit keeps value far from overflowing however many digits follow. The
    // limit is one above INT_MAX so that the digits of -2147483648 get through; the range check
    // after the sign is applied then turns away +2147483648.
    if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
  }
  value = negative ? -value : value;
  if (value > INT_MAX || value < INT_MIN) return std::nullopt;
  return static_cast<int>(value);
}

void Read(std::string_view text, std::string_view key, int& value) {
  // On failure value is left alone, which is how the defaults in CustomSettings survive.
  if (const auto n = NumberAfter(text, key)) value = *n;
}

}  // namespace

CustomSettings ParseCustomSettings(const char* text) {
  // A string_view must not be built from a null pointer, so null becomes an empty view in which no
  // key is found.
  const std::string_view t = text ? std::string_view(text) : std::string_view();
  CustomSettings s;
  Read(t, "AutoColorDetect=", s.autoColorDetect);
  // Stored as an optional, so an explicit 0 stays distinct from an absent key.
  s.bdr = NumberAfter(t, "BDR=");
  s.colorDropout = NumberAfter(t, "ColorDropout=");
  Read(t, "Despeckle=", s.despeckle);
  Read(t, "AutoCrop=", s.autoCrop);
  Read(t, "AutoDeskew=", s.autoDeskew);
  Read(t, "BlankPageRemoval=", s.blankPageRemoval);
  Read(t, "EdgeCleanup=", s.edgeCleanup);
  Read(t, "RotateImage=", s.rotateImage);
  s.flipBackSide = NumberAfter(t, "FlipBackSide=");
  return s;
}

// Maps p onto -1000 to 1000 with 50 as neutral, then moves q by that share of the room left
// towards the limit on that side. For q = 200, p = 75 gives a = 500 and 200 + 800 * 500 / 1000 =
// 600, while p = 25 gives a = -500 and 200 - 1200 * 500 / 1000 = -400. With p and q in range the
// result stays in range too.
int BlendLevel(int p, int q) {
  const int a = p * 20 - 1000;
  if (q == 0 || a == 0) return q == 0 ? a : q;
  return a > 0 ? q + (1000 - q) * a / 1000 : q + (q + 1000) * a / 1000;
}
