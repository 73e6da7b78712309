// Finds version records in files by their marker and answers sub-block queries on a copy.
#include "VersionResource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "LastError.h"
#include "Text.h"

namespace plat {

namespace vr = version_record;

namespace {

// Builds the value from single bytes, low byte first (34 12 gives 0x1234), so p needs no
// alignment. A record can start at any offset in a mapped file.
std::uint16_t rd16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t rd32(const unsigned char* p) { return std::uint32_t{rd16(p)} | (std::uint32_t{rd16(p + 2)} << 16); }

// One string entry as laid out in the block.
struct EntryRef {
  // An index into the record's translation list, not a language code.
  std::uint16_t translation;
  // Key and value point into the walked block and own nothing, so they are valid only as long as
  // that block. The lengths count UTF-16 characters without the terminating zero.
  const unsigned char* key;
  std::size_t keyLength;
  const unsigned char* value;
  std::size_t valueLength;
};

// Checks the whole record, calling onEntry for each string. The record may be followed by
// other bytes; only its stated size (which must fit in avail) is examined.
template <class F>
bool walk(const unsigned char* p, std::size_t avail, F&& onEntry) {
  // 76 bytes cover the header and the FixedFileInfo, so the fixed offsets read below are in range
  // once this has passed.
  if (!p || avail < vr::kTranslationsOffset) return false;
  if (std::memcmp(p, vr::kMagic, sizeof vr::kMagic) != 0) return false;
  const std::size_t total = rd32(p + 8);
  // The stated size must be bounded before the checksum runs, because the checksum reads that many
  // bytes.
  if (total < vr::kTranslationsOffset || total > avail || total > vr::kMaxRecordSize || total % 4 != 0) return false;
  if (rd16(p + 16) != vr::kFormat || rd32(p + vr::kFixedOffset) != vr::kFixedSignature) return false;
  // The sum starts at byte 16, so it covers neither the marker, the size nor the checksum field
  // itself.
  if (rd32(p + 12) != vr::checksum(p + vr::kChecksumStart, total - vr::kChecksumStart)) return false;
  const std::size_t translations = rd16(p + 18);
  const std::size_t strings = rd16(p + 20);
  std::size_t pos = vr::kTranslationsOffset + translations * 4;
  // From here on pos never exceeds total. The unsigned subtractions total - pos below rely on
  // this; otherwise they would wrap to a huge number.
  if (pos > total) return false;
  for (std::size_t i = 0; i < strings; ++i) {
    if (total - pos < vr::kEntryHeaderSize) return false;
    EntryRef e{};
    e.translation = rd16(p + pos);
    e.keyLength = rd16(p + pos + 2);
    e.valueLength = rd16(p + pos + 4);
    if (e.translation >= translations) return false;
    // Must match entrySize() in the builder, or the walk loses its place. A key of 1 and a value
    // of 2 characters take 8 + 4 + 6 = 18 bytes, padded to 20.
    const std::size_t size = vr::align4(vr::kEntryHeaderSize + (e.keyLength + 1) * 2 + (e.valueLength + 1) * 2);
    if (size > total - pos) return false;
    e.key = p + pos + vr::kEntryHeaderSize;
    e.value = e.key + (e.keyLength + 1) * 2;
    // Both terminators must be present, because query() hands the value out as a zero-terminated
    // string.
    if (rd16(e.key + e.keyLength * 2) != 0 || rd16(e.value + e.valueLength * 2) != 0) return false;
    // Stopping early still returns true, so true means the entire record was checked only if
    // onEntry never returned false.
    if (!onEntry(e)) return true;
    pos += size;
  }
  return true;
}

// The callback never stops the walk, so each entry gets checked.
bool intact(const unsigned char* p, std::size_t avail) {
  return walk(p, avail, [](const EntryRef&) { return true; });
}

std::u16string wideAt(const unsigned char* p, std::size_t n) {
  std::u16string s(n, u'\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char16_t>(rd16(p + i * 2));
  return s;
}

int hexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The file mapped read-only, for the search.
class MappedFile {
 public:
  // On failure the object still exists, with m_error set and no data; callers check error() before
  // they search.
  explicit MappedFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      m_error = errorOf(file, errno);
      return;
    }
    struct stat st {};
    // Opening a directory for reading succeeds, so directories are caught here. If fstat fails,
    // the zeroed st is not a directory and the result is ResourceTypeNotFound.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      m_error = S_ISDIR(st.st_mode) ? win_error::AccessDenied : win_error::ResourceTypeNotFound;
    } else if (st.st_size > 0) {
      // An empty file skips this, since mmap refuses a length of 0. It keeps m_error at Success,
      // and findRecord then returns null. The mapping stays valid after the descriptor is closed
      // below.
      void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        m_data = static_cast<const unsigned char*>(p);
        m_size = static_cast<std::size_t>(st.st_size);
      } else {
        m_error = win_error::AccessDenied;
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    // Pointers returned by findRecord die here, so callers copy what they need while the object
    // lives.
    if (m_data) munmap(const_cast<unsigned char*>(m_data), m_size);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  DWORD error() const { return m_error; }

  // The first intact record in the file, or null.
  const unsigned char* findRecord(std::size_t& size) const {
    if (!m_data) return nullptr;
    const unsigned char* p = m_data;
    const unsigned char* end = m_data + m_size;
    while (p < end) {
      const void* hit = memmem(p, static_cast<std::size_t>(end - p), vr::kMagic, sizeof vr::kMagic);
      if (!hit) break;
      const auto* rec = static_cast<const unsigned char*>(hit);
      // Passing only the bytes from the hit to the end of the file rejects a record that is cut
      // off.
      if (intact(rec, static_cast<std::size_t>(end - rec))) {
        size = rd32(rec + 8);
        return rec;
      }
      p = rec + 1;  // the marker alone (the reader's own constant, say) is not a record
    }
    return nullptr;
  }

 private:
  // Tells a missing folder from a missing file. A bare name has an empty parent path and gives
  // FileNotFound without a folder check.
  static DWORD errorOf(const std::filesystem::path& file, int err) {
    if (err == ENOENT) {
      std::error_code ec;
      const auto parent = file.parent_path();
      if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) return win_error::PathNotFound;
      return win_error::FileNotFound;
    }
    if (err == ENOTDIR) return win_error::PathNotFound;
    return win_error::AccessDenied;
  }

