// The page ring's entries and the stages' rings of buffer pages.
#include "devcore/job/PageRing.h"

#include <algorithm>
#include <new>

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

BufferPage* MakeRing(DWORD count, DWORD size) {
  BufferPage* first = nullptr;
  BufferPage* last = nullptr;
  for (DWORD i = 0; i < count; ++i) {
    auto* page = new (std::nothrow) BufferPage;
    BYTE* memory = size == 0 ? nullptr : new (std::nothrow) BYTE[size];
    if (page == nullptr || (size != 0 && memory == nullptr)) {
      delete page;
      delete[] memory;
      if (last != nullptr) last->pNext = nullptr;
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
  for (DWORD i = 0; i < count && page != nullptr; ++i) {
    BufferPage* next = page->pNext;
    if (!borrowed) delete[] page->pOffset;
    delete page;
    page = next;
  }
}

void TakeFromRing(BufferPage*& readPage, DWORD n) {
  while (n > 0 && readPage != nullptr) {
    BufferPage* page = readPage;
    const DWORD step = std::min(n, static_cast<DWORD>(page->pEnd - page->pCurRead));
    page->pCurRead += step;
    page->dwByteLeft -= std::min<DWORD>(step, page->dwByteLeft.load());
    n -= step;
    if (page->pCurRead < page->pEnd || page->pNext == nullptr) break;
    readPage = page->pNext;
    readPage->pCurRead = readPage->pOffset;
  }
}

void BorrowRing(BufferPage* own, BufferPage* source, DWORD count) {
  for (DWORD i = 0; i < count && own != nullptr && source != nullptr; ++i) {
    delete[] own->pOffset;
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
