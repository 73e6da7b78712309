// The simulated-scanner test bench: a machine root of the test's own, the suite installed
// into it by the machine's tool, simulated scanners plugged in and paper loaded into them.
// Whatever the bench started is ended with it: the services it learnt of are stopped, the
// scanners it plugged in are unplugged for good, and the machine root is removed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "testsupport/RunProgram.h"

namespace testsupport {

class ScannerBench {
 public:
  // A fresh machine root; `tool` is the machine's program (fl5180-machine of either
  // bitness), `binFolder` the folder the suite is installed from (none for a bench that
  // only plugs scanners in).
  explicit ScannerBench(std::string tool, std::string binFolder = {});
  ~ScannerBench();
  ScannerBench(const ScannerBench&) = delete;
  ScannerBench& operator=(const ScannerBench&) = delete;

  const std::filesystem::path& root() const { return m_root.path(); }

  // Runs the machine's tool with the arguments.
  ProgramResult machine(std::vector<std::string> args) const;
  // Installs the suite; a service the tool names is stopped at the end.
  ProgramResult install();
  // Plugs in a simulated scanner with the serial number, unplugged for good at the end; a
  // service the tool names is stopped at the end.
  ProgramResult plug(const std::string& serial);
  // The whole bench in one step: a scanner with the serial plugged in, then the suite
  // installed. False when either failed; output() tells what the tool printed.
  bool plugAndInstall(const std::string& serial);
  // Loads paper into the plugged scanner: the tool's "paper" arguments ("feeder", "2").
  ProgramResult paper(std::vector<std::string> args) const;
  // Stops the services and unplugs the scanners now rather than at the end (idempotent).
  void finish();

  // The first scanner's service ("" while none was named); everything the tool printed so far.
  const std::string& service() const { return m_service; }
  const std::string& output() const { return m_output; }

 private:
  ProgramResult remember(ProgramResult result);

  TempMachineRoot m_root;  // first made, last removed
  std::string m_tool;
  std::string m_binFolder;
  std::string m_service;
  std::vector<std::string> m_services;
  std::string m_output;
  int m_plugged = 0;
};

}  // namespace testsupport
