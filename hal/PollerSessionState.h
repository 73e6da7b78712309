// CPollerSessionState: what the service's button poller keeps across session-state
// events (its button thread with the thread's stop and started events and running flag,
// and the firmware updater it started) and the steps each event takes with them.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "common/LogClient.h"
#include "platform/os/base/Types.h"
#include "platform/os/com/Unknown.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Thread.h"

// What the steps ask of the session object they belong to.
class IPollerSessionHost {
 public:
  virtual bool IsLoaded() const = 0;
  virtual void UnloadDriver() = 0;
  virtual bool OpenButtonDevice() = 0;
  virtual void CloseButtonDevice() = 0;
  // The thread procedure of the button thread.
  virtual DWORD ButtonThread() = 0;
  virtual bool IsFirmwareUpdateNeeded() = 0;
  virtual HRESULT CreateInConsoleSession(REFCLSID clsid, REFIID iid, void** ppv) = 0;

 protected:
  ~IPollerSessionHost() = default;
};

class CPollerSessionState {
 public:
  // log: the session object whose feature the lines go under; symbolicName and
  // firmwareUpdater: the session object's, outliving this object.
  CPollerSessionState(CLogClient& log, IPollerSessionHost& host, const std::u16string& symbolicName,
                      const std::u16string& firmwareUpdater);
  CPollerSessionState(const CPollerSessionState&) = delete;
  CPollerSessionState& operator=(const CPollerSessionState&) = delete;

  // One session-state event: the firmware check with the updater's start (log-on,
  // console connect, session change 0x8000) and end (0x8004, 0), the thread's start
  // (0x8000) and its stop (0, 0x4004, 0x8004).
  void OnSessionEvent(DWORD eventType);
  // The thread started or stopped unless it already runs or is gone.
  void StartThread();
  void StopThread();
  bool HasThread() const;

  // What the running thread works with: its two events, and the flag it raises once it
  // has come up (a start waits for it).
  struct ThreadEvents {
    plat::Event stop;
    plat::Event started;
  };
  ThreadEvents Events() const;
  void SetRunning(bool running) { m_running.store(running); }

 private:
  void LaunchUpdater();
  void CloseUpdater();
  void StartThreadForEvent();
  void StopThreadForEvent();
  // Waits for the thread's end as long as it takes: threads are asked to end, never killed.
  void AwaitThreadEnd();

  CLogClient& m_log;
  IPollerSessionHost& m_host;
  const std::u16string& m_symbolicName;
  const std::u16string& m_firmwareUpdater;
  DWORD m_updaterProcessId = 0;
  // Serializes the event steps (the control handler and the service thread may both
  // deliver events).
  std::mutex m_events;
  // Guards the thread handle and the two events between the starter and a stop.
  mutable std::mutex m_threadLock;
  plat::Thread m_thread;
  plat::Event m_stopEvent;
  plat::Event m_startedEvent;
  std::atomic<bool> m_running{false};
};
