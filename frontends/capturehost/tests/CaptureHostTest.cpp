// The capture host's command line: the options a job takes, and the combinations it
// refuses before anything is started; a job against a module of the test's own that
// fills the shared raster blocks with what it likes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/ClassIds.h"
#include "frontends/capturehost/CaptureHost.h"
#include "platform/os/base/Guid.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/ClassObject.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/registry/Key.h"
#include "platform/plx/memmgr/MemoryManager.h"
#include "platform/plx/memmgr/MemoryManagerObjects.h"
#include "platform/plx/memmgr/RasterBlockLayout.h"
#include "platform/plx/plxhal/PLXHAL.h"
#include "platform/plx/plxhal/PLXModule.h"
#include "testsupport/MachineRoot.h"

namespace plat::plx::capture {
namespace {

TEST(CaptureHostArguments, OptionsMakeTheJob) {
  CaptureOptions o;
  bool help = true;
  std::string error;
  ASSERT_TRUE(parseCaptureArguments({"--source", "feeder",
                                     "--duplex", "--mode",
                                     "lineart",  "--dpi",
                                     "300",      "--out",
                                     "o",        "--cancel-after-pages",
                                     "2",        "--hold-after-pages",
                                     "1",        "--hold-name",
                                     "h",        "--hold-limit",
                                     "30",       "--block-size",
                                     "65536",    "--blocks",
                                     "4",        "--device",
                                     "SN1",      "--quiet"},
                                    o, help, &error))
      << error;
  EXPECT_FALSE(help);
  EXPECT_TRUE(o.request.feeder);
  EXPECT_TRUE(o.request.duplex);
  EXPECT_EQ(o.request.mode, ColourMode::LineArt);
  EXPECT_EQ(o.request.dpi, 300u);
  EXPECT_EQ(o.outFolder, "o");
  EXPECT_EQ(o.cancelAfterPages, 2u);
  EXPECT_EQ(o.holdAfterPages, 1u);
  EXPECT_EQ(o.holdName, u"h");
  EXPECT_EQ(o.holdLimitMs, 30000u);
  EXPECT_EQ(o.blockSize, 65536u);
  EXPECT_EQ(o.blockCount, 4u);
  EXPECT_EQ(o.device, "SN1");
  EXPECT_TRUE(o.quiet);

  CaptureOptions defaults;
  ASSERT_TRUE(parseCaptureArguments({}, defaults, help, &error));
  EXPECT_EQ(defaults.outFolder, ".");
  EXPECT_TRUE(defaults.request.feeder);
  EXPECT_FALSE(defaults.request.duplex);
  EXPECT_EQ(defaults.holdLimitMs, 300000u);

  // Any resolution is taken here: whether the scanner offers it is checked against its
  // description once the job reads it.
  CaptureOptions fine;
  ASSERT_TRUE(parseCaptureArguments({"--dpi", "9600"}, fine, help, &error)) << error;
  EXPECT_EQ(fine.request.dpi, 9600u);
}

TEST(CaptureHostArguments, RefusedCombinationsSayWhy) {
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } rows[] = {
      {{"--source", "flatbed", "--duplex"}, "one side"},
      {{"--settings", "s.xml", "--mode", "gray"}, "exclude each other"},
      {{"--hold-after-pages", "1"}, "--hold-name"},
      {{"--hold-after-pages", "1", "--hold-name", "a\\b"}, "plain name"},
      {{"--hold-limit", "0"}, "--hold-limit"},
      {{"--hold-limit", "86401"}, "--hold-limit"},
      {{"--dpi", "0"}, "--dpi"},
      {{"--dpi", "-5"}, "--dpi"},
      {{"--dpi", "12x"}, "--dpi"},
      {{"--mode", "sepia"}, "--mode"},
      {{"--source", "tray"}, "--source"},
      {{"--blocks", "0"}, "--blocks"},
      {{"--block-size", "1073741824", "--blocks", "2"}, "2 GiB"},
      {{"--out"}, "missing value"},
      {{"--colour"}, "unknown option"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args.front());
    CaptureOptions o;
    bool help = false;
    std::string error;
    EXPECT_FALSE(parseCaptureArguments(r.args, o, help, &error));
    EXPECT_NE(error.find(r.reason), std::string::npos) << error;
  }
}

// Without an installed suite the host ends with a clear reason and starts nothing.
TEST(CaptureHost, NoScannerNoJob) {
  testsupport::TempMachineRoot root;
  CaptureOptions o;
  o.outFolder = root.path() / "out";
  std::ostringstream out, err;
  EXPECT_EQ(runCapture(o, out, err), kFailed);
  EXPECT_NE(err.str().find("no Feedlark 5180 is plugged in"), std::string::npos) << err.str();
  EXPECT_FALSE(std::filesystem::exists(o.outFolder));
}

// A machine that does not exist is named as missing, with how to make one, not taken for
// a machine without scanners nor for one whose registry is damaged; nothing is made.
TEST(CaptureHost, AMachineThatDoesNotExistIsNamed) {
  testsupport::TempMachineRoot root;
  const std::filesystem::path gone = root.path() / "gone";
  ::setenv("FL5180_MACHINE_ROOT", gone.c_str(), 1);
  CaptureOptions o;
  o.outFolder = root.path() / "out";
  std::ostringstream out, err;
  EXPECT_EQ(runCapture(o, out, err), kFailed);
  ::setenv("FL5180_MACHINE_ROOT", root.path().c_str(), 1);
  EXPECT_EQ(err.str(), "ERROR: no machine root at " + gone.string() +
                           " (fl5180-machine create makes one), so no scanner can be found\n");
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_FALSE(std::filesystem::exists(o.outFolder));
}

// A settings file that cannot be read, or is empty, is a usage error found before any
// scanner is looked for.
TEST(CaptureHost, UnreadableSettingsFileIsAUsageError) {
  testsupport::TempMachineRoot root;
  std::ofstream(root.path() / "empty.xml").flush();
  const struct {
    const char* file;
    const char* reason;
  } rows[] = {{"missing.xml", "cannot read"}, {"empty.xml", "is empty"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    CaptureOptions o;
    o.settingsFile = root.path() / r.file;
    std::ostringstream out, err;
    EXPECT_EQ(runCapture(o, out, err), kUsage);
    EXPECT_NE(err.str().find(r.reason), std::string::npos) << err.str();
  }
}

// An in-process module that plays the service's part: it takes every request and, when
// asked for a payload, writes one committed block whose record claims usedBytes.
class ClaimingModule final
    : public plat::com::RefCounted<plat::com::NoMemberDispatch<IPLXHAL>, plat::com::NoMemberDispatch<IPLXModule>,
                                   plat::com::NoMemberDispatch<IPLXMemMgr>> {
 public:
  struct Calls {
    int unlocks = 0, disconnects = 0, releases = 0;
  };
  ClaimingModule(std::uint64_t usedBytes, Calls& calls) : m_used(usedBytes), m_calls(calls) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IPLXHAL) return plat::com::handOut(static_cast<IPLXHAL*>(this), object);
    if (iid == IID_IPLXModule) return plat::com::handOut(static_cast<IPLXModule*>(this), object);
    if (iid == IID_IPLXMemMgr) return plat::com::handOut(static_cast<IPLXMemMgr*>(this), object);
    return E_NOINTERFACE;
  }
  HRESULT LockScanner(LONG, LONG* status, DWORD) override {
    *status = 0;
    return S_OK;
  }
  HRESULT UnlockScanner(LONG* status) override {
    *status = 0;
    ++m_calls.unlocks;
    return S_OK;
  }
  HRESULT Control(LONG code, BSTR, BSTR*, VARIANT*, VARIANT*) override {
    if (code == PLXHAL_CC_DISCONNECT) ++m_calls.disconnects;
    return S_OK;
  }
  HRESULT Read(BSTR, BSTR, LONG) override { return E_NOTIMPL; }
  HRESULT Configure(IUnknown*, IUnknown*, IUnknown*, IUnknown*, BSTR) override { return S_OK; }
  HRESULT CreateMMFile(BSTR, LONG) override { return S_OK; }
  HRESULT ReleaseMMFile(BSTR) override {
    ++m_calls.releases;
    return S_OK;
  }

