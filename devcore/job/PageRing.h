// The scan job's page ring: the entry of each page side that the reading stage, the
// processing stages and the application's reads follow the page through, and each stage's
// ring of buffer pages.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "platform/os/base/Types.h"
#include "platform/os/kernelobjects/SyncObjects.h"

inline constexpr std::size_t kImageHeaderCount = 64;
inline constexpr std::size_t kThreadCount = 5;       // worker threads
inline constexpr std::size_t kThreadParamCount = 6;  // with the application's reads

enum ThreadId : WORD {
  THREADID_DATAIN = 0,
  THREADID_YCC = 1,
  THREADID_PACK = 2,
  THREADID_RESIZE = 3,
  THREADID_RGB_2_YCC = 4,
  THREADID_APREAD = 5,
};

// The stages' names, for the log.
inline constexpr const char* kStageNames[kThreadCount] = {"THREADID_DATAIN", "THREADID_YCC", "THREADID_PACK",
                                                          "THREADID_RESIZE", "THREADID_RGB_2_YCC"};
// The log tag of the reading stage, whichever family reads.
inline constexpr const char* kDataInTag = "[DataIn]";

inline constexpr DWORD THREADSTATE_EXIT = 0;
inline constexpr DWORD THREADSTATE_AVAIL = 1;
inline constexpr DWORD THREADSTATE_WAIT = 2;

// The page ring's entry of one page side. The reading thread, the stages and the
// application's reads follow the page through it.
struct ImageHeader {
  std::atomic<DWORD> dwEffective[kThreadParamCount];    // bytes produced, by stage
  std::atomic<DWORD> dwTotalOut[kThreadParamCount];     // bytes taken by the consumer, by stage
  std::atomic<DWORD> dwB4Multifeed[kThreadParamCount];  // bytes produced before a multi-feed
  std::atomic<DWORD> dwError;                           // the page's status; 0 while all is well
  std::atomic<BYTE> bMultifeed;
  std::atomic<BYTE> bMultifeedReported;
  DWORD dwEndOfPageInfo[2];  // the first two numbers of the last end-of-page report
  DWORD dwJPEGLength;        // the compressed length of the page: the bytes stored for it
  DWORD dwCarryOverCount;    // bytes held by pCarryOver
  BYTE* pCarryOver;          // a block carried over from the previous page's last read (new[])
  std::atomic<BYTE> bPageFinish[kThreadParamCount];
  std::atomic<BYTE> bHasPaper;

  // Back to the state of a page not yet read; a carried-over block is not freed here.
  void Reset();
};

// One buffer page of a stage's ring. Pages are made with new and their memory (from pOffset)
// with NewPageMemory; the pack stage's pages borrow the memory of its source stage's pages.
struct BufferPage {
  DWORD size = 0;
  std::atomic<DWORD> dwByteLeft{0};  // the producer adds, the consumer takes off
  BYTE* pOffset = nullptr;
  BYTE* pEnd = nullptr;
  BYTE* pCurRead = nullptr;
  BYTE* pCurWrite = nullptr;
  BufferPage* pNext = nullptr;
};

// The memory of a ring's page of size bytes, null when it cannot be had. A large page has
// its own mapping marked for huge pages, so that the reader's first writes into a fresh ring
// fault its memory in 2 MiB at a time: faulted in 4 KiB at a time it cost the reader several
// times the copy. Untouched parts of a page stay unbacked, as before.
BYTE* NewPageMemory(DWORD size);
// Releases memory NewPageMemory gave for size bytes; null is nothing.
void FreePageMemory(BYTE* memory, DWORD size);

// count pages of size bytes each, linked into a ring; none when memory could not be had.
BufferPage* MakeRing(DWORD count, DWORD size);
// Frees count pages of a ring (made with new), each with its memory (NewPageMemory) unless it only
// borrows its source stage's.
void FreePageRing(BufferPage* list, DWORD count, bool borrowed);
// Takes n bytes off a consumer's read position in a ring, moving to the next page at a
// page's end.
void TakeFromRing(BufferPage*& readPage, DWORD n);
// The pack stage's pages work in place: each takes the memory and pointers of its source's.
void BorrowRing(BufferPage* own, BufferPage* source, DWORD count);

// The pages of one stage, front and rear.
struct PageSet {
  DWORD dwPageCount = 0;
  BufferPage* pPageList = nullptr;
  BufferPage* pCurReadPage = nullptr;
  BufferPage* pCurWritePage = nullptr;
  BufferPage* pRearPageList = nullptr;
  BufferPage* pRearCurReadPage = nullptr;
  BufferPage* pRearCurWritePage = nullptr;
};

// A spill file of one side: its path, its mutex and its block buffer.
struct SpillFile {
  char szPath[256] = {};
  plat::Mutex hMutex;
  std::unique_ptr<BYTE[]> pBlockBuffer;
};
