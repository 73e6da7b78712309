// Test fixture of the tests across the whole main path: the suite installed into the
// test's own machine on the shared scanner bench, then a simulated scanner plugged in, its
// service's name taken from the tool's answer. Nothing is left running at the end: the
// service is stopped, then the simulator.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testsupport/ScannerBench.h"

class InstalledSuite : public ::testing::Test {
 protected:
  explicit InstalledSuite(std::string serial) : m_serial(std::move(serial)) {}

  void SetUp() override {
    ASSERT_EQ(Machine({"create"}).status, 0);
    const auto installed = bench.install();
    ASSERT_EQ(installed.status, 0) << installed.output;
    const auto plugged = bench.plug(m_serial);
    ASSERT_EQ(plugged.status, 0) << plugged.output;
    service = bench.service();
    ASSERT_EQ(service.rfind("FL5180HV_", 0), 0u) << plugged.output;
  }

  void TearDown() override { bench.finish(); }

  testsupport::ProgramResult Machine(std::vector<std::string> args) { return bench.machine(std::move(args)); }

  testsupport::ScannerBench bench{MACHINE_TOOL, BIN_FOLDER};
  std::string service;

 private:
  std::string m_serial;
};
