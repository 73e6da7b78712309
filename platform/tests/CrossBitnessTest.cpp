// One 32-bit and one 64-bit process on one machine root: named objects, mappings,
// services and the registry's views as both see them. This program is the 32-bit side;
// it starts the 64-bit peer program of the other build (and the 32-bit one of its own).
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/LibrarySearch.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/kernelobjects/FileMapping.h"
#include "platform/os/kernelobjects/KernelObject.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Wait.h"
#include "platform/os/registry/Key.h"
#include "platform/os/services/ServiceManager.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RunProgram.h"

namespace {

namespace reg = plat::registry;
namespace svc = plat::services;
using testsupport::runProgram;

const std::string kPeer64 = PEER_OTHER;
const std::string kPeer32 = PEER_SAME;
// The bound of a wait on a peer: a 32-bit one starts under the user-mode emulator, which on a
// loaded machine takes many times its few seconds.
constexpr DWORD kPeerWaitMs = 2 * testsupport::kLongWaitMs;

// A peer left running in the background (it waits or holds something).
class BackgroundPeer {
 public:
  explicit BackgroundPeer(std::vector<std::string> args)
      : m_child([args]() mutable {
          std::vector<char*> argv;
          for (auto& a : args) argv.push_back(a.data());
          argv.push_back(nullptr);
          ::execv(argv[0], argv.data());
          return 127;
        }) {}
  testsupport::ChildEnd wait() { return m_child.wait(kPeerWaitMs); }
  void kill() { m_child.kill(); }

