// The driver library with a simulated scanner plugged in: the device list, open and
// close with their records, a busy handle, and the named objects shared with other
// processes (the per-device semaphore and the cross-driver mutex).
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lld/tests/FailingAllocator.h"
#include "platform/os/kernelobjects/Wait.h"
#include "testsupport/ExportsFixture.h"

namespace lldexports {
namespace {

constexpr const char16_t* kInUse = u"The scanner is in use by another application.";
constexpr const char16_t* kSemaphore = u"Global\\FL5180LLD_5&1a2b3c4d&0&1";
constexpr const char16_t* kCtrlMutex =
    u"Global\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}_CtrlMutex";

DWORD Status(ScannerTest& t, const void* h, Outcome* o = nullptr);

// Another process that takes a named object of the scanner when told, says so, and
// gives it back when told. It is started before the driver opens anything, so that
// it inherits none of this process's named objects.
class Holder {
 public:
  enum Kind { Semaphore, Mutex };
  Holder(Kind kind, const char16_t* name)
      : m_take(plat::Event::create(true, false, u"Global\\test_holder_take")),
        m_held(plat::Event::create(true, false, u"Global\\test_holder_held")),
        m_release(plat::Event::create(true, false, u"Global\\test_holder_release")),
        m_child([this, kind, name] {
          if (!plat::wait(m_take, 60000).acquired()) return 3;
          if (kind == Semaphore) {
            plat::Semaphore s = plat::Semaphore::create(1, 1, name);
            if (!plat::wait(s, 30000).acquired()) return 1;
            m_held.set();
            if (!plat::wait(m_release, 60000).acquired()) return 2;
            s.release(1);
          } else {
            plat::Mutex m = plat::Mutex::create(false, name);
            if (!plat::wait(m, 30000).acquired()) return 1;
            m_held.set();
            if (!plat::wait(m_release, 60000).acquired()) return 2;
            m.release();
          }
          return 0;
        }) {}
  void Take() {
    m_take.set();
    EXPECT_TRUE(plat::wait(m_held, 30000).acquired());
  }
  testsupport::ChildEnd Release() {
    m_release.set();
    return m_child.wait();
  }

