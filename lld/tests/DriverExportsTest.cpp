// The driver library through its exports: what it exports, where the libraries it
// brings in keep their thread-local data, the code-word checks, the result records, the
// handle-less queries, the Read argument checks, and clients that end while the library's
// threads are ending.
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/base/Text.h"
#include "testsupport/ExportsFixture.h"
#include "testsupport/RunProgram.h"

extern char** environ;

namespace lldexports {
namespace {

constexpr const char16_t* kInvalidParameter = u"An LLD function has received an invalid parameter.";
constexpr const char16_t* kInvalidHandle = u"An invalid device handle has been passed to the LLD.";
constexpr const char16_t* kNotImplemented = u"The requested function is not implemented in the LLD.";
constexpr const char16_t* kUnknown = u"Unknown Error Code";

TEST(DriverLibrary, ExportsControlAndReadAndNothingElse) {
  const testsupport::ExportedNames exported = testsupport::exportedNames(FL5180_NM, DriverPath().string());
  ASSERT_EQ(exported.run.status, 0) << exported.run.output;
  EXPECT_EQ(exported.names, (std::set<std::string>{"Control", "Read"})) << exported.run.output;

  testsupport::TempMachineRoot root;
  plat::Module module = plat::Module::open(DriverPath());
  ASSERT_TRUE(module);
  EXPECT_NE(module.symbol("Control"), nullptr);
  EXPECT_NE(module.symbol("Read"), nullptr);
  for (const char* other : {"DispatchControl", "DispatchRead", "GetLastError", "LockScannerClass", "OpenDevice",
                            "CloseAllDevices", "DllMain", "StartDiagnostics"})
    EXPECT_EQ(module.symbol(other), nullptr) << other;
}

// Many clients at once, each loading the library, asking it a few things with no
// scanner (its diagnostics thread starts and is stopped at unload) and returning from
// main: every one ends with status 0, whether it unloads the library itself or leaves
// that to its exit, also in a machine where no named object was ever made (no objects
// folder: the online event the open looks for cannot be found there). A thread that
// outlived what it used, or used what its exit had already destroyed, killed some of them.
TEST(DriverLibrary, ManyClientsThatLoadTheLibraryAndExitAllEndCleanly) {
  constexpr int kClients = 32;
  const struct {
    const char* what;
    const char* mode;
    bool objectsFolder;
  } rows[] = {
      {"unloading the library itself", "close", true},
      {"leaving the unload to the exit", "keep", true},
      {"unloading the library itself, no objects folder", "close", false},
      {"leaving the unload to the exit, no objects folder", "keep", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    testsupport::TempMachineRoot root;
    if (!r.objectsFolder) std::filesystem::remove_all(root.path() / "objects");
    std::string program = FL5180_EXITING_CLIENT;
    std::string argument = r.mode;
    char* argv[] = {program.data(), argument.data(), nullptr};
    std::vector<pid_t> clients;
    for (int i = 0; i < kClients; ++i) {
      pid_t pid = -1;
      ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
      clients.push_back(pid);
    }
    std::vector<std::string> failures;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (const pid_t pid : clients) {
      int status = 0;
      pid_t ended = 0;
      while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        failures.push_back(std::to_string(pid) + ": still running after 2 minutes");
      } else if (ended != pid) {
        failures.push_back(std::to_string(pid) + ": cannot be waited for");
      } else if (WIFSIGNALED(status)) {
        failures.push_back(std::to_string(pid) + ": killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                           strsignal(WTERMSIG(status)) + ")");
      } else if (WEXITSTATUS(status) != 0) {
        failures.push_back(std::to_string(pid) + ": exit status " + std::to_string(WEXITSTATUS(status)));
      }
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kClients
                                  << " clients did not end cleanly: " << ::testing::PrintToString(failures);
  }
}

// An open starts the library's diagnostics, and unloading the library stops them from
// its teardown while the loader holds its lock: by then their thread must need nothing
// of the loader. An unload right after an open, many times over, in a child process
// that must end within a bound.
TEST(DriverLibrary, UnloadingRightAfterAnOpenEnds) {
  testsupport::TempMachineRoot root;
  const std::filesystem::path diagnostics = root.path() / "drive_c/ProgramData/Merrowind/Diagnostics";
  std::filesystem::create_directories(diagnostics);
  std::ofstream(diagnostics / "DiagConfig.ini") << "[FL5180]\nFL5180 LLD API=1\n";
  testsupport::ForkedChild child([] {
    for (int round = 0; round < 100; ++round) {
      plat::Module module = plat::Module::open(DriverPath());
      const auto control = module.symbolAs<ControlFn>("Control");
      if (!control) return 10;
      CComBSTR path(u"\\\\?\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&9#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
      const void* handle = nullptr;
      std::size_t size = sizeof handle;
      BSTR record = nullptr;
      if (control(nullptr, 0x48000004, path.m_str, nullptr, nullptr, 0, &handle, &size, &record) != 0) return 11;
      plat::bstrFree(record);
      module.close();
    }
    return 0;
  });
  EXPECT_EQ(child.wait(120000), 0) << "the process that unloaded the library";
}

// The libraries of this build that a thread reaches only once it uses them: their
// thread-local data has no place in the thread until then.
std::vector<std::string> LibrariesWithPerThreadBlocks() {
  struct Search {
    std::filesystem::path folder;
    std::vector<std::string> found;
  } search{DriverPath().parent_path(), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* arg) {
        auto* s = static_cast<Search*>(arg);
        if (info->dlpi_tls_modid == 0 || info->dlpi_tls_data != nullptr || info->dlpi_name == nullptr) return 0;
        std::error_code ec;
        const std::filesystem::path path(info->dlpi_name);
        if (std::filesystem::equivalent(path.parent_path(), s->folder, ec))
          s->found.push_back(path.filename().string());
        return 0;
      },
      &search);
  return search.found;
}

// The driver is loaded at run time, and so are the stand-in libraries it brings in that
// the program does not link. Their thread-local data must be in every thread's static
// area from the load on: a block the C library allocates at a thread's first use is
// what the leak checker of the address-sanitizer build misreads at exit (one that lands
// at a page offset of 16 is taken for a header of an older C library), and its tracer
// then crashes scanning a range that is not there.
TEST_F(ExportsTest, LoadedLibrariesKeepTheirThreadDataInTheStaticArea) {
  // The device list parses and writes XML on this thread.
  ASSERT_EQ(Call(nullptr, 0x20000003).ok, 1);
  std::vector<std::string> onFirstUse;
  std::thread fresh([&onFirstUse] { onFirstUse = LibrariesWithPerThreadBlocks(); });
  fresh.join();
  EXPECT_TRUE(onFirstUse.empty()) << "thread data allocated at first use in: " << ::testing::PrintToString(onFirstUse);
}

// Every code that needs a device handle refuses a null one before any other check,
// with the handle record, and writes nothing else.
TEST_F(ExportsTest, EveryDeviceCodeRefusesANullHandle) {
  const DWORD codes[] = {0x90000001, 0x80000002, 0x80000005, 0x88000008, 0xA0000009, 0xC800000A, 0xA000000C, 0xC000000D,
                         0xA000000E, 0x80000010, 0xA0000011, 0xD0000012, 0xC8000013, 0xC8000014, 0xD0000015, 0xD0000016,
                         0xD0000017, 0x90000018, 0xB8000019, 0xA000001A, 0xA000001B, 0xA000001D, 0x8000001E, 0xB800001F,
                         0xA0000020, 0x80000021, 0x90000022, 0x90000023, 0xE0000024, 0x80000099};
  for (DWORD code : codes) {
    SCOPED_TRACE(code);
    Outcome o = Call(nullptr, code, u"x", true);
    EXPECT_EQ(o.ok, 0);
    EXPECT_EQ(o.record.view(), Record(0x8003, kInvalidHandle));
    EXPECT_FALSE(o.xmlTouched);
    // An address that was never handed out is no handle either.
    int notAHandle = 0;
    Outcome unlisted = Call(&notAHandle, code, u"x", true);
    EXPECT_EQ(unlisted.record.view(), Record(0x8003, kInvalidHandle));
  }
}

// The flag bits of the handle-less words, each tested alone, in the order of the checks.
TEST_F(ExportsTest, FlagChecksOfHandleLessWords) {
  DWORD word = 0;
  std::size_t size = 8;
  std::size_t zero = 0;
  struct Case {
    const char* what;
    DWORD code;
    const char16_t* xmlIn;
    bool wantXml;
    void* out;
    std::size_t* outSize;
    DWORD expected;
  } cases[] = {
      {"device list without XML out", 0x20000003, nullptr, false, nullptr, nullptr, 0x8005},
      {"namespaces without XML out", 0x20000006, nullptr, false, nullptr, nullptr, 0x8005},
      {"schema without XML in", 0x60000007, nullptr, true, nullptr, nullptr, 0x8005},
      {"schema without XML out", 0x60000007, u"x", false, nullptr, nullptr, 0x8005},
      {"open without path", 0x48000004, nullptr, false, &word, &size, 0x8005},
      {"open without buffer", 0x48000004, u"x", false, nullptr, &size, 0x8005},
      {"open without size", 0x48000004, u"x", false, &word, nullptr, 0x8005},
      {"open with size 0", 0x48000004, u"x", false, &word, &zero, 0x8005},
      {"unknown word with XML out", 0x20000099, nullptr, true, nullptr, nullptr, 0x800A},
      {"unknown word without XML out", 0x20000099, nullptr, false, nullptr, nullptr, 0x8005},
      {"unknown word without flags", 0x00000099, nullptr, false, nullptr, nullptr, 0x800A},
      {"operation number alone", 0x00000003, nullptr, true, nullptr, nullptr, 0x800A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = Call(nullptr, c.code, c.xmlIn, c.wantXml, nullptr, 0, c.out, c.outSize);
    EXPECT_EQ(o.ok, 0);
    EXPECT_EQ(o.record.view(), Record(c.expected, c.expected == 0x8005 ? kInvalidParameter : kNotImplemented));
    EXPECT_FALSE(o.xmlTouched);
  }
}

TEST_F(ExportsTest, WithoutAnErrorSlotNothingHappens) {
  BSTR xml = nullptr;
  EXPECT_EQ(control(nullptr, 0x20000003, nullptr, &xml, nullptr, 0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(xml, nullptr);
  const void* h = reinterpret_cast<const void*>(0x1234);
  std::size_t size = 8;
  EXPECT_EQ(control(nullptr, 0x48000004, nullptr, nullptr, nullptr, 0, &h, &size, nullptr), 0);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(control(nullptr, 0x8000000F, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr), 0);
}

TEST_F(ExportsTest, ResetHardwareIsRefusedBeforeAnyCheck) {
  int notAHandle = 0;
  for (const void* h : {static_cast<const void*>(nullptr), static_cast<const void*>(&notAHandle)}) {
    Outcome o = Call(h, 0x8000000F);
    EXPECT_EQ(o.ok, 0);
    EXPECT_EQ(o.record.view(), Record(32778, kNotImplemented));
  }
}

TEST_F(ExportsTest, DeviceListWithoutScanners) {
  Outcome o = Call(nullptr, 0x20000003);
  EXPECT_EQ(o.ok, 1);
  EXPECT_EQ(o.xmlOut.view(), u"<DeviceList ScannerModel=\"FL5180\">\r\n</DeviceList>");
  EXPECT_EQ(o.record.view(), Record(0, kUnknown));
}

TEST_F(ExportsTest, NamespaceListAndSchemaQueries) {
  Outcome list = Call(nullptr, 0x20000006);
  ASSERT_EQ(list.ok, 1);
  EXPECT_EQ(list.record.view(), Record(0, kUnknown));
  std::u16string text(list.xmlOut.view());
  const std::u16string open = u"<NamespaceList>         <Namespace>";
  const std::u16string sep = u"</Namespace>         <Namespace>";
  const std::u16string close = u"</Namespace>       </NamespaceList>";
  ASSERT_EQ(text.rfind(open, 0), 0u) << plat::toUtf8(text);
  ASSERT_GE(text.size(), close.size());
  ASSERT_EQ(text.substr(text.size() - close.size()), close);
  std::u16string body = text.substr(open.size(), text.size() - open.size() - close.size());
  std::vector<std::u16string> uris;
  for (std::size_t at; (at = body.find(sep)) != std::u16string::npos; body.erase(0, at + sep.size()))
    uris.push_back(body.substr(0, at));
  uris.push_back(body);
  ASSERT_EQ(uris.size(), 4u);
  const char16_t* paths[] = {u"/xmlschemas/1.0/Scanner", u"/xmlschemas/1.0/PLXTypes", u"/xmlschemas/1.0/Transform",
                             u"/xmlschemas/1.0/Document"};
  const std::u16string base = uris[0].substr(0, uris[0].size() - std::u16string(paths[0]).size());
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(uris[i], base + paths[i]);
    // The library carries none of the schemas: a known namespace fails as the driver's failure.
    Outcome schema = Call(nullptr, 0x60000007, uris[i].c_str());
    EXPECT_EQ(schema.ok, 0);
    EXPECT_EQ(schema.record.view(),
              Record(0x8002, u"The LLD has stopped responding or an unexpected error has occurred."));
    EXPECT_FALSE(schema.xmlTouched);
  }
  // Anything else is not a namespace: matched whole and with case.
  const std::u16string others[] = {u"", base, uris[0] + u" ", plat::toUpper(uris[0]), u"Scanner", u"x\" or \"1\"=\"1"};
  for (const std::u16string& other : others) {
    Outcome schema = Call(nullptr, 0x60000007, other.c_str());
    EXPECT_EQ(schema.record.view(), Record(0x8005, kInvalidParameter)) << plat::toUtf8(other);
  }
}

// Without a usable handle the supported-settings code answers with the library's
// device description as stored: the hardware settings with the description's own
// values (no device has filled them), CR LF line ends, no byte-order mark.
TEST_F(ExportsTest, SupportedSettingsAnswerWithoutAHandle) {
  const BYTE notAHandle[8] = {};
  for (const void* h : {static_cast<const void*>(nullptr), static_cast<const void*>(notAHandle)}) {
    Outcome o = Call(h, 0xA000000B);
    EXPECT_EQ(o.ok, 1);
    EXPECT_EQ(o.record.view(), Record(0, kUnknown));
    const std::u16string xml(o.xmlOut.view());
    EXPECT_EQ(xml.rfind(u"<Scanner Name=\"Orbek Feedlark 5180\">\r\n", 0), 0u) << plat::toUtf8(xml.substr(0, 80));
    EXPECT_NE(xml.find(u"<Value Minimum=\"1\" Maximum=\"240\" Step=\"1\" Default=\"15\">15</Value>"),
              std::u16string::npos);
    EXPECT_NE(xml.find(u"</SleepTimeout>\r\n"), std::u16string::npos);
    EXPECT_EQ(xml.find(u'\xFEFF'), std::u16string::npos);
    EXPECT_EQ(xml.find(u'\0'), std::u16string::npos);
  }
  // The other settings codes need a scanner.
  EXPECT_EQ(Call(nullptr, 0xA000000C).record.view(), Record(0x8003, kInvalidHandle));
}

TEST_F(ExportsTest, OpenRefusals) {
  // Too small a handle buffer: nothing is written into it and the size becomes 0.
  BYTE buffer[8];
  std::memset(buffer, 0xAB, sizeof buffer);
  std::size_t size = 7;
  Outcome small = Call(nullptr, 0x48000004, u"\\\\?\\usb#vid_3e8b&pid_5a17#1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
                       false, nullptr, 0, buffer, &size);
  EXPECT_EQ(small.record.view(), Record(0x8005, kInvalidParameter));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(buffer[0], 0xAB);

  // Paths the online check cannot place, and a device whose online event nobody set.
  const char16_t* paths[] = {
      u"\\\\?\\usb#pid_5a17#1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
      u"\\\\?\\usb#vid_3e8b&pid_5a17#1#{00000000-810f-11d0-bec7-08002be2092f}",
      u"\\\\?\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&9#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
      u"",
  };
  for (const char16_t* path : paths) {
    const void* h = reinterpret_cast<const void*>(0x1);
    size = 8;
    Outcome o = Call(nullptr, 0x48000004, path, false, nullptr, 0, &h, &size);
    EXPECT_EQ(o.ok, 0);
    EXPECT_EQ(o.record.view(), Record(0x8000, u"Cannot connect to the scanner.")) << plat::toUtf8(path);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(size, 0u);
  }
}

// The argument checks of Read, in their order; the caller's size and boundary stay.
TEST_F(ExportsTest, ReadArgumentChecks) {
  int notAHandle = 0;
  BYTE buffer[16];
  std::size_t size = sizeof buffer;
  std::size_t zero = 0;
  DWORD boundary = 77;
  struct Case {
    const char* what;
    const void* handle;
    BYTE* buffer;
    std::size_t* size;
    DWORD* boundary;
    DWORD expected;
  } cases[] = {
      {"null handle", nullptr, buffer, &size, &boundary, 0x8003},
      {"null buffer", &notAHandle, nullptr, &size, &boundary, 0x8005},
      {"null size", &notAHandle, buffer, nullptr, &boundary, 0x8005},
      {"size 0", &notAHandle, buffer, &zero, &boundary, 0x8005},
      {"null boundary", &notAHandle, buffer, &size, nullptr, 0x8005},
      {"unlisted handle", &notAHandle, buffer, &size, &boundary, 0x8003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BSTR meta = nullptr;
    EXPECT_EQ(read(c.handle, c.buffer, c.size, &meta, c.boundary), 0);
    CComBSTR owned;
    owned.Attach(meta);
    EXPECT_EQ(owned.view(), Record(c.expected, c.expected == 0x8003 ? kInvalidHandle : kInvalidParameter));
    EXPECT_EQ(boundary, 77u);
    EXPECT_EQ(size, sizeof buffer);
  }
  // Without a slot for the record nothing can be reported.
  EXPECT_EQ(read(nullptr, buffer, &size, nullptr, &boundary), 0);
}

}  // namespace
}  // namespace lldexports