 private:
  testsupport::ForkedChild m_child;
};

class CrossBitness : public ::testing::Test {
 protected:
  void SetUp() override {
    static_assert(sizeof(void*) == 4, "this side of the test is the 32-bit process");
    ASSERT_TRUE(std::filesystem::exists(kPeer64))
        << kPeer64 << " is missing: build the 64-bit preset (default) before the i386 one";
    const auto r = runProgram({kPeer64, "bitness"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(r.output, "64\n");
  }
  testsupport::TempMachineRoot m_root;
};

TEST_F(CrossBitness, EachWaitsForAnEventTheOtherSets) {
  auto toPeer = plat::Event::create(false, false, u"Global\\FromThirtyTwo");
  auto fromPeer = plat::Event::create(false, false, u"Global\\FromSixtyFour");
  ASSERT_TRUE(toPeer && fromPeer);
  BackgroundPeer peer({kPeer64, "handshake", "Global\\FromThirtyTwo", "Global\\FromSixtyFour"});
  ASSERT_TRUE(toPeer.set());
  EXPECT_EQ(plat::wait(fromPeer, kPeerWaitMs).status, plat::WaitStatus::Signalled) << "the 64-bit peer never answered";
  EXPECT_EQ(peer.wait(), 0);
}

TEST_F(CrossBitness, NamedMutexExcludesTheOtherAndIsAbandonedWhenItsOwnerDies) {
  // The 64-bit process owns the mutex; this process is kept out, then inherits it.
  {
    auto ready = plat::Event::create(true, false, u"Global\\HolderReady64");
    BackgroundPeer holder({kPeer64, "mutex-hold", "Global\\Guard64", "Global\\HolderReady64"});
    ASSERT_EQ(plat::wait(ready, kPeerWaitMs).status, plat::WaitStatus::Signalled);
    auto guard = plat::Mutex::open(u"Global\\Guard64");
    ASSERT_TRUE(guard);
    EXPECT_EQ(plat::wait(guard, 50).status, plat::WaitStatus::Timeout);
    holder.kill();
    EXPECT_EQ(plat::wait(guard, kPeerWaitMs).status, plat::WaitStatus::Abandoned);
    EXPECT_TRUE(guard.release());
  }
  // A 32-bit process owns it; the 64-bit process is kept out, then inherits it.
  {
    auto ready = plat::Event::create(true, false, u"Global\\HolderReady32");
    BackgroundPeer holder({kPeer32, "mutex-hold", "Global\\Guard32", "Global\\HolderReady32"});
    ASSERT_EQ(plat::wait(ready, kPeerWaitMs).status, plat::WaitStatus::Signalled);
    auto keep = plat::Mutex::open(u"Global\\Guard32");  // the object outlives its owner
    ASSERT_TRUE(keep);
    EXPECT_EQ(runProgram({kPeer64, "mutex-wait", "Global\\Guard32", "50"}).status, 1) << "not excluded";
    holder.kill();
    EXPECT_EQ(runProgram({kPeer64, "mutex-wait", "Global\\Guard32", std::to_string(kPeerWaitMs)}).status, 2)
        << "not abandoned";
  }
}

TEST_F(CrossBitness, MappingWrittenByOneIsReadByTheOther) {
  auto mapping = plat::FileMapping::create(8192, u"Global\\SharedPage");
  ASSERT_TRUE(mapping);
  auto view = mapping.map();
  ASSERT_TRUE(view);
  std::strcpy(static_cast<char*>(view.data()), "written by a 32-bit process");
  const auto r = runProgram(
      {kPeer64, "mapping-answer", "Global\\SharedPage", "written by a 32-bit process", "answered by a 64-bit process"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_STREQ(static_cast<const char*>(view.data()) + 1024, "answered by a 64-bit process");
  EXPECT_EQ(mapping.size(), 8192u);
}

// A kernel object whose state was made with another layout is refused by both
// bitnesses with an error, never read.
TEST_F(CrossBitness, ObjectOfAnotherLayoutIsRefusedWithAnError) {
  struct Case {
    off_t offset;  // of the patched word in the object's state
    std::uint32_t value;
  };
  using plat::kdetail::kStateLayoutVersion;
  constexpr std::uint32_t kSize = sizeof(plat::kdetail::ObjectState);
  // An earlier and a later layout version; the sizes of the state when it held a
  // pthread mutex (32- and 64-bit builds), and one word more than now.
  const Case cases[] = {
      {4, kStateLayoutVersion - 1}, {4, kStateLayoutVersion + 1}, {8, 2660}, {8, 2688}, {8, kSize + 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " value " << c.value);
    auto event = plat::Event::create(true, false, u"Global\\LayoutProbe");
    ASSERT_TRUE(event);
    const auto file = m_root.path() / "objects" / "G-LayoutProbe";
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::uint32_t original = 0;
    ASSERT_EQ(::pread(fd, &original, 4, c.offset), 4);
    ASSERT_EQ(::pwrite(fd, &c.value, 4, c.offset), 4);
    for (const auto& peer : {kPeer64, kPeer32}) {
      const auto r = runProgram({peer, "event-open", "Global\\LayoutProbe"});
      EXPECT_NE(r.status, 0) << peer;
      EXPECT_NE(r.output.find("1306"), std::string::npos) << peer << ": " << r.output;
      EXPECT_NE(r.output.find("layout"), std::string::npos) << "refused silently: " << r.output;
    }
    ASSERT_EQ(::pwrite(fd, &original, 4, c.offset), 4);
    ::close(fd);
    const auto r = runProgram({kPeer64, "event-open", "Global\\LayoutProbe"});
    EXPECT_EQ(r.status, 0) << r.output;
  }
}

class CrossBitnessService : public CrossBitness {
 protected:
  void SetUp() override {
    CrossBitness::SetUp();
    const auto folder = m_root.path() / "drive_c" / "Program Files" / "Merrowind";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(TEST_SERVICE_OTHER, folder / "Test Service.exe");
    svc::ServiceControlManager scm;
    ASSERT_EQ(svc::ServiceControlManager::open(svc::SC_MANAGER_ALL_ACCESS, scm), 0u);
    svc::ServiceConfig c;
    c.name = u"BitnessProbe";
    c.startType = svc::SERVICE_DEMAND_START;
    c.imagePath = u"\"C:\\Program Files\\Merrowind\\Test Service.exe\"";
    svc::Service service;
    ASSERT_EQ(scm.createService(c, svc::SERVICE_ALL_ACCESS, service), 0u);
  }
  void TearDown() override {
    if (svc::isRunning(u"BitnessProbe")) svc::stopService(u"BitnessProbe");
  }
};

TEST_F(CrossBitnessService, StartedByOneIsQueriedAndStoppedByTheOther) {
  // Started by the 64-bit process, queried and stopped by this one.
  auto r = runProgram({kPeer64, "service-start", "BitnessProbe"});
  ASSERT_EQ(r.status, 0) << r.output;
  auto status = svc::queryStatus(u"BitnessProbe");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dwCurrentState, svc::SERVICE_RUNNING);
  EXPECT_NE(status->dwProcessId, 0u);
  EXPECT_EQ(svc::stopService(u"BitnessProbe", kPeerWaitMs), 0u);
  r = runProgram({kPeer64, "service-query", "BitnessProbe"});
  EXPECT_EQ(r.output.rfind("STOPPED", 0), 0u) << r.output;

  // Started by this process, queried and stopped by the 64-bit one.
  ASSERT_EQ(svc::startService(u"BitnessProbe"), 0u);
  ASSERT_TRUE(svc::waitForState(u"BitnessProbe", svc::SERVICE_RUNNING, kPeerWaitMs));
  const DWORD pid = svc::queryStatus(u"BitnessProbe")->dwProcessId;
  r = runProgram({kPeer64, "service-query", "BitnessProbe"});
  EXPECT_EQ(r.output, "RUNNING " + std::to_string(pid) + "\n");
  r = runProgram({kPeer64, "service-stop", "BitnessProbe"});
  EXPECT_EQ(r.status, 0) << r.output;
  status = svc::queryStatus(u"BitnessProbe");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dwCurrentState, svc::SERVICE_STOPPED);
}

// HKLM\Software has a view per bitness; HKLM\System is one key for both.
TEST_F(CrossBitness, RegistryViewsFromBothBitnesses) {
  const std::u16string software = u"Software\\Merrowind\\BitnessProbe";
  reg::Key key;
  ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, software, reg::KEY_ALL_ACCESS, key), 0u);
  ASSERT_EQ(key.setDword(u"Written", 32), 0u);  // this process's default view: the 32-bit one
  key.close();

