// The scanner class of engine family 5 (CQ7): its own page reader for two-sided pages
// that arrive interleaved in groups of lines (split here) or as a whole front side
// followed by a whole rear side, its read size, a one-read background, the convolution
// filter it packs itself, and its raw-data path, on which the flash operations are mapped.
#pragma once

#include "devcore/scanner/Scanner.h"

class CQ7 : public CScanner {
 public:
  CQ7();
  ~CQ7() override;

  BOOL Send_2D_Convolution_Filter(BYTE byEnable, const BYTE* pFilter) override;
  BOOL Send_Raw_Data_Control(const RawDataControl* pControl) override;
  BOOL Shading_Calibration(BYTE byStatus) override;
  BOOL Read_FlashRAM_Info(FlashRAMInfo* pInfo) override;
  BOOL Read_FlashRAM_Data(BYTE* pData, DWORD dwSize, BYTE byType) override;
  BOOL Read_Raw_Data(BYTE* pBuffer, DWORD dwLength) override;
  DWORD Get_Read_Size(DWORD dwLineBytes) override;
  BOOL GetBackgroundImage() override;
  BOOL ReadFromScanner() override;
  BOOL ReadContFromScanner() override;
  bool ReadsContinuously() const override { return true; }

  // The shading request (16 bytes) out and the raw-data format record (32 bytes) back.
  BOOL Send_Control_Raw_Data(const BYTE* pRequest, BYTE* pFormat);

  // The raw-data format record of the last shading exchange, in host order.
  const BYTE* RawDataFormat() const { return m_byRawDataFormat; }
  // The convolution bytes the job sends, and whether it sends them.
  const BYTE* ConvolutionBytes() const { return Settings().convolution; }
  bool ConvolutionEnabled() const { return Settings().convolutionEnable != 0; }

 private:
  // The hooks in the reading loop of one page (or, continuous, one page of the job's stream).
  class PageReader;

  BYTE m_byRawDataFormat[32]{};
};