  // Writes the first block's record straight into the shared buffer, as another
  // process would, past the checks of the blocks object.
  HRESULT Produce(IUnknown* payload) override {
    plat::com::ComPtr<IRasterBlocks> blocks;
    plat::com::ComPtr<IVBuffer> buffer;
    HRESULT hr = payload->QueryInterface(IID_IRasterBlocks, blocks.putVoid());
    if (FAILED(hr) || FAILED(hr = blocks->GetVBuffer(IID_IVBuffer, buffer.putVoid()))) return hr;
    void* head = nullptr;
    if (FAILED(hr = buffer->Map(0, sizeof(RasterBlocksHeader), &head))) return hr;
    const std::uint64_t recordsOffset = static_cast<RasterBlocksHeader*>(head)->recordsOffset;
    buffer->Unmap(head);
    void* records = nullptr;
    if (FAILED(hr = buffer->Map(recordsOffset, sizeof(BlockRecord), &records))) return hr;
    auto* first = static_cast<BlockRecord*>(records);
    first->usedBytes = m_used;
    first->fields[static_cast<std::size_t>(DescriptorField::Boundary)] = 6;
    first->state = static_cast<std::uint32_t>(BlockState::Committed);
    ++first->commits;
    buffer->Unmap(records);
    return S_OK;
  }

