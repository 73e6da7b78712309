// What the service uses of the low-level driver: the signatures of its two exports,
// bound by name, and the driver control codes the service sends.
#pragma once

#include <cstddef>

#include "hal/HALScannerParent.h"
#include "platform/base/Bstr.h"

using LLDControlFunction = BOOL (*)(const void* pvDevHandle, DWORD dwControlCode, BSTR strXMLIn, BSTR* pstrXMLOut,
                                    const void* pIn, std::size_t stSizeIn, void* pOut, std::size_t* pstSizeOut,
                                    BSTR* pstrError);
using LLDReadFunction = BOOL (*)(const void* pvDevHandle, BYTE* pbyBufferOut, std::size_t* pstActualSizeOut,
                                 BSTR* pstrMetaOut, DWORD* pdwBoundary);

// These are the driver's own numbers, not the service codes clients send; kRows in
// hal/PLXHALControl.cpp maps most of one to the other. The low byte differs for every code here,
// with gaps at 0x06, 0x07, 0x15 and 0x1C.
inline constexpr DWORD LLD_CC_LOCK_SCANNER = 0x90000001;
inline constexpr DWORD LLD_CC_UNLOCK_SCANNER = 0x80000002;
inline constexpr DWORD LLD_CC_GET_SCANNERS = 0x20000003;
// Sent with a null device handle and the symbolic name as the XML text; the new handle comes back
// through pvOut.
inline constexpr DWORD LLD_CC_OPEN_SCANNER = 0x48000004;
inline constexpr DWORD LLD_CC_CLOSE_SCANNER = 0x80000005;
// DriverCode refuses this one until the object is connected.
inline constexpr DWORD LLD_CC_GET_STATUS = 0x88000008;
inline constexpr DWORD LLD_CC_GET_INFO = 0xA0000009;
inline constexpr DWORD LLD_CC_POLL_SENSOR = 0xC800000A;
inline constexpr DWORD LLD_CC_GET_SUPPORTED = 0xA000000B;
inline constexpr DWORD LLD_CC_GET_CURRENT = 0xA000000C;
inline constexpr DWORD LLD_CC_SET_CURRENT = 0xC000000D;
inline constexpr DWORD LLD_CC_RESET_SETTINGS = 0xA000000E;
inline constexpr DWORD LLD_CC_RESET_HARDWARE = 0x8000000F;
inline constexpr DWORD LLD_CC_CANCEL_OPERATION = 0x80000010;
inline constexpr DWORD LLD_CC_GET_FIRMWARE_VERSION = 0xA0000011;
inline constexpr DWORD LLD_CC_WRITE_FIRMWARE = 0xD0000012;
// Answers with a 4-byte value, whereas LLD_CC_POLL_BUTTONS answers with XML.
inline constexpr DWORD LLD_CC_POLL_BUTTON = 0xC8000013;
inline constexpr DWORD LLD_CC_GET_INDICATOR = 0xC8000014;
inline constexpr DWORD LLD_CC_EXEC_CONTROL = 0xD0000016;
inline constexpr DWORD LLD_CC_RESET_SCANNER_COUNTER = 0xD0000017;
inline constexpr DWORD LLD_CC_SESSION_STATE_CHANGED = 0x90000018;
inline constexpr DWORD LLD_CC_GET_CALIBRATION_STATUS = 0xB8000019;
inline constexpr DWORD LLD_CC_START_CALIBRATION = 0xA000001A;
inline constexpr DWORD LLD_CC_POLL_BUTTONS = 0xA000001B;
inline constexpr DWORD LLD_CC_GET_BACKGROUND_DATA = 0xA000001D;
inline constexpr DWORD LLD_CC_WRITE_DEFAULT_FIRMWARE = 0x8000001E;
inline constexpr DWORD LLD_CC_GET_CLEANING_STATUS = 0xB800001F;
inline constexpr DWORD LLD_CC_START_CLEANING = 0xA0000020;
inline constexpr DWORD LLD_CC_LCD_SPLASH = 0x80000021;
// Takes 8 bytes of input; LLD_CC_WRITE_TO_LCD takes a byte array of the client's length.
inline constexpr DWORD LLD_CC_SET_LCD_COLORS = 0x90000022;
inline constexpr DWORD LLD_CC_WRITE_TO_LCD = 0x90000023;
inline constexpr DWORD LLD_CC_PASS_THROUGH = 0xE0000024;

// The driver's result code for a scanner that another application holds.
inline constexpr int LLD_ERR_SCANNER_IN_USE = 0x8008;

// Frees a text the driver returned when the caller is done with it.
struct LLDText {
  // Callers pass this field's address as the driver's out parameter. Call reset() before reusing
  // it, or the earlier text leaks.
  BSTR text = nullptr;
  LLDText() = default;
  LLDText(const LLDText&) = delete;
  LLDText& operator=(const LLDText&) = delete;
  ~LLDText() { plat::bstrFree(text); }
  void reset() {
    plat::bstrFree(text);
    // Cleared so that the destructor does not free the same text again.
    text = nullptr;
  }
  // Returns a copy that outlives this owner. A null text gives the word NULL, so a log line can
  // tell it from an empty one.
  std::u16string orNull() const { return text ? std::u16string(plat::bstrView(text)) : std::u16string(u"NULL"); }
};
