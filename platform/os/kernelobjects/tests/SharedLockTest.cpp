// The lock that guards shared object state: exclusion between threads and processes,
// and the take-over from an owner that died holding it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/os/kernelobjects/SharedLock.h"
#include "testsupport/MachineRoot.h"

namespace {

using plat::kdetail::SharedLock;
using plat::kdetail::SharedLockGuard;

// A lock and a counter in memory that forked children share.
struct SharedPage {
  SharedLock lock;
  std::uint64_t counter;  // changed only under the lock, non-atomically on purpose
};

class SharedLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    void* m = ::mmap(nullptr, sizeof(SharedPage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    page = static_cast<SharedPage*>(m);
    plat::kdetail::sharedLockInit(page->lock);
    page->counter = 0;
  }
  void TearDown() override { ::munmap(page, sizeof(SharedPage)); }

  void addUnderLock(int times) {
    for (int i = 0; i < times; ++i) {
      SharedLockGuard g(page->lock);
      const std::uint64_t v = page->counter;
      if (i % 64 == 0) std::this_thread::yield();  // widen the window a lost update needs
      page->counter = v + 1;
    }
  }

  SharedPage* page = nullptr;
};

TEST_F(SharedLockTest, ExcludesThreadsAndProcesses) {
  constexpr int kEach = 2000;
  std::vector<std::unique_ptr<testsupport::ForkedChild>> children;
  for (int i = 0; i < 2; ++i)
    children.push_back(std::make_unique<testsupport::ForkedChild>([&] {
      addUnderLock(kEach);
      return 0;
    }));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { addUnderLock(kEach); });
  for (auto& t : threads) t.join();
  for (auto& c : children) EXPECT_EQ(c->wait(60000), 0);
  EXPECT_EQ(page->counter, 4u * kEach);
  SharedLockGuard g(page->lock);
  EXPECT_FALSE(g.ownerDied());
}

// An owner that is gone without letting go: the next taker gets the lock, told that
// what it guards may be half-changed.
TEST_F(SharedLockTest, IsTakenOverFromAnOwnerThatDied) {
  enum class Owner { Process, Thread };
  for (const Owner owner : {Owner::Process, Owner::Thread}) {
    SCOPED_TRACE(owner == Owner::Process ? "a process that ended" : "a thread that ended");
    if (owner == Owner::Process) {
      testsupport::ForkedChild child([&] {
        plat::kdetail::sharedLockAcquire(page->lock);
        return 0;  // ends holding it
      });
      ASSERT_EQ(child.wait(30000), 0);
    } else {
      std::thread([&] { plat::kdetail::sharedLockAcquire(page->lock); }).join();
    }
    ASSERT_NE(page->lock.word.load(), 0u);
    std::atomic<bool> taken{false};
    bool died = false;
    std::thread taker([&] {
      died = plat::kdetail::sharedLockAcquire(page->lock);
      taken = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!taken && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(taken) << "the lock of a dead owner was never taken over";
    taker.join();
    EXPECT_TRUE(died);
    plat::kdetail::sharedLockRelease(page->lock);
    EXPECT_EQ(page->lock.word.load(), 0u);
  }
}

}  // namespace
