// The tone curves the bridge hands the scanner's data source: the curve computed from the
// launcher's brightness and contrast, the fixed curve of the tuned wrapper, and the
// optional re-mapping of a curve that a machine setting switches on.
#pragma once

#include <cstddef>
#include <cstdint>

// Brightness and contrast (0 to 100, 50 neutral) as a straight curve: 256 one-byte entries,
// or 65536 two-byte entries when the table holds that many. False when the table is
// shorter than 256 bytes (nothing written).
bool BuildComputedToneTable(int intensity, int contrast, std::uint8_t* table, std::size_t length);

// The tuned wrapper's fixed 256-entry curve; false when the table is shorter than 256 bytes.
bool BuildFixedToneTable(std::uint8_t* table, std::size_t length);

// One level re-mapped by brightness u and contrast w (bytes, 128 neutral) and gamma g.
std::uint8_t TuneGammaEntry(std::uint8_t level, std::uint8_t u, std::uint8_t w, double g);

// Re-maps the 256-entry table in place by intensity and contrast (0 to 100) when HKLM
// "SOFTWARE\Merrowind\Tapwise 4.0\Global\TuneGammaForVRS" has "Enabled" = 1 (REG_DWORD,
// 64-bit view); otherwise leaves it unchanged.
void ApplyVRSGammaTuning(std::uint8_t* table, int intensity, int contrast);
