// A fixture with one module object (not aggregated) in a machine of its own, a recording
// service behind the service class of one digit, and the module's log lines at full detail.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/ClassIds.h"
#include "common/LogInterface.h"
#include "inproc/PLXHALFL5180InProc.h"
#include "inproc/tests/RecordingService.h"
#include "platform/os/com/Apartment.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RecordingSink.h"

namespace inproctest {

template <int kDigit>
class InProcObjectTest : public ::testing::Test {
 protected:
  static constexpr int kServiceDigit = kDigit;

  void SetUp() override {
    CLogInterface::SetFeatureLevel(u"CPLXHALScannerInProc Interface", 7);
    CLogInterface::SetFeatureLevel(u"CPLXHALScannerInProc Interface.Data", 7);
    object = new CPLXHALFL5180InProc(nullptr);
    object->InnerUnknown()->AddRef();
  }
  void TearDown() override { object->InnerUnknown()->Release(); }

  CPLXHALScannerInProc& module() { return object->Scanner(); }

  bool logged(const std::u16string& line) const {
    const auto m = sink.sink->messages();
    return std::find(m.begin(), m.end(), line) != m.end();
  }

  testsupport::TempMachineRoot root;
  plat::com::ApartmentScope apartment{plat::com::COINIT_MULTITHREADED};
  testsupport::PublishedSink sink;
  RecordingService service{kPLXHALFL5180Classes[kDigit]};
  CPLXHALFL5180InProc* object = nullptr;
};

}  // namespace inproctest
