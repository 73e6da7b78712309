// A stand-in for the TWAIN wrapper in the bridge's tests: every call is recorded and
// answered from a script the test sets.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/plx/launchermodule/TPTypes.h"

struct WrapperRead {
  long bytes = 0;
  _TPSTATUS status = TPHARDWARE_STATUS_OK;
  bool end = false;
};

struct WrapperScript {
  std::vector<std::string> calls;  // "Open", "Close", ... in order
  std::u16string openedPath;
  bool openedTuned = false;  // the wrapper opened was the tuned one
  int destroyed = 0;
  _TPSTATUS open = TPHARDWARE_STATUS_OK;
  _TPSTATUS adf = TPHARDWARE_STATUS_ADF_PAGE;
  _TPSTATUS config = TPHARDWARE_STATUS_OK;
  _TPSTATUS start = TPHARDWARE_STATUS_OK;
  _TPSTATUS finish = TPHARDWARE_STATUS_OK;
  std::deque<WrapperRead> reads;  // answered in turn; then 0 bytes, status OK, end
  std::vector<long> readSizes;    // the sizes asked for
};

// The process's script, emptied by reset.
WrapperScript& Wrapper();
void ResetWrapper();
