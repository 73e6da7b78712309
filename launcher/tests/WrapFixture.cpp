// What the wrapper's tests share.
#include "launcher/tests/WrapFixture.h"

#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace wraptest {

namespace {

// Gives the wrapper's tests their surroundings: memory at addresses below 2 GiB, a filled scan
// record, a script file for the source, and the source's trace read back as lines. A test sets up
// through Ready, which writes the script before it opens the source, then runs ScanPage and checks
// the trace. Files under the machine root are the only link between test and source, so trace
// positions are line counts.
constexpr std::uintptr_t kTwoGiB = 0x80000000u;

void* MapLow(std::size_t size) {
#if defined(__x86_64__)
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
#else
  // A 32-bit process may be handed addresses above 2 GiB: ask for low ones by hint.
  for (std::uintptr_t hint = 0x10000000u; hint < kTwoGiB; hint += 0x08000000u) {
    // Without MAP_FIXED the hint is only a wish and the kernel may place the block elsewhere, so
    // the result has to be checked.
    void* p = mmap(reinterpret_cast<void*>(hint), size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) continue;
    // The end is exclusive: a block ending exactly at 0x80000000 still has its last byte at
    // 0x7FFFFFFF.
    if (reinterpret_cast<std::uintptr_t>(p) + size <= kTwoGiB) return p;
    munmap(p, size);
  }
  return nullptr;
#endif
}

}  // namespace

LauncherBlock::LauncherBlock(std::size_t size) : m_memory(MapLow(size)), m_size(size) {
  if (!m_memory || reinterpret_cast<std::uintptr_t>(m_memory) + size > kTwoGiB) {
    throw std::runtime_error("no memory below 2 GiB");
  }
}

LauncherBlock::~LauncherBlock() { munmap(m_memory, m_size); }

std::int32_t LauncherBlock::Address() const {
  return static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(m_memory));
}

std::int32_t LauncherBlock::Text(const std::string& text) {
  // The extra byte is the terminator, so an 8-byte block takes at most 7 characters. Text goes to
  // the block's start, so a second call overwrites the first.
  if (text.size() + 1 > m_size) throw std::runtime_error("text too long for the block");
  std::memcpy(m_memory, text.c_str(), text.size() + 1);
  return Address();
}

_TPSCANINFO FeederRecord() {
  _TPSCANINFO info{};
  info.ADF = 1;
  info.ScanHardware = TPSCANHRDW_ADF;
  info.DataType = TPSCANMODE_GREY;
  info.PixelBits = 8;
  info.Intensity = 50;
  info.Contrast = 50;
  info.Threshold = 50;
  info.Xresolution = 200;
  info.Yresolution = 200;
  info.Window = {0, 0, 1700, 2200};
  info.WidthPixels = 1700;
  // At 8 bits a pixel the row's bytes equal its pixels; a full page is 1700 x 2200 = 3,740,000
  // bytes.
  info.WidthBytes = 1700;
  info.Lines = 2200;
  return info;
}

void WrapTest::Script(const std::string& text) const {
  std::filesystem::create_directories(root.path() / "twain");
  // The temporary stream truncates any earlier script and is closed at the end of the statement,
  // so the text is on disk before a later Open.
  std::ofstream(root.path() / "twain" / "FL5180.ds.script") << text;
}

bool WrapTest::Ready(CTWAINwrap& wrap, _TPSCANINFO& info, const std::string& script) const {
  Script(script);
  const _TPSTATUS opened = wrap.Open(nullptr, SourcePath());
  // EXPECT_EQ records the failure but does not leave the function, hence the separate check.
  EXPECT_EQ(opened, TPHARDWARE_STATUS_OK) << "open";
  if (opened != TPHARDWARE_STATUS_OK) return false;
  const _TPSTATUS configured = wrap.Config(&info);
  EXPECT_EQ(configured, TPHARDWARE_STATUS_OK) << "set-up";
  return configured == TPHARDWARE_STATUS_OK;
}

std::u16string WrapTest::SourcePath() { return std::filesystem::path(FL5180_TWAIN_DS).u16string(); }

std::u16string WrapTest::SecondSourcePath() const {
  const std::filesystem::path copy = root.path() / "twain" / "second" / "FL5180.ds";
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(FL5180_TWAIN_DS, copy, std::filesystem::copy_options::overwrite_existing);
  return copy.u16string();
}

std::vector<std::string> WrapTest::Trace() const {
  std::vector<std::string> lines;
  std::ifstream in(root.path() / "twain" / "FL5180.ds.trace");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> WrapTest::TraceSince(std::size_t mark) const {
  std::vector<std::string> lines = Trace();
  // The clamp keeps the iterator in range: mark 10 on a 4-line trace gives an empty result.
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())));
  return lines;
}

std::vector<std::string> WrapTest::Matching(std::size_t mark, const std::vector<std::string>& parts) const {
  std::vector<std::string> found;
  for (const std::string& line : TraceSince(mark)) {
    bool all = true;
    for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) found.push_back(line);
  }
  return found;
}

WrapTest::Page WrapTest::ScanPage(CTWAINwrap& wrap, _TPSCANINFO& info, long size) const {
  Page page;
  page.start = wrap.Start(&info);
  // Finish is not called after a failed Start, so page.finish keeps its initial FAIL.
  if (page.start != TPHARDWARE_STATUS_OK) return page;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size));
  // Every call moves at least the end nearer; a source that never ends fails the test.
  for (int calls = 0; calls < 100000; ++calls) {
    bool end = false;
    _TPSTATUS status = TPHARDWARE_STATUS_OK;
    const long n = wrap.Read(&info, buffer.data(), size, &status, &end);
    // Appended before the status is looked at, so bytes delivered along with a failing status are
    // kept.
    page.bytes.insert(page.bytes.end(), buffer.begin(), buffer.begin() + n);
    if (status != TPHARDWARE_STATUS_OK) page.read = status;
    if (end || status != TPHARDWARE_STATUS_OK) break;
  }
  page.finish = wrap.Finish(&info);
  return page;
}

}  // namespace wraptest
