// The process-wide platform object.
#include "devcore/os/Platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "devcore/os/WinPlatform.h"

CPlatform::~CPlatform() = default;

CPlatform* pPlatform = nullptr;

namespace {
std::atomic<bool> gTransferCancel{false};

// The stages' progress: a count under a mutex, with the waiters' condition.
struct ProgressSignal {
  std::mutex mutex;
  std::condition_variable moved;
  ULONGLONG count = 0;
};

ProgressSignal& Progress() {
  // Destroyed with the library: by then every stage thread of a job has ended.
  static ProgressSignal signal;
  return signal;
}
}  // namespace

ULONGLONG StageProgressMark() {
  ProgressSignal& p = Progress();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.count;
}

void NoteStageProgress() {
  ProgressSignal& p = Progress();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    ++p.count;
  }
  p.moved.notify_all();
}

bool WaitStageProgress(ULONGLONG mark, DWORD milliseconds) {
  stageprobe::Timer probe(stageprobe::Spent::EventWait);
  ProgressSignal& p = Progress();
  std::unique_lock<std::mutex> lock(p.mutex);
  return p.moved.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return p.count != mark; });
}

void RaiseTransferCancel() { gTransferCancel = true; }
void LowerTransferCancel() { gTransferCancel = false; }
bool TransferCancelRaised() { return gTransferCancel.load(); }

CPlatform* GetPlatformObject() {
  if (pPlatform == nullptr) pPlatform = new CWinPlatform();
  return pPlatform;
}

void DestroyPlatformObject() {
  delete pPlatform;
  pPlatform = nullptr;
}
