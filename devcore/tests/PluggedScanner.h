// Test fixtures for the USB half of the device core: the bench's simulated Feedlark 5180
// served in this process behind its device socket, and the machine's platform with hooks a test
// sets to relabel listed devices, to follow the device file's use, to make a device drop off
// the bus at a chosen moment and to see a wait for a lock another holds.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devcore/os/WinPlatform.h"
#include "platform/os/base/Text.h"
#include "testsupport/PluggedScanner.h"

namespace devcoretest {

// The simulated scanner in this process is the shared one of the test bench.
using testsupport::InMemoryEngine;
using testsupport::PluggedScanner;

// The machine's platform with a test's hooks around the USB operations and the mutexes.
class HookedPlatform : public CWinPlatform {
 public:
  // Runs on every record of the USB list, e.g. to give a device other ids.
  std::function<void(DevInfoUSB&)> onListed;
  // Runs before every bulk write.
  std::function<void()> beforeWrite;
  // Runs after every release of a mutex, when another waiting program would get it.
  std::function<void()> afterUnlock;
  // Asked before every open of a device file: true makes the open fail.
  std::function<bool()> refuseOpen;
  // Asked before a named (device) mutex is made: true makes it fail as the system's would.
  std::function<bool(const char*)> refuseNamedMutex;

  // Runs before an unnamed (the library's own) mutex is made.
  std::function<void()> beforeUnnamedMutex;
  bool MyCreateMutex(plat::Mutex& mutex, plat::Mutex& unused, DWORD& status, bool global,
                     const char* objectName) override {
    if (global && refuseNamedMutex && refuseNamedMutex(objectName)) {
      mutex = plat::Mutex();
      status = 250;
      return false;
    }
    if (!global && beforeUnnamedMutex) beforeUnnamedMutex();
    return CWinPlatform::MyCreateMutex(mutex, unused, status, global, objectName);
  }
  // Runs after every thread the library starts.
  std::function<void()> afterThreadStart;
  bool CreateNewThread(plat::Thread& thread, ThreadStartRoutine start, void* argument, DWORD& threadId) override {
    const bool started = CWinPlatform::CreateNewThread(thread, start, argument, threadId);
    if (started && afterThreadStart) afterThreadStart();
    return started;
  }
  // Locks asked of a mutex that has not been made (or is gone), from any thread.
  std::atomic<int> locksOfNoMutex{0};
  // Runs after every bulk transfer that went through, with its direction and its bytes.
  std::function<void(bool write, const void* data, DWORD length)> afterTransfer;
  // The device-file operations in order: "open", "open failed", "write", "read", "close".
  std::vector<std::string> trace;

  void GetDeviceList(std::unique_ptr<DevInfoUSB[]>& devices, DWORD& count) override {
    CWinPlatform::GetDeviceList(devices, count);
    if (onListed)
      for (DWORD i = 0; i < count; ++i) onListed(devices[i]);
  }
  bool OpenUSBDevice(DevInfoUSB& device) override {
    if (refuseOpen && refuseOpen()) {
      trace.push_back("open failed");
      return false;
    }
    const bool opened = CWinPlatform::OpenUSBDevice(device);
    trace.push_back(opened ? "open" : "open failed");
    return opened;
  }
  bool USBbulkWrite(DevInfoUSB& device, const void* data, DWORD length) override {
    if (beforeWrite) beforeWrite();
    trace.push_back("write");
    const bool written = CWinPlatform::USBbulkWrite(device, data, length);
    if (written && afterTransfer) afterTransfer(true, data, length);
    return written;
  }
  bool USBbulkRead(DevInfoUSB& device, void* buffer, DWORD length) override {
    trace.push_back("read");
    const bool read = CWinPlatform::USBbulkRead(device, buffer, length);
    if (read && afterTransfer) afterTransfer(false, buffer, length);
    return read;
  }
  // Runs when a mutex is held elsewhere, with the mutex, before the wait for it.
  std::function<void(const plat::Mutex&)> onBlocked;
  bool MyLockMutex(plat::Mutex& hMutex, DWORD& status, bool waitForever) override {
    if (!hMutex) ++locksOfNoMutex;
    if (onBlocked) {
      if (CWinPlatform::MyTryLockMutex(hMutex, status)) return true;
      onBlocked(hMutex);
    }
    return CWinPlatform::MyLockMutex(hMutex, status, waitForever);
  }
  bool MyUnlockMutex(plat::Mutex& hMutex, DWORD& status) override {
    const bool released = CWinPlatform::MyUnlockMutex(hMutex, status);
    if (afterUnlock) afterUnlock();
    return released;
  }
  bool CloseUSBDevice(DevInfoUSB& device) override {
    trace.push_back("close");
    return CWinPlatform::CloseUSBDevice(device);
  }
};

}  // namespace devcoretest
