// Test fixture of the tests across the whole main path: the suite installed into the
// test's own machine by fl5180-machine, with a simulated scanner plugged in and its
// service's name taken from the tool's answer. Nothing is left running at the end: the
// service is stopped, then the simulator.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "testsupport/RunProgram.h"

class InstalledSuite : public ::testing::Test {
 protected:
  explicit InstalledSuite(std::string serial) : m_serial(std::move(serial)) {}

  void SetUp() override {
    ASSERT_EQ(Machine({"create"}).status, 0);
    const auto installed = Machine({"install", "--from", BIN_FOLDER});
    ASSERT_EQ(installed.status, 0) << installed.output;
    const auto plugged = Machine({"plug", "--serial", m_serial});
    ASSERT_EQ(plugged.status, 0) << plugged.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(plugged.output, m, std::regex("service (FL5180HV_[0-9]{4}_[0-9])"))) << plugged.output;
    service = m[1];
  }

  void TearDown() override {
    Machine({"service", "stop", service});
    Machine({"unplug", "--for-good"});
  }

  testsupport::ProgramResult Machine(std::vector<std::string> args) {
    args.insert(args.begin(), MACHINE_TOOL);
    return testsupport::runProgram(args);
  }

  testsupport::TempMachineRoot root;
  std::string service;

 private:
  std::string m_serial;
};
