// The command layer between the engine and a transport: it builds every command block
// of the engine's SCSI-style protocol once and hands it to the transport's DoIo, turns
// sense data into status codes, gathers the device lists of all transports against the
// device table and binds the transport that fits a selected device.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "devcore/records/InquiryBits.h"
#include "devcore/records/ScanParam.h"
#include "devcore/records/StatusCodes.h"
#include "devcore/transport/DeviceTable.h"
#include "platform/os/base/Types.h"

inline constexpr std::size_t kWindowDescSize = 71;
inline constexpr std::size_t kWindowHeaderSize = 8;
inline constexpr std::size_t kSenseDataSize = 32;

class CIoObject {
 public:
  CIoObject();
  CIoObject(const CIoObject&) = delete;
  CIoObject& operator=(const CIoObject&) = delete;

  // Deletes the current transport and clears the pointer; transports close their handles
  // and drop their device lists first.
  virtual void UninitializeDevice();
  virtual const char* GetInterfaceName() = 0;
  virtual const char* GetPortName() = 0;
  virtual bool InitButton();
  virtual bool GetButtonState(BYTE* buffer, DWORD length) = 0;
  virtual bool TestUnitCmd(BYTE control);
  // buffer holds at least kInquiryCacheSize bytes.
  virtual bool InquiryCmd(BYTE* buffer, DWORD length, BYTE byte1);
  virtual bool MediaCheckCmd(BYTE* buffer, BYTE type, BYTE length);
  virtual bool SetWindowCmd(const ScanParam& param, bool background);
  virtual bool SendGammaCmd(const BYTE* table, DWORD lengthPerChannel, BYTE channel);
  virtual bool ReserveCmd(BYTE control);
  virtual bool ScanCmd(bool flag);
  virtual bool ReleaseCmd(BYTE control);
  // READ(10): the transport may split the data in pieces of whole alignment units.
  virtual bool SetReadCmd(BYTE dataType, void* buffer, DWORD dataLength, BYTE reserved, WORD qualifier,
                          BYTE controlLink, BYTE lun, DWORD alignment);
  // SEND(10): the data goes in one piece; the alignment is only logged.
  virtual bool SetSendCmd(BYTE dataType, const void* buffer, DWORD dataLength, BYTE reserved, WORD qualifier,
                          BYTE controlLink, BYTE lun, DWORD alignment);
  virtual ~CIoObject();
  // Moves one command block (6 or 10 bytes) with its data phase: at most one of the two
  // lengths is non-zero. On failure sets gErrorCode and returns false.
  virtual bool DoIo(const BYTE* cdb, DWORD cdbLength, void* buffer, DWORD readLength, DWORD writeLength,
                    DWORD alignment) = 0;
  // Turns the device-side scan parameters into the 71-byte window descriptor; false with
  // status 117 for a scan mode without a window form (the descriptor stays untouched).
  virtual bool ParamToWindowDescription(const ScanParam& param, BYTE* descriptor, bool background);

  const BYTE* InquiryCache() const { return m_byInquiry; }

  // The two forms of the window descriptor: the engine family's, and the KQ4100 family's
  // (its own width, length and line count, halftone, compression, vendor length and
  // colour bits).
  enum class WindowForm { Engine, KQ4100 };

  // The status code for fixed-format sense data (32 bytes); 0 when it names none.
  static DWORD TranslateSenseData(const BYTE* sense);
  // gErrorCode after a check condition: the sense's code, or 129 (a failed transfer) when
  // it names none, whatever an earlier command left.
  static void TakeSenseStatus(const BYTE* sense);
  // The numbers stored from the last end-of-page-with-multifeed sense.
  static void GetMultifeedInfo(DWORD& first, DWORD& second, DWORD& third);
  // Binds the transport that fits the record and makes it the current transport.
  static CIoObject* GetIoObject(const DevInfoEx& device);
  // The device lists of all transports, filtered by the device table (flag 0: this
  // product only; 1: every matched device and one record per row without a device;
  // other values: every matched device). A count of 0 comes with no array.
  static void GetDeviceList(std::unique_ptr<DevInfoEx[]>& devices, DWORD& count, DWORD flag);

 protected:
  // The body of ParamToWindowDescription in the form given.
  bool DescribeWindow(const ScanParam& param, BYTE* descriptor, bool background, WindowForm form);

  BYTE m_byInquiry[kInquiryCacheSize];
};

// Logs a transport's device records at level 12, one block of lines a device.
void LogDeviceRecords(const DevInfo* devices, DWORD count);

// The transport bound last.
extern CIoObject* pScannerIO;
// The transfer residue of the last end-of-page sense, consumed by the reading thread.
extern std::atomic<DWORD> gdwTransfer;

// Byte order of the engine's records.
constexpr WORD SwapWord(WORD value) { return static_cast<WORD>((value >> 8) | (value << 8)); }
constexpr DWORD SwapDword(DWORD value) {
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}
