// The engine object of this scanner family: the command transport over the USB
// pipes (command, data and status phases, automatic REQUEST SENSE, sense and
// device-error mapping, error texts, the process-wide command lock), and the
// unit commands and typed SEND/READ transfers built on it.
#pragma once

#include <string>

#include "lld/protocol/EngineRecords.h"
#include "lld/protocol/ScannerBase.h"

class CBrontelInterface : public CScannerBase {
 public:
  CBrontelInterface();
  ~CBrontelInterface() override;

  const char16_t* LogFeatureLiteral() const override { return u"Brontel Device"; }

  bool TransferCommand(const BYTE* cdb, DWORD cdbLength, BYTE* data, DWORD dataLength, DWORD direction) override;
  virtual bool SetDevice(CDevice* device, const BrontelInq* cachedInquiry, DWORD unitReadyTimeout);

  DWORD MapSenseToError(const SenseData* sense);
  DWORD MapDeviceError();
  static DWORD MapStatusToError(BYTE status);  // a status byte other than good or check condition
  static std::u16string GetErrorText(DWORD code);

  // Unit commands.
  bool TestUnitReady();
  bool ResetUnit();
  DWORD WaitForUnitReady();
  bool RequestSense(SenseData* sense);
  bool MediaCheck(BYTE* adfStatus, BYTE checkType);
  bool Inquiry(BrontelInq* inquiry);
  bool ReserveUnit();
  bool ReleaseUnit(BYTE control);
  bool Scan();
  bool SetWindow(BYTE* windowData);
  bool ObjectPosition();
  bool Read(BYTE dataType, void* data, DWORD length);
  bool Send(BYTE dataType, WORD qualifier, const void* data, DWORD length);
  DWORD GetModelKind();

  // Typed SEND transfers.
  bool SendGammaTables(const BYTE* red, const BYTE* green, const BYTE* blue, WORD count);
  bool SendMatrix(WORD* matrix);
  bool SendNVRAM(BrontelNVMData* record, WORD qualifier);
  bool SendFlashRAM(const BYTE* image, DWORD count);
  bool SendTruncLen(bool head, DWORD length);
  bool LampControl(bool on);
  bool SendPowerSavingTime(WORD minutes);
  bool SendPowerOffTime(WORD minutes);
  bool SendLEDNum(BYTE number);
  bool SendJPEGQuantizationTables(const BYTE* tables);

  // Typed READ transfers.
  bool ReadImageData(BYTE* buffer, DWORD requested, DWORD* delivered, bool* endOfPage, DWORD* width, DWORD* length,
                     DWORD* pageValue);
  bool ReadLampStatus(BYTE* status);
  bool ReadCalibrationFormat(CalibrationFormat* format);
  bool ReadAccessoriesStatus(AccessoriesStatus* status);
  bool ReadNVRAM(BrontelNVMData* record);
  bool ReadBackgroundRaster(BYTE* buffer, DWORD length);
  bool ReadButtonStatus(ButtonStatus* status);

  DWORD GetLastError() const { return m_dwLastError; }
  // For a caller that sends a command to undo a refused one and reports the refusal.
  void SetLastError(DWORD code) { m_dwLastError = code; }
  void SetCommandTimeout(DWORD milliseconds) { m_dwCommandTimeout = milliseconds; }
  DWORD GetCommandTimeout() const { return m_dwCommandTimeout; }
  const BrontelInq& GetInquiryData() const { return m_InquiryData; }
  const SenseData& GetSenseData() const { return m_SenseCache; }
  BYTE GetStatusByte() const { return m_byStatus; }
  // Bytes the data phase of the last command moved (0 when it had none or it failed).
  DWORD GetLastTransferCount() const { return m_dwLastTransferCount; }

  // Instances alive in this process; the command lock lives while one does.
  static LONG InstanceCount();

 private:
  // A read whose answer is a fixed-size record: only the whole record counts.
  bool ReadRecord(BYTE dataType, void* record, DWORD size);
  bool UsesLongSense();
  // The command's phases on device: command, data and status; true when its status byte arrived.
  bool RunPhases(CUSBDevice& device, BYTE* data, DWORD dataLength, DWORD direction);
  // The command's result from its status byte: a check condition fetches the sense.
  bool ConcludeStatus(bool statusArrived);
  void DumpNVRAM(const BrontelNVMData& record);

  SenseData m_SenseCache{};
  BrontelInq m_InquiryData{};
  BYTE m_byStatus = 0;
  DWORD m_dwLastError = 0;
  bool m_bInSense = false;
  DWORD m_dwCommandTimeout = 5000;
  BYTE m_CommandBlock[10]{};
  DWORD m_dwLastTransferCount = 0;
};