  const std::string path = "Software\\Merrowind\\BitnessProbe";
  EXPECT_EQ(runProgram({kPeer64, "reg-get", "default", path, "Written"}).status, 3) << "seen in the 64-bit view";
  EXPECT_EQ(runProgram({kPeer64, "reg-get", "64", path, "Written"}).status, 3);
  EXPECT_EQ(runProgram({kPeer64, "reg-get", "32", path, "Written"}).output, "32\n");

  ASSERT_EQ(runProgram({kPeer64, "reg-set", "default", path, "Written", "64"}).status, 0);
  DWORD value = 0;
  ASSERT_EQ(reg::Key::open(reg::Hive::LocalMachine, software, reg::KEY_READ, key), 0u);
  ASSERT_EQ(key.getDword(u"Written", value), 0u);
  EXPECT_EQ(value, 32u);
  ASSERT_EQ(reg::Key::open(reg::Hive::LocalMachine, software, reg::KEY_READ | reg::KEY_WOW64_64KEY, key), 0u);
  ASSERT_EQ(key.getDword(u"Written", value), 0u);
  EXPECT_EQ(value, 64u);

  // The imaging-device class key is shared.
  const std::string classKey =
      "SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000";
  ASSERT_EQ(runProgram({kPeer64, "reg-set", "default", classKey, "Shared", "7"}).status, 0);
  ASSERT_EQ(reg::Key::open(reg::Hive::LocalMachine, plat::toUtf16(classKey), reg::KEY_READ, key), 0u);
  ASSERT_EQ(key.getDword(u"Shared", value), 0u);
  EXPECT_EQ(value, 7u);
  ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, plat::toUtf16(classKey), reg::KEY_ALL_ACCESS, key), 0u);
  ASSERT_EQ(key.setDword(u"SharedBack", 8), 0u);
  EXPECT_EQ(runProgram({kPeer64, "reg-get", "default", classKey, "SharedBack"}).output, "8\n");
}

// The ELF class of a file: 1 for 32-bit, 2 for 64-bit, 0 when unreadable.
int elfClass(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char ident[EI_NIDENT] = {};
  in.read(reinterpret_cast<char*>(ident), sizeof ident);
  if (!in || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return 0;
  return ident[EI_CLASS];
}

// The machine's two system folders each hold their bitness's libraries, and a 32-bit
// process that names System32 is given SysWOW64.
TEST_F(CrossBitness, SystemFoldersHoldEachBitnessAndRedirectThe32BitProcess) {
  const auto drive = m_root.path() / "drive_c" / "Windows";
  EXPECT_EQ(elfClass(drive / "System32" / "Version.dll"), ELFCLASS64);
  EXPECT_EQ(elfClass(drive / "SysWOW64" / "Version.dll"), ELFCLASS32);
  EXPECT_EQ(plat::fs::toHostPath(u"C:\\WINDOWS\\system32\\Version.dll"), drive / "SysWOW64" / "Version.dll");
  EXPECT_EQ(plat::fs::toHostPath(u"C:\\Windows\\Sysnative\\Version.dll"), drive / "System32" / "Version.dll");
  const auto found = plat::fs::findLibrary(u"Version.dll");
  EXPECT_EQ(found, drive / "SysWOW64" / "Version.dll");
  auto module = plat::fs::loadLibrary(u"Version.dll");
  EXPECT_TRUE(module) << "the 32-bit Version.dll did not load: " << plat::lastError();
}

// The 64-bit machine program puts both bitnesses' system libraries into a new machine.
TEST_F(CrossBitness, MachineProgramInstallsBothSystemFolders) {
  const auto other = m_root.path() / "second-machine";
  ASSERT_EQ(::setenv("FL5180_MACHINE_ROOT", other.c_str(), 1), 0);
  const auto r = runProgram({MACHINE_TOOL_OTHER, "create"});
  ASSERT_EQ(::setenv("FL5180_MACHINE_ROOT", m_root.path().c_str(), 1), 0);
  ASSERT_EQ(r.status, 0) << r.output;
  const auto windows = other / "drive_c" / "Windows";
  for (const char* library : {"Version.dll", "kernel32.dll", "ADVAPI32.DLL"}) {
    EXPECT_EQ(elfClass(windows / "System32" / library), ELFCLASS64) << library;
    EXPECT_EQ(elfClass(windows / "SysWOW64" / library), ELFCLASS32) << library;
  }
}

}  // namespace
