// The emitter library as its users see it: loaded by path, "Emit" bound by name, one
// line per call in the maker's log file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/base/Module.h"
#include "platform/plx/diagnostics/Emitter.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace fsys = std::filesystem;
using plat::plx::EmitFunction;

// Each test gets a fresh machine root and its own binding of the entry point. m_emit points into
// the loaded library, so it is to be used only while m_module is held.
class Emitter : public ::testing::Test {
 protected:
  void SetUp() override {
    m_module = plat::Module::open(NEMRO_EMITTER_PATH);
    // A fatal failure here makes gtest skip the test body, so no test calls through a null m_emit.
    ASSERT_TRUE(m_module);
    m_emit = m_module.symbolAs<EmitFunction>(plat::plx::kEmitEntryName);
    ASSERT_NE(m_emit, nullptr);
  }

  fsys::path logFile(const std::string& maker) const {
    return m_root.path() / "drive_c/ProgramData" / maker / "Diagnostics" / (maker + ".log");
  }

  // A log file that does not exist gives an empty list, so the callers compare the size before
  // they look at lines.
  std::vector<std::string> lines(const std::string& maker) const {
    std::ifstream in(logFile(maker));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Declared first, so the root exists before SetUp loads the library and is destroyed after
  // m_module.
  testsupport::TempMachineRoot m_root;
  plat::Module m_module;
  EmitFunction m_emit = nullptr;
};

TEST_F(Emitter, WritesOneLinePerCall) {
  struct Case {
    int cls;
    const char16_t* message;
    std::string expected;
  };
  // Classes 1, 2 and 4 are written as words, while 3 has no word and appears as its number. CR and
  // LF inside a message become the visible characters \r and \n, which keeps one call on one line;
  // a null message leaves the last field empty.
  const Case cases[] = {
      {1, u"failed", "2024-05-06 07:08:09:010\t11\t22\tError\tFL5180.PLX 5180 LLD\tfailed"},
      {2, u"careful", "2024-05-06 07:08:09:010\t11\t22\tWarning\tFL5180.PLX 5180 LLD\tcareful"},
      {4, u"<a>\r\n<b/>\r\n</a>",
       "2024-05-06 07:08:09:010\t11\t22\tInfo\tFL5180.PLX 5180 LLD\t<a>\\r\\n<b/>\\r\\n</a>"},
      {3, u"\u00e9t\u00e9", "2024-05-06 07:08:09:010\t11\t22\t3\tFL5180.PLX 5180 LLD\t\xC3\xA9t\xC3\xA9"},
      {4, nullptr, "2024-05-06 07:08:09:010\t11\t22\tInfo\tFL5180.PLX 5180 LLD\t"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(m_emit(u"Merrowind", c.cls, 11, 22, u"2024-05-06 07:08:09:010", u"FL5180.PLX 5180 LLD", c.message), 0);
  const auto written = lines("Merrowind");
  // Fatal on purpose: the loop below indexes cases by the position of the written line.
  ASSERT_EQ(written.size(), std::size(cases));
  for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], cases[i].expected);
}

TEST_F(Emitter, RefusesMakersThatAreNoPlainFolderName) {
  // The cast gives the null entry the same type as the literals, which the braced list needs to
  // deduce its element type.
  for (const char16_t* maker : {static_cast<const char16_t*>(nullptr), u"", u".", u"..", u"a\\b", u"../x", u"C:x"}) {
    EXPECT_EQ(m_emit(maker, 1, 1, 1, u"t", u"f", u"m"), -1);
  }
  // Refusing must also leave nothing behind: "../x" taken as a folder under ProgramData would end
  // up at drive_c/x.
  EXPECT_FALSE(fsys::exists(m_root.path() / "drive_c/ProgramData/x"));
  EXPECT_FALSE(fsys::exists(m_root.path() / "drive_c/x"));
}

TEST_F(Emitter, LinesOfManyThreadsNeverMix) {
  constexpr int kThreads = 8, kLines = 200;
  const std::u16string payload(300, u'x');
  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it while threads run; payload may be captured
  // by reference since all threads are joined before it goes away.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        m_emit(u"Merrowind", 4, 1, static_cast<DWORD>(t), u"ts", u"App.Feature", payload.c_str());
    });
  for (auto& t : threads) t.join();
  const auto written = lines("Merrowind");
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::string tail = "\tInfo\tApp.Feature\t" + std::string(300, 'x');
  for (const auto& line : written) {
    ASSERT_TRUE(line.starts_with("ts\t1\t"));
    ASSERT_TRUE(line.ends_with(tail));
  }
}

}  // namespace
