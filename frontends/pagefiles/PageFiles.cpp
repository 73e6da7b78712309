// Saved page sides: their names, their PNG encoding and whole-file writes.
#include "frontends/pagefiles/PageFiles.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/os/base/MachineFiles.h"

namespace plat::plx::capture {

namespace {

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void flushNothing(png_structp) {}

// libpng's part of the encoding; false when libpng failed (it jumps back here). Kept
// apart so that no object of the caller lives across the jump.
bool writePngRows(png_structp png, png_infop info, const RasterImage& image, png_bytepp rows,
                  std::vector<std::uint8_t>* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, appendBytes, flushNothing);
  png_set_IHDR(png, info, image.width, image.height, image.bitDepth,
               image.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Scanned pages are large and written while the scan runs: the fastest deflate level,
  // and one cheap filter (each byte less its left neighbour, which suits scanned
  // pictures) instead of libpng's trial of every filter on every row.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// A name sideFileStem gives, with any extension: "page-", at least four digits, "-front" or
// "-back", then the end or a dot.
bool isSideFileName(std::string_view name) {
  if (!name.starts_with("page-")) return false;
  name.remove_prefix(5);
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits < 4) return false;
  name.remove_prefix(digits);
  for (std::string_view side : {std::string_view("-front"), std::string_view("-back")})
    if (name.starts_with(side) && (name.size() == side.size() || name[side.size()] == '.')) return true;
  return false;
}

}  // namespace

std::filesystem::path sideFileStem(long page, bool back) {
  char name[48];
  std::snprintf(name, sizeof name, "page-%04ld-%s", page, back ? "back" : "front");
  return name;
}

std::optional<std::vector<std::uint8_t>> encodePng(const RasterImage& image) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    rows[y] = const_cast<png_bytep>(image.rows.data() + static_cast<std::size_t>(y) * image.rowBytes());
  const bool written = writePngRows(png, info, image, rows.data(), &out);
  png_destroy_write_struct(&png, &info);
  if (!written) return std::nullopt;
  return out;
}

bool OutputFolder::prepare(const std::filesystem::path& folder, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    removeIfUnused();
    return false;
  };
  std::error_code ec;
  m_made.clear();
  for (std::filesystem::path missing = folder; !missing.empty() && !std::filesystem::exists(missing, ec);
       missing = missing.parent_path()) {
    m_made.insert(m_made.begin(), missing);
    if (missing == missing.parent_path()) break;
  }
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("cannot make the folder " + folder.string() + ": " + ec.message());
  if (!std::filesystem::is_directory(folder, ec)) return fail(folder.string() + " is not a folder");
  // The folder is held before it is looked into, so that what is found holds for the job's
  // life. A file system that keeps no such locks holds nothing: the names of the sides
  // are still taken without replacing (writeNewFile).
  m_held.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (m_held.get() >= 0 && ::flock(m_held.get(), LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    m_held.reset();
    if (why == EWOULDBLOCK)
      return fail("another job is saving scanned pages into the folder " + folder.string() +
                  "; wait until it has ended, or choose another folder");
  }
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (isSideFileName(name))
      return fail("the folder " + folder.string() + " already holds scanned pages (" + name +
                  "); choose an empty folder, or move those pages away first");
  }
  if (ec) return fail("cannot read the folder " + folder.string() + ": " + ec.message());
  std::string probe = (folder / ".write-check-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return fail("cannot write into the folder " + folder.string() + ": " + std::strerror(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

void OutputFolder::removeIfUnused() {
  m_held.reset();
  std::error_code ec;
  // A folder that holds anything is not removed, nor then the folders above it.
  for (auto it = m_made.rbegin(); it != m_made.rend(); ++it)
    if (!std::filesystem::remove(*it, ec) && std::filesystem::exists(*it, ec)) break;
  m_made.clear();
}

bool writeFileAtomically(const std::filesystem::path& path, const void* data, std::size_t size, std::string* error) {
  if (plat::replaceFile(path, std::string_view(static_cast<const char*>(data), size), plat::machine_mode::SharedFile))
    return true;
  if (error) *error = "cannot write " + path.string() + ": " + std::strerror(errno);
  return false;
}

bool writeNewFile(const std::filesystem::path& path, const void* data, std::size_t size, std::string* error) {
  if (plat::writeNewFile(path, std::string_view(static_cast<const char*>(data), size), plat::machine_mode::SharedFile))
    return true;
  if (!error) return false;
  if (errno == EEXIST)
    *error = "cannot save " + path.string() +
             ": the folder got a file of that name since this job began (another job saving into it?); that file " +
             "is left as it is, and this job stops";
  else
    *error = "cannot write " + path.string() + ": " + std::strerror(errno);
  return false;
}

bool savePng(const RasterImage& image, const std::filesystem::path& path, std::string* error) {
  const auto png = encodePng(image);
  if (!png) {
    if (error) *error = "cannot encode " + path.string() + " as PNG";
    return false;
  }
  return writeNewFile(path, png->data(), png->size(), error);
}

}  // namespace plat::plx::capture
