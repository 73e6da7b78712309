// The device core's statuses as TWAIN conditions.
#include "frontends/twainsource/CoreConditions.h"

namespace twainds {

namespace {

using namespace twain;

// The core's one status for every not-ready answer of the scanner (it keeps no more of
// the sense): before a feed that is the open cover, as the scanner's own readiness test
// tells it.
constexpr DWORD kNotReady = 101;
constexpr DWORD kPaperJam = 103;
constexpr DWORD kCoverOpen = 104;
constexpr DWORD kNoDocument = 105;
constexpr DWORD kDeviceBusy = 150;  // the device lock was not had in time, or a scan job holds it
constexpr DWORD kMultifeed = 187;
constexpr DWORD kNoFeederPaper = 188;
constexpr DWORD kMultifeedAtEnd = 189;
constexpr DWORD kErrorBusy = 170;  // the device file is open elsewhere

}  // namespace

TW_UINT16 ConditionOfCoreStatus(DWORD status) {
  switch (status) {
    case kPaperJam:
      return TWCC_PAPERJAM;
    case kNotReady:
    case kCoverOpen:
      return TWCC_INTERLOCK;
    case kNoDocument:
    case kNoFeederPaper:
      return TWCC_NOMEDIA;
    case kMultifeed:
    case kMultifeedAtEnd:
      return TWCC_PAPERDOUBLEFEED;
    case kDeviceBusy:
      return TWCC_MAXCONNECTIONS;
    default:
      return TWCC_OPERATIONERROR;
  }
}

bool IsNotReady(DWORD status) { return status == kNotReady; }

TW_UINT16 ConditionOfNotReadyScan(DWORD readiness) {
  if (readiness == 0) return TWCC_MAXCONNECTIONS;
  return ConditionOfCoreStatus(readiness);
}

TW_UINT16 ConditionOfFailedOpen(DWORD status, DWORD lastError, bool machineClosed) {
  if (lastError == kErrorBusy) return TWCC_MAXCONNECTIONS;
  if (machineClosed) return TWCC_DENIED;
  const TW_UINT16 condition = ConditionOfCoreStatus(status);
  return condition == TWCC_OPERATIONERROR ? TWCC_CHECKDEVICEONLINE : condition;
}

}  // namespace twainds
