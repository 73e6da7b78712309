// What the wrapper's tests share: a machine root with the scanner's data source scripted
// through its script file, the source's trace read back as lines, a launcher record for
// a feeder scan, and memory the launcher's 32-bit record members can point at.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/TWAINwrap.h"
#include "platform/plx/launchermodule/TPTypes.h"
#include "testsupport/MachineRoot.h"

namespace wraptest {

// A block of memory below 2 GiB, so that its address fits a positive 32-bit member of
// the launcher's record, as the launcher's own addresses do.
class LauncherBlock {
 public:
  explicit LauncherBlock(std::size_t size);
  ~LauncherBlock();
  LauncherBlock(const LauncherBlock&) = delete;
  LauncherBlock& operator=(const LauncherBlock&) = delete;
  char* data() const { return static_cast<char*>(m_memory); }
  std::int32_t Address() const;
  // Puts a C string into the block and answers its address.
  std::int32_t Text(const std::string& text);

 private:
  void* m_memory = nullptr;
  std::size_t m_size = 0;
};

// A launcher record for a grey scan from the feeder: 1700 x 2200 pixels at 200 dpi, no
// options.
_TPSCANINFO FeederRecord();

class WrapTest : public ::testing::Test {
 protected:
  // The source's script; absent means its defaults.
  void Script(const std::string& text) const;
  // Scripts the source, opens it and sets it up for the record; false on a failure.
  bool Ready(CTWAINwrap& wrap, _TPSCANINFO& info, const std::string& script) const;
  // The source's library.
  static std::u16string SourcePath();
  // A copy of it in the machine root: a second source the process loads apart from the
  // first (a source serves one application at a time).
  std::u16string SecondSourcePath() const;
  // Every line the source traced so far.
  std::vector<std::string> Trace() const;
  // A position in the trace, and the lines after it.
  std::size_t Mark() const { return Trace().size(); }
  std::vector<std::string> TraceSince(std::size_t mark) const;
  // The lines after mark that contain every one of the parts.
  std::vector<std::string> Matching(std::size_t mark, const std::vector<std::string>& parts) const;

  // A whole page: Start, Read with buffers of size bytes until the end, Finish. The
  // image bytes come back; the statuses of the steps in the out arguments.
  struct Page {
    _TPSTATUS start = TPHARDWARE_STATUS_FAIL;
    _TPSTATUS read = TPHARDWARE_STATUS_OK;
    _TPSTATUS finish = TPHARDWARE_STATUS_FAIL;
    std::vector<std::uint8_t> bytes;
  };
  Page ScanPage(CTWAINwrap& wrap, _TPSCANINFO& info, long size = 1 << 16) const;

  testsupport::TempMachineRoot root;
};

}  // namespace wraptest
