// Conversions of the string-valued XML store.
#include "common/MSXML6StoreSTL.h"

#include <new>

// Converts between std::u16string values, caller text and BSTR strings for the typed store. Number
// buffers come from new[] here, so they must be released by this class's FreeBuffer.
MSXML6StoreSTL::MSXML6StoreSTL() { SetLogObject2(GetModuleLogHolder()); }

MSXML6StoreSTL::~MSXML6StoreSTL() = default;

void MSXML6StoreSTL::FormatInt(char16_t** buffer, int value) {
  if (buffer == nullptr) return;
  if (*buffer == nullptr) *buffer = new (std::nothrow) char16_t[kIntBufferChars]();
  if (*buffer == nullptr) return;
  FormatBufferC(*buffer, kIntBufferChars, u"%d", value);
}

void MSXML6StoreSTL::AssignFromBSTR(std::u16string* out, const CComBSTR& result) {
  if (out != nullptr) out->assign(result.view());
}

CComBSTR MSXML6StoreSTL::ValueToBSTR(std::u16string value) { return CComBSTR(value); }

CComBSTR MSXML6StoreSTL::TextToBSTR(const char16_t* text) { return CComBSTR(text); }

void MSXML6StoreSTL::FreeBuffer(char16_t** buffer) {
  if (buffer == nullptr) return;
  delete[] * buffer;
  *buffer = nullptr;
}

const char16_t* MSXML6StoreSTL::ValueToText(const std::u16string& value, bool* mustFree) {
  if (mustFree != nullptr) *mustFree = false;
  // The pointer is borrowed: it holds only while the caller's string lives unchanged, so it must
  // not outlast a temporary.
  return value.c_str();
}
