// IPLXHAL, the capture platform's hardware interface that the scanner service offers
// and its clients call, with its interface identity, the service control codes and the
// results beside the HRESULTs.
#pragma once

#include "platform/os/com/Dispatch.h"

// The dual interface. After the seven methods of IDispatch (vtable slots 7 to 10).
inline constexpr IID IID_IPLXHAL = plat::guidConstant("DD9548B4-C25F-481B-A00B-CD3CE025B137");

class IPLXHAL : public IDispatch {
 public:
  virtual HRESULT LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) = 0;
  virtual HRESULT UnlockScanner(LONG* lpStatus) = 0;
  virtual HRESULT Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) = 0;
  virtual HRESULT Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) = 0;

 protected:
  ~IPLXHAL() = default;
};

// The outgoing interface a service object offers through its connection point (never fired).
inline constexpr IID IID_IPLXHALEvents = plat::guidConstant("D8F86D23-2476-4F0C-A3B3-A98B46FB06FC");

// Service control codes: the operation in bits 0-7 of IPLXHAL::Control's code word,
// a value in bits 8-23 and flags in bits 24-31.
enum PLXHAL_CC : LONG {
  PLXHAL_CC_GET_SCANNERS = 0,
  PLXHAL_CC_RESERVED_01 = 1,
  PLXHAL_CC_RESERVED_02 = 2,
  PLXHAL_CC_STATUS = 3,
  PLXHAL_CC_INFO = 4,
  PLXHAL_CC_POLL_SENSOR = 5,
  PLXHAL_CC_GET_SUPPORTED = 6,
  PLXHAL_CC_GET_CURRENT = 7,
  PLXHAL_CC_SET_CURRENT = 8,
  PLXHAL_CC_RESET_SETTINGS = 9,
  PLXHAL_CC_RESET_HARDWARE = 10,
  PLXHAL_CC_CANCEL_OPERATION = 11,
  PLXHAL_CC_GET_FIRMWARE_VERSION = 12,
  PLXHAL_CC_WRITE_FIRMWARE = 13,
  PLXHAL_CC_CONNECT = 14,
  PLXHAL_CC_DISCONNECT = 15,
  PLXHAL_CC_ALLOCATE_RBLOCKS = 16,
  PLXHAL_CC_RELEASE_RBLOCKS = 17,
  PLXHAL_CC_CONTROL = 18,
  PLXHAL_CC_RESET_SCANNER_COUNTER = 19,
  PLXHAL_CC_ALLOCATEVBUFF = 20,
  PLXHAL_CC_RELEASEVBUFF = 21,
  PLXHAL_CC_WRITE_DEFAULT_FIRMWARE = 22,
  PLXHAL_CC_START_CALIBRATION = 23,
  PLXHAL_CC_GET_CALIBRATION_STATUS = 24,
  PLXHAL_CC_START_CLEANING = 25,
  PLXHAL_CC_GET_CLEANING_STATUS = 26,
  PLXHAL_CC_LCD_SPLASH = 27,
  PLXHAL_CC_SET_LCD_COLORS = 28,
  PLXHAL_CC_WRITE_TO_LCD = 29,
  PLXHAL_CC_PASS_THROUGH = 30,
  PLXHAL_CC_POLL_BUTTON = 31,
  PLXHAL_CC_POLL_BUTTONS = 32,
  PLXHAL_CC_DISABLE_BUTTON_THREAD = 33,
  PLXHAL_CC_ENABLE_BUTTON_THREAD = 34,
  PLXHAL_CC_SET_PROCESS_ID = 35,
};

// Positive statuses beside the HRESULTs (successes by SUCCEEDED, passed on unchanged).
inline constexpr HRESULT PLXHAL_LLD_FAILED = 12;  // a driver call failed
inline constexpr HRESULT ERROR_BUSY = 170;        // the scanner is in use
// Read's refusals.
inline constexpr HRESULT PLXHAL_E_LOCK_REQUIRED = static_cast<HRESULT>(0xE0010001u);
inline constexpr HRESULT PLXHAL_E_SESSION_LEVEL = static_cast<HRESULT>(0xE0010007u);