 private:
  plat::Event m_take;
  plat::Event m_held;
  plat::Event m_release;
  testsupport::ForkedChild m_child;
};

DWORD Status(ScannerTest& t, const void* h, Outcome* out) {
  DWORD status = 0xFFFF;
  std::size_t size = 4;
  Outcome o = t.Call(h, 0x88000008, nullptr, false, nullptr, 0, &status, &size);
  if (out) *out = std::move(o);
  return status;
}

class Scanner : public ScannerTest {
 public:
  using ScannerTest::Call;
};

TEST_F(Scanner, DeviceListNamesThePluggedScanner) {
  Outcome o = Call(nullptr, 0x20000003);
  EXPECT_EQ(o.ok, 1);
  EXPECT_EQ(o.xmlOut.view(), u"<DeviceList ScannerModel=\"FL5180\">\r\n\t<DeviceID ID=\"0\"><![CDATA[" + path +
                                 u"]]></DeviceID>\r\n</DeviceList>");
  server->unplug();
  Outcome gone = Call(nullptr, 0x20000003);
  EXPECT_EQ(gone.xmlOut.view(), u"<DeviceList ScannerModel=\"FL5180\">\r\n</DeviceList>");
}

TEST_F(Scanner, OpenStatusAndCloseWithTheirRecords) {
  plat::Event wakeup = plat::Event::create(false, false, u"Global\\FL5180LLD_WakeupTransactionScanner 2");
  ASSERT_TRUE(wakeup);
  Outcome opened;
  handle = Open(&opened);
  ASSERT_NE(handle, nullptr) << plat::toUtf8(opened.record.view());
  EXPECT_EQ(opened.ok, 1);
  EXPECT_EQ(opened.record.view(), Record(0, u"OK"));
  // The open tells the service that the device was used.
  EXPECT_EQ(plat::wait(wakeup, 0).status, plat::WaitStatus::Signalled);

  Outcome st;
  EXPECT_EQ(Status(*this, handle, &st), 1u);
  EXPECT_EQ(st.record.view(), Record(0, u"OK"));
  DWORD untouched = 0xABCD;
  std::size_t two = 2;
  Outcome small = Call(handle, 0x88000008, nullptr, false, nullptr, 0, &untouched, &two);
  EXPECT_EQ(small.record.view(), Record(0x8005, u"An LLD function has received an invalid parameter."));
  EXPECT_EQ(untouched, 0xABCDu);

  // A refused flag check gives the handle back: the next call on it goes through.
  Outcome noXml = Call(handle, 0xA0000009, nullptr, false);
  EXPECT_EQ(noXml.record.view(), Record(0x8005, u"An LLD function has received an invalid parameter."));
  EXPECT_EQ(Status(*this, handle), 1u);

  Outcome unknown = Call(handle, 0x80000099);
  EXPECT_EQ(unknown.record.view(), Record(0x800A, u"The requested function is not implemented in the LLD."));
  Outcome firmware = Call(handle, 0xA0000011);
  EXPECT_EQ(firmware.ok, 1);
  EXPECT_FALSE(firmware.xmlOut.view().empty());
  Outcome background = Call(handle, 0xA000001D, nullptr, true);
  EXPECT_EQ(background.record.view(), Record(0x8005, u"An LLD function has received an invalid parameter."));

  // The image transfer needs a locked scanner.
  BYTE buffer[64];
  std::size_t size = sizeof buffer;
  DWORD boundary = 0;
  BSTR meta = nullptr;
  EXPECT_EQ(read(handle, buffer, &size, &meta, &boundary), 0);
  CComBSTR metaOwned;
  metaOwned.Attach(meta);
  EXPECT_EQ(metaOwned.view(), Record(0x8007, u"Wrong command sequence"));

  Outcome closed = Call(handle, 0x80000005);
  EXPECT_EQ(closed.ok, 1);
  EXPECT_EQ(closed.record.view(), Record(0, u"Unknown Error Code"));
  Outcome stale = Call(handle, 0x88000008, nullptr, false, nullptr, 0, &untouched, &two);
  EXPECT_EQ(stale.record.view(), Record(0x8003, u"An invalid device handle has been passed to the LLD."));
  handle = nullptr;

  // The service withdraws the online event: the device cannot be opened.
  online.reset();
  Outcome offline;
  EXPECT_EQ(Open(&offline), nullptr);
  EXPECT_EQ(offline.record.view(), Record(0x8000, u"Cannot connect to the scanner."));
}

// A handle names one open. Once closed it is refused as invalid, also when a later
// open's object takes the closed one's place in memory: it never reaches that object,
// neither for a query, nor a read, nor a close.
TEST_F(Scanner, ClosedHandleNeverReachesALaterOpen) {
  const std::u16string invalid = Record(0x8003, u"An invalid device handle has been passed to the LLD.");
  std::vector<const void*> closed;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    handle = Open();
    ASSERT_NE(handle, nullptr);
    for (const void* old : closed) {
      EXPECT_NE(old, handle) << "a closed handle was given out again";
      Outcome stale;
      EXPECT_EQ(Status(*this, old, &stale), 0xFFFFu);
      EXPECT_EQ(stale.record.view(), invalid);
      BYTE buffer[8];
      std::size_t size = sizeof buffer;
      DWORD boundary = 0;
      BSTR meta = nullptr;
      EXPECT_EQ(read(old, buffer, &size, &meta, &boundary), 0);
      CComBSTR metaOwned;
      metaOwned.Attach(meta);
      EXPECT_EQ(metaOwned.view(), invalid);
      EXPECT_EQ(Call(old, 0x80000005).record.view(), invalid);
    }
    // The stale calls left the open handle as it was.
    EXPECT_EQ(Status(*this, handle), 1u);
    ASSERT_EQ(Call(handle, 0x80000005).ok, 1);
    closed.push_back(handle);
    handle = nullptr;
  }
}

// An allocation that fails inside a call throws out of the scanner object: the export
// answers with the general failure, and the handle is given back all the same, so the
// next call on it goes through.
TEST_F(Scanner, ExceptionInsideACallGivesTheHandleBack) {
  const std::u16string failure = Record(0x8002, u"The LLD has stopped responding or an unexpected error has occurred.");
  for (const bool viaRead : {false, true}) {
    SCOPED_TRACE(viaRead ? "Read" : "Control");
    handle = Open();
    ASSERT_NE(handle, nullptr);
    DWORD status = 0;
    std::size_t size = 4;
    BYTE buffer[8];
    std::size_t bufferSize = sizeof buffer;
    DWORD boundary = 0;
    BSTR error = nullptr;
    FailNextAllocation();
    const int ok = viaRead ? read(handle, buffer, &bufferSize, &error, &boundary)
                           : control(handle, 0x88000008, nullptr, nullptr, nullptr, 0, &status, &size, &error);
    const bool armed = AllocationFailureArmed();
    CComBSTR errorOwned;
    errorOwned.Attach(error);
    ASSERT_FALSE(armed) << "the call allocated nothing";
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(errorOwned.view(), failure);
    Outcome next;
    EXPECT_EQ(Status(*this, handle, &next), 1u);
    EXPECT_EQ(next.record.view(), Record(0, u"OK"));
    EXPECT_EQ(Call(handle, 0x80000005).ok, 1);
    handle = nullptr;
  }
}

TEST_F(Scanner, LockAndUnlockFollowTheStatus) {
  handle = Open();
  ASSERT_NE(handle, nullptr);
  // A second handle on the same device, opened while nobody holds it.
  second = Open();
  ASSERT_NE(second, nullptr);
  const DWORD wait = 0;
  Outcome shortIn = Call(handle, 0x90000001, nullptr, false, &wait, 3);
  EXPECT_EQ(shortIn.record.view(), Record(0x8005, u"An LLD function has received an invalid parameter."));
  EXPECT_EQ(Call(handle, 0x80000002).record.view(), Record(0x8007, u"Wrong command sequence"));
  EXPECT_EQ(Call(handle, 0x90000001, nullptr, false, &wait, 4).ok, 1);
  EXPECT_EQ(Status(*this, handle), 2u);
  EXPECT_EQ(Call(handle, 0x90000001, nullptr, false, &wait, 4).record.view(),
            Record(0x8007, u"Wrong command sequence"));
  // The second handle cannot lock while the first holds the device.
  EXPECT_EQ(Call(second, 0x90000001, nullptr, false, &wait, 4).record.view(), Record(0x8008, kInUse));
  EXPECT_EQ(Call(handle, 0x80000002).ok, 1);
  EXPECT_EQ(Call(second, 0x90000001, nullptr, false, &wait, 4).ok, 1);
  // Closing a locked handle gives the device back.
  EXPECT_EQ(Call(second, 0x80000005).ok, 1);
  second = nullptr;
  EXPECT_EQ(Call(handle, 0x90000001, nullptr, false, &wait, 4).ok, 1);
}

// While one thread's call waits for the device, every call on the same handle from
// another thread is refused at once; afterwards the handle serves again.
TEST_F(Scanner, BusyHandleIsRefusedFromASecondThread) {
  Holder other(Holder::Semaphore, kSemaphore);
  handle = Open();
  ASSERT_NE(handle, nullptr);
  other.Take();

  const DWORD zero = 0;
  EXPECT_EQ(Call(handle, 0x90000001, nullptr, false, &zero, 4).record.view(), Record(0x8008, kInUse));

  std::atomic<int> lockOk{-1};
  std::u16string lockRecord;
  std::thread locker([&] {
    const DWORD wait = 600000;  // bounded only by the other process letting go
    // A refusal while the main thread's query holds the handle is retried: only
    // the other process's semaphore may keep this call waiting. Retries stop after
    // 30 s so that a handle refused for good fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      Outcome o = Call(handle, 0x90000001, nullptr, false, &wait, 4);
      if (o.record.view() == Record(0x8008, kInUse) && std::chrono::steady_clock::now() < deadline) continue;
      lockRecord = o.record.view();
      lockOk = o.ok;
      break;
    }
  });
  // The locker holds the handle until the semaphore is free: a status query finds it busy.
  Outcome busy;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    Status(*this, handle, &busy);
  } while (busy.record.view() != Record(0x8008, kInUse) && lockOk.load() == -1 &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(busy.record.view(), Record(0x8008, kInUse)) << "no status query found the handle busy within 30 s";
  BYTE buffer[8];
  std::size_t size = sizeof buffer;
  DWORD boundary = 5;
  BSTR meta = nullptr;
  EXPECT_EQ(read(handle, buffer, &size, &meta, &boundary), 0);
  CComBSTR metaOwned;
  metaOwned.Attach(meta);
  EXPECT_EQ(metaOwned.view(), Record(0x8008, kInUse));
  EXPECT_EQ(boundary, 5u);
  Outcome closing = Call(handle, 0x80000005);
  EXPECT_EQ(closing.record.view(), Record(0x8008, kInUse));

  EXPECT_EQ(other.Release(), 0);
  locker.join();
  EXPECT_EQ(lockOk.load(), 1) << plat::toUtf8(lockRecord);
  EXPECT_EQ(Status(*this, handle), 2u);
}

