// CPLXBrontelLLD: the scanner object of this engine family: the device file, the engine
// command set, the settings model, the status machine with open, lock, unlock and
// close, the engine class's cross-driver lock and the control-code operations (settings
// and information strings, buttons, sensors, indicator, counters, controls, power
// times, firmware); the buttons thread, the scan preparation and the chunk records are
// collaborators it owns.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/MSXML6StoreBSTR.h"
#include "lld/engine/ButtonPoller.h"
#include "lld/engine/ChunkRecordWriter.h"
#include "lld/engine/PLXBaseLLD.h"
#include "lld/engine/ScanJobState.h"
#include "lld/engine/ScanPreparation.h"
#include "lld/protocol/BrontelInterface.h"
#include "lld/protocol/EngineRecords.h"
#include "lld/protocol/USBDevice.h"
#include "lld/settings/PLXScannerSettingsBase.h"
#include "lld/settings/ScannerSettings_BR.h"
#include "platform/os/kernelobjects/SyncObjects.h"

class CFuncTraceHolder;

// Set while this process holds the companion event of the cross-driver lock.
extern std::atomic<bool> g_bOldLLDEventHeld;

class CPLXBrontelLLD : public CPLXBaseLLD, public IScannerSettingsOwner, public IScanPreparationHost {
 public:
  explicit CPLXBrontelLLD(const std::u16string& devicePath);
  ~CPLXBrontelLLD() override;

  const char16_t* LogFeatureLiteral() const override { return u"PLX Brontel LLD"; }

  DWORD DoControlCode(DWORD dwControlCode, BSTR strXMLIn, BSTR* pstrXMLOut, const void* pIn, std::size_t stSizeIn,
                      void* pOut, std::size_t* pstSizeOut) override;
  bool ReadImageData(BYTE* buffer, DWORD requested, DWORD* delivered) override;
  virtual ULONG GetStatus();
  virtual DWORD LockScanner(const void* pIn, std::size_t stSizeIn);
  virtual DWORD UnlockScanner();
  virtual DWORD OpenScanner();
  virtual DWORD CloseScanner();
  DWORD MediaCheck(BYTE* status, BYTE checkType) override;
  virtual bool LoadOldLLDSyncObject();
  virtual bool UnLoadOldLLDSyncObject();
  virtual bool UnlockOldLLDSyncObject();
  virtual bool LockOldLLDSyncObject(DWORD waitMilliseconds);
  // The power times in the engine; true on success, the engine's last error stays in
  // m_BrontelScanner.
  virtual bool SendPowerSavingTime(WORD minutes);
  virtual bool SendPowerOffTime(WORD minutes);
  // Bits 0x01 and 0x04 of inquiry byte 149 both set.
  virtual bool IsPowerOffSupported(const BrontelInq& inquiry);
  // The settings model's hook for a model's own description values: none here.
  void OnApplyNvData(MSXML6StoreBSTR* supported) override;
  // This engine family's firmware cannot be updated through the driver.
  virtual bool IsFirmwareUpdatable() { return false; }

  // The text of an engine error code ("OK" for 0, "Unknown Error Code" without one).
  std::u16string GetLastErrorString(DWORD code);

