// CButtonPoller: the buttons thread of a locked scanner object, which keeps an interrupt
// read pending on the device and records each report in the process-wide button table,
// and the table operations through which the polls take the recorded presses out.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <string>

#include "common/LogClient.h"
#include "platform/os/base/Types.h"
#include "platform/os/kernelobjects/CriticalSection.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Thread.h"

class CButtonPoller {
 public:
  // One entry per button index: 0 no press recorded, 1 short press, 2 long press.
  static constexpr std::size_t kButtonCount = 16;
  using Presses = std::array<BYTE, kButtonCount>;

  // log: the scanner object whose feature the lines and the thread's trace go under;
  // devicePath: the device file the thread opens (the owner's, outliving the poller).
  CButtonPoller(CLogClient& log, const std::u16string& devicePath);
  ~CButtonPoller();
  CButtonPoller(const CButtonPoller&) = delete;
  CButtonPoller& operator=(const CButtonPoller&) = delete;

  // The thread's end and start events: made at open (false, after logging which one
  // could not be made) and closed at close.
  bool CreateEvents();
  void CloseEvents();

  // Starts the thread and waits for its first pending read (lock): 0, or the lock's
  // result code after logging why. Asks the thread to end and waits for it (unlock,
  // failed lock): 0, or LLD_ERR_FAILURE when it did not end in time.
  DWORD Start();
  DWORD Stop(bool unlocking);
  // Whether a thread is known (started and not yet stopped).
  bool HasThread() const { return static_cast<bool>(m_thread); }

  // A report of the interrupt pipe (bytes of it arrived): a valid report replaces what
  // the table held; only the indices that arrived count.
  void StoreReport(const BYTE (&report)[16], DWORD bytes);
  // The entry of one index, which is cleared; 0 for an index outside the table.
  BYTE TakePress(std::size_t index);
  // Every entry, the table cleared.
  Presses TakePresses();

 private:
  // The thread procedure; ends when the end event is set.
  DWORD Run();

  CLogClient& m_log;
  const std::u16string& m_devicePath;
  plat::Event m_endEvent;
  plat::Event m_startEvent;
  std::atomic<DWORD> m_result{0};
  DWORD m_timeout = 1000;
  // Guards the process-wide table while this object's thread runs.
  plat::CriticalSection m_lock;
  plat::Thread m_thread;
};
