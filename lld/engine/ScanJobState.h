// ScanJobState: the record of the job being read by a scanner object, with its own reset;
// the read loop keeps it and the chunk records read it.
#pragma once

#include "platform/os/base/Types.h"

// The state of the job being read: the side being read, the page and image numbers,
// each side's counts and end flags, the fill of a short image and an error held back
// for the next call. It all starts anew with each job (reset()); what must outlast a
// job (the window the background was read for, the feeder's page count, the media
// flag) is kept outside.
struct ScanJobState {
  bool backSide = false;
  ULONG pageNumber = 1;
  ULONG imageNumber = 1;
  ULONG feederImages = 0;
  bool feederImagePending = false;  // a finished feeder page counts once its number moves on
  ULONG frontLines = 0;
  ULONG backLines = 0;
  DWORD frontBytes = 0;
  DWORD backBytes = 0;
  ULONG frontChunks = 0;
  ULONG backChunks = 0;
  bool frontEnded = false;
  bool backEnded = false;  // JPEG: the back's stream of a two-sided page has ended
  bool fillPending = false;
  LONG stateAfterFill = 0;
  bool hasDeferredError = false;  // the next page's preparation failed: the next call reports it
  DWORD deferredError = 0;

  void reset() { *this = ScanJobState{}; }
  // The counts of the side being read.
  ULONG& lines() { return backSide ? backLines : frontLines; }
  DWORD& bytes() { return backSide ? backBytes : frontBytes; }
  ULONG& chunks() { return backSide ? backChunks : frontChunks; }
  void clearCounts() {
    frontLines = backLines = 0;
    frontBytes = backBytes = 0;
    frontChunks = backChunks = 0;
  }
  // The page number moves on; a finished feeder page now counts among the feeder's.
  void nextPage() {
    ++pageNumber;
    if (feederImagePending) ++feederImages;
    feederImagePending = false;
  }
};
