// Test fixture: another process of the device core that enters and leaves a device's lock
// when told, for the tests of the lock across processes.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "devcore/os/AccessCtrl.h"
#include "devcore/os/ErrorCode.h"
#include "platform/os/base/Text.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Wait.h"
#include "testsupport/MachineRoot.h"

namespace devcoretest {

inline constexpr DWORD kOtherProcessWaitMs = 30000;

// Another process of the device core: when told, it enters the device and says whether it
// got in; when told again, it leaves (or ends without leaving) and exits. It is started
// before this process makes the device's mutex, so that it inherits none of it.
class OtherProcess {
 public:
  enum Exit { Entered = 0, Refused = 1, NeverTold = 3, NeverReleased = 4 };
  explicit OtherProcess(std::string objectName, bool leave = true)
      : m_take(plat::Event::create(true, false, EventName(u"take"))),
        m_answered(plat::Event::create(true, false, EventName(u"answered"))),
        m_release(plat::Event::create(true, false, EventName(u"release"))),
        m_child([this, objectName, leave] {
          if (!plat::wait(m_take, kOtherProcessWaitMs).acquired()) return int{NeverTold};
          AccessCtrlObject lock;
          const bool entered =
              InitialAccessCtrl(&lock, objectName.c_str()) && AccessCtrl(&lock, "Other", CTRL_COMMAND, false);
          const bool refusedBusy = !entered && gErrorCode.load() == 150;
          m_answered.set();
          if (!plat::wait(m_release, kOtherProcessWaitMs).acquired()) return int{NeverReleased};
          if (entered && leave) AccessCtrl(&lock, "Other", CTRL_IDLE, true);
          return entered ? int{Entered} : refusedBusy ? int{Refused} : 2;
        }) {}
  // Tells it to enter and waits for its answer.
  void Enter() {
    m_take.set();
    EXPECT_TRUE(plat::wait(m_answered, kOtherProcessWaitMs).acquired())
        << "the other process did not answer within 30 s";
  }
  // Lets it leave; its exit status.
  testsupport::ChildEnd Release() {
    m_release.set();
    return m_child.wait();
  }

 private:
  // Names of this instance's own events.
  std::u16string EventName(const char16_t* what) {
    return u"Global\\test_devcore_" + std::u16string(what) + plat::toUtf16(std::to_string(m_number));
  }

  static inline int s_count = 0;
  const int m_number = ++s_count;
  plat::Event m_take;
  plat::Event m_answered;
  plat::Event m_release;
  testsupport::ForkedChild m_child;
};

}  // namespace devcoretest
