// The settings model of the Brontel engine family: the window descriptors of the main
// and second document source, the device's identity and NVRAM values in the
// description, and the conversion of the current settings for the engine.
#pragma once

#include <string>

#include "lld/protocol/EngineRecords.h"
#include "lld/settings/PLXScannerSettingsBase.h"

class CScannerSettings_BR : public CPLXScannerSettingsBase {
 public:
  CScannerSettings_BR();
  ~CScannerSettings_BR() override;

  const char16_t* LogFeatureLiteral() const override { return u"CScannerSettings_BR LLD settings"; }

  bool IsScannerDataValid() override;
  bool ConvertXmlToSettings(BSTR current) override;
  void SetPowerSavingTime(WORD minutes) override;
  void SetPowerOffTime(WORD minutes) override;
  bool ApplyNvData() override;
  bool IsGamma16Bit() override;

  // The descriptor of the source in use (owned by this object).
  WindowDescription* GetWindowDescription();
  std::u16string GetDefaultFirmwareVersion() const;

  WindowDescription m_MainWindow = {};
  WindowDescription m_SecondWindow = {};
  BYTE m_byVSPLength = 24;
  WORD m_wHalftoneNum = 127;
  DWORD m_dwLineGranularity = 1;  // duplex line counts are multiples of twice this
  std::u16string m_strDefaultFirmwareVersion;
  bool m_bCanUpdateFirmware = false;

 private:
  friend class CPLXScannerSettingsBase;
  // Converts one document source; store stands on its item. Throws on failure.
  struct SourceResult;
  void ConvertXmlToSettingsForSource(MSXML6StoreBSTR* store, SourceResult* result);
  // The parts of ConvertXmlToSettingsForSource, in their order; a failing one throws.
  struct SourceReader;
  void ReadSourceKind(SourceReader& r);
  void ReadDoubleFeedSensor(SourceReader& r);
  void ReadPaperHandling(SourceReader& r);
  void ReadImageSources(SourceReader& r);
  void ReadStream(SourceReader& r);
  void ReadResolution(SourceReader& r);
  void ReadFrame(SourceReader& r);
  // Returns whether there is overscan across the frame.
  bool ReadOverScan(SourceReader& r, const std::u16string& frame);
  void ReadGammaAndMatrix(SourceReader& r);
  void ReadJpegTransfer(SourceReader& r);
  void FillShortPages(SourceReader& r);
  void ReadInvert(SourceReader& r);
  void ReadToneValues(SourceReader& r);
  void ReadFilter(SourceReader& r);
  void SetLineAndPixelCounts(SourceReader& r);
  void FoldToneIntoGamma(SourceReader& r);
  void ReadBitDepthReduction(SourceReader& r);
};