  const unsigned char* m_data = nullptr;
  std::size_t m_size = 0;
  DWORD m_error = win_error::Success;
};

}  // namespace

DWORD VersionResource::infoSize(const std::filesystem::path& file) {
  MappedFile f(file);
  if (f.error() != win_error::Success) {
    setLastError(f.error());
    return 0;
  }
  std::size_t size = 0;
  if (!f.findRecord(size)) {
    setLastError(win_error::ResourceTypeNotFound);
    return 0;
  }
  // The cast loses nothing, as walk() accepts no record above kMaxRecordSize (1 MiB).
  return static_cast<DWORD>(size);
}

bool VersionResource::info(const std::filesystem::path& file, DWORD size, void* data) {
  if (!data) {
    setLastError(win_error::InvalidParameter);
    return false;
  }
  // Searches the file again instead of relying on an earlier infoSize(). If the record has grown
  // in between, the size check below fails and nothing is copied.
  MappedFile f(file);
  if (f.error() != win_error::Success) {
    setLastError(f.error());
    return false;
  }
  std::size_t recordSize = 0;
  const unsigned char* rec = f.findRecord(recordSize);
  if (!rec) {
    setLastError(win_error::ResourceTypeNotFound);
    return false;
  }
  if (size < recordSize) {
    setLastError(win_error::InsufficientBuffer);
    return false;
  }
  std::memcpy(data, rec, recordSize);
  return true;
}

bool VersionResource::isValidRecord(const void* block, std::size_t blockSize) {
  return intact(static_cast<const unsigned char*>(block), blockSize);
}

