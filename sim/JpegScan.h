// JPEG coding of one side's image as the engine sends it: only the entropy-coded
// data of a baseline scan (no markers before it, no end-of-image marker after
// it). The host puts its own header in front, built from the quantisation tables
// it sent, the standard Huffman tables and the window's sampling code, and
// appends FF D9 itself.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "sim/ScanWindow.h"

namespace sim {

// Luminance then chrominance table, 64 entries each, natural (row) order.
using QuantTables = std::array<std::uint8_t, 128>;

// The standard tables of the JPEG standard's annex K (quality 50).
QuantTables standardQuantTables();

// Codes `lines` rows of window.bytesPerLine bytes each, fetched from row(line,
// out). Grey windows give one component; colour windows three, with luminance
// sampling 2x2 for code 1, 2x1 for code 2 and 1x1 for code 3.
std::vector<std::uint8_t> encodeJpegScan(const ScanWindow& window, std::uint32_t lines, const QuantTables& tables,
                                         const std::function<void(std::uint32_t, std::span<std::uint8_t>)>& row);

}  // namespace sim
