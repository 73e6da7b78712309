// libjpeg-turbo does the coding; the markers it writes around the scan are
// stripped so that only the entropy-coded segment remains.
#include "sim/JpegScan.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <jpeglib.h>

namespace sim {
namespace {

// Compresses rows pulled one at a time from a callback into a complete JPEG in memory, then cuts
// out the entropy-coded data. The caller's quantisation tables replace the library's, and the
// window's composition and compression code choose components and sampling. A libjpeg error jumps
// back into the encoder, which releases the compressor and reports the failure as an exception.
constexpr std::uint8_t kLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                         14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                         18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                         49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::uint8_t kChrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                           24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                           99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                           99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// mgr must stay the first member, because onError casts the library's err pointer back to the
// whole struct.
struct ErrorExit {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// The library requires that this handler not return; its default one would end the process.
void onError(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<ErrorExit*>(cinfo->err);
  std::longjmp(e->jump, 1);
}

void silent(j_common_ptr, int) {}

// Returns the bytes between the SOS header and the final EOI marker.
std::vector<std::uint8_t> entropySegment(const unsigned char* data, unsigned long size) {
  std::size_t pos = 2;  // after SOI
  while (pos + 4 <= size) {
    if (data[pos] != 0xFF) break;
    const std::uint8_t marker = data[pos + 1];
    // The length counts its own two bytes but not the marker's, so a segment of length 67 moves
    // pos on by 69.
    const std::size_t len = (std::size_t{data[pos + 2]} << 8) | data[pos + 3];
    pos += 2 + len;
    if (marker == 0xDA) {
      // Leaves out the two bytes of the end-of-image marker.
      const std::size_t end = size >= 2 ? size - 2 : size;
      if (pos > end) break;
      return std::vector<std::uint8_t>(data + pos, data + end);
    }
  }
  throw std::runtime_error("JPEG coder produced no scan");
}

}  // namespace

QuantTables standardQuantTables() {
  QuantTables t{};
  for (int i = 0; i < 64; ++i) {
    t[i] = kLuminance[i];
    t[64 + i] = kChrominance[i];
  }
  return t;
}

std::vector<std::uint8_t> encodeJpegScan(const ScanWindow& w, std::uint32_t lines, const QuantTables& tables,
                                         const std::function<void(std::uint32_t, std::span<std::uint8_t>)>& row) {
  if (lines == 0) return {};
  const bool color = w.composition == Composition::Color;
  // Zeroed so that the destroy call below also works when creation itself fails.
  jpeg_compress_struct cinfo{};
  ErrorExit err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onError;
  err.mgr.emit_message = silent;
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  std::vector<std::uint8_t> rowBuf(w.bytesPerLine);
  bool ok = false;

  if (setjmp(err.jump) == 0) {
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = w.pixelsPerLine();
    cinfo.image_height = lines;
    cinfo.input_components = color ? 3 : 1;
    cinfo.in_color_space = color ? JCS_RGB : JCS_GRAYSCALE;
    // Needs the input colour space set first, and overwrites tables and sampling, so the settings
    // below must follow it.
    jpeg_set_defaults(&cinfo);
    // Keeps the standard Huffman tables, which the host assumes when it builds its header.
    cinfo.optimize_coding = FALSE;
    cinfo.restart_interval = 0;
    unsigned int lum[64], chrom[64];
    for (int i = 0; i < 64; ++i) {
      lum[i] = tables[i];
      chrom[i] = tables[64 + i];
    }
    // Scale 100 leaves the values as given, except that a zero entry becomes 1.
    jpeg_add_quant_table(&cinfo, 0, lum, 100, TRUE);
    jpeg_add_quant_table(&cinfo, 1, chrom, 100, TRUE);
    if (color) {
      // Code 1 gives 2x2, code 3 gives 1x1, and other codes give 2x1.
      const int h = w.compressArg == 3 ? 1 : 2;
      const int v = w.compressArg == 1 ? 2 : 1;
      cinfo.comp_info[0].h_samp_factor = h;
      cinfo.comp_info[0].v_samp_factor = v;
      for (int c = 1; c < 3; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
      }
    }
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t rowBytes = std::size_t{cinfo.image_width} * cinfo.input_components;
    while (cinfo.next_scanline < cinfo.image_height) {
      row(cinfo.next_scanline, rowBuf);
      // The library reads rowBytes from the pointer whatever the buffer's size, so a shorter row
      // is extended with zeros.
      if (rowBuf.size() < rowBytes) rowBuf.resize(rowBytes, 0);
      JSAMPROW rp = rowBuf.data();
      jpeg_write_scanlines(&cinfo, &rp, 1);
    }
    jpeg_finish_compress(&cinfo);
    ok = true;
  }
  jpeg_destroy_compress(&cinfo);
  // The library allocated the output with malloc and destroying the compressor does not free it;
  // this guard does, on return and on either throw.
  struct FreeOnExit {
    unsigned char* p;
    ~FreeOnExit() { std::free(p); }
  } freeOut{out};
  if (!ok) throw std::runtime_error("JPEG coding failed");
  return entropySegment(out, outSize);
}

}  // namespace sim
