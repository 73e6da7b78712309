// The driver's published interface: the signatures of its exports Control and Read
// (bound by name by the programs that load FL5180V.dll), the control-code words (flag
// bits and operations) they take, the result codes and scanner-object status values
// they give, and the boundaries a Read reports. The driver and its callers include this
// header and nothing else of each other.
#pragma once

#include <cstddef>

#include "platform/os/base/Bstr.h"
#include "platform/os/base/Types.h"

using LLDControlFunction = BOOL (*)(const void* pvDevHandle, DWORD dwControlCode, BSTR strXMLIn, BSTR* pstrXMLOut,
                                    const void* pIn, std::size_t stSizeIn, void* pOut, std::size_t* pstSizeOut,
                                    BSTR* pstrError);
using LLDReadFunction = BOOL (*)(const void* pvDevHandle, BYTE* pbyBufferOut, std::size_t* pstActualSizeOut,
                                 BSTR* pstrMetaOut, DWORD* pdwBoundary);

// Flag bits of a control-code word: what the call must supply.
enum : DWORD {
  LLD_CC_DEVICE = 0x80000000u,      // a listed device handle that is not busy
  LLD_CC_XML_IN = 0x40000000u,      // strXMLIn
  LLD_CC_XML_OUT = 0x20000000u,     // pstrXMLOut
  LLD_CC_BUFFER_IN = 0x10000000u,   // pIn with a non-zero stSizeIn
  LLD_CC_BUFFER_OUT = 0x08000000u,  // pOut with pstSizeOut and a non-zero *pstSizeOut
};

// Control codes. Compared only as whole words.
enum : DWORD {
  LLD_CC_LOCK_SCANNER = 0x90000001u,
  LLD_CC_UNLOCK_SCANNER = 0x80000002u,
  LLD_CC_GET_SCANNERS = 0x20000003u,
  LLD_CC_OPEN_SCANNER = 0x48000004u,
  LLD_CC_CLOSE_SCANNER = 0x80000005u,
  LLD_CC_GET_NAMESPACES = 0x20000006u,
  LLD_CC_GET_SCHEMA = 0x60000007u,
  LLD_CC_GET_STATUS = 0x88000008u,
  LLD_CC_GET_INFO = 0xA0000009u,
  LLD_CC_POLL_SENSOR = 0xC800000Au,
  LLD_CC_GET_SUPPORTED = 0xA000000Bu,
  LLD_CC_GET_CURRENT = 0xA000000Cu,
  LLD_CC_SET_CURRENT = 0xC000000Du,
  LLD_CC_RESET_SETTINGS = 0xA000000Eu,
  LLD_CC_RESET_HARDWARE = 0x8000000Fu,
  LLD_CC_CANCEL_OPERATION = 0x80000010u,
  LLD_CC_GET_FIRMWARE_VERSION = 0xA0000011u,
  LLD_CC_WRITE_FIRMWARE = 0xD0000012u,
  LLD_CC_POLL_BUTTON = 0xC8000013u,
  LLD_CC_GET_INDICATOR = 0xC8000014u,
  LLD_CC_SET_INDICATOR = 0xD0000015u,
  LLD_CC_EXEC_CONTROL = 0xD0000016u,
  LLD_CC_RESET_SCANNER_COUNTER = 0xD0000017u,
  LLD_CC_SESSION_STATE_CHANGED = 0x90000018u,
  LLD_CC_GET_CALIBRATION_STATUS = 0xB8000019u,
  LLD_CC_START_CALIBRATION = 0xA000001Au,
  LLD_CC_POLL_BUTTONS = 0xA000001Bu,
  LLD_CC_GET_BACKGROUND_DATA = 0xA000001Du,
  LLD_CC_WRITE_DEFAULT_FIRMWARE = 0x8000001Eu,
  LLD_CC_GET_CLEANING_STATUS = 0xB800001Fu,
  LLD_CC_START_CLEANING = 0xA0000020u,
  LLD_CC_LCD_SPLASH = 0x80000021u,
  LLD_CC_SET_LCD_COLORS = 0x90000022u,
  LLD_CC_WRITE_TO_LCD = 0x90000023u,
  LLD_CC_PASS_THROUGH = 0xE0000024u,
};

// The library's own result codes; 0 is success, other non-zero values are engine
// error codes passed through.
enum LLDError : DWORD {
  LLD_ERR_OK = 0,
  LLD_ERR_CANNOT_CONNECT = 0x8000,
  LLD_ERR_TIMEOUT = 0x8001,
  LLD_ERR_FAILURE = 0x8002,
  LLD_ERR_INVALID_HANDLE = 0x8003,
  LLD_ERR_INVALID_XML = 0x8004,
  LLD_ERR_INVALID_PARAMETER = 0x8005,
  LLD_ERR_INVALID_XML_VALUE = 0x8006,
  LLD_ERR_WRONG_SEQUENCE = 0x8007,
  LLD_ERR_SCANNER_IN_USE = 0x8008,
  LLD_ERR_OUT_OF_MEMORY = 0x8009,
  LLD_ERR_NOT_IMPLEMENTED = 0x800A,
  LLD_ERR_LAMP_WARMING_UP = 0x800B,
  LLD_ERR_VALUE_ADJUSTED = 0x800C,
};

// Values of a scanner object's status word.
enum LLDStatus : ULONG {
  LLD_STATUS_CLOSED = 0,
  LLD_STATUS_OPEN = 1,
  LLD_STATUS_LOCKED = 2,
  LLD_STATUS_WARMING_UP = 3,
  LLD_STATUS_SCANNING = 4,
};

// Read boundary values.
enum ReadBoundary : LONG {
  READ_BOUNDARY_MORE_DATA = 1,
  READ_BOUNDARY_SIDE_END = 2,
  READ_BOUNDARY_PAGE_END = 3,
  READ_BOUNDARY_JOB_END = 6,
};
