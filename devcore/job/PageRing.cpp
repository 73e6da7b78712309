// The page ring's entries and the stages' rings of buffer pages.
#include "devcore/job/PageRing.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

// Makes, links and frees the buffer pages that carry bytes from one stage to the next, and clears
// the entry that tracks a page side. MakeRing takes memory from NewPageMemory and closes the pages
// into a circle, which TakeFromRing walks as a consumer's bytes are taken. A ring passed through
// BorrowRing holds another ring's memory, so it must be freed as borrowed. Reset drops the
// carry-over pointer without freeing it, so the block must be released first.
void ImageHeader::Reset() {
  for (std::size_t i = 0; i < kThreadParamCount; ++i) {
    dwEffective[i] = 0;
    dwTotalOut[i] = 0;
    dwB4Multifeed[i] = 0;
    bPageFinish[i] = 0;
  }
  dwError = 0;
  bMultifeed = 0;
  bMultifeedReported = 0;
  dwEndOfPageInfo[0] = dwEndOfPageInfo[1] = 0;
  dwJPEGLength = 0;
  dwCarryOverCount = 0;
  pCarryOver = nullptr;
  bHasPaper = 0;
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kSmallPage = 4096;

// The address-sanitizing build keeps the heap, whose bounds it checks.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapPages = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kHeapPages = true;
#else
constexpr bool kHeapPages = false;
#endif
#else
constexpr bool kHeapPages = false;
#endif

// Rounds up to whole pages of the kind used: 5000 bytes map as 8192, and 3 MiB as 4 MiB.
std::size_t MappedLength(DWORD size) {
  const std::size_t unit = size >= kHugePage ? kHugePage : kSmallPage;
  return (std::size_t{size} + unit - 1) / unit * unit;
}

}  // namespace

BYTE* NewPageMemory(DWORD size) {
  if (size == 0) return nullptr;
  if (kHeapPages) return new (std::nothrow) BYTE[size];
  const std::size_t length = MappedLength(size);
  // A page under a huge page's size gets ordinary pages: a huge one could hold more of it
  // resident than it uses.
  const std::size_t slack = length >= kHugePage ? kHugePage : 0;
  void* base = ::mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  if (slack == 0) return static_cast<BYTE*>(base);
  // Cut to a huge-page boundary, so that every whole 2 MiB of the page can be one huge page.
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  // With a start at 5 MiB the aligned start is 6 MiB: 1 MiB is unmapped in front and the other 1
  // MiB of slack behind. A start already aligned leaves all 2 MiB behind.
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (aligned > start) ::munmap(base, aligned - start);
  if (const std::size_t tail = slack - (aligned - start); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  // Only a hint: where the system gives no huge pages the page faults in as before.
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<BYTE*>(aligned);
}

// The size must be the one the memory was asked with, because the mapped length is worked out from
// it again.
void FreePageMemory(BYTE* memory, DWORD size) {
  if (memory == nullptr) return;
  if (kHeapPages) {
    delete[] memory;
    return;
  }
  ::munmap(memory, MappedLength(size));
}

BufferPage* MakeRing(DWORD count, DWORD size) {
  BufferPage* first = nullptr;
  BufferPage* last = nullptr;
  for (DWORD i = 0; i < count; ++i) {
    auto* page = new (std::nothrow) BufferPage;
    BYTE* memory = NewPageMemory(size);
    // A size of 0 gives pages without memory and is no failure.
    if (page == nullptr || (size != 0 && memory == nullptr)) {
      delete page;
      FreePageMemory(memory, size);
      if (last != nullptr) last->pNext = nullptr;
      // Only the i pages linked so far are freed; the page that failed is already gone.
      FreePageRing(first, i, false);
      return nullptr;
    }
    page->size = size;
    page->pOffset = page->pCurRead = page->pCurWrite = memory;
    page->pEnd = memory == nullptr ? nullptr : memory + size;
    if (first == nullptr) first = page;
    if (last != nullptr) last->pNext = page;
    last = page;
  }
  if (last != nullptr) last->pNext = first;
  return first;
}

void FreePageRing(BufferPage* list, DWORD count, bool borrowed) {
  BufferPage* page = list;
  // The count ends the walk: in a closed ring pNext leads back to the first page, which is deleted
  // by then.
  for (DWORD i = 0; i < count && page != nullptr; ++i) {
    BufferPage* next = page->pNext;
    if (!borrowed) FreePageMemory(page->pOffset, page->size);
    delete page;
    page = next;
  }
}

void TakeFromRing(BufferPage*& readPage, DWORD n) {
  while (n > 0 && readPage != nullptr) {
    BufferPage* page = readPage;
    // Taking 150 bytes with 100 left before the page's end takes 100 here and 50 from the next
    // page.
    const DWORD step = std::min(n, static_cast<DWORD>(page->pEnd - page->pCurRead));
    page->pCurRead += step;
    // Takes off no more than is there, since the unsigned count would otherwise wrap round.
    page->dwByteLeft -= std::min<DWORD>(step, page->dwByteLeft.load());
    n -= step;
    if (page->pCurRead < page->pEnd || page->pNext == nullptr) break;
    readPage = page->pNext;
    readPage->pCurRead = readPage->pOffset;
  }
}

void BorrowRing(BufferPage* own, BufferPage* source, DWORD count) {
  for (DWORD i = 0; i < count && own != nullptr && source != nullptr; ++i) {
    // The page's own memory goes first, as its only pointer is overwritten below.
    FreePageMemory(own->pOffset, own->size);
    own->size = source->size;
    own->pOffset = source->pOffset;
    own->pEnd = source->pEnd;
    own->pCurRead = source->pCurRead;
    own->pCurWrite = source->pCurWrite;
    own->dwByteLeft = source->dwByteLeft.load();
    own = own->pNext;
    source = source->pNext;
  }
}
