// The device core's platform layer: every operating-system service the engine and the
// transports need (threads, mutexes, events, USB and SCSI devices, files, memory) goes
// through the one process-wide platform object.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

#include "devcore/os/StageProbe.h"
#include "devcore/records/DevInfo.h"
#include "platform/os/base/Types.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Thread.h"

// The start routine of a thread: its result is the thread's exit code.
using ThreadStartRoutine = unsigned (*)(void* argument);

// The 33 operations. "status" is an out-parameter that mutex and event operations set to
// 0 on success or to the failure's status value; the button operations set gErrorCode.
class CPlatform {
 public:
  virtual ~CPlatform() = 0;

  // Threads.
  virtual bool CreateNewThread(plat::Thread& hThread, ThreadStartRoutine start, void* argument, DWORD& threadId) = 0;
  virtual void DestroyThread(plat::Thread& hThread) = 0;
  [[noreturn]] virtual void EndThread() = 0;

  // Mutexes: local, or named for a device across processes (the second slot stays empty).
  virtual bool MyCreateMutex(plat::Mutex& hMutex, plat::Mutex& hUnused, DWORD& status, bool global,
                             const char* objectName) = 0;
  virtual void MyDestroyMutex(plat::Mutex& hMutex) = 0;
  virtual bool MyLockMutex(plat::Mutex& hMutex, DWORD& status, bool waitForever) = 0;
  // Takes the mutex only when it is free at once; false without a failure when it is held.
  virtual bool MyTryLockMutex(plat::Mutex& hMutex, DWORD& status) = 0;
  virtual bool MyUnlockMutex(plat::Mutex& hMutex, DWORD& status) = 0;

  // Auto-reset events (the second slot stays empty).
  virtual bool MyCreateCond(plat::Event& hEvent, plat::Event& hUnused, DWORD& status, bool global,
                            const char* eventName) = 0;
  virtual void MyDestroyCond(plat::Event& hEvent) = 0;
  virtual bool MyWaitCond(plat::Event& hEvent, DWORD& status, DWORD milliseconds) = 0;
  virtual bool MySignalCond(plat::Event& hEvent, DWORD& status) = 0;

  // Devices. The lists are new arrays that belong to the caller; a count of 0 comes
  // with no array.
  virtual void GetDeviceList(std::unique_ptr<DevInfoUSB[]>& devices, DWORD& count) = 0;
  virtual bool OpenSCSIDevice(DevInfoSCSI& device) = 0;
  virtual bool ProbeUSBDevice(DevInfoUSB& device) = 0;
  // The device's object name (its path without the first four characters), cut to size
  // characters with the terminator.
  virtual void GetSCSIObjectName(const DevInfoSCSI& device, char* name, std::size_t size) = 0;
  virtual void GetUSBObjectName(const DevInfoUSB& device, char* name, std::size_t size) = 0;
  virtual bool OpenUSBDevice(DevInfoUSB& device) = 0;
  virtual bool USBbulkWrite(DevInfoUSB& device, const void* data, DWORD length) = 0;
  virtual bool USBbulkRead(DevInfoUSB& device, void* buffer, DWORD length) = 0;
  virtual bool CloseUSBDevice(DevInfoUSB& device) = 0;
  virtual void CloseSCSIDevice(DevInfoSCSI& device) = 0;
  virtual void CloseUSBDeviceAll(DevInfoUSB& device) = 0;
  virtual bool InitButton(DevInfoUSB& device) = 0;
  virtual bool GetButtonState(DevInfoUSB& device, BYTE* buffer, DWORD length) = 0;
  virtual void GetSCSIDeviceList(std::unique_ptr<DevInfoSCSI[]>& devices, DWORD& count) = 0;

  // Files, named by narrow Windows paths: the job's spill files in the user's temporary
  // folder. They are private to the user and never opened through a link; a file made by
  // CreateNewFile or CreateTempFile is held for its maker until RemoveFile, so a second
  // maker is refused.
  virtual bool ReadFromFile(const char* fileName, ULONGLONG offset, DWORD length, void* buffer) = 0;
  virtual bool WriteToFile(const char* fileName, DWORD length, const void* data) = 0;
  // The user's temporary folder (ending in "\"), with fileName appended when given; an
  // empty text when it does not fit capacity characters.
  virtual void GetTempFilePath(char* path, DWORD capacity, const char* fileName) = 0;
  virtual bool CreateNewFile(const char* fileName) = 0;
  // A new file of its maker's own in the user's temporary folder, as a job's spill file: made
  // under a name no file had (prefix, a random part, ".raw"), never one already there, and
  // that name removed at once, so that no other process opens it and nothing is left behind
  // when the maker ends. The name, written to path (capacity characters with the terminator),
  // stands for the file in the other file operations until RemoveFile. False, with the reason
  // logged and an empty path, when none can be made.
  virtual bool CreateTempFile(char* path, DWORD capacity, const char* prefix) = 0;
  virtual void RemoveFile(const char* fileName) = 0;
  virtual bool ResetFile(const char* fileName) = 0;

  // Total physical memory in bytes.
  virtual ULONGLONG GetTotalMemory() = 0;
};

// The process's platform object: made by GetPlatformObject on first use, deleted by
// DestroyPlatformObject.
extern CPlatform* pPlatform;
CPlatform* GetPlatformObject();
void DestroyPlatformObject();
inline CPlatform& Platform() { return *GetPlatformObject(); }

// A cancel of the running job for the device transfers of the process: while it is raised,
// a transfer on which the device has sent nothing for a slice ends at once instead of
// waiting out its bound. The job's cancel raises it; the start and the end of a job lower it.
void RaiseTransferCancel();
void LowerTransferCancel();
bool TransferCancelRaised();

// The progress of the job's stages, process-wide, for the waits that follow them: every
// signal of a stage's event counts, as does a stage's state change that signals nothing.
// A waiter takes the mark, looks at what it awaits, and waits for the next progress past
// the mark; the wait wakes at once when progress comes and at the latest after its slice.
ULONGLONG StageProgressMark();
void NoteStageProgress();
// True when progress came past mark within milliseconds.
bool WaitStageProgress(ULONGLONG mark, DWORD milliseconds);
// Makes the signal behind them; the library's load does, before its unload step.
void PrepareStageProgress();

// Sleeps the calling thread for ms milliseconds.
inline void SleepMs(unsigned ms) {
  stageprobe::Timer probe(stageprobe::Spent::Sleep);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
