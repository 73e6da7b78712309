// The button poller's session-state steps: the firmware updater's start and end, and the
// start and stop of the button thread.
#include "hal/PollerSessionState.h"

#include "common/Utilities.h"
#include "platform/os/base/CommandLine.h"
#include "platform/os/kernelobjects/Wait.h"
#include "platform/plx/sessions/SessionLauncherClass.h"

CPollerSessionState::CPollerSessionState(CLogClient& log, IPollerSessionHost& host, const std::u16string& symbolicName,
                                         const std::u16string& firmwareUpdater)
    : m_log(log), m_host(host), m_symbolicName(symbolicName), m_firmwareUpdater(firmwareUpdater) {}

void CPollerSessionState::OnSessionEvent(DWORD eventType) {
  // The control handler and the service thread may both deliver events to the poller.
  std::lock_guard events(m_events);
  if ((eventType == 1 || eventType == 5 || eventType == 0x8000) && m_host.IsFirmwareUpdateNeeded()) LaunchUpdater();
  if ((eventType == 0x8004 || eventType == 0) && m_updaterProcessId != 0) {
    CloseUpdater();
    m_updaterProcessId = 0;
  }
  if (eventType == 0x8000 && !HasThread()) StartThreadForEvent();
  if ((eventType == 0 || eventType == 0x4004 || eventType == 0x8004) && HasThread()) StopThreadForEvent();
}

void CPollerSessionState::LaunchUpdater() {
  // The updater is a program of the maker's folder: a name that leads out of it is not run.
  if (m_firmwareUpdater.empty() || m_firmwareUpdater.find_first_of(u"\\/:\"") != std::u16string::npos ||
      m_firmwareUpdater == u"..") {
    m_log.ErrorLine(u"Firmware updater not started: \"%s\" is not a program name", m_firmwareUpdater);
    return;
  }
  plat::com::ComPtr<plat::plx::IPLXSessionLauncher> launcher;
  if (FAILED(m_host.CreateInConsoleSession(plat::plx::CLSID_PLXSessionLauncher, plat::plx::IID_IPLXSessionLauncher,
                                           launcher.putVoid())) ||
      !launcher)
    return;
  // Without the maker's folder the bare name would be started from the working folder.
  std::u16string folder;
  if (!GetCommonFilesX86MakerFolder(folder)) {
    m_log.ErrorLine(u"Firmware updater not started: the maker's common-files folder cannot be found");
    return;
  }
  // The launcher splits the line into the program and an argument list; no shell runs.
  // The program is quoted, so that no shorter path within the folder's blanks is taken,
  // and the device's name is one argument whatever it holds.
  CComBSTR line(u"\"" + folder + m_firmwareUpdater + u"\" " + plat::quoteArgument(m_symbolicName) + u" 1");
  LONG result = 0;
  LONG pid = 0;
  m_updaterProcessId = 0;
  launcher->Launch(line.m_str, 0, &result, &pid);
  m_updaterProcessId = static_cast<DWORD>(pid);
}

void CPollerSessionState::CloseUpdater() {
  plat::com::ComPtr<plat::plx::IPLXSessionLauncher> launcher;
  if (FAILED(m_host.CreateInConsoleSession(plat::plx::CLSID_PLXSessionLauncher, plat::plx::IID_IPLXSessionLauncher,
                                           launcher.putVoid())) ||
      !launcher)
    return;
  CComBSTR name(m_firmwareUpdater);
  launcher->Terminate(name.m_str, 0, static_cast<LONG>(m_updaterProcessId));
}

void CPollerSessionState::StartThreadForEvent() {
  if (!m_host.IsLoaded()) return;
  plat::Event stop = plat::Event::create(false, false);
  plat::Event started = plat::Event::create(false, false);
  if (!stop || !started) return;
  m_host.OpenButtonDevice();
  stop.reset();
  started.reset();
  m_running.store(true);
  {
    std::lock_guard guard(m_threadLock);
    m_stopEvent = stop;
    m_startedEvent = started;
  }
  plat::Thread thread = plat::Thread::start([this] {
    try {
      return m_host.ButtonThread();
    } catch (...) {
      return static_cast<DWORD>(-1);
    }
  });
  {
    std::lock_guard guard(m_threadLock);
    m_thread = thread;
  }
  if (!thread) {
    m_host.CloseButtonDevice();
    m_host.UnloadDriver();
    return;
  }
  const DWORD waited = WaitWithMessagePump(started, 60000);
  if (waited == plat::WaitObject0 && m_running.load()) return;
  // The thread did not come up: it is asked to end and waited for, never killed.
  stop.set();
  AwaitThreadEnd();
  {
    std::lock_guard guard(m_threadLock);
    m_thread.close();
  }
  m_host.CloseButtonDevice();
  m_host.UnloadDriver();
}

void CPollerSessionState::StopThreadForEvent() {
  plat::Event stop;
  {
    std::lock_guard guard(m_threadLock);
    stop = m_stopEvent;
  }
  if (stop) stop.set();
  AwaitThreadEnd();
  {
    std::lock_guard guard(m_threadLock);
    m_thread.close();
    if (m_stopEvent) m_stopEvent.reset();
    m_stopEvent.close();
    m_startedEvent.close();
  }
  m_host.CloseButtonDevice();
}

void CPollerSessionState::AwaitThreadEnd() {
  plat::Thread thread;
  {
    std::lock_guard guard(m_threadLock);
    thread = m_thread;
  }
  if (!thread) return;
  if (WaitWithMessagePump(thread, 60000) == plat::WaitObject0) return;
  m_log.WarnLine(u"ButtonThread did not end within 60 seconds; still waiting for it");
  thread.join();
}

void CPollerSessionState::StartThread() {
  std::lock_guard events(m_events);
  if (!HasThread()) StartThreadForEvent();
}

void CPollerSessionState::StopThread() {
  std::lock_guard events(m_events);
  if (HasThread()) StopThreadForEvent();
}

bool CPollerSessionState::HasThread() const {
  std::lock_guard guard(m_threadLock);
  return static_cast<bool>(m_thread);
}

CPollerSessionState::ThreadEvents CPollerSessionState::Events() const {
  std::lock_guard guard(m_threadLock);
  return ThreadEvents{m_stopEvent, m_startedEvent};
}
