/*
 * Runs the machine's tool to set up and tear down, and takes the service's name, which the
 * destructor needs to stop it, from the tool's printed lines.
 */
#include "InstalledSuite.h"

#include <sstream>

namespace testsupport {

InstalledSuite::InstalledSuite(std::string machineTool, const std::string& binFolder, const std::string& serial)
    : m_tool(std::move(machineTool)) {
  const ProgramResult plugged = runProgram({m_tool, "plug", "--serial", serial});
  const ProgramResult installed = runProgram({m_tool, "install", "--from", binFolder});
  m_ready = plugged.status == 0 && installed.status == 0;
  m_output = plugged.output + "\n" + installed.output;
  std::istringstream lines(m_output);
  // A line "service abc running" gives "abc": from index 8 to the next blank, or to the line's
  // end. A later such line replaces the name.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("service ", 0) == 0) m_service = line.substr(8, line.find(' ', 8) - 8);
}

InstalledSuite::~InstalledSuite() {
  if (!m_service.empty()) runProgram({m_tool, "service", "stop", m_service});
  runProgram({m_tool, "unplug", "--for-good"});
}

}  // namespace testsupport