  // Settings, information and device operations of the control codes.
  virtual DWORD ResetCurrentSettings(BSTR* pstrOut);
  virtual DWORD ResetHardware();
  virtual DWORD CancelOperation();
  virtual DWORD GetScannerInfoString(BSTR* pstrOut);
  virtual DWORD GetScannerSupportedString(BSTR* pstrOut);
  virtual DWORD GetScannerCurrentString(BSTR* pstrOut);
  virtual DWORD SetScannerCurrentString(BSTR strXMLIn);
  virtual DWORD PollSensor(DWORD* pulState, BSTR strSensor);
  virtual DWORD PollButton(DWORD* pulState, BSTR strButton);
  virtual DWORD PollButtons(BSTR* pstrOut);
  virtual DWORD SendFirmwareImages(const BYTE* master, DWORD masterSize, const BYTE* slave, DWORD slaveSize);
  virtual DWORD WriteFirmware(const void* pIn, std::size_t stSizeIn, BSTR strFirmware);
  virtual DWORD WriteDefaultFirmware();
  virtual DWORD GetIndicator(void* pOut, std::size_t* pstActualSizeOut, BSTR strIndicator);
  virtual DWORD SetIndicator(const void* pIn, std::size_t stSizeIn, BSTR strIndicator);
  virtual DWORD ResetScannerCounter(const void* pIn, std::size_t stSizeIn, BSTR strCounter);
  virtual DWORD ExecControl(const void* pIn, std::size_t stSizeIn, BSTR strControl);
  virtual DWORD SessionStateChanged(const void* pIn, std::size_t stSizeIn);
  // The descriptor written to flash after an image; *descriptorSize in: the buffer's
  // size, out: the descriptor's length. 0 or engine error 15.
  virtual DWORD MakeFirmwareDescriptor(const BYTE* image, DWORD size, BYTE* descriptor, DWORD* descriptorSize);
  virtual bool CheckFirmwareID(const BYTE* master, DWORD masterSize, const BYTE* slave, DWORD slaveSize);

  bool EndOfPage() const { return m_bEndOfPage; }

 protected:
  // Reads or takes over the device's identity and NVRAM data at open.
  virtual DWORD GetScannerCfg(bool exclusive);
  // At an exclusive open: the power time-out limits, and the device's power times
  // brought into them (the record takes a value only when the engine took it).
  void CorrectPowerTimes(const BrontelInq& inquiry, BrontelNVMData& nvm);
  // At the first exclusive open of the device in this process: cancels a scan that a
  // process ended in the middle of a job may have left running in the engine.
  void CancelLeftoverScan();

  // Whether the cached identity tells of front-panel buttons (AbilityEx2 bit 0x04).
  static bool HasButtons();
  // The opening of a poll of one item (operation PollButton or PollSensor): its trace
  // shows the state pointer and the item (named itemName) and watches result, and the
  // state is cleared. False, with result set after the failure line, when the object is
  // not locked.
  bool OpenPoll(const CFuncTraceHolder& trace, DWORD& result, const char16_t* operation, const char16_t* itemName,
                DWORD* pulState, BSTR item);
  // The supported settings parsed into store; 0, or 0x8002 after logging
  // "<operation> failed because GetSupported failed" / "... ParseXML failed".
  DWORD LoadSupported(MSXML6StoreBSTR& store, const char16_t* operation);

  CUSBDevice m_ScannerDevice;
  CBrontelInterface m_BrontelScanner;
  CScannerSettings_BR m_Settings;
  bool m_bEndOfPage = false;
  ULONG m_ulJobPages = 0;
  DWORD m_dwShortTimeout = 500;
  DWORD m_dwFlashTimeout = 120000;
  DWORD m_dwReleaseTimeout = 10000;
  bool m_bWindow71 = false;
  bool m_bWindow66 = false;
  bool m_bLineInterleavedDuplex = false;
  bool m_bSideOrderInfo = false;
  DWORD m_dwLineGranularity = 1;
  DWORD m_dwOpenTimeout = 0;
  // The buttons thread that reads the interrupt pipe while the object is locked.
  CButtonPoller m_buttons{*this, DevicePath()};
  // Set when the last information query read the device's NVRAM record whole; a
  // counter reset writes the record back only then.
  bool m_bNVMReadWhole = false;
  // The cross-driver lock.
  std::u16string m_strCtrlMutexSuffix;
  plat::Event m_hOldLLDEvent;

