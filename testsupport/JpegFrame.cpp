// libjpeg-turbo writes the header (for a tiny image of the same make-up, whose frame
// header then gets the real size) and decodes the framed stream.
#include "testsupport/JpegFrame.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace simtest {
namespace {

// The library's error handler leads back here; warnings are kept, not printed.
struct Errors {
  jpeg_error_mgr mgr{};  // first: the library's err pointer is this object's address
  std::jmp_buf jump{};
  std::string firstWarning;
};

// The library requires that error_exit does not return, so this jumps to the caller's setjmp,
// which then yields 1.
[[noreturn]] void onError(j_common_ptr c) { std::longjmp(reinterpret_cast<Errors*>(c->err)->jump, 1); }

// Warnings come with a negative level. Only the first text is kept, as later ones often follow
// from it.
void onMessage(j_common_ptr c, int level) {
  auto* e = reinterpret_cast<Errors*>(c->err);
  if (level >= 0) return;  // trace messages
  ++e->mgr.num_warnings;
  if (e->firstWarning.empty()) {
    char text[JMSG_LENGTH_MAX];
    e->mgr.format_message(c, text);
    e->firstWarning = text;
  }
}

std::string messageOf(j_common_ptr c) {
  char text[JMSG_LENGTH_MAX];
  c->err->format_message(c, text);
  return text;
}

// jpeg_std_error fills in every handler, so the two replacements must be set after it.
jpeg_error_mgr* install(Errors& e) {
  jpeg_error_mgr* mgr = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = onError;
  e.mgr.emit_message = onMessage;
  return mgr;
}

constexpr std::uint32_t kTinySide = 16;

// Splits off the low 16 bits, high byte first: 2550 (0x09F6) becomes 09 F6. Larger values lose
// their upper bits.
void putBigEndian16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

}  // namespace

// Compresses a small gray square and keeps only its headers. The result stays empty when the
// library reports an error, as it is filled only after compression finishes.
std::vector<std::uint8_t> jpegHeader(const JpegFrameSpec& spec) {
  Errors errors;
  jpeg_compress_struct c{};
  c.err = install(errors);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> header;
  std::vector<std::uint8_t> row(std::size_t{kTinySide} * 3, 0x80);
  if (setjmp(errors.jump) == 0) {
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = kTinySide;
    c.image_height = kTinySide;
    c.input_components = spec.colour ? 3 : 1;
    c.in_color_space = spec.colour ? JCS_RGB : JCS_GRAYSCALE;
    // The defaults depend on the input colour space, so that is set first; the tables and sampling
    // below then override them.
    jpeg_set_defaults(&c);
    unsigned int luminance[64];
    unsigned int chrominance[64];
    for (std::size_t i = 0; i < 64; ++i) {
      luminance[i] = spec.tables[i];
      chrominance[i] = spec.tables[64 + i];
    }
    // Scale 100 leaves the table entries as given, and TRUE limits them to 255 as baseline needs.
    jpeg_add_quant_table(&c, 0, luminance, 100, TRUE);
    jpeg_add_quant_table(&c, 1, chrominance, 100, TRUE);
    // Only the first component's factors change; chrominance stays 1x1. Code 1 gives 2x2 and code
    // 3 gives 1x1; any other gives 2x1.
    if (spec.colour) {
      c.comp_info[0].h_samp_factor = spec.samplingCode == 3 ? 1 : 2;
      c.comp_info[0].v_samp_factor = spec.samplingCode == 1 ? 2 : 1;
    }
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      JSAMPROW rp = row.data();
      jpeg_write_scanlines(&c, &rp, 1);
    }
    jpeg_finish_compress(&c);
    // Up to the end of the scan header; the frame header gets the real size.
    std::size_t at = 2;
    // Walks the segments after the two-byte start marker. A length counts its own two bytes but
    // not the marker's: a segment at 2 of length 16 leads to 20.
    while (at + 4 <= size && out[at] == 0xFF) {
      const std::uint8_t marker = out[at + 1];
      const std::size_t next = at + 2 + ((std::size_t{out[at + 2]} << 8) | out[at + 3]);
      // In a baseline frame header the height lies 5 bytes and the width 7 bytes past the marker's
      // start.
      if (marker == 0xC0 && at + 9 <= size) {
        header.assign(out, out + size);
        putBigEndian16(header, at + 5, spec.height);
        putBigEndian16(header, at + 7, spec.width);
      }
      if (marker == 0xDA) {
        // Cuts off the small image's own scan data, which the host's stream replaces.
        header.resize(std::min<std::size_t>(next, header.size()));
        break;
      }
      at = next;
    }
  }
  jpeg_destroy_compress(&c);
  // jpeg_mem_dest allocates the buffer with malloc and leaves it to the caller; destroying the
  // compressor does not free it.
  std::free(out);
  return header;
}

// The stream is appended unchecked; faults in it show up when the result is decoded.
std::vector<std::uint8_t> framedJpeg(const JpegFrameSpec& spec, std::span<const std::uint8_t> stream) {
  std::vector<std::uint8_t> file = jpegHeader(spec);
  file.insert(file.end(), stream.begin(), stream.end());
  file.insert(file.end(), {0xFF, 0xD9});
  return file;
}

DecodedJpeg decodeJpeg(std::span<const std::uint8_t> file) {
  DecodedJpeg result;
  Errors errors;
  jpeg_decompress_struct d{};
  d.err = install(errors);
  if (setjmp(errors.jump) == 0) {
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    result.width = d.output_width;
    result.height = d.output_height;
    result.components = d.output_components;
    const std::size_t stride = std::size_t{d.output_width} * static_cast<std::size_t>(d.output_components);
    result.pixels.resize(stride * d.output_height);
    while (d.output_scanline < d.output_height) {
      // Rows are decoded straight into their place: at 480 pixels of 3 components, row 2 starts at
      // byte 2880.
      JSAMPROW rp = result.pixels.data() + stride * d.output_scanline;
      jpeg_read_scanlines(&d, &rp, 1);
    }
    jpeg_finish_decompress(&d);
    // A stream that ran short or carried stray bytes decodes with warnings only.
    if (!errors.firstWarning.empty()) result.error = errors.firstWarning;
  } else {
    result.error = messageOf(reinterpret_cast<j_common_ptr>(&d));
  }
  // Reached after success and after an error alike, so the library's memory is released on both
  // ways.
  jpeg_destroy_decompress(&d);
  return result;
}

}  // namespace simtest
