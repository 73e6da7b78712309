// Entering and leaving the device lock.
#include "devcore/os/AccessCtrl.h"

#include <mutex>

#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/Platform.h"

std::atomic<DWORD> gCtrlState{CTRL_IDLE};

namespace {

// The current device's object name; a binding on one thread may replace it while another
// reads it.
struct ObjectNameText {
  std::mutex guard;
  std::string text;
};
ObjectNameText& CurrentName() {
  static ObjectNameText name;
  return name;
}

// The lock this thread holds and how many enters it has not left yet. An operation made of
// several locked steps holds the lock once around them: the steps' own enters join it, and
// only the operation's last leave lets the device go (and sets the state).
struct HeldLock {
  const AccessCtrlObject* lock = nullptr;
  unsigned depth = 0;
};
thread_local HeldLock tHeld;

// The device's mutex has been taken: the thread holds the lock.
bool Entered(AccessCtrlObject& lock, const char* caller, DWORD newState) {
  if (tHeld.depth == 0) tHeld = {&lock, 1};
  gCtrlState = newState;
  DebugPrint(pDebugLog, 14, "  AccessCtrl (%s) out", caller);
  return true;
}

bool Enter(AccessCtrlObject& lock, const char* caller, DWORD newState, bool* waited = nullptr) {
  if (gCtrlState.load() == CTRL_JOB) {
    DebugPrint(pDebugLog, 14, "AccessCtrl (%s) gCtrlState == CTRL_JOB return FALSE", caller);
    gErrorCode = STATUS_WAIT_FAILED;
    return false;
  }
  if (tHeld.lock == &lock && tHeld.depth > 0) {
    ++tHeld.depth;
    DebugPrint(pDebugLog, 14, "AccessCtrl (%s) held already", caller);
    return true;
  }
  DebugPrint(pDebugLog, 14, "IN  AccessCtrl (%s) in", caller);
  DWORD status = 0;
  if (waited != nullptr) {
    *waited = false;
    if (GetPlatformObject()->MyTryLockMutex(lock.hMutex, status)) return Entered(lock, caller, newState);
    if (status != 0) {
      gErrorCode = STATUS_WAIT_FAILED;
      return false;
    }
    *waited = true;
    DebugPrint(pDebugLog, 1, "AccessCtrl (%s) the device is in another's use: waiting", caller);
  }
  if (!GetPlatformObject()->MyLockMutex(lock.hMutex, status, false)) {
    gErrorCode = STATUS_WAIT_FAILED;
    return false;
  }
  return Entered(lock, caller, newState);
}

// A failed release is only logged by the platform.
bool Leave(AccessCtrlObject& lock, const char* caller, DWORD newState) {
  if (tHeld.lock == &lock && tHeld.depth > 1) {
    --tHeld.depth;
    DebugPrint(pDebugLog, 14, "AccessCtrl (%s) still held", caller);
    return true;
  }
  if (tHeld.lock == &lock) tHeld = {};
  DebugPrint(pDebugLog, 14, "OUT  AccessCtrl (%s) in", caller);
  DWORD status = 0;
  GetPlatformObject()->MyUnlockMutex(lock.hMutex, status);
  gCtrlState = newState;
  DebugPrint(pDebugLog, 14, "  AccessCtrl (%s) out", caller);
  return true;
}

}  // namespace

void SetCurrentObjectName(const char* objectName) {
  const std::string_view text = objectName ? objectName : "";
  ObjectNameText& name = CurrentName();
  std::lock_guard lock(name.guard);
  name.text = text.substr(0, kObjectNameSize - 1);
}

std::string CurrentObjectName() {
  ObjectNameText& name = CurrentName();
  std::lock_guard lock(name.guard);
  return name.text;
}

bool InitialAccessCtrl(AccessCtrlObject* lock, const char* objectName) {
  DebugPrint(pDebugLog, 14, "=>InitialAccessCtrl, object name=%s", objectName ? objectName : "");
  DWORD status = 0;
  const bool created =
      lock != nullptr && GetPlatformObject()->MyCreateMutex(lock->hMutex, lock->hUnused, status, true, objectName);
  DebugPrint(pDebugLog, 14, "<=InitialAccessCtrl=%d", created ? 1 : 0);
  return created;
}

bool AccessCtrl(AccessCtrlObject* lock, const char* callerName, DWORD newState, bool leave) {
  if (lock == nullptr) {
    gErrorCode = STATUS_WAIT_FAILED;
    return false;
  }
  const char* caller = callerName ? callerName : "";
  return leave ? Leave(*lock, caller, newState) : Enter(*lock, caller, newState);
}

void ReleaseAccessCtrl(AccessCtrlObject* lock) {
  if (lock != nullptr) GetPlatformObject()->MyDestroyMutex(lock->hMutex);
}

bool AccessCtrlAfterOthers(AccessCtrlObject* lock, const char* callerName, DWORD newState, bool* waited) {
  if (waited != nullptr) *waited = false;
  if (lock == nullptr) {
    gErrorCode = STATUS_WAIT_FAILED;
    return false;
  }
  return Enter(*lock, callerName ? callerName : "", newState, waited);
}
