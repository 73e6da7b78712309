// The memory of the page ring's pages: every byte of a page is its own, at any size.
#include <gtest/gtest.h>

#include <cstring>

#include "devcore/job/PageRing.h"

namespace {

// Takes page memory singly and as a ring, fills it and reads back the end bytes; sizes sit one
// byte either side of 4096 and 2 MiB, and each page is released with the size it was taken with.
TEST(PageMemory, EveryByteOfAPageOfAnySizeIsWritableUntilItIsReleased) {
  constexpr DWORD kMiB = 1u << 20;
  const DWORD sizes[] = {1, 4095, 4096, 4097, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1, 5 * kMiB + 123, 37 * kMiB};
  for (const DWORD size : sizes) {
    BYTE* page = NewPageMemory(size);
    ASSERT_NE(page, nullptr) << size;
    std::memset(page, 0xA5, size);
    EXPECT_EQ(page[0], 0xA5) << size;
    EXPECT_EQ(page[size - 1], 0xA5) << size;
    FreePageMemory(page, size);
  }
  // A size of zero yields null, and releasing that null must be harmless.
  EXPECT_EQ(NewPageMemory(0), nullptr);
  FreePageMemory(nullptr, 0);
}

TEST(PageMemory, ARingsPagesAreEachWholeAndApart) {
  constexpr DWORD kCount = 3;
  constexpr DWORD kSize = (3u << 20) + 17;
  BufferPage* ring = MakeRing(kCount, kSize);
  ASSERT_NE(ring, nullptr);
  BufferPage* page = ring;
  for (DWORD i = 0; i < kCount; ++i, page = page->pNext) {
    ASSERT_EQ(page->pEnd - page->pOffset, static_cast<std::ptrdiff_t>(kSize));
    std::memset(page->pOffset, static_cast<int>(i + 1), kSize);
  }
  EXPECT_EQ(page, ring) << "the pages make a ring";
  // Read only after every page is filled, so an overlap would show a neighbour's number at either
  // end.
  for (DWORD i = 0; i < kCount; ++i, page = page->pNext) {
    EXPECT_EQ(page->pOffset[0], i + 1);
    EXPECT_EQ(page->pEnd[-1], i + 1);
  }
  FreePageRing(ring, kCount, false);
}

}  // namespace
