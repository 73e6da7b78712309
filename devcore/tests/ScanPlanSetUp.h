// A scan plan's state set up by hand, for a case that needs state no step of the plan makes
// (a request half taken, a scaling of the test's own).
#pragma once

#include "devcore/scanner/ScanPlan.h"

struct ScanPlanSetUp {
  static ScanPlanState& State(ScanPlan& plan) { return plan.m_State; }
};