  // Scanning
 public:
  // A failing step of the scan operations raises its result code as this value.
  using LLDError = ScanStepError;
  DWORD Read(BYTE* pbyBufferOut, std::size_t* pstActualSizeOut, BSTR* pstrMetaOut, DWORD* pdwBoundary) override;
  virtual DWORD PrepareScan();
  DWORD ReadBackground(BYTE* buffer, const DWORD* size) override;
  bool ReadBackgroundRaster(BYTE* buffer, DWORD size) override;
  void GetEngineGammaTables(BYTE** ppbyRed, BYTE** ppbyGreen, BYTE** ppbyBlue, WORD* pwSize) override;
  virtual DWORD FillBlankLines(BYTE* buffer, DWORD length);
  virtual bool GenerateMetaData(const WindowDescription& window, DWORD dwLines, DWORD dwBytes, bool bEndOfImage,
                                BSTR* pstrMetaData, std::u16string sourceID, DWORD reportedWidth, DWORD reportedLength,
                                DWORD pageValue);
  // The record for a chunk that carries lines of both sides (engines that interleave them).
  virtual bool GenerateInterleavedMetaData(const WindowDescription& window, DWORD dwLines, DWORD dwBytes,
                                           bool bEndOfImage, BSTR* pstrMetaData, std::u16string sourceID,
                                           DWORD reportedWidth, DWORD reportedLength, DWORD pageValue);
  // One block of image data with the engine's end-of-image flag (in: the preset that
  // tells how the engine's end-of-page count is meant) and its end-of-page values.
  bool ReadImageData(BYTE* buffer, DWORD requested, DWORD* delivered, bool* endOfImage, DWORD* width, DWORD* length,
                     DWORD* pageValue);
  const BYTE* GetLuminanceTable(DWORD* size) const;
  const BYTE* GetChrominanceTable(DWORD* size) const;
  // Writes the JFIF header of an image whose entropy-coded data the engine sends.
  static bool BuildJFIFHeader(BYTE* buffer, BYTE samplingCode, BYTE bitsPerPixel, WORD width, WORD height,
                              WORD xDensity, WORD yDensity, const BYTE* luminance, const BYTE* chrominance);
  // Bytes of that header.
  static DWORD JFIFHeaderSize(BYTE imageComp, BYTE samplingCode);

 protected:
  ScanJobState m_scan;
  bool m_bMediaFlag = false;
  bool m_bAlternateSides = true;
  bool m_bEndFlagPreset = false;
  // What one call of Read works with: the window, its geometry and the caller's outputs.
  struct ReadCall {
    WindowDescription w;
    DWORD bytesPerLine;
    DWORD perSideLines;  // the lines of one side's image
    bool jpeg;
    bool fillShort;  // a short image is filled up to the window's length
    bool twoSided;   // the sides come in chunks of their own
    BYTE* buffer;
    std::size_t* size;
    BSTR* meta;
    DWORD* boundary;
  };
  // The parts of Read; a failing one raises LLDError.
  void StartJob();
  void RaiseDeferredError();
  void StartImage(const ReadCall& call);
  void SendJpegHeader(const ReadCall& call);
  DWORD ChunkSize(const ReadCall& call);
  void DeliverFillChunk(const ReadCall& call, DWORD size, const std::u16string& sourceID);
  void DeliverEngineChunk(const ReadCall& call, DWORD size, const std::u16string& sourceID);
  // Returns whether the page ended with the image.
  bool EndImage(const ReadCall& call, DWORD delivered);
  // The next page's preparation after a page's last chunk; its error is held back.
  void EndPage(const WindowDescription& w);
  void DescribeChunk(const ReadCall& call, DWORD lines, DWORD bytes, bool endOfImage, const std::u16string& sourceID,
                     DWORD width, DWORD length, DWORD pageValue);
  void AdvanceSide(const ReadCall& call, bool end, bool engineEnded, bool pageEnded);

  // The steps that ready the engine for a page, and the records of the delivered chunks.
  CScanPreparation m_preparation{*this,
                                 *this,
                                 m_BrontelScanner,
                                 m_Settings,
                                 {m_ulScanState, m_ulJobPages, m_bMediaFlag, m_pbyBackground, m_dwBackgroundSize,
                                  m_bWindow71, m_bWindow66, m_dwTimeout, m_dwShortTimeout, m_dwReleaseTimeout}};
  CChunkRecordWriter m_records{*this, m_Settings};
};
