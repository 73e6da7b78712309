// The settings model's engine-independent half: the supported settings (the device
// description with its current values), the current-settings text derived from them,
// changing them with a client's XML, and the gamma and matrix text formats.
#pragma once

#include <string>
#include <string_view>

#include "common/LogClient.h"
#include "common/MSXML6StoreBSTR.h"
#include "lld/protocol/EngineRecords.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Types.h"

// Results of SetCurrent (the driver's LLD_ERR_ values).
inline constexpr DWORD SETTINGS_OK = 0;
inline constexpr DWORD SETTINGS_ERR_FAILURE = 0x8002;
inline constexpr DWORD SETTINGS_ERR_INVALID_XML = 0x8004;
inline constexpr DWORD SETTINGS_ERR_INVALID_XML_VALUE = 0x8006;
inline constexpr DWORD SETTINGS_ERR_VALUE_ADJUSTED = 0x800C;

// What the settings model calls back on the scanner object that owns it. The scanner
// object implements it; the settings hold it without owning it.
class IScannerSettingsOwner {
 public:
  // Lets a model add its own values to the freshly completed description.
  virtual void OnApplyNvData(MSXML6StoreBSTR* supported) = 0;

 protected:
  ~IScannerSettingsOwner() = default;
};

// Bytes of one gamma table of the settings (256 entries of two bytes).
inline constexpr unsigned kGammaTableBytes = 512;

class CPLXScannerSettingsBase : public CLogClient {
 public:
  CPLXScannerSettingsBase();
  ~CPLXScannerSettingsBase() override;
  CPLXScannerSettingsBase(const CPLXScannerSettingsBase&) = delete;
  CPLXScannerSettingsBase& operator=(const CPLXScannerSettingsBase&) = delete;

  const char16_t* LogFeatureLiteral() const override { return u"PLX ScannerSettingsBase"; }

  // Operations a model supplies.
  virtual bool IsScannerDataValid() = 0;
  virtual bool ConvertXmlToSettings(BSTR current) = 0;
  virtual void SetPowerSavingTime(WORD minutes) = 0;
  virtual void SetPowerOffTime(WORD minutes) = 0;
  virtual bool ApplyNvData() = 0;
  virtual bool IsGamma16Bit() { return false; }

  // Caches the device's records process-wide and rebuilds the description.
  bool Init(BrontelInq inquiry, BrontelNVMData nvm, std::u16string twainDSVersion, std::u16string driverVersion,
            IScannerSettingsOwner* scanner);
  // Reloads the description from the library's resource; clients' changes are lost.
  bool Reset();
  // Bits 14 and 15 of the model's "DisableButtons" registry value.
  DWORD GetDisableButtonsMask();
  // Renews m_bstrCurrent and the window descriptors from m_Supported.
  bool UpdateCurrent();
  // A new BSTR of the whole supported settings (the caller frees it), or null.
  BSTR GetSupported();
  // Applies a client's settings; 0, 0x800C (stored with corrections), 0x8002, 0x8004, 0x8006.
  DWORD SetCurrent(BSTR settings);
  std::u16string GetCurrentSourceID() const;

  // The path of the store's current node: element names from the root down, with the
  // ID of every element that has one. Built so that no ID can change what it selects.
  CComBSTR BuildItemXPath(MSXML6StoreBSTR* store);
  bool RemoveModuleItems(MSXML6StoreBSTR* store);
  bool RemoveNonCurrentItems(MSXML6StoreBSTR* store, bool* emptied = nullptr);

  // The gamma tables and matrix of the source in use.
  void GetGammaTable(BYTE** red, BYTE** green, BYTE** blue, WORD* size);
  void GetMartix(WORD* matrix);

  // Text formats: 256 tokens "0xHH" / 9 tokens "0xHHH", single spaces between them.
  bool ParseGamma(const char16_t* text, BYTE* destination);
  bool ParseMatrix(const char16_t* text, WORD* destination);
  static BYTE ApplyGammaCurve(BYTE level, BYTE brightness, BYTE contrast, double gamma);
  // The text as a decimal number in the "C" locale (0 when it is none).
  static double ParseDoubleC(const char16_t* text);

  // Fields. The scanner object reads and sets several of them directly.
  std::u16string m_strProductName;
  std::u16string m_strVendorName;
  std::u16string m_strModel;
  DWORD m_dwProductID = 0;
  DWORD m_dwVendorID = 0;
  DWORD m_dwOverScanWidth = 500;  // thousandths of an inch on each side
  DWORD m_dwOverScanTop = 400;    // lines at 600 dots per inch
  DWORD m_dwOverScanBottom = 200;
  BYTE m_MainGamma[3 * kGammaTableBytes] = {};
  WORD m_MainMatrix[9] = {};
  BYTE m_SecondGamma[3 * kGammaTableBytes] = {};
  WORD m_SecondMatrix[9] = {};
  std::u16string m_strMainSourceID;
  std::u16string m_strSecondSourceID;
  std::u16string m_strDriverVersion = u"X, X, X, X";
  std::u16string m_strTWAINDSVersion = u"X, X, X, X";
  MSXML6StoreBSTR m_Supported;
  CComBSTR m_bstrCurrent;  // null until the first successful UpdateCurrent
  bool m_bHasSecondSource = false;
  bool m_bAdfAndFlatbed = false;
  bool m_bUseSecondSource = false;
  DWORD m_nMainOverScanTop = 0;
  DWORD m_nMainOverScanBottom = 0;
  DWORD m_nSecondOverScanTop = 0;
  DWORD m_nSecondOverScanBottom = 0;
  IScannerSettingsOwner* m_pScanner = nullptr;  // the owning scanner object, set by Init

 private:
  // The parts of SetCurrent: each changes the copy of the supported settings by the
  // client's request and gives SETTINGS_OK or the code the call fails with. The Apply
  // parts take the request's element under its cursor.
  struct SettingsChange;
  struct FrameLimits;
  DWORD FailSetCurrent(const SettingsChange& change, DWORD code, const char16_t* format, std::u16string_view text);
  bool FindCounterpart(SettingsChange& change, const CComBSTR& path);
  DWORD OpenSettingsChange(BSTR settings, SettingsChange& change);
  DWORD ApplyEnum(SettingsChange& change);
  DWORD MarkRequestedEnumValue(SettingsChange& change, bool* madeCurrent);
  DWORD ApplyList(SettingsChange& change);
  DWORD ApplyListItem(SettingsChange& change, bool* anySet);
  DWORD ApplyRange(SettingsChange& change);
  DWORD ApplyFrame(SettingsChange& change);
  DWORD ReadFrameLimits(SettingsChange& change, const CComBSTR& path, FrameLimits* limits);
  DWORD WriteFrameEdges(SettingsChange& change, const CComBSTR& path, const FrameLimits& limits);
  DWORD CopyFrameOverScan(SettingsChange& change, const CComBSTR& path);
  DWORD ApplyGammaTables(SettingsChange& change);
  DWORD ApplyMatrix(SettingsChange& change);
  DWORD ApplyPrinterString(SettingsChange& change);
  DWORD ReplaceStreamRequestOption(SettingsChange& change);
  DWORD ApplyPowerTimes(SettingsChange& change);
  void TurnBackEjectToFront(SettingsChange& change);
  DWORD AdoptSettingsChange(SettingsChange& change);
};
