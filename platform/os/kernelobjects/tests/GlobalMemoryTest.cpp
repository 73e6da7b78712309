// Global-memory blocks: zero filling, lock counts, sizes, refused handles and the
// injected failures.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/os/base/LastError.h"
#include "platform/os/kernelobjects/GlobalMemory.h"
#include "testsupport/MachineRoot.h"

namespace {

// Exercises global-memory blocks through their handles: a block is allocated, locked for an
// address, unlocked and freed, and each refusal is read from the return value together with the
// last error. The lock count and the number of blocks in use show what a call left behind. The
// injected failure counts live outside the fixture, so they outlast a test unless they are
// cleared.
class GlobalMemory : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test that stops at an ASSERT may leave failures pending, which would then hit the next
    // test's first calls.
    plat::globalFailNextAllocations(0);
    plat::globalFailNextLocks(0);
  }
  testsupport::TempMachineRoot root;
};

TEST_F(GlobalMemory, AMoveableZeroFilledBlockIsLockedAndFreed) {
  // The count is compared with this starting value, so blocks already in use do not disturb the
  // test.
  const std::size_t before = plat::globalBlocksInUse();
  plat::HGLOBAL h = plat::globalAlloc(plat::GHND, 22);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(plat::globalBlocksInUse(), before + 1);
  EXPECT_EQ(plat::globalSize(h), 22u);
  auto* p = static_cast<unsigned char*>(plat::globalLock(h));
  ASSERT_NE(p, nullptr);
  EXPECT_NE(static_cast<void*>(p), h);  // a handle, not the address
  for (int i = 0; i < 22; ++i) EXPECT_EQ(p[i], 0) << "byte " << i;
  std::memset(p, 0xAB, 22);
  EXPECT_EQ(plat::globalLock(h), p);  // the same address every time
  EXPECT_EQ(plat::globalLockCount(h), 2u);
  // Two locks are open here. The first unlock leaves one and answers true; the second leaves none
  // and answers false with last error 0. The third also answers false, so only kErrorNotLocked
  // tells it from a successful last unlock.
  EXPECT_TRUE(plat::globalUnlock(h));   // still locked once
  EXPECT_FALSE(plat::globalUnlock(h));  // unlocked now
  EXPECT_EQ(plat::lastError(), 0u);
  EXPECT_FALSE(plat::globalUnlock(h));  // not locked
  EXPECT_EQ(plat::lastError(), plat::kErrorNotLocked);
  auto* again = static_cast<unsigned char*>(plat::globalLock(h));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again[21], 0xAB);  // the contents stay while the block lives
  plat::globalUnlock(h);
  EXPECT_EQ(plat::globalFree(h), nullptr);
  EXPECT_EQ(plat::globalBlocksInUse(), before);
}

TEST_F(GlobalMemory, AFreedOrForeignHandleIsRefused) {
  plat::HGLOBAL h = plat::globalAlloc(plat::GHND, 8);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(plat::globalFree(h), nullptr);
  int foreign = 0;
  // Three handles that name no live block: one already freed, the address of a local variable, and
  // null.
  for (plat::HGLOBAL bad : {h, static_cast<plat::HGLOBAL>(&foreign), static_cast<plat::HGLOBAL>(nullptr)}) {
    plat::setLastError(0);
    EXPECT_EQ(plat::globalLock(bad), nullptr);
    EXPECT_EQ(plat::lastError(), win_error::InvalidHandle);
    EXPECT_FALSE(plat::globalUnlock(bad));
    EXPECT_EQ(plat::globalSize(bad), 0u);
    EXPECT_EQ(plat::globalLockCount(bad), 0u);
    // A failed free hands the handle back, while a successful one answers null.
    EXPECT_EQ(plat::globalFree(bad), bad);
    EXPECT_EQ(plat::lastError(), win_error::InvalidHandle);
  }
}

TEST_F(GlobalMemory, ABlockOfSizeZeroHasNoAddress) {
  plat::HGLOBAL h = plat::globalAlloc(plat::GHND, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(plat::globalSize(h), 0u);
  // The null address is not counted as a lock, so the block is freed without an unlock.
  EXPECT_EQ(plat::globalLock(h), nullptr);
  EXPECT_EQ(plat::globalLockCount(h), 0u);
  EXPECT_EQ(plat::globalFree(h), nullptr);
}

TEST_F(GlobalMemory, RefusedRequests) {
  struct Case {
    const char* what;
    UINT flags;
    std::size_t size;
    DWORD error;
  };
  const Case cases[] = {
      {"unknown flag", 0x1000, 4, win_error::InvalidParameter},
      {"too large", plat::GHND, plat::kGlobalAllocMax + 1, win_error::NotEnoughMemory},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that an error left by the previous one cannot pass the check.
    plat::setLastError(0);
    EXPECT_EQ(plat::globalAlloc(c.flags, c.size), nullptr) << c.what;
    EXPECT_EQ(plat::lastError(), c.error) << c.what;
  }
}

TEST_F(GlobalMemory, AFixedBlockWorksAlike) {
  plat::HGLOBAL h = plat::globalAlloc(plat::GPTR, 3);
  ASSERT_NE(h, nullptr);
  auto* p = static_cast<unsigned char*>(plat::globalLock(h));
  ASSERT_NE(p, nullptr);
  // The OR of the three bytes is 0 only if each of them is 0.
  EXPECT_EQ(p[0] | p[1] | p[2], 0);
  plat::globalUnlock(h);
  EXPECT_EQ(plat::globalFree(h), nullptr);
}

TEST_F(GlobalMemory, InjectedFailuresHitOnlyTheNextCalls) {
  const std::size_t before = plat::globalBlocksInUse();
  // Each failing allocation uses up one of the two, so the third succeeds without a reset. The
  // block count then rises by 1, not 3.
  plat::globalFailNextAllocations(2);
  EXPECT_EQ(plat::globalAlloc(plat::GHND, 4), nullptr);
  EXPECT_EQ(plat::lastError(), win_error::NotEnoughMemory);
  EXPECT_EQ(plat::globalAlloc(plat::GHND, 4), nullptr);
  plat::HGLOBAL h = plat::globalAlloc(plat::GHND, 4);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(plat::globalBlocksInUse(), before + 1);

  plat::globalFailNextLocks(1);
  EXPECT_EQ(plat::globalLock(h), nullptr);
  EXPECT_EQ(plat::lastError(), win_error::NotEnoughMemory);
  // The failed lock adds nothing to the count, so the single unlock below balances the lock that
  // succeeds.
  EXPECT_EQ(plat::globalLockCount(h), 0u);
  EXPECT_NE(plat::globalLock(h), nullptr);
  plat::globalUnlock(h);
  EXPECT_EQ(plat::globalFree(h), nullptr);
  EXPECT_EQ(plat::globalBlocksInUse(), before);
}

}  // namespace
