// The platform object's life, and its threads, mutexes and events over the machine's
// kernel objects.
#include <cstdint>
#include <string>

#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/WinPlatform.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/SystemMessage.h"
#include "platform/os/base/Text.h"

namespace {

// Thrown by EndThread and caught by the thread's start function, which ends the thread
// with exit code 0.
struct ThreadEnd {};

constexpr const char* WaitStatusText(plat::WaitStatus status) {
  switch (status) {
    case plat::WaitStatus::Abandoned:
      return "Wait status = WAIT_ABANDONED";
    case plat::WaitStatus::Timeout:
      return "Wait status = WAIT_TIMEOUT";
    default:
      return "Wait status = WAIT_FAILED";
  }
}

}  // namespace

CWinPlatform* CWinPlatform::m_pInstance = nullptr;

CWinPlatform::CWinPlatform() {
  m_OSVersionInfo.dwOSVersionInfoSize = sizeof m_OSVersionInfo;
  plat::kernel32::getVersionExA(&m_OSVersionInfo);
  m_pInstance = this;
}

CWinPlatform::~CWinPlatform() {
  ReleaseHeldFiles();
  if (m_pInstance == this) m_pInstance = nullptr;
}

std::string SystemMessageText(DWORD error) {
  char text[512];
  if (plat::formatSystemMessageA(error, plat::kLanguageEnglishUS, text, sizeof text) == 0) return {};
  return text;
}

DWORD HandleNumber(const plat::WaitHandle& handle) {
  return handle ? static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(&handle)) : 0;
}

bool CWinPlatform::CreateNewThread(plat::Thread& hThread, ThreadStartRoutine start, void* argument, DWORD& threadId) {
  if (start == nullptr) {
    DebugPrint(pDebugLog, 1, "CWinPlatform::CreateNewThread error = %d", win_error::InvalidParameter);
    return false;
  }
  hThread = plat::Thread::start([start, argument]() -> DWORD {
    try {
      return start(argument);
    } catch (const ThreadEnd&) {
      return 0;
    }
  });
  if (!hThread) {
    DebugPrint(pDebugLog, 1, "CWinPlatform::CreateNewThread error = %d", plat::lastError());
    return false;
  }
  threadId = hThread.id();
  return true;
}

void CWinPlatform::DestroyThread(plat::Thread& hThread) {
  if (!hThread) return;
  hThread.join();
  hThread = plat::Thread();
}

// Only threads started by CreateNewThread end this way (the device core calls it on its
// worker threads only).
void CWinPlatform::EndThread() { throw ThreadEnd{}; }

bool CWinPlatform::MyCreateMutex(plat::Mutex& hMutex, plat::Mutex& /*hUnused*/, DWORD& status, bool global,
                                 const char* objectName) {
  status = 0;
  // A global mutex is the device's, named for every process; the machine's named objects
  // are open to every process of the account, so no access list is needed. An existing
  // one (another process's, or the low-level driver's) is used as it is.
  hMutex = plat::Mutex();
  if (global) {
    if (objectName == nullptr || *objectName == '\0')
      plat::setLastError(win_error::InvalidParameter);
    else
      hMutex = plat::Mutex::create(false, plat::toUtf16(plat::format("Global\\%s_CtrlMutex", objectName)));
  } else {
    hMutex = plat::Mutex::create(false);
  }
  if (hMutex) return true;
  DebugPrint(pDebugLog, 1, "CWinPlatform::MyCreateMutex %s error, LastError = %d", "CreateMutex", plat::lastError());
  status = STATUS_SYSTEM_OBJECT_FAILED;
  return false;
}

void CWinPlatform::MyDestroyMutex(plat::Mutex& hMutex) { hMutex = plat::Mutex(); }

bool CWinPlatform::MyLockMutex(plat::Mutex& hMutex, DWORD& status, bool waitForever) {
  DebugPrint(pDebugLog, 16, "CWinPlatform::MyLockMutex (0x%08x)", HandleNumber(hMutex));
  // A lock whose mutex could not be made runs without one.
  if (!hMutex) return true;
  status = 0;
  const plat::WaitResult waited = [&] {
    stageprobe::Timer probe(stageprobe::Spent::Lock);
    return plat::wait(hMutex, waitForever ? plat::Infinite : m_dwMutexWaitMs);
  }();
  if (waited.status == plat::WaitStatus::Signalled) return true;
  // A holder that died without releasing the mutex (a client killed in the middle of a
  // job) hands it to this wait: the caller holds it, as from any other holder, so that the
  // device is not shut off from every later client. The device's state is whatever the
  // dead holder left; the engine's initialisation brings it back.
  if (waited.status == plat::WaitStatus::Abandoned) {
    DebugPrint(pDebugLog, 1, "CWinPlatform::MyLockMutex %s, the lock is taken over", WaitStatusText(waited.status));
    return true;
  }
  DebugPrint(pDebugLog, 1, "CWinPlatform::MyLockMutex %s", WaitStatusText(waited.status));
  status = STATUS_WAIT_FAILED;
  return false;
}