// The device-core library of the same scanner holds the cross-driver mutex in another
// process: the lock is refused, and the semaphore it had taken is given back.
TEST_F(Scanner, CrossDriverMutexHeldByAnotherProcess) {
  Holder deviceCore(Holder::Mutex, kCtrlMutex);
  handle = Open();
  ASSERT_NE(handle, nullptr);
  deviceCore.Take();
  const DWORD zero = 0;
  EXPECT_EQ(Call(handle, 0x90000001, nullptr, false, &zero, 4).record.view(), Record(0x8008, kInUse));
  EXPECT_EQ(Status(*this, handle), 1u);
  plat::Semaphore device = plat::Semaphore::open(kSemaphore);
  ASSERT_TRUE(device);
  ASSERT_TRUE(plat::wait(device, 0).acquired());
  device.release(1);

  EXPECT_EQ(deviceCore.Release(), 0);
  EXPECT_EQ(Call(handle, 0x90000001, nullptr, false, &zero, 4).ok, 1);
  // While the driver holds the device, the device core's mutex is taken (by the
  // thread that locked: another thread finds it owned).
  bool taken = false;
  std::thread probe([&] {
    plat::Mutex m = plat::Mutex::open(kCtrlMutex);
    taken = m && plat::wait(m, 0).status == plat::WaitStatus::Timeout;
  });
  probe.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(Call(handle, 0x80000002).ok, 1);
}

