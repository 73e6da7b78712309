// Several processes appending to one maker's log through the emitter library.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/base/Module.h"
#include "platform/plx/diagnostics/Emitter.h"
#include "testsupport/MachineRoot.h"

namespace {

// Each of the four children writes 300 lines of 500-character payloads to the same log, so a write
// that was split or interleaved would break the prefix or the tail of some line.
TEST(EmitterAcrossProcesses, LinesOfSeveralProcessesNeverMix) {
  testsupport::TempMachineRoot root;
  auto module = plat::Module::open(NEMRO_EMITTER_PATH);
  ASSERT_TRUE(module);
  auto emit = module.symbolAs<plat::plx::EmitFunction>(plat::plx::kEmitEntryName);
  ASSERT_NE(emit, nullptr);

  constexpr int kProcesses = 4, kLines = 300;
  const std::u16string payload(500, u'y');
  std::vector<std::unique_ptr<testsupport::ForkedChild>> children;
  for (int p = 0; p < kProcesses; ++p)
    children.push_back(std::make_unique<testsupport::ForkedChild>([&, p] {
      // A child gives up at its first failed call and returns 1, so a refused write shows up in
      // wait() as well as in the line count.
      for (int i = 0; i < kLines; ++i)
        if (emit(u"Merrowind", 2, static_cast<DWORD>(p), 0, u"ts", u"App.Feature", payload.c_str()) != 0) return 1;
      return 0;
    }));
  for (auto& child : children) EXPECT_EQ(child->wait(), 0);

  std::ifstream in(root.path() / "drive_c/ProgramData/Merrowind/Diagnostics/Merrowind.log");
  // The tail starts at the second number because the first is p, which differs from child to
  // child.
  const std::string tail = "\t0\tWarning\tApp.Feature\t" + std::string(500, 'y');
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    ASSERT_TRUE(line.starts_with("ts\t"));
    ASSERT_TRUE(line.ends_with(tail));
  }
  // 4 * 300 = 1200 lines: a lost line lowers the count, a stray line break raises it.
  EXPECT_EQ(count, kProcesses * kLines);
}

}  // namespace
