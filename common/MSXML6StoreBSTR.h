// The XML store with BSTR values: the store of the low-level driver.
#pragma once

#include "common/MSXML6StoreTmpl.h"
#include "platform/os/base/Bstr.h"

// Binds the typed store to CComBSTR values. Number buffers are BSTR allocations, so one made by
// FormatInt must go back through FreeBuffer; ValueToText lends the value's own string and reports
// that nothing needs freeing.
class MSXML6StoreBSTR : public MSXML6StoreTmpl<CComBSTR> {
 public:
  MSXML6StoreBSTR();
  ~MSXML6StoreBSTR() override;

  const char16_t* LogFeatureLiteral() const override { return u"MSXML6StoreBSTR"; }

  void FormatInt(char16_t** buffer, int value) override;
  void AssignFromBSTR(CComBSTR* out, const CComBSTR& result) override;
  CComBSTR ValueToBSTR(CComBSTR value) override;
  CComBSTR TextToBSTR(const char16_t* text) override;
  void FreeBuffer(char16_t** buffer) override;
  const char16_t* ValueToText(const CComBSTR& value, bool* mustFree) override;
};