// At every exclusive open the device's power times are brought into the limits of the
// description, of the model's SleepTime override and of the power-off switch. The
// rows run in order on one device: each starts from what the row before left.
TEST_F(Scanner, PowerTimesAreBroughtIntoTheirLimitsAtOpen) {
  namespace reg = plat::registry;
  SetDriverKeyValue(u"HAL_MODEL", u"FL5180HV");
  struct Row {
    const char* what;
    DWORD sleepMin, sleepMax;  // the override; sleepMax 0: no override key
    DWORD disablePowerOff;
    const char16_t* nation;  // the system's location; null: none set
    WORD sleep, off;         // the device's times afterwards
  };
  const Row rows[] = {
      {"factory values within the description's ranges", 0, 0, 0, nullptr, 15, 240},
      {"sleep raised to the override's minimum", 30, 60, 0, nullptr, 30, 240},
      {"power-off switched off by the machine", 30, 60, 1, nullptr, 30, 0},
      {"sleep lowered to the override's maximum; zero off time kept", 1, 10, 0, nullptr, 10, 0},
      {"an inverted override is ignored", 70, 60, 0, nullptr, 10, 0},
      {"a location without zero off time raises it to its minimum", 0, 0, 0, u"94", 10, 30},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      reg::Key key;
      ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, u"Software\\Merrowind\\FL5180HV\\SleepTime",
                                 reg::KEY_ALL_ACCESS | reg::KEY_WOW64_32KEY, key),
                0u);
      if (row.sleepMax != 0) {
        ASSERT_EQ(key.setDword(u"Min", row.sleepMin), 0u);
        ASSERT_EQ(key.setDword(u"Max", row.sleepMax), 0u);
      } else {
        key.deleteValue(u"Min");
        key.deleteValue(u"Max");
      }
      reg::Key maker;
      ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, u"Software\\Merrowind",
                                 reg::KEY_ALL_ACCESS | reg::KEY_WOW64_64KEY, maker),
                0u);
      ASSERT_EQ(maker.setDword(u"DisablePowerOff", row.disablePowerOff), 0u);
      if (row.nation) {
        reg::Key geo;
        ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Geo",
                                   reg::KEY_ALL_ACCESS, geo),
                  0u);
        ASSERT_EQ(geo.setString(u"Nation", row.nation), 0u);
      }
    }
    Outcome opened;
    handle = Open(&opened);
    ASSERT_NE(handle, nullptr) << plat::toUtf8(opened.record.view());
    EXPECT_EQ(engine->nvram().powerSavingTime, row.sleep);
    EXPECT_EQ(engine->nvram().powerOffTime, row.off);
    EXPECT_EQ(engine->powerOffMinutes(), row.off);
    EXPECT_EQ(Call(handle, 0x80000005).ok, 1);
    handle = nullptr;
  }
}

// A device held elsewhere opens shared once this process has the device's data: the
// open waits out the command time-out (30 s for this model), then takes the cached
// identity without a command to the device.
TEST_F(Scanner, HeldDeviceOpensSharedWithTheCachedData) {
  Holder other(Holder::Semaphore, kSemaphore);
  handle = Open();
  ASSERT_NE(handle, nullptr);
  Outcome firmware = Call(handle, 0xA0000011);
  other.Take();
  const std::size_t commandsBefore = engine->commandLog().size();
  Outcome opened;
  second = Open(&opened);
  ASSERT_NE(second, nullptr) << plat::toUtf8(opened.record.view());
  EXPECT_NE(second, handle);
  EXPECT_EQ(engine->commandLog().size(), commandsBefore);
  EXPECT_EQ(Status(*this, second), 1u);
  EXPECT_EQ(Call(second, 0xA0000011).xmlOut.view(), firmware.xmlOut.view());
  // The shared object cannot take the device while the other process holds it.
  const DWORD zero = 0;
  EXPECT_EQ(Call(second, 0x90000001, nullptr, false, &zero, 4).record.view(), Record(0x8008, kInUse));
  EXPECT_EQ(other.Release(), 0);
  EXPECT_EQ(Call(second, 0x90000001, nullptr, false, &zero, 4).ok, 1);
  EXPECT_EQ(Call(second, 0x80000002).ok, 1);
}

}  // namespace
}  // namespace lldexports
