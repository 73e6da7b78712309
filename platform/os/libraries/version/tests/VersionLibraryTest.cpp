#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/LibrarySearch.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/libraries/version/VersionApi.h"
#include "testsupport/MachineRoot.h"

namespace {

// Binds the three entry points by name from "Version.dll", found beside the test program.
class VersionLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    module = plat::fs::loadLibrary(u"Version.dll");
    ASSERT_TRUE(module) << plat::lastError();
    size = module.symbolAs<GetFileVersionInfoSizeWFn>("GetFileVersionInfoSizeW");
    info = module.symbolAs<GetFileVersionInfoWFn>("GetFileVersionInfoW");
    query = module.symbolAs<VerQueryValueWFn>("VerQueryValueW");
    ASSERT_TRUE(size && info && query);
  }

  // The FileVersion string of a file through the three calls, as version readers do.
  std::u16string fileVersion(const std::u16string& file) {
    DWORD handle = 1;
    const DWORD n = size(file.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    if (n == 0) return u"<none>";
    std::vector<BYTE> block(n);
    if (!info(file.c_str(), 0, n, block.data())) return u"<info failed>";
    void* value = nullptr;
    unsigned len = 0;
    if (!query(block.data(), u"\\VarFileInfo\\Translation", &value, &len) || len < 4) return u"<no translation>";
    const auto* tr = static_cast<const WORD*>(value);
    char buf[64];
    snprintf(buf, sizeof buf, "\\StringFileInfo\\%04x%04x\\FileVersion", tr[0], tr[1]);
    if (!query(block.data(), plat::toUtf16(buf).c_str(), &value, &len)) return u"<no value>";
    return static_cast<const char16_t*>(value);
  }

  testsupport::TempMachineRoot root;
  plat::Module module;
  GetFileVersionInfoSizeWFn size = nullptr;
  GetFileVersionInfoWFn info = nullptr;
  VerQueryValueWFn query = nullptr;
};

TEST_F(VersionLibrary, ReadsTheStampedFileVersion) {
  const auto self = plat::toUtf16(plat::mainExecutablePath().string());
  EXPECT_EQ(fileVersion(self), u"4, 2, 0, 17");
}

TEST_F(VersionLibrary, FindsABareNameAlongTheSearchOrder) {
  // The library itself is found in the machine's system folder.
  EXPECT_EQ(fileVersion(u"VERSION.DLL"), u"10, 0, 0, 1");
}

TEST_F(VersionLibrary, FailsAsTheSystemDoes) {
  DWORD handle = 0;
  EXPECT_EQ(size(u"C:\\missing\\nothing.dll", &handle), 0u);
  EXPECT_EQ(plat::lastError(), win_error::FileNotFound);

  const auto plain = plat::fs::toHostPath(u"C:\\plain.txt");
  std::ofstream(plain) << "no version record here";
  EXPECT_EQ(size(u"C:\\plain.txt", &handle), 0u);
  EXPECT_EQ(plat::lastError(), win_error::ResourceTypeNotFound);

  EXPECT_EQ(size(nullptr, &handle), 0u);
  // The query trusts the size in the block's own header (a block copied by the info
  // call), so only missing arguments can be refused here.
  void* value = nullptr;
  unsigned len = 0;
  EXPECT_FALSE(query(nullptr, u"\\", &value, &len));
  BYTE zeroed[64] = {};
  EXPECT_FALSE(query(zeroed, u"\\", &value, &len));
}

}  // namespace
