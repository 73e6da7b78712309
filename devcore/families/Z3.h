// The scanner class of the engine family CZ3 (family 1), the base of the engine maker's
// K612G and KSV models. It adds continuous-feed reading.
#pragma once

#include "devcore/scanner/Scanner.h"

class CZ3 : public CScanner {
 public:
  CZ3();
  ~CZ3() override;
  BOOL ReadContFromScanner() override;
  bool ReadsContinuously() const override { return true; }

 private:
  class StreamReader;  // the continuous feed's hooks in the reading loop
};