 private:
  const std::uint64_t m_used;
  Calls& m_calls;
};

// A used-bytes count beyond the block's size in the shared record fails the job with
// a clear reason, and everything held on the service's side is given back.
TEST(CaptureHost, BlockClaimingMoreThanItsSizeFailsTheJob) {
  constexpr CLSID kModuleClass = plat::guidConstant("6F1A2C3B-4D5E-4F60-8172-93A4B5C6D7E8");
  constexpr std::uint64_t kBlockSize = 4096;
  const struct {
    const char* what;
    std::uint64_t used;
  } rows[] = {{"one byte over", kBlockSize + 1}, {"beyond any memory", ~0ull}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    testsupport::TempMachineRoot root;
    plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
    ASSERT_EQ(apartment.result(), S_OK);

    plat::devices::DeviceNode node;
    plat::devices::PlugRequest plug;
    plug.serialNumber = u"SN-CLAIM";
    ASSERT_EQ(plat::devices::plugDevice(plug, &node), 0u);
    {
      plat::registry::Key key;
      ASSERT_EQ(plat::registry::Key::create(plat::registry::Hive::LocalMachine, node.driverKey,
                                            plat::registry::KEY_ALL_ACCESS, key),
                0u);
      key.setString(u"HAL_CLSID", plat::guidToString(CLSID_PLXHALFL5180_0));
      key.setString(u"INPROC_CLSID", plat::guidToString(kModuleClass));
    }

    ClaimingModule::Calls calls;
    plat::com::ComPtr<IUnknown> blocksClass, moduleClass;
    ASSERT_EQ(getMemoryManagerClassObject(CLSID_RasterBlocks, IID_IUnknown, blocksClass.putVoid()), S_OK);
    const std::uint64_t used = r.used;
    ASSERT_EQ(plat::com::newClassObject(
                  [used, &calls](IUnknown*, REFIID iid, void** object) {
                    return plat::com::queryNew(new ClaimingModule(used, calls), iid, object);
                  },
                  IID_IUnknown, moduleClass.putVoid()),
              S_OK);
    DWORD blocksCookie = 0, moduleCookie = 0;
    ASSERT_EQ(plat::com::registerClassObject(CLSID_RasterBlocks, blocksClass.get(), plat::com::CLSCTX_INPROC_SERVER,
                                             plat::com::REGCLS_MULTIPLEUSE, &blocksCookie),
              S_OK);
    ASSERT_EQ(plat::com::registerClassObject(kModuleClass, moduleClass.get(), plat::com::CLSCTX_INPROC_SERVER,
                                             plat::com::REGCLS_MULTIPLEUSE, &moduleCookie),
              S_OK);

    // A settings file, so that the module is not asked for the scanner's current settings.
    std::ofstream(root.path() / "settings.xml") << "<Scanner/>";
    CaptureOptions o;
    o.settingsFile = root.path() / "settings.xml";
    o.blockSize = kBlockSize;
    o.blockCount = 2;
    o.quiet = true;
    std::ostringstream out, err;
    int sides = 0;
    const SideHandler count = [&](const SideImage&, std::string*) {
      ++sides;
      return true;
    };
    EXPECT_EQ(runCapture(o, out, err, nullptr, count), kFailed);
    EXPECT_NE(err.str().find("raster block 0 claims " + std::to_string(r.used) + " bytes, more than its 4096"),
              std::string::npos)
        << err.str();
    EXPECT_EQ(sides, 0);
    EXPECT_EQ(calls.releases, 1);
    EXPECT_EQ(calls.unlocks, 1);
    EXPECT_EQ(calls.disconnects, 1);

    EXPECT_EQ(plat::com::revokeClassObject(moduleCookie), S_OK);
    EXPECT_EQ(plat::com::revokeClassObject(blocksCookie), S_OK);
  }
}

}  // namespace
}  // namespace plat::plx::capture
