// The tone curves of the bridge.
#include "launcher/ToneCurves.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/os/registry/Key.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The fixed curve: output for input levels 0 to 207; 255 from 208 on.
constexpr std::uint8_t kFixedCurve[208] = {
    90,  90,  90,  90,  90,  90,  90,  90,  90,  90,  90,  90,  90,  90,  90,  90,   //
    90,  90,  90,  90,  90,  90,  90,  90,  90,  90,  90,  90,  90,  90,  90,  90,   //
    90,  90,  90,  92,  93,  96,  98,  99,  102, 103, 105, 107, 109, 111, 112, 114,  //
    116, 117, 118, 120, 122, 123, 125, 126, 128, 129, 130, 132, 133, 134, 136, 137,  //
    138, 140, 141, 143, 144, 144, 146, 147, 148, 150, 151, 151, 153, 154, 156, 156,  //
    157, 159, 160, 160, 162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173,  //
    174, 175, 176, 177, 178, 179, 180, 181, 182, 182, 184, 184, 185, 186, 187, 188,  //
    189, 190, 191, 192, 192, 194, 194, 195, 196, 197, 198, 199, 199, 200, 201, 202,  //
    203, 203, 204, 205, 206, 207, 207, 208, 209, 210, 210, 212, 212, 213, 214, 214,  //
    215, 216, 217, 218, 218, 219, 220, 220, 221, 222, 223, 224, 224, 225, 226, 226,  //
    227, 228, 228, 229, 230, 230, 231, 232, 232, 233, 234, 234, 235, 236, 236, 237,  //
    238, 239, 239, 240, 241, 241, 242, 243, 243, 244, 245, 245, 246, 247, 247, 248,  //
    249, 249, 250, 250, 251, 252, 252, 253, 254, 254, 255, 255, 255, 255, 255, 255,  //
};

}  // namespace

// The table's size picks the entry format: from 131072 bytes up 65536 two-byte entries are
// written, otherwise 256 one-byte entries, leaving bytes past the first 256 untouched. Brightness
// shifts each level, then contrast stretches it about the middle. With both at 50 the offset is 0
// and the slope 1, so every level maps to itself.
bool BuildComputedToneTable(int intensity, int contrast, std::uint8_t* table, std::size_t length) {
  if (!table || length < 256) return false;
  // Two-byte entries only where the whole table of them fits.
  const bool wide = length >= 65536 * 2;
  const int n = wide ? 65536 : 256;
  const double top = wide ? 65535.0 : 255.0;
  const double mid = n / 2;
  // Settings outside 10 to 90 act like the nearest bound. This keeps the angle below between 9 and
  // 81 degrees, so the tangent stays positive and finite.
  const double bri = std::clamp(intensity, 10, 90);
  const double con = std::clamp(contrast, 10, 90);
  const double offset = bri / 100.0 * top - top / 2.0;
  // k is the inverse of the slope. Contrast 90 gives tan 9°, about 0.158, so in the byte table
  // levels up to 107 become 0 and levels from 149 become 255; contrast 10 gives about 6.31 and
  // squeezes the output into 108 to 148.
  const double k = std::tan(kPi / 4.0 + (50.0 - con) * kPi / 200.0);
  const double lo = mid - mid * k;
  const double hi = mid + mid * k;
  for (int i = 0; i < n; ++i) {
    const double x = std::clamp(i + offset, 0.0, top);
    const double y = x <= lo ? 0.0 : x >= hi ? top : mid + (x - mid) / k;
    // Just below hi, y can round up to 256, which a byte would wrap to 0; the minimum holds it at
    // the top.
    const auto entry = static_cast<std::uint32_t>(std::min(top, std::floor(y + 0.5)));
    if (wide) {
      const auto value = static_cast<std::uint16_t>(entry);
      // The table is a plain byte pointer that may be unaligned, so the entry is copied bytewise.
      std::memcpy(table + 2 * i, &value, 2);
    } else {
      table[i] = static_cast<std::uint8_t>(entry);
    }
  }
  return true;
}

bool BuildFixedToneTable(std::uint8_t* table, std::size_t length) {
  if (!table || length < 256) return false;
  std::memcpy(table, kFixedCurve, sizeof kFixedCurve);
  std::memset(table + sizeof kFixedCurve, 255, 256 - sizeof kFixedCurve);
  return true;
}

// With u and w at 128 and g at 1 the level comes back unchanged. g must not be 0.
std::uint8_t TuneGammaEntry(std::uint8_t level, std::uint8_t u, std::uint8_t w, double g) {
  const double x = level / 255.0;
  const double bs = (u - 128) / 128.0;
  const double cs = (w - 128) / 128.0;
  const double xb = bs < 0 ? x * (1 + bs) : x + bs * (1 - x);
  const double t = xb > 0.5 ? 1 - xb : xb;
  // The exponent bends both halves of the curve towards or away from the middle. For w = 192, cs
  // is 0.5 and e is 2, so level 64 drops to 32; for w = 0, e is 0 and every level becomes 127.
  const double e = cs < 0 ? 1 + cs : (cs == 1 ? 127.0 : 1 / (1 - cs));
  const double p = std::pow(2 * t, e);
  const double y = xb > 0.5 ? 1 - p / 2 : p / 2;
  const double z = std::pow(y, 1 / g);
  // The integer part, allowing for the rounding of the steps above (a level that comes
  // back as 36.99999999 is level 37 on every floating-point unit).
  return static_cast<std::uint8_t>(std::clamp(std::floor(z * 255.0 + 1e-9), 0.0, 255.0));
}

// Must run after the table is built, since it reads the entries it replaces. It treats them as 256
// single bytes and does not check the pointer.
void ApplyVRSGammaTuning(std::uint8_t* table, int intensity, int contrast) {
  using namespace plat::registry;
  Key key;
  if (Key::open(Hive::LocalMachine, u"SOFTWARE\\Merrowind\\Tapwise 4.0\\Global\\TuneGammaForVRS",
                KEY_READ | KEY_WOW64_64KEY, key) != 0)
    return;
  DWORD type = 0, value = 0, size = sizeof value;
  if (key.queryValue(u"Enabled", &type, reinterpret_cast<BYTE*>(&value), &size) != 0 || type != REG_DWORD || value != 1)
    return;
  // The top of each range is the top byte (100 would wrap to 0 and blacken the curve).
  const auto u = static_cast<std::uint8_t>(std::min(255, std::clamp(intensity, 0, 100) * 256 / 100));
  const auto w = static_cast<std::uint8_t>(std::min(255, std::clamp(contrast, 0, 100) * 256 / 100));
  for (int i = 0; i < 256; ++i) table[i] = TuneGammaEntry(table[i], u, w, 1.0);
}
