// The device lock: a mutex in the machine-wide namespace named for the device, shared by
// every process that loads the device core and by the low-level driver of the main
// scanning path, so one scanner never gets commands from two places at once. A
// process-wide state word refuses every other device operation at once while a scan job
// of this process holds its device.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "platform/os/base/Types.h"
#include "platform/os/kernelobjects/SyncObjects.h"

// States of gCtrlState.
inline constexpr DWORD CTRL_IDLE = 0;     // nobody holds a device
inline constexpr DWORD CTRL_COMMAND = 1;  // a device operation holds its device
inline constexpr DWORD CTRL_JOB = 2;      // a scan job's reading thread holds its device for the whole job

// One word for every device of the process.
extern std::atomic<DWORD> gCtrlState;

// The lock of one device: the mutex and a second slot that stays empty.
struct AccessCtrlObject {
  plat::Mutex hMutex;
  plat::Mutex hUnused;
};

// The object name of the current device, of which the device's mutex is named: written by
// the transport that binds the device, handed to InitialAccessCtrl by the engine's
// initialisation. At most kObjectNameSize - 1 characters are kept.
inline constexpr std::size_t kObjectNameSize = 256;
void SetCurrentObjectName(const char* objectName);
std::string CurrentObjectName();

// Makes (or opens) the device's mutex "Global\<objectName>_CtrlMutex" into lock. A
// failure leaves the lock without a mutex; the caller decides what that means.
bool InitialAccessCtrl(AccessCtrlObject* lock, const char* objectName);

// Enters (leave false) or leaves (leave true) the device; callerName is only logged, and
// newState is stored into gCtrlState on success. An enter is refused at once while a job
// holds a device of this process, and after the mutex wait runs out; both set gErrorCode
// to 150.
bool AccessCtrl(AccessCtrlObject* lock, const char* callerName, DWORD newState, bool leave);
// Enters the device as AccessCtrl does; *waited tells whether another holder had it when
// the enter began, so that the caller waited for it.
bool AccessCtrlAfterOthers(AccessCtrlObject* lock, const char* callerName, DWORD newState, bool* waited);

// Closes the lock's mutex.
void ReleaseAccessCtrl(AccessCtrlObject* lock);
