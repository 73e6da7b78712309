// The XML store with UTF-16 string values: the store of the service, the in-process
// module and the configuration panel.
#pragma once

#include <string>

#include "common/MSXML6StoreTmpl.h"

class MSXML6StoreSTL : public MSXML6StoreTmpl<std::u16string> {
 public:
  MSXML6StoreSTL();
  ~MSXML6StoreSTL() override;

  const char16_t* LogFeatureLiteral() const override { return u"MSXML6StoreSTL"; }

  void FormatInt(char16_t** buffer, int value) override;
  void AssignFromBSTR(std::u16string* out, const CComBSTR& result) override;
  CComBSTR ValueToBSTR(std::u16string value) override;
  CComBSTR TextToBSTR(const char16_t* text) override;
  void FreeBuffer(char16_t** buffer) override;
  const char16_t* ValueToText(const std::u16string& value, bool* mustFree) override;
};