bool CWinPlatform::MyTryLockMutex(plat::Mutex& hMutex, DWORD& status) {
  DebugPrint(pDebugLog, 16, "CWinPlatform::MyTryLockMutex (0x%08x)", HandleNumber(hMutex));
  status = 0;
  if (!hMutex) return true;
  const plat::WaitResult waited = plat::wait(hMutex, 0);
  if (waited.status == plat::WaitStatus::Abandoned)
    DebugPrint(pDebugLog, 1, "CWinPlatform::MyTryLockMutex %s, the lock is taken over", WaitStatusText(waited.status));
  if (waited.acquired()) return true;
  if (waited.status != plat::WaitStatus::Timeout) status = STATUS_WAIT_FAILED;
  return false;
}

bool CWinPlatform::MyUnlockMutex(plat::Mutex& hMutex, DWORD& status) {
  DebugPrint(pDebugLog, 16, "CWinPlatform::MyUnlockMutex (0x%08x)", HandleNumber(hMutex));
  if (!hMutex) return true;
  if (!hMutex.release()) {
    DebugPrint(pDebugLog, 1, "CWinPlatform::MyUnlockMutex ReleaseMutex error = %d", plat::lastError());
    status = STATUS_SYSTEM_OBJECT_FAILED;
    return false;
  }
  status = 0;
  return true;
}

bool CWinPlatform::MyCreateCond(plat::Event& hEvent, plat::Event& /*hUnused*/, DWORD& status, bool /*global*/,
                                const char* eventName) {
  status = 0;
  // The name is used as given; a global event needs no access list on the machine (as
  // for the mutexes).
  const std::u16string name = eventName ? plat::toUtf16(eventName) : std::u16string();
  hEvent = plat::Event::create(false, false, name);
  if (hEvent) return true;
  DebugPrint(pDebugLog, 1, "CWinPlatform::MyCreateCond %s error: %d", "CreateEvent", plat::lastError());
  status = STATUS_SYSTEM_OBJECT_FAILED;
  return false;
}

void CWinPlatform::MyDestroyCond(plat::Event& hEvent) { hEvent = plat::Event(); }

bool CWinPlatform::MyWaitCond(plat::Event& hEvent, DWORD& status, DWORD milliseconds) {
  status = 0;
  DebugPrint(pDebugLog, 15, "    CWinPlatform::MyWaitCond WaitForSingleObject");
  const plat::WaitResult waited = [&] {
    stageprobe::Timer probe(stageprobe::Spent::EventWait);
    return plat::wait(hEvent, milliseconds);
  }();
  const bool signalled = waited.status == plat::WaitStatus::Signalled;
  if (!signalled) {
    const DWORD error = plat::lastError();
    // Every wait of the engine is a slice taken again while its reason lasts, so a slice
    // that runs out is no error: it is written with the wait's other lines. An abandoned
    // or failed wait is one.
    const DWORD level = waited.status == plat::WaitStatus::Timeout ? 15 : 1;
    DebugPrint(pDebugLog, level, "CWinPlatform::MyWaitCond %s error: %s", WaitStatusText(waited.status),
               SystemMessageText(error));
    status = STATUS_WAIT_FAILED;
  }
  // The event is not reset after the wait: an auto-reset event is reset by the wait that
  // takes its signal, and a reset now would lose a signal given since the wait ended.
  DebugPrint(pDebugLog, 15, "    CWinPlatform::MyWaitCond ret = %d", signalled ? 1 : 0);
  return signalled;
}

bool CWinPlatform::MySignalCond(plat::Event& hEvent, DWORD& status) {
  status = 0;
  DebugPrint(pDebugLog, 15, "    CWinPlatform::MySignalCond SetEvent");
  hEvent.set();
  // A stage's signal is progress for the waits that follow the stages.
  NoteStageProgress();
  return true;
}
