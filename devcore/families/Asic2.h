// The scanner class of engine family 2: its own statistics of the raw sensor data.
#pragma once

#include "devcore/scanner/Scanner.h"

class CAsic2 : public CScanner {
 public:
  CAsic2();
  ~CAsic2() override;
  BOOL Get_Raw_Data_Info(RawDataInfo* pInfo) override;
};
