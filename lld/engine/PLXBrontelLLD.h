// CPLXBrontelLLD: the scanner object of this engine family: the device file, the engine
// command set, the settings model, the status machine with open, lock, unlock and
// close, the engine class's cross-driver lock, the control-code operations (settings
// and information strings, buttons, sensors, indicator, counters, controls, power
// times, firmware) and the buttons thread that reads the interrupt pipe while locked.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/MSXML6StoreBSTR.h"
#include "common/XmlRecordLayout.h"
#include "lld/protocol/BrontelInterface.h"
#include "lld/protocol/EngineRecords.h"
#include "lld/engine/PLXBaseLLD.h"
#include "lld/settings/PLXScannerSettingsBase.h"
#include "lld/settings/ScannerSettings_BR.h"
#include "lld/protocol/USBDevice.h"
#include "platform/kernel/CriticalSection.h"
#include "platform/kernel/SyncObjects.h"
#include "platform/kernel/Thread.h"

// Set while this process holds the companion event of the cross-driver lock.
extern std::atomic<bool> g_bOldLLDEventHeld;

// The presses the buttons thread recorded, one entry per button index: 0 none, 1 short,
// 2 long. Shared by the scanner objects of the process; read and written under the
// m_csButtons of the object whose thread runs.
extern BYTE g_ButtonTable[16];

class CPLXBrontelLLD : public CPLXBaseLLD, public IScannerSettingsOwner {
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
  virtual DWORD MediaCheck(BYTE* status, BYTE checkType);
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

  // The interrupt-pipe reader of a locked object; ends when m_hThreadEndEvent is set.
  DWORD ButtonsThread();
  void StoreButtonReport(const BYTE (&report)[16], DWORD bytes);
  // Starts the buttons thread and waits for its first pending read (lock), or asks it
  // to end and waits for it (unlock, failed lock). Both return 0 or the lock's result.
  DWORD StartButtonsThread();
  DWORD StopButtonsThread(bool unlocking);
  // Whether the cached identity tells of front-panel buttons (AbilityEx2 bit 0x04).
  static bool HasButtons();
  // The supported settings parsed into store; 0, or 0x8002 after logging
  // "<operation> failed because GetSupported failed" / "... ParseXML failed".
  DWORD LoadSupported(MSXML6StoreBSTR& store, const char16_t* operation);
  // Logs an error line of this object's feature when error lines are on.
  template <class... A>
  void LogFailure(const char16_t* format, const A&... args) {
    if ((_getFeatureFlag() & LogEntryError) && GetLogObject()) _LogFmtError(format, args...);
  }

  CUSBDevice m_ScannerDevice;
  CBrontelInterface m_BrontelScanner;
  CScannerSettings_BR m_Settings;
  plat::Event m_hThreadEndEvent;
  plat::Event m_hThreadStartEvent;
  std::atomic<DWORD> m_dwButtonsThreadResult{0};
  bool m_bEndOfPage = false;
  WORD m_wLastXRes = 0;
  BYTE m_byLastImageComp = 0xFF;
  BYTE m_byLastCapFlags = 0xFF;
  ULONG m_ulJobPages = 0;
  DWORD m_dwButtonsThreadTimeout = 1000;
  DWORD m_dwShortTimeout = 500;
  DWORD m_dwFlashTimeout = 120000;
  DWORD m_dwReleaseTimeout = 10000;
  bool m_bWindow71 = false;
  bool m_bWindow66 = false;
  bool m_bLineInterleavedDuplex = false;
  bool m_bSideOrderInfo = false;
  DWORD m_dwLineGranularity = 1;
  DWORD m_dwOpenTimeout = 0;
  plat::CriticalSection m_csButtons;
  plat::Thread m_hButtonsThread;
  // Set when the last information query read the device's NVRAM record whole; a
  // counter reset writes the record back only then.
  bool m_bNVMReadWhole = false;
  // The cross-driver lock.
  std::u16string m_strCtrlMutexSuffix;
  plat::Event m_hOldLLDEvent;

