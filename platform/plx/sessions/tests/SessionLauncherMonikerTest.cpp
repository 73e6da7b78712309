// The session launcher as a service reaches it: a process binds the session moniker
// "Session:Console!clsid:<class>" to the class object of the launcher (registered by
// its library's DllRegisterServer), launches the firmware updater with its argument
// list through one launcher and ends it through another.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <thread>

#include "platform/os/base/Bstr.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/Moniker.h"
#include "platform/os/fs/LibrarySearch.h"
#include "platform/plx/sessions/LaunchRecord.h"
#include "platform/plx/sessions/SessionLauncherClass.h"
#include "platform/plx/sessions/StandInPrograms.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace plat::plx;
using plat::com::ComPtr;

// As the service creates an object in the console session: a bind context, the
// session moniker of the class (its id without braces), its class object, an instance.
HRESULT createInConsoleSession(REFCLSID clsid, REFIID iid, void** object) {
  ComPtr<IBindCtx> context;
  HRESULT hr = plat::com::createBindCtx(0, context.put());
  if (FAILED(hr)) return hr;
  const std::u16string name = u"Session:Console!clsid:" + plat::guidToString(clsid, false);
  ComPtr<IMoniker> moniker;
  ULONG eaten = 0;
  hr = plat::com::mkParseDisplayName(context.get(), name.c_str(), &eaten, moniker.put());
  if (FAILED(hr)) return hr;
  ComPtr<IClassFactory> factory;
  hr = moniker->BindToObject(context.get(), nullptr, IID_IClassFactory, factory.putVoid());
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(nullptr, iid, object);
}

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  void closeEnd(int end) {
    if (fd[end] >= 0) ::close(fd[end]);
    fd[end] = -1;
  }
  template <class T>
  bool put(const T& value) {
    return ::write(fd[1], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
  }
  template <class T>
  bool get(T& value) {
    return ::read(fd[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
  }
};

TEST(SessionLauncherMoniker, AServiceLaunchesAndEndsTheUpdaterThroughLaunchersMadeInTheConsoleSession) {
  testsupport::TempMachineRoot root;
  ASSERT_EQ(installStandInPrograms(std::filesystem::path(PLX_PROGRAM_FOLDER)), 0u);
  const std::u16string folder = makerCommonFilesFolder();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(setStandInBehaviour("PLXFWUpd.exe", {true, 0}));
  {
    plat::Module library = plat::fs::loadLibrary(plat::toUtf16(PLX_LAUNCH_PATH));
    ASSERT_TRUE(library);
    const auto registerServer = library.symbolAs<HRESULT (*)()>("DllRegisterServer");
    ASSERT_TRUE(registerServer);
    ASSERT_EQ(registerServer(), S_OK);
  }

  // The service's process: launches, tells the updater's id, and on the word ends it.
  Pipe launched, go, ended;
  testsupport::ForkedChild service([&] {
    launched.closeEnd(0);
    go.closeEnd(1);
    ended.closeEnd(0);
    plat::com::ApartmentScope apartment(plat::com::COINIT_MULTITHREADED);
    LONG result = 1, pid = 0;
    {
      ComPtr<IPLXSessionLauncher> launcher;
      if (createInConsoleSession(CLSID_PLXSessionLauncher, IID_IPLXSessionLauncher, launcher.putVoid()) != S_OK)
        return 10;
      CComBSTR line(folder + kFirmwareUpdaterFileName + u" " + testsupport::kScannerSymbolicName + u" 1");
      if (launcher->Launch(line.m_str, 0, &result, &pid) != S_OK || result != S_OK || pid <= 0) return 11;
    }
    char word = 0;
    if (!launched.put(pid) || !go.get(word)) return 12;
    ComPtr<IPLXSessionLauncher> launcher;
    if (createInConsoleSession(CLSID_PLXSessionLauncher, IID_IPLXSessionLauncher, launcher.putVoid()) != S_OK)
      return 13;
    CComBSTR name(kFirmwareUpdaterFileName);
    return ended.put(launcher->Terminate(name.m_str, 0, pid)) ? 0 : 14;
  });
  launched.closeEnd(1);
  go.closeEnd(0);
  ended.closeEnd(1);

  LONG pid = 0;
  ASSERT_TRUE(launched.get(pid)) << "the service ended early: " << service.wait();
  std::vector<LaunchRecord> records;
  for (int i = 0; i < 3000 && records.empty(); ++i) {  // written once the updater has started
    records = readLaunchRecords("PLXFWUpd.exe");
    if (records.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].processId, static_cast<DWORD>(pid));
  EXPECT_EQ(records[0].commandName, plat::toUtf8(folder + kFirmwareUpdaterFileName));
  EXPECT_EQ(records[0].arguments, (std::vector<std::string>{plat::toUtf8(testsupport::kScannerSymbolicName), "1"}));
  EXPECT_TRUE(plat::isProcessAlive(static_cast<DWORD>(pid)));

  ASSERT_TRUE(go.put('g'));
  HRESULT terminated = E_FAIL;
  ASSERT_TRUE(ended.get(terminated));
  EXPECT_EQ(terminated, S_OK);
  EXPECT_EQ(service.wait(), 0);
  EXPECT_FALSE(plat::isProcessAlive(static_cast<DWORD>(pid)));
}

}  // namespace