bool VersionResource::query(const void* block, std::u16string_view subBlock, const void** value, unsigned* length) {
  const auto* p = static_cast<const unsigned char*>(block);
  if (!p) {
    setLastError(win_error::InvalidData);
    return false;
  }
  // The header's own size bounds everything read; the header is read only once its
  // marker has matched.
  if (std::memcmp(p, vr::kMagic, sizeof vr::kMagic) != 0) {
    setLastError(win_error::InvalidData);
    return false;
  }
  // The stated size serves as the block size, so the caller must really hold that many bytes.
  return query(block, rd32(p + 8), subBlock, value, length);
}

bool VersionResource::query(const void* block, std::size_t blockSize, std::u16string_view subBlock, const void** value,
                            unsigned* length) {
  if (!value || !length) {
    setLastError(win_error::InvalidParameter);
    return false;
  }
  const auto* p = static_cast<const unsigned char*>(block);
  // The block is checked on every query, before anything in it is used, so the later walk() can
  // have its result ignored.
  if (!intact(p, blockSize)) {
    setLastError(win_error::InvalidData);
    return false;
  }
  std::vector<std::u16string_view> parts;
  // Empty parts are dropped, so a leading or doubled backslash makes no difference, and both ""
  // and a lone backslash give no parts. Setting pos to next + 1 moves it past the end after the
  // last part, which ends the loop.
  for (std::size_t pos = 0; pos <= subBlock.size();) {
    const std::size_t next = std::min(subBlock.find(u'\\', pos), subBlock.size());
    if (next > pos) parts.push_back(subBlock.substr(pos, next - pos));
    pos = next + 1;
  }
  const std::size_t translations = rd16(p + 18);
  if (parts.empty()) {
    *value = p + vr::kFixedOffset;
    *length = sizeof(FixedFileInfo);
    return true;
  }
  if (parts.size() == 2 && iequals(parts[0], u"VarFileInfo") && iequals(parts[1], u"Translation") && translations > 0) {
    *value = p + vr::kTranslationsOffset;
    *length = static_cast<unsigned>(translations * sizeof(Translation));
    return true;
  }
  // The table name is the language and then the code page, four hex digits each: "040904B0"
  // becomes 0x040904B0, matching language 0x0409 with code page 0x04B0.
  if (parts.size() == 3 && iequals(parts[0], u"StringFileInfo") && parts[1].size() == 8) {
    std::uint32_t code = 0;
    bool hex = true;
    for (char16_t c : parts[1]) {
      const int d = hexDigit(c);
      if (d < 0) hex = false;
      // A bad digit counts as 0 here, but hex is then false and the lookup below is skipped.
      code = (code << 4) | static_cast<std::uint32_t>(d < 0 ? 0 : d);
    }
    // The translation the table belongs to.
    std::size_t table = translations;
    // With no match, table stays equal to translations. No entry can have that index, since walk()
    // rejects it, so the search finds nothing.
    for (std::size_t i = 0; hex && i < translations; ++i) {
      const unsigned char* t = p + vr::kTranslationsOffset + i * 4;
      if ((std::uint32_t{rd16(t)} << 16 | rd16(t + 2)) == code) {
        table = i;
        break;
      }
    }
    const EntryRef* found = nullptr;
    EntryRef match{};
    // Stops at the first matching key, so the first of any duplicates wins. The entry is copied
    // into match because e refers to a local of walk().
    walk(p, blockSize, [&](const EntryRef& e) {
      if (e.translation == table && iequals(wideAt(e.key, e.keyLength), parts[2])) {
        match = e;
        found = &match;
        return false;
      }
      return true;
    });
    // The length includes the terminating zero: "1.0" is reported as 4.
    if (found) {
      *value = found->value;
      *length = static_cast<unsigned>(found->valueLength + 1);
      return true;
    }
  }
  setLastError(win_error::ResourceTypeNotFound);
  return false;
}

}  // namespace plat