  // Scanning
 public:
  // A failing step of the scan operations raises its result code as this value; the
  // operation catches it at its end and returns the code.
  struct LLDError {
    DWORD code;
  };
  DWORD Read(BYTE* pbyBufferOut, std::size_t* pstActualSizeOut, BSTR* pstrMetaOut, DWORD* pdwBoundary) override;
  virtual DWORD PrepareScan();
  virtual DWORD ReadBackground(BYTE* buffer, const DWORD* size);
  virtual bool ReadBackgroundRaster(BYTE* buffer, DWORD size);
  virtual void GetEngineGammaTables(BYTE** ppbyRed, BYTE** ppbyGreen, BYTE** ppbyBlue, WORD* pwSize);
  virtual DWORD FillBlankLines(BYTE* buffer, DWORD length);
  virtual bool GenerateMetaData(const WindowDescription& window, DWORD dwLines, DWORD dwBytes, bool bEndOfImage,
                                BSTR* pstrMetaData, std::u16string sourceID, DWORD reportedWidth,
                                DWORD reportedLength, DWORD pageValue);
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
  // The parts of PrepareScan; a failing one raises LLDError.
  [[noreturn]] void FailScan(const char16_t* message, DWORD code);
  BYTE CheckFeeder();
  void CheckLamp(const BrontelInq& inquiry);
  void RestartJob();
  void AllocateBackground(DWORD size);
  void ReadFeederBackground(const BrontelInq& inquiry, const WindowDescription& desc);
  void SendWindow(const BrontelInq& inquiry, WindowData& record);
  void SendColourMatrix(const WORD (&matrix)[9]);
  bool SendEngineGammaTables();
  void SendJobTables(const BrontelInq& inquiry, const WORD (&matrix)[9]);
  void ReadEngineBackground(const WindowDescription& desc);
  void StartEngineScan();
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

  BYTE m_LastLuminanceTable[64] = {};
  BYTE m_LastChrominanceTable[64] = {};

 private:
  // The parts of GenerateMetaData, in their order; a failing one logs and throws.
  struct MetaDataRecord;
  struct StreamSettings;
  void OpenMetaStores(MetaDataRecord& rec);
  void SetEstimatedSize(MetaDataRecord& rec);
  void SetChunkAddress(MetaDataRecord& rec);
  // What the current settings say of the chunk's stream, read by the parts below once
  // per change of the settings and per source and side.
  const StreamSettings& SideStreamSettings(MetaDataRecord& rec);
  void SeekSideStream(MetaDataRecord& rec);
  void ReadStreamIds(MetaDataRecord& rec, StreamSettings& s);
  void ReadPixelFormat(MetaDataRecord& rec, StreamSettings& s);
  void ReadCompression(MetaDataRecord& rec, StreamSettings& s);
  void ReadOrders(MetaDataRecord& rec, StreamSettings& s);
  void ReadBitDepth(MetaDataRecord& rec, StreamSettings& s);
  void ReadFrameOrigin(MetaDataRecord& rec, StreamSettings& s);
  void ReadGammaApplied(MetaDataRecord& rec, StreamSettings& s);
  void SetStreamIds(MetaDataRecord& rec);
  void SetImageInStream(MetaDataRecord& rec);
  void SetPixelFormat(MetaDataRecord& rec);
  void SetImageSizeAndCompression(MetaDataRecord& rec);
  void SetLineAndPixelOrder(MetaDataRecord& rec);
  void SetBitDepthAndWidth(MetaDataRecord& rec);
  void SetFrameOrigin(MetaDataRecord& rec);
  void AddressJpegInBytes(MetaDataRecord& rec);
  void MarkGammaApplied(MetaDataRecord& rec);

  // The current settings as the chunk records read them, and the text they were parsed
  // from: a job's chunks all read the same settings, which are parsed again only when
  // they change.
  MSXML6StoreBSTR m_metaCurrent;
  std::u16string m_metaCurrentText;
  bool m_metaCurrentParsed = false;
  std::vector<std::shared_ptr<const StreamSettings>> m_streamSettings;  // of m_metaCurrent
  // The record template last parsed, the steps of the record being made, and the pieces
  // of the template that the records of a job are written from.
  std::u16string m_metaTemplateParsed;
  XmlRecordSteps m_metaSteps;
  XmlRecordLayout m_metaLayout;
};
