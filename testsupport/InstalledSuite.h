// The suite installed into the test's machine with a simulated scanner plugged in, by the
// machine's tool, as a test of the installed programs needs it; the scanner's service is
// stopped and the scanner unplugged for good when the test ends.
#pragma once

#include <string>

#include "testsupport/RunProgram.h"

namespace testsupport {

class InstalledSuite {
 public:
  // Plugs in a scanner with the serial number and installs the suite from binFolder.
  InstalledSuite(std::string machineTool, const std::string& binFolder, const std::string& serial);
  ~InstalledSuite();
  InstalledSuite(const InstalledSuite&) = delete;
  InstalledSuite& operator=(const InstalledSuite&) = delete;

  // Whether plugging in and installing both succeeded; what the tool printed.
  bool ready() const { return m_ready; }
  const std::string& output() const { return m_output; }
  // The scanner's service ("" when none was named).
  const std::string& service() const { return m_service; }

 private:
  std::string m_tool;
  std::string m_output;
  std::string m_service;
  bool m_ready = false;
};

}  // namespace testsupport
