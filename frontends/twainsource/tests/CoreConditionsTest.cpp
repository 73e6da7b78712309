// The device core's statuses as the conditions the data source answers with: a busy,
// jammed or open scanner is told as such, and only an unexplained failure to start the
// driver as a scanner that is not there; a scan answered as not ready by what the scanner
// says of itself afterwards.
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
      // Not ready: the readiness test at the driver's start and before a scan finds the
      // open cover so.
      {101, TWCC_INTERLOCK, TWCC_INTERLOCK},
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
  // A machine whose folders cannot be written (the device lock cannot be made there): a
  // denied file operation, not a scanner that is not there.
  EXPECT_EQ(ConditionOfFailedOpen(250, 0, true), TWCC_DENIED);
  EXPECT_EQ(ConditionOfFailedOpen(129, 0, true), TWCC_DENIED);
}

// A scan answered as not ready is told by the scanner's readiness once the job has ended:
// the cover when it is still not ready, busy when another program holds it or when it is
// ready (the sheet the job had found was fed by another program's job).
TEST(CoreConditions, ANotReadyScanIsToldByTheScannersReadinessAfterIt) {
  EXPECT_TRUE(twainds::IsNotReady(101));
  EXPECT_FALSE(twainds::IsNotReady(104));
  const struct {
    DWORD readiness;
    TW_UINT16 condition;
  } cases[] = {
      {101, TWCC_INTERLOCK}, {0, TWCC_MAXCONNECTIONS},   {150, TWCC_MAXCONNECTIONS},
      {103, TWCC_PAPERJAM},  {129, TWCC_OPERATIONERROR},
  };
  for (const auto& c : cases) EXPECT_EQ(twainds::ConditionOfNotReadyScan(c.readiness), c.condition) << c.readiness;
}

}  // namespace
