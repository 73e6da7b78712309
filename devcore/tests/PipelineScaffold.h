// Test scaffolding over the pipeline's state, for the tests that play a stage by hand and read
// what the application reads: numbered bytes and their slices, a one-page ring, a stage
// producing into it and finishing its entry, a spill file that the reading stage appends to,
// and a read call run on a thread of its own with a time limit and guard bytes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/job/ScanPipeline.h"
#include "devcore/os/Platform.h"

namespace devcoretest::scaffold {

using namespace std::chrono_literals;
using Bytes = std::vector<BYTE>;

constexpr BYTE kFill = 0xEE;  // what the caller's buffer holds before a read
// How long a test lets a read call run before it ends what the call waits for and fails.
constexpr auto kReadLimit = 20s;

// count bytes numbered from first: byte i is (first + i) mod 251.
inline Bytes Numbered(DWORD count, DWORD first = 0) {
  Bytes data(count);
  for (DWORD i = 0; i < count; ++i) data[i] = static_cast<BYTE>((first + i) % 251);
  return data;
}

inline Bytes Slice(const Bytes& data, std::size_t from, std::size_t count) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
               data.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// What one read call gave.
struct Read {
  BOOL result = 0;
  IO_Status2 io{};
  Bytes front;
  Bytes rear;

  Bytes Image() const { return Slice(front, 0, io.dwEffective); }
  Bytes Tail() const { return Bytes(front.begin() + io.dwEffective, front.end()); }
};

// The stage's front (and, given one, rear) ring: one page each.
inline void OnePageRing(PageSet& set, BufferPage* front, BufferPage* rear = nullptr) {
  set.dwPageCount = 1;
  set.pPageList = set.pCurReadPage = set.pCurWritePage = front;
  if (rear != nullptr) set.pRearPageList = set.pRearCurReadPage = set.pRearCurWritePage = rear;
}

// Wakes whoever waits for the stage's data.
inline void SignalStage(PipelineState& pipe, WORD stage) {
  DWORD status = 0;
  if (pipe.dataReady[stage]) GetPlatformObject()->MySignalCond(pipe.dataReady[stage], status);
}

// The stage writes data into its front (or rear) ring and counts it in ring entry `entry`.
inline void Produce(PipelineState& pipe, WORD stage, std::size_t entry, const Bytes& data, bool rear) {
  BufferPage* page = rear ? pipe.pages[stage].pRearCurWritePage : pipe.pages[stage].pCurWritePage;
  for (DWORD done = 0; done < data.size();) {
    const DWORD n =
        std::min<DWORD>(static_cast<DWORD>(data.size()) - done, static_cast<DWORD>(page->pEnd - page->pCurWrite));
    std::memcpy(page->pCurWrite, data.data() + done, n);
    page->pCurWrite += n;
    if (page->pCurWrite == page->pEnd) page->pCurWrite = page->pOffset;
    page->dwByteLeft.fetch_add(n);
    done += n;
  }
  pipe.entries[entry].dwEffective[stage].fetch_add(static_cast<DWORD>(data.size()));
  SignalStage(pipe, stage);
}

// The stage finishes ring entry `entry` with error and the paper state, and wakes `waker`'s
// readers.
inline void Finish(PipelineState& pipe, WORD stage, WORD waker, std::size_t entry, DWORD error, bool paper) {
  ImageHeader& e = pipe.entries[entry];
  e.dwError = error;
  e.bHasPaper = paper ? 1 : 0;
  e.bPageFinish[stage] = 1;
  SignalStage(pipe, waker);
}

// Disk mode: the reading stage's data condition and the spill mode with blocks of blockSize
// bytes.
inline void StartSpilling(PipelineState& pipe, DWORD blockSize) {
  pipe.useDisk = 1;
  pipe.spillBlockSize = blockSize;
  DWORD status = 0;
  plat::Event unused;
  ASSERT_TRUE(GetPlatformObject()->MyCreateCond(pipe.dataReady[THREADID_DATAIN], unused, status, false, nullptr));
}

// A side's spill file at path, empty, with its mutex and a block buffer of blockSize bytes.
inline void OpenSpill(SpillFile& spill, const char* path, DWORD blockSize) {
  CPlatform* platform = GetPlatformObject();
  DWORD status = 0;
  plat::Mutex unused;
  std::strcpy(spill.szPath, path);
  ASSERT_TRUE(platform->CreateNewFile(path));
  ASSERT_TRUE(platform->MyCreateMutex(spill.hMutex, unused, status, false, nullptr));
  spill.pBlockBuffer = std::make_unique<BYTE[]>(blockSize);
}

// The reading stage appends data to a spill file and counts it in ring entry `entry`.
inline void Spill(PipelineState& pipe, const SpillFile& spill, std::size_t entry, const Bytes& data) {
  ASSERT_TRUE(GetPlatformObject()->WriteToFile(spill.szPath, static_cast<DWORD>(data.size()), data.data()));
  pipe.entries[entry].dwEffective[THREADID_DATAIN].fetch_add(static_cast<DWORD>(data.size()));
  SignalStage(pipe, THREADID_DATAIN);
}

// Runs call on a thread of its own: a call that does not return in time fails the test and
// has late end what it waits for.
inline BOOL Bounded(const std::function<BOOL()>& call, const std::function<void()>& late) {
  std::future<BOOL> done = std::async(std::launch::async, call);
  if (done.wait_for(kReadLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the read call did not return";
    late();
  }
  return done.get();
}

// A read of size bytes (with a rear buffer too with rear) through call, bounded as above; the
// guard bytes behind each buffer must stay untouched.
inline Read GuardedRead(const std::function<BOOL(IO_Status2*)>& call, DWORD size, bool rear, DWORD guard,
                        const std::function<void()>& late) {
  Read read;
  read.front.assign(size + guard, kFill);
  if (rear) read.rear.assign(size + guard, kFill);
  read.io.dwSize = sizeof(IO_Status2);
  read.io.pBuffer = read.front.data();
  read.io.pBufferRear = rear ? read.rear.data() : nullptr;
  read.io.dwBufferSize = size;
  read.result = Bounded([&] { return call(&read.io); }, late);
  EXPECT_EQ(Bytes(read.front.begin() + size, read.front.end()), Bytes(guard, kFill)) << "front overrun";
  read.front.resize(size);
  if (rear) {
    EXPECT_EQ(Bytes(read.rear.begin() + size, read.rear.end()), Bytes(guard, kFill)) << "rear overrun";
    read.rear.resize(size);
  }
  return read;
}

}  // namespace devcoretest::scaffold
