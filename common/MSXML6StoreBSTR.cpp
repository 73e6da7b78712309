// Conversions of the BSTR-valued XML store.
#include "common/MSXML6StoreBSTR.h"

MSXML6StoreBSTR::MSXML6StoreBSTR() { SetLogObject2(GetModuleLogHolder()); }

MSXML6StoreBSTR::~MSXML6StoreBSTR() = default;

// The buffer is a BSTR of 32 characters; its text ends at the first zero.
void MSXML6StoreBSTR::FormatInt(char16_t** buffer, int value) {
  if (buffer == nullptr) return;
  if (*buffer == nullptr) *buffer = plat::bstrAllocLen(nullptr, kIntBufferChars);
  if (*buffer == nullptr) return;
  FormatBufferC(*buffer, kIntBufferChars, u"%d", value);
}

void MSXML6StoreBSTR::AssignFromBSTR(CComBSTR* out, const CComBSTR& result) {
  if (out != nullptr) *out = result;
}

CComBSTR MSXML6StoreBSTR::ValueToBSTR(CComBSTR value) { return value; }

CComBSTR MSXML6StoreBSTR::TextToBSTR(const char16_t* text) { return CComBSTR(text); }

void MSXML6StoreBSTR::FreeBuffer(char16_t** buffer) {
  if (buffer == nullptr) return;
  plat::bstrFree(*buffer);
  *buffer = nullptr;
}

const char16_t* MSXML6StoreBSTR::ValueToText(const CComBSTR& value, bool* mustFree) {
  if (mustFree != nullptr) *mustFree = false;
  return value.m_str;
}
