// Scalar types, result codes and error values that cross the system's interfaces,
// under the names the system's code uses for them.
#pragma once

#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using UINT = unsigned int;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using HRESULT = std::int32_t;
using BSTR = char16_t*;
using BOOL = int;  // the Win32 truth value: 0 false, any other value true

// Win32 error values the system's code acts on.
namespace win_error {
// The numeric values are part of the contract, because callers compare lastError with the numbers
// themselves, so a name may change but its value may not.
inline constexpr DWORD Success = 0;
inline constexpr DWORD FileNotFound = 2;
// Kept apart from FileNotFound so a caller can tell a missing folder from a missing file;
// VersionResource checks the parent folder to choose between them.
inline constexpr DWORD PathNotFound = 3;
inline constexpr DWORD AccessDenied = 5;
inline constexpr DWORD InvalidHandle = 6;
inline constexpr DWORD NotEnoughMemory = 8;
inline constexpr DWORD BadFormat = 11;
inline constexpr DWORD InvalidData = 13;
inline constexpr DWORD GenFailure = 31;
inline constexpr DWORD FileExists = 80;
inline constexpr DWORD InvalidParameter = 87;
inline constexpr DWORD InsufficientBuffer = 122;
inline constexpr DWORD ModNotFound = 126;
inline constexpr DWORD ProcNotFound = 127;
inline constexpr DWORD BadExeFormat = 193;
inline constexpr DWORD EnvvarNotFound = 203;
inline constexpr DWORD AlreadyExists = 183;
inline constexpr DWORD MoreData = 234;
inline constexpr DWORD WaitTimeout = 258;
inline constexpr DWORD NoMoreItems = 259;
inline constexpr DWORD NotOwner = 288;
inline constexpr DWORD TooManyPosts = 298;
inline constexpr DWORD OperationAborted = 995;
inline constexpr DWORD IoPending = 997;
inline constexpr DWORD KeyDeleted = 1018;
inline constexpr DWORD DeviceNotConnected = 1167;
inline constexpr DWORD RevisionMismatch = 1306;  // a shared record written with another layout
inline constexpr DWORD NotFound = 1168;
// VersionResource reports this both for a regular file without an intact record and for a query
// path that matches nothing in a good record.
inline constexpr DWORD ResourceTypeNotFound = 1813;
}  // namespace win_error

// HRESULT values.
inline constexpr HRESULT S_OK = 0;
// A success code with a nonzero value: SUCCEEDED(S_FALSE) is true, so code that must tell it from
// S_OK has to compare the value.
inline constexpr HRESULT S_FALSE = 1;
// The literals from here on have the top bit set and exceed the signed 32-bit range. The cast
// keeps the bits and makes the value negative, which is what FAILED tests.
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
// This value and the next three are Win32 errors in HRESULT form: the low 16 bits hold 5, 6, 14
// and 87.
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// Keeps the low 16 bits of err and puts 0x8007 above them, so 5 becomes 0x80070005, the same value
// as E_ACCESSDENIED. Zero is handled first, since it would otherwise turn into the failure
// 0x80070000. Bits above the low 16 are lost, so an HRESULT passed in does not come back
// unchanged.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD err) {
  return err == 0 ? S_OK : static_cast<HRESULT>((err & 0xFFFFu) | 0x80070000u);
}
