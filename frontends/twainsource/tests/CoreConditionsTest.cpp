// The device core's statuses as the conditions the data source answers with: a busy,
// jammed or open scanner is told as such, and only an unexplained failure to start the
// driver as a scanner that is not there.
#include <gtest/gtest.h>

#include "frontends/twainsource/CoreConditions.h"

namespace {

using namespace twain;
using twainds::ConditionOfCoreStatus;
using twainds::ConditionOfFailedOpen;

TEST(CoreConditions, ABusyOrJammedScannerIsToldAsSuchNotAsMissing) {
  const struct {
    DWORD status;
    TW_UINT16 scanning;  // a call failing during the scan
    TW_UINT16 opening;   // the driver failing to start
  } cases[] = {
      {150, TWCC_MAXCONNECTIONS, TWCC_MAXCONNECTIONS},
      {103, TWCC_PAPERJAM, TWCC_PAPERJAM},
      {104, TWCC_INTERLOCK, TWCC_INTERLOCK},
      {105, TWCC_NOMEDIA, TWCC_NOMEDIA},
      {188, TWCC_NOMEDIA, TWCC_NOMEDIA},
      {187, TWCC_PAPERDOUBLEFEED, TWCC_PAPERDOUBLEFEED},
      {189, TWCC_PAPERDOUBLEFEED, TWCC_PAPERDOUBLEFEED},
      {129, TWCC_OPERATIONERROR, TWCC_CHECKDEVICEONLINE},
      {0, TWCC_OPERATIONERROR, TWCC_CHECKDEVICEONLINE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConditionOfCoreStatus(c.status), c.scanning) << c.status;
    EXPECT_EQ(ConditionOfFailedOpen(c.status, 0), c.opening) << c.status;
  }
  // The device file held by another program: busy, whatever the core's own status.
  EXPECT_EQ(ConditionOfFailedOpen(129, 170), TWCC_MAXCONNECTIONS);
}

}  // namespace
