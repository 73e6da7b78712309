// The process-wide platform object.
#include "devcore/os/Platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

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

// The signal lives from its first use to the end of the library. The library's load makes
// it, before the unload step, so that it ends after that step, which ends a running job and
// waits on it while the job's reader still signals it. A use after its end fails at once.
ProgressSignal* gProgress = nullptr;

struct ProgressOwner {
  ProgressOwner() { gProgress = new ProgressSignal; }
  ~ProgressOwner() { delete std::exchange(gProgress, nullptr); }
};

ProgressSignal& Progress() {
  static ProgressOwner owner;
  return *gProgress;
}
}  // namespace

void PrepareStageProgress() { Progress(); }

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
