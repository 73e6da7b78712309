/*
 * Drives the machine's tool as a child process and keeps track of what has to be undone. Results
 * of install and plug pass through remember, which gathers output and service names; finish then
 * works from that record. Runs through machine or paper directly leave no trace in it.
 */
#include "ScannerBench.h"

#include <algorithm>
#include <sstream>
#include <utility>

namespace testsupport {

ScannerBench::ScannerBench(std::string tool, std::string binFolder)
    : m_tool(std::move(tool)), m_binFolder(std::move(binFolder)) {}

ScannerBench::~ScannerBench() { finish(); }

ProgramResult ScannerBench::machine(std::vector<std::string> args) const {
  args.insert(args.begin(), m_tool);
  return runProgram(std::move(args));
}

ProgramResult ScannerBench::install() { return remember(machine({"install", "--from", m_binFolder})); }

ProgramResult ScannerBench::plug(const std::string& serial) {
  ProgramResult plugged = remember(machine({"plug", "--serial", serial}));
  if (plugged.status == 0) ++m_plugged;
  return plugged;
}

// The suite is installed even when plugging failed, so output() holds both results.
bool ScannerBench::plugAndInstall(const std::string& serial) {
  const bool plugged = plug(serial).status == 0;
  const bool installed = install().status == 0;
  return plugged && installed;
}

ProgramResult ScannerBench::paper(std::vector<std::string> args) const {
  args.insert(args.begin(), "paper");
  return machine(std::move(args));
}

// Runs from the destructor body, while m_root still exists for the tool. Emptying the list and the
// count makes a second call do nothing.
void ScannerBench::finish() {
  for (const std::string& service : m_services) machine({"service", "stop", service});
  m_services.clear();
  for (; m_plugged > 0; --m_plugged) machine({"unplug", "--for-good"});
}

// Keeps what the tool printed, and the service it names on a line "service <name> ...".
ProgramResult ScannerBench::remember(ProgramResult result) {
  if (!m_output.empty()) m_output += "\n";
  m_output += result.output;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("service ", 0) != 0) continue;
    // In "service abc up" the next space is at 11, so 3 characters are taken; with no further
    // space the rest of the line is.
    const std::string service = line.substr(8, line.find(' ', 8) - 8);
    if (m_service.empty()) m_service = service;
    if (std::find(m_services.begin(), m_services.end(), service) == m_services.end()) m_services.push_back(service);
  }
  return result;
}

}  // namespace testsupport
