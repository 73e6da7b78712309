// The scanner class of an OEM customer's model of family 1: its own 128-byte NVRAM record
// (multi-byte fields big-endian on the device) and edge values written straight into it.
#pragma once

#include "devcore/Scanner.h"

class CKSV : public CZ3 {
 public:
  BOOL Read_NVM_Data(NVMData* pData) override;
  BOOL Write_NVM_Data(const NVMData* pData, WORD wQualifier) override;
  BOOL Send_Edge_Data(const EdgeData* pEdge, BYTE byScanMethod) override;
};
